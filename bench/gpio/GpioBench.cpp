// The GPIO backend inside the test VM, against a gpio-sim chip. Run by
// bench/gpio/run.sh; figures are on the VM's clock, in an emulated machine.
//
//   bench_gpio calls        the cost of one polling read and one output write,
//                           next to the same calls on the simulated card (the
//                           ratio is what carries over), and of one read when
//                           the inputs are requested with edge events
//   bench_gpio latency [N [MHZ]]  input wake-up: edge made by gpio-sim -> wake
//                           called -> readPort sees it, without and with
//                           debounce=5; then writePort -> the level gpio-sim
//                           shows (N each, default 300), stamped by the time
//                           stamp counter at MHZ (see VmClock)
//   bench_gpio tsc-mhz      the time stamp counter's rate here (run on the host)
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "GpioBackend.h"
#include "GpioSim.h"
#include "SimulatedCard.h"
#include "VmClock.h"

namespace {

using bench::Print;
using bench::TscMhz;
using bench::VmClock;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Median over rounds of the mean cost of one call, in nanoseconds. Each round
// lasts about half a second, far above the VM's coarse clock.
double NsPerCall(const std::function<bool(int)>& call) {
    constexpr int kRounds = 5;
    constexpr milliseconds kRound{500};
    std::vector<double> means;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = Clock::now();
        auto now = start;
        int calls = 0;
        while (now - start < kRound) {
            for (int i = 0; i < 1000; ++i, ++calls) {
                if (!call(calls)) {
                    std::fprintf(stderr, "a call failed\n");
                    return -1;
                }
            }
            now = Clock::now();
        }
        const std::chrono::duration<double, std::nano> spent = now - start;
        means.push_back(spent.count() / calls);
    }
    std::sort(means.begin(), means.end());
    return means[means.size() / 2];
}

std::unique_ptr<bv5::CardBackend> OpenGpio(const std::string& args) {
    std::string error;
    auto gpio = bv5::gpio::CreateGpioBackend(args, error);
    if (!gpio) {
        std::fprintf(stderr, "%s: %s\n", args.c_str(), error.c_str());
        return nullptr;
    }
    const bv5::BackendError opened = gpio->open();
    if (!opened.ok()) {
        std::fprintf(stderr, "%s: %s\n", args.c_str(), opened.text.c_str());
        return nullptr;
    }
    return gpio;
}

int Calls(bv5::gpio::test::GpioSimChip& sim) {
    auto gpio = OpenGpio(sim.chipName() + ",in=0-15,out=16-31");
    if (!gpio) return 1;
    const QString dir = QDir::temp().filePath(QStringLiteral("bench-card-sim"));
    bv5::WriteSimConfig(dir, bv5::SimConfig{});
    bv5::SimBackend card(dir);
    if (!card.open().ok()) {
        std::fprintf(stderr, "simulated card did not open\n");
        return 1;
    }

    std::uint32_t word = 0;
    const double gpioRead = NsPerCall([&](int) { return gpio->readPort(0, 0, word).ok(); });
    const double gpioWrite = NsPerCall(
        [&](int i) { return gpio->writePort(0, 0, static_cast<std::uint32_t>(i) & 0xFFFF).ok(); });
    const double simRead = NsPerCall([&](int) { return card.readPort(0, 0, word).ok(); });
    const double simWrite = NsPerCall(
        [&](int i) { return card.writePort(0, 0, static_cast<std::uint32_t>(i) & 0xFFFF).ok(); });
    // With a wake function the 16 inputs are requested with edge events: one
    // file and one read call per line.
    gpio->setInputWake([] {});
    const double eventsRead = NsPerCall([&](int) { return gpio->readPort(0, 0, word).ok(); });
    gpio->setInputWake({});
    card.close();
    gpio->close();

    std::printf(
        "GPIO backend vs simulated card (backend \"sim\") in the test VM, ns per call (median of 5 "
        "x 0.5 s)\n");
    std::printf("%-28s %12s %12s %8s\n", "call", "gpio ns", "sim ns", "ratio");
    std::printf("%-28s %12.0f %12.0f %8.2f\n", "read (poll)", gpioRead, simRead,
                gpioRead / simRead);
    std::printf("%-28s %12.0f %12.0f %8.2f\n", "write (output)", gpioWrite, simWrite,
                gpioWrite / simWrite);
    std::printf("%-28s %12.0f %12.0f %8.2f\n", "read, inputs with events", eventsRead, simRead,
                eventsRead / simRead);
    std::printf(
        "processor time of the 50 ms backstop read: %.4f %% of one core plain, %.4f %% with "
        "events\n",
        gpioRead * 20 / 1e7, eventsRead * 20 / 1e7);
    return 0;
}

// Reads the inputs only when woken, on a thread of its own, as the program
// does in reactive mode; keeps when the wake came and when a read first saw
// each new word.
class Reader {
  public:
    Reader(bv5::CardBackend& backend, const VmClock& clock, std::uint32_t first)
        : backend_(backend), clock_(clock), last_(first) {
        backend_.setInputWake([this] {
            const double at = clock_.nowUs();
            {
                const std::lock_guard lock(mutex_);
                if (!woken_) wokenAt_ = at;
                woken_ = true;
                pending_ = true;
            }
            changed_.notify_all();
        });
        thread_ = std::thread([this] { run(); });
    }
    ~Reader() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
        backend_.setInputWake({});
    }
    // Forgets the last wake; then waits until a read sees word.
    void arm() {
        const std::lock_guard lock(mutex_);
        woken_ = false;
    }
    bool waitFor(std::uint32_t word, double& wokenAt, double& seenAt) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, milliseconds(1000), [&] { return last_ == word; })) {
            return false;
        }
        wokenAt = wokenAt_;
        seenAt = seenAt_;
        return true;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return pending_ || stop_; });
            if (stop_) return;
            pending_ = false;
            lock.unlock();
            std::uint32_t word = 0;
            const bool ok = backend_.readPort(0, 0, word).ok();
            const double at = clock_.nowUs();
            lock.lock();
            if (ok && word != last_) {
                last_ = word;
                seenAt_ = at;
                changed_.notify_all();
            }
        }
    }

    bv5::CardBackend& backend_;
    const VmClock& clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t last_;
    bool woken_ = false, pending_ = false, stop_ = false;
    double wokenAt_ = 0, seenAt_ = 0;
    std::thread thread_;
};

int EdgeLatency(bv5::gpio::test::GpioSimChip& sim, const VmClock& clock, const std::string& options,
                const std::string& label, int samples) {
    // No bias: gpio-sim would take it as the outside pull each time the
    // inputs are requested again. Its lines start pulled down.
    auto gpio = OpenGpio(sim.chipName() + ",in=0-15,out=16-31" + options);
    if (!gpio) return 1;
    std::uint32_t first = 0;
    if (!gpio->readPort(0, 0, first).ok()) return 1;
    std::vector<double> wake, seen;
    int missed = 0;
    {
        Reader reader(*gpio, clock, first);
        std::mt19937 random(7);
        std::uniform_int_distribution<int> pause(12, 25);  // ms, past a 5 ms hold
        std::uniform_int_distribution<unsigned> line(0, 15);
        std::vector<int> pulls;
        for (unsigned i = 0; i < 16; ++i) pulls.push_back(sim.openPull(i));
        if (std::find(pulls.begin(), pulls.end(), -1) != pulls.end()) {
            std::fprintf(stderr, "%s\n", sim.error().c_str());
            return 1;
        }
        std::uint32_t word = first;
        for (int i = 0; i < samples; ++i) {
            std::this_thread::sleep_for(milliseconds(pause(random)));
            const unsigned which = line(random);
            word ^= 1u << which;
            reader.arm();
            const char* pull = ((word >> which) & 1u) != 0 ? "pull-up\n" : "pull-down\n";
            const double madeAt = clock.nowUs();
            if (::write(pulls[which], pull, std::strlen(pull)) < 0) return 1;
            double wokenAt = 0, seenAt = 0;
            if (!reader.waitFor(word, wokenAt, seenAt)) {
                ++missed;
                continue;
            }
            wake.push_back(wokenAt - madeAt);
            seen.push_back(seenAt - madeAt);
        }
        for (const int fd : pulls) ::close(fd);
    }
    gpio->close();
    Print(("edge -> wake called, " + label).c_str(), wake, missed);
    Print(("edge -> readPort sees it, " + label).c_str(), seen, missed);
    return missed == 0 ? 0 : 1;
}

int CommandLatency(bv5::gpio::test::GpioSimChip& sim, const VmClock& clock, int samples) {
    auto gpio = OpenGpio(sim.chipName() + ",in=0-15,out=16-31");
    if (!gpio) return 1;
    std::vector<double> written, shown;
    int missed = 0;
    std::vector<int> values;
    for (unsigned i = 0; i < 16; ++i) values.push_back(sim.openValue(16 + i));
    if (std::find(values.begin(), values.end(), -1) != values.end()) {
        std::fprintf(stderr, "%s\n", sim.error().c_str());
        return 1;
    }
    std::mt19937 random(11);
    std::uniform_int_distribution<unsigned> line(0, 15);
    std::uint32_t word = 0;
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(milliseconds(5));
        const unsigned which = line(random);
        word ^= 1u << which;
        const double start = clock.nowUs();
        if (!gpio->writePort(0, 0, word).ok()) return 1;
        const double returned = clock.nowUs();
        const char want = ((word >> which) & 1u) != 0 ? '1' : '0';
        // gpio-sim shows the level as soon as the write returns; reading it
        // back costs one read call.
        char level = '?';
        if (::pread(values[which], &level, 1, 0) != 1 || level != want) {
            ++missed;
            continue;
        }
        written.push_back(returned - start);
        shown.push_back(clock.nowUs() - start);
    }
    gpio->close();
    for (const int fd : values) ::close(fd);
    Print("writePort returns", written, missed);
    Print("writePort -> level read back from gpio-sim", shown, missed);
    return missed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "calls";
    if (mode == "tsc-mhz") {
        std::printf("%.3f\n", TscMhz());
        return 0;
    }
    const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
    const double hostMhz = argc > 3 ? std::atof(argv[3]) : 0;

    bv5::gpio::test::GpioSimChip sim("bench", 32, "bv5-bench");
    if (!sim.ok()) {
        std::fprintf(stderr, "%s\n", sim.error().c_str());
        return 1;
    }
    if (mode == "calls") return Calls(sim);
    if (mode == "latency") {
        std::printf(
            "GPIO input wake-up and output write in the test VM (VM clock), %d samples each\n",
            samples);
        const VmClock clock(hostMhz);
        int status = EdgeLatency(sim, clock, "", "no debounce", samples);
        status |= EdgeLatency(sim, clock, ",debounce=5", "debounce=5", samples);
        status |= CommandLatency(sim, clock, samples);
        return status;
    }
    std::fprintf(stderr, "usage: bench_gpio [calls | latency [SAMPLES [TSC_MHZ]] | tsc-mhz]\n");
    return 2;
}

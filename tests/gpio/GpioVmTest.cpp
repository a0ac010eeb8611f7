// The GPIO backend against real GPIO chips of the kernel's simulator
// (gpio-sim): the backend contract, then what the line map sets up (channel
// order, names, active-low, bias, a chip alone), a line held by another
// program, no rights, a chip unplugged and plugged in again, and the input
// wake-up with its debounce. Runs inside the test VM only (tools/gpio-vm.sh);
// every test makes its own simulated chip.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "CardBackendContract.h"
#include "CardFactory.h"
#include "GpioBackend.h"
#include "GpioSim.h"

namespace bv5::gpio {
namespace {

using test::GpioSimChip;

std::unique_ptr<CardBackend> Make(const std::string& args) {
    std::string error;
    auto backend = CreateGpioBackend(args, error);
    EXPECT_TRUE(backend) << args << ": " << error;
    return backend;
}

// 32 lines: 16 inputs, then 16 outputs, as a 16-in/16-out board is wired.
struct GpioEnv {
    static constexpr bool kAsynchronous = false;
    static constexpr bool kReadsBack = true;
    GpioSimChip sim{"contract", 32, "bv5-contract"};
    int board = 0, inputPort = 0, outputPort = 0;
    std::uint32_t channelMask = 0xFFFF;

    GpioEnv() {
        if (!sim.ok()) ADD_FAILURE() << sim.error();
    }
    std::unique_ptr<CardBackend> make() { return Make(sim.chipName() + ",in=0-15,out=16-31"); }
    void setInputs(std::uint32_t word) {
        for (unsigned i = 0; i < 16; ++i) sim.pull(i, ((word >> i) & 1u) != 0);
    }
    std::uint32_t outputs() {
        std::uint32_t word = 0;
        for (unsigned i = 0; i < 16; ++i) {
            if (sim.value(16 + i) == 1) word |= 1u << i;
        }
        return word;
    }
    bool released() { return !sim.anyUsed(); }
};

}  // namespace
}  // namespace bv5::gpio

INSTANTIATE_TYPED_TEST_SUITE_P(Gpio, CardBackendContract, ::testing::Types<bv5::gpio::GpioEnv>);

namespace bv5::gpio {
namespace {

// Collects the lines logged in the card category.
struct LogCapture {
    static inline std::vector<std::string> lines;
    QtMessageHandler previous;
    LogCapture() {
        lines.clear();
        previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
                lines.push_back(m.toStdString());
            });
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    static int count(const std::string& part) {
        int n = 0;
        for (const std::string& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
};

class GpioVmTest : public ::testing::Test {
  protected:
    // 8 lines; lines 2, 5 and 6 named as a panel would name them.
    GpioSimChip sim{"own", 8, "bv5-panel", {{2, "START"}, {5, "LAMP"}, {6, "STOP"}}};

    void SetUp() override { ASSERT_TRUE(sim.ok()) << sim.error(); }

    std::uint32_t outside(unsigned first, unsigned count) {
        std::uint32_t word = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (sim.value(first + i) == 1) word |= 1u << i;
        }
        return word;
    }
    static std::uint32_t Read(CardBackend& backend, BackendError* error = nullptr) {
        std::uint32_t word = 0xDEAD;
        const BackendError result = backend.readPort(0, 0, word);
        if (error != nullptr) *error = result;
        EXPECT_TRUE(error != nullptr || result.ok()) << result.text;
        return word;
    }
};

TEST_F(GpioVmTest, BiasAndActiveLowSetTheIdleWordAndTheLevels) {
    // Nothing touches the simulator's side: the bias alone sets the level.
    struct Case {
        const char* options;
        std::uint32_t idle;     // read with the contacts open
        std::uint32_t closed0;  // read with input 0 pulled down from outside
        std::uint32_t written;  // output word written
        std::uint32_t levels;   // what the output lines drive
    };
    const Case cases[] = {
        {",pull-up", 0xF, 0xE, 0x1, 0x1},
        {",pull-up,in-active-low", 0x0, 0x1, 0x1, 0x1},
        {",pull-down", 0x0, 0x0, 0x3, 0x3},
        {",pull-down,in-active-low,out-active-low", 0xF, 0xF, 0x1, 0x6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        auto backend = Make(sim.chipName() + ",in=0+1+3+4,out=5-7" + c.options);
        ASSERT_TRUE(backend);
        const BackendError opened = backend->open();
        ASSERT_TRUE(opened.ok()) << opened.text;
        EXPECT_EQ(Read(*backend), c.idle);
        ASSERT_TRUE(sim.pull(0, false));
        EXPECT_EQ(Read(*backend), c.closed0);
        EXPECT_TRUE(backend->writePort(0, 0, c.written).ok());
        EXPECT_EQ(outside(5, 3), c.levels);
        // Read back as the word was written, whatever levels stand for it.
        const OutputFeedback f = backend->outputFeedback(0, 0);
        EXPECT_TRUE(f.supported && f.known);
        EXPECT_EQ(f.written, c.written);
        EXPECT_EQ(f.readBack, c.written);
        EXPECT_EQ(f.mismatches, 0u);
    }
}

TEST_F(GpioVmTest, NamedLinesOnAChipFoundByLabelFollowTheChannelOrder) {
    auto backend = Make("bv5-panel,in=STOP+START+0,out=LAMP+1,pull-down");
    ASSERT_TRUE(backend);
    const BackendError opened = backend->open();
    ASSERT_TRUE(opened.ok()) << opened.text;
    const auto boards = backend->boards();
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].model, "bv5-panel");
    EXPECT_EQ(boards[0].inputPorts, 1);
    EXPECT_EQ(boards[0].outputPorts, 1);
    EXPECT_EQ(boards[0].channelsPerPort, 3);

    ASSERT_TRUE(sim.pull(2, true));  // START is channel 1
    EXPECT_EQ(Read(*backend), 0x2u);
    ASSERT_TRUE(sim.pull(6, true));  // STOP is channel 0
    EXPECT_EQ(Read(*backend), 0x3u);
    ASSERT_TRUE(backend->writePort(0, 0, 0x2).ok());  // channel 1 is line 1
    EXPECT_EQ(sim.value(1), 1);
    EXPECT_EQ(sim.value(5), 0);
    ASSERT_TRUE(backend->writePort(0, 0, 0x1).ok());  // channel 0 is LAMP
    EXPECT_EQ(sim.value(1), 0);
    EXPECT_EQ(sim.value(5), 1);
}

TEST_F(GpioVmTest, MapErrorsNameTheLineOnTheRealChip) {
    const std::pair<const char*, const char*> cases[] = {
        {",in=0-8", "line 8 is beyond the chip (8 lines, 0-7)"},
        {",in=START,out=NOPE", "unknown line name \"NOPE\""},
        {",in=START,out=2", "line 2 (offset 2) is in both ports"},
    };
    for (const auto& [options, message] : cases) {
        auto backend = Make(sim.chipName() + options);
        ASSERT_TRUE(backend);
        const BackendError result = backend->open();
        EXPECT_EQ(result.kind, BackendErrorKind::Config) << options;
        EXPECT_NE(result.text.find(message), std::string::npos) << result.text;
        EXPECT_FALSE(sim.anyUsed()) << options;
    }
}

TEST_F(GpioVmTest, OutputsAreRequestedWithTheCurrentWordAndReleasedOnClose) {
    auto backend = Make(sim.chipName() + ",out=0-7");
    ASSERT_TRUE(backend);
    ASSERT_TRUE(backend->open().ok());
    EXPECT_EQ(outside(0, 8), 0u);
    ASSERT_TRUE(backend->writePort(0, 0, 0xA5).ok());
    EXPECT_EQ(outside(0, 8), 0xA5u);
    // Opened again, the lines come back at the word written, with no write.
    ASSERT_TRUE(backend->open().ok());
    EXPECT_EQ(outside(0, 8), 0xA5u);
    EXPECT_TRUE(sim.anyUsed());
    backend->close();
    EXPECT_FALSE(sim.anyUsed());
}

TEST_F(GpioVmTest, ALineHeldByAnotherProgramIsBusyAndNothingStaysHeld) {
    gpiod_chip* other = gpiod_chip_open(("/dev/" + sim.chipName()).c_str());
    ASSERT_NE(other, nullptr);
    gpiod_line* line = gpiod_chip_get_line(other, 4);
    ASSERT_EQ(gpiod_line_request_output(line, "other-program", 0), 0);

    auto backend = Make(sim.chipName() + ",in=0-3,out=4-7");
    ASSERT_TRUE(backend);
    const BackendError result = backend->open();
    EXPECT_EQ(result.kind, BackendErrorKind::Busy);
    EXPECT_NE(result.text.find("line 4 is held by \"other-program\""), std::string::npos)
        << result.text;
    EXPECT_NE(result.operatorHint.find("other-program"), std::string::npos);
    gpiod_chip_close(other);
    // The inputs requested before the failure were let go.
    EXPECT_FALSE(sim.anyUsed());
    EXPECT_TRUE(backend->open().ok());
}

TEST_F(GpioVmTest, NoRightsOnTheChipIsAPermissionError) {
    const std::string args = sim.chipName() + ",in=0";
    // A child without root's rights opens the chip (root-only device node).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        std::string error;
        auto backend = CreateGpioBackend(args, error);
        const BackendError result = backend->open();
        _exit(result.kind == BackendErrorKind::Permission &&
                      result.text.find("group gpio") != std::string::npos
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another error than Permission, 2: setuid failed";
}

TEST_F(GpioVmTest, AChipUnpluggedFailsQuietlyAndComesBackWithTheOutputWord) {
    LogCapture log;
    auto backend = Make(sim.chipName() + ",in=0-3,out=4-7");
    ASSERT_TRUE(backend);
    ASSERT_TRUE(backend->open().ok());
    ASSERT_TRUE(backend->writePort(0, 0, 0x3).ok());

    LogCapture::lines.clear();
    ASSERT_TRUE(sim.setLive(false));
    for (int i = 0; i < 5; ++i) {
        BackendError error;
        Read(*backend, &error);
        EXPECT_EQ(error.kind, BackendErrorKind::Io);
        EXPECT_FALSE(error.operatorHint.empty());
    }
    // A word written while the chip is away is the one applied on its return.
    EXPECT_EQ(backend->writePort(0, 0, 0x5).kind, BackendErrorKind::Io);
    // The backend leaves the log line to the driver seam (next test).
    EXPECT_TRUE(LogCapture::lines.empty()) << LogCapture::lines.front();

    ASSERT_TRUE(sim.setLive(true));
    ASSERT_TRUE(sim.pull(1, true));
    bool back = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::uint32_t word = 0;
    while (!back && std::chrono::steady_clock::now() < deadline) {
        BackendError error;
        word = Read(*backend, &error);
        back = error.ok();
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(back) << "not back within 3 s";
    EXPECT_EQ(word & 0xF, 0x2u);
    EXPECT_EQ(outside(4, 4), 0x5u);
    // The lines requested anew are read back at once, with no write.
    const OutputFeedback f = backend->outputFeedback(0, 0);
    EXPECT_TRUE(f.known);
    EXPECT_EQ(f.written, 0x5u);
    EXPECT_EQ(f.readBack, 0x5u);
    EXPECT_EQ(LogCapture::count("is back"), 1);
    EXPECT_EQ(LogCapture::lines.size(), 1u);
    ASSERT_TRUE(backend->writePort(0, 0, 0xA).ok());
    EXPECT_EQ(outside(4, 4), 0xAu);
}

TEST_F(GpioVmTest, TheProgramsDriverFromACardSpecSeesOneBoardAndSurvivesAnUnplug) {
    std::string error;
    auto driver = CreateCardDriver("gpio:" + sim.chipName() + ",in=0-3,out=4-7,pull-down", error);
    ASSERT_TRUE(driver) << error;
    std::int16_t boards = -1;
    ASSERT_EQ(driver->Ixud_DriverInit(boards), 0);
    EXPECT_EQ(boards, 1);
    DeviceInfoRecord device;
    CardInfoRecord card;
    ModelNameBuffer name{};
    ASSERT_EQ(driver->Ixud_GetCardInfo(0, device, card, name), 0);
    EXPECT_EQ(card.InputPorts(), 1);
    EXPECT_EQ(card.OutputPorts(), 1);
    EXPECT_EQ(card.InOutPorts(), 0);
    EXPECT_EQ(card.PortChannels(), 4);
    EXPECT_STREQ(name.data(), "bv5-panel");

    std::uint32_t value = 0, value2 = 0;
    ASSERT_TRUE(sim.pull(1, true));
    ASSERT_EQ(driver->Ixud_ReadDI32(0, 0, value, value2), 0);
    EXPECT_EQ(value, 0x2u);
    ASSERT_EQ(driver->Ixud_WriteDO32(0, 0, 0x9, 0), 0);
    EXPECT_EQ(outside(4, 4), 0x9u);
    const OutputFeedback f = driver->outputFeedback(0, 0);
    EXPECT_TRUE(f.supported && f.known);
    EXPECT_EQ(f.readBack, 0x9u);

    LogCapture log;
    ASSERT_TRUE(sim.setLive(false));
    for (int i = 0; i < 5; ++i) EXPECT_NE(driver->Ixud_ReadDI32(0, 0, value, value2), 0);
    EXPECT_NE(driver->operatorHint().find("puce GPIO"), std::string::npos)
        << driver->operatorHint();
    // One line for the loss, whatever the number of failed reads.
    ASSERT_EQ(LogCapture::lines.size(), 1u);
    EXPECT_NE(LogCapture::lines[0].find("the chip is gone"), std::string::npos)
        << LogCapture::lines[0];
    ASSERT_TRUE(sim.setLive(true));
    std::int16_t code = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (code != 0 && std::chrono::steady_clock::now() < deadline) {
        code = driver->Ixud_ReadDI32(0, 0, value, value2);
        if (code != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(code, 0) << "reads did not recover within 3 s";
    EXPECT_EQ(outside(4, 4), 0x9u);
    EXPECT_EQ(LogCapture::count("is back"), 1);
    EXPECT_EQ(LogCapture::count("read works again"), 1);

    driver->Ixud_DriverClose();
    EXPECT_FALSE(sim.anyUsed());
}

TEST_F(GpioVmTest, ListsEveryChipAndTheLinesOfTheOneNamed) {
    const auto all = ListGpioChips("");
    const std::string entry = "gpio:" + sim.chipName() + "  label \"bv5-panel\", 8 lines";
    EXPECT_NE(std::find(all.begin(), all.end(), entry), all.end())
        << (all.empty() ? "" : all.front());
    const auto detailed = ListGpioChips("bv5-panel");
    EXPECT_NE(std::find(detailed.begin(), detailed.end(), "    line 5  \"LAMP\"  input"),
              detailed.end());
    // The chip answers to its label, its name and its path.
    for (const std::string& chip :
         {std::string("bv5-panel"), sim.chipName(), "/dev/" + sim.chipName()}) {
        EXPECT_TRUE(GpioChipExists(chip)) << chip;
    }
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int ThreadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Reads the inputs as the program does in reactive mode: only when woken,
// on a thread of its own, keeping each word that differs from the last.
// While it runs, nothing else may call the backend.
class ReactiveReader {
  public:
    struct Seen {
        Clock::time_point at;
        std::uint32_t word;
    };

    // first: the word read before, the one later reads are compared with.
    ReactiveReader(CardBackend& backend, std::uint32_t first) : backend_(backend) {
        seen_.push_back({Clock::now(), first});
        EXPECT_TRUE(backend_.setInputWake([this] { post(); }));
        thread_ = std::thread([this] { run(); });
    }
    ~ReactiveReader() { stop(); }

    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        backend_.setInputWake({});
    }
    // Waits until the last word seen is word.
    bool waitFor(std::uint32_t word, milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return seen_.back().word == word; });
    }
    // Waits until count words are kept (the first one included).
    bool waitForSeen(std::size_t count, milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
    }
    std::vector<Seen> seen() const {
        const std::lock_guard lock(mutex_);
        return seen_;
    }
    int wakes() const {
        const std::lock_guard lock(mutex_);
        return wakes_;
    }
    int failedReads() const {
        const std::lock_guard lock(mutex_);
        return failed_;
    }

  private:
    void post() {
        {
            const std::lock_guard lock(mutex_);
            ++wakes_;
            pending_ = true;
        }
        changed_.notify_all();
    }
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return pending_ || stop_; });
            if (stop_) return;
            pending_ = false;
            lock.unlock();
            std::uint32_t word = 0;
            const bool ok = backend_.readPort(0, 0, word).ok();
            const auto at = Clock::now();
            lock.lock();
            if (!ok) {
                ++failed_;
            } else if (word != seen_.back().word) {
                seen_.push_back({at, word});
                changed_.notify_all();
            }
        }
    }

    CardBackend& backend_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    int wakes_ = 0;
    int failed_ = 0;
    bool pending_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// These tests leave the bias as it is: gpio-sim takes a bias requested with
// the lines as the outside pull, and the wake-up requests the inputs again.
// Its lines start pulled down.

TEST_F(GpioVmTest, EdgesWakeTheProgramWhoseReadsThenSeeTheLevels) {
    auto backend = Make(sim.chipName() + ",in=0-3,out=4-7");
    ASSERT_TRUE(backend);
    ASSERT_TRUE(backend->open().ok());
    ReactiveReader reader(*backend, Read(*backend));
    // Each line in turn, up and down: every level reached by reads made only
    // after a wake.
    std::uint32_t word = 0;
    for (unsigned line : {0u, 3u, 1u, 2u, 3u, 0u, 1u, 2u}) {
        word ^= 1u << line;
        ASSERT_TRUE(sim.pull(line, ((word >> line) & 1u) != 0));
        EXPECT_TRUE(reader.waitFor(word, milliseconds(1000)))
            << std::hex << "want 0x" << word << ", last seen 0x" << reader.seen().back().word;
    }
    EXPECT_EQ(reader.failedReads(), 0);
}

TEST_F(GpioVmTest, TheWatcherRunsOnlyWhileAWakeIsSetAndNoWakeFollowsItsEnd) {
    auto backend = Make(sim.chipName() + ",in=0-3,out=4-7");
    ASSERT_TRUE(backend);
    const int before = ThreadCount();
    ASSERT_TRUE(backend->open().ok());
    EXPECT_EQ(ThreadCount(), before) << "a thread without a wake function";
    Read(*backend);

    bv5::contract::Wakes cleared;
    ASSERT_TRUE(backend->setInputWake(cleared.function()));
    EXPECT_EQ(ThreadCount(), before + 1);
    ASSERT_TRUE(sim.pull(0, true));
    EXPECT_TRUE(cleared.waitBeyond(0, milliseconds(1000))) << "no wake after an edge";
    EXPECT_EQ(Read(*backend), 0x1u);
    backend->setInputWake({});
    EXPECT_EQ(ThreadCount(), before);
    const int afterClear = cleared.count();
    ASSERT_TRUE(sim.pull(0, false));
    ASSERT_TRUE(sim.pull(1, true));
    // Reads go on without events.
    EXPECT_EQ(Read(*backend), 0x2u);

    bv5::contract::Wakes closed;
    ASSERT_TRUE(backend->setInputWake(closed.function()));
    backend->close();
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_FALSE(sim.anyUsed());
    ASSERT_TRUE(sim.pull(1, false));
    // Opened again without a new wake function: none is called.
    ASSERT_TRUE(backend->open().ok());
    EXPECT_EQ(ThreadCount(), before);
    ASSERT_TRUE(sim.pull(2, true));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(cleared.count(), afterClear) << "woken after setInputWake({})";
    EXPECT_EQ(closed.count(), 0) << "woken after close()";
}

TEST_F(GpioVmTest, AWakeSetBeforeOpenStartsWithItAndStaysAcrossAReopen) {
    auto backend = Make(sim.chipName() + ",in=0-3");
    ASSERT_TRUE(backend);
    bv5::contract::Wakes wakes;
    ASSERT_TRUE(backend->setInputWake(wakes.function()));
    ASSERT_TRUE(backend->open().ok());
    ASSERT_TRUE(sim.pull(3, true));
    EXPECT_TRUE(wakes.waitBeyond(0, milliseconds(1000)));
    ASSERT_TRUE(backend->open().ok());
    const int seen = wakes.count();
    ASSERT_TRUE(sim.pull(3, false));
    EXPECT_TRUE(wakes.waitBeyond(seen, milliseconds(1000))) << "no wake after open() again";
    EXPECT_EQ(Read(*backend), 0x0u);
}

TEST_F(GpioVmTest, DebounceStillReportsAPulseShorterThanTheHoldThenTheLevelAfterIt) {
    auto backend = Make(sim.chipName() + ",in=0-3,out=4-7,debounce=5");
    ASSERT_TRUE(backend);
    ASSERT_TRUE(backend->open().ok());
    for (int pulse = 0; pulse < 5; ++pulse) {
        SCOPED_TRACE("pulse " + std::to_string(pulse));
        ReactiveReader reader(*backend, Read(*backend));
        const auto start = Clock::now();
        ASSERT_TRUE(sim.pull(0, true));
        // Spun, not slept: a sleep in the VM lasts to a later timer tick,
        // longer than the hold.
        while (Clock::now() - start < milliseconds(2)) {
        }
        ASSERT_TRUE(sim.pull(0, false));
        const auto end = Clock::now();
        // Seen high, then low once the hold ended; by wakes alone.
        EXPECT_TRUE(reader.waitForSeen(3, milliseconds(1000)));
        std::this_thread::sleep_for(milliseconds(20));  // nothing more may come
        const auto seen = reader.seen();
        ASSERT_EQ(seen.size(), 3u) << "words seen after the first: " << seen.size() - 1;
        EXPECT_EQ(seen[1].word, 0x1u);
        EXPECT_EQ(seen[2].word, 0x0u);
        EXPECT_GE(seen[2].at - start, milliseconds(5)) << "the hold ended early";
        const auto pulseUs = std::chrono::duration_cast<std::chrono::microseconds>(end - start);
        std::printf(
            "pulse of %lld us: high seen after %lld us, low after %lld us\n",
            static_cast<long long>(pulseUs.count()),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::microseconds>(seen[1].at - start).count()),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::microseconds>(seen[2].at - start).count()));
        reader.stop();
        std::this_thread::sleep_for(milliseconds(10));
    }
}

TEST_F(GpioVmTest, DebounceMergesChatterAndEndsOnTheFinalLevel) {
    auto backend = Make(sim.chipName() + ",in=0-3,out=4-7,debounce=5");
    ASSERT_TRUE(backend);
    ASSERT_TRUE(backend->open().ok());
    ReactiveReader reader(*backend, Read(*backend));
    // A contact bouncing: 41 edges of line 1 as fast as the simulator takes
    // them, ending closed.
    constexpr int kEdges = 41;
    const auto start = Clock::now();
    for (int i = 0; i < kEdges; ++i) ASSERT_TRUE(sim.pull(1, i % 2 == 0));
    const auto chatter = Clock::now() - start;
    ASSERT_TRUE(reader.waitFor(0x2, milliseconds(1000)));
    std::this_thread::sleep_for(milliseconds(50));  // any late wake would show now
    const auto seen = reader.seen();
    // The VM's clock may move in steps (4 ms jiffies): the chatter may have
    // lasted one step longer than measured.
    timespec step{};
    clock_getres(CLOCK_MONOTONIC, &step);
    const auto slack = std::chrono::seconds(step.tv_sec) + std::chrono::nanoseconds(step.tv_nsec);
    const long long holds = (chatter + slack) / milliseconds(5) + 1;
    std::printf("%d edges in %lld us: %zu words seen, %d wakes (holds of 5 ms: %lld)\n", kEdges,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(chatter).count()),
                seen.size() - 1, reader.wakes(), holds);
    EXPECT_EQ(seen.back().word, 0x2u);
    // One change reported per hold at most, and one wake for each.
    EXPECT_LE(static_cast<long long>(seen.size()) - 1, holds + 1);
    EXPECT_LE(reader.wakes(), 2 * (holds + 1));
    reader.stop();
    EXPECT_EQ(Read(*backend), 0x2u);
}

TEST_F(GpioVmTest, AfterAnUnplugTheLinesComeBackWithTheirEvents) {
    auto backend = Make(sim.chipName() + ",in=0-3,out=4-7");
    ASSERT_TRUE(backend);
    ASSERT_TRUE(backend->open().ok());
    bv5::contract::Wakes wakes;
    ASSERT_TRUE(backend->setInputWake(wakes.function()));
    ASSERT_TRUE(backend->writePort(0, 0, 0x6).ok());
    ASSERT_TRUE(sim.setLive(false));
    BackendError error;
    Read(*backend, &error);
    EXPECT_EQ(error.kind, BackendErrorKind::Io);
    ASSERT_TRUE(sim.setLive(true));
    // The polling tick takes the chip back.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    do {
        std::this_thread::sleep_for(milliseconds(20));
        Read(*backend, &error);
    } while (!error.ok() && Clock::now() < deadline);
    ASSERT_TRUE(error.ok()) << "not back within 3 s: " << error.text;
    EXPECT_EQ(outside(4, 4), 0x6u);
    const int before = wakes.count();
    ASSERT_TRUE(sim.pull(2, true));
    EXPECT_TRUE(wakes.waitBeyond(before, milliseconds(1000))) << "no wake after the chip's return";
    EXPECT_EQ(Read(*backend), 0x4u);
    backend->close();
    EXPECT_FALSE(sim.anyUsed());
}

TEST_F(GpioVmTest, AChipAloneTakesItsFreeLinesInTheirDirections) {
    // Lines 4 and 5 left as outputs by an earlier program; line 7 held by
    // another one now.
    gpiod_chip* other = gpiod_chip_open(("/dev/" + sim.chipName()).c_str());
    ASSERT_NE(other, nullptr);
    for (unsigned offset : {4u, 5u}) {
        gpiod_line* line = gpiod_chip_get_line(other, offset);
        ASSERT_EQ(gpiod_line_request_output(line, "earlier", 0), 0);
        gpiod_line_release(line);
    }
    gpiod_line* held = gpiod_chip_get_line(other, 7);
    ASSERT_EQ(gpiod_line_request_input(held, "other-program"), 0);

    auto backend = Make(sim.chipName());
    ASSERT_TRUE(backend);
    const BackendError opened = backend->open();
    ASSERT_TRUE(opened.ok()) << opened.text;
    const auto boards = backend->boards();
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].inputPorts, 1);
    EXPECT_EQ(boards[0].outputPorts, 1);
    EXPECT_EQ(boards[0].channelsPerPort, 5);  // inputs 0, 1, 2, 3, 6; outputs 4, 5
    ASSERT_TRUE(sim.pull(6, true));
    EXPECT_EQ(Read(*backend), 0x10u);
    ASSERT_TRUE(backend->writePort(0, 0, 0x2).ok());
    EXPECT_EQ(sim.value(4), 0);
    EXPECT_EQ(sim.value(5), 1);
    backend->close();
    gpiod_chip_close(other);
}

}  // namespace
}  // namespace bv5::gpio

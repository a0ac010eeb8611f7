// The program end to end on a GPIO chip, inside the test VM (bench/gpio/run-e2e.sh):
// a copy of the program is started headless with --card gpio:... on a
// gpio-sim chip (16 inputs, 16 outputs) and, unless --tick, --reactive; a
// UDP peer on loopback is its reply row.
//
//   edge -> notification  an input line pulled by gpio-sim until the
//                         "<ToolsR8U8In:...>" datagram with the new word is
//                         read by the peer
//   command -> line       a "R8U8Out:" datagram sent until gpio-sim shows the
//                         output line at the new level
//
//   bench_gpio_e2e PROGRAM [SAMPLES [TSC_MHZ]] [--tick] [--debounce MS] [--sim]
//
// --sim runs the same measurement on the simulated card (inputs set and
// outputs awaited through its shared state): the program's own share of the
// figures in this VM, for reference.
//
// Stamped with the time stamp counter (VmClock.h). Needs a kernel with
// loopback networking (tools/build-test-kernel.sh --net).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GpioSim.h"
#include "Harness.h"
#include "SimState.h"
#include "VmClock.h"

namespace {

using bench::Print;
using bench::VmClock;
using std::chrono::milliseconds;

// The notification text for an input word of 16 channels.
std::string Notification(std::uint32_t inputs) {
    std::string bits;
    for (int i = 0; i < 16; ++i) bits += (inputs >> i) & 1u ? '1' : '0';
    return "<ToolsR8U8In:" + bits + ">";
}

struct Options {
    std::string program;
    int samples = 300;
    double tscMhz = 0;
    bool reactive = true;
    int debounceMs = 0;
    bool sim = false;  // the simulated card instead, as the reference
};

int Run(const Options& options) {
    const VmClock clock(options.tscMhz);
    bv5::gpio::test::GpioSimChip sim("e2e", 32, "bv5-e2e");
    if (!sim.ok()) {
        std::printf("error: %s\n", sim.error().c_str());
        return 1;
    }
    std::vector<int> pulls, levels;
    for (unsigned i = 0; i < 16; ++i) {
        pulls.push_back(sim.openPull(i));
        levels.push_back(sim.openValue(16 + i));
    }
    if (!sim.ok()) {
        std::printf("error: %s\n", sim.error().c_str());
        return 1;
    }

    bench::UdpSocket peer;
    if (!peer.bind("127.0.0.3", 0)) {
        std::printf("error: no UDP socket on 127.0.0.3 (a kernel without networking?)\n");
        return 1;
    }
    bench::ProgramCopy program(options.program);
    if (!program.ok() || !program.writeSettings({{"127.0.0.3", peer.localPort()}})) {
        std::printf("error: cannot prepare a copy of %s\n", options.program.c_str());
        return 1;
    }
    std::string spec = "gpio:" + sim.chipName() + ",in=0-15,out=16-31";
    if (options.debounceMs > 0) spec += ",debounce=" + std::to_string(options.debounceMs);
    if (options.sim) spec = "sim";
    std::vector<std::string> arguments{"--card", spec};
    if (options.reactive) arguments.emplace_back("--reactive");
    program.setArguments(arguments);
    std::string command = "BV5_Tools_R8U8";
    for (const std::string& a : arguments) command += " " + a;
    std::printf("program: %s\n", command.c_str());
    if (!program.start()) {
        std::printf("error: cannot start the program\n");
        return 1;
    }
    // The first polling cycle notifies what it reads: every input off.
    const auto first = peer.receive(30000);
    if (!first || first->text != Notification(0)) {
        std::printf("error: no first notification (%s)\nprogram stderr:\n%s\n",
                    first ? first->text.c_str() : "none", program.stderrText().c_str());
        return 1;
    }
    bv5::SimState* card = options.sim ? program.card() : nullptr;
    if (options.sim && card == nullptr) {
        std::printf("error: no simulated card state\n");
        return 1;
    }

    std::mt19937 random(5);
    std::uniform_int_distribution<int> pause(20, 40);  // ms: past any hold and send spacing
    std::uniform_int_distribution<unsigned> line(0, 15);

    std::vector<double> notified;
    int missed = 0, wrong = 0;
    std::uint32_t word = 0;
    for (int i = 0; i < options.samples; ++i) {
        std::this_thread::sleep_for(milliseconds(pause(random)));
        peer.drain();
        const unsigned which = line(random);
        word ^= 1u << which;
        const char* pull = ((word >> which) & 1u) != 0 ? "pull-up\n" : "pull-down\n";
        const double madeAt = clock.nowUs();
        if (card != nullptr) {
            card->setInput(0, 0, word);
        } else if (::write(pulls[which], pull, std::strlen(pull)) < 0) {
            return 1;
        }
        const auto got = peer.receive(2000);
        const double readAt = clock.nowUs();
        if (!got) {
            ++missed;
            continue;
        }
        if (got->text != Notification(word)) ++wrong;
        notified.push_back(readAt - madeAt);
    }

    std::vector<double> applied;
    int lost = 0;
    std::uint32_t outputs = 0;
    for (int i = 0; i < options.samples; ++i) {
        std::this_thread::sleep_for(milliseconds(pause(random)));
        const unsigned which = line(random);
        outputs ^= 1u << which;
        const char want = ((outputs >> which) & 1u) != 0 ? '1' : '0';
        const std::string text = std::string("R8U8Out:") + static_cast<char>('A' + which) + want;
        const double sentAt = clock.nowUs();
        peer.sendTo(bench::kListenAddress, program.listenPort(), text);
        if (card != nullptr) {
            if (card->waitOutput(0, 0, outputs, 2000)) {
                applied.push_back(clock.nowUs() - sentAt);
            } else {
                ++lost;
            }
            continue;
        }
        char level = '?';
        double seenAt = sentAt;
        while (seenAt - sentAt < 2e6) {
            if (::pread(levels[which], &level, 1, 0) == 1 && level == want) break;
            // The VM has one processor: let the program run between looks.
            sched_yield();
            seenAt = clock.nowUs();
        }
        if (level != want) {
            ++lost;
            continue;
        }
        applied.push_back(clock.nowUs() - sentAt);
    }

    Print("edge -> notification read by the peer", notified, missed);
    std::printf("wrong notification text: %d\n", wrong);
    Print("command sent -> output line at its level", applied, lost);
    const auto status = program.terminate();
    std::printf("program ended with %s\n",
                status ? ("status " + std::to_string(*status)).c_str() : "SIGKILL");
    if (missed + wrong + lost > 0) {
        std::printf("program stderr:\n%s\n", program.stderrText().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tick") {
            options.reactive = false;
        } else if (arg == "--sim") {
            options.sim = true;
        } else if (arg == "--debounce" && i + 1 < argc) {
            options.debounceMs = std::atoi(argv[++i]);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) {
        std::fprintf(
            stderr,
            "usage: bench_gpio_e2e PROGRAM [SAMPLES [TSC_MHZ]] [--tick] [--debounce MS] [--sim]\n");
        return 2;
    }
    options.program = positional[0];
    if (positional.size() > 1) options.samples = std::max(1, std::atoi(positional[1].c_str()));
    if (positional.size() > 2) options.tscMhz = std::atof(positional[2].c_str());
    std::printf("GPIO end to end in the test VM (%s), %d samples each\n",
                options.reactive ? "reactive" : "50 ms tick", options.samples);
    return Run(options);
}

// bench_e2e: measures the built program from outside, as a peer and an
// operator of the card would see it. Each command starts a fresh copy of the
// program (headless, or with its window shown on the X display given by
// --display) with a simulated card of its own, drives it over loopback
// UDP and through the card's shared state, and prints figures. Nothing here
// passes or fails: the figures are read against the goals by a person.
//
//   bench_e2e [--program PATH] [--seed N] [--display NAME] [--user NAME] [--rate N]
//             COMMAND [ARGUMENT]
//     --user NAME                run the program as that user (setpriv), e.g. nobody:
//                                the system's receive buffer cap then applies to it
//     --rate N                   datagrams per second of the flood (default 100000)
//     input-latency [SAMPLES]    input flip -> notification datagram (default 300)
//     command-latency [SAMPLES]  "R8U8Out:" datagram -> card write (default 300)
//     burst [COUNT]              COUNT commands back to back (default 5000)
//     flood [SECONDS]            garbage datagrams at --rate for SECONDS (default 20),
//                                input flips and commands measured meanwhile
//     idle-cpu [SECONDS]         processor time while idle (default 60)
//     notify-cpu [SAMPLES]       processor time of one notification to 8 rows (default 20)
//     startup [RUNS]             process start -> first notification (default 10)
//     tick [SECONDS]             default mode: the interval between two reads of the inputs
//     busy [SAMPLES]             busy loops (one per processor) beside the program: the
//                                floor, the program at normal priority and real-time
//     all                        every command above but busy with its default, bursts
//                                5000 and 50000
// (--help lists every option.)

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "SettingsLock.h"
#include "SimState.h"

namespace {

using bench::NowNs;
using bench::ProgramCopy;
using bench::SleepNs;
using bench::UdpSocket;

constexpr std::int64_t kMs = 1'000'000;

struct Options {
    std::string program;
    std::string display;  // empty: headless
    std::uint64_t seed = 0;
    std::string user;  // run the program as this user; empty: as the benchmark's
    int rate = 100000;
    std::string junk = "garbage";  // what the flood sends (Flooder)
    bool reactive = false;         // run the program with --reactive
    bool realtime = false;         // run the program with --realtime
    // Every thread of the program moved to SCHED_FIFO at this priority from
    // outside once it runs (0: not): for a build without --realtime.
    int outsideRt = 0;
    // The benchmark's own SCHED_FIFO priority in "busy" and "tick": above every
    // normal-priority process, below the program's real-time threads (10), so
    // that its wake-ups never take a processor from them.
    int observerRt = 5;
    int busy = -1;  // busy-loop processes in "busy"; -1: one per processor
};

std::vector<std::string> ProgramArguments(const Options& options) {
    std::vector<std::string> arguments;
    if (options.reactive) arguments.emplace_back("--reactive");
    if (options.realtime) arguments.emplace_back("--realtime");
    return arguments;
}

// The program's priority as the run asks for it, for the headings.
const char* PriorityText(const Options& options) {
    if (options.realtime) return ", --realtime";
    if (options.outsideRt > 0) return ", every thread SCHED_FIFO from outside";
    return "";
}

// SCHED_FIFO at priority for the calling thread; threads and processes it
// starts afterwards begin at normal priority. False (and a line) when refused.
bool RealTimeThread(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return true;
    std::printf("warning: SCHED_FIFO %d refused for the benchmark: %s\n", priority,
                std::strerror(errno));
    return false;
}

// Moves every thread of a running process to SCHED_FIFO at priority, as
// `chrt -a -f -p PRIORITY PID` does; returns how many.
int RealTimeFromOutside(pid_t pid, int priority) {
    int moved = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        sched_param param{};
        param.sched_priority = priority;
        if (::sched_setscheduler(std::atoi(entry->d_name), SCHED_FIFO, &param) == 0) ++moved;
    }
    ::closedir(dir);
    return moved;
}

// Once the program runs: --rt-outside applies here.
void AfterStart(const Options& options, ProgramCopy& program) {
    if (options.outsideRt <= 0) return;
    const int moved = RealTimeFromOutside(program.pid(), options.outsideRt);
    std::printf("moved %d threads of the program to SCHED_FIFO %d from outside\n", moved,
                options.outsideRt);
}

// A copy of the program, as options.user when one is given. The settings are
// written first, so that the folders and files go to that user together.
bool Prepare(const Options& options, ProgramCopy& program,
             const std::vector<bench::ReplyRow>& rows) {
    if (!program.ok() || !program.writeSettings(rows)) return false;
    if (!options.user.empty() && !program.runAs(options.user)) {
        std::printf("error: cannot run the program as %s\n", options.user.c_str());
        return false;
    }
    return true;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The notification text for an input word of the default 16-channel card.
std::string Notification(std::uint32_t inputs) {
    std::string bits;
    for (int i = 0; i < 16; ++i) bits += (inputs >> i) & 1U ? '1' : '0';
    return "<ToolsR8U8In:" + bits + ">";
}

void PrintMemory(ProgramCopy& program) {
    std::printf("memory: VmRSS=%lld kB  VmHWM=%lld kB  threads=%d\n",
                static_cast<long long>(bench::ReadStatusKb(program.pid(), "VmRSS").value_or(-1)),
                static_cast<long long>(bench::ReadStatusKb(program.pid(), "VmHWM").value_or(-1)),
                bench::ThreadCount(program.pid()));
}

void PrintEnd(ProgramCopy& program) {
    const auto status = program.terminate();
    if (status) {
        std::printf("program ended on SIGTERM with status %d\n", *status);
    } else {
        std::printf("program did not end on SIGTERM with a status (killed)\n");
    }
    const std::string err = program.stderrText();
    if (!err.empty()) std::printf("program stderr:\n%s\n", err.c_str());
}

// A started copy that listens and polls: outputs 0 switched on and off by
// command until the card shows each state.
bool StartReady(const Options& options, ProgramCopy& program, UdpSocket& sender) {
    if (!program.ok() || !program.start()) {
        std::printf("error: cannot start %s\n", program.root().c_str());
        return false;
    }
    if (!bench::CommandUntilOutput(program, sender, "R8U8Out:A1", 1, 15000) ||
        !bench::CommandUntilOutput(program, sender, "R8U8Out:A0", 0, 15000)) {
        std::printf("error: the program did not switch output 0 by command\n%s\n",
                    program.stderrText().c_str());
        return false;
    }
    AfterStart(options, program);
    return true;
}

// Eight receivers on 127.0.0.3 to .10, one per reply row, as eight peers
// registered with the program.
struct EightPeers {
    bool bind() {
        for (int k = 0; k < 8; ++k) {
            sockets.push_back(std::make_unique<UdpSocket>());
            const std::string address = "127.0.0." + std::to_string(3 + k);
            if (!sockets.back()->bind(address, 0)) {
                std::printf("error: cannot bind %s\n", address.c_str());
                return false;
            }
            rows.push_back({address, sockets.back()->localPort()});
        }
        return true;
    }
    // Waits for the program's first notification at every row.
    bool first(ProgramCopy& program) {
        for (auto& socket : sockets) {
            const auto got = socket->receive(15000);
            if (!got || got->text != Notification(0)) {
                std::printf("error: no first notification at every row\n%s\n",
                            program.stderrText().c_str());
                return false;
            }
        }
        return true;
    }
    void drain() {
        for (auto& socket : sockets) socket->drain();
    }
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::vector<bench::ReplyRow> rows;
};

// A copy of the program with eight rows registered, started, past its first
// notification.
bool StartWithEightPeers(const Options& options, ProgramCopy& program, EightPeers& peers) {
    if (!peers.bind() || !Prepare(options, program, peers.rows)) return false;
    if (!program.ok() || !program.start() || program.card() == nullptr) {
        std::printf("error: cannot start %s\n", program.root().c_str());
        return false;
    }
    if (!peers.first(program)) return false;
    AfterStart(options, program);
    return true;
}

struct LatencyFigures {
    bench::Summary first;  // input flip -> the first row's datagram
    bench::Summary last;   // input flip -> the eighth row's datagram
    bench::Summary command;
};

int InputLatency(const Options& options, int samples, LatencyFigures* figures = nullptr) {
    std::printf("== input flip -> notification at each of 8 rows (%d samples)%s%s\n", samples,
                options.reactive ? ", reactive mode" : "", PriorityText(options));
    ProgramCopy program(options.program, options.display);
    program.setArguments(ProgramArguments(options));
    EightPeers peers;
    if (!StartWithEightPeers(options, program, peers)) return 1;
    bv5::SimState* card = program.card();

    std::mt19937_64 random(options.seed);
    // Flips 120 to 220 ms after the last notification: past the spacing of
    // ~50 ms per destination, and at a phase spread evenly over two ticks.
    std::uniform_int_distribution<std::int64_t> pause(120 * kMs, 220 * kMs);
    std::uniform_int_distribution<std::uint32_t> word(0, 0xFFFF);
    std::vector<std::int64_t> first, last, spread, readLast;
    int missed = 0;
    int wrong = 0;
    int outOfOrder = 0;
    std::uint32_t current = 0;
    for (int i = 0; i < samples; ++i) {
        SleepNs(pause(random));
        peers.drain();
        std::uint32_t next = current;
        while (next == current) next = word(random);
        const std::int64_t flippedAt = NowNs();
        card->setInput(0, 0, next);
        current = next;
        std::int64_t firstAt = 0, lastAt = 0, lastRead = 0;
        std::int64_t previous = 0;
        bool complete = true;
        for (auto& socket : peers.sockets) {
            const auto got = socket->receive(2000);
            if (!got) {
                complete = false;
                break;
            }
            if (got->text != Notification(next)) ++wrong;
            // Rows are served in order: each no earlier than the one before.
            if (got->arrivedNs < previous) ++outOfOrder;
            previous = got->arrivedNs;
            if (firstAt == 0) firstAt = got->arrivedNs;
            lastAt = got->arrivedNs;
            lastRead = got->readNs;
        }
        if (!complete) {
            ++missed;
            continue;
        }
        first.push_back(firstAt - flippedAt);
        last.push_back(lastAt - flippedAt);
        spread.push_back(lastAt - firstAt);
        readLast.push_back(lastRead - flippedAt);
    }
    const bench::Summary firstSummary = bench::Summarise(first);
    const bench::Summary lastSummary = bench::Summarise(last);
    bench::PrintSummary("input->notification, 1st row (arrival at the socket)", firstSummary);
    bench::PrintSummary("input->notification, 8th row (arrival at the socket)", lastSummary);
    bench::PrintSummary("8th row after the 1st", bench::Summarise(spread));
    bench::PrintSummary("input->notification, 8th row (read by the receiver)",
                        bench::Summarise(readLast));
    std::printf(
        "missed (a row without its datagram within 2 s): %d  wrong text: %d  "
        "rows out of order: %d\n",
        missed, wrong, outOfOrder);
    bench::PrintHistogram(last, options.reactive ? 1 : 5);
    if (figures != nullptr) {
        figures->first = firstSummary;
        figures->last = lastSummary;
    }
    PrintMemory(program);
    PrintEnd(program);
    return 0;
}

int CommandLatency(const Options& options, int samples, LatencyFigures* figures = nullptr) {
    std::printf("== \"R8U8Out:\" datagram -> card write, 8 rows registered (%d samples)%s%s\n",
                samples, options.reactive ? ", reactive mode" : "", PriorityText(options));
    ProgramCopy program(options.program, options.display);
    program.setArguments(ProgramArguments(options));
    EightPeers peers;
    if (!peers.bind() || !Prepare(options, program, peers.rows)) return 1;
    UdpSocket sender;
    if (!StartReady(options, program, sender)) return 1;
    bv5::SimState* card = program.card();

    std::mt19937_64 random(options.seed);
    std::uniform_int_distribution<std::int64_t> pause(60 * kMs, 160 * kMs);
    std::vector<std::int64_t> latencies;
    int missed = 0;
    for (int i = 0; i < samples; ++i) {
        SleepNs(pause(random));
        const std::uint32_t want = i % 2 == 0 ? 1 : 0;
        const std::string text = want == 1 ? "R8U8Out:A1" : "R8U8Out:A0";
        const std::int64_t sentAt = NowNs();
        sender.sendTo(bench::kListenAddress, program.listenPort(), text);
        const auto seen = card->waitOutput(0, 0, want, 2000);
        if (!seen) {
            ++missed;
            // Put output 0 in the state the next sample starts from.
            bench::CommandUntilOutput(program, sender, text, want, 5000);
            continue;
        }
        latencies.push_back(*seen - sentAt);
    }
    const bench::Summary summary = bench::Summarise(latencies);
    bench::PrintSummary("command->output", summary);
    std::printf("missed (no write within 2 s): %d\n", missed);
    bench::PrintHistogram(latencies, options.reactive ? 1 : 5);
    if (figures != nullptr) figures->command = summary;
    PrintMemory(program);
    PrintEnd(program);
    return 0;
}

// A console button pressed briefly: inputs 0, then 1, then 2 for pulseMs,
// then 0 again. Each trial counts when every one of eight rows receives the
// three changes, in order.
int Pulse(const Options& options, int trials, int pulseMs) {
    std::printf("== a pulse of %d ms after a change, to 8 rows (%d trials)%s\n", pulseMs, trials,
                options.reactive ? ", reactive mode" : "");
    ProgramCopy program(options.program, options.display);
    program.setArguments(ProgramArguments(options));
    EightPeers peers;
    if (!StartWithEightPeers(options, program, peers)) return 1;
    bv5::SimState* card = program.card();
    int whole = 0;
    int rowsMissing = 0;
    std::vector<std::int64_t> pulseSeen;  // flip to 2 -> its notification at the 8th row
    for (int t = 0; t < trials; ++t) {
        SleepNs(200 * kMs);
        peers.drain();
        card->setInput(0, 0, 1);
        // The pulse starts when the first row has heard of the 1: when the 1
        // is being sent to the other rows.
        if (!peers.sockets[0]->receive(2000)) {
            ++rowsMissing;
            card->setInput(0, 0, 0);
            continue;
        }
        const std::int64_t pulseAt = NowNs();
        card->setInput(0, 0, 2);
        SleepNs(std::int64_t{pulseMs} * kMs);
        card->setInput(0, 0, 0);
        bool all = true;
        for (std::size_t k = 0; k < peers.sockets.size(); ++k) {
            std::vector<std::uint32_t> expected{2, 0};
            if (k != 0) expected.insert(expected.begin(), 1);
            for (std::uint32_t word : expected) {
                const auto got = peers.sockets[k]->receive(1000);
                if (!got || got->text != Notification(word)) {
                    all = false;
                    ++rowsMissing;
                    break;
                }
                if (word == 2 && k == peers.sockets.size() - 1) {
                    pulseSeen.push_back(got->arrivedNs - pulseAt);
                }
            }
        }
        whole += all ? 1 : 0;
    }
    std::printf(
        "pulse reached all 8 rows, every change in order: %d of %d trials "
        "(rows that missed one: %d)\n",
        whole, trials, rowsMissing);
    bench::PrintSummary("pulse start -> its notification at the 8th row",
                        bench::Summarise(pulseSeen));
    PrintEnd(program);
    return 0;
}

// The machine's floor, then the program's own input and command latencies in
// the same run, and the ratios.
int FloorCompare(const Options& options, int samples, const std::string& floorPath) {
    std::printf("== the machine's floor and the program, %d samples each%s\n", samples,
                options.reactive ? ", reactive mode" : "");
    const auto floor = bench::RunFloor(floorPath, samples);
    if (!floor) return 1;
    LatencyFigures ours;
    int status = InputLatency(options, samples, &ours);
    status |= CommandLatency(options, samples, &ours);
    std::printf(
        "floor: wake->datagram p50 %.3f ms p99 %.3f ms; datagram->wake p50 %.3f ms "
        "p99 %.3f ms\n",
        floor->wakeP50, floor->wakeP99, floor->datagramP50, floor->datagramP99);
    std::printf(
        "ours: input->8th row p50 %.3f ms p99 %.3f ms (%.1fx the floor's p50); "
        "command->output p50 %.3f ms p99 %.3f ms (%.1fx)\n",
        ours.last.p50Ms, ours.last.p99Ms, ours.last.p50Ms / floor->wakeP50, ours.command.p50Ms,
        ours.command.p99Ms, ours.command.p50Ms / floor->datagramP50);
    return status;
}

// The word of a notification of the default 16-channel card (bit i from
// character i); nothing when the text is not one.
std::optional<std::uint32_t> NotifiedWord(const std::string& text) {
    const std::string prefix = "<ToolsR8U8In:";
    if (text.size() != prefix.size() + 17 || text.compare(0, prefix.size(), prefix) != 0 ||
        text.back() != '>') {
        return std::nullopt;
    }
    std::uint32_t word = 0;
    for (int i = 0; i < 16; ++i) {
        const char c = text[prefix.size() + static_cast<std::size_t>(i)];
        if (c != '0' && c != '1') return std::nullopt;
        if (c == '1') word |= 1U << i;
    }
    return word;
}

// Default mode's tick, measured from outside: the card's input word changes
// every half millisecond, each time to a word of its own, so each
// notification tells which word a read saw, and so when the read was made
// (within half a millisecond). Prints the intervals between two reads.
int TickPeriod(const Options& options, int seconds, bench::Summary* out = nullptr) {
    constexpr std::int64_t kFlipNs = 500'000;
    seconds = std::clamp(seconds, 2, 30);  // 16-bit words: no word twice
    std::printf(
        "== default mode: interval between two reads of the inputs, %d s (the first left "
        "out)%s\n",
        seconds, PriorityText(options));
    ProgramCopy program(options.program, options.display);
    program.setArguments(ProgramArguments(options));
    UdpSocket receiver;
    if (!receiver.bind("127.0.0.3", 0)) return 1;
    if (!Prepare(options, program, {{"127.0.0.3", receiver.localPort()}})) return 1;
    if (!program.start() || program.card() == nullptr || !receiver.receive(15000)) {
        std::printf("error: no first notification\n%s\n", program.stderrText().c_str());
        return 1;
    }
    AfterStart(options, program);
    bv5::SimState* card = program.card();
    const std::size_t flips = static_cast<std::size_t>(seconds) * 1'000'000'000 / kFlipNs;
    // flipAt[w]: when the word w was set (word 0 is the start's).
    std::vector<std::int64_t> flipAt(flips + 2, 0);
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        if (options.observerRt > 0) RealTimeThread(options.observerRt);
        std::int64_t next = NowNs();
        for (std::size_t w = 1; w <= flips; ++w) {
            next += kFlipNs;
            const timespec at{static_cast<time_t>(next / 1'000'000'000),
                              static_cast<long>(next % 1'000'000'000)};
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
            flipAt[w] = NowNs();
            card->setInput(0, 0, static_cast<std::uint32_t>(w));
        }
        flipAt[flips + 1] = NowNs();
        done = true;
    });
    std::vector<std::uint32_t> words;  // the word each read saw
    int wrong = 0;
    receiver.drain();
    for (;;) {
        const auto got = receiver.receive(done ? 1500 : 200);
        if (!got) {
            if (done) break;
            continue;
        }
        const auto word = NotifiedWord(got->text);
        if (!word || *word == 0 || *word > flips) {
            ++wrong;
            continue;
        }
        words.push_back(*word);
    }
    flipper.join();
    // A read that saw word w was made after w was set and before the next.
    // The first second is left out: the start's own reads are not the tick's.
    std::vector<std::int64_t> reads;
    for (const std::uint32_t w : words) {
        if (flipAt[w] - flipAt[1] < 1000 * kMs) continue;
        reads.push_back((flipAt[w] + flipAt[w + 1]) / 2);
    }
    std::sort(reads.begin(), reads.end());
    std::vector<std::int64_t> intervals;
    for (std::size_t i = 1; i < reads.size(); ++i) intervals.push_back(reads[i] - reads[i - 1]);
    const bench::Summary summary = bench::Summarise(intervals);
    bench::PrintSummary("interval between two reads", summary);
    std::printf("reads seen: %zu in %d s (one every %.1f ms); notifications not understood: %d\n",
                reads.size(), seconds - 1,
                (seconds - 1) * 1e3 / std::max<std::size_t>(reads.size(), 1), wrong);
    bench::PrintHistogram(intervals, 5);
    if (out != nullptr) *out = summary;
    PrintEnd(program);
    return 0;
}

// Busy-loop processes at normal priority, one per processor unless told,
// ended with the object.
class BusyLoops {
  public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile std::uint64_t spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    std::size_t count() const { return pids_.size(); }

  private:
    std::vector<pid_t> pids_;
};

std::string Cell(double p50, double p99) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f / %.2f ms", p50, p99);
    return text;
}

// The program beside busy loops, one per processor: the machine's floor, the
// program at normal priority and the program real-time, in one run, measured
// by this process running real-time itself.
int Busy(Options options, int samples, const std::string& floorPath) {
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    const int loops = options.busy >= 0 ? options.busy : static_cast<int>(processors);
    std::printf(
        "== %d busy-loop processes beside the program on %ld processors; the benchmark "
        "SCHED_FIFO %d; %d samples each\n",
        loops, processors, options.observerRt, samples);
    const bool outside = options.outsideRt > 0;
    const int programRt = outside ? options.outsideRt : 10;
    BusyLoops busy(loops);
    if (options.observerRt > 0 && !RealTimeThread(options.observerRt)) options.observerRt = 0;
    SleepNs(1000 * kMs);
    std::printf("load average with the busy loops: %s\n", LoadAverage().c_str());

    const std::string observer =
        options.observerRt > 0 ? "--observer-rt " + std::to_string(options.observerRt) : "";
    std::printf("-- the floor, both processes at normal priority\n");
    const auto floorNormal = bench::RunFloor(floorPath, samples, observer);
    std::printf("-- the floor, the subject SCHED_FIFO %d\n", programRt);
    const auto floorRt = bench::RunFloor(floorPath, samples,
                                         observer + " --subject-rt " + std::to_string(programRt));
    if (!floorNormal || !floorRt) return 1;

    struct Run {
        const char* name;
        bool rt;
        LatencyFigures reactive;
        bench::Summary tick;
        LatencyFigures tickMode;
    };
    std::array<Run, 2> runs{
        Run{"program, normal priority", false, {}, {}, {}},
        Run{outside ? "program, every thread SCHED_FIFO from outside" : "program, --realtime",
            true,
            {},
            {},
            {}}};
    int status = 0;
    for (Run& run : runs) {
        Options o = options;
        o.realtime = run.rt && !outside;
        o.outsideRt = run.rt && outside ? programRt : 0;
        o.reactive = true;
        status |= InputLatency(o, samples, &run.reactive);
        status |= CommandLatency(o, samples, &run.reactive);
        o.reactive = false;
        status |= TickPeriod(o, 20, &run.tick);
        status |= InputLatency(o, samples, &run.tickMode);
    }

    std::printf(
        "\n== summary: %d busy loops on %ld processors, the benchmark SCHED_FIFO %d, "
        "load average now %s\n",
        loops, processors, options.observerRt, LoadAverage().c_str());
    std::printf("| reactive mode | input -> 8th row p50 / p99 | command -> output p50 / p99 |\n");
    std::printf("|---|---|---|\n");
    std::printf("| floor, normal priority (wake -> datagram; datagram -> wake) | %s | %s |\n",
                Cell(floorNormal->wakeP50, floorNormal->wakeP99).c_str(),
                Cell(floorNormal->datagramP50, floorNormal->datagramP99).c_str());
    std::printf("| floor, subject SCHED_FIFO %d | %s | %s |\n", programRt,
                Cell(floorRt->wakeP50, floorRt->wakeP99).c_str(),
                Cell(floorRt->datagramP50, floorRt->datagramP99).c_str());
    for (const Run& run : runs) {
        std::printf("| %s | %s (p99 %.1fx the floor's) | %s (p99 %.1fx) |\n", run.name,
                    Cell(run.reactive.last.p50Ms, run.reactive.last.p99Ms).c_str(),
                    run.reactive.last.p99Ms / floorNormal->wakeP99,
                    Cell(run.reactive.command.p50Ms, run.reactive.command.p99Ms).c_str(),
                    run.reactive.command.p99Ms / floorNormal->datagramP99);
    }
    std::printf("| default mode | tick interval p50 / p99 / max | input -> 8th row p50 / p99 |\n");
    std::printf("|---|---|---|\n");
    for (const Run& run : runs) {
        std::printf("| %s | %.2f / %.2f / %.2f ms | %s |\n", run.name, run.tick.p50Ms,
                    run.tick.p99Ms, run.tick.maxMs,
                    Cell(run.tickMode.last.p50Ms, run.tickMode.last.p99Ms).c_str());
    }
    return status;
}

// Collects the card's call log while it grows past the ring's capacity: each
// poll takes the ring's current lines and keeps those after the last ones
// already collected. The lines must be distinct enough that the last few
// collected ones occur once in the ring (the burst makes every write value
// differ), and a poll must come before the ring has turned over.
class LogCollector {
  public:
    explicit LogCollector(bv5::SimState& card) : card_(card) {}

    void poll() {
        const std::vector<std::string> ring = card_.log();
        const std::size_t capacity = bv5::SimState::kLogCapacity;
        if (lines_.size() < capacity && ring.size() < capacity) {
            // Not turned over since the reset: the ring holds every line.
            if (ring.size() >= lines_.size()) {
                lines_.insert(lines_.end(), ring.begin() + static_cast<long>(lines_.size()),
                              ring.end());
            }
            return;
        }
        const std::size_t key = std::min<std::size_t>(8, lines_.size());
        if (key == 0) {
            overrun_ = true;
            return;
        }
        for (std::size_t end = ring.size(); end >= key; --end) {
            if (std::equal(ring.begin() + static_cast<long>(end - key),
                           ring.begin() + static_cast<long>(end),
                           lines_.end() - static_cast<long>(key))) {
                lines_.insert(lines_.end(), ring.begin() + static_cast<long>(end), ring.end());
                return;
            }
        }
        overrun_ = true;  // more new lines than the ring holds: some are lost
    }

    const std::vector<std::string>& lines() const { return lines_; }
    bool overrun() const { return overrun_; }

  private:
    bv5::SimState& card_;
    std::vector<std::string> lines_;
    bool overrun_ = false;
};

std::uint32_t Gray(std::uint32_t i) {
    return i ^ (i >> 1);
}

std::uint32_t FromGray(std::uint32_t g) {
    std::uint32_t i = 0;
    for (; g != 0; g >>= 1) i ^= g;
    return i;
}

int Burst(const Options& options, int count) {
    std::printf("== burst of %d commands back to back%s%s\n", count,
                options.user.empty() ? "" : ", program run as ", options.user.c_str());
    if (count < 1) {
        std::printf("error: the count must be 1 or more\n");
        return 1;
    }
    ProgramCopy program(options.program, options.display);
    program.setArguments(ProgramArguments(options));
    if (!Prepare(options, program, {})) return 1;
    UdpSocket sender;
    if (!StartReady(options, program, sender)) return 1;
    bv5::SimState* card = program.card();
    // Every output is off in the program; the log starts empty.
    card->reset();

    // Command i (1..count) switches the one output by which the Gray code of
    // i differs from that of i - 1, both taken modulo 65536 (the 16-bit Gray
    // code is cyclic). Applied in order, each command changes exactly one
    // output, so it makes exactly one card write whose word is Gray(i mod
    // 65536): within any 65,536 consecutive writes, a word of its own.
    std::vector<std::string> commands;
    commands.reserve(static_cast<std::size_t>(count));
    for (std::uint32_t i = 1; i <= static_cast<std::uint32_t>(count); ++i) {
        const std::uint32_t word = Gray(i & 0xFFFFU);
        const int bit = std::countr_zero(word ^ Gray((i - 1) & 0xFFFFU));
        const bool on = (word >> bit) & 1U;
        commands.push_back(std::string("R8U8Out:") + static_cast<char>('A' + bit) +
                           (on ? '1' : '0'));
    }

    const auto before = bench::ReadUdpCounters(bench::kListenAddress, program.listenPort());
    LogCollector collector(*card);
    int sendFailures = 0;
    std::int64_t sendStart = 0;
    std::int64_t sendEnd = 0;
    std::thread sending([&] {
        sendStart = NowNs();
        for (const std::string& c : commands) {
            if (!sender.sendTo(bench::kListenAddress, program.listenPort(), c)) ++sendFailures;
        }
        sendEnd = NowNs();
    });

    // Watches output port 0 every millisecond and collects the log every
    // 50 ms, until it has not changed for 1.5 s (at most 300 s).
    std::uint32_t last = card->output(0, 0).value_or(0);
    std::int64_t lastChange = NowNs();
    std::int64_t firstChange = 0;
    std::int64_t lastPoll = 0;
    const std::int64_t deadline = NowNs() + 300'000 * kMs;
    while (NowNs() < deadline) {
        SleepNs(kMs);
        const std::int64_t now = NowNs();
        const std::uint32_t value = card->output(0, 0).value_or(0);
        if (value != last) {
            last = value;
            lastChange = now;
            if (firstChange == 0) firstChange = now;
        }
        if (now - lastPoll >= 50 * kMs) {
            collector.poll();
            lastPoll = now;
        }
        if (sendEnd != 0 && now - lastChange > 1500 * kMs && now - sendEnd > 1500 * kMs) break;
    }
    sending.join();
    collector.poll();
    const auto after = bench::ReadUdpCounters(bench::kListenAddress, program.listenPort());

    // The writes, in the order the card took them.
    std::size_t writes = 0;
    std::size_t ownWordInOrder = 0;  // writes of the word that follows the previous one
    std::uint32_t previous = 0;
    bool strictSequence = true;  // the writes are exactly Gray(1), Gray(2), ... (mod 65536)
    for (const std::string& line : collector.lines()) {
        unsigned board = 0, port = 0, value = 0, value2 = 0;
        if (std::sscanf(line.c_str(), "Ixud_WriteDO32 %u %u %u %u", &board, &port, &value,
                        &value2) != 4) {
            continue;
        }
        ++writes;
        const std::uint32_t index = FromGray(value);
        if (index == ((previous + 1) & 0xFFFFU)) {
            ++ownWordInOrder;
        } else {
            strictSequence = false;
        }
        previous = index;
    }
    const long long drops =
        before && after ? static_cast<long long>(after->drops - before->drops) : -1;
    const double sendMs = (sendEnd - sendStart) / 1e6;
    const double drainMs = (lastChange - sendStart) / 1e6;
    std::printf("sent: %d datagrams in %.1f ms (%.0f/s), %d refused by the system\n", count, sendMs,
                count / (sendMs / 1e3), sendFailures);
    std::printf("kernel drops at the listening socket: %lld (received by the program: %lld)\n",
                drops, drops >= 0 ? count - sendFailures - drops : -1LL);
    std::printf("card writes: %zu (writes of a command's own word, in order: %zu)%s\n", writes,
                ownWordInOrder, collector.overrun() ? "  WARNING: log collector overran" : "");
    std::printf("every command applied once, in order: %s\n",
                strictSequence && writes == static_cast<std::size_t>(count) ? "yes" : "no");
    std::printf("lost (sent - card writes): %lld (%.2f %%)\n",
                static_cast<long long>(count) - static_cast<long long>(writes),
                100.0 * (count - static_cast<double>(writes)) / count);
    std::printf("drain: last write %.1f ms after the first send, %.1f ms after the last send\n",
                drainMs, (lastChange - sendEnd) / 1e6);
    if (firstChange != 0 && lastChange > firstChange) {
        std::printf(
            "drain rate: %.0f applied commands/s from the first send; %.0f/s from the "
            "first write (%.1f ms after the first send) to the last\n",
            writes / (drainMs / 1e3), writes / ((lastChange - firstChange) / 1e9),
            (firstChange - sendStart) / 1e6);
    } else {
        std::printf("drain rate: no output change seen\n");
    }
    PrintMemory(program);
    PrintEnd(program);
    return 0;
}

// Garbage datagrams at a steady rate from a thread of their own: every
// millisecond the datagrams due by then, sent with sendmmsg. The bytes are
// random, never a command and never blank.
class Flooder {
  public:
    // kind: "garbage" (random bytes, no command), "commands" (output commands
    // that change nothing: port letters no output has), "long" (the same, of
    // 1,000 characters), "links" (registrations with junk tags, which change
    // no row while one row is free).
    Flooder(std::uint16_t port, int rate, std::uint64_t seed, const std::string& kind)
        : port_(port), rate_(rate) {
        std::mt19937_64 random(seed);
        std::uniform_int_distribution<int> length(8, 120);
        std::uniform_int_distribution<int> byte(0, 255);
        std::uniform_int_distribution<int> letter('Q', 'Z');
        for (auto& d : pool_) {
            if (kind == "commands" || kind == "long") {
                d = "R8U8Out:";
                const int pairs = kind == "long" ? 496 : 1 + static_cast<int>(random() % 4);
                for (int i = 0; i < pairs; ++i) {
                    d += static_cast<char>(letter(random));
                    d += static_cast<char>('0' + random() % 2);
                }
            } else if (kind == "links") {
                d = "Link:<X:" + std::to_string(random() % 100000) + ">";
            } else {
                d.resize(static_cast<std::size_t>(length(random)));
                for (char& c : d) c = static_cast<char>(byte(random));
                d[0] = '#';  // no command starts so, and the text is never blank
            }
        }
    }
    ~Flooder() { stop(); }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long long sent() const { return sent_; }
    long long refused() const { return refused_; }
    double seconds() const { return (endNs_ - startNs_) / 1e9; }

  private:
    void run() {
        UdpSocket socket;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        ::inet_pton(AF_INET, bench::kListenAddress, &to.sin_addr);
        constexpr std::size_t kBatch = 256;
        std::vector<mmsghdr> messages(kBatch);
        std::vector<iovec> parts(kBatch);
        startNs_ = NowNs();
        std::size_t next = 0;
        while (!stopping_) {
            const std::int64_t now = NowNs();
            const long long due =
                static_cast<long long>((now - startNs_) / 1e9 * rate_) - sent_ - refused_;
            long long left = due;
            while (left > 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<long long>(left, kBatch));
                for (std::size_t i = 0; i < n; ++i) {
                    std::string& d = pool_[next++ % pool_.size()];
                    parts[i] = {d.data(), d.size()};
                    messages[i] = {};
                    messages[i].msg_hdr.msg_name = &to;
                    messages[i].msg_hdr.msg_namelen = sizeof(to);
                    messages[i].msg_hdr.msg_iov = &parts[i];
                    messages[i].msg_hdr.msg_iovlen = 1;
                }
                const int done =
                    ::sendmmsg(socket.fd(), messages.data(), static_cast<unsigned>(n), 0);
                if (done <= 0) {
                    refused_ += static_cast<long long>(n);
                } else {
                    sent_ += done;
                    refused_ += static_cast<long long>(n) - done;
                }
                left -= static_cast<long long>(n);
            }
            SleepNs(kMs);
        }
        endNs_ = NowNs();
    }

    std::uint16_t port_;
    int rate_;
    std::array<std::string, 4096> pool_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<long long> sent_{0};
    std::atomic<long long> refused_{0};
    std::int64_t startNs_ = 0;
    std::int64_t endNs_ = 0;
};

// Asks the program for its status over its settings folder's socket, as
// --status does, and returns the time to the whole answer (nothing when none came
// within 2 s).
std::optional<std::int64_t> StatusRoundTrip(ProgramCopy& program) {
    const std::int64_t start = NowNs();
    const int fd = bv5::SettingsLock::Connect(
        QString::fromStdString(program.root() + "/Local/BV5_Tools_R8U8"), 2000);
    if (fd < 0) return std::nullopt;
    std::string answer;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (answer.find("\"counters\"") == std::string::npos) return std::nullopt;
    return NowNs() - start;
}

int Flood(const Options& options, int seconds) {
    std::printf(
        "== flood of %d %s datagrams/s for %d s: input flip -> notification and "
        "command -> output meanwhile%s\n",
        options.rate, options.junk.c_str(), seconds, options.reactive ? ", reactive mode" : "");
    ProgramCopy program(options.program, options.display);
    program.setArguments(ProgramArguments(options));
    UdpSocket receiver;
    if (!receiver.bind("127.0.0.3", 0)) return 1;
    if (!Prepare(options, program, {{"127.0.0.3", receiver.localPort()}})) return 1;
    UdpSocket sender;
    if (!program.start()) return 1;
    if (!receiver.receive(15000)) {
        std::printf("error: no first notification\n%s\n", program.stderrText().c_str());
        return 1;
    }
    if (!bench::CommandUntilOutput(program, sender, "R8U8Out:A1", 1, 15000) ||
        !bench::CommandUntilOutput(program, sender, "R8U8Out:A0", 0, 15000)) {
        std::printf("error: the program did not switch output 0 by command\n");
        return 1;
    }
    bv5::SimState* card = program.card();
    const auto before = bench::ReadUdpCounters(bench::kListenAddress, program.listenPort());
    const auto cpu0 = bench::ReadCpuTime(program.pid());

    Flooder flooder(program.listenPort(), options.rate, options.seed, options.junk);
    flooder.start();
    SleepNs(1000 * kMs);  // the flood in full swing before the first sample

    std::mt19937_64 random(options.seed);
    std::uniform_int_distribution<std::int64_t> pause(120 * kMs, 220 * kMs);
    std::uniform_int_distribution<std::uint32_t> word(0, 0xFFFF);
    std::vector<std::int64_t> notifyLatencies;
    std::vector<std::int64_t> commandLatencies;
    std::vector<std::int64_t> statusTimes;
    int notifyMissed = 0, notifyWrong = 0, commandMissed = 0, statusMissed = 0;
    std::uint32_t inputs = 0;
    std::uint32_t output = 0;
    const std::int64_t end = NowNs() + std::int64_t{seconds} * 1000 * kMs;
    while (NowNs() < end) {
        // An input flip, and the notification that tells it.
        SleepNs(pause(random));
        receiver.drain();
        std::uint32_t next = inputs;
        while (next == inputs) next = word(random);
        card->setInput(0, 0, next);
        const std::int64_t flippedAt = NowNs();
        inputs = next;
        bool told = false;
        for (;;) {
            const auto got = receiver.receive(20000);
            if (!got) break;
            if (got->text == Notification(next)) {
                notifyLatencies.push_back(got->arrivedNs - flippedAt);
                told = true;
                break;
            }
            ++notifyWrong;  // an older state, told late
        }
        if (!told) ++notifyMissed;

        // The status asked for meanwhile.
        if (const auto status = StatusRoundTrip(program)) {
            statusTimes.push_back(*status);
        } else {
            ++statusMissed;
        }

        // A command among the garbage, and the card write it makes.
        SleepNs(pause(random));
        output ^= 1U;
        const std::string text = output == 1 ? "R8U8Out:A1" : "R8U8Out:A0";
        const std::int64_t sentAt = NowNs();
        sender.sendTo(bench::kListenAddress, program.listenPort(), text);
        const auto seen = card->waitOutput(0, 0, output, 20000);
        if (seen) {
            commandLatencies.push_back(*seen - sentAt);
        } else {
            ++commandMissed;
            bench::CommandUntilOutput(program, sender, text, output, 10000);
        }
    }
    flooder.stop();
    const auto cpu1 = bench::ReadCpuTime(program.pid());
    const auto after = bench::ReadUdpCounters(bench::kListenAddress, program.listenPort());
    const long long drops =
        before && after ? static_cast<long long>(after->drops - before->drops) : -1;
    std::printf(
        "flood: %lld datagrams sent in %.1f s (%.0f/s), %lld refused by the system; "
        "kernel drops at the listening socket: %lld\n",
        flooder.sent(), flooder.seconds(), flooder.sent() / flooder.seconds(), flooder.refused(),
        drops);
    if (cpu0 && cpu1) {
        std::printf("program processor time during the flood: %.0f ms = %.1f %% of one core\n",
                    (cpu1->statNs - cpu0->statNs) / 1e6,
                    100.0 * (cpu1->statNs - cpu0->statNs) / (flooder.seconds() * 1e9));
    }
    bench::PrintSummary("input->notification under the flood", bench::Summarise(notifyLatencies));
    std::printf("notifications missed (none within 20 s): %d; older states told first: %d\n",
                notifyMissed, notifyWrong);
    bench::PrintSummary("command->output under the flood", bench::Summarise(commandLatencies));
    std::printf("commands not applied within 20 s: %d\n", commandMissed);
    bench::PrintSummary("status asked -> whole answer, under the flood",
                        bench::Summarise(statusTimes));
    std::printf("status requests without an answer within 2 s: %d\n", statusMissed);
    PrintMemory(program);
    PrintEnd(program);
    return 0;
}

int IdleCpu(const Options& options, int seconds) {
    std::printf("== processor time while idle, card running, %d s\n", seconds);
    ProgramCopy program(options.program, options.display);
    program.setArguments(ProgramArguments(options));
    program.writeSettings({});
    UdpSocket sender;
    if (!StartReady(options, program, sender)) return 1;
    SleepNs(2000 * kMs);  // past the start-up
    const auto c0 = bench::ReadCpuTime(program.pid());
    const std::int64_t t0 = NowNs();
    SleepNs(std::int64_t{seconds} * 1000 * kMs);
    const auto c1 = bench::ReadCpuTime(program.pid());
    const std::int64_t t1 = NowNs();
    if (!c0 || !c1) return 1;
    const double wallMs = (t1 - t0) / 1e6;
    const double statMs = (c1->statNs - c0->statNs) / 1e6;
    const double schedMs = (c1->schedNs - c0->schedNs) / 1e6;
    std::printf(
        "wall %.0f ms; processor (stat utime+stime) %.1f ms = %.3f %% of one core; "
        "(schedstat run time) %.2f ms = %.3f %% of one core\n",
        wallMs, statMs, 100 * statMs / wallMs, schedMs, 100 * schedMs / wallMs);
    PrintMemory(program);
    PrintEnd(program);
    return 0;
}

int NotifyCpu(const Options& options, int samples) {
    std::printf("== processor time of one notification to 8 destinations (%d samples)\n", samples);
    ProgramCopy program(options.program, options.display);
    program.setArguments(ProgramArguments(options));
    std::vector<std::unique_ptr<UdpSocket>> receivers;
    std::vector<bench::ReplyRow> rows;
    for (int k = 0; k < 8; ++k) {
        receivers.push_back(std::make_unique<UdpSocket>());
        const std::string address = "127.0.0." + std::to_string(3 + k);
        if (!receivers.back()->bind(address, 0)) return 1;
        rows.push_back({address, receivers.back()->localPort()});
    }
    program.writeSettings(rows);
    if (!program.ok() || !program.start()) return 1;
    bv5::SimState* card = program.card();
    if (card == nullptr) return 1;
    for (auto& r : receivers) {
        if (!r->receive(15000)) {
            std::printf("error: no first notification\n%s\n", program.stderrText().c_str());
            return 1;
        }
    }
    SleepNs(500 * kMs);

    // The idle rate over 5 s, to tell the notification's own cost apart.
    const auto i0 = bench::ReadCpuTime(program.pid());
    const std::int64_t it0 = NowNs();
    SleepNs(5000 * kMs);
    const auto i1 = bench::ReadCpuTime(program.pid());
    const double idlePerMs = (i1->schedNs - i0->schedNs) / static_cast<double>(NowNs() - it0);

    std::vector<std::int64_t> cpu, netCpu, lastArrival, window;
    std::vector<std::int64_t> spacing;
    int incomplete = 0;
    for (int s = 0; s < samples; ++s) {
        SleepNs(300 * kMs);
        for (auto& r : receivers) r->drain();
        const auto c0 = bench::ReadCpuTime(program.pid());
        card->setInput(0, 0, s % 2 == 0 ? 1 : 0);
        const std::int64_t t0 = NowNs();
        std::int64_t previous = 0;
        std::int64_t latest = 0;
        bool complete = true;
        for (auto& r : receivers) {
            const auto got = r->receive(3000);
            if (!got) {
                complete = false;
                break;
            }
            if (previous != 0) spacing.push_back(got->arrivedNs - previous);
            previous = got->arrivedNs;
            latest = std::max(latest, got->arrivedNs);
        }
        // The sender's wait after the last datagram, and a margin.
        SleepNs(100 * kMs);
        const auto c1 = bench::ReadCpuTime(program.pid());
        const std::int64_t t1 = NowNs();
        if (!complete || !c0 || !c1) {
            ++incomplete;
            continue;
        }
        const std::int64_t used = c1->schedNs - c0->schedNs;
        cpu.push_back(used);
        netCpu.push_back(used - static_cast<std::int64_t>(idlePerMs * (t1 - t0)));
        lastArrival.push_back(latest - t0);
        window.push_back(t1 - t0);
    }
    bench::PrintSummary("processor time, flip to last datagram + 100 ms", bench::Summarise(cpu));
    bench::PrintSummary("  same, less the idle rate", bench::Summarise(netCpu));
    bench::PrintSummary("wall time, flip to 8th datagram", bench::Summarise(lastArrival));
    bench::PrintSummary("measured window", bench::Summarise(window));
    bench::PrintSummary("spacing between consecutive rows", bench::Summarise(spacing));
    std::printf("idle rate %.4f %% of one core; incomplete samples: %d\n", idlePerMs * 100,
                incomplete);
    PrintMemory(program);
    PrintEnd(program);
    return 0;
}

int Startup(const Options& options, int runs) {
    std::printf("== process start -> first notification (%d runs)\n", runs);
    std::vector<std::int64_t> times;
    std::int64_t peakHwm = 0;
    for (int r = 0; r < runs; ++r) {
        ProgramCopy program(options.program, options.display);
        program.setArguments(ProgramArguments(options));
        UdpSocket receiver;
        if (!receiver.bind("127.0.0.3", 0)) return 1;
        program.writeSettings({{"127.0.0.3", receiver.localPort()}});
        if (!program.ok() || !program.start()) return 1;
        const auto got = receiver.receive(15000);
        if (!got) {
            std::printf("run %d: no notification\n%s\n", r, program.stderrText().c_str());
            continue;
        }
        times.push_back(got->arrivedNs - program.spawnNs());
        SleepNs(200 * kMs);
        peakHwm = std::max(peakHwm, bench::ReadStatusKb(program.pid(), "VmHWM").value_or(0));
        program.terminate();
        SleepNs(100 * kMs);
    }
    bench::PrintSummary("start->first notification", bench::Summarise(times));
    std::printf("largest VmHWM 200 ms after the first notification: %lld kB\n",
                static_cast<long long>(peakHwm));
    return 0;
}

int Usage() {
    std::fputs(
        "usage: bench_e2e [--program PATH] [--seed N] [--display NAME] [--user NAME] [--rate N]\n"
        "                 [--junk KIND] [--reactive] [--realtime] [--rt-outside PRIO]\n"
        "                 [--observer-rt PRIO] [--busy N]\n"
        "                 COMMAND [ARGUMENT]\n"
        "  --display NAME            show the program's window on X display NAME (e.g. :99)\n"
        "                            instead of running it headless\n"
        "  --user NAME               run the program as that user (e.g. nobody)\n"
        "  --rate N                  datagrams per second of the flood (default 100000)\n"
        "  --junk KIND               what the flood sends: garbage (default), commands (output\n"
        "                            commands that change nothing), long (the same, 1,000\n"
        "                            characters each), links (registrations with junk tags)\n"
        "  --reactive                run the program with --reactive\n"
        "  --realtime                run the program with --realtime\n"
        "  --rt-outside PRIO         move every thread of the program to SCHED_FIFO PRIO\n"
        "                            from outside once it runs (a build without --realtime)\n"
        "  --observer-rt PRIO        busy: the benchmark's own SCHED_FIFO priority (default\n"
        "                            5, below the program's 10; 0: normal priority)\n"
        "  --busy N                  busy: busy-loop processes (default: one per processor)\n"
        "  input-latency [SAMPLES]   input flip -> notification at each of 8 rows (default 300)\n"
        "  command-latency [SAMPLES] command datagram -> card write (default 300)\n"
        "  pulse [TRIALS [MS]]       a pulse of MS (default 120) after a change reaches 8 rows\n"
        "                            (default 50 trials)\n"
        "  floor [SAMPLES]           bench_floor, then input-latency and command-latency, and\n"
        "                            the ratios (default 300)\n"
        "  burst [COUNT]             COUNT commands back to back (default 5000)\n"
        "  flood [SECONDS]           garbage at --rate; notification and command latency\n"
        "  idle-cpu [SECONDS]        processor time while idle (default 60)\n"
        "  notify-cpu [SAMPLES]      processor time of a notification to 8 rows (default 20)\n"
        "  startup [RUNS]            process start -> first notification (default 10)\n"
        "  tick [SECONDS]            default mode: the interval between two reads of the\n"
        "                            inputs, the input changing every 0.5 ms (default 20)\n"
        "  busy [SAMPLES]            busy loops beside the program, the benchmark real-time:\n"
        "                            the floor, then the program at normal priority and\n"
        "                            real-time (--realtime, or --rt-outside), reactive\n"
        "                            input-latency and command-latency, default mode's tick\n"
        "                            and input-latency, and a summary (default 300)\n"
        "  all                       all of them but busy; bursts of 5000 and 50000\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.program = bench::DefaultProgramPath(argv[0]);
    options.seed = 20240111;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--reactive") == 0) {
            options.reactive = true;
            continue;
        }
        if (std::strcmp(argv[i], "--realtime") == 0) {
            options.realtime = true;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        if (std::strcmp(argv[i], "--program") == 0) {
            options.program = argv[++i];
        } else if (std::strcmp(argv[i], "--seed") == 0) {
            options.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--display") == 0) {
            options.display = argv[++i];
        } else if (std::strcmp(argv[i], "--user") == 0) {
            options.user = argv[++i];
        } else if (std::strcmp(argv[i], "--rate") == 0) {
            options.rate = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--rt-outside") == 0) {
            options.outsideRt = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--observer-rt") == 0) {
            options.observerRt = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--busy") == 0) {
            options.busy = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--junk") == 0) {
            options.junk = argv[++i];
            if (options.junk != "garbage" && options.junk != "commands" && options.junk != "long" &&
                options.junk != "links") {
                return Usage();
            }
        } else {
            return Usage();
        }
    }
    if (i >= argc) return Usage();
    const std::string command = argv[i];
    const int argument = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    const int argument2 = i + 2 < argc ? std::atoi(argv[i + 2]) : 0;
    auto or_default = [&](int fallback) { return argument > 0 ? argument : fallback; };

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("program: %s%s%s\nseed: %llu\nwindow: %s\nload average at start: %s\n",
                options.program.c_str(), options.reactive ? " --reactive" : "",
                options.realtime ? " --realtime" : "",
                static_cast<unsigned long long>(options.seed),
                options.display.empty() ? "none (headless)"
                                        : ("shown on display " + options.display).c_str(),
                LoadAverage().c_str());
    int status = 0;
    if (command == "input-latency") {
        status = InputLatency(options, or_default(300));
    } else if (command == "command-latency") {
        status = CommandLatency(options, or_default(300));
    } else if (command == "pulse") {
        status = Pulse(options, or_default(50), argument2 > 0 ? argument2 : 120);
    } else if (command == "floor") {
        const std::string self = bench::DefaultProgramPath(argv[0]);
        const std::string floorPath = self.substr(0, self.rfind('/') + 1) + "bench_floor";
        status = FloorCompare(options, or_default(300), floorPath);
    } else if (command == "tick") {
        status = TickPeriod(options, or_default(20));
    } else if (command == "busy") {
        const std::string self = bench::DefaultProgramPath(argv[0]);
        const std::string floorPath = self.substr(0, self.rfind('/') + 1) + "bench_floor";
        status = Busy(options, or_default(300), floorPath);
    } else if (command == "burst") {
        status = Burst(options, or_default(5000));
    } else if (command == "flood") {
        status = Flood(options, or_default(20));
    } else if (command == "idle-cpu") {
        status = IdleCpu(options, or_default(60));
    } else if (command == "notify-cpu") {
        status = NotifyCpu(options, or_default(20));
    } else if (command == "startup") {
        status = Startup(options, or_default(10));
    } else if (command == "all") {
        status |= Startup(options, 10);
        status |= InputLatency(options, 300);
        status |= CommandLatency(options, 300);
        status |= Pulse(options, 50, options.reactive ? 10 : 120);
        status |= Burst(options, 5000);
        status |= Burst(options, 50000);
        status |= Flood(options, 20);
        status |= IdleCpu(options, 60);
        status |= NotifyCpu(options, 20);
    } else {
        return Usage();
    }
    std::printf("load average at end: %s\n", LoadAverage().c_str());
    return status;
}

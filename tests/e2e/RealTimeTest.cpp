// Real-time scheduling of the built program (--realtime, [Carte] TempsReel=1),
// against the real kernel: which threads run SCHED_FIFO, the memory lock and
// the CPU-time limit; a flood that keeps the program busy does not take the
// processor from busy-loop processes for more than a moment; and where the
// system refuses, one line says so and the program runs as usual.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "ProgramUnderTest.h"
#include "WaitFor.h"

namespace {

using bv5::test::ProgramUnderTest;
using bv5::test::WaitFor;

constexpr int kPriority = 10;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each thread of a process: its name, its policy (with the reset-on-fork
// flag) and its priority.
struct ThreadInfo {
    std::string name;
    int policy = -1;
    int priority = 0;
};
std::map<pid_t, ThreadInfo> Threads(pid_t pid) {
    std::map<pid_t, ThreadInfo> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return threads;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const pid_t tid = std::atoi(entry->d_name);
        ThreadInfo info;
        info.name = ReadFile(tasks + "/" + entry->d_name + "/comm");
        if (!info.name.empty() && info.name.back() == '\n') info.name.pop_back();
        info.policy = ::sched_getscheduler(tid);
        sched_param param{};
        if (::sched_getparam(tid, &param) == 0) info.priority = param.sched_priority;
        threads[tid] = info;
    }
    ::closedir(dir);
    return threads;
}

// A value of /proc/PID/status in kB.
long long StatusKb(pid_t pid, const std::string& field) {
    std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

// The "Max realtime timeout" line of /proc/PID/limits, its fields joined by
// one space: "200000 1000000 us".
std::string RealTimeTimeout(const std::string& limitsPath) {
    std::istringstream lines(ReadFile(limitsPath));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Max realtime timeout", 0) != 0) continue;
        std::istringstream fields(line.substr(20));
        std::string soft, hard, unit;
        fields >> soft >> hard >> unit;
        return soft + " " + hard + " " + unit;
    }
    return {};
}

// Processor time of a process in ns (its threads' run time).
std::int64_t RunTimeNs(pid_t pid) {
    std::istringstream fields(ReadFile("/proc/" + std::to_string(pid) + "/schedstat"));
    std::int64_t ns = -1;
    fields >> ns;
    return ns;
}

bool PinToProcessor(pid_t tid, int processor) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    return ::sched_setaffinity(tid, sizeof(set), &set) == 0;
}

// Whether this process may make a thread SCHED_FIFO (root, or granted).
bool MayUseRealTime() {
    const pid_t child = ::fork();
    if (child == 0) {
        sched_param param{};
        param.sched_priority = kPriority;
        ::_exit(::sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether this process may lock all its memory for good (as the program
// asks: only where no finite limit would make later allocations fail).
bool MayLockMemory() {
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_MEMLOCK, &limit);
        const bool unlimited = limit.rlim_cur == RLIM_INFINITY;
        // Past the limit, root locks anyway only with CAP_IPC_LOCK: the call
        // succeeds for a finite limit only then.
        limit.rlim_cur = 0;
        if (!unlimited && ::setrlimit(RLIMIT_MEMLOCK, &limit) != 0) ::_exit(1);
        ::_exit(::mlockall(MCL_CURRENT | MCL_ONFAULT) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process that spins at normal priority on one processor until destroyed.
class BusyLoop {
  public:
    explicit BusyLoop(int processor) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            PinToProcessor(0, processor);
            volatile std::uint64_t spin = 0;
            for (;;) spin = spin + 1;
        }
    }
    ~BusyLoop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    BusyLoop(const BusyLoop&) = delete;
    BusyLoop& operator=(const BusyLoop&) = delete;

    // The share of one processor it got over the next ms milliseconds.
    double shareOver(int ms) const {
        const std::int64_t before = RunTimeNs(pid_);
        QElapsedTimer clock;
        clock.start();
        QThread::msleep(static_cast<unsigned long>(ms));
        const std::int64_t ran = RunTimeNs(pid_) - before;
        return static_cast<double>(ran) / static_cast<double>(clock.nsecsElapsed());
    }

  private:
    pid_t pid_ = -1;
};

// Commands that each switch output 0, as fast as one thread sends them, from
// a thread pinned to a processor, until stopped.
class CommandFlood {
  public:
    CommandFlood(quint16 port, int processor) {
        thread_ = std::thread([this, port, processor] {
            PinToProcessor(0, processor);
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            ::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
            for (long long i = 0; !stop_; ++i) {
                const char* text = i % 2 == 0 ? "R8U8Out:A1" : "R8U8Out:A0";
                if (::sendto(fd, text, 10, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
                    10) {
                    ++sent_;
                }
            }
            ::close(fd);
        });
    }
    ~CommandFlood() {
        stop_ = true;
        thread_.join();
    }
    CommandFlood(const CommandFlood&) = delete;
    CommandFlood& operator=(const CommandFlood&) = delete;
    long long sent() const { return sent_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

class RealTimeTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(program.ready()); }
    pid_t pid() { return static_cast<pid_t>(program.process().processId()); }
    QStringList realTimeLines() { return program.logLines(QStringLiteral("bv5.realtime:")); }

    ProgramUnderTest program;
};

TEST_F(RealTimeTest, EventPathRunsRealTimeAndAFloodLeavesBusyLoopsTheirShare) {
    if (!MayUseRealTime()) {
        GTEST_SKIP() << "NOT RUN: this process may not use SCHED_FIFO (run the tests as root, or "
                        "with rtprio 10 allowed)";
    }
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) {
        GTEST_SKIP() << "NOT RUN: one processor; the flood needs a second one to come from";
    }
    program.writeSettings();
    program.start({QStringLiteral("--realtime"), QStringLiteral("--reactive")});
    ASSERT_TRUE(program.waitForStartLine()) << program.log().toStdString();
    const QStringList granted = realTimeLines();
    ASSERT_EQ(granted.size(), 1) << program.log().toStdString();
    EXPECT_TRUE(granted[0].contains(QStringLiteral("SCHED_FIFO 10")));
    // Memory is locked where this process may lock it without bound (root
    // with CAP_IPC_LOCK, or an unlimited memlock limit), which a container
    // may not grant: then the line says so and nothing is locked.
    const bool mayLock = MayLockMemory();
    EXPECT_EQ(granted[0].endsWith(QStringLiteral("; memory locked")), mayLock)
        << granted[0].toStdString();

    // The event loop's thread, the datagram receiver and the card's watcher
    // run SCHED_FIFO; threads they start do not inherit it; nothing else does.
    // The receiver and the watcher name themselves first thing once they
    // run, which on a busy machine may be a moment after the start line.
    std::map<pid_t, ThreadInfo> threads;
    ASSERT_TRUE(WaitFor(
        [&] {
            threads = Threads(pid());
            int named = 0;
            for (const auto& [tid, info] : threads) {
                named += info.name == "bv5-receiver" || info.name == "bv5-sim-watch" ? 1 : 0;
            }
            return named == 2;
        },
        5000));
    int realTime = 0;
    for (const auto& [tid, info] : threads) {
        // The event loop's thread is the main one (threads that no one
        // names carry the program's name too).
        const bool onEventPath =
            tid == pid() || info.name == "bv5-receiver" || info.name == "bv5-sim-watch";
        if (onEventPath) {
            EXPECT_EQ(info.policy, SCHED_FIFO | SCHED_RESET_ON_FORK) << info.name;
            EXPECT_EQ(info.priority, kPriority) << info.name;
            ++realTime;
        } else {
            EXPECT_EQ(info.policy, SCHED_OTHER) << info.name;
        }
    }
    EXPECT_EQ(realTime, 3);
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer turns mlockall() into a call that does nothing
    // and succeeds, so no build under it can show locked memory.
    std::printf("[  NOTE    ] memory locking not checked: address sanitizer build\n");
#else
    EXPECT_EQ(StatusKb(pid(), "VmLck") > 0, mayLock);
#endif
    const std::string limits = "/proc/" + std::to_string(pid()) + "/limits";
    EXPECT_EQ(RealTimeTimeout(limits), "200000 1000000 us");

    // Everything on processor 0: the program and a busy loop; the flood comes
    // from processor 1. First the loop's share while the program is idle.
    for (const auto& [tid, info] : threads) ASSERT_TRUE(PinToProcessor(tid, 0)) << info.name;
    BusyLoop loop(0);
    const double idleShare = loop.shareOver(1000);

    // The program's threads would keep processor 0 for themselves while the
    // flood lasts: after a moment they go back to normal priority, and the
    // loop gets about its share again.
    double floodShare = 0;
    {
        CommandFlood flood(program.listenPort(), 1);
        QThread::msleep(700);
        floodShare = loop.shareOver(1500);
        ASSERT_GT(flood.sent(), 0);
    }
    EXPECT_GT(floodShare, 0.2 * idleShare)
        << "busy loop: " << idleShare << " of a processor while the program was idle, "
        << floodShare << " during the flood";
    // Whether the flood kept a thread running past the CPU-time limit depends
    // on how fast this machine sends; either way the threads are consistent:
    // all back at normal priority after the one line, or still real-time.
    const bool demoted = program.waitForLog(QStringLiteral("back at normal priority"), 2000);
    int stillRealTime = 0;
    for (const auto& [tid, info] : Threads(pid())) {
        if ((info.policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) ++stillRealTime;
    }
    EXPECT_EQ(stillRealTime, demoted ? 0 : 3) << program.log().toStdString();
    EXPECT_EQ(program.stop(), 0);
}

// The system allows no real-time priority (an rlimit of 0, an ordinary user):
// one line says so and what to set, and the program runs as without it.
TEST_F(RealTimeTest, RefusedOneLineAndTheProgramRunsAsUsual) {
    program.writeSettings("[Carte]\r\nTempsReel=1\r\n");
    QStringList command{QStringLiteral("--rtprio=0:0")};
    if (::geteuid() == 0) {
        // As nobody: the folders are handed over, since the program saves.
        for (const QString& top : {program.root(), program.home(), program.simDir()}) {
            QDirIterator items(top, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                               QDirIterator::Subdirectories);
            ASSERT_EQ(::chown(QFile::encodeName(top).constData(), 65534, 65534), 0);
            while (items.hasNext()) {
                ASSERT_EQ(::lchown(QFile::encodeName(items.next()).constData(), 65534, 65534), 0);
            }
        }
        command << QStringLiteral("/usr/bin/setpriv") << QStringLiteral("--reuid=65534")
                << QStringLiteral("--regid=65534") << QStringLiteral("--clear-groups");
    }
    command << program.program() << QStringLiteral("--reactive");
    program.start(program.process(), QStringLiteral("/usr/bin/prlimit"), command);
    ASSERT_TRUE(program.waitForStartLine()) << program.log().toStdString();

    const QStringList refused = realTimeLines();
    ASSERT_EQ(refused.size(), 1) << program.log().toStdString();
    EXPECT_TRUE(refused[0].contains(QStringLiteral("not granted"))) << refused[0].toStdString();
    EXPECT_TRUE(refused[0].contains(QStringLiteral("rtprio limit 0")));
    EXPECT_TRUE(refused[0].contains(QStringLiteral("rtprio 10"))) << refused[0].toStdString();
    EXPECT_TRUE(refused[0].contains(QStringLiteral("/etc/security/limits.d/")));

    // As without it: normal priority, no memory locked, the CPU-time limit
    // as the system gave it.
    for (const auto& [tid, info] : Threads(pid())) {
        EXPECT_EQ(info.policy, SCHED_OTHER) << info.name;
    }
    EXPECT_EQ(StatusKb(pid(), "VmLck"), 0);
    EXPECT_EQ(RealTimeTimeout("/proc/" + std::to_string(pid()) + "/limits"),
              RealTimeTimeout("/proc/self/limits"));
    // And it works: a registration is taken and saved.
    ASSERT_TRUE(WaitFor(
        [&] {
            program.send("Link:<A:127.0.0.3><P:4321>");
            return WaitFor([&] { return program.readSettings().contains("Adresse_0=127.0.0.3"); },
                           300);
        },
        10000))
        << program.log().toStdString();
    EXPECT_EQ(realTimeLines().size(), 1);
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace

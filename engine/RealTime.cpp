#include "RealTime.h"

#include <linux/capability.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QByteArray>
#include <QLoggingCategory>
#include <QStringList>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

Q_LOGGING_CATEGORY(lcRealTime, "bv5.realtime", QtInfoMsg)

namespace bv5::realtime {

namespace {

std::atomic<State> g_state{State::Off};

// The threads that run SCHED_FIFO, by thread id (0: a free place), so that
// the SIGXCPU handler can return each to normal priority.
constexpr std::size_t kMaxThreads = 16;
std::array<std::atomic<pid_t>, kMaxThreads> g_threads{};

// What the SIGXCPU handler writes, made before the handler may run.
std::array<char, 200> g_demotedLine{};
std::size_t g_demotedLength = 0;

std::atomic<bool> g_threadRefusalLogged{false};

int Register(pid_t tid) {
    for (std::size_t i = 0; i < g_threads.size(); ++i) {
        pid_t expected = 0;
        if (g_threads[i].compare_exchange_strong(expected, tid)) return static_cast<int>(i);
    }
    return -1;
}

void Unregister(int slot) {
    if (slot >= 0) g_threads[static_cast<std::size_t>(slot)].store(0);
}

// tid 0: the calling thread. Async-signal-safe (one system call).
bool SetFifo(pid_t tid) {
    sched_param param{};
    param.sched_priority = kPriority;
    return ::sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

void SetNormal(pid_t tid) {
    sched_param param{};
    param.sched_priority = 0;
    ::sched_setscheduler(tid, SCHED_OTHER, &param);
}

// The kernel sends SIGXCPU when a real-time thread of the program has run
// for the soft RLIMIT_RTTIME without waiting: a flood, or a fault. Only
// system calls here.
void OnCpuLimit(int /*signal*/) {
    const int saved = errno;
    if (g_state.exchange(State::Demoted) == State::On) {
        for (const auto& thread : g_threads) {
            const pid_t tid = thread.load();
            if (tid != 0) SetNormal(tid);
        }
        [[maybe_unused]] const ssize_t written =
            ::write(STDERR_FILENO, g_demotedLine.data(), g_demotedLength);
    }
    errno = saved;
}

rlim_t Microseconds(std::chrono::milliseconds ms) {
    return static_cast<rlim_t>(ms.count()) * 1000;
}

bool MayLockMemoryAnyway() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> data{};
    if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
    return (data[0].effective & (1U << CAP_IPC_LOCK)) != 0;
}

QString LimitText(rlim_t value, rlim_t unit, const char* unitName) {
    if (value == RLIM_INFINITY) return QStringLiteral("unlimited");
    return QString::number(static_cast<qulonglong>(value / unit)) + QLatin1String(unitName);
}

QString UserName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? QString::fromLocal8Bit(entry->pw_name) : QStringLiteral("USER");
}

// What to set, for a service (systemd gives it INVOCATION_ID) or a user.
QString WhatToSet(bool scheduling, bool memory) {
    if (qEnvironmentVariableIsSet("INVOCATION_ID")) {
        QStringList settings;
        if (scheduling) settings << QStringLiteral("LimitRTPRIO=%1").arg(kPriority);
        if (memory) settings << QStringLiteral("LimitMEMLOCK=infinity");
        return QStringLiteral(
                   "allow it with %1 in the service's unit, as the package's unit "
                   "does (docs/install-and-service.md)")
            .arg(settings.join(QStringLiteral(" and ")));
    }
    const QString user = UserName();
    QStringList lines;
    if (scheduling) lines << QStringLiteral("'%1 - rtprio %2'").arg(user).arg(kPriority);
    if (memory) lines << QStringLiteral("'%1 - memlock unlimited'").arg(user);
    return QStringLiteral(
               "allow it with %1 in /etc/security/limits.d/bv5-tools-r8u8.conf, then log in "
               "again (docs/install-and-service.md)")
        .arg(lines.join(QStringLiteral(" and ")));
}

// Locks the memory where the limit allows it for good; the reason otherwise.
bool LockMemory(QString& why) {
    rlimit limit{};
    ::getrlimit(RLIMIT_MEMLOCK, &limit);
    if (limit.rlim_cur != RLIM_INFINITY && !MayLockMemoryAnyway()) {
        // With a finite limit, locking future mappings would make the
        // allocations past it fail: nothing is locked.
        why = QStringLiteral("memlock limit %1").arg(LimitText(limit.rlim_cur, 1024, " kB"));
        return false;
    }
    if (::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
        why = QStringLiteral("mlockall: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

void MakeDemotedLine() {
    const QByteArray line =
        QStringLiteral(
            "bv5.realtime: a thread of the event path ran %1 ms without waiting (a flood?); "
            "every thread of the program is back at normal priority for the rest of the run\n")
            .arg(kBudget.count())
            .toLocal8Bit();
    g_demotedLength =
        std::min<std::size_t>(static_cast<std::size_t>(line.size()), g_demotedLine.size() - 1);
    std::memcpy(g_demotedLine.data(), line.constData(), g_demotedLength);
}

}  // namespace

State CurrentState() {
    return g_state.load();
}

Outcome Start() {
    Outcome outcome;
    const auto refuse = [&outcome](const QString& why, bool memoryToo) {
        outcome.line = QStringLiteral("not granted (%1): running at normal priority; %2")
                           .arg(why, WhatToSet(true, memoryToo));
        qCWarning(lcRealTime).noquote() << outcome.line;
        return outcome;
    };
    if (g_state.load() != State::Off) return outcome;

    // The CPU-time limit comes first: without it no thread goes real-time.
    // Only the soft limit for now, which can be raised back if refused.
    rlimit original{};
    ::getrlimit(RLIMIT_RTTIME, &original);
    rlimit limit = original;
    limit.rlim_cur = std::min(original.rlim_cur, Microseconds(kBudget));
    if (::setrlimit(RLIMIT_RTTIME, &limit) != 0) {
        return refuse(QStringLiteral("cannot limit the CPU time of real-time threads: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(errno))),
                      false);
    }
    MakeDemotedLine();
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = OnCpuLimit;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXCPU, &action, &previous);

    const int slot = Register(::gettid());
    if (!SetFifo(0)) {
        const int error = errno;
        Unregister(slot);
        ::setrlimit(RLIMIT_RTTIME, &original);
        ::sigaction(SIGXCPU, &previous, nullptr);
        rlimit rtprio{};
        ::getrlimit(RLIMIT_RTPRIO, &rtprio);
        rlimit memlock{};
        ::getrlimit(RLIMIT_MEMLOCK, &memlock);
        return refuse(QStringLiteral("SCHED_FIFO %1: %2, rtprio limit %3")
                          .arg(kPriority)
                          .arg(QString::fromLocal8Bit(std::strerror(error)),
                               LimitText(rtprio.rlim_cur, 1, "")),
                      memlock.rlim_cur != RLIM_INFINITY && !MayLockMemoryAnyway());
    }
    g_state = State::On;
    outcome.scheduled = true;
    // The hard limit: the kernel ends the program if the handler did not
    // bring the thread back to normal priority.
    limit.rlim_max = std::min(original.rlim_max, Microseconds(kHardBudget));
    limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
    ::setrlimit(RLIMIT_RTTIME, &limit);

    QString memoryWhy;
    outcome.memoryLocked = LockMemory(memoryWhy);
    const QString granted =
        QStringLiteral(
            "the threads of the event path run SCHED_FIFO %1; one running %2 ms without "
            "waiting sends every thread back to normal priority")
            .arg(kPriority)
            .arg(kBudget.count());
    if (outcome.memoryLocked) {
        outcome.line = granted + QStringLiteral("; memory locked");
        qCInfo(lcRealTime).noquote() << outcome.line;
    } else {
        outcome.line =
            granted +
            QStringLiteral("; memory not locked (%1): %2").arg(memoryWhy, WhatToSet(false, true));
        qCWarning(lcRealTime).noquote() << outcome.line;
    }
    return outcome;
}

EventPathThread::EventPathThread(const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
    if (g_state.load() != State::On) return;
    slot_ = Register(::gettid());
    if (slot_ < 0) return;
    if (!SetFifo(0)) {
        const int error = errno;
        Unregister(slot_);
        slot_ = -1;
        if (!g_threadRefusalLogged.exchange(true)) {
            qCWarning(lcRealTime, "real-time refused for thread %s: %s; it runs at normal priority",
                      name, std::strerror(error));
        }
        return;
    }
    // Demoted while this thread was joining: the handler may have missed it.
    if (g_state.load() != State::On) SetNormal(0);
}

EventPathThread::~EventPathThread() {
    Unregister(slot_);
}

}  // namespace bv5::realtime

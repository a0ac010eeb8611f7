#pragma once
// Waiting on the event loop in tests. The program itself never runs a nested
// event loop; a test does, to let timers, sockets and queued calls run while
// it waits for what it drives.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace bv5::test {

// Runs pending events; when none is pending, sleeps until one arrives or
// maxWaitMs have passed.
inline void WaitForEvents(int maxWaitMs) {
    // A single-shot timer bounds the wait: WaitForMoreEvents then blocks in
    // the dispatcher until either a real event or this timer wakes it.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    deadline.start(maxWaitMs < 0 ? 0 : maxWaitMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Waits on the event loop until the condition holds or the time runs out.
template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        WaitForEvents(10);
    }
    return true;
}

}  // namespace bv5::test

#include "EventPump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace bv5 {

void QtEventPump::letEventsRun() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtEventPump::waitForEvents(int maxWaitMs) {
    // A single-shot timer bounds the wait: WaitForMoreEvents then blocks in the
    // dispatcher until either a real event or this timer wakes it.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    deadline.start(maxWaitMs < 0 ? 0 : maxWaitMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

namespace {
QtEventPump g_qtPump;
EventPump* g_pump = &g_qtPump;
}  // namespace

EventPump& Events() {
    return *g_pump;
}

void SetEvents(EventPump* pump) {
    g_pump = pump != nullptr ? pump : &g_qtPump;
}

}  // namespace bv5

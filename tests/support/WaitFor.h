#pragma once
// Waiting on the event loop in tests that drive the program from outside.

#include <QDeadlineTimer>

#include "EventPump.h"

namespace bv5::test {

// Waits on the event loop until the condition holds or the time runs out.
template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        Events().waitForEvents(10);
    }
    return true;
}

}  // namespace bv5::test

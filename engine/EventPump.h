#pragma once
// "Let pending window events run": the one facility through which long
// operations hand control back to the event loop at their named points.

#include <QtGlobal>

namespace bv5 {

class EventPump {
  public:
    virtual ~EventPump() = default;
    // Runs the events that are pending now, then returns without waiting.
    virtual void letEventsRun() = 0;
    // Runs pending events; when none is pending, sleeps until one arrives or
    // until maxWaitMs have passed. Never spins the processor.
    virtual void waitForEvents(int maxWaitMs) = 0;
};

// The real facility, backed by the Qt event loop of the calling thread.
class QtEventPump final : public EventPump {
  public:
    void letEventsRun() override;
    void waitForEvents(int maxWaitMs) override;
};

// The process-wide pump; tests may install their own.
EventPump& Events();
void SetEvents(EventPump* pump);  // nullptr restores the Qt pump

}  // namespace bv5

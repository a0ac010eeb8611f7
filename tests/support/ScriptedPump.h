#pragma once
// An event pump for tests: counts the yields and runs a scripted action at each,
// standing in for the events that would run there.

#include <functional>

#include "EventPump.h"

namespace bv5::test {

class ScriptedPump : public EventPump {
  public:
    ScriptedPump() { SetEvents(this); }
    ~ScriptedPump() override { SetEvents(nullptr); }
    void letEventsRun() override {
        ++yields;
        if (onYield) onYield(yields);
    }
    void waitForEvents(int) override { letEventsRun(); }
    int yields = 0;
    std::function<void(int)> onYield;
};

}  // namespace bv5::test

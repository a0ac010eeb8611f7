// The debounce rules of the GPIO inputs, on a clock of our own: a change is
// reported at once and held, the level after the hold is reported if it
// differs, lines are held one by one, and edges during a hold ask for one
// wake exactly at its end, never before.
#include <gtest/gtest.h>

#include <string>

#include "InputHold.h"

namespace bv5::gpio {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// One step of a scenario at a time in microseconds: 'r' reports the levels
// arg and expects the word expect; 'u' and 'f' are a rising and a falling
// edge of line arg, expect 1 when it asks for a wake now; 's' expects the
// last report to have asked for a sooner wake (1) or not (0); 'n' expects
// the next wake at expect µs (-1: none); 'd' expects wakeDue to say expect;
// 'z' resets.
struct Step {
    long long atUs;
    char what;
    std::uint32_t arg;
    long long expect;
};

struct Scenario {
    const char* name;
    int holdMs;
    std::vector<Step> steps;
};

void Play(const Scenario& scenario) {
    SCOPED_TRACE(scenario.name);
    InputHold hold{milliseconds(scenario.holdMs)};
    const InputHold::Clock::time_point zero{};
    bool sooner = false;
    for (const Step& step : scenario.steps) {
        const auto now = zero + microseconds(step.atUs);
        const std::string where = std::string(1, step.what) + " at " + std::to_string(step.atUs);
        switch (step.what) {
            case 'r':
                sooner = false;
                EXPECT_EQ(hold.report(step.arg, now, &sooner),
                          static_cast<std::uint32_t>(step.expect))
                    << where;
                break;
            case 's':
                EXPECT_EQ(sooner, step.expect == 1) << where;
                break;
            case 'u':
            case 'f':
                EXPECT_EQ(hold.edge(step.arg, step.what == 'u', now), step.expect == 1) << where;
                break;
            case 'n': {
                const auto next = hold.nextWake();
                const long long got =
                    next ? std::chrono::duration_cast<microseconds>(*next - zero).count() : -1;
                EXPECT_EQ(got, step.expect) << where;
                break;
            }
            case 'd':
                EXPECT_EQ(hold.wakeDue(now), step.expect == 1) << where;
                break;
            case 'z':
                hold.reset();
                break;
            default:
                FAIL() << "bad step " << where;
        }
    }
}

TEST(InputHoldTest, Scenarios) {
    const Scenario scenarios[] = {
        {"a 2 ms pulse with a 5 ms hold is seen high, then low when the hold ends",
         5,
         {{0, 'r', 0, 0},
          {10'000, 'u', 0, 1},  // the first edge wakes at once; held to 15 ms
          {10'100, 'r', 1, 1},
          {10'100, 's', 0, 0},
          {12'000, 'f', 0, 0},  // merged into the hold
          {12'000, 'n', 0, 15'000},
          {13'000, 'r', 0, 1},  // a read within the hold still says high
          {14'999, 'd', 0, 0},  // never early
          {15'000, 'd', 0, 1},  // once, when the hold ends
          {15'000, 'd', 0, 0},
          {15'100, 'r', 0, 0},  // then the low level
          {15'100, 'n', 0, -1}}},
        {"the same pulse read only after it ended is still seen",
         5,
         {{0, 'r', 0, 0},
          {10'000, 'u', 0, 1},
          {10'000, 'f', 0, 0},  // both edges in one batch
          {13'000, 'r', 0, 1},  // the first edge's level, not the late read's
          {13'000, 's', 0, 1},
          {13'000, 'n', 0, 15'000},
          {15'000, 'd', 0, 1},
          {15'000, 'r', 0, 0}}},
        {"a program slower than the hold sees the first edge, then a wake at once",
         5,
         {{0, 'r', 0, 0},
          {10'000, 'u', 0, 1},
          {17'000, 'f', 0, 0},  // not read yet: merged, and already due
          {17'000, 'd', 0, 1},
          {18'000, 'r', 0, 1},
          {18'000, 's', 0, 1},
          {18'000, 'd', 0, 1},
          {18'100, 'r', 0, 0}}},
        {"chatter within the hold is merged into one report per hold",
         5,
         {{0, 'r', 0, 0},
          {1'000, 'u', 0, 1},
          {1'000, 'r', 1, 1},
          {1'500, 'f', 0, 0},
          {2'000, 'u', 0, 0},
          {2'500, 'f', 0, 0},
          {3'000, 'r', 0, 1},
          {3'500, 'u', 0, 0},
          {6'000, 'd', 0, 1},
          {6'000, 'r', 1, 1},  // ended where it was reported: nothing new
          {6'000, 'n', 0, -1},
          {7'000, 'f', 0, 1},  // the hold is over: the next edge wakes at once
          {7'100, 'r', 0, 0}}},
        {"reads alone (no watcher): each line has its own hold",
         5,
         {{0, 'r', 0, 0},
          {1'000, 'r', 0x1, 0x1},  // line 0 held to 6 ms
          {2'000, 'r', 0x3, 0x3},  // line 1 is not held by line 0's change; held to 7 ms
          {3'000, 'r', 0x2, 0x3},
          {5'999, 'r', 0x2, 0x3},
          {6'000, 'r', 0x2, 0x2},
          {6'500, 'r', 0x0, 0x2},
          {7'000, 'r', 0x0, 0x0},
          {7'000, 'n', 0, -1}}},
        {"without a hold every level is reported and every edge wakes",
         0,
         {{0, 'r', 0, 0},
          {1, 'r', 1, 1},
          {2, 'u', 0, 1},
          {2, 'r', 0, 0},
          {3, 'f', 0, 1},
          {3, 'u', 0, 1},
          {3, 'n', 0, -1}}},
        {"after a reset the first read is taken as it is",
         5,
         {{0, 'r', 0, 0},
          {1'000, 'u', 0, 1},
          {1'500, 'f', 0, 0},
          {2'000, 'z', 0, 0},
          {2'000, 'n', 0, -1},
          {2'000, 'r', 0, 0},
          {2'100, 'r', 1, 1}}},
    };
    for (const Scenario& scenario : scenarios) Play(scenario);
}

}  // namespace
}  // namespace bv5::gpio

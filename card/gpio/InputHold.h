#pragma once
// The debounce of a GPIO input port, line by line. A change of a line is
// reported at once and then held: further changes of that line within the
// hold are merged, and the level the line has when the hold ends is reported
// then if it differs from the one reported (which starts a new hold). A pulse
// longer than the hold is always seen, as a change and a change back; chatter
// costs one report per hold.
//
// Two sources feed it. Reads (report) give the levels. Edges seen by the
// event watcher (edge) decide when to wake the program: at once for the first
// edge of a line that is not held, and at the end of the hold for a line that
// moved during it (nextWake, wakeDue), so that the level after the hold is
// read without waiting for the next polling tick. The first edge also starts
// the hold and leaves its level for the next read: a pulse shorter than the
// hold is still reported, even when the read comes after the line went back
// (the read then asks for the wake that reports the level after the hold).
//
// Not thread-safe: the backend guards it with its own lock. Time is passed
// in, so the rules can be checked without a clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace bv5::gpio {

class InputHold {
  public:
    using Clock = std::chrono::steady_clock;

    explicit InputHold(std::chrono::milliseconds hold = {}) : hold_(hold) {}

    std::chrono::milliseconds hold() const { return hold_; }

    // Forgets what was reported: the next report takes the levels as they are.
    void reset();
    // The word to report for levels read at now; without a hold, the levels.
    // wakeSooner is set when the read found a line already moved on from the
    // edge it reports: the end of that line's hold then needs a wake that the
    // watcher may not have planned yet.
    std::uint32_t report(std::uint32_t levels, Clock::time_point now, bool* wakeSooner = nullptr);
    // An edge of line (0 to 31) to level, seen at now, in the order the
    // kernel queued them. True when the program should read at once.
    bool edge(unsigned line, bool level, Clock::time_point now);
    // The earliest end of a hold during which the line moved.
    std::optional<Clock::time_point> nextWake() const;
    // True, once per hold, when a hold during which the line moved has ended
    // by now: a read at or after now reports the level after that hold.
    bool wakeDue(Clock::time_point now);

  private:
    std::chrono::milliseconds hold_;
    bool started_ = false;
    std::uint32_t reported_ = 0;
    std::uint32_t latched_ = 0;                  // lines whose first edge the next read reports
    std::uint32_t latchedLevels_ = 0;            // the level after that edge
    std::uint32_t movedInHold_ = 0;              // lines to wake for when their hold ends
    std::array<Clock::time_point, 32> until_{};  // end of each line's hold
};

}  // namespace bv5::gpio

#include "InputHold.h"

namespace bv5::gpio {

void InputHold::reset() {
    started_ = false;
    reported_ = 0;
    latched_ = 0;
    latchedLevels_ = 0;
    movedInHold_ = 0;
    until_.fill({});
}

std::uint32_t InputHold::report(std::uint32_t levels, Clock::time_point now, bool* wakeSooner) {
    if (!started_ || hold_.count() == 0) {
        started_ = true;
        reported_ = levels;
        latched_ = 0;
        return levels;
    }
    for (unsigned line = 0; line < until_.size(); ++line) {
        const std::uint32_t bit = 1u << line;
        if ((latched_ & bit) != 0) {
            // The first edge of a hold, seen by the watcher: its level, not
            // the one read now, which may be later than the pulse.
            latched_ &= ~bit;
            reported_ = (reported_ & ~bit) | (latchedLevels_ & bit);
            if (((levels ^ latchedLevels_) & bit) != 0) {
                movedInHold_ |= bit;
                if (wakeSooner != nullptr) *wakeSooner = true;
            }
            continue;
        }
        if (((levels ^ reported_) & bit) == 0 || now < until_[line]) continue;
        reported_ ^= bit;
        until_[line] = now + hold_;
        // The edge of this change is the one reported; only later ones call
        // for a wake at the end of the new hold.
        movedInHold_ &= ~bit;
    }
    return reported_;
}

bool InputHold::edge(unsigned line, bool level, Clock::time_point now) {
    if (hold_.count() == 0 || line >= until_.size()) return true;
    const std::uint32_t bit = 1u << line;
    if (now < until_[line] || (latched_ & bit) != 0) {
        // Held, or the first edge is not read yet: merged, with a wake when
        // the hold ends.
        movedInHold_ |= bit;
        return false;
    }
    until_[line] = now + hold_;
    latched_ |= bit;
    latchedLevels_ = (latchedLevels_ & ~bit) | (level ? bit : 0u);
    movedInHold_ &= ~bit;
    return true;
}

std::optional<InputHold::Clock::time_point> InputHold::nextWake() const {
    std::optional<Clock::time_point> next;
    for (unsigned line = 0; line < until_.size(); ++line) {
        if ((movedInHold_ & (1u << line)) == 0) continue;
        if (!next || until_[line] < *next) next = until_[line];
    }
    return next;
}

bool InputHold::wakeDue(Clock::time_point now) {
    bool due = false;
    for (unsigned line = 0; line < until_.size(); ++line) {
        const std::uint32_t bit = 1u << line;
        if ((movedInHold_ & bit) == 0 || now < until_[line]) continue;
        movedInHold_ &= ~bit;
        due = true;
    }
    return due;
}

}  // namespace bv5::gpio

/*
 * Keeps a pulse length and, when it has one, a single-shot timer for each of the 16 outputs, plus
 * a list of interlock bitmasks. A write of output i on goes through beforeOn, which names the
 * group partners to switch off and stops their pulses, then afterWrite starts or stops i's timer;
 * the timeout writes the output off through the panel like any change. endPulses stops every
 * running timer and writes its output off.
 */
#include "OutputRules.h"

#include "PanelState.h"

namespace bv5 {

OutputRules::OutputRules(PanelState& panel, QObject* parent) : QObject(parent), panel_(panel) {}

OutputRules::~OutputRules() = default;

void OutputRules::setPulse(int output, int ms) {
    if (output < 0 || output >= kChannels) return;
    const auto i = static_cast<std::size_t>(output);
    // A negative length counts as none; length 0 destroys the timer, which ends a running pulse
    // without writing the output.
    pulseMs_[i] = ms > 0 ? ms : 0;
    if (pulseMs_[i] == 0) {
        timers_[i].reset();
        return;
    }
    if (!timers_[i]) {
        timers_[i] = std::make_unique<QTimer>();
        timers_[i]->setSingleShot(true);
        timers_[i]->setTimerType(Qt::PreciseTimer);
        // The end of the pulse switches the output off like any other change:
        // its handler writes the card.
        connect(timers_[i].get(), &QTimer::timeout, this,
                [this, output] { panel_.setValue(Control::cbxOut, output, 0); });
    }
    timers_[i]->setInterval(pulseMs_[i]);
}

int OutputRules::pulse(int output) const {
    return output >= 0 && output < kChannels ? pulseMs_[static_cast<std::size_t>(output)] : 0;
}

void OutputRules::addInterlock(std::uint32_t outputs) {
    // Only the 16 output bits are kept, and a group with none of them is not stored.
    outputs &= 0xFFFFU;
    if (outputs != 0) interlocks_.push_back(outputs);
}

std::uint32_t OutputRules::beforeOn(int i, std::uint32_t word) {
    if (i < 0 || i >= kChannels) return 0;
    std::uint32_t others = 0;
    for (std::uint32_t group : interlocks_) {
        if ((group >> i) & 1U) others |= group;
    }
    // Groups 0b0110 and 0b1010 with i = 1 give others 0b1110; without bit 1 and with word 0b1110
    // that leaves 0b1100, so outputs 2 and 3 go off.
    const std::uint32_t switched = others & ~(1U << i) & word;
    for (int k = 0; k < kChannels; ++k) {
        if ((switched >> k) & 1U) afterWrite(k, 0);
    }
    return switched;
}

void OutputRules::afterWrite(int i, int value) {
    if (i < 0 || i >= kChannels) return;
    QTimer* timer = timers_[static_cast<std::size_t>(i)].get();
    if (timer == nullptr) return;
    if (value == 1) {
        timer->start();  // a new "on" during the pulse starts it again
    } else {
        timer->stop();
    }
}

void OutputRules::onAgain(int i) {
    // Only while the panel shows output i on does the pulse start again.
    if (i < 0 || i >= kChannels || panel_.value(Control::cbxOut, i) != 1) return;
    afterWrite(i, 1);
}

void OutputRules::endPulses() {
    for (int i = 0; i < kChannels; ++i) {
        QTimer* timer = timers_[static_cast<std::size_t>(i)].get();
        if (timer == nullptr || !timer->isActive()) continue;
        // Stopped before the write so the timeout cannot fire later for the same pulse.
        timer->stop();
        panel_.setValue(Control::cbxOut, i, 0);
    }
}

std::uint32_t OutputRules::pulsing() const {
    std::uint32_t mask = 0;
    for (int i = 0; i < kChannels; ++i) {
        const QTimer* timer = timers_[static_cast<std::size_t>(i)].get();
        if (timer != nullptr && timer->isActive()) mask |= 1U << i;
    }
    return mask;
}

}  // namespace bv5

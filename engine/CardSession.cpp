/*
 * Holds the card's run state and the words exchanged with it, and signals only real changes.
 * start, stop and setAway each take state() before touching their flags and pass it to enter,
 * which moves since() only when the derived state differs but always emits stateChanged. The word
 * setters and setReadBack return without a signal when nothing changed.
 */
#include "CardSession.h"

namespace bv5 {

CardSession::CardSession(QObject* parent) : QObject(parent), since_(QDateTime::currentDateTime()) {}

CardRun CardSession::state() const {
    if (!started_) return CardRun::Stopped;
    return awaySince_.isNull() ? CardRun::Running : CardRun::Away;
}

void CardSession::enter(CardRun before) {
    const CardRun now = state();
    // Entering Away dates since() from the failed read's time, not from now: a failure at 10:00
    // handled at 10:02 still shows away since 10:00.
    if (now != before) since_ = now == CardRun::Away ? awaySince_ : QDateTime::currentDateTime();
    Q_EMIT stateChanged();
}

void CardSession::start(bool polls) {
    // A start with a different polls value keeps the state Running, so since() stays put, yet
    // stateChanged still fires for the new polling().
    if (started_ && polling_ == polls) return;
    const CardRun before = state();
    started_ = true;
    polling_ = polls;
    enter(before);
}

void CardSession::stop() {
    if (!started_) return;
    const CardRun before = state();
    started_ = false;
    polling_ = false;
    enter(before);
}

void CardSession::setAway(bool away, const QDateTime& at) {
    // A non-null awaySince_ is what marks the card away, so a repeated report of the same
    // condition changes nothing.
    if (away == !awaySince_.isNull()) return;
    const CardRun before = state();
    awaySince_ = away ? at : QDateTime();
    enter(before);
}

void CardSession::setInputWord(std::uint32_t word) {
    if (word == inputWord_) return;
    const std::uint32_t before = inputWord_;
    inputWord_ = word;
    Q_EMIT inputWordChanged(before, word);
}

void CardSession::setOutputWord(std::uint32_t word) {
    if (word == outputWord_) return;
    const std::uint32_t before = outputWord_;
    outputWord_ = word;
    Q_EMIT outputWordChanged(before, word);
}

void CardSession::setReadBack(bool supported, std::uint32_t readBack, std::uint32_t mismatch,
                              std::uint64_t mismatches) {
    if (supported == readBackSupported_ && readBack == readBack_ && mismatch == mismatch_ &&
        mismatches == mismatches_) {
        return;
    }
    readBackSupported_ = supported;
    readBack_ = readBack;
    mismatch_ = mismatch;
    mismatches_ = mismatches;
    Q_EMIT readBackChanged();
}

}  // namespace bv5

/*
 * Keeps the counters and the once-per-run log lines shared by the targets. Subclasses call the
 * note functions as a message is sent, fails or is dropped, and the first three emit
 * countersChanged. A failure run starts at the first noteFailed while not failing and ends only at
 * noteRecovered; a drop run ends at a noteSent that finds queued() at zero.
 */
#include "Target.h"

#include <utility>

Q_LOGGING_CATEGORY(lcTriggers, "bv5.triggers", QtInfoMsg)

namespace bv5::triggers {

Target::Target(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

void Target::noteSent() {
    ++counters_.sent;
    // A drop run ends only once the queue has fully drained, not at the first send after a drop.
    if (dropping_ && queued() == 0) {
        qCInfo(lcTriggers,
               "trigger target %s: its queue has room again: %lld messages were dropped",
               qUtf8Printable(name_), droppedInRun_);
        dropping_ = false;
        droppedInRun_ = 0;
    }
    Q_EMIT countersChanged();
}

void Target::noteFailed(const QString& why) {
    ++counters_.failed;
    lastError_ = why;
    if (!failing_) {
        qCWarning(lcTriggers, "trigger target %s fails: %s (counted until it works again)",
                  qUtf8Printable(name_), qUtf8Printable(why));
        failing_ = true;
        // The run's count is reset here and then includes this first failure, so the recovery log
        // reports every failure of the run.
        failedInRun_ = 0;
    }
    ++failedInRun_;
    Q_EMIT countersChanged();
}

void Target::noteDropped() {
    ++counters_.dropped;
    if (!dropping_) {
        qCWarning(lcTriggers,
                  "trigger target %s: its queue is full at %lld messages: the oldest are dropped",
                  qUtf8Printable(name_), static_cast<long long>(kMaxQueued));
        dropping_ = true;
        droppedInRun_ = 0;
    }
    ++droppedInRun_;
    Q_EMIT countersChanged();
}

// Changes no counter, so no countersChanged is emitted.
void Target::noteRecovered() {
    if (!failing_) return;
    qCInfo(lcTriggers, "trigger target %s works again after %lld failures", qUtf8Printable(name_),
           failedInRun_);
    failing_ = false;
    failedInRun_ = 0;
}

}  // namespace bv5::triggers

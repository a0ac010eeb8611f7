#include "Inbox.h"

#include "EngineLog.h"
#include "InboundMessages.h"
#include "PanelState.h"

namespace bv5 {

Inbox::Inbox(PanelState& panel, QObject* parent) : QObject(parent), panel_(panel) {
    timerWasEnabled_ = panel_.timer1Enabled();
    connect(&panel_, &PanelState::changed, this, [this](Control control, int) {
        if (control == Control::Timer1) timerChanged();
        // The drain that works the queue off tells when there is room again.
        if (control == Control::ListeDataArrival && full_) queueRoom();
    });
}

void Inbox::admit(QList<QString>& texts) {
    if (texts.isEmpty()) return;
    const bool stopped = !panel_.timer1Enabled();
    QStringList journal;
    journal.reserve(texts.size());
    long long droppedStopped = 0;
    long long droppedFull = 0;
    for (QString& text : texts) {
        if (stopped && !KeptWhileStopped(text)) {
            ++droppedStopped;
            journal.append(std::move(text));
            continue;
        }
        // A message the bounded queue cannot take is dropped without a
        // journal line, so the journal shows what will be handled.
        if (!panel_.appendArrival(text)) {
            ++droppedFull;
            continue;
        }
        journal.append(std::move(text));
    }
    panel_.addJournalLines(0, journal);
    if (journal.size() > droppedStopped) Q_EMIT queued();
    if (droppedStopped != 0) cardStopped(droppedStopped);
    if (droppedFull != 0) {
        queueFull(droppedFull);
    } else {
        queueRoom();
    }
}

void Inbox::noteDropped(long long count) {
    if (count > 0) queueFull(count);
}

void Inbox::queueFull(long long dropped) {
    droppedFull_ += dropped;
    if (full_) return;
    full_ = true;
    droppedAtFull_ = droppedFull_ - dropped;
    qCWarning(lcEngine).noquote() << "arrival queue full at" << panel_.listeDataArrival().size()
                                  << "messages: new arrivals are dropped";
}

void Inbox::queueRoom() {
    if (!full_) return;
    // Room again once the queue is back to half its bound, so that an
    // episode is not cut into many by single messages that just fit.
    if (panel_.listeDataArrival().size() > PanelState::kMaxArrivalItems / 2 ||
        panel_.arrivalChars() > PanelState::kMaxArrivalChars / 2) {
        return;
    }
    full_ = false;
    qCInfo(lcEngine).noquote() << "arrival queue has room again:" << droppedFull_ - droppedAtFull_
                               << "arrivals were dropped while it was full";
}

void Inbox::cardStopped(long long dropped) {
    droppedStopped_ += dropped;
    droppedStoppedTotal_ += dropped;
    if (stoppedDropping_) return;
    stoppedDropping_ = true;
    qCInfo(lcEngine).noquote() << "polling stopped (card stopped): commands received are "
                                  "journalled and dropped, registrations kept, until it runs again";
}

void Inbox::timerChanged() {
    const bool enabled = panel_.timer1Enabled();
    if (enabled == timerWasEnabled_) return;
    timerWasEnabled_ = enabled;
    if (!enabled) {
        // Commands still queued would run when the card starts again.
        const qsizetype removed =
            panel_.removeArrivalsIf([](const QString& text) { return !KeptWhileStopped(text); });
        if (removed != 0) cardStopped(removed);
        return;
    }
    if (!stoppedDropping_) return;
    qCInfo(lcEngine).noquote() << "polling running again:" << droppedStopped_
                               << "commands received while the card was stopped were dropped";
    stoppedDropping_ = false;
    droppedStopped_ = 0;
}

}  // namespace bv5

/*
 * Keeps the arrival queue as a list of texts, a sparse deque of source names keyed by each
 * message's running sequence number, and a character count for the bound. Messages come in through
 * admit (listener batches), submit (one named command) or append (no journal line), all checked by
 * enqueue against the bound, and takeFirst hands them to the drain oldest first. The card
 * session's polling state decides, on entry and in pollingChanged, which commands are dropped.
 * Drops add to running totals and are logged once per episode through queueFull/queueRoom and
 * cardStopped.
 */
#include "Inbox.h"

#include "CardSession.h"
#include "EngineLog.h"
#include "InboundMessages.h"
#include "PanelState.h"

namespace bv5 {

// With source "Web" and text "Link:x" this gives "[Web] Link:x"; an empty source leaves the text
// as it is.
QString JournalText(const QString& text, const QString& source) {
    if (source.isEmpty()) return text;
    return u'[' + source + QStringLiteral("] ") + text;
}

Inbox::Inbox(PanelState& panel, const CardSession& session, QObject* parent)
    : QObject(parent), panel_(panel), session_(session), pollingWas_(session.polling()) {}

bool Inbox::enqueue(const QString& text, const QString& source) {
    // Both limits are checked before anything changes, so a refused text leaves texts_, sources_
    // and chars_ untouched; with chars_ ten characters short of the bound, an eleven-character
    // text is refused.
    if (texts_.size() >= kBound.items || chars_ + text.size() > kBound.chars) return false;
    // The source is filed under the sequence number the text gets once appended: if the first
    // queued message is number 5 and three are queued, the new one is 8.
    if (!source.isEmpty()) sources_.push_back({firstSequence_ + texts_.size(), source});
    texts_.append(text);
    chars_ += text.size();
    return true;
}

bool Inbox::append(const QString& text) {
    if (enqueue(text, QString())) return true;
    queueFull(1);
    return false;
}

void Inbox::admit(QList<QString>& texts) {
    if (texts.isEmpty()) return;
    // Read once, so the whole batch is judged against the same polling state.
    const bool stopped = !session_.polling();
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
        if (!enqueue(text, QString())) {
            ++droppedFull;
            continue;
        }
        journal.append(std::move(text));
    }
    panel_.addJournalLines(0, journal);
    // journal holds both the texts dropped while stopped and those queued, so having more lines
    // than stopped drops means something was queued: 5 texts, 2 dropped stopped, 1 refused, give 4
    // lines > 2.
    if (journal.size() > droppedStopped) Q_EMIT queued();
    if (droppedStopped != 0) cardStopped(droppedStopped);
    if (droppedFull != 0) {
        queueFull(droppedFull);
    } else {
        // A batch that overflowed nothing may end an episode, once the queue is down to half its
        // bound.
        queueRoom();
    }
}

Inbox::Admission Inbox::submit(const QString& text, const QString& source) {
    const QString line = JournalText(text, source);
    if (!session_.polling() && !KeptWhileStopped(text)) {
        panel_.addJournalLine(0, line);
        cardStopped(1);
        return Admission::DroppedStopped;
    }
    if (!enqueue(text, source)) {
        queueFull(1);
        return Admission::DroppedFull;
    }
    panel_.addJournalLine(0, line);
    Q_EMIT queued();
    return Admission::Queued;
}

// sources_ is ordered by sequence, so only its front can belong to the message taken; the source
// is cleared first because the caller reuses the same Arrival.
bool Inbox::takeFirst(Arrival& arrival) {
    if (texts_.isEmpty()) return false;
    arrival.text = texts_.takeFirst();
    arrival.source.clear();
    if (!sources_.empty() && sources_.front().sequence == firstSequence_) {
        arrival.source = std::move(sources_.front().name);
        sources_.pop_front();
    }
    // Advancing firstSequence_ keeps the remaining messages' sequence numbers matched to their
    // places.
    ++firstSequence_;
    chars_ -= arrival.text.size();
    // The drain that works the queue off tells when there is room again.
    if (full_) queueRoom();
    return true;
}

void Inbox::noteDropped(long long count) {
    if (count > 0) queueFull(count);
}

void Inbox::queueFull(long long dropped) {
    droppedFull_ += dropped;
    if (full_) return;
    full_ = true;
    // Keeps the total from before this episode so queueRoom logs only the episode's drops: total
    // 7, then 3 dropped, gives 7 here; at total 12 the log says 5.
    droppedAtFull_ = droppedFull_ - dropped;
    qCWarning(lcEngine).noquote() << "arrival queue full at" << texts_.size()
                                  << "messages: new arrivals are dropped";
}

void Inbox::queueRoom() {
    if (!full_) return;
    // Room again once the queue is back to half its bound, so that an
    // episode is not cut into many by single messages that just fit.
    if (texts_.size() > kBound.items / 2 || chars_ > kBound.chars / 2) return;
    full_ = false;
    qCInfo(lcEngine).noquote() << "arrival queue has room again:" << droppedFull_ - droppedAtFull_
                               << "arrivals were dropped while it was full";
}

void Inbox::cardStopped(long long dropped) {
    // droppedStopped_ counts the current stopped period and is reset when polling runs again;
    // droppedStoppedTotal_ is never reset.
    droppedStopped_ += dropped;
    droppedStoppedTotal_ += dropped;
    if (stoppedDropping_) return;
    stoppedDropping_ = true;
    qCInfo(lcEngine).noquote() << "polling stopped (card stopped): commands received are "
                                  "journalled and dropped, registrations kept, until it runs again";
}

// Commands still queued would run when the card starts again: out with them,
// and the sources of those that stay keep their places.
void Inbox::removeCommands() {
    QStringList kept;
    std::deque<Source> keptSources;
    qsizetype removed = 0;
    for (qsizetype i = 0; i < texts_.size(); ++i) {
        const long long sequence = firstSequence_ + i;
        QString source;
        // Every message walked pops its source, kept or not, so the front stays on the next
        // sequence number.
        if (!sources_.empty() && sources_.front().sequence == sequence) {
            source = std::move(sources_.front().name);
            sources_.pop_front();
        }
        if (!KeptWhileStopped(texts_.at(i))) {
            chars_ -= texts_.at(i).size();
            ++removed;
            continue;
        }
        // Kept messages are renumbered by their new places so sequences stay contiguous: with 10,
        // 11, 12 queued and 11 removed, 12 becomes 11.
        if (!source.isEmpty()) keptSources.push_back({firstSequence_ + kept.size(), source});
        kept.append(texts_.at(i));
    }
    texts_ = std::move(kept);
    sources_ = std::move(keptSources);
    if (removed != 0) cardStopped(removed);
    // The removals may have brought the queue down to half its bound.
    if (full_) queueRoom();
}

void Inbox::pollingChanged() {
    const bool polling = session_.polling();
    // A stateChanged that leaves polling as it was does nothing.
    if (polling == pollingWas_) return;
    pollingWas_ = polling;
    if (!polling) {
        removeCommands();
        return;
    }
    if (!stoppedDropping_) return;
    qCInfo(lcEngine).noquote() << "polling running again:" << droppedStopped_
                               << "commands received while the card was stopped were dropped";
    stoppedDropping_ = false;
    droppedStopped_ = 0;
}

}  // namespace bv5

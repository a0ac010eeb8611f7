#pragma once
// What comes in before it is handled: the admission of received messages to
// the arrival queue (ListeDataArrival). The transport only carries them here.
//
// - Each message is journalled as received in ListeData(0) and queued for the
//   drain (InboundMessages), in order.
// - While Timer1 is off (card stopped) nothing handles the queue, and a
//   command applied when the card starts again, maybe hours later, would
//   switch outputs nobody asked for any more. So a message whose command is
//   not kept while stopped (see the command table, InboundMessages.h) is
//   journalled and dropped, and so are those still queued when the timer
//   stops. Registrations stay queued: they switch no output, and a peer sends
//   them once.
// - Beyond the queue's bound (PanelState::kMaxArrivalItems messages or
//   kMaxArrivalChars characters) an arrival is dropped without a journal line;
//   so is one the reading thread could not keep (its buffer full).
// Both drops are counted, and logged once per episode with the count
// (category "bv5.engine"): the end of a full queue once the drain has worked
// it down to half its bound, whether or not anything arrives after that.

#include <QList>
#include <QObject>
#include <QString>

namespace bv5 {

class PanelState;

class Inbox : public QObject {
    Q_OBJECT
  public:
    explicit Inbox(PanelState& panel, QObject* parent = nullptr);

    // Journals and queues the messages read, oldest first (they are moved from).
    void admit(QList<QString>& texts);
    // Messages the reading thread dropped before they got here.
    void noteDropped(long long count);

    // Messages dropped because the queue (or the reading thread's buffer
    // before it) was full; dropped, or removed from the queue, because the
    // card was stopped.
    long long droppedQueueFull() const { return droppedFull_; }
    long long droppedCardStopped() const { return droppedStoppedTotal_; }

  Q_SIGNALS:
    // Messages were queued (reactive mode drains at once).
    void queued();

  private:
    void timerChanged();
    void queueFull(long long dropped);
    void queueRoom();
    void cardStopped(long long dropped);

    PanelState& panel_;
    long long droppedFull_ = 0;
    bool full_ = false;  // an overflow episode is going on
    long long droppedAtFull_ = 0;
    bool timerWasEnabled_ = false;
    bool stoppedDropping_ = false;  // commands dropped since the card stopped
    long long droppedStopped_ = 0;
    long long droppedStoppedTotal_ = 0;
};

}  // namespace bv5

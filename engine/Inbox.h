#pragma once
// What comes in before it is handled: the arrival queue (ListeDataArrival) and
// the admission of messages to it. The Inbox owns the one queue; the transport
// only carries what it reads here, and the drain (InboundMessages) takes from
// it, oldest first.
//
// - Each message is journalled as received in ListeData(0) and queued, in
//   order.
// - While the polling is off (card stopped) nothing handles the queue, and a
//   command applied when the card starts again, maybe hours later, would
//   switch outputs nobody asked for any more. So a message whose command is
//   not kept while stopped (see the command table, InboundMessages.h) is
//   journalled and dropped, and so are those still queued when the polling
//   stops. Registrations stay queued: they switch no output, and a peer sends
//   them once.
// - Beyond the queue's bound (kBound) an arrival is dropped without a journal
//   line; so is one the reading thread could not keep (its buffer, bounded by
//   the same kBound, full).
// Both drops are counted, and logged once per episode with the count
// (category "bv5.engine"): the end of a full queue once the drain has worked
// it down to half its bound, whether or not anything arrives after that.
//
// The command entry. Any way in besides the UDP port (an MQTT topic, a web
// page, an OSC message) hands its command text to submit() with a name for
// where it came from. The text then meets exactly the rules of a datagram:
// this admission (dropped while stopped unless kept, the bound), the drain in
// order with the datagrams, the output rules (pulses, interlocks) and the
// journals, whose lines name the source ("[MQTT] R8U8Out:A1"). A datagram's
// lines name none, as they always did. Before it submits, an interface asks
// the allowed senders ([Expediteurs]) about its peer: SenderCheck::admit
// (Messaging.h), which the program's SenderGate implements.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>

namespace bv5 {

class CardSession;
class PanelState;

// How many messages, and characters in all, a queue of arrivals holds.
struct QueueBound {
    qsizetype items = 0;
    qsizetype chars = 0;
};

// One message taken from the queue: its text and where it came from (empty
// for a datagram of the listening port).
struct Arrival {
    QString text;
    QString source;
};

// The text a journal shows for a message: the text itself, after the name of
// its source in brackets when it has one.
QString JournalText(const QString& text, const QString& source);

class Inbox : public QObject {
    Q_OBJECT
  public:
    // The bound of the arrival queue. The listener's reading thread holds as
    // much before the window's thread takes it (UdpListener's read-ahead).
    static constexpr QueueBound kBound{200000, qsizetype{16} * 1024 * 1024};

    // What became of a submitted command.
    enum class Admission { Queued, DroppedStopped, DroppedFull };

    Inbox(PanelState& panel, const CardSession& session, QObject* parent = nullptr);

    // Datagrams read by the listener: journalled and queued, oldest first
    // (they are moved from).
    void admit(QList<QString>& texts);
    // Messages the reading thread dropped before they got here.
    void noteDropped(long long count);
    // The command entry (see above): one command text from source, a short
    // name that is not empty ("MQTT", "Web 192.0.2.4"). Called on the event
    // loop's thread, like everything that touches the queue; an interface
    // that reads on a thread of its own posts its commands there first.
    Admission submit(const QString& text, const QString& source);

    // The card session's polling may have started or stopped (its
    // stateChanged): commands still queued are dropped when it stops.
    void pollingChanged();

    // The queue, for the drain: takes the oldest message; false when empty.
    bool takeFirst(Arrival& arrival);
    bool isEmpty() const { return texts_.isEmpty(); }
    qsizetype size() const { return texts_.size(); }
    qsizetype chars() const { return chars_; }  // characters queued
    // The texts queued, oldest first.
    const QStringList& texts() const { return texts_; }
    // Queues a text as admit() would, without a journal line: for the
    // benchmarks and tools that feed the drain directly. False when the bound
    // refuses it (counted as dropped).
    bool append(const QString& text);

    // Messages dropped because the queue (or the reading thread's buffer
    // before it) was full; dropped, or removed from the queue, because the
    // polling was off.
    long long droppedQueueFull() const { return droppedFull_; }
    long long droppedCardStopped() const { return droppedStoppedTotal_; }

  Q_SIGNALS:
    // Messages were queued (reactive mode drains at once).
    void queued();

  private:
    bool enqueue(const QString& text, const QString& source);
    void queueFull(long long dropped);
    void queueRoom();
    void cardStopped(long long dropped);
    void removeCommands();

    PanelState& panel_;
    const CardSession& session_;
    QStringList texts_;
    // The source of each queued message that has one, by its place in the
    // sequence of every message ever queued (rare: datagrams carry none).
    struct Source {
        long long sequence;
        QString name;
    };
    std::deque<Source> sources_;
    long long firstSequence_ = 0;  // the sequence number of texts_.first()
    qsizetype chars_ = 0;

    long long droppedFull_ = 0;
    bool full_ = false;  // an overflow episode is going on
    long long droppedAtFull_ = 0;
    bool pollingWas_ = false;
    bool stoppedDropping_ = false;  // commands dropped since the polling stopped
    long long droppedStopped_ = 0;
    long long droppedStoppedTotal_ = 0;
};

}  // namespace bv5

#pragma once
// The state of record for every reader: `--status`, the service manager's
// STATUS= line, the window's marks, and the interfaces that follow the program
// from outside (MQTT, a web page, /metrics, show-control triggers). It produces
// the one StatusSnapshot (StatusSnapshot.h) from the parts of the run, and
// tells when the state changes, so that a reader follows it without polling.
//
// What its signals promise:
// - inputsChanged(before, now): every change of the input word read from the
//   card, with the word before it, emitted synchronously by the read that sees
//   it, before the next read. An input that goes on for one read and off at
//   the next gives two signals: an edge trigger or an MQTT publisher that
//   connects directly never misses a pulse the polling saw. (The peers' UDP
//   notification has been handed to the sender before it.)
// - outputsChanged(before, now): every change of the output word written, as
//   the write is made (one per switch a command changes, in order).
// - readBackChanged(): what the card reads back of its outputs, or which of
//   them differ, changed.
// - cardChanged(): started, stopped, away (reads failing) or back.
// - rowsChanged(row): a reply row's address or port changed (Link:, UnLink:,
//   the operator, the settings).
// - listeningChanged(): the listening socket opened or closed, or its address
//   or port changed.
// - journalChanged(which): a line was added to a journal (0 received,
//   1 handled); once per line, or once per batch of lines.
// - countersChanged(): the counters (notifications, commands, drops,
//   recoveries) are not signalled per increment. While a receiver is
//   connected to this signal, the board looks at them every
//   kCounterIntervalMs and emits it once when any moved; without one, nothing
//   runs. A reader may also take snapshot() whenever it wants them.
// All are emitted on the thread of the window (the event loop's), and a
// receiver connected directly runs inside the change: it must return quickly
// and never wait (post anything slow to its own thread or a later turn). With
// nobody connected, an emission costs a check of the receivers.

#include <QObject>
#include <QTimer>
#include <cstdint>

#include "PanelState.h"
#include "StatusSnapshot.h"

namespace bv5 {

class CardDriver;
class CardSession;
class InboundMessages;
class Inbox;
class NotificationSender;
class PollingCycle;
class SenderCheck;

// What the program is, for the snapshot: set once at start-up.
struct StatusContext {
    QString version;
    QString cardSpec;
    QString settingsFile;
    QDateTime started;
    bool reactive = false;
};

// The parts the board reads its counters and texts from; one left null counts
// nothing.
struct StatusSources {
    const PollingCycle* polling = nullptr;
    const InboundMessages* inbound = nullptr;
    const Inbox* inbox = nullptr;
    const NotificationSender* sender = nullptr;
    const SenderCheck* senders = nullptr;
    const CardDriver* driver = nullptr;
};

class StatusBoard : public QObject {
    Q_OBJECT
  public:
    // How often the counters are looked at while countersChanged() has a
    // receiver.
    static constexpr int kCounterIntervalMs = 500;

    // Follows the panel and the card session from here on (their changes
    // become the signals above).
    StatusBoard(const PanelState& panel, const CardSession& session, StatusSources sources = {},
                QObject* parent = nullptr);

    void setContext(StatusContext context) { context_ = std::move(context); }
    // The listener opened (true) or closed its socket.
    void setListening(bool open);
    bool listening() const { return listening_; }

    // The state now; with journalLines > 0, the last lines of each journal too.
    StatusSnapshot snapshot(int journalLines = 0) const;

  Q_SIGNALS:
    void inputsChanged(quint32 before, quint32 now);
    void outputsChanged(quint32 before, quint32 now);
    void readBackChanged();
    void cardChanged();
    void rowsChanged(int row);
    void listeningChanged();
    void journalChanged(int which);
    void countersChanged();

  protected:
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

  private:
    void panelChanged(Control control, int index);
    void lookAtCounters();
    StatusSnapshot::Counters counters() const;

    const PanelState& panel_;
    const CardSession& session_;
    StatusSources sources_;
    StatusContext context_;
    bool listening_ = false;
    QTimer counterWatch_;
    StatusSnapshot::Counters countersSeen_;
};

}  // namespace bv5

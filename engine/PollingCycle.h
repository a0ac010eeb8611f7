#pragma once
// The polling cycle run by Timer1 every 50 ms: read the input port, mirror it on
// the indicators, notify the reply destinations when the input bits changed,
// then drain the arrival queue. Nothing in it waits: the notification is handed
// to the sender, which queues it per destination, and the drain works in
// slices across turns of the event loop.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <cstdint>

namespace bv5 {

class CardDriver;
class CardSession;
class NotificationSender;
class PanelState;

inline const QString kNotificationPrefix = QStringLiteral("<ToolsR8U8In:");

class PollingCycle : public QObject {
    Q_OBJECT
  public:
    // Timer1's period.
    static constexpr int kTimer1IntervalMs = 50;

    PollingCycle(PanelState& panel, CardSession& session, CardDriver& driver,
                 NotificationSender& sender, QObject* parent = nullptr);

    // One run of the cycle: ReadInputs, then arrivalsDue for the drain of the
    // arrival queue.
    void Timer1_Timer();
    // The first steps of the cycle alone: read the input port, mirror it and
    // notify a change. Reactive mode runs them as soon as the card says its
    // inputs may have changed, between ticks.
    void ReadInputs();

    // Sends the state last notified again, to one row or to every filled row
    // (a row just registered, a periodic refresh); nothing before the first
    // notification.
    void NotifyRow(int k);
    void NotifyAll();

    const QString& DernierEtatEntrees() const { return dernierEtatEntrees_; }
    // When the inputs last changed (the last notification of a change).
    const QDateTime& lastChange() const { return lastChange_; }
    // How often reads came back after failing (since when they fail, and the
    // input word read, are the card session's).
    long long recoveries() const { return recoveries_; }

  Q_SIGNALS:
    // The tick has read the inputs: the arrival queue is due to be drained.
    void arrivalsDue();

  private:
    void Notify(const QString& bits);
    void SendToRow(int k, const QString& message);

    PanelState& panel_;
    CardSession& session_;
    CardDriver& driver_;
    NotificationSender& sender_;
    QString dernierEtatEntrees_;
    QDateTime lastChange_;
    long long recoveries_ = 0;
};

}  // namespace bv5

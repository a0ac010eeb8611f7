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
class NotificationSender;
class PanelState;

inline const QString kNotificationPrefix = QStringLiteral("<ToolsR8U8In:");

class PollingCycle : public QObject {
    Q_OBJECT
  public:
    PollingCycle(PanelState& panel, CardDriver& driver, NotificationSender& sender,
                 QObject* parent = nullptr);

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
    // The last input word read.
    std::uint32_t inputWord() const { return inputWord_; }
    // Since when reads fail (null while they work), with the last failing
    // code, and how often reads came back after failing.
    const QDateTime& failingSince() const { return failingSince_; }
    std::int16_t failingCode() const { return failingCode_; }
    long long recoveries() const { return recoveries_; }

  Q_SIGNALS:
    // The tick has read the inputs: the arrival queue is due to be drained.
    void arrivalsDue();
    // Each successful read of the inputs, once a change has been notified:
    // the word read. A read that failed: inputsFailed.
    void inputsRead(quint32 word);
    void inputsFailed();

  private:
    void Notify(const QString& bits);
    void SendToRow(int k, const QString& message);

    PanelState& panel_;
    CardDriver& driver_;
    NotificationSender& sender_;
    QString dernierEtatEntrees_;
    QDateTime lastChange_;
    std::uint32_t inputWord_ = 0;
    QDateTime failingSince_;
    std::int16_t failingCode_ = 0;
    long long recoveries_ = 0;
};

}  // namespace bv5

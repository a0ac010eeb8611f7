#pragma once
// The polling cycle run by Timer1 every 50 ms: read the input port, mirror it on
// the indicators, notify the reply destinations when the input bits changed,
// then drain the arrival queue. Nothing in it waits: the notification is handed
// to the sender, which queues it per destination, and the drain works in
// slices across turns of the event loop.

#include <QString>
#include <functional>

namespace bv5 {

class CardDriver;
class NotificationSender;
class PanelState;

inline const QString kNotificationPrefix = QStringLiteral("<ToolsR8U8In:");

class PollingCycle {
  public:
    PollingCycle(PanelState& panel, CardDriver& driver, NotificationSender& sender,
                 std::function<void()> drainArrivalQueue);

    // One run of the cycle: ReadInputs, then the drain of the arrival queue.
    void Timer1_Timer();
    // The first steps of the cycle alone: read the input port, mirror it and
    // notify a change. Reactive mode runs them as soon as the card says its
    // inputs may have changed, between ticks.
    void ReadInputs();

    const QString& DernierEtatEntrees() const { return dernierEtatEntrees_; }

  private:
    void Notify(const QString& bits);

    PanelState& panel_;
    CardDriver& driver_;
    NotificationSender& sender_;
    std::function<void()> drain_;
    QString dernierEtatEntrees_;
};

}  // namespace bv5

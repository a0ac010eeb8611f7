#pragma once
// The polling cycle run by Timer1 every 50 ms: read the input port, mirror it on
// the indicators, notify the reply destinations when the input bits changed,
// then drain the arrival queue.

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

    // One run of the cycle. A tick delivered while a run lets events run does
    // not start a nested run: it would send the same notification twice.
    void Timer1_Timer();

    const QString& DernierEtatEntrees() const { return dernierEtatEntrees_; }
    bool running() const { return running_; }
    // How many ticks were skipped because a run was in progress.
    long skippedTicks() const { return skippedTicks_; }

  private:
    void Notify(const QString& bits);

    PanelState& panel_;
    CardDriver& driver_;
    NotificationSender& sender_;
    std::function<void()> drain_;
    QString dernierEtatEntrees_;
    bool running_ = false;
    long skippedTicks_ = 0;
};

}  // namespace bv5

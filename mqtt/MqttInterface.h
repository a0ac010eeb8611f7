#pragma once
// The MQTT interface as the application object builds it when the settings
// have an [MQTT] section it can use: it follows the state of record (the
// status board's signals, then a snapshot) with the bridge (MqttBridge.h),
// hands the bridge's commands to the command entry (Inbox::submit, source
// "MQTT") once the allowed senders ([Expediteurs]) admit the broker they come
// through, and adds its own state to every snapshot (--status).

#include <QObject>
#include <memory>

#include "MqttSettings.h"
#include "StatusBoard.h"

namespace bv5 {

class Inbox;
class MqttBridge;
class SenderCheck;

class MqttInterface : public QObject, public StatusPart {
    Q_OBJECT
  public:
    MqttInterface(const MqttSettings& settings, StatusBoard& board, Inbox& inbox,
                  SenderCheck& senders, const QString& version, QObject* parent = nullptr);
    ~MqttInterface() override;

    // Shows the state as it is and connects.
    void start();
    // Says offline and disconnects (at most about a second).
    void stop();

    // Connected to the program's polling tick until the inputs have been read
    // once: a first read that finds them as they were at the start is no
    // change of the input word, and the board says nothing of it.
    void tick();

    void addTo(StatusSnapshot& status) const override;
    MqttBridge& bridge() { return *bridge_; }

  private:
    void show();
    void command(const QString& text);

    StatusBoard& board_;
    Inbox& inbox_;
    SenderCheck& senders_;
    std::unique_ptr<MqttBridge> bridge_;
    bool inputsShown_ = false;
};

}  // namespace bv5

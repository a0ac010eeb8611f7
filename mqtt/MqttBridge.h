#pragma once
// The MQTT interface: an adapter between the program's state of record and
// the broker, with no rules of its own.
//
// - It publishes what show() is given (MqttTopics.h): availability, the
//   card's state, each input and the whole input word, each output; and, with
//   discovery on, one device with an entity per input and output. A
//   (re)connection sends all of it again, and so does the automation system's
//   birth message (<discovery prefix>/status = online), after a short delay
//   since its handler may not be ready at once.
// - It turns messages on the command topics into command texts for the
//   program's command entry (the command() signal), where they meet exactly the
//   rules of a UDP command. It hands nothing on while commands are off
//   ([MQTT] Commandes=0), nothing from a retained message (the broker replays
//   those at every connection: old news, not a request), and nothing that
//   cannot be read; each is counted and logged once per topic.

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <memory>

#include "MqttClient.h"
#include "MqttSettings.h"
#include "MqttTopics.h"

namespace bv5 {

class MqttOutbox;

struct MqttStatus {
    QString broker;
    QString prefix;
    bool commandsOn = false;
    MqttLinkStatus link;
    long long commands = 0;         // handed to the command entry
    long long refusedRetained = 0;  // commands not applied: delivered retained
    long long ignoredOff = 0;       // commands not applied: commands are off
    long long invalid = 0;          // commands not applied: unreadable
};

class MqttBridge : public QObject {
    Q_OBJECT
  public:
    // The wait after a birth message, plus a random part of up to as much.
    static constexpr int kBirthDelayMs = 500;
    // Topics whose refusals are logged one by one; beyond, only counted.
    static constexpr qsizetype kMaxLoggedTopics = 64;

    MqttBridge(const MqttSettings& settings, QString version, QObject* parent = nullptr);
    ~MqttBridge() override;

    void start();
    // Says offline and disconnects (MqttClient::stop()).
    void stop();

    // The state to show; called at start and on every change of it.
    void show(const MqttView& view);

    MqttStatus status() const;
    const MqttTopics& topics() const { return topics_; }

  Q_SIGNALS:
    // A command for the command entry, to be journalled with MQTT as its
    // source: "R8U8Out:" and the pairs of outputs/set, or the interfaces'
    // switch of one output for output/<n>/set (OutputSwitchCommand).
    void command(const QString& text);

  private:
    void arrived(const QString& topic, const QByteArray& payload, bool retained);
    // key: the kind of refusal, a space, the topic; logged once per key.
    void refuse(const QString& key, long long& counter, const QString& why);
    void republish();

    MqttSettings settings_;
    QString version_;
    MqttTopics topics_;
    std::shared_ptr<MqttOutbox> outbox_;
    std::unique_ptr<MqttClient> client_;
    QTimer birth_;
    MqttView shown_;
    bool shownOnce_ = false;
    long long commands_ = 0;
    long long refusedRetained_ = 0;
    long long ignoredOff_ = 0;
    long long invalid_ = 0;
    QSet<QString> loggedTopics_;
    bool offLogged_ = false;
};

}  // namespace bv5

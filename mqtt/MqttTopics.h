#pragma once
// The topic map and its payloads, and the commands that come back: plain
// functions and values, no connection (MqttClient carries the bytes).
//
//   <prefix>/status            online / offline (retained; offline is the will)
//   <prefix>/card              running / stopped / away (retained)
//   <prefix>/input/<n>         ON / OFF (retained), n from 0 as in the notification
//   <prefix>/inputs            the notification text, <ToolsR8U8In:0110...> (retained)
//   <prefix>/output/<n>        ON / OFF (retained)
//   <prefix>/output/<n>/set    ON / OFF: a command for output n
//   <prefix>/outputs/set       R8U8Out: pairs ("A1B0"): a command as over UDP

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

#include "MqttSettings.h"

namespace bv5 {

// The state the interface shows, copied from the program's state of record.
struct MqttView {
    QString card;        // "running", "stopped" or "away"
    QString inputBits;   // one '0'/'1' per input, input 0 first, as notified
    QString outputBits;  // one per output: read back where the card can, else written
};

inline const QByteArray kMqttOnline = QByteArrayLiteral("online");
inline const QByteArray kMqttOffline = QByteArrayLiteral("offline");
inline const QByteArray kMqttOn = QByteArrayLiteral("ON");
inline const QByteArray kMqttOff = QByteArrayLiteral("OFF");

class MqttTopics {
  public:
    explicit MqttTopics(QString prefix) : prefix_(std::move(prefix)) {}

    const QString& prefix() const { return prefix_; }
    QString status() const { return prefix_ + QStringLiteral("/status"); }
    QString card() const { return prefix_ + QStringLiteral("/card"); }
    QString input(int n) const { return prefix_ + QStringLiteral("/input/") + QString::number(n); }
    QString inputs() const { return prefix_ + QStringLiteral("/inputs"); }
    QString output(int n) const {
        return prefix_ + QStringLiteral("/output/") + QString::number(n);
    }
    QString outputSet(int n) const { return output(n) + QStringLiteral("/set"); }
    QString outputsSet() const { return prefix_ + QStringLiteral("/outputs/set"); }
    // The subscriptions that carry commands.
    QStringList commandFilters() const {
        return {prefix_ + QStringLiteral("/output/+/set"), outputsSet()};
    }

  private:
    QString prefix_;
};

// The payload of an input or output topic for one '0'/'1' character.
QByteArray OnOff(QChar bit);
// The notification text for the input bits.
QByteArray InputsPayload(const QString& inputBits);

// A message on a command topic, taken apart.
struct MqttCommand {
    enum class Kind {
        NotACommand,  // not one of our command topics
        Invalid,      // one of them, with a payload or an output that cannot be taken
        Output,       // output/<n>/set
        Outputs,      // outputs/set
    };
    Kind kind = Kind::NotACommand;
    int output = -1;
    bool on = false;
    QString pairs;    // outputs/set: the R8U8Out: pairs
    QString problem;  // Invalid: why, for the log
};

// outputs: how many outputs the card has (a command names one of them).
MqttCommand ParseCommand(const MqttTopics& topics, const QString& topic, const QByteArray& payload,
                         int outputs);

// One discovery message: its topic and payload (empty: removes the entity).
struct MqttMessage {
    QString topic;
    QByteArray payload;
};

// The discovery messages of one device: a binary sensor per input; per output
// a switch when commands are on, else a binary sensor, the other kind removed.
std::vector<MqttMessage> DiscoveryMessages(const MqttSettings& settings, int inputs, int outputs,
                                           const QString& version);

}  // namespace bv5

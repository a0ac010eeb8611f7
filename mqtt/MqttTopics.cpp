/*
 * Builds the payloads of the program's topics and reads the commands that arrive. ParseCommand
 * sorts an arrived message into a command on the outputs-set topic, a command on one output's set
 * topic, an invalid message, or a default MqttCommand for a topic of another shape.
 * DiscoveryMessages builds the discovery config messages from the settings: one per input and two
 * per output. Every entity is tied to the same device and to availability from the status and card
 * topics. OnOff and InputsPayload render state payloads.
 */
#include "MqttTopics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace bv5 {

namespace {

// A command payload as long as a datagram may be.
constexpr qsizetype kMaxCommandBytes = 1024;
// Matched case-insensitively and optional, so "R8U8Out:A1" and "A1" give the same pairs.
const QString kOutputPrefix = QStringLiteral("R8U8Out:");

std::optional<bool> OnOffValue(const QByteArray& payload) {
    // The payload is trimmed and upper-cased before the comparison, and "1" and "0" are accepted
    // as well.
    const QByteArray p = payload.trimmed().toUpper();
    if (p == kMqttOn || p == "1") return true;
    if (p == kMqttOff || p == "0") return false;
    return std::nullopt;
}

MqttCommand Invalid(QString problem) {
    MqttCommand c;
    c.kind = MqttCommand::Kind::Invalid;
    c.problem = std::move(problem);
    return c;
}

QJsonObject Device(const MqttSettings& settings, const QString& version) {
    QJsonObject device;
    // The identifier comes from nodeId, so the device stays the same as long as the prefix does.
    device.insert(QStringLiteral("identifiers"), QJsonArray{settings.nodeId()});
    device.insert(QStringLiteral("name"), QStringLiteral("BV5_Tools_R8U8 ") + settings.prefix);
    device.insert(QStringLiteral("model"), QStringLiteral("BV5_Tools_R8U8"));
    device.insert(QStringLiteral("sw_version"), version);
    return device;
}

// Available while the program is online and its card runs.
QJsonArray Availability(const MqttTopics& topics) {
    QJsonObject process;
    process.insert(QStringLiteral("topic"), topics.status());
    process.insert(QStringLiteral("payload_available"), QString::fromLatin1(kMqttOnline));
    process.insert(QStringLiteral("payload_not_available"), QString::fromLatin1(kMqttOffline));
    QJsonObject card;
    card.insert(QStringLiteral("topic"), topics.card());
    // The card counts as available only while its topic's value is "running".
    card.insert(QStringLiteral("value_template"),
                QStringLiteral("{{ 'online' if value == 'running' else 'offline' }}"));
    return QJsonArray{process, card};
}

QString ConfigTopic(const MqttSettings& settings, const QString& component, const QString& object) {
    // For example, "homeassistant", "switch", nodeId "bv5_studio_bv5" and object "output_3" give
    // "homeassistant/switch/bv5_studio_bv5/output_3/config".
    return settings.discoveryPrefix + u'/' + component + u'/' + settings.nodeId() + u'/' + object +
           QStringLiteral("/config");
}

QByteArray Entity(const MqttSettings& settings, const MqttTopics& topics, const QJsonObject& device,
                  const QString& object, const QString& name, const QString& state,
                  const QString& command) {
    QJsonObject config;
    config.insert(QStringLiteral("name"), name);
    config.insert(QStringLiteral("unique_id"), settings.nodeId() + u'_' + object);
    config.insert(QStringLiteral("object_id"), settings.nodeId() + u'_' + object);
    config.insert(QStringLiteral("state_topic"), state);
    config.insert(QStringLiteral("payload_on"), QString::fromLatin1(kMqttOn));
    config.insert(QStringLiteral("payload_off"), QString::fromLatin1(kMqttOff));
    // Only entities with a command topic get these fields, so inputs and read-only outputs carry
    // none.
    if (!command.isEmpty()) {
        config.insert(QStringLiteral("command_topic"), command);
        config.insert(QStringLiteral("retain"), false);  // commands are never retained
        config.insert(QStringLiteral("qos"), 1);
    }
    config.insert(QStringLiteral("availability"), Availability(topics));
    // "all" means both availability entries must say available.
    config.insert(QStringLiteral("availability_mode"), QStringLiteral("all"));
    config.insert(QStringLiteral("device"), device);
    return QJsonDocument(config).toJson(QJsonDocument::Compact);
}

}  // namespace

QByteArray OnOff(QChar bit) {
    // Any character but '1' gives the off payload.
    return bit == u'1' ? kMqttOn : kMqttOff;
}

QByteArray InputsPayload(const QString& inputBits) {
    // For example, "0101" gives "<ToolsR8U8In:0101>".
    return QByteArrayLiteral("<ToolsR8U8In:") + inputBits.toLatin1() + '>';
}

MqttCommand ParseCommand(const MqttTopics& topics, const QString& topic, const QByteArray& payload,
                         int outputs) {
    if (topic == topics.outputsSet()) {
        // The size is checked before the payload is decoded. After the optional prefix, only the
        // length of the pairs is checked.
        if (payload.size() > kMaxCommandBytes) {
            return Invalid(QStringLiteral("longer than %1 bytes").arg(kMaxCommandBytes));
        }
        QString pairs = QString::fromUtf8(payload);
        if (pairs.startsWith(kOutputPrefix, Qt::CaseInsensitive)) {
            pairs.remove(0, kOutputPrefix.size());
        }
        if (pairs.size() < 2) return Invalid(QStringLiteral("no pair (a port letter and a state)"));
        MqttCommand c;
        c.kind = MqttCommand::Kind::Outputs;
        c.pairs = pairs;
        return c;
    }
    const QString head = topics.prefix() + QStringLiteral("/output/");
    const QString tail = QStringLiteral("/set");
    // The size check refuses "<prefix>/output/set", whose '/' is shared by the head and the tail.
    if (!topic.startsWith(head) || !topic.endsWith(tail) ||
        topic.size() < head.size() + tail.size()) {
        // A topic of another shape is not a command: the default MqttCommand is returned.
        return {};
    }
    const QString number = topic.mid(head.size(), topic.size() - head.size() - tail.size());
    // One or two decimal digits, with no sign and no spaces.
    bool digits = !number.isEmpty() && number.size() <= 2;
    for (QChar c : number) digits = digits && c >= u'0' && c <= u'9';
    const int n = digits ? number.toInt() : -1;
    // With outputs = 8, "0" to "7" pass. "8", "03" and "x" fail, and the message shows the number
    // as it was sent.
    if (n < 0 || n >= outputs || (number.size() > 1 && number.front() == u'0')) {
        return Invalid(
            QStringLiteral("the card has no output \"%1\" (0 to %2)").arg(number).arg(outputs - 1));
    }
    const std::optional<bool> on = OnOffValue(payload);
    if (!on) return Invalid(QStringLiteral("the payload is not ON nor OFF"));
    MqttCommand c;
    c.kind = MqttCommand::Kind::Output;
    c.output = n;
    c.on = *on;
    return c;
}

std::vector<MqttMessage> DiscoveryMessages(const MqttSettings& settings, int inputs, int outputs,
                                           const QString& version) {
    const MqttTopics topics(settings.prefix);
    const QJsonObject device = Device(settings, version);
    const QString binarySensor = QStringLiteral("binary_sensor");
    const QString switchKind = QStringLiteral("switch");
    std::vector<MqttMessage> messages;
    for (int n = 0; n < inputs; ++n) {
        const QString object = QStringLiteral("input_%1").arg(n);
        messages.push_back({ConfigTopic(settings, binarySensor, object),
                            Entity(settings, topics, device, object,
                                   QStringLiteral("Entrée %1").arg(n), topics.input(n), {})});
    }
    for (int n = 0; n < outputs; ++n) {
        const QString object = QStringLiteral("output_%1").arg(n);
        const QString name = QStringLiteral("Sortie %1").arg(n);
        // With commands on, each output is a switch with a set topic; with commands off, it is a
        // binary_sensor with none.
        const QString shown = settings.commands ? switchKind : binarySensor;
        const QString removed = settings.commands ? binarySensor : switchKind;
        messages.push_back({ConfigTopic(settings, shown, object),
                            Entity(settings, topics, device, object, name, topics.output(n),
                                   settings.commands ? topics.outputSet(n) : QString())});
        // An empty payload on the other component's config topic clears an entity of the other
        // kind left there by the other setting.
        messages.push_back({ConfigTopic(settings, removed, object), {}});
    }
    return messages;
}

}  // namespace bv5

/*
 * Checks the MQTT layer through its public functions. ParseCommand sorts a topic and payload under
 * the prefix into a kind, with an output number and state or a pairs text, and gives a problem
 * text when the command is invalid. OnOff, InputsPayload and DiscoveryMessages build what is
 * published. MqttOutbox keeps one payload per topic for sending. The tests share only the Settings
 * and Json helpers below.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "MqttOutbox.h"
#include "MqttTopics.h"

using namespace bv5;

namespace {

// Discovery settings under prefix "salle/b"; commands decides whether outputs are also published
// as switches, as the switch count check further down expects.
MqttSettings Settings(bool commands) {
    MqttSettings s;
    s.prefix = QStringLiteral("salle/b");
    s.discoveryPrefix = QStringLiteral("homeassistant");
    s.commands = commands;
    return s;
}

// A parse failure is recorded as a non-fatal expectation showing the payload, and the then empty
// object is still returned so the remaining checks run.
QJsonObject Json(const QByteArray& payload) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << payload.constData();
    return doc.object();
}

}  // namespace

TEST(MqttTopics, CommandTopicsAreTakenApart) {
    const MqttTopics topics(QStringLiteral("salle/b"));
    using Kind = MqttCommand::Kind;
    // The output and on columns are compared only for Kind::Output rows; the loop never reads the
    // pairs column.
    struct Case {
        const char* topic;
        QByteArray payload;
        Kind kind;
        int output;
        bool on;
        const char* pairs;
    } cases[] = {
        {"salle/b/output/0/set", "ON", Kind::Output, 0, true, ""},
        {"salle/b/output/15/set", "OFF", Kind::Output, 15, false, ""},
        {"salle/b/output/3/set", "on", Kind::Output, 3, true, ""},
        {"salle/b/output/3/set", "1", Kind::Output, 3, true, ""},
        {"salle/b/output/3/set", " 0\n", Kind::Output, 3, false, ""},
        {"salle/b/output/3/set", "TOGGLE", Kind::Invalid, -1, false, ""},
        {"salle/b/output/3/set", "", Kind::Invalid, -1, false, ""},
        {"salle/b/output/16/set", "ON", Kind::Invalid, -1, false, ""},  // a 16-output card
        {"salle/b/output/03/set", "ON", Kind::Invalid, -1, false, ""},
        {"salle/b/output/-1/set", "ON", Kind::Invalid, -1, false, ""},
        {"salle/b/output/x/set", "ON", Kind::Invalid, -1, false, ""},
        {"salle/b/outputs/set", "A1B0H1", Kind::Outputs, -1, false, "A1B0H1"},
        {"salle/b/outputs/set", "r8u8out:A1", Kind::Outputs, -1, false, "A1"},
        {"salle/b/outputs/set", "A", Kind::Invalid, -1, false, ""},
        {"salle/b/outputs/set", QByteArray(1025, 'A'), Kind::Invalid, -1, false, ""},
        // Topics of the interface that carry no command, and others.
        {"salle/b/output/3", "ON", Kind::NotACommand, -1, false, ""},
        {"salle/b/output//set", "ON", Kind::Invalid, -1, false, ""},
        {"salle/b/inputs", "x", Kind::NotACommand, -1, false, ""},
        {"salle/bb/output/3/set", "ON", Kind::NotACommand, -1, false, ""},
        {"homeassistant/status", "online", Kind::NotACommand, -1, false, ""},
    };
    for (const Case& c : cases) {
        const MqttCommand command =
            ParseCommand(topics, QString::fromLatin1(c.topic), c.payload, 16);
        // Only the first 20 payload bytes go into failure text, so the 1025-byte case stays
        // readable.
        const std::string what = std::string(c.topic) + " " + c.payload.left(20).toStdString();
        EXPECT_EQ(command.kind, c.kind) << what;
        if (c.kind == Kind::Invalid) {
            // Any rejected command must explain itself with a non-empty problem text.
            EXPECT_FALSE(command.problem.isEmpty()) << what;
        }
        if (c.kind != Kind::Output) continue;
        EXPECT_EQ(command.output, c.output) << what;
        EXPECT_EQ(command.on, c.on) << what;
    }
    // As in the "r8u8out:A1" row, the text up to the colon is dropped and the rest kept as pairs,
    // even with an unpaired trailing character.
    const MqttCommand pairs =
        ParseCommand(topics, QStringLiteral("salle/b/outputs/set"), "r8u8out:A1B", 16);
    EXPECT_EQ(pairs.pairs, QStringLiteral("A1B"));  // the odd character is the rules' business
}

TEST(MqttTopics, StatePayloadsAreThoseOfTheProtocol) {
    EXPECT_EQ(OnOff(u'1'), QByteArray("ON"));
    EXPECT_EQ(OnOff(u'0'), QByteArray("OFF"));
    // The inputs payload is the bit string wrapped in the card's tag, unchanged.
    EXPECT_EQ(InputsPayload(QStringLiteral("1001")), QByteArray("<ToolsR8U8In:1001>"));
}

TEST(MqttTopics, DiscoveryDescribesOneDeviceWithAnEntityPerInputAndOutput) {
    for (const bool commands : {false, true}) {
        const MqttSettings s = Settings(commands);
        // Two inputs, three outputs and version "1.0".
        const std::vector<MqttMessage> messages = DiscoveryMessages(s, 2, 3, QStringLiteral("1.0"));
        // Two inputs; three outputs, each shown as one kind and removed as the other.
        ASSERT_EQ(messages.size(), 2U + 3U * 2U);
        int switches = 0;
        int removed = 0;
        QStringList uniqueIds;
        for (const MqttMessage& m : messages) {
            EXPECT_TRUE(m.topic.startsWith(QStringLiteral("homeassistant/")) &&
                        m.topic.endsWith(QStringLiteral("/config")))
                << m.topic.toStdString();
            // Removals have an empty payload and no JSON, so they are counted and skipped before
            // parsing.
            if (m.payload.isEmpty()) {
                ++removed;
                continue;
            }
            const QJsonObject config = Json(m.payload);
            // A switch is told apart by its topic path alone; with commands off none may appear.
            const bool isSwitch = m.topic.startsWith(QStringLiteral("homeassistant/switch/"));
            switches += isSwitch ? 1 : 0;
            const QString state = config.value(QStringLiteral("state_topic")).toString();
            EXPECT_TRUE(state.startsWith(QStringLiteral("salle/b/input/")) ||
                        state.startsWith(QStringLiteral("salle/b/output/")))
                << state.toStdString();
            EXPECT_EQ(config.value(QStringLiteral("payload_on")).toString(), QStringLiteral("ON"));
            EXPECT_EQ(config.value(QStringLiteral("payload_off")).toString(),
                      QStringLiteral("OFF"));
            if (isSwitch) {
                EXPECT_EQ(config.value(QStringLiteral("command_topic")).toString(),
                          state + QStringLiteral("/set"));
                // The switch config must state retain false explicitly, not leave it out.
                EXPECT_EQ(config.value(QStringLiteral("retain")), QJsonValue(false));
            } else {
                EXPECT_FALSE(config.contains(QStringLiteral("command_topic")));
            }
            uniqueIds << config.value(QStringLiteral("unique_id")).toString();
            const QJsonObject device = config.value(QStringLiteral("device")).toObject();
            EXPECT_EQ(device.value(QStringLiteral("identifiers")).toArray(),
                      QJsonArray{QStringLiteral("bv5_salle_b")});
            // Available while the process is online and its card runs.
            const QJsonArray availability = config.value(QStringLiteral("availability")).toArray();
            ASSERT_EQ(availability.size(), 2);
            EXPECT_EQ(availability[0].toObject().value(QStringLiteral("topic")).toString(),
                      QStringLiteral("salle/b/status"));
            EXPECT_EQ(availability[1].toObject().value(QStringLiteral("topic")).toString(),
                      QStringLiteral("salle/b/card"));
            EXPECT_EQ(config.value(QStringLiteral("availability_mode")).toString(),
                      QStringLiteral("all"));
        }
        EXPECT_EQ(switches, commands ? 3 : 0);
        EXPECT_EQ(removed, 3);
        uniqueIds.removeDuplicates();
        // Five distinct ids, one per input and output; the prefix turns into "bv5_salle_b", the
        // same text as the device identifier.
        EXPECT_EQ(uniqueIds.size(), 5);
        EXPECT_TRUE(uniqueIds.contains(QStringLiteral("bv5_salle_b_input_1")));
        EXPECT_TRUE(uniqueIds.contains(QStringLiteral("bv5_salle_b_output_2")));
    }
}

TEST(MqttOutbox, KeepsOneMessagePerTopicWithItsLatestPayload) {
    // set stores the latest payload per topic and marks it; take hands out marked topics one at a
    // time in the order topics were first set.
    MqttOutbox outbox;
    int wakes = 0;
    // The wake callback counts how often set reports something new to send.
    outbox.setWake([&] { ++wakes; });
    outbox.set(QStringLiteral("a"), "1");
    outbox.set(QStringLiteral("b"), "1");
    for (int i = 0; i < 1000; ++i) outbox.set(QStringLiteral("a"), QByteArray::number(i));
    // A thousand more sets on "a" still leave two topics, each marked once.
    EXPECT_EQ(outbox.topics(), 2U);
    EXPECT_EQ(outbox.marked(), 2U);
    MqttOutbox::Message m;
    ASSERT_TRUE(outbox.take(m));
    EXPECT_EQ(m.topic, QStringLiteral("a"));
    // Only the last of the repeated payloads survives.
    EXPECT_EQ(m.payload, QByteArray("999"));
    ASSERT_TRUE(outbox.take(m));
    EXPECT_EQ(m.topic, QStringLiteral("b"));
    EXPECT_FALSE(outbox.take(m));

    // The same payload again is nothing new; a new one is marked again.
    wakes = 0;
    outbox.set(QStringLiteral("b"), "1");
    // Setting an unchanged payload neither marks the topic nor calls the wake callback.
    EXPECT_FALSE(outbox.take(m));
    EXPECT_EQ(wakes, 0);
    // A changed payload marks the topic again and calls the wake callback once.
    outbox.set(QStringLiteral("b"), "2");
    EXPECT_EQ(wakes, 1);
    ASSERT_TRUE(outbox.take(m));
    EXPECT_EQ(m.payload, QByteArray("2"));

    // A new connection gets everything, in the order topics came.
    outbox.markAll();
    QStringList order;
    while (outbox.take(m)) order << m.topic;
    EXPECT_EQ(order, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}

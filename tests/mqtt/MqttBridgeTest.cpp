// The bridge and its connection against a real broker: Debian's mosquitto,
// started by each test on a free loopback port, and a client of the tests'
// own on it (MqttProbe) as the automation system.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <mutex>

#include "MosquittoBroker.h"
#include "MqttBridge.h"
#include "MqttProbe.h"
#include "WaitFor.h"

using namespace bv5;
using namespace bv5::test;

namespace {

// The lines of category bv5.mqtt, from whatever thread logs them.
class MqttLog {
  public:
    MqttLog() {
        current() = this;
        previous_ = qInstallMessageHandler(&Handle);
    }
    ~MqttLog() {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    QStringList lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    QStringList warnings() const {
        std::lock_guard lock(mutex_);
        return warnings_;
    }

  private:
    static MqttLog*& current() {
        static MqttLog* log = nullptr;
        return log;
    }
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        MqttLog* self = current();
        if (self != nullptr && context.category != nullptr &&
            qstrcmp(context.category, "bv5.mqtt") == 0) {
            std::lock_guard lock(self->mutex_);
            self->lines_ << text;
            if (type == QtWarningMsg) self->warnings_ << text;
        }
        if (self != nullptr && self->previous_ != nullptr) self->previous_(type, context, text);
    }
    mutable std::mutex mutex_;
    QStringList lines_;
    QStringList warnings_;
    QtMessageHandler previous_ = nullptr;
};

const QString kPrefix = QStringLiteral("salle/b");

MqttSettings SettingsFor(const MosquittoBroker& broker, bool commands = false) {
    MqttSettings s;
    s.host = broker.address();
    s.port = broker.port();
    s.prefix = kPrefix;
    s.clientId = QStringLiteral("bv5-test-%1").arg(::getpid());
    s.keepaliveSeconds = 5;
    s.discovery = true;
    s.discoveryPrefix = QStringLiteral("homeassistant");
    s.commands = commands;
    return s;
}

const MqttView kView{QStringLiteral("running"), QStringLiteral("1001"), QStringLiteral("010")};
// The messages of kView: status, card, 4 + 3 discovery configs and 3 removals
// (the switches, commands off), the input word, 4 inputs, 3 outputs.
constexpr long long kPublished = 20;

// Every retained topic the bridge publishes for kView, with its payload
// (discovery as its topics only).
std::map<QString, QByteArray> ExpectedState() {
    return {
        {kPrefix + QStringLiteral("/status"), "online"},
        {kPrefix + QStringLiteral("/card"), "running"},
        {kPrefix + QStringLiteral("/inputs"), "<ToolsR8U8In:1001>"},
        {kPrefix + QStringLiteral("/input/0"), "ON"},
        {kPrefix + QStringLiteral("/input/1"), "OFF"},
        {kPrefix + QStringLiteral("/input/2"), "OFF"},
        {kPrefix + QStringLiteral("/input/3"), "ON"},
        {kPrefix + QStringLiteral("/output/0"), "OFF"},
        {kPrefix + QStringLiteral("/output/1"), "ON"},
        {kPrefix + QStringLiteral("/output/2"), "OFF"},
    };
}

// Whether the probe holds every expected topic, retained, with its payload,
// and a discovery config for each input and output.
bool HoldsEverything(const MqttProbe& probe, int configs = 7) {
    const auto latest = probe.latest();
    for (const auto& [topic, payload] : ExpectedState()) {
        const auto found = latest.find(topic);
        if (found == latest.end() || found->second != payload) return false;
    }
    int seen = 0;
    for (const auto& m : probe.messages()) {
        if (!m.retained) return false;
        if (m.topic.startsWith(QStringLiteral("homeassistant/")) && !m.payload.isEmpty()) ++seen;
    }
    return seen >= configs;
}

// Whether the last payload of every expected topic and the discovery configs
// reached the probe, retained or live.
bool HasLatest(const MqttProbe& probe, int configs = 7) {
    const auto latest = probe.latest();
    for (const auto& [topic, payload] : ExpectedState()) {
        const auto found = latest.find(topic);
        if (found == latest.end() || found->second != payload) return false;
    }
    int seen = 0;
    for (const auto& [topic, payload] : latest) {
        if (topic.startsWith(QStringLiteral("homeassistant/")) && !payload.isEmpty()) ++seen;
    }
    return seen >= configs;
}

// Waits until the broker has taken everything the program published: a
// witness subscribed now sees the last payload of each topic.
bool BrokerHoldsEverything(const MosquittoBroker& broker) {
    MqttProbe witness;
    return witness.connect(broker.address(), broker.port()) &&
           WaitFor([&] { return HasLatest(witness); }, 5000);
}

struct BridgeFixture {
    std::unique_ptr<MqttBridge> bridge;
    QStringList commands;

    void make(const MqttSettings& s) {
        bridge = std::make_unique<MqttBridge>(s, QStringLiteral("test"));
        QObject::connect(bridge.get(), &MqttBridge::command, bridge.get(),
                         [this](const QString& text) { commands << text; });
    }
    bool connected() const { return bridge->status().link.connected; }
};

}  // namespace

TEST(MqttBridge, ALateSubscriberGetsAvailabilityCardInputsAndOutputsAtOnce) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    BridgeFixture f;
    f.make(SettingsFor(broker));
    f.bridge->show(kView);
    f.bridge->start();
    ASSERT_TRUE(BrokerHoldsEverything(broker));

    MqttProbe probe;
    ASSERT_TRUE(probe.connect(broker.address(), broker.port()));
    // The broker hands the retained messages over with the subscription.
    EXPECT_TRUE(WaitFor([&] { return HoldsEverything(probe); }, 1000));
    for (const auto& [topic, payload] : ExpectedState()) {
        EXPECT_EQ(probe.latest()[topic], payload) << topic.toStdString();
    }
    // A change is published at once, retained.
    f.bridge->show({QStringLiteral("away"), QStringLiteral("1000"), QStringLiteral("010")});
    EXPECT_TRUE(probe.waitFor(kPrefix + QStringLiteral("/input/3"), "OFF", 2000));
    EXPECT_TRUE(probe.waitFor(kPrefix + QStringLiteral("/card"), "away", 2000));
    EXPECT_TRUE(probe.waitFor(kPrefix + QStringLiteral("/inputs"), "<ToolsR8U8In:1000>", 2000));

    // A clean stop says offline itself (the broker drops the will then).
    f.bridge->stop();
    EXPECT_TRUE(probe.waitFor(kPrefix + QStringLiteral("/status"), "offline", 2000));
}

TEST(MqttBridge, EverythingIsRetainedAgainWithinTwoSecondsOfEachBrokerRestart) {
    MosquittoBroker broker;  // no persistence: a restart loses every retained message
    ASSERT_TRUE(broker.start());
    MqttLog log;
    BridgeFixture f;
    f.make(SettingsFor(broker));
    f.bridge->show(kView);
    f.bridge->start();
    ASSERT_TRUE(WaitFor([&] { return f.connected(); }, 5000));

    constexpr int kRestarts = 20;
    int restored = 0;
    qint64 worstMs = 0;
    for (int i = 0; i < kRestarts; ++i) {
        ASSERT_TRUE(broker.restart());
        QElapsedTimer since;
        since.start();
        MqttProbe probe;
        ASSERT_TRUE(probe.connect(broker.address(), broker.port()));
        // Subscribed while the broker was still empty or later: the messages
        // come as the program publishes them, or retained with the subscription.
        const bool ok = WaitFor([&] { return HasLatest(probe); }, 2000);
        worstMs = std::max(worstMs, since.elapsed());
        restored += ok ? 1 : 0;
        // And a subscriber that comes afterwards finds it all retained.
        MqttProbe late;
        ASSERT_TRUE(late.connect(broker.address(), broker.port()));
        EXPECT_TRUE(WaitFor([&] { return HoldsEverything(late); }, 1000)) << "restart " << i;
    }
    EXPECT_EQ(restored, kRestarts) << "worst " << worstMs << " ms";
    std::printf("broker restarts: %d of %d restored within 2 s, worst %lld ms\n", restored,
                kRestarts, static_cast<long long>(worstMs));
    EXPECT_EQ(f.bridge->status().link.reconnects, kRestarts);
    // One line when the connection went; the restarts that followed are counted.
    EXPECT_EQ(log.warnings().size(), 1) << log.lines().join(u'\n').toStdString();
}

TEST(MqttBridge, ARetainedCommandIsNeverAppliedAtStartNorAtAnyReconnect) {
    MosquittoBroker broker;
    MosquittoBroker::Options options;
    options.persistence = true;  // the retained commands outlive the restarts
    ASSERT_TRUE(broker.start(options));
    MqttProbe publisher;
    ASSERT_TRUE(publisher.connect(broker.address(), broker.port(), {}));
    publisher.publish(kPrefix + QStringLiteral("/output/1/set"), "ON", true);
    publisher.publish(kPrefix + QStringLiteral("/outputs/set"), "A1C1", true);
    publisher.disconnect();

    MqttLog log;
    BridgeFixture f;
    f.make(SettingsFor(broker, true));
    f.bridge->show(kView);
    f.bridge->start();
    ASSERT_TRUE(WaitFor([&] { return f.bridge->status().refusedRetained == 2; }, 5000));

    constexpr int kReconnects = 20;
    for (int i = 1; i <= kReconnects; ++i) {
        ASSERT_TRUE(broker.restart());
        ASSERT_TRUE(
            WaitFor([&] { return f.bridge->status().refusedRetained == 2 * (i + 1); }, 5000))
            << "reconnect " << i << ": " << f.bridge->status().refusedRetained;
    }
    EXPECT_TRUE(f.commands.isEmpty()) << f.commands.join(u' ').toStdString();
    // Logged once per topic.
    EXPECT_EQ(log.lines().filter(QStringLiteral("retained")).size(), 2)
        << log.lines().join(u'\n').toStdString();

    // The same command published live is applied.
    ASSERT_TRUE(publisher.connect(broker.address(), broker.port(), {}));
    publisher.publish(kPrefix + QStringLiteral("/output/1/set"), "ON", false);
    EXPECT_TRUE(WaitFor([&] { return f.commands.size() == 1; }, 2000));
    EXPECT_EQ(f.commands, QStringList{QStringLiteral("Sortie:1=1")});
}

TEST(MqttBridge, CommandsOffIgnoresAndCountsEverySet) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    MqttLog log;
    BridgeFixture f;
    f.make(SettingsFor(broker, false));
    f.bridge->show(kView);
    f.bridge->start();
    ASSERT_TRUE(WaitFor([&] { return f.connected(); }, 5000));
    MqttProbe publisher;
    ASSERT_TRUE(publisher.connect(broker.address(), broker.port(), {}));
    // The broker has what the bridge published, and so its subscriptions.
    ASSERT_TRUE(BrokerHoldsEverything(broker));
    for (int i = 0; i < 5; ++i) {
        publisher.publish(kPrefix + QStringLiteral("/output/0/set"), "ON", false);
    }
    publisher.publish(kPrefix + QStringLiteral("/outputs/set"), "A1", false);
    EXPECT_TRUE(WaitFor([&] { return f.bridge->status().ignoredOff == 6; }, 3000))
        << f.bridge->status().ignoredOff;
    EXPECT_TRUE(f.commands.isEmpty());
    EXPECT_EQ(log.lines().filter(QStringLiteral("commands are off")).size(), 1);
}

TEST(MqttBridge, UnreadableCommandsAreRefusedAndCounted) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    BridgeFixture f;
    f.make(SettingsFor(broker, true));
    f.bridge->show(kView);  // three outputs
    f.bridge->start();
    ASSERT_TRUE(BrokerHoldsEverything(broker));
    MqttProbe publisher;
    ASSERT_TRUE(publisher.connect(broker.address(), broker.port(), {}));
    publisher.publish(kPrefix + QStringLiteral("/output/3/set"), "ON", false);  // no output 3
    publisher.publish(kPrefix + QStringLiteral("/output/0/set"), "TOGGLE", false);
    publisher.publish(kPrefix + QStringLiteral("/output/2/set"), "OFF", false);
    publisher.publish(kPrefix + QStringLiteral("/outputs/set"), "R8U8Out:A1B0", false);
    ASSERT_TRUE(WaitFor([&] { return f.commands.size() == 2; }, 3000));
    EXPECT_EQ(f.commands,
              (QStringList{QStringLiteral("Sortie:2=0"), QStringLiteral("R8U8Out:A1B0")}));
    EXPECT_EQ(f.bridge->status().invalid, 2);
}

TEST(MqttBridge, TheAutomationSystemsBirthBringsDiscoveryAndStateAgain) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    BridgeFixture f;
    f.make(SettingsFor(broker));
    f.bridge->show(kView);
    f.bridge->start();
    ASSERT_TRUE(BrokerHoldsEverything(broker));
    MqttProbe system;
    ASSERT_TRUE(system.connect(
        broker.address(), broker.port(),
        {kPrefix + QStringLiteral("/#"), QStringLiteral("homeassistant/+/+/+/config")}));
    ASSERT_TRUE(WaitFor([&] { return HoldsEverything(system); }, 2000));
    system.clear();
    system.publish(QStringLiteral("homeassistant/status"), "online", false);
    // After a short delay: everything again, live (not replayed).
    ASSERT_TRUE(WaitFor([&] { return system.messages().size() >= 17; }, 3000))
        << system.messages().size();
    const auto messages = system.messages();
    const auto configs = std::count_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.topic.endsWith(QStringLiteral("/config")) && !m.payload.isEmpty();
    });
    EXPECT_EQ(configs, 7);
    EXPECT_EQ(system.latest()[kPrefix + QStringLiteral("/input/0")], QByteArray("ON"));
}

TEST(MqttBridge, AWrongPasswordIsOneClearLineAndRetriesBackOff) {
    MosquittoBroker broker;
    MosquittoBroker::Options options;
    options.user = QStringLiteral("bv5");
    options.password = QStringLiteral("right");
    ASSERT_TRUE(broker.start(options));
    MqttLog log;
    BridgeFixture f;
    MqttSettings s = SettingsFor(broker);
    s.user = QStringLiteral("bv5");
    s.password = "wrong";
    f.make(s);
    f.bridge->show(kView);
    f.bridge->start();
    WaitFor([] { return false; }, 3500);
    const int attempts = broker.connections();
    // 0.25 s doubling, each cut by up to half: at most 6 attempts in 3.5 s
    // (a retry every 0.25 s would make 14); and it does retry.
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 6);
    EXPECT_FALSE(f.connected());
    ASSERT_EQ(log.warnings().size(), 1) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(log.warnings().first().contains(QStringLiteral("not authorised")))
        << log.warnings().first().toStdString();
    EXPECT_FALSE(log.lines().join(u'\n').contains(QStringLiteral("wrong")));
    f.bridge->stop();

    // The right one connects.
    s.password = "right";
    f.make(s);
    f.bridge->start();
    EXPECT_TRUE(WaitFor([&] { return f.connected(); }, 5000));
}

TEST(MqttBridge, AWrongCertificateAuthorityIsOneClearLine) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TestCertificates right;
    TestCertificates other;
    ASSERT_TRUE(right.make(dir.path(), QStringLiteral("right")));
    ASSERT_TRUE(other.make(dir.path(), QStringLiteral("other")));
    MosquittoBroker broker;
    MosquittoBroker::Options options;
    options.certFile = right.certFile;
    options.keyFile = right.keyFile;
    ASSERT_TRUE(broker.start(options));

    MqttLog log;
    BridgeFixture f;
    MqttSettings s = SettingsFor(broker);
    s.tls = true;
    s.caFile = other.caFile;
    f.make(s);
    f.bridge->show(kView);
    f.bridge->start();
    WaitFor([] { return false; }, 2000);
    EXPECT_FALSE(f.connected());
    ASSERT_EQ(log.warnings().size(), 1) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(log.warnings().first().contains(QStringLiteral("certificate verify failed")))
        << log.warnings().first().toStdString();
    f.bridge->stop();

    s.caFile = right.caFile;
    f.make(s);
    f.bridge->show(kView);
    f.bridge->start();
    // The whole state goes through.
    EXPECT_TRUE(WaitFor([&] { return f.bridge->status().link.published >= kPublished; }, 5000));
}

TEST(MqttBridge, ABrokerThatNeverAnswersIsLeftAndTheStopIsPrompt) {
    // Accepts the TCP connection, reads, never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    std::vector<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&] {
        while (QTcpSocket* s = silent.nextPendingConnection()) held.push_back(s);
    });
    MqttLog log;
    MqttSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = silent.serverPort();
    s.prefix = kPrefix;
    s.clientId = QStringLiteral("bv5-silent");
    s.keepaliveSeconds = 5;
    s.discoveryPrefix = QStringLiteral("homeassistant");
    BridgeFixture f;
    f.make(s);
    f.bridge->show(kView);
    f.bridge->start();
    // The attempt is given up after the keepalive, once, and tried again.
    ASSERT_TRUE(WaitFor([&] { return !log.warnings().isEmpty(); }, 7000));
    EXPECT_TRUE(log.warnings().first().contains(QStringLiteral("no answer")))
        << log.warnings().first().toStdString();
    ASSERT_TRUE(WaitFor([&] { return held.size() >= 2; }, 3000));
    QElapsedTimer stop;
    stop.start();
    f.bridge->stop();
    EXPECT_LT(stop.elapsed(), 200);
}

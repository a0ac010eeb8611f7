// The built program with an [MQTT] section, against a real broker (Debian's
// mosquitto, one per test) and the tests' own MQTT client as the automation
// system; the card is the simulated one, driven through its shared state.

#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <fstream>
#include <memory>
#include <sstream>

#include "MosquittoBroker.h"
#include "MqttProbe.h"
#include "NetworkNamespace.h"
#include "ProgramUnderTest.h"
#include "SimState.h"
#include "WaitFor.h"

using namespace bv5::test;

namespace {

const QString kPrefix = QStringLiteral("salle/b");
QString Topic(const char* rest) {
    return kPrefix + u'/' + QString::fromLatin1(rest);
}

// Extra keys in more follow Keepalive=5 and must each end with their own CRLF, as
// "Commandes=1\r\n". The 5 s keepalive is the figure ACutLinkIsOfflineWithinTheKeepalive builds
// its wait bound from.
QByteArray MqttSection(const QString& url, const QByteArray& more = {}) {
    return "[MQTT]\r\nServeur=" + url.toUtf8() + "\r\nPrefixe=" + kPrefix.toUtf8() +
           "\r\nKeepalive=5\r\n" + more;
}

// Processor time of a process so far (utime + stime), in clock ticks.
long long CpuTicks(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or parentheses, so fields are counted
    // from the last ')'. An unreadable stat file leaves text empty and the function returns -1.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // close + 2 skips ") ", so the first field read is the state and utime and stime come right
    // after the eleven skipped.
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
    long long utime = 0;
    long long stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

// Each test gets a fresh ProgramUnderTest. card stays null until start() has opened the shared
// state, so cardWrites, outputs and card-> calls belong after start.
class MqttProgramTest : public ::testing::Test {
  protected:
    // A program that is not ready fails every test here before any broker is started.
    void SetUp() override { ASSERT_TRUE(program.ready()); }

    // Starts the program with these sections and waits for its start line and
    // its card's shared state.
    void start(const QByteArray& sections, const QStringList& arguments = {}) {
        program.writeSettings(sections);
        program.start(arguments);
        ASSERT_TRUE(program.waitForStartLine()) << program.log().toStdString();
        ASSERT_TRUE(WaitFor(
            [&] {
                // The shared state need not exist yet when the start line appears, so Open with
                // Access::Existing is retried until it returns non-null or 5 s pass.
                card = bv5::SimState::Open(program.simDir(), bv5::SimState::Access::Existing);
                return card != nullptr;
            },
            5000));
    }
    // The card's writes to output port 0 so far.
    int cardWrites() const {
        int n = 0;
        // Each log line mentioning WriteDO adds one, so the count only grows; tests compare it
        // with a count saved earlier.
        for (const std::string& line : card->log()) n += line.find("WriteDO") != std::string::npos;
        return n;
    }
    // An absent output reads as 0xFFFFFFFF, so a missing value never passes for the 0 a test
    // expects.
    std::uint32_t outputs() const { return card->output(0, 0).value_or(0xFFFFFFFF); }
    // With no "mqtt" key this is an empty object, whose "connected" reads false and whose counters
    // read 0.
    QJsonObject mqttStatus() const {
        return program.statusJson().value(QStringLiteral("mqtt")).toObject();
    }

    ProgramUnderTest program;
    std::unique_ptr<bv5::SimState> card;
};

}  // namespace

TEST_F(MqttProgramTest, ALateSubscriberGetsTheWholeStateRetainedAndChangesFollow) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    start(MqttSection(broker.url()), {QStringLiteral("--reactive")});
    // 0x9 sets bits 0 and 3, which is why input/0 and input/3 must read ON and the inputs word
    // shows a 1 in its first and fourth places.
    card->setInput(0, 0, 0x9);
    ASSERT_TRUE(
        WaitFor([&] { return mqttStatus().value(QStringLiteral("connected")).toBool(); }, 5000));

    // The probe subscribes only after the program is connected, so all it first receives is
    // retained, which the loop over messages() checks.
    MqttProbe probe;
    ASSERT_TRUE(probe.connect(broker.address(), broker.port(), {kPrefix + QStringLiteral("/#")}));
    ASSERT_TRUE(probe.waitFor(Topic("inputs"), "<ToolsR8U8In:1001000000000000>", 3000))
        << program.log().toStdString();
    const auto latest = probe.latest();
    EXPECT_EQ(latest.at(Topic("status")), QByteArray("online"));
    EXPECT_EQ(latest.at(Topic("card")), QByteArray("running"));
    for (int n = 0; n < 16; ++n) {
        const QString i = kPrefix + QStringLiteral("/input/%1").arg(n);
        const QString o = kPrefix + QStringLiteral("/output/%1").arg(n);
        ASSERT_TRUE(latest.count(i) == 1 && latest.count(o) == 1) << n;
        EXPECT_EQ(latest.at(i), QByteArray(n == 0 || n == 3 ? "ON" : "OFF")) << n;
        EXPECT_EQ(latest.at(o), QByteArray("OFF")) << n;
    }
    for (const auto& m : probe.messages()) EXPECT_TRUE(m.retained) << m.topic.toStdString();

    // Changes follow: an input, and an output switched by a UDP command.
    card->setInput(0, 0, 0x8);
    EXPECT_TRUE(probe.waitFor(Topic("input/0"), "OFF", 2000));
    // The letter picks the output, as A for 0 and C for 2, so this switches output 2 on.
    program.send("R8U8Out:C1");
    EXPECT_TRUE(probe.waitFor(Topic("output/2"), "ON", 2000));
    // A card whose reads fail is away.
    card->setReadResult(0, 1);
    EXPECT_TRUE(probe.waitFor(Topic("card"), "away", 3000));
    // Stopped by the system, it says offline itself.
    EXPECT_EQ(program.stop(), 0);
    EXPECT_TRUE(probe.waitFor(Topic("status"), "offline", 1000));
}

TEST_F(MqttProgramTest, ACommandMeetsTheRulesOfAUdpCommand) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    // Commands are on. Impulsion_5=300 makes output 5 a pulse and Verrouillage_A=0+1 interlocks
    // outputs 0 and 1. Traced: output 0 on gives 0x1, output 1 on gives 0x2, F1 gives 0x22, then
    // the pulse ends at 0x2, three commands in all.
    start(MqttSection(broker.url(), "Commandes=1\r\n") +
              "[Sorties]\r\nImpulsion_5=300\r\nVerrouillage_A=0+1\r\n",
          {QStringLiteral("--reactive")});
    MqttProbe probe;
    ASSERT_TRUE(probe.connect(broker.address(), broker.port(), {kPrefix + QStringLiteral("/#")}));
    // Waiting for output/15 ensures the initial state is published before any command is sent.
    ASSERT_TRUE(probe.waitFor(Topic("output/15"), "OFF", 5000));

    probe.publish(Topic("output/0/set"), "ON", false);
    ASSERT_TRUE(card->waitOutput(0, 0, 0x1, 2000)) << program.log().toStdString();
    // Interlocked with output 0: switched off as output 1 goes on.
    probe.publish(Topic("output/1/set"), "ON", false);
    ASSERT_TRUE(card->waitOutput(0, 0, 0x2, 2000));
    // A pulse ends by itself.
    probe.publish(Topic("outputs/set"), "F1", false);
    ASSERT_TRUE(card->waitOutput(0, 0, 0x22, 2000));
    EXPECT_TRUE(card->waitOutput(0, 0, 0x2, 2000));
    EXPECT_TRUE(probe.waitFor(Topic("output/5"), "OFF", 2000));
    EXPECT_EQ(mqttStatus().value(QStringLiteral("commands")).toInteger(), 3);
}

TEST_F(MqttProgramTest, ARetainedSetPresentAtStartAndAtEveryReconnectNeverWritesTheCard) {
    MosquittoBroker broker;
    MosquittoBroker::Options options;
    options.persistence = true;  // the retained commands outlive the restarts
    ASSERT_TRUE(broker.start(options));
    MqttProbe probe;
    // With an empty subscription list the probe only publishes the two retained commands.
    ASSERT_TRUE(probe.connect(broker.address(), broker.port(), {}));
    probe.publish(Topic("output/3/set"), "ON", true);
    probe.publish(Topic("outputs/set"), "A1B1", true);
    probe.disconnect();

    start(MqttSection(broker.url(), "Commandes=1\r\n"), {QStringLiteral("--reactive")});
    ASSERT_TRUE(WaitFor(
        [&] { return mqttStatus().value(QStringLiteral("refused_retained")).toInteger() == 2; },
        5000))
        << program.log().toStdString();
    // Each connection brings both retained commands, so refused_retained is 2 after start and 2 *
    // (i + 1) after reconnect i, e.g. 8 after the third.
    const int writesAtStart = cardWrites();
    constexpr int kReconnects = 20;
    int clean = 0;
    for (int i = 1; i <= kReconnects; ++i) {
        ASSERT_TRUE(broker.restart());
        ASSERT_TRUE(WaitFor(
            [&] {
                return mqttStatus().value(QStringLiteral("refused_retained")).toInteger() ==
                       2 * (i + 1);
            },
            5000))
            << "reconnect " << i;
        // A reconnect counts as clean only if no WriteDO was added since start and all outputs are
        // still 0.
        clean += cardWrites() == writesAtStart && outputs() == 0 ? 1 : 0;
    }
    EXPECT_EQ(clean, kReconnects);
    EXPECT_EQ(mqttStatus().value(QStringLiteral("reconnects")).toInteger(), kReconnects);
    // Over 21 connections only two log lines mention retained, so a refusal is not logged again at
    // each reconnect.
    EXPECT_EQ(program.logLines(QStringLiteral("retained")).size(), 2)
        << program.log().toStdString();
}

TEST_F(MqttProgramTest, KilledTheProgramIsOfflineWithinASecond) {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    start(MqttSection(broker.url()));
    MqttProbe probe;
    ASSERT_TRUE(probe.connect(broker.address(), broker.port(), {Topic("status")}));
    ASSERT_TRUE(probe.waitFor(Topic("status"), "online", 5000));
    QElapsedTimer since;
    since.start();
    // SIGKILL leaves the program no chance to publish, so the offline the probe sees has to come
    // from the broker.
    program.signal(SIGKILL);
    EXPECT_TRUE(probe.waitFor(Topic("status"), "offline", 1000)) << since.elapsed() << " ms";
    std::printf("SIGKILL -> offline at a subscriber: %lld ms\n",
                static_cast<long long>(since.elapsed()));
}

TEST_F(MqttProgramTest, ACutLinkIsOfflineWithinTheKeepalive) {
    NetworkNamespace ns;
    // Without a namespace the test is skipped rather than failed.
    if (!ns.made())
        GTEST_SKIP() << "no network namespace for the link cut: " << ns.why().toStdString();
    MosquittoBroker broker;
    MosquittoBroker::Options options;
    options.address =
        QStringLiteral("0.0.0.0");  // the probe on loopback, the program through the pair
    ASSERT_TRUE(broker.start(options));
    // The program reaches the broker through the namespace pair's host address, while the probe
    // uses loopback.
    const QString url = QStringLiteral("mqtt://%1:%2").arg(ns.hostAddress()).arg(broker.port());
    program.writeSettings(MqttSection(url));
    QProcess inside;
    // The program runs inside the namespace in the test's own QProcess, which is why the test
    // kills and reaps it at the end.
    program.start(inside, ns.execProgram(), ns.execArguments(program.program(), {}));
    MqttProbe probe;
    ASSERT_TRUE(probe.connect(QStringLiteral("127.0.0.1"), broker.port(), {Topic("status")}));
    ASSERT_TRUE(probe.waitFor(Topic("status"), "online", 10000))
        << QString::fromUtf8(inside.readAllStandardError()).toStdString();
    ASSERT_TRUE(ns.cut());
    QElapsedTimer since;
    since.start();
    // The broker declares a client gone 1.5 keepalives after its last word;
    // Debian 12's mosquitto (2.0.11) looks for such clients only every 6 s.
    constexpr int kKeepaliveMs = 5000;
    constexpr int kBrokerSweepMs = 6000;
    // The bound is 5000 * 3 / 2 + 1000 + 6000 = 14500 ms.
    const bool offline =
        probe.waitFor(Topic("status"), "offline", kKeepaliveMs * 3 / 2 + 1000 + kBrokerSweepMs);
    std::printf("link cut -> offline at a subscriber: %lld ms (keepalive 5 s)\n",
                static_cast<long long>(since.elapsed()));
    EXPECT_TRUE(offline);
    inside.kill();
    inside.waitForFinished(5000);
}

TEST_F(MqttProgramTest, ASilentOrTricklingBrokerHoldsUpNothing) {
    // Both accept the connection. The silent one never answers; the
    // trickling one sends its answer a byte every half second, then reads
    // nothing more, so that what the program sends piles up.
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickling broker" : "silent broker");
        // Each broker kind gets its own program, settings and fake server rather than the
        // fixture's.
        ProgramUnderTest run;
        ASSERT_TRUE(run.ready());
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        std::vector<std::unique_ptr<QTcpSocket>> held;
        std::vector<std::unique_ptr<QTimer>> timers;
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                held.emplace_back(s);
                // A one-byte read buffer makes this side read almost nothing, so what the program
                // sends is left to pile up.
                s->setReadBufferSize(1);
                if (!trickle) continue;
                auto timer = std::make_unique<QTimer>();
                // sent is shared between copies of the lambda and counts bytes already sent; after
                // the fourth the timer goes on firing but writes nothing, so the answer takes 2 s.
                auto sent = std::make_shared<int>(0);
                QObject::connect(timer.get(), &QTimer::timeout, s, [s, sent] {
                    static const char kConnack[] = {0x20, 0x02, 0x00, 0x00};
                    if (*sent < 4) s->write(&kConnack[(*sent)++], 1);
                });
                timer->start(500);
                timers.push_back(std::move(timer));
            }
        });
        QUdpSocket receiver;
        // The receiver is the program's response address Adresse_0, where input changes are sent
        // over UDP.
        ASSERT_TRUE(receiver.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
        run.writeSettings(
            MqttSection(QStringLiteral("mqtt://127.0.0.1:%1").arg(server.serverPort())) +
            "[Reponse]\r\nAdresse_0=127.0.0.3\r\nPort_0=" +
            QByteArray::number(receiver.localPort()) + "\r\n");
        run.start({QStringLiteral("--reactive")});
        ASSERT_TRUE(run.waitForStartLine());
        std::unique_ptr<bv5::SimState> sim;
        ASSERT_TRUE(WaitFor(
            [&] {
                sim = bv5::SimState::Open(run.simDir(), bv5::SimState::Access::Existing);
                return sim != nullptr;
            },
            5000));
        // Checks start only once the program holds a connection to the fake server.
        ASSERT_TRUE(WaitFor([&] { return !held.empty(); }, 5000));

        // Every UDP command is written and every input change notified as
        // without MQTT: none waits on the broker (a generous bound catches a
        // held cycle; bench_mqtt measures the figures).
        int late = 0;
        for (int i = 1; i <= 20; ++i) {
            // Odd i sends A1 and expects word 1, even i sends A0 and expects 0; setting the input
            // to i changes it each round so a notification is always due.
            const std::uint32_t word = i % 2 == 0 ? 0 : 1;
            run.send(word == 1 ? "R8U8Out:A1" : "R8U8Out:A0");
            late += sim->waitOutput(0, 0, word, 500) ? 0 : 1;
            sim->setInput(0, 0, static_cast<std::uint32_t>(i));
            const bool notified = WaitFor(
                [&] {
                    // Other datagrams are drained and skipped; the wait ends on the first one
                    // starting with "<ToolsR8U8In:".
                    while (receiver.hasPendingDatagrams()) {
                        if (receiver.receiveDatagram().data().startsWith("<ToolsR8U8In:"))
                            return true;
                    }
                    return false;
                },
                500);
            late += notified ? 0 : 1;
        }
        EXPECT_EQ(late, 0);

        // Idle: the MQTT thread waits, it does not spin (a spinning thread
        // would take a whole core; bench_mqtt measures the figure).
        const qint64 pid = run.process().processId();
        const long long before = CpuTicks(pid);
        QElapsedTimer idle;
        idle.start();
        WaitFor([] { return false; }, 4000);
        const long long ticks = CpuTicks(pid) - before;
        // Ticks over the clock rate give CPU seconds, divided by elapsed seconds; e.g. 8 ticks at
        // 100 per second over 4 s is 2 %, which already fails the bound.
        const double percent = 100.0 * static_cast<double>(ticks) / ::sysconf(_SC_CLK_TCK) /
                               (static_cast<double>(idle.elapsed()) / 1000.0);
        EXPECT_LT(percent, 2.0) << ticks << " ticks";

        // SIGTERM ends it at once.
        QElapsedTimer stop;
        stop.start();
        EXPECT_EQ(run.stop(), 0);
        EXPECT_LT(stop.elapsed(), 2000);
        std::printf("%s: idle %.2f %% of a core, SIGTERM -> exit %lld ms\n",
                    trickle ? "trickling broker" : "silent broker", percent,
                    static_cast<long long>(stop.elapsed()));
    }
}

TEST_F(MqttProgramTest, ABadValueIsOneLineAndTheProgramRunsWithoutMqtt) {
    // Keepalive=2 is below the range the settings accept, so the program logs one [MQTT] line
    // naming the key and starts with no MQTT at all; the server port is never tried.
    start("[MQTT]\r\nServeur=mqtt://127.0.0.1:1\r\nKeepalive=2\r\n");
    const QStringList lines = program.logLines(QStringLiteral("[MQTT]"));
    ASSERT_EQ(lines.size(), 1) << program.log().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("Keepalive=2")))
        << lines.first().toStdString();
    EXPECT_TRUE(program.logLines(QStringLiteral("bv5.mqtt")).isEmpty())
        << program.log().toStdString();
    EXPECT_FALSE(program.statusJson().contains(QStringLiteral("mqtt")));
    // And it runs: a command switches an output.
    program.send("R8U8Out:A1");
    EXPECT_TRUE(card->waitOutput(0, 0, 0x1, 3000));
}

TEST_F(MqttProgramTest, StatusShowsTheLinkAndNeverThePassword) {
    MosquittoBroker broker;
    MosquittoBroker::Options options;
    options.user = QStringLiteral("bv5");
    options.password = QStringLiteral("s3cr3t-pw");
    ASSERT_TRUE(broker.start(options));
    // The password is only in this file, so any "s3cr3t" in the status or log could only have come
    // from reading it.
    QFile password(program.root() + QStringLiteral("/mqtt-password"));
    ASSERT_TRUE(password.open(QIODevice::WriteOnly));
    password.write("s3cr3t-pw\n");
    password.close();
    start(MqttSection(broker.url(), "Utilisateur=bv5\r\nFichierMotDePasse=" +
                                        password.fileName().toUtf8() + "\r\n"));
    ASSERT_TRUE(
        WaitFor([&] { return mqttStatus().value(QStringLiteral("connected")).toBool(); }, 5000))
        << program.log().toStdString();
    const QJsonObject mqtt = mqttStatus();
    EXPECT_EQ(mqtt.value(QStringLiteral("broker")).toString(), broker.url());
    EXPECT_FALSE(mqtt.value(QStringLiteral("connected_since")).toString().isEmpty());
    // At least status, card, 16 inputs, 16 outputs and the inputs word, 35 in all, must have been
    // published.
    EXPECT_GE(mqtt.value(QStringLiteral("published")).toInteger(), 2 + 16 + 16 + 1);
    for (const char* field :
         {"received", "refused_retained", "ignored_commands_off", "unreadable", "reconnects"}) {
        EXPECT_TRUE(mqtt.contains(QLatin1String(field))) << field;
    }
    const StatusAnswer text = program.askStatus();
    EXPECT_TRUE(text.out.contains(QStringLiteral("mqtt:"))) << text.out.toStdString();
    // The text status, the JSON status and the whole log are each searched for the password.
    for (const QString& seen :
         {text.out, program.askStatus({QStringLiteral("--json")}).out, program.log()}) {
        EXPECT_FALSE(seen.contains(QStringLiteral("s3cr3t"))) << seen.toStdString();
    }
}

// The program with its page turned on, met as its users meet it: the page in
// Debian's chromium, /metrics read by a real Prometheus parser, /status.json
// beside --status --json, and hostile clients while the UDP path carries on.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QUdpSocket>
#include <memory>
#include <vector>

#include "FreePort.h"
#include "ProgramUnderTest.h"
#include "RawHttp.h"
#include "WaitFor.h"

namespace bv5 {
namespace {

using test::ProgramUnderTest;
using test::RawHttp;
using test::WaitFor;

// SetUp writes this to jeton.txt, and it is sent as the Bearer token. The program's log must never
// contain it.
const QByteArray kToken = "page-token-0123456789";

// /metrics as the parser read it: every sample by its name and labels.
struct Scrape {
    // True only when the parser exited with 0 and printed a non-empty JSON object.
    bool parsed = false;
    QString error;
    QMap<QString, QString> families;  // name -> type
    // Keys are name{k=v,...} with unquoted values and labels in JSON-object key order, for example
    // bv5_tools_r8u8_input{input=2}.
    QMap<QString, double> samples;    // name{labels} -> value
    // A missing sample reads as -1, so a check for 0 or 1 also fails when the sample is absent.
    double value(const QString& key) const { return samples.value(key, -1); }
};

Scrape Parse(const QByteArray& text) {
    Scrape scrape;
    QProcess parser;
    // The script path comes from the build. The metrics text goes in on standard input, and a JSON
    // object with families and samples comes out.
    parser.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(BV5_PARSE_METRICS)});
    if (!parser.waitForStarted(5000)) {
        scrape.error = QStringLiteral("/usr/bin/python3 is missing");
        return scrape;
    }
    parser.write(text);
    // Closing the write channel tells the parser that its input has ended.
    parser.closeWriteChannel();
    parser.waitForFinished(10000);
    const QJsonObject out = QJsonDocument::fromJson(parser.readAllStandardOutput()).object();
    scrape.error = QString::fromUtf8(parser.readAllStandardError());
    scrape.parsed = parser.exitCode() == 0 && !out.isEmpty();
    const QJsonObject families = out.value(QStringLiteral("families")).toObject();
    for (auto it = families.begin(); it != families.end(); ++it) {
        scrape.families.insert(it.key(), it.value().toString());
    }
    // Each sample is an array of name, labels object and value; the key is built from the first
    // two.
    for (const QJsonValue v : out.value(QStringLiteral("samples")).toArray()) {
        const QJsonArray sample = v.toArray();
        const QJsonObject labels = sample.at(1).toObject();
        QStringList parts;
        for (auto it = labels.begin(); it != labels.end(); ++it) {
            parts << QStringLiteral("%1=%2").arg(it.key(), it.value().toString());
        }
        const QString key = sample.at(0).toString() +
                            (parts.isEmpty() ? QString() : u'{' + parts.join(u',') + u'}');
        scrape.samples.insert(key, sample.at(2).toDouble());
    }
    return scrape;
}

class WebProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(program_.ready());
        webPort_ = test::FreeTcpPort();
        ASSERT_NE(webPort_, 0);
        QFile token(QDir(program_.settingsFolder()).filePath(QStringLiteral("jeton.txt")));
        // The settings folder may not exist yet for a fresh program, so the file is opened only
        // after the folder is created.
        ASSERT_TRUE(QDir().mkpath(program_.settingsFolder()));
        ASSERT_TRUE(token.open(QIODevice::WriteOnly));
        token.write(kToken + '\n');
        token.close();
        ASSERT_TRUE(receiver_.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
    }

    void start(const QByteArray& more = {}) {
        // This is the base [Web] section with its port and token file. The more argument is
        // appended as given, so it can add keys to [Web] or start new sections.
        program_.writeSettings("[Web]\r\nPort=" + QByteArray::number(webPort_) +
                               "\r\nFichierJeton=jeton.txt\r\nInactivite=2\r\n" + more);
        program_.start();
        ASSERT_TRUE(program_.waitForStartLine()) << program_.log().toStdString();
        ASSERT_TRUE(program_.waitForLog(QStringLiteral("web: page and /metrics on"), 5000))
            << program_.log().toStdString();
        // A reply row, so that notifications flow and the page shows it.
        program_.send("Link:<A:127.0.0.3><P:" + QByteArray::number(receiver_.localPort()) + ">");
        // Waits until the status shows the one row, so each test begins with notifications going
        // to receiver_.
        ASSERT_TRUE(WaitFor(
            [&] {
                return program_.statusJson().value(QStringLiteral("rows")).toArray().size() == 1;
            },
            5000));
    }

    Scrape scrape() {
        // Each scrape opens a new connection with Connection: close and reads until the server
        // closes it.
        const test::HttpAnswer a = RawHttp::Get(webPort_, "/metrics");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        Scrape s = Parse(a.body);
        EXPECT_TRUE(s.parsed) << s.error.toStdString() << "\n" << a.body.toStdString();
        return s;
    }

    // The notifications received since the last call.
    QList<QByteArray> notifications() {
        QList<QByteArray> got;
        while (receiver_.hasPendingDatagrams()) {
            // The buffer is sized from the pending datagram, so each datagram is read whole.
            QByteArray d(static_cast<int>(receiver_.pendingDatagramSize()), '\0');
            receiver_.readDatagram(d.data(), d.size());
            got << d;
        }
        return got;
    }

    ProgramUnderTest program_;
    quint16 webPort_ = 0;
    QUdpSocket receiver_;
};

TEST_F(WebProgramTest, PageInChromium) {
    // The grid ties "Port 05" to output 7: a click on the lamp of output 5
    // must still switch output 5 itself.
    start("[Divers]\r\nContactsAssoci\xE9s_0=060000000100000000\r\n");
    // The browser test runs under node. If node is missing, the test fails and names the package
    // rather than skipping.
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    ASSERT_FALSE(node.isEmpty())
        << "node is missing (Debian package nodejs; tools/install-deps.sh)";
    program_.send("R8U8Out:A1");  // a line in each journal
    QProcess page;
    // The script gets the program's environment, the page URL, the token, the card simulator path
    // and the screenshot folder.
    page.setProcessEnvironment(program_.environment());
    page.setProcessChannelMode(QProcess::MergedChannels);
    QDir().mkpath(QStringLiteral(BV5_SCREENSHOT_DIR));
    page.start(node,
               {QStringLiteral(BV5_BROWSER_TESTS "/page-test.mjs"),
                QStringLiteral("http://127.0.0.1:%1/").arg(webPort_), QString::fromLatin1(kToken),
                QStringLiteral(CARD_SIM_PATH), QStringLiteral(BV5_SCREENSHOT_DIR)});
    ASSERT_TRUE(page.waitForStarted(10000));
    // Waits up to 90 s. The output is printed before the asserts, so a failed browser run can be
    // read in the test log.
    const bool ended = page.waitForFinished(90000);
    const QString out = QString::fromUtf8(page.readAll());
    std::printf("%s", qUtf8Printable(out));
    ASSERT_TRUE(ended) << "the browser test did not end";
    EXPECT_EQ(page.exitCode(), 0) << out.toStdString();
    // The refusal was logged with the client's address, and the token nowhere.
    EXPECT_TRUE(program_.waitForLog(QStringLiteral("refused a switch from 127.0.0.1"), 5000))
        << program_.log().toStdString();
    EXPECT_FALSE(program_.log().contains(QString::fromLatin1(kToken)));
}

TEST_F(WebProgramTest, MetricsCountersNeverGoDownAcrossAFloodAndACardLossAndReturn) {
    // An OSC listener too: its part of --status must be in /status.json.
    const quint16 oscPort = bv5::test::FreeUdpPort(ProgramUnderTest::kListenAddress);
    start("[OSC]\r\nAdresse=127.0.0.2\r\nPort=" + QByteArray::number(oscPort) + "\r\n");
    // The first scrape is the baseline. Every later scrape is appended for the counter check at
    // the end.
    std::vector<Scrape> scrapes{scrape()};
    const Scrape first = scrapes.front();
    EXPECT_EQ(first.value(QStringLiteral("bv5_tools_r8u8_up")), 1);
    EXPECT_EQ(first.value(QStringLiteral("bv5_tools_r8u8_card_up")), 1);
    EXPECT_EQ(first.families.value(QStringLiteral("bv5_tools_r8u8_commands_handled")),
              QStringLiteral("counter"));
    EXPECT_EQ(first.families.value(QStringLiteral("bv5_tools_r8u8_info")), QStringLiteral("gauge"));
    // The card reports 16 inputs and 16 outputs, and each one must have its own labelled sample.
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(
            first.samples.contains(QStringLiteral("bv5_tools_r8u8_input{input=%1}").arg(i)));
        EXPECT_TRUE(
            first.samples.contains(QStringLiteral("bv5_tools_r8u8_output{output=%1}").arg(i)));
    }
    EXPECT_TRUE(first.samples.contains(QStringLiteral("bv5_tools_r8u8_start_time_seconds")));

    // A flood of garbage and commands, scraped while it goes on.
    QUdpSocket flood;
    const QHostAddress to = ProgramUnderTest::kListenAddress;
    for (int round = 0; round < 5; ++round) {
        // Every 50th datagram is a command, 80 per round. The other 3920 are 200 bytes of one
        // repeated byte.
        for (int i = 0; i < 4000; ++i) {
            flood.writeDatagram(i % 50 == 0 ? QByteArray("R8U8Out:B1") : QByteArray(200, char(i)),
                                to, program_.listenPort());
        }
        // Each round sets input word round+1, from 1 to 5, and scrapes at once while the flood is
        // still being handled. The last word, 5, is binary 101, so input 2 ends at 1.
        program_.cardSim({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
                          QString::number(round + 1)});
        scrapes.push_back(scrape());
    }
    // The last input word set (5) is shown once the flood has drained.
    ASSERT_TRUE(WaitFor(
        [&] { return scrape().value(QStringLiteral("bv5_tools_r8u8_input{input=2}")) == 1; },
        5000));

    // The card goes away: card up 0 while away, and back.
    program_.cardSim({QStringLiteral("read-result"), QStringLiteral("0"), QStringLiteral("5")});
    // After the simulator's read-result 0 5, card_up must reach 0 within 5 s while up stays 1.
    // read-result 0 0 then has to bring card_up back to 1.
    ASSERT_TRUE(WaitFor(
        [&] { return scrape().value(QStringLiteral("bv5_tools_r8u8_card_up")) == 0; }, 5000));
    scrapes.push_back(scrape());
    EXPECT_EQ(scrapes.back().value(QStringLiteral("bv5_tools_r8u8_card_up")), 0);
    EXPECT_EQ(scrapes.back().value(QStringLiteral("bv5_tools_r8u8_up")), 1);
    program_.cardSim({QStringLiteral("read-result"), QStringLiteral("0"), QStringLiteral("0")});
    ASSERT_TRUE(WaitFor(
        [&] { return scrape().value(QStringLiteral("bv5_tools_r8u8_card_up")) == 1; }, 5000));
    scrapes.push_back(scrape());
    const Scrape last = scrapes.back();
    // The loss and return must count as at least one recovery, and the flood's commands must raise
    // commands_handled above the baseline.
    EXPECT_GE(last.value(QStringLiteral("bv5_tools_r8u8_card_recoveries_total")), 1);
    EXPECT_GT(last.value(QStringLiteral("bv5_tools_r8u8_commands_handled_total")),
              first.value(QStringLiteral("bv5_tools_r8u8_commands_handled_total")));
    EXPECT_GT(last.value(QStringLiteral("bv5_tools_r8u8_notifications_sent_total")), 0);
    EXPECT_EQ(last.value(QStringLiteral("bv5_tools_r8u8_output{output=1}")), 1);

    // No counter ever went down from one scrape to the next.
    int counters = 0;
    for (std::size_t i = 1; i < scrapes.size(); ++i) {
        for (auto it = scrapes[i - 1].samples.begin(); it != scrapes[i - 1].samples.end(); ++it) {
            // Counters are recognised by _total in the key. Each one must still exist in the next
            // scrape and be no lower there.
            if (!it.key().contains(QStringLiteral("_total"))) continue;
            ++counters;
            ASSERT_TRUE(scrapes[i].samples.contains(it.key())) << it.key().toStdString();
            EXPECT_GE(scrapes[i].samples.value(it.key()), it.value())
                << it.key().toStdString() << " went down at scrape " << i;
        }
    }
    // There must be more than ten counter samples per pair of scrapes, so the check cannot pass by
    // finding almost none.
    EXPECT_GT(counters, 10 * static_cast<int>(scrapes.size() - 1));

    // /status.json is --status --json (but for the time it was asked).
    QJsonObject viaPage =
        QJsonDocument::fromJson(RawHttp::Get(webPort_, "/status.json").body).object();
    QJsonObject viaStatus = program_.statusJson();
    ASSERT_FALSE(viaPage.isEmpty());
    EXPECT_TRUE(viaPage.contains(QStringLiteral("osc")));
    // uptime_s differs between the two reads, so it is removed from both before comparing.
    viaPage.remove(QStringLiteral("uptime_s"));
    viaStatus.remove(QStringLiteral("uptime_s"));
    EXPECT_EQ(viaPage, viaStatus);
}

TEST_F(WebProgramTest, SwitchesOnlyFromAllowedSenders) {
    start("[Expediteurs]\r\nAutorises=127.0.0.1\r\n");
    // Posts with the valid token from a chosen source address, so a refusal can come only from the
    // sender list.
    const auto post = [&](const char* from, const QByteArray& pairs) {
        RawHttp client(webPort_, from);
        client.send(
            "POST /sorties HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Authorization: Bearer " +
            kToken + "\r\nContent-Length: " + QByteArray::number(pairs.size()) + "\r\n\r\n" +
            pairs);
        client.readAll(5000);
        return client.answer();
    };
    // Read before the post, so the refusal can be checked as exactly one more.
    const qint64 refusedBefore = program_.statusJson()
                                     .value(QStringLiteral("counters"))
                                     .toObject()
                                     .value(QStringLiteral("senders_refused"))
                                     .toInteger();
    const test::HttpAnswer stranger = post("127.0.0.6", "D1");
    EXPECT_EQ(stranger.status, 403);
    EXPECT_TRUE(stranger.body.contains("expediteur"));
    EXPECT_EQ(program_.statusJson()
                  .value(QStringLiteral("counters"))
                  .toObject()
                  .value(QStringLiteral("senders_refused"))
                  .toInteger(),
              refusedBefore + 1);

    // An allowed sender gets 202. The switch itself is checked on the card with the simulator's
    // wait-output, which must exit with 0.
    EXPECT_EQ(post("127.0.0.1", "D1").status, 202);
    int code = -1;
    program_.cardSim({QStringLiteral("wait-output"), QStringLiteral("0"), QStringLiteral("0"),
                      QStringLiteral("8"), QStringLiteral("2000")},
                     &code);
    EXPECT_EQ(code, 0) << "output 3 did not switch";
}

TEST_F(WebProgramTest, HostileClientsLeaveTheUdpPathAlone) {
    start();
    // A crowd, idle clients, oversized and malformed requests, all at once.
    std::vector<std::unique_ptr<RawHttp>> crowd;
    // Holds 1000 connections open, alternating between two source addresses; none of them sends
    // anything.
    for (int i = 0; i < 1000; ++i) {
        crowd.push_back(std::make_unique<RawHttp>(webPort_, i % 2 ? "127.0.0.4" : "127.0.0.5"));
    }
    for (int i = 0; i < 20; ++i) {
        // Sends 20 requests with a 40000-byte path and 20 of malformed bytes, each allowed at most
        // 1 s.
        RawHttp::Exchange(webPort_, "GET /" + QByteArray(40000, 'a') + " HTTP/1.1\r\n\r\n", 1000);
        RawHttp::Exchange(webPort_, QByteArray("\x16\x03\x01garbage\r\n\r\n"), 1000);
    }

    // Inputs still reach the reply row, and commands the card.
    notifications();
    // The notifications() call above drops anything that arrived earlier. Setting inputs to 0x3
    // must then bring, within 2 s, a notification whose bits start with 11 for inputs 0 and 1.
    program_.cardSim({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
                      QStringLiteral("0x3")});
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const QByteArray& n : notifications()) {
                if (n.startsWith("<ToolsR8U8In:11000000")) return true;
            }
            return false;
        },
        2000));
    // A UDP command must still reach the card while the crowd stays connected.
    program_.send("R8U8Out:C1");
    int code = -1;
    program_.cardSim({QStringLiteral("wait-output"), QStringLiteral("0"), QStringLiteral("0"),
                      QStringLiteral("4"), QStringLiteral("2000")},
                     &code);
    EXPECT_EQ(code, 0);

    // The page still answers another client, and the troubles were logged once.
    EXPECT_EQ(RawHttp::Get(webPort_, "/status.json").status, 200);
    // Closes all 1000 connections. The connection limit must then have been logged once, not once
    // per connection, and the web lines in the log must number at most 8.
    crowd.clear();
    EXPECT_EQ(program_.logLines(QStringLiteral("connection limit")).size(), 1)
        << program_.log().toStdString();
    EXPECT_LE(program_.logLines(QStringLiteral("bv5.web")).size(), 8)
        << program_.log().toStdString();
    // After all this, the program must still stop with exit code 0.
    EXPECT_EQ(program_.stop(), 0);
}

}  // namespace
}  // namespace bv5

// The triggers against real peers on loopback: liblo's oscdump as the OSC
// receiver, a Python HTTP server that records the presses, and dead targets
// (a port nobody listens on, a server that accepts and never answers).

#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QUdpSocket>

#include "../ui/PrintQt.h"
#include "FreePort.h"
#include "Peers.h"
#include "Target.h"
#include "Triggers.h"
#include "WaitFor.h"

namespace {

using namespace bv5::triggers;
using bv5::test::HttpRecorder;
using bv5::test::OscDump;
using bv5::test::WaitFor;
using bv5::test::WaitForEvents;

std::vector<Trigger> Table(const QStringList& lines) {
    QStringList names;
    for (qsizetype k = 0; k < lines.size(); ++k) names << QStringLiteral("T%1").arg(k);
    bv5::triggers::Table t = ParseTable(names, lines);
    EXPECT_TRUE(t.ignored.isEmpty()) << t.ignored.join(u'\n').toStdString();
    return std::move(t.triggers);
}

// Reads of the inputs as the program reports them: a change of the word (when
// there is one), then the read done.
struct Reads {
    Triggers& triggers;
    std::uint32_t word = 0;
    void operator()(std::uint32_t now) {
        if (now != word) triggers.inputsChanged(word, now);
        word = now;
        triggers.readDone();
    }
};

const Target* TargetNamed(const Triggers& triggers, const QString& name) {
    for (const Target* t : triggers.targets()) {
        if (t->name() == name) return t;
    }
    ADD_FAILURE() << "no target " << name.toStdString();
    return nullptr;
}

TEST(Triggers, APulseFiresEachPressOncePerEdgeInOrderInTheReadThatSeesIt) {
    OscDump dump;
    ASSERT_TRUE(dump.start(bv5::test::FreeUdpPort(QHostAddress::LocalHost)));
    HttpRecorder http;
    ASSERT_TRUE(http.start());
    const QString osc = QStringLiteral("127.0.0.1:%1").arg(dump.port());
    const QString web = QStringLiteral("http://127.0.0.2:%1").arg(http.port());
    Triggers triggers(Table({
        QStringLiteral("3 on osc %1 /location/1/0/0/press").arg(osc),
        QStringLiteral("3 on osc %1 /cue/12/start").arg(osc),
        QStringLiteral("3 off osc %1 /location/1/0/0/release").arg(osc),
        QStringLiteral("3 both osc %1 /input/$input i:$level tf:$level").arg(osc),
        QStringLiteral("3 on http POST %1/api/location/1/0/0/press").arg(web),
        QStringLiteral("3 off http POST %1/api/location/1/0/0/release $level").arg(web),
        QStringLiteral("4 on osc %1 /never").arg(osc),
    }));
    Reads read{triggers};

    read(0x0010);  // the first read sets the state, input 4 on: nothing
    EXPECT_EQ(triggers.fired(), 0);
    for (int pulse = 0; pulse < 3; ++pulse) {
        read(0x0018);  // input 3 on
        // The OSC messages have left in the read itself: nothing waits in a queue.
        const Target* udp = TargetNamed(triggers, QStringLiteral("udp ") + osc);
        ASSERT_NE(udp, nullptr);
        EXPECT_EQ(udp->queued(), 0);
        read(0x0010);  // off
        read(0x0010);  // no change: nothing
    }
    EXPECT_EQ(triggers.fired(), 3 * 7);  // 4 on the way on, 3 on the way off

    const QStringList pulse =
        bv5::test::Texts({"/location/1/0/0/press", "/cue/12/start", "/input/3 iT 1 #T",
                          "/location/1/0/0/release", "/input/3 iF 0 #F"});
    ASSERT_TRUE(dump.waitForLines(3 * pulse.size())) << dump.lines().join(u'\n').toStdString();
    EXPECT_EQ(dump.messages(), pulse + pulse + pulse);
    const QStringList presses =
        bv5::test::Texts({"POST /api/location/1/0/0/press", "POST /api/location/1/0/0/release 0"});
    ASSERT_TRUE(http.waitForLines(6)) << http.lines().join(u'\n').toStdString();
    EXPECT_EQ(http.requests(), presses + presses + presses);

    // Each target counted what it sent, and nothing failed.
    ASSERT_TRUE(WaitFor([&] { return TargetNamed(triggers, web)->counters().sent == 6; }, 5000));
    EXPECT_EQ(TargetNamed(triggers, QStringLiteral("udp ") + osc)->counters().sent, 3 * 5);
    for (const Target* t : triggers.targets()) {
        EXPECT_EQ(t->counters().failed, 0) << t->name().toStdString();
        EXPECT_FALSE(t->failing());
    }
}

TEST(Triggers, TheFirstReadAfterAStartOnlySetsTheState) {
    // What reads report after a start or a forget, and the triggers fired.
    const struct {
        const char* name;
        bool forgetFirst;
        std::vector<std::uint32_t> reads;
        long long fired;
    } cases[] = {
        {"input already on at the start", false, {0x8, 0x8, 0x0}, 1},
        {"nothing on at the start, then an edge", false, {0x0, 0x8}, 1},
        {"an edge at every read after the first", false, {0x8, 0x0, 0x8, 0x0}, 3},
        {"after a forget, the change of the first read", true, {0x8, 0x0}, 1},
        {"after a forget, no change at the first read", true, {0x0, 0x8}, 1},
    };
    for (const auto& c : cases) {
        Triggers triggers(Table({QStringLiteral("3 both udp 127.0.0.1:9 x")}));
        Reads read{triggers};
        if (c.forgetFirst) {
            read(0);
            read(0x8);  // fires
            triggers.forget();
        }
        const long long before = triggers.fired();
        for (const std::uint32_t w : c.reads) read(w);
        EXPECT_EQ(triggers.fired() - before, c.fired) << c.name;
    }
}

TEST(Triggers, DeadTargetsChangeNothingForTheOthers) {
    OscDump dump;
    ASSERT_TRUE(dump.start(bv5::test::FreeUdpPort(QHostAddress::LocalHost)));
    HttpRecorder http;
    ASSERT_TRUE(http.start());
    HttpRecorder erring;  // answers every request with 500
    ASSERT_TRUE(erring.start(QStringLiteral("127.0.0.5"), 500));
    // A server that accepts connections (the system does) and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(QStringLiteral("127.0.0.3"))));
    silent.pauseAccepting();
    const quint16 refusedUdp = bv5::test::FreeUdpPort(QHostAddress(QStringLiteral("127.0.0.4")));
    QTcpServer closed;  // a TCP port that refuses: bound, then closed
    ASSERT_TRUE(closed.listen(QHostAddress(QStringLiteral("127.0.0.4"))));
    const quint16 refusedTcp = closed.serverPort();
    closed.close();

    const QString osc = QStringLiteral("127.0.0.1:%1").arg(dump.port());
    const QString web = QStringLiteral("http://127.0.0.2:%1").arg(http.port());
    const QString hung = QStringLiteral("http://127.0.0.3:%1").arg(silent.serverPort());
    const QString refused = QStringLiteral("http://127.0.0.4:%1").arg(refusedTcp);
    const QString deadOsc = QStringLiteral("127.0.0.4:%1").arg(refusedUdp);
    const QString error = QStringLiteral("http://127.0.0.5:%1").arg(erring.port());
    Triggers triggers(Table({
        QStringLiteral("3 both osc %1 /dead i:$level").arg(deadOsc),
        QStringLiteral("3 both http timeout=3000 POST %1/api/press").arg(hung),
        QStringLiteral("3 both http POST %1/api/press").arg(refused),
        QStringLiteral("3 both http POST %1/api/press").arg(error),
        QStringLiteral("3 both osc %1 /alive i:$level").arg(osc),
        QStringLiteral("3 both http POST %1/api/location/1/0/0/press $level").arg(web),
    }));
    Reads read{triggers};

    read(0);
    const int edges = 6;
    for (int k = 1; k <= edges; ++k) {
        read(k % 2 == 1 ? 0x8 : 0);
        WaitForEvents(5);
    }
    // The live peers get every edge, in order, while the silent server still
    // holds the first request of its target.
    ASSERT_TRUE(dump.waitForLines(edges));
    ASSERT_TRUE(http.waitForLines(edges));
    const Target* hungTarget = TargetNamed(triggers, hung);
    ASSERT_NE(hungTarget, nullptr);
    EXPECT_EQ(hungTarget->counters().failed, 0);
    EXPECT_EQ(hungTarget->queued(), edges);
    QStringList alive;
    QStringList presses;
    for (int k = 1; k <= edges; ++k) {
        alive << QStringLiteral("/alive i %1").arg(k % 2);
        presses << QStringLiteral("POST /api/location/1/0/0/press %1").arg(k % 2);
    }
    EXPECT_EQ(dump.messages(), alive);
    EXPECT_EQ(http.requests(), presses);

    // The dead ones count their failures: the refusals at once, the silent
    // server's requests one timeout each.
    const Target* deadUdp = TargetNamed(triggers, QStringLiteral("udp ") + deadOsc);
    const Target* refusedHttp = TargetNamed(triggers, refused);
    ASSERT_TRUE(WaitFor([&] { return refusedHttp->counters().failed == edges; }, 5000));
    EXPECT_TRUE(refusedHttp->failing());
    ASSERT_TRUE(WaitFor([&] { return deadUdp->counters().failed >= 1; }, 5000));
    EXPECT_TRUE(deadUdp->failing());
    EXPECT_EQ(deadUdp->counters().sent, edges);  // it went on sending all the same
    ASSERT_TRUE(WaitFor([&] { return hungTarget->counters().failed >= 1; }, 5000));
    EXPECT_TRUE(hungTarget->lastError().contains(QStringLiteral("3000 ms")))
        << hungTarget->lastError().toStdString();
    const Target* erringTarget = TargetNamed(triggers, error);
    ASSERT_TRUE(WaitFor([&] { return erringTarget->counters().failed == edges; }, 5000));
    EXPECT_EQ(erringTarget->lastError(), QStringLiteral("answered HTTP 500"));
    EXPECT_EQ(erring.requests().size(), edges);  // each request went, one after the other
    const Target* live = TargetNamed(triggers, web);
    EXPECT_EQ(live->counters().failed, 0);
    EXPECT_EQ(live->counters().sent, edges);
}

// The lines the triggers log while the object lives.
class TriggerLog {
  public:
    TriggerLog() {
        lines_.clear();
        previous_ = qInstallMessageHandler(&TriggerLog::handle);
    }
    ~TriggerLog() { qInstallMessageHandler(previous_); }
    QStringList lines() const { return lines_; }

  private:
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& text) {
        if (QLatin1String(context.category) == QLatin1String("bv5.triggers")) lines_ << text;
    }
    static inline QStringList lines_;
    QtMessageHandler previous_ = nullptr;
};

TEST(Triggers, AFailureRunIsLoggedOnceWhenItStartsAndOnceWhenItEnds) {
    TriggerLog log;
    const QHostAddress host(QStringLiteral("127.0.0.4"));
    const quint16 port = bv5::test::FreeUdpPort(host);
    const QString name = QStringLiteral("udp 127.0.0.4:%1").arg(port);
    Triggers triggers(Table({QStringLiteral("3 both udp 127.0.0.4:%1 x").arg(port)}));
    Reads read{triggers};
    const Target* t = triggers.targets().first();
    read(0);
    // Nobody listens: every datagram is refused, one line for the run.
    for (int k = 1; k <= 6; ++k) {
        read(k % 2 == 1 ? 0x8 : 0);
        ASSERT_TRUE(WaitFor([&] { return t->counters().failed >= k; }, 5000)) << k;
    }
    EXPECT_EQ(log.lines().filter(QStringLiteral(" fails: ")).size(), 1)
        << log.lines().join(u'\n').toStdString();
    // The peer starts: once the datagrams go through without a refusal for
    // the quiet time, one line says so with the count.
    QUdpSocket peer;
    ASSERT_TRUE(peer.bind(host, port));
    read(0x8);
    ASSERT_TRUE(WaitFor([&] { return !t->failing(); }, 5000));
    EXPECT_EQ(log.lines().filter(QStringLiteral("works again after 6 failures")).size(), 1)
        << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(t->counters().failed, 6);
    EXPECT_TRUE(peer.hasPendingDatagrams());
    // A new run is a new line.
    peer.close();
    read(0);
    read(0x8);
    ASSERT_TRUE(WaitFor([&] { return t->failing(); }, 5000));
    EXPECT_EQ(log.lines().filter(QStringLiteral(" fails: ")).size(), 2);
    EXPECT_TRUE(log.lines().first().startsWith(QStringLiteral("trigger target ") + name));
}

TEST(Triggers, AFullQueueDropsTheOldestAndCountsThem) {
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(QStringLiteral("127.0.0.3"))));
    silent.pauseAccepting();
    const QString hung = QStringLiteral("http://127.0.0.3:%1").arg(silent.serverPort());
    Triggers triggers(Table({QStringLiteral("3 both http timeout=60000 POST %1/x").arg(hung)}));
    Reads read{triggers};
    read(0);
    const int edges = static_cast<int>(Target::kMaxQueued) + 10;
    for (int k = 1; k <= edges; ++k) read(k % 2 == 1 ? 0x8 : 0);
    const Target* t = TargetNamed(triggers, hung);
    // One request in flight, a full queue behind it, the rest dropped.
    EXPECT_EQ(t->queued(), Target::kMaxQueued + 1);
    EXPECT_EQ(t->counters().dropped, edges - Target::kMaxQueued - 1);
}

TEST(Triggers, AHostNameIsLookedUpWithoutHoldingTheRead) {
    QUdpSocket peer;
    ASSERT_TRUE(peer.bind(QHostAddress::LocalHost, 0));
    Triggers triggers(Table(
        {QStringLiteral("0 both udp localhost:%1 PLAY $input $level").arg(peer.localPort())}));
    Reads read{triggers};
    read(0);
    read(1);
    read(0);
    // Both wait in the queue for the answer, then leave in order.
    QStringList got;
    ASSERT_TRUE(WaitFor(
        [&] {
            while (peer.hasPendingDatagrams())
                got << QString::fromUtf8(peer.receiveDatagram().data());
            return got.size() >= 2;
        },
        5000));
    EXPECT_EQ(got, bv5::test::Texts({"PLAY 0 1", "PLAY 0 0"}));
}

}  // namespace

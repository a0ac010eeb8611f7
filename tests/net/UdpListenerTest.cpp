// The listener over real loopback UDP: opening and closing with CheckEcoute,
// its failures and message, and what the read event puts in the arrival queue
// and the arrival journal.

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <QTime>
#include <cerrno>
#include <cstring>

#include "NetTestSupport.h"
#include "OperatorMessages.h"
#include "PanelState.h"
#include "UdpListener.h"

namespace bv5 {
namespace {

using test::UdpPeer;
using test::UdpReceiver;
using test::WaitUntil;

const QString kAddress = QString::fromLatin1(test::kReceiverAddress);

// Records each message together with the panel as it stood when it was shown.
class SnapshotMessages final : public OperatorMessages {
  public:
    explicit SnapshotMessages(const PanelState& panel) : panel_(panel) {}
    struct Entry {
        MessageIcon icon;
        QString title;
        QString text;
        int checkEcoute;
        bool addressEnabled;
        bool portEnabled;
    };
    void show(MessageIcon icon, const QString& title, const QString& text) override {
        entries.push_back({icon, title, text, panel_.checkEcoute(),
                           panel_.texteAdresseEcoute().enabled, panel_.textePortEcoute().enabled});
    }
    MessageAnswer askYesNo(const QString&, const QString&) override { return MessageAnswer::Yes; }
    std::vector<Entry> entries;

  private:
    const PanelState& panel_;
};

class UdpListenerTest : public ::testing::Test {
  protected:
    UdpListenerTest() : messages(panel), listener(panel, messages) {
        listener.bindHandlers();
        panel.setCaption(QStringLiteral("Zezuv A8R8 - test"));
        panel.journalClock = [] { return QTime(14, 5, 9); };
    }

    // Opens on 127.0.0.2 and a free port; returns that port.
    std::uint16_t open() {
        panel.setTexteAdresseEcoute(kAddress);
        panel.setTextePortEcoute(QStringLiteral("0"));
        panel.setCheckEcoute(1);
        return listener.localPort();
    }

    // Sends the datagrams, then a marker, and runs events until the marker is
    // queued: everything sent before it has then been read.
    bool deliver(std::uint16_t port, const std::vector<QByteArray>& datagrams) {
        UdpPeer peer(test::kReceiverAddress, port);
        for (const QByteArray& d : datagrams) {
            if (!peer.send(d)) return false;
        }
        if (!peer.send("END")) return false;
        return WaitUntil([&] {
            return !panel.listeDataArrival().isEmpty() &&
                   panel.listeDataArrival().last() == QStringLiteral("END");
        });
    }

    void expectClosedAndEditable() {
        EXPECT_EQ(panel.checkEcoute(), 0);
        EXPECT_EQ(listener.socketHandle(), -1);
        EXPECT_TRUE(panel.texteAdresseEcoute().enabled);
        EXPECT_TRUE(panel.textePortEcoute().enabled);
    }

    PanelState panel;
    SnapshotMessages messages;
    UdpListener listener;
};

TEST_F(UdpListenerTest, TickingOpensAndLocksTheTextBoxesUntickingCloses) {
    const std::uint16_t port = open();
    ASSERT_NE(listener.socketHandle(), -1);
    EXPECT_NE(port, 0);
    EXPECT_FALSE(panel.texteAdresseEcoute().enabled);
    EXPECT_FALSE(panel.textePortEcoute().enabled);
    ASSERT_TRUE(deliver(port, {}));

    panel.setCheckEcoute(0);
    expectClosedAndEditable();
    EXPECT_TRUE(messages.entries.empty());

    // Unticking while closed still runs the stop path.
    panel.setTexteAdresseEcouteEnabled(false);
    panel.setTextePortEcouteEnabled(false);
    listener.CheckEcoute_Click();
    expectClosedAndEditable();
}

TEST_F(UdpListenerTest, BlankAddressOrPortUnticksWithoutMessage) {
    const struct {
        const char* address;
        const char* port;
    } cases[] = {{"", "5000"}, {"   ", "5000"}, {"127.0.0.2", ""}, {"127.0.0.2", "   "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + "|" + c.port);
        panel.setTexteAdresseEcoute(QString::fromLatin1(c.address));
        panel.setTextePortEcoute(QString::fromLatin1(c.port));
        panel.setCheckEcoute(1);
        expectClosedAndEditable();
    }
    EXPECT_TRUE(messages.entries.empty());
}

TEST_F(UdpListenerTest, PortIsTheNumericValueOfItsText) {
    const std::uint16_t free = test::UnusedPort();
    const QString n = QString::number(free);
    const QString texts[] = {n + QStringLiteral("x"), QStringLiteral(" ") + n + QStringLiteral(" "),
                             n + QStringLiteral(".4"),
                             QStringLiteral("&H") + QString::number(free, 16)};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        panel.setTexteAdresseEcoute(kAddress);
        panel.setTextePortEcoute(text);
        panel.setCheckEcoute(1);
        EXPECT_EQ(listener.localPort(), free);
        EXPECT_TRUE(messages.entries.empty());
        panel.setCheckEcoute(0);
    }
}

TEST_F(UdpListenerTest, FailedOpenUnticksThenShowsTheSystemError) {
    UdpReceiver holder;  // keeps its port busy
    ASSERT_TRUE(holder.ok());
    const QString busyPort = QString::number(holder.port());
    const QString badAddress = QString::fromLocal8Bit(gai_strerror(EAI_NONAME));
    struct Case {
        const char* name;
        QString address;
        QString port;
        QString systemText;
    };
    const Case cases[] = {
        {"port in use", kAddress, busyPort, QString::fromLocal8Bit(std::strerror(EADDRINUSE))},
        {"address not on this machine", QStringLiteral("192.0.2.1"), QStringLiteral("0"),
         QString::fromLocal8Bit(std::strerror(EADDRNOTAVAIL))},
        {"leading space", QStringLiteral(" 127.0.0.2"), QStringLiteral("0"), badAddress},
        {"trailing space", QStringLiteral("127.0.0.2 "), QStringLiteral("0"), badAddress},
        {"host name", QStringLiteral("localhost"), QStringLiteral("0"), badAddress},
        {"out-of-range octet", QStringLiteral("127.0.0.256"), QStringLiteral("0"), badAddress},
        {"port above 65535", kAddress, QStringLiteral("65536"),
         QString::fromLocal8Bit(std::strerror(EINVAL))},
        {"negative port", kAddress, QStringLiteral("-1"),
         QString::fromLocal8Bit(std::strerror(EINVAL))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages.entries.clear();
        panel.setTexteAdresseEcoute(c.address);
        panel.setTextePortEcoute(c.port);
        panel.setCheckEcoute(1);
        expectClosedAndEditable();
        ASSERT_EQ(messages.entries.size(), 1u);
        const auto& m = messages.entries.front();
        EXPECT_EQ(m.icon, MessageIcon::Critical);
        EXPECT_EQ(m.title, panel.caption());
        EXPECT_EQ(m.text, kListenErrorPrefix + c.systemText);
        // The stop path has already run when the message shows.
        EXPECT_EQ(m.checkEcoute, 0);
        EXPECT_TRUE(m.addressEnabled && m.portEnabled);
    }
}

TEST_F(UdpListenerTest, IPv6LiteralIsAccepted) {
    panel.setTexteAdresseEcoute(QStringLiteral("::1"));
    panel.setTextePortEcoute(QStringLiteral("0"));
    panel.setCheckEcoute(1);
    if (!messages.entries.empty()) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_NE(listener.socketHandle(), -1);
    EXPECT_NE(listener.localPort(), 0);
}

TEST_F(UdpListenerTest, DatagramsAreQueuedOldestFirstAndJournalledNewestOnTop) {
    const std::uint16_t port = open();
    ASSERT_TRUE(deliver(port, {"   ", "", "  A  ", "B"}));
    // The spaces-only and the empty datagram leave no trace.
    EXPECT_EQ(panel.listeDataArrival(),
              QStringList({QStringLiteral("  A  "), QStringLiteral("B"), QStringLiteral("END")}));
    EXPECT_EQ(panel.listeData(0),
              QStringList({QStringLiteral("14:05:09: END"), QStringLiteral("14:05:09: B"),
                           QStringLiteral("14:05:09:   A  ")}));
}

TEST_F(UdpListenerTest, FullJournalIsClearedByTheNextArrival) {
    const std::uint16_t port = open();
    for (int i = 0; i < 101; ++i) panel.addJournalLine(0, QStringLiteral("old"));
    ASSERT_EQ(panel.listeData(0).size(), 101);
    UdpPeer peer(test::kReceiverAddress, port);
    ASSERT_TRUE(peer.send("new"));
    ASSERT_TRUE(WaitUntil([&] { return !panel.listeDataArrival().isEmpty(); }));
    EXPECT_EQ(panel.listeData(0), QStringList({QStringLiteral("14:05:09: new")}));
}

TEST_F(UdpListenerTest, AnyBytesAreReadSafelyAndLongDatagramsAreCut) {
    const std::uint16_t port = open();
    QByteArray everyByte;
    for (int b = 0; b < 256; ++b) everyByte.append(static_cast<char>(b));
    QByteArray big(2000, 'x');
    for (int i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(deliver(port, {everyByte, big}));
    const QStringList& queue = panel.listeDataArrival();
    ASSERT_EQ(queue.size(), 3);
    EXPECT_EQ(queue[0].size(), 256);
    EXPECT_EQ(queue[0], QString::fromLatin1(everyByte));
    EXPECT_EQ(queue[0].at(0).unicode(), 0);
    EXPECT_EQ(queue[1], QString::fromLatin1(big.left(1024)));
}

TEST_F(UdpListenerTest, ReadEventTakesABoundedBatch) {
    const std::uint16_t port = open();
    const int sent = UdpListener::kReadBatch + 50;
    UdpPeer peer(test::kReceiverAddress, port);
    for (int i = 0; i < sent; ++i) ASSERT_TRUE(peer.send(QByteArray::number(i)));
    // Called directly, without the event loop: one batch and no more.
    listener.SocketWrenchUDPEcoute_OnRead();
    ASSERT_EQ(panel.listeDataArrival().size(), UdpListener::kReadBatch);
    // The notifier picks up the rest.
    ASSERT_TRUE(WaitUntil([&] { return panel.listeDataArrival().size() == sent; }));
    for (int i = 0; i < sent; ++i) EXPECT_EQ(panel.listeDataArrival()[i], QString::number(i));
}

TEST_F(UdpListenerTest, BurstSentWhileTheProgramIsBusyIsKeptWhole) {
    const std::uint16_t port = open();
    const int count = 5000;
    {
        // Back to back, while this thread runs no events at all.
        UdpPeer peer(test::kReceiverAddress, port);
        QByteArray payload(60, 'p');
        for (int i = 0; i < count; ++i) {
            const QByteArray number = QByteArray::number(i);
            payload.replace(0, number.size(), number);
            ASSERT_TRUE(peer.send(payload)) << "datagram " << i;
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return panel.listeDataArrival().size() >= count; }, 30000))
        << "received " << panel.listeDataArrival().size() << " of " << count
        << " with a receive buffer of " << listener.receiveBufferSize() << " bytes";
    EXPECT_EQ(panel.listeDataArrival().size(), count);
    EXPECT_TRUE(panel.listeDataArrival().last().startsWith(QString::number(count - 1)));
}

TEST_F(UdpListenerTest, RefusalOnTheSocketClosesItButLeavesTheBoxTicked) {
    if (!test::LoopbackReportsRefusal())
        GTEST_SKIP() << "this network stack reports no refusal on loopback";
    const std::uint16_t port = open();
    // Make the listening socket itself talk to a port where nobody listens:
    // the refusal that comes back is reported by its next read.
    const int fd = listener.socketHandle();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(test::UnusedPort());
    ::inet_pton(AF_INET, test::kReceiverAddress, &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    ASSERT_EQ(::send(fd, "x", 1, 0), 1);
    ASSERT_TRUE(WaitUntil([&] { return listener.socketHandle() == -1; }));
    EXPECT_EQ(panel.checkEcoute(), 1);
    EXPECT_FALSE(panel.texteAdresseEcoute().enabled);
    EXPECT_FALSE(panel.textePortEcoute().enabled);
    EXPECT_TRUE(messages.entries.empty());

    // Unticking and ticking again listens anew.
    panel.setCheckEcoute(0);
    panel.setTextePortEcoute(QString::number(port));
    panel.setCheckEcoute(1);
    ASSERT_NE(listener.socketHandle(), -1);
    EXPECT_TRUE(deliver(port, {"again"}));
    EXPECT_EQ(panel.listeDataArrival().first(), QStringLiteral("again"));
}

}  // namespace
}  // namespace bv5

// The listener over real loopback UDP: opening and closing with CheckEcoute,
// its failures and message, the retries of a busy port, and what the read
// event puts in the arrival queue and the arrival journal.

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QThread>
#include <QTime>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "CardSession.h"
#include "DatagramReceiver.h"
#include "Inbox.h"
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
    void show(MessageIcon icon, const QString& title, const QString& text,
              std::function<void()> closed) override {
        entries.push_back({icon, title, text, panel_.value(Control::CheckEcoute),
                           panel_.enabled(Control::TexteAdresseEcoute),
                           panel_.enabled(Control::TextePortEcoute)});
        if (closed) closed();
    }
    void askYesNo(const QString&, const QString&,
                  std::function<void(MessageAnswer)> answered) override {
        if (answered) answered(MessageAnswer::Yes);
    }
    std::vector<Entry> entries;

  private:
    const PanelState& panel_;
};

// Collects the lines logged in the network category while it lives.
class NetLogCapture {
  public:
    NetLogCapture() {
        instance_ = this;
        previous_ = qInstallMessageHandler(&NetLogCapture::handle);
    }
    ~NetLogCapture() {
        qInstallMessageHandler(previous_);
        instance_ = nullptr;
    }
    NetLogCapture(const NetLogCapture&) = delete;
    NetLogCapture& operator=(const NetLogCapture&) = delete;
    // The lines that contain part.
    QStringList with(const QString& part) const { return lines.filter(part); }
    QStringList lines;

  private:
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& text) {
        if (instance_ != nullptr && context.category != nullptr &&
            std::strcmp(context.category, "bv5.net") == 0) {
            instance_->lines.append(text);
        }
    }
    static inline NetLogCapture* instance_ = nullptr;
    QtMessageHandler previous_ = nullptr;
};

class UdpListenerTest : public ::testing::Test {
  protected:
    UdpListenerTest()
        : messages(panel), inbox(panel, session), listener(panel, messages, Inbox::kBound) {
        QObject::connect(&panel, &PanelState::clicked, &listener, [this](Control control, int) {
            if (control == Control::CheckEcoute) listener.CheckEcoute_Click();
        });
        // As the program wires them: the listener carries, the inbox admits.
        QObject::connect(&listener, &UdpListener::arrived, &inbox, &Inbox::admit);
        QObject::connect(&listener, &UdpListener::dropped, &inbox, &Inbox::noteDropped);
        panel.setText(Control::Caption, QStringLiteral("Zezuv A8R8 - test"));
        panel.journalClock = [] { return QTime(14, 5, 9); };
        // The card runs: the polling cycle will take what is queued.
        session.start(true);
    }

    // Opens on 127.0.0.2 and a free port; returns that port.
    std::uint16_t open() {
        panel.setText(Control::TexteAdresseEcoute, kAddress);
        panel.setText(Control::TextePortEcoute, QStringLiteral("0"));
        panel.setValue(Control::CheckEcoute, 1);
        return listener.localPort();
    }

    // Sends the datagrams, then a marker, and runs events until the marker is
    // journalled: everything sent before it has then been handed over.
    bool deliver(std::uint16_t port, const std::vector<QByteArray>& datagrams,
                 const QByteArray& marker = "END") {
        UdpPeer peer(test::kReceiverAddress, port);
        for (const QByteArray& d : datagrams) {
            if (!peer.send(d)) return false;
        }
        if (!peer.send(marker)) return false;
        const QString line = QStringLiteral("14:05:09: ") + QString::fromLatin1(marker);
        return WaitUntil([&] {
            return !panel.items(Control::ListeData, 0).isEmpty() &&
                   panel.items(Control::ListeData, 0).first() == line;
        });
    }

    void expectClosedAndEditable() {
        EXPECT_EQ(panel.value(Control::CheckEcoute), 0);
        EXPECT_EQ(listener.socketHandle(), -1);
        EXPECT_TRUE(panel.enabled(Control::TexteAdresseEcoute));
        EXPECT_TRUE(panel.enabled(Control::TextePortEcoute));
    }

    PanelState panel;
    SnapshotMessages messages;
    CardSession session;
    Inbox inbox;
    UdpListener listener;
};

TEST_F(UdpListenerTest, TickingOpensAndLocksTheTextBoxesUntickingCloses) {
    const std::uint16_t port = open();
    ASSERT_NE(listener.socketHandle(), -1);
    EXPECT_NE(port, 0);
    EXPECT_FALSE(panel.enabled(Control::TexteAdresseEcoute));
    EXPECT_FALSE(panel.enabled(Control::TextePortEcoute));
    ASSERT_TRUE(deliver(port, {}));

    panel.setValue(Control::CheckEcoute, 0);
    expectClosedAndEditable();
    EXPECT_TRUE(messages.entries.empty());

    // Unticking while closed still runs the stop path.
    panel.setEnabled(Control::TexteAdresseEcoute, false);
    panel.setEnabled(Control::TextePortEcoute, false);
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
        panel.setText(Control::TexteAdresseEcoute, QString::fromLatin1(c.address));
        panel.setText(Control::TextePortEcoute, QString::fromLatin1(c.port));
        panel.setValue(Control::CheckEcoute, 1);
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
        panel.setText(Control::TexteAdresseEcoute, kAddress);
        panel.setText(Control::TextePortEcoute, text);
        panel.setValue(Control::CheckEcoute, 1);
        EXPECT_EQ(listener.localPort(), free);
        EXPECT_TRUE(messages.entries.empty());
        panel.setValue(Control::CheckEcoute, 0);
    }
}

TEST_F(UdpListenerTest, FailedOpenUnticksThenShowsTheSystemError) {
    const QString badAddress = QString::fromLocal8Bit(gai_strerror(EAI_NONAME));
    struct Case {
        const char* name;
        QString address;
        QString port;
        QString systemText;
    };
    const Case cases[] = {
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
        panel.setText(Control::TexteAdresseEcoute, c.address);
        panel.setText(Control::TextePortEcoute, c.port);
        panel.setValue(Control::CheckEcoute, 1);
        expectClosedAndEditable();
        ASSERT_EQ(messages.entries.size(), 1u);
        const auto& m = messages.entries.front();
        EXPECT_EQ(m.icon, MessageIcon::Critical);
        EXPECT_EQ(m.title, panel.text(Control::Caption));
        EXPECT_EQ(m.text, kListenErrorPrefix + c.systemText);
        // The stop path has already run when the message shows.
        EXPECT_EQ(m.checkEcoute, 0);
        EXPECT_TRUE(m.addressEnabled && m.portEnabled);
    }
}

// Whether this machine has an IPv6 loopback, asked of the kernel directly
// rather than of the code under test.
bool HasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

TEST_F(UdpListenerTest, IPv6LiteralIsAccepted) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine (bind to ::1 failed)";
    panel.setText(Control::TexteAdresseEcoute, QStringLiteral("::1"));
    panel.setText(Control::TextePortEcoute, QStringLiteral("0"));
    panel.setValue(Control::CheckEcoute, 1);
    EXPECT_TRUE(messages.entries.empty()) << messages.entries.front().text.toStdString();
    EXPECT_NE(listener.socketHandle(), -1);
    EXPECT_NE(listener.localPort(), 0);
}

TEST_F(UdpListenerTest, DatagramsAreQueuedOldestFirstAndJournalledNewestOnTop) {
    const std::uint16_t port = open();
    ASSERT_TRUE(deliver(port, {"   ", "", "  A  ", "B"}));
    // The spaces-only and the empty datagram leave no trace.
    EXPECT_EQ(inbox.texts(),
              QStringList({QStringLiteral("  A  "), QStringLiteral("B"), QStringLiteral("END")}));
    EXPECT_EQ(panel.items(Control::ListeData, 0),
              QStringList({QStringLiteral("14:05:09: END"), QStringLiteral("14:05:09: B"),
                           QStringLiteral("14:05:09:   A  ")}));
}

TEST_F(UdpListenerTest, AnyBytesAreReadSafelyAndLongDatagramsAreCut) {
    const std::uint16_t port = open();
    QByteArray everyByte;
    for (int b = 0; b < 256; ++b) everyByte.append(static_cast<char>(b));
    QByteArray big(2000, 'x');
    for (int i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(deliver(port, {everyByte, big}));
    const QStringList& queue = inbox.texts();
    ASSERT_EQ(queue.size(), 3);
    EXPECT_EQ(queue[0].size(), 256);
    EXPECT_EQ(queue[0], QString::fromLatin1(everyByte));
    EXPECT_EQ(queue[0].at(0).unicode(), 0);
    EXPECT_EQ(queue[1], QString::fromLatin1(big.left(1024)));
}

// Waits, running no events, until the receiving thread has read count datagrams.
bool ReadByTheThread(const UdpListener& listener, qsizetype count) {
    const QDeadlineTimer deadline(test::kGenerousMs);
    while (listener.readNotHandedOver() < count) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(1);
    }
    return true;
}

TEST_F(UdpListenerTest, ReadEventTakesABoundedBatch) {
    const std::uint16_t port = open();
    const int sent = UdpListener::kReadBatch + 50;
    UdpPeer peer(test::kReceiverAddress, port);
    for (int i = 0; i < sent; ++i) ASSERT_TRUE(peer.send(QByteArray::number(i)));
    ASSERT_TRUE(ReadByTheThread(listener, sent)) << listener.readNotHandedOver();
    // Called directly, without the event loop: one batch and no more.
    listener.SocketWrenchUDPEcoute_OnRead();
    ASSERT_EQ(inbox.texts().size(), UdpListener::kReadBatch);
    // The read event comes back for the rest.
    ASSERT_TRUE(WaitUntil([&] { return inbox.texts().size() == sent; }));
    for (int i = 0; i < sent; ++i) EXPECT_EQ(inbox.texts()[i], QString::number(i));
    EXPECT_EQ(panel.items(Control::ListeData, 0).size(), sent % 101);
}

TEST_F(UdpListenerTest, SocketIsReadWhileTheWindowThreadIsBusy) {
    const std::uint16_t port = open();
    // A receive buffer for a few dozen datagrams (as root the system takes
    // this value; an ordinary user gets at most the system's cap anyway).
    const int small = 16 * 1024;
    ASSERT_EQ(::setsockopt(listener.socketHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)),
              0);
    // Many times what that buffer holds, spread over a second in which this
    // thread runs no events at all: only a reader of its own keeps up.
    const int count = 500;
    UdpPeer peer(test::kReceiverAddress, port);
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(peer.send(QByteArray::number(i) + QByteArray(50, 'p')));
        QThread::msleep(2);
    }
    ASSERT_TRUE(WaitUntil([&] { return inbox.texts().size() >= count; }))
        << "received " << inbox.texts().size() << " of " << count;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(inbox.texts()[i].startsWith(QString::number(i) + u'p')) << i;
    }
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
    ASSERT_TRUE(WaitUntil([&] { return inbox.texts().size() >= count; }, 30000))
        << "received " << inbox.texts().size() << " of " << count << " with a receive buffer of "
        << listener.receiveBufferSize() << " bytes";
    EXPECT_EQ(inbox.texts().size(), count);
    EXPECT_TRUE(inbox.texts().last().startsWith(QString::number(count - 1)));
}

// The window's thread and the receiving thread both read the socket while a
// burst comes: whichever reads, the queue keeps the order they were sent in.
TEST_F(UdpListenerTest, BurstReadByBothThreadsKeepsItsOrder) {
    const std::uint16_t port = open();
    const int count = 20000;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        UdpPeer peer(test::kReceiverAddress, port);
        for (int i = 0; i < count; ++i) {
            peer.send(QByteArray::number(i));
            // Now and then a pause, so that the window's thread finds the
            // socket readable while the receiving thread sleeps.
            if (i % 500 == 0) QThread::usleep(200);
        }
        sent = true;
    });
    const bool all = WaitUntil([&] { return sent && inbox.texts().size() >= count; }, 30000);
    sender.join();
    ASSERT_TRUE(all) << "received " << inbox.texts().size() << " of " << count;
    for (int i = 0; i < count; ++i) ASSERT_EQ(inbox.texts()[i].toStdString(), std::to_string(i));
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
    EXPECT_EQ(panel.value(Control::CheckEcoute), 1);
    EXPECT_FALSE(panel.enabled(Control::TexteAdresseEcoute));
    EXPECT_FALSE(panel.enabled(Control::TextePortEcoute));
    EXPECT_TRUE(messages.entries.empty());

    // Unticking and ticking again listens anew.
    panel.setValue(Control::CheckEcoute, 0);
    panel.setText(Control::TextePortEcoute, QString::number(port));
    panel.setValue(Control::CheckEcoute, 1);
    ASSERT_NE(listener.socketHandle(), -1);
    EXPECT_TRUE(deliver(port, {"again"}));
    EXPECT_EQ(inbox.texts().first(), QStringLiteral("again"));
}

// The taker's own read: with the receiving thread ended, what the socket
// holds reaches the inbox on the calling thread, in order, and the taker is
// not woken for what it read itself.
TEST(DatagramReceiverTest, ReadHereQueuesWhatTheSocketHoldsOnTheCallingThread) {
    UdpReceiver socket;
    ASSERT_TRUE(socket.ok());
    int wakes = 0;
    DatagramReceiver receiver(socket.fd(), {1000, 100000}, [&wakes] { ++wakes; });
    receiver.stop();
    UdpPeer peer(test::kReceiverAddress, socket.port());
    const int count = DatagramReceiver::kReceiveBatch * 2 + 5;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(peer.send(QByteArray::number(i)));
    ASSERT_TRUE(receiver.readHere(1000));
    QList<QString> taken;
    EXPECT_FALSE(receiver.take(1000, taken));
    ASSERT_EQ(taken.size(), count);
    for (int i = 0; i < count; ++i) EXPECT_EQ(taken[i].toStdString(), std::to_string(i));
    EXPECT_EQ(wakes, 0);
}

}  // namespace
}  // namespace bv5

namespace bv5 {
namespace {

TEST_F(UdpListenerTest, BusyPortIsTriedAgainUntilItIsFree) {
    NetLogCapture log;
    auto holder = std::make_unique<UdpReceiver>();  // another socket holds the port
    ASSERT_TRUE(holder->ok());
    const std::uint16_t port = holder->port();
    panel.setText(Control::TexteAdresseEcoute, kAddress);
    panel.setText(Control::TextePortEcoute, QString::number(port));
    panel.setValue(Control::CheckEcoute, 1);

    // Told once; listening stays switched on with the address and port locked.
    ASSERT_EQ(messages.entries.size(), 1u);
    EXPECT_EQ(messages.entries[0].icon, MessageIcon::Critical);
    EXPECT_EQ(messages.entries[0].text,
              kListenErrorPrefix + QString::fromLocal8Bit(std::strerror(EADDRINUSE)));
    EXPECT_EQ(messages.entries[0].checkEcoute, 1);
    EXPECT_EQ(listener.socketHandle(), -1);
    EXPECT_TRUE(listener.retrying());
    EXPECT_FALSE(panel.enabled(Control::TexteAdresseEcoute));
    EXPECT_FALSE(panel.enabled(Control::TextePortEcoute));

    // Still busy for a few tries: no further message, no socket.
    ASSERT_FALSE(
        WaitUntil([&] { return listener.socketHandle() != -1; }, 3 * UdpListener::kRetryFirstMs));
    EXPECT_EQ(messages.entries.size(), 1u);

    // Freed: listening within the longest wait, and logged.
    holder.reset();
    ASSERT_TRUE(WaitUntil([&] { return listener.socketHandle() != -1; },
                          UdpListener::kRetryMaxMs + test::kGenerousMs));
    EXPECT_FALSE(listener.retrying());
    EXPECT_EQ(listener.localPort(), port);
    EXPECT_EQ(panel.value(Control::CheckEcoute), 1);
    EXPECT_EQ(messages.entries.size(), 1u);
    EXPECT_EQ(log.with(QStringLiteral("trying again")).size(), 1)
        << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(log.with(QStringLiteral("now that the port is free")).size(), 1)
        << log.lines.join(u'\n').toStdString();
    ASSERT_TRUE(deliver(port, {"after"}));
    EXPECT_EQ(inbox.texts().first(), QStringLiteral("after"));
}

TEST_F(UdpListenerTest, UntickingStopsTheRetries) {
    auto holder = std::make_unique<UdpReceiver>();
    ASSERT_TRUE(holder->ok());
    panel.setText(Control::TexteAdresseEcoute, kAddress);
    panel.setText(Control::TextePortEcoute, QString::number(holder->port()));
    panel.setValue(Control::CheckEcoute, 1);
    ASSERT_TRUE(listener.retrying());
    panel.setValue(Control::CheckEcoute, 0);
    expectClosedAndEditable();
    EXPECT_FALSE(listener.retrying());
    holder.reset();
    // Past the first tries: nothing opens by itself.
    EXPECT_FALSE(
        WaitUntil([&] { return listener.socketHandle() != -1; }, 3 * UdpListener::kRetryFirstMs));
}

}  // namespace
}  // namespace bv5

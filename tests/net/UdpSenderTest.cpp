// The sending slots over real loopback UDP: when a slot opens, reopens or only
// writes, what the datagram carries, the slot memory, and the queue of each
// destination with its spacing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <QElapsedTimer>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../ui/PrintQt.h"
#include "HostNameCache.h"
#include "NetTestSupport.h"
#include "SocketAddress.h"
#include "TickCounter.h"
#include "UdpSender.h"

namespace bv5 {
namespace {

using test::SocketInode;
using test::UdpReceiver;

const QString kTo = QString::fromLatin1(test::kReceiverAddress);

// A name service under the test's control: answers from a table of numeric
// addresses (a name not in it does not resolve), and while held every lookup
// blocks until released, like a name server that does not answer.
class ScriptedResolver {
  public:
    HostNameCache::ResolveFunction function() {
        auto token = std::make_shared<int>(0);
        functionAlive_ = token;
        return [s = state_, token](const std::string& name, SocketAddress& out) {
            std::unique_lock lock(s->mutex);
            ++s->entered;
            s->changed.notify_all();
            s->changed.wait(lock, [&] { return !s->held; });
            ++s->returned;
            const auto it = s->table.find(name);
            if (it == s->table.end()) return EAI_NONAME;
            return ParseNumericAddress(QString::fromStdString(it->second), 0, out);
        };
    }
    void set(const std::string& name, const std::string& address) {
        const std::lock_guard lock(state_->mutex);
        state_->table[name] = address;
    }
    void hold() {
        const std::lock_guard lock(state_->mutex);
        state_->held = true;
    }
    void release() {
        const std::lock_guard lock(state_->mutex);
        state_->held = false;
        state_->changed.notify_all();
    }
    int entered() const {
        const std::lock_guard lock(state_->mutex);
        return state_->entered;
    }
    int returned() const {
        const std::lock_guard lock(state_->mutex);
        return state_->returned;
    }
    // False once every copy of the last function handed out is destroyed.
    bool functionAlive() const { return !functionAlive_.expired(); }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        std::map<std::string, std::string> table;
        int entered = 0;
        int returned = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::weak_ptr<void> functionAlive_;
};

// Refresh and retry at every call, so a test sees a new lookup at once.
constexpr HostNameTimes kAlwaysLookAgain{std::chrono::milliseconds(0),
                                         std::chrono::milliseconds(0)};

class UdpSenderTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(receiver.ok()); }
    void TearDown() override { SetTickSource(nullptr); }

    std::int32_t port() const { return receiver.port(); }

    // A tick counter that stands still unless the test moves it.
    std::shared_ptr<std::int32_t> fixTicks(std::int32_t start) {
        auto now = std::make_shared<std::int32_t>(start);
        SetTickSource([now] { return *now; });
        return now;
    }

    UdpReceiver receiver;
    UdpSender sender;
};

TEST_F(UdpSenderTest, LocalHostWrittenExactlyAndEmptyAddressAreNeverServed) {
    UdpReceiver local("127.0.0.1");
    ASSERT_TRUE(local.ok());
    for (const QString& address : {QStringLiteral("127.0.0.1"), QString()}) {
        SCOPED_TRACE(address.toStdString());
        sender.SendDataUDPSocketWrench(3, address, local.port(), QStringLiteral("hello"));
        EXPECT_EQ(sender.socketHandle(3), -1);
        EXPECT_EQ(sender.DerniereAdresseIP(3), QString());
        EXPECT_EQ(sender.DernierNoPort(3), 0);
        EXPECT_EQ(sender.queued(), 0u);
    }
    EXPECT_FALSE(local.receive(200).has_value());
}

TEST_F(UdpSenderTest, LocalHostWrittenAnyOtherWayIsNeverServedEither) {
    UdpReceiver local("127.0.0.1");
    ASSERT_TRUE(local.ok());
    // Each of these reaches 127.0.0.1 (or the IPv6 local host) when sent to.
    const char* const cases[] = {
        "127.1",         "2130706433", "0x7f000001", "0177.0.0.1", "::ffff:127.0.0.1",
        "::ffff:7f00:1", "0.0.0.0",    "0",          "::1",        "::",
    };
    for (const char* address : cases) {
        SCOPED_TRACE(address);
        sender.SendDataUDPSocketWrench(3, QString::fromLatin1(address), local.port(),
                                       QStringLiteral("hello"));
        EXPECT_EQ(sender.socketHandle(3), -1) << "a socket was opened towards the local host";
        EXPECT_EQ(sender.DerniereAdresseIP(3), QString());
        EXPECT_EQ(sender.queued(), 0u) << "the message should be dropped at once";
        const auto got = local.receive(0);
        EXPECT_FALSE(got.has_value())
            << "127.0.0.1 received \"" << got->bytes.toStdString() << "\"";
    }
}

// A row that leads to the local host is logged once, however it is written,
// 127.0.0.1 itself included; another row's own line comes once too.
TEST_F(UdpSenderTest, LocalHostRowIsLoggedOnceHoweverWritten) {
    test::LogCapture log("bv5.net");
    const char* const cases[] = {"127.0.0.1", "127.1", "::1", "0.0.0.0"};
    for (const char* address : cases) {
        SCOPED_TRACE(address);
        log.lines.clear();
        for (int i = 0; i < 3; ++i) {
            sender.SendDataUDPSocketWrench(4, QString::fromLatin1(address), port(),
                                           QStringLiteral("hello"));
            sender.SendDataUDPSocketWrench(5, QString::fromLatin1(address), port(),
                                           QStringLiteral("hello"));
        }
        const QString said = QStringLiteral("\"%1\" is this machine").arg(QLatin1String(address));
        EXPECT_EQ(log.lines.filter(QStringLiteral("reply destination 4: ") + said).size(), 1)
            << log.lines.join(u'\n').toStdString();
        EXPECT_EQ(log.lines.filter(QStringLiteral("reply destination 5: ") + said).size(), 1)
            << log.lines.join(u'\n').toStdString();
    }
}

TEST_F(UdpSenderTest, LocalHostByNameIsNeverServed) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &found) != 0) {
        GTEST_SKIP() << "localhost does not resolve on this machine (no /etc/hosts entry and "
                        "no name service answer): the lookup through the system cannot be tried";
    }
    freeaddrinfo(found);
    UdpReceiver local("127.0.0.1");
    ASSERT_TRUE(local.ok());
    sender.SendDataUDPSocketWrench(7, QStringLiteral("localhost"), local.port(),
                                   QStringLiteral("by name"));
    // The message waits for the lookup, then is dropped as the local host's.
    EXPECT_TRUE(test::WaitUntil([&] { return sender.queued() == 0; }))
        << "the message for \"localhost\" still waits";
    EXPECT_FALSE(local.receive(200).has_value()) << "a datagram reached 127.0.0.1";
    EXPECT_EQ(sender.socketHandle(7), -1);
    EXPECT_EQ(sender.DerniereAdresseIP(7), QString());
}

TEST_F(UdpSenderTest, SameDestinationKeepsTheSocketAndOnlyWrites) {
    sender.SendDataUDPSocketWrench(0, kTo, port(), QStringLiteral("first"));
    const int fd = sender.socketHandle(0);
    ASSERT_NE(fd, -1);
    const ino_t inode = SocketInode(fd);
    auto first = receiver.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, "first");
    EXPECT_EQ(sender.DerniereAdresseIP(0), kTo);
    EXPECT_EQ(sender.DernierNoPort(0), port());

    sender.SendDataUDPSocketWrench(0, kTo, port(), QStringLiteral("second"));
    ASSERT_TRUE(test::WaitUntil([&] { return sender.queued() == 0; }));
    EXPECT_EQ(sender.socketHandle(0), fd);
    EXPECT_EQ(SocketInode(fd), inode);
    auto second = receiver.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->bytes, "second");
    EXPECT_EQ(second->sourcePort, first->sourcePort);
}

TEST_F(UdpSenderTest, AnotherPortClosesAndReopensTheSlot) {
    UdpReceiver other;
    ASSERT_TRUE(other.ok());
    sender.SendDataUDPSocketWrench(5, kTo, port(), QStringLiteral("one"));
    ASSERT_TRUE(receiver.receive());
    const ino_t before = SocketInode(sender.socketHandle(5));

    // Another destination has no spacing to keep: it goes at once.
    sender.SendDataUDPSocketWrench(5, kTo, other.port(), QStringLiteral("two"));
    auto got = other.receive(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "two");
    EXPECT_TRUE(receiver.empty());
    ASSERT_NE(sender.socketHandle(5), -1);
    EXPECT_NE(SocketInode(sender.socketHandle(5)), before);
    EXPECT_EQ(sender.DernierNoPort(5), other.port());
}

TEST_F(UdpSenderTest, DatagramCarriesTheMessageTrimmedOfSpacesAndCut) {
    sender.setPaced(false);
    QString longText;
    for (int i = 0; i < 1500; ++i) longText.append(QChar(u'A' + i % 26));
    struct Case {
        const char* name;
        QString message;
        QByteArray expected;
    };
    const Case cases[] = {
        {"spaces around", QStringLiteral("  abc  "), "abc"},
        {"only spaces", QStringLiteral("   "), ""},
        {"empty", QString(), ""},
        {"tabs stay", QStringLiteral(" \tabc\t "), "\tabc\t"},
        {"1500 characters", longText, longText.left(1024).toLatin1()},
        {"cut after trimming", QStringLiteral("   ") + longText, longText.left(1024).toLatin1()},
        {"one byte per character", QStringLiteral("\u00e9t\u00e9"), "\xe9t\xe9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sender.SendDataUDPSocketWrench(1, kTo, port(), c.message);
        auto got = receiver.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bytes, c.expected);
        EXPECT_EQ(got->bytes.size(), c.expected.size());
    }
}

TEST_F(UdpSenderTest, FailedWriteKeepsTheMemoryAndIsNotSpaced) {
    UdpReceiver other;
    ASSERT_TRUE(other.ok());
    const auto ticks = fixTicks(1000);
    sender.SendDataUDPSocketWrench(2, kTo, port(), QStringLiteral("ok"));
    ASSERT_TRUE(receiver.receive());

    int attempts = 0;
    sender.setWriteFunction([&](int, const QByteArray&) -> qint64 {
        ++attempts;
        return -1;
    });
    sender.SendDataUDPSocketWrench(2, kTo, other.port(), QStringLiteral("lost"));
    sender.SendDataUDPSocketWrench(2, kTo, other.port(), QStringLiteral("lost too"));
    // Neither failure holds the next message back: both were tried at once.
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(sender.queued(), 0u);
    EXPECT_EQ(sender.DerniereAdresseIP(2), kTo);
    EXPECT_EQ(sender.DernierNoPort(2), port());

    // The socket now points at the other port while the memory still names the
    // first one: a message for the first destination must still reach it.
    sender.setWriteFunction(nullptr);
    *ticks += 51;
    sender.SendDataUDPSocketWrench(2, kTo, port(), QStringLiteral("back"));
    auto got = receiver.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "back");
    EXPECT_TRUE(other.empty());
}

TEST_F(UdpSenderTest, PeerThatRestartsGetsTheFirstMessageAfterItIsBack) {
    if (!test::LoopbackReportsRefusal()) {
        GTEST_SKIP() << "this network stack reports no refusal (ICMP port unreachable) on "
                        "loopback: a closed port leaves no error to test against";
    }
    sender.setPaced(false);
    const std::uint16_t peerPort = receiver.port();
    sender.SendDataUDPSocketWrench(4, kTo, peerPort, QStringLiteral("before"));
    ASSERT_TRUE(receiver.receive());
    const int fd = sender.socketHandle(4);

    // The peer's program stops: a message sent meanwhile is refused, and the
    // refusal waits on the slot's socket.
    receiver.close();
    sender.SendDataUDPSocketWrench(4, kTo, peerPort, QStringLiteral("while away"));
    pollfd p{fd, 0, 0};
    ASSERT_EQ(::poll(&p, 1, test::kGenerousMs), 1) << "no refusal came back for the closed port";
    ASSERT_NE(p.revents & POLLERR, 0);

    // It starts again on the same port.
    UdpReceiver back(test::kReceiverAddress, peerPort);
    ASSERT_TRUE(back.ok()) << "port " << peerPort << " could not be bound again";
    sender.SendDataUDPSocketWrench(4, kTo, peerPort, QStringLiteral("back"));
    const auto got = back.receive();
    ASSERT_TRUE(got.has_value()) << "the first message after the peer came back was lost";
    EXPECT_EQ(got->bytes, "back");
    EXPECT_EQ(sender.socketHandle(4), fd) << "the slot's socket is kept";

    // And the following one arrives too.
    sender.SendDataUDPSocketWrench(4, kTo, peerPort, QStringLiteral("next"));
    const auto next = back.receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->bytes, "next");
}

TEST_F(UdpSenderTest, UnusableDestinationsOpenNothingAndSendNothing) {
    struct Case {
        const char* name;
        QString address;
        std::int32_t port;
    };
    const Case cases[] = {
        {"negative port", kTo, -1},
        {"port above 65535", kTo, 65536},
        {"huge port", kTo, 2147483647},
        {"out-of-range octet", QStringLiteral("127.0.0.999"), 5000},
        {"NUL inside the address", QStringLiteral("127.0.0.2") + QChar(0) + QStringLiteral("x"),
         5000},
        {"unknown host", QStringLiteral("no-such-host.invalid"), 5000},
        {"control character in a host name", QStringLiteral("local\nhost"), 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sender.SendDataUDPSocketWrench(6, c.address, c.port, QStringLiteral("x"));
        // An unknown host waits for its lookup's answer, then is dropped too.
        EXPECT_TRUE(test::WaitUntil([&] { return sender.queued() == 0; }));
        EXPECT_EQ(sender.socketHandle(6), -1);
        EXPECT_EQ(sender.DerniereAdresseIP(6), QString());
        EXPECT_EQ(sender.DernierNoPort(6), 0);
    }
    EXPECT_TRUE(receiver.empty());
}

TEST_F(UdpSenderTest, MessageForANameWaitsForItsLookupThenLeaves) {
    ScriptedResolver names;
    names.set("peer.example", test::kReceiverAddress);
    names.hold();
    sender.setResolveFunction(names.function());

    // The name has no address yet: the message waits in its queue and the call
    // returns at once.
    sender.SendDataUDPSocketWrench(7, QStringLiteral("peer.example"), port(),
                                   QStringLiteral("first"));
    EXPECT_EQ(sender.socketHandle(7), -1);
    EXPECT_EQ(sender.queued(), 1u);
    ASSERT_TRUE(test::WaitUntil([&] { return names.entered() == 1; }));
    EXPECT_FALSE(receiver.receive(100).has_value());

    // Once the answer is in, it leaves without another call.
    names.release();
    ASSERT_TRUE(test::WaitUntil([&] { return sender.queued() == 0; }));
    const auto got = receiver.receive();
    ASSERT_TRUE(got.has_value()) << "the message that waited for the name was lost";
    EXPECT_EQ(got->bytes, "first");
    EXPECT_EQ(sender.DerniereAdresseIP(7), QStringLiteral("peer.example"));
    sender.setPaced(false);
    sender.SendDataUDPSocketWrench(7, QStringLiteral("peer.example"), port(),
                                   QStringLiteral("again"));
    ASSERT_TRUE(receiver.receive().has_value());
    EXPECT_EQ(names.entered(), 1) << "the answer was not kept";
}

TEST_F(UdpSenderTest, PreparedNameIsLookedUpBeforeItsFirstMessage) {
    ScriptedResolver names;
    names.set("early.example", test::kReceiverAddress);
    sender.setResolveFunction(names.function());
    // A row set to a name: the lookup starts with no message to send yet.
    sender.prepareDestination(QStringLiteral("  early.example "));
    ASSERT_TRUE(test::WaitUntil([&] { return names.returned() == 1; }));
    sender.SendDataUDPSocketWrench(3, QStringLiteral("early.example"), port(),
                                   QStringLiteral("first"));
    ASSERT_TRUE(test::WaitUntil([&] { return sender.queued() == 0; }));
    const auto got = receiver.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "first");
    // Looked up once, and numeric addresses need no lookup at all.
    sender.prepareDestination(kTo);
    EXPECT_EQ(names.entered(), 1);
}

TEST_F(UdpSenderTest, NamesWithoutAnswerNeverHoldTheOtherRows) {
    // Seven rows whose name server does not answer, one good row: the good row
    // is served in the same pass, and the pass ends while the seven lookups are
    // still blocked, so it cannot have waited for them.
    ScriptedResolver names;
    names.hold();
    sender.setResolveFunction(names.function());
    QElapsedTimer pass;
    pass.start();
    for (std::int16_t row = 0; row < 7; ++row) {
        sender.SendDataUDPSocketWrench(row, QStringLiteral("row%1.invalid").arg(row), 6000,
                                       QStringLiteral("<ToolsR8U8In:1>"));
    }
    sender.SendDataUDPSocketWrench(7, kTo, port(), QStringLiteral("<ToolsR8U8In:1>"));
    const qint64 passMs = pass.elapsed();
    const auto got = receiver.receive(0);
    ASSERT_TRUE(got.has_value()) << "the good row was not served in the same pass";
    EXPECT_EQ(got->bytes, "<ToolsR8U8In:1>");
    ASSERT_TRUE(test::WaitUntil([&] { return names.entered() == 7; }));
    EXPECT_EQ(names.returned(), 0) << "a lookup ended before the pass did";
    // With the seven lookups blocked for good, a pass that waited for one would
    // never end; a busy machine takes far less than this.
    EXPECT_LT(passMs, test::kGenerousMs);
    for (int row = 0; row < 7; ++row) EXPECT_EQ(sender.socketHandle(row), -1) << "row " << row;
    EXPECT_EQ(sender.queued(), 7u);
    names.release();
    EXPECT_TRUE(test::WaitUntil([&] { return sender.queued() == 0; }))
        << "the messages for names that do not resolve were never dropped";
}

TEST_F(UdpSenderTest, UnresolvableNamesThroughTheSystemDoNotWait) {
    // The same through the system's resolver, whatever the machine's name
    // service does with names under .invalid (answer at once or time out).
    for (std::int16_t row = 0; row < 7; ++row) {
        sender.SendDataUDPSocketWrench(row, QStringLiteral("bv5-row%1.invalid").arg(row), 6000,
                                       QStringLiteral("x"));
    }
    sender.SendDataUDPSocketWrench(7, kTo, port(), QStringLiteral("served"));
    const auto got = receiver.receive(0);
    ASSERT_TRUE(got.has_value()) << "the good row was not served in the same pass";
    EXPECT_EQ(got->bytes, "served");
}

TEST_F(UdpSenderTest, UnresolvedRowIsLoggedOncePerChange) {
    test::LogCapture log("bv5.net");
    ScriptedResolver names;
    sender.setResolveFunction(names.function(), kAlwaysLookAgain);
    sender.setPaced(false);
    const QString name = QStringLiteral("moving.example");
    const auto sendTo = [&] {
        sender.SendDataUDPSocketWrench(2, name, port(), QStringLiteral("x"));
    };
    const auto failing = [&] { return log.count({name, QStringLiteral("does not resolve")}); };
    ASSERT_TRUE(test::WaitUntil([&] {
        sendTo();
        return failing() > 0;
    }));
    for (int i = 0; i < 5; ++i) sendTo();
    ASSERT_TRUE(test::WaitUntil([&] { return sender.queued() == 0; }));
    EXPECT_EQ(failing(), 1) << log.lines.join(u'\n').toStdString();

    names.set("moving.example", test::kReceiverAddress);
    ASSERT_TRUE(test::WaitUntil([&] {
        sendTo();
        return sender.socketHandle(2) != -1;
    }));
    ASSERT_TRUE(receiver.receive().has_value());
    ASSERT_TRUE(test::WaitUntil([&] { return sender.queued() == 0; }));
    while (receiver.receive(100)) {
    }
    for (int i = 0; i < 3; ++i) {
        sendTo();
        ASSERT_TRUE(receiver.receive().has_value());
    }
    EXPECT_EQ(log.count({name, QStringLiteral("now resolves")}), 1)
        << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(failing(), 1);
}

TEST_F(UdpSenderTest, NameLookedUpAgainInTheBackgroundIsFollowed) {
    UdpReceiver moved("127.0.0.3", static_cast<std::uint16_t>(port()));
    ASSERT_TRUE(moved.ok()) << "127.0.0.3 port " << port() << " is taken";
    ScriptedResolver names;
    names.set("peer.example", test::kReceiverAddress);
    sender.setResolveFunction(names.function(), kAlwaysLookAgain);
    sender.setPaced(false);
    const auto sendTo = [&](const char* text) {
        sender.SendDataUDPSocketWrench(1, QStringLiteral("peer.example"), port(),
                                       QString::fromLatin1(text));
    };
    sendTo("first");
    ASSERT_TRUE(test::WaitUntil([&] { return sender.socketHandle(1) != -1; }));
    ASSERT_TRUE(receiver.receive().has_value());

    // The peer moves. While the name server holds the new answer back, the
    // last address keeps serving.
    names.hold();
    names.set("peer.example", "127.0.0.3");
    sendTo("old address");
    const auto old = receiver.receive(0);
    ASSERT_TRUE(old.has_value()) << "the last known address did not serve meanwhile";
    EXPECT_EQ(old->bytes, "old address");
    names.release();

    ASSERT_TRUE(test::WaitUntil([&] {
        sendTo("new address");
        return !moved.empty();
    })) << "the new address was never used";
    const auto got = moved.receive(0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "new address");
}

TEST_F(UdpSenderTest, IndexOutsideTheSlotsSendsNothingAndTouchesNoMemory) {
    sender.SendDataUDPSocketWrench(11, kTo, port(), QStringLiteral("last slot"));
    ASSERT_TRUE(receiver.receive());
    for (std::int16_t index : {std::int16_t{-1}, std::int16_t{12}, std::int16_t{32767}}) {
        SCOPED_TRACE(index);
        sender.SendDataUDPSocketWrench(index, kTo, port() + 1, QStringLiteral("x"));
        EXPECT_EQ(sender.queued(), 0u);
        EXPECT_EQ(sender.socketHandle(index), -1);
        EXPECT_EQ(sender.DerniereAdresseIP(index), QString());
    }
    EXPECT_TRUE(receiver.empty());
    for (int i = 0; i < kSendingSlots; ++i) {
        EXPECT_EQ(sender.DernierNoPort(i), i == 11 ? port() : 0) << "slot " << i;
    }
}

// Every destination gets its message within the call; the next message to the
// same destination waits until more than 50 ticks have passed since the last
// write, whatever else is sent meanwhile.
TEST_F(UdpSenderTest, EachDestinationIsSpacedAloneAndInOrder) {
    std::vector<std::unique_ptr<UdpReceiver>> rows;
    for (int k = 0; k < 8; ++k) {
        rows.push_back(std::make_unique<UdpReceiver>());
        ASSERT_TRUE(rows.back()->ok());
    }
    const auto ticks = fixTicks(-30);  // across the 32-bit wrap of the tick source
    for (int k = 0; k < 8; ++k) {
        sender.SendDataUDPSocketWrench(static_cast<std::int16_t>(k), kTo, rows[k]->port(),
                                       QStringLiteral("<ToolsR8U8In:1>"));
    }
    for (int k = 0; k < 8; ++k) {
        const auto got = rows[k]->receive(0);
        ASSERT_TRUE(got.has_value()) << "row " << k << " was not served within the call";
    }
    // Two more changes for every row: they wait, each behind its own last write.
    for (const char* bits : {"0", "1"}) {
        for (int k = 0; k < 8; ++k) {
            sender.SendDataUDPSocketWrench(
                static_cast<std::int16_t>(k), kTo, rows[k]->port(),
                QStringLiteral("<ToolsR8U8In:%1>").arg(QLatin1String(bits)));
        }
    }
    EXPECT_EQ(sender.queued(), 16u);
    struct Step {
        std::int32_t advance;
        std::size_t left;  // still queued once the sender has looked again
    };
    // Exactly 50 ticks is not enough; 51 sends one message per row; then 50 more
    // are not enough again.
    for (const Step step : {Step{50, 16}, Step{1, 8}, Step{50, 8}, Step{1, 0}}) {
        *ticks += step.advance;
        sender.setPaced(true);  // looks at the queues again
        EXPECT_EQ(sender.queued(), step.left) << "after " << step.advance << " more ticks";
    }
    for (int k = 0; k < 8; ++k) {
        for (const char* expected : {"<ToolsR8U8In:0>", "<ToolsR8U8In:1>"}) {
            const auto got = rows[k]->receive(0);
            ASSERT_TRUE(got.has_value()) << "row " << k;
            EXPECT_EQ(got->bytes, expected) << "row " << k;
        }
        EXPECT_TRUE(rows[k]->empty());
    }
}

TEST_F(UdpSenderTest, QueuedMessagesLeaveOnTheirOwnWithAtLeastTheSpacing) {
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i) {
        sender.SendDataUDPSocketWrench(0, kTo, port(), QStringLiteral("m%1").arg(i));
    }
    std::vector<qint64> arrivals;
    while (arrivals.size() < 3) {
        // Nothing but the event loop runs the queue now.
        ASSERT_TRUE(test::WaitUntil([&] { return !receiver.empty(); }));
        const auto got = receiver.receive(0);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, QByteArray("m") + QByteArray::number(int(arrivals.size())));
        arrivals.push_back(clock.nsecsElapsed());
    }
    // Never sooner than 50 ms apart (the tick counts milliseconds, so a little
    // less than 51 ms of real time may pass between two ticks 51 apart).
    EXPECT_GE(arrivals[1] - arrivals[0], 50'000'000);
    EXPECT_GE(arrivals[2] - arrivals[1], 50'000'000);
}

TEST_F(UdpSenderTest, FullQueueDropsTheOldestAndKeepsTheOrder) {
    test::LogCapture log("bv5.net");
    receiver.growBuffer();
    fixTicks(5000);
    constexpr int kMessages = static_cast<int>(UdpSender::kMaxQueued) + 44;
    for (int i = 0; i < kMessages; ++i) {
        sender.SendDataUDPSocketWrench(1, kTo, port(), QStringLiteral("m%1").arg(i));
    }
    // The first left at once; of the others, the queue keeps the newest.
    EXPECT_EQ(sender.queued(), UdpSender::kMaxQueued);
    EXPECT_EQ(sender.droppedQueueFull(), 43);
    EXPECT_EQ(log.count({QStringLiteral("oldest are dropped")}), 1)
        << log.lines.join(u'\n').toStdString();
    sender.setPaced(false);  // everything is due now
    EXPECT_EQ(sender.queued(), 0u);
    QList<QByteArray> got;
    while (auto d = receiver.receive(200)) got.append(d->bytes);
    ASSERT_EQ(got.size(), static_cast<qsizetype>(UdpSender::kMaxQueued) + 1);
    EXPECT_EQ(got.front(), "m0");
    for (int i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], "m" + QByteArray::number(i + 43));
    EXPECT_EQ(log.count({QStringLiteral("43 notifications were dropped")}), 1)
        << log.lines.join(u'\n').toStdString();
}

TEST_F(UdpSenderTest, UnpacedMessagesLeaveWhenQueued) {
    sender.setPaced(false);
    for (int i = 0; i < 5; ++i) {
        sender.SendDataUDPSocketWrench(0, kTo, port(), QStringLiteral("m%1").arg(i));
        EXPECT_EQ(sender.queued(), 0u);
    }
    for (int i = 0; i < 5; ++i) {
        const auto got = receiver.receive(0);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, QByteArray("m") + QByteArray::number(i));
    }
    EXPECT_EQ(sender.written(0), 5);
}

TEST_F(UdpSenderTest, HugeHostNameMakesShortLogLines) {
    test::LogCapture log("bv5.net");
    const QString huge(100000, u'x');
    sender.SendDataUDPSocketWrench(3, huge, port(), QStringLiteral("x"));
    ASSERT_TRUE(test::WaitUntil([&] { return sender.queued() == 0; }));
    ASSERT_FALSE(log.lines.isEmpty());
    for (const QString& line : log.lines)
        EXPECT_LT(line.size(), 400) << line.left(80).toStdString();
}

TEST(UdpSenderLifetime, DestructorClosesTheOpenSlots) {
    UdpReceiver receiver;
    ASSERT_TRUE(receiver.ok());
    int fd = -1;
    {
        UdpSender sender;
        sender.SendDataUDPSocketWrench(9, QString::fromLatin1(test::kReceiverAddress),
                                       receiver.port(), QStringLiteral("bye"));
        fd = sender.socketHandle(9);
        ASSERT_NE(fd, -1);
    }
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(UdpSenderLifetime, DestructionDoesNotWaitForALookupAndLeavesNothingBehind) {
    ScriptedResolver names;
    names.hold();
    auto sender = std::make_unique<UdpSender>();
    sender->setResolveFunction(names.function());
    sender->SendDataUDPSocketWrench(0, QStringLiteral("slow.example"), 6000, QStringLiteral("x"));
    ASSERT_TRUE(test::WaitUntil([&] { return names.entered() == 1; }));

    // Should the destruction wait for the lookup, this lets the lookup end
    // after two seconds, and the check below tells.
    std::mutex mutex;
    std::condition_variable changed;
    bool destroyed = false;
    std::thread rescue([&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(2), [&] { return destroyed; });
        names.release();
    });
    sender.reset();
    EXPECT_EQ(names.returned(), 0) << "the destruction waited for the lookup to end";
    {
        const std::lock_guard lock(mutex);
        destroyed = true;
    }
    changed.notify_all();
    rescue.join();

    // Once the lookup ends, its thread lets go of everything it held.
    EXPECT_TRUE(test::WaitUntil([&] { return !names.functionAlive(); }))
        << "the lookup's state outlived its thread";
    EXPECT_EQ(names.returned(), 1);
}

TEST(HostNameCacheTest, LookupsRunningAtOnceAreBounded) {
    // Rows filled with names that a silent name server never answers must not
    // pile up threads: beyond the bound, a name waits for a later call.
    ScriptedResolver names;
    names.hold();
    HostNameCache cache(names.function(), kAlwaysLookAgain);
    constexpr int kNames = HostNameCache::kMaxLookupsInFlight + 4;
    const auto nameOf = [](int i) { return QStringLiteral("silent%1.invalid").arg(i); };
    for (int i = 0; i < kNames; ++i) {
        EXPECT_EQ(cache.lookup(nameOf(i)).state, HostNameCache::State::Pending) << i;
    }
    ASSERT_TRUE(
        test::WaitUntil([&] { return names.entered() >= HostNameCache::kMaxLookupsInFlight; }));
    // A lookup started beyond the bound would enter the resolver at once.
    EXPECT_FALSE(
        test::WaitUntil([&] { return names.entered() > HostNameCache::kMaxLookupsInFlight; }, 300))
        << names.entered() << " lookups ran at once";
    names.release();
    ASSERT_TRUE(test::WaitUntil([&] { return names.returned() == names.entered(); }));

    // Once the first ones have answered, the names left over are looked up.
    EXPECT_TRUE(test::WaitUntil([&] {
        for (int i = 0; i < kNames; ++i) cache.lookup(nameOf(i));
        return names.entered() >= kNames;
    })) << names.entered()
        << " lookups for " << kNames << " names";
    EXPECT_TRUE(test::WaitUntil(
        [&] { return cache.lookup(nameOf(kNames - 1)).state == HostNameCache::State::Failed; }));
}

TEST(UdpSenderTicks, KeepsCountingPastTheWrapOfTheSystemTick) {
    struct Step {
        std::int32_t reading;
        std::int64_t expected;
        std::int64_t wrapOffset;
    };
    const Step steps[] = {
        {-6, 4294967290LL, 0},
        {6, 4294967302LL, 4294967296LL},
        {100, 4294967396LL, 4294967296LL},
        {-1, 8589934591LL, 4294967296LL},
        {0, 8589934592LL, 8589934592LL},
    };
    std::int32_t reading = 0;
    SetTickSource([&reading] { return reading; });
    for (const Step& s : steps) {
        SCOPED_TRACE(s.reading);
        reading = s.reading;
        EXPECT_EQ(GetTickCount64(), s.expected);
        EXPECT_EQ(TickState().TickWrapOffset, s.wrapOffset);
    }
    SetTickSource(nullptr);
}

}  // namespace
}  // namespace bv5

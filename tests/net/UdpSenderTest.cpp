// The sending slots over real loopback UDP: when a slot opens, reopens or only
// writes, what the datagram carries, the slot memory, and the wait after each
// write with the events it lets run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <QElapsedTimer>
#include <QTimer>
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

using test::CountingPump;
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
    void SetUp() override {
        SetEvents(&pump);
        ASSERT_TRUE(receiver.ok());
    }
    void TearDown() override {
        SetEvents(nullptr);
        SetTickSource(nullptr);
    }

    std::int32_t port() const { return receiver.port(); }

    CountingPump pump;
    UdpReceiver receiver;
    UdpSender sender;
};

TEST_F(UdpSenderTest, LocalHostWrittenExactlyAndEmptyAddressAreNeverServed) {
    UdpReceiver local("127.0.0.1");
    ASSERT_TRUE(local.ok());
    for (const QString& address : {QStringLiteral("127.0.0.1"), QString()}) {
        SCOPED_TRACE(address.toStdString());
        pump.reset();
        sender.SendDataUDPSocketWrench(3, address, local.port(), QStringLiteral("hello"));
        EXPECT_EQ(sender.socketHandle(3), -1);
        EXPECT_EQ(sender.DerniereAdresseIP(3), QString());
        EXPECT_EQ(sender.DernierNoPort(3), 0);
        EXPECT_EQ(pump.letRuns, 0);
        EXPECT_TRUE(pump.waits.empty());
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
        pump.reset();
        sender.SendDataUDPSocketWrench(3, QString::fromLatin1(address), local.port(),
                                       QStringLiteral("hello"));
        EXPECT_EQ(sender.socketHandle(3), -1) << "a socket was opened towards the local host";
        EXPECT_EQ(sender.DerniereAdresseIP(3), QString());
        EXPECT_EQ(pump.letRuns, 0) << "the call should end at once, as for \"127.0.0.1\"";
        EXPECT_TRUE(pump.waits.empty());
        const auto got = local.receive(0);
        EXPECT_FALSE(got.has_value())
            << "127.0.0.1 received \"" << got->bytes.toStdString() << "\"";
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
    // The first calls find the name still being looked up (the open fails and
    // events run once); once the answer is in, the call ends at once like the
    // one for "127.0.0.1".
    const bool refusedAtOnce = test::WaitUntil([&] {
        pump.reset();
        sender.SendDataUDPSocketWrench(7, QStringLiteral("localhost"), local.port(),
                                       QStringLiteral("by name"));
        return pump.letRuns == 0 && pump.waits.empty();
    });
    EXPECT_TRUE(refusedAtOnce) << "\"localhost\" was never recognised as the local host";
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

    pump.reset();
    sender.SendDataUDPSocketWrench(0, kTo, port(), QStringLiteral("second"));
    EXPECT_EQ(sender.socketHandle(0), fd);
    EXPECT_EQ(SocketInode(fd), inode);
    // No close and no open: events ran only during the wait and at its end.
    EXPECT_EQ(pump.letRuns, 1);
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

    pump.reset();
    sender.SendDataUDPSocketWrench(5, kTo, other.port(), QStringLiteral("two"));
    auto got = other.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "two");
    EXPECT_TRUE(receiver.empty());
    ASSERT_NE(sender.socketHandle(5), -1);
    EXPECT_NE(SocketInode(sender.socketHandle(5)), before);
    EXPECT_EQ(pump.letRuns, 3);  // after the close, after the open, after the wait
    EXPECT_EQ(sender.DernierNoPort(5), other.port());
}

TEST_F(UdpSenderTest, DatagramCarriesTheMessageTrimmedOfSpacesAndCut) {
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

TEST_F(UdpSenderTest, FailedWriteKeepsTheMemoryAndSkipsTheWait) {
    UdpReceiver other;
    ASSERT_TRUE(other.ok());
    sender.SendDataUDPSocketWrench(2, kTo, port(), QStringLiteral("ok"));
    ASSERT_TRUE(receiver.receive());

    int attempts = 0;
    sender.setWriteFunction([&](int, const QByteArray&) -> qint64 {
        ++attempts;
        return -1;
    });
    pump.reset();
    sender.SendDataUDPSocketWrench(2, kTo, other.port(), QStringLiteral("lost"));
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(sender.DerniereAdresseIP(2), kTo);
    EXPECT_EQ(sender.DernierNoPort(2), port());
    EXPECT_TRUE(pump.waits.empty());
    EXPECT_EQ(pump.letRuns, 3);  // after the close, after the open, after the failure

    // The socket now points at the other port while the memory still names the
    // first one: a message for the first destination must still reach it.
    sender.setWriteFunction(nullptr);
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
    pump.reset();
    sender.SendDataUDPSocketWrench(4, kTo, peerPort, QStringLiteral("back"));
    const auto got = back.receive();
    ASSERT_TRUE(got.has_value()) << "the first message after the peer came back was lost";
    EXPECT_EQ(got->bytes, "back");
    EXPECT_EQ(sender.socketHandle(4), fd) << "the slot's socket is kept";
    EXPECT_FALSE(pump.waits.empty()) << "a successful write is followed by the wait";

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
        pump.reset();
        sender.SendDataUDPSocketWrench(6, c.address, c.port, QStringLiteral("x"));
        EXPECT_EQ(sender.socketHandle(6), -1);
        EXPECT_EQ(sender.DerniereAdresseIP(6), QString());
        EXPECT_EQ(sender.DernierNoPort(6), 0);
        EXPECT_EQ(pump.letRuns, 1);  // once after the failed open, and no wait after it
    }
    EXPECT_TRUE(receiver.empty());
}

TEST_F(UdpSenderTest, HostNameIsLookedUpInTheBackgroundThenServed) {
    ScriptedResolver names;
    names.set("peer.example", test::kReceiverAddress);
    sender.setResolveFunction(names.function());

    // First call: the name has no address yet, so this message is skipped, and
    // the call does not wait for the answer.
    sender.SendDataUDPSocketWrench(7, QStringLiteral("peer.example"), port(),
                                   QStringLiteral("too early"));
    EXPECT_EQ(sender.socketHandle(7), -1);
    EXPECT_TRUE(pump.waits.empty()) << "the call waited";
    EXPECT_EQ(pump.letRuns, 1);  // once after the open that could not be made

    ASSERT_TRUE(test::WaitUntil([&] { return names.returned() == 1; }))
        << "the name was never looked up";
    // The answer lands just after the resolver returns; the next calls use it.
    ASSERT_TRUE(test::WaitUntil([&] {
        sender.SendDataUDPSocketWrench(7, QStringLiteral("peer.example"), port(),
                                       QStringLiteral("by name"));
        return sender.socketHandle(7) != -1;
    }));
    const auto got = receiver.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "by name");
    EXPECT_EQ(sender.DerniereAdresseIP(7), QStringLiteral("peer.example"));
    sender.SendDataUDPSocketWrench(7, QStringLiteral("peer.example"), port(),
                                   QStringLiteral("again"));
    ASSERT_TRUE(receiver.receive().has_value());
    EXPECT_EQ(names.entered(), 1) << "the answer was not kept";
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
    // Only the good row's spacing wait, nothing longer.
    for (int w : pump.waits) EXPECT_LE(w, UdpSender::kSpacingMs + 1);
    // With the seven lookups blocked for good, a pass that waited for one would
    // never end; a busy machine takes far less than this.
    EXPECT_LT(passMs, test::kGenerousMs);
    for (int row = 0; row < 7; ++row) EXPECT_EQ(sender.socketHandle(row), -1) << "row " << row;
    names.release();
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
    for (int w : pump.waits) EXPECT_LE(w, UdpSender::kSpacingMs + 1) << "a call waited " << w;
    // Once per unresolved row; after the good row's open and after its wait.
    EXPECT_EQ(pump.letRuns, 7 + 2);
}

TEST_F(UdpSenderTest, UnresolvedRowIsLoggedOncePerChange) {
    test::LogCapture log("bv5.net");
    ScriptedResolver names;
    sender.setResolveFunction(names.function(), kAlwaysLookAgain);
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
    EXPECT_EQ(failing(), 1) << log.lines.join(u'\n').toStdString();

    names.set("moving.example", test::kReceiverAddress);
    ASSERT_TRUE(test::WaitUntil([&] {
        sendTo();
        return sender.socketHandle(2) != -1;
    }));
    ASSERT_TRUE(receiver.receive().has_value());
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
    const auto sendTo = [&](const char* text) {
        sender.SendDataUDPSocketWrench(1, QStringLiteral("peer.example"), port(),
                                       QString::fromLatin1(text));
    };
    ASSERT_TRUE(test::WaitUntil([&] {
        sendTo("first");
        return sender.socketHandle(1) != -1;
    }));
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
        pump.reset();
        sender.SendDataUDPSocketWrench(index, kTo, port() + 1, QStringLiteral("x"));
        EXPECT_EQ(pump.letRuns, 0);
        EXPECT_EQ(sender.socketHandle(index), -1);
        EXPECT_EQ(sender.DerniereAdresseIP(index), QString());
    }
    EXPECT_TRUE(receiver.empty());
    for (int i = 0; i < kSendingSlots; ++i) {
        EXPECT_EQ(sender.DernierNoPort(i), i == 11 ? port() : 0) << "slot " << i;
    }
}

TEST_F(UdpSenderTest, SuccessfulSendWaitsMoreThan50TicksWhileEventsRun) {
    // Opened beforehand, so the first events of the measured call are the wait's.
    sender.SendDataUDPSocketWrench(0, kTo, port(), QStringLiteral("open"));
    ASSERT_TRUE(receiver.receive());
    bool timerRan = false;
    bool datagramWasOut = false;
    QTimer::singleShot(0, [&] {
        timerRan = true;
        datagramWasOut = !receiver.empty();
    });
    const std::int64_t start = GetTickCount64();
    sender.SendDataUDPSocketWrench(0, kTo, port(), QStringLiteral("spaced"));
    EXPECT_GT(GetTickCount64() - start, 50);
    EXPECT_TRUE(timerRan);
    EXPECT_TRUE(datagramWasOut);  // the write comes before the wait
    EXPECT_FALSE(pump.waits.empty());
}

TEST_F(UdpSenderTest, WaitIsMeasuredWithTheTickCounterAcrossItsWrap) {
    struct Case {
        const char* name;
        std::int32_t first;
        std::int32_t step;
        std::vector<int> waits;
    };
    const Case cases[] = {
        {"20 ms per turn", 1000, 20, {51, 31, 11}},
        {"across the 32-bit wrap", -30, 20, {51, 31, 11}},
        {"one long turn", 5000, 60, {51}},
        {"exactly 50 is not enough", 0, 25, {51, 26, 1}},
    };
    // The slot is opened beforehand so the measured calls only write and wait.
    sender.SendDataUDPSocketWrench(0, kTo, port(), QStringLiteral("open"));
    ASSERT_TRUE(receiver.receive());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto now = std::make_shared<std::int32_t>(c.first);
        const std::int32_t step = c.step;
        // Every read advances the clock by one step; the first read is the start.
        SetTickSource([now, step] {
            const std::int32_t value = *now;
            *now = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) +
                                             static_cast<std::uint32_t>(step));
            return value;
        });
        pump.reset();
        sender.SendDataUDPSocketWrench(0, kTo, port(), QStringLiteral("tick"));
        ASSERT_TRUE(receiver.receive());
        EXPECT_EQ(pump.waits, c.waits);
        EXPECT_EQ(pump.letRuns, 1);
    }
    SetTickSource(nullptr);
}

TEST_F(UdpSenderTest, NestedSendDuringTheWaitReusesTheOpenSocket) {
    sender.SendDataUDPSocketWrench(0, kTo, port(), QStringLiteral("warm up"));
    ASSERT_TRUE(receiver.receive());
    const ino_t inode = SocketInode(sender.socketHandle(0));
    bool nested = false;
    QTimer::singleShot(0, [&] {
        nested = true;
        sender.SendDataUDPSocketWrench(0, kTo, port(), QStringLiteral("inner"));
    });
    sender.SendDataUDPSocketWrench(0, kTo, port(), QStringLiteral("outer"));
    ASSERT_TRUE(nested);
    auto first = receiver.receive();
    auto second = receiver.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->bytes, "outer");
    EXPECT_EQ(second->bytes, "inner");
    EXPECT_EQ(SocketInode(sender.socketHandle(0)), inode);
}

TEST_F(UdpSenderTest, NestedSendDuringTheOpenDoesNotCaptureTheOuterMessage) {
    UdpReceiver other;
    ASSERT_TRUE(other.ok());
    bool nested = false;
    // Fires at the first events the outer call lets run: right after its open.
    QTimer::singleShot(0, [&] {
        nested = true;
        sender.SendDataUDPSocketWrench(0, kTo, other.port(), QStringLiteral("inner"));
    });
    sender.SendDataUDPSocketWrench(0, kTo, port(), QStringLiteral("outer"));
    ASSERT_TRUE(nested);
    auto outer = receiver.receive();
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->bytes, "outer");
    auto inner = other.receive();
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->bytes, "inner");
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(sender.DernierNoPort(0), port());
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

// The sending slots over real loopback UDP: when a slot opens, reopens or only
// writes, what the datagram carries, the slot memory, and the wait after each
// write with the events it lets run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QTimer>
#include <cerrno>
#include <memory>

#include "NetTestSupport.h"
#include "TickCounter.h"
#include "UdpSender.h"

namespace bv5 {
namespace {

using test::CountingPump;
using test::SocketInode;
using test::UdpReceiver;

const QString kTo = QString::fromLatin1(test::kReceiverAddress);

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

TEST_F(UdpSenderTest, RefusedDestinationFailsTheNextWriteWithoutWait) {
    if (!test::LoopbackReportsRefusal())
        GTEST_SKIP() << "this network stack reports no refusal on loopback";
    const std::uint16_t closedPort = test::UnusedPort();
    // The first write goes out; the refusal comes back to the slot's socket.
    sender.SendDataUDPSocketWrench(4, kTo, closedPort, QStringLiteral("knock"));
    ASSERT_EQ(sender.DernierNoPort(4), closedPort);
    ASSERT_NE(sender.socketHandle(4), -1);
    pollfd p{sender.socketHandle(4), 0, 0};
    ASSERT_EQ(::poll(&p, 1, test::kGenerousMs), 1);

    pump.reset();
    sender.SendDataUDPSocketWrench(4, kTo, closedPort, QStringLiteral("again"));
    EXPECT_TRUE(pump.waits.empty());
    EXPECT_EQ(pump.letRuns, 1);
    EXPECT_EQ(sender.DerniereAdresseIP(4), kTo);
    EXPECT_EQ(sender.DernierNoPort(4), closedPort);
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

TEST_F(UdpSenderTest, HostNameIsResolvedAndServed) {
    // "localhost" is another text than "127.0.0.1", so it goes on.
    UdpReceiver local("127.0.0.1");
    ASSERT_TRUE(local.ok());
    sender.SendDataUDPSocketWrench(7, QStringLiteral("localhost"), local.port(),
                                   QStringLiteral("by name"));
    auto got = local.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "by name");
    EXPECT_EQ(sender.DerniereAdresseIP(7), QStringLiteral("localhost"));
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

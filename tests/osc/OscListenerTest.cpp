// The OSC listener against a real sender (liblo's oscsend): commands come out
// with their source; malformed packets, unknown addresses and refused senders
// are counted and change nothing; the listener keeps working after them.

#include <gtest/gtest.h>

#include <QTimer>
#include <QUdpSocket>

#include "../ui/PrintQt.h"
#include "FreePort.h"
#include "OscListener.h"
#include "Peers.h"
#include "WaitFor.h"

namespace {

using bv5::osc::OscListener;
using bv5::test::OscSend;
using bv5::test::WaitFor;

const QHostAddress kAddress(QStringLiteral("127.0.0.2"));

class OscListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets a fresh free port; an ASSERT failing in SetUp stops the test before its
        // body runs.
        const quint16 port = bv5::test::FreeUdpPort(kAddress);
        QString error;
        ASSERT_TRUE(listener.listen(kAddress, port, &error)) << error.toStdString();
        connect();
    }
    void connect() {
        // The listener is the context object, so the connection ends with it; the lambda records
        // each command text and its source in the same order.
        QObject::connect(&listener, &OscListener::command, &listener,
                         [this](const QString& text, const QString& source) {
                             commands << text;
                             sources << source;
                         });
    }
    // Returns oscsend's exit status; the tests treat 0 as sent.
    int send(std::initializer_list<const char*> message) {
        return OscSend(kAddress.toString(), listener.localPort(), bv5::test::Texts(message));
    }
    // Sends bytes that oscsend cannot produce: plain text, broken padding, oversized and empty
    // datagrams.
    void sendRaw(const QByteArray& packet) {
        QUdpSocket s;
        s.writeDatagram(packet, kAddress, listener.localPort());
    }
    bool waitForPackets(long long n) {
        // The packets counter includes refused and malformed datagrams, so this can wait for input
        // that yields no command.
        return WaitFor([&] { return listener.counters().packets >= n; }, 5000);
    }

    // Listens under the prefix "r8u8", so only /r8u8/... addresses become commands.
    OscListener listener{"r8u8"};
    QStringList commands;
    QStringList sources;
};

TEST_F(OscListenerTest, CommandsFromARealSender) {
    ASSERT_EQ(send({"/r8u8/output/3", "i", "1"}), 0);
    ASSERT_EQ(send({"/r8u8/output/3", "f", "0.0"}), 0);
    ASSERT_EQ(send({"/r8u8/output/15", "T"}), 0);
    ASSERT_EQ(send({"/r8u8/outputs", "s", "A1B0"}), 0);
    ASSERT_TRUE(WaitFor([&] { return commands.size() >= 4; }, 5000));
    EXPECT_EQ(commands,
              bv5::test::Texts({"Sortie:3=1", "Sortie:3=0", "Sortie:15=1", "R8U8Out:A1B0"}));
    // oscsend sends from loopback; the source names the sender's address.
    for (const QString& s : sources)
        EXPECT_TRUE(s.startsWith(QStringLiteral("OSC 127."))) << s.toStdString();
    EXPECT_EQ(listener.counters().commands, 4);
    EXPECT_EQ(listener.counters().malformed, 0);
}

TEST_F(OscListenerTest, WhatIsNoCommandIsCountedAndTheListenerGoesOn) {
    // Sends three well-formed messages that are not commands and four malformed datagrams; all
    // seven count as packets, and none emits a command.
    ASSERT_EQ(send({"/r8u8/output/16", "i", "1"}), 0);  // no such output
    ASSERT_EQ(send({"/r8u8/output/2", "s", "on"}), 0);  // arguments it does not take
    ASSERT_EQ(send({"/other/thing"}), 0);
    sendRaw(QByteArray("R8U8Out:A1"));                           // text, not OSC
    // 24 bytes: the address's NUL at offset 14 is followed by 'x' where padding must be NUL.
    sendRaw(QByteArray("/r8u8/output/1\0x,i\0\0\0\0\0\1", 24));  // bad padding
    sendRaw(QByteArray(bv5::osc::kMaxPacketBytes + 100, '/'));   // oversized
    sendRaw(QByteArray());                                       // empty
    ASSERT_TRUE(waitForPackets(7));
    EXPECT_TRUE(commands.isEmpty());
    EXPECT_EQ(listener.counters().notCommands, 3);
    EXPECT_EQ(listener.counters().malformed, 4);

    // After the rejects, the same listener still turns a valid message into a command.
    ASSERT_EQ(send({"/r8u8/output/1", "i", "1"}), 0);
    ASSERT_TRUE(WaitFor([&] { return commands.size() == 1; }, 5000));
    EXPECT_EQ(commands.first(), QStringLiteral("Sortie:1=1"));
}

TEST_F(OscListenerTest, SendersTheListDoesNotAllowAreRefused) {
    // The sender is on loopback and never equals this address, so its message is counted and
    // dropped.
    listener.setAdmit(
        [](const QHostAddress& a) { return a == QHostAddress(QStringLiteral("192.0.2.1")); });
    ASSERT_EQ(send({"/r8u8/output/3", "i", "1"}), 0);
    ASSERT_TRUE(waitForPackets(1));
    EXPECT_TRUE(commands.isEmpty());
    EXPECT_EQ(listener.counters().sendersRefused, 1);
}

TEST_F(OscListenerTest, AFloodIsReadInBatchesBetweenOtherEvents) {
    // More datagrams than one batch: the first batch ends at kBatch, and the
    // rest is read at a later turn of the event loop.
    QList<long long> batches;
    QObject::connect(&listener, &OscListener::countersChanged, &listener,
                     [&] { batches << listener.counters().packets; });
    QUdpSocket s;
    const QByteArray packet = bv5::osc::Encode({"/r8u8/output/0", {bv5::osc::Argument::Int32(1)}});
    // 64 more datagrams than one batch, so reading them all takes at least two countersChanged
    // emissions.
    const int n = OscListener::kBatch + 64;
    for (int k = 0; k < n; ++k) s.writeDatagram(packet, kAddress, listener.localPort());
    ASSERT_TRUE(WaitFor([&] { return commands.size() >= n; }, 10000)) << commands.size();
    ASSERT_GE(batches.size(), 2);
    // The first emission reports exactly kBatch packets, and the last reports all n.
    EXPECT_EQ(batches.first(), OscListener::kBatch);
    EXPECT_EQ(batches.last(), n);
}

TEST(OscListenerPort, APortInUseIsRefused) {
    const quint16 port = bv5::test::FreeUdpPort(kAddress);
    OscListener a("r8u8");
    OscListener b("r8u8");
    // No error pointer is passed here; the second listen on the same address and port must fail
    // and fill in error.
    ASSERT_TRUE(a.listen(kAddress, port));
    QString error;
    EXPECT_FALSE(b.listen(kAddress, port, &error));
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace

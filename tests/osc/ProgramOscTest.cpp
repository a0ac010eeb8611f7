// The built program with its OSC listener, spoken to by liblo's oscsend:
// messages switch the card's outputs through the rules of a UDP command,
// malformed packets and refused senders change nothing and are counted.

#include <gtest/gtest.h>

#include <QUdpSocket>

#include "../ui/PrintQt.h"
#include "FreePort.h"
#include "Peers.h"
#include "ProgramUnderTest.h"
#include "WaitFor.h"

namespace {

using bv5::test::OscSend;
using bv5::test::ProgramUnderTest;
using bv5::test::Texts;
using bv5::test::WaitFor;

class ProgramOscTest : public ::testing::Test {
  protected:
    void start(const QByteArray& more = {}) {
        ASSERT_TRUE(program.ready());
        oscPort = bv5::test::FreeUdpPort(ProgramUnderTest::kListenAddress);
        program.writeSettings("[OSC]\r\nAdresse=127.0.0.2\r\nPort=" + QByteArray::number(oscPort) +
                              "\r\nPrefixe=/studio/r8u8/\r\n" + more);
        program.start();
        ASSERT_TRUE(program.waitForStartLine()) << program.log().toStdString();
        ASSERT_TRUE(program.waitForLog(QStringLiteral("listening for OSC on 127.0.0.2")))
            << program.log().toStdString();
    }
    int send(std::initializer_list<const char*> message) {
        return OscSend(QStringLiteral("127.0.0.2"), oscPort, Texts(message));
    }
    // Waits until the card's outputs read value; true when they did.
    bool outputs(int value) {
        int code = -1;
        program.cardSim({QStringLiteral("wait-output"), QStringLiteral("0"), QStringLiteral("0"),
                         QString::number(value), QStringLiteral("5000")},
                        &code);
        return code == 0;
    }
    QJsonObject osc() { return program.statusJson().value(QStringLiteral("osc")).toObject(); }

    ProgramUnderTest program;
    quint16 oscPort = 0;
};

TEST_F(ProgramOscTest, MessagesSwitchTheOutputsThroughTheCommandRules) {
    // The grid ties "Port 03" to output 5: /output/3 still switches output 3
    // itself, /outputs with the pair D1 goes through the grid to output 5.
    start(
        "[Sorties]\r\nVerrouillage_A=0+1\r\n[Divers]\r\nContactsAssoci\xE9s_0="
        "040000010000000000\r\n");
    ASSERT_EQ(send({"/studio/r8u8/output/3", "i", "1"}), 0);
    ASSERT_TRUE(outputs(0x8));
    ASSERT_EQ(send({"/studio/r8u8/outputs", "s", "D1"}), 0);
    ASSERT_TRUE(outputs(0x28));
    ASSERT_EQ(send({"/studio/r8u8/outputs", "s", "D0"}), 0);
    ASSERT_TRUE(outputs(0x8));
    ASSERT_EQ(send({"/studio/r8u8/output/3", "f", "0"}), 0);
    ASSERT_TRUE(outputs(0x0));
    ASSERT_EQ(send({"/studio/r8u8/output/15", "T"}), 0);
    ASSERT_TRUE(outputs(0x8000));
    // The pairs of R8U8Out:, and the interlock of outputs 0 and 1 holds.
    ASSERT_EQ(send({"/studio/r8u8/outputs", "s", "A1P0"}), 0);
    ASSERT_TRUE(outputs(0x1));
    ASSERT_EQ(send({"/studio/r8u8/output/1", "T"}), 0);
    ASSERT_TRUE(outputs(0x2));

    // What is no command changes nothing and is counted.
    ASSERT_EQ(send({"/studio/r8u8/output/16", "i", "1"}), 0);
    ASSERT_EQ(send({"/r8u8/output/1", "i", "0"}), 0);
    QUdpSocket raw;
    raw.writeDatagram(QByteArray("/studio/r8u8/output/1\0\0\0,i\0x\0\0\0\0", 32),
                      ProgramUnderTest::kListenAddress, oscPort);  // bad padding
    raw.writeDatagram(QByteArray(9000, '#'), ProgramUnderTest::kListenAddress, oscPort);
    ASSERT_TRUE(
        WaitFor([&] { return osc().value(QStringLiteral("packets")).toInteger() >= 11; }, 5000));
    const QJsonObject o = osc();
    EXPECT_EQ(o.value(QStringLiteral("commands")).toInteger(), 7);
    EXPECT_EQ(o.value(QStringLiteral("ignored")).toInteger(), 2);
    EXPECT_EQ(o.value(QStringLiteral("malformed")).toInteger(), 2);
    EXPECT_EQ(o.value(QStringLiteral("prefix")).toString(), QStringLiteral("/studio/r8u8"));
    EXPECT_TRUE(program.running());
    ASSERT_EQ(send({"/studio/r8u8/output/1", "i", "0"}), 0);
    ASSERT_TRUE(outputs(0x0));
    EXPECT_TRUE(program.askStatus().out.contains(QStringLiteral("osc:       127.0.0.2 port ")));
    EXPECT_EQ(program.stop(), 0);
}

TEST_F(ProgramOscTest, SendersOutsideTheAllowedListAreRefused) {
    start("[Expediteurs]\r\nAutorises=192.0.2.1\r\n");
    ASSERT_EQ(send({"/studio/r8u8/output/3", "i", "1"}), 0);
    ASSERT_TRUE(WaitFor(
        [&] { return osc().value(QStringLiteral("senders_refused")).toInteger() == 1; }, 5000));
    EXPECT_EQ(osc().value(QStringLiteral("commands")).toInteger(), 0);
    EXPECT_EQ(
        program.cardSim({QStringLiteral("get-output"), QStringLiteral("0"), QStringLiteral("0")}),
        QStringLiteral("0"));
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace

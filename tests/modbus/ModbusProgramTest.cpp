// The built program with "--card modbus-tcp:" and "--card modbus-rtu:" against
// the pymodbus stand-in of a module, spoken to over UDP as a player would:
// inputs changed on the module reach the peer, commands reach the coils, and a
// module restart or an adapter pulled out loses no command that follows it.
// And a module that trickles its replies never holds the program's exit.

#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QThread>
#include <QUdpSocket>
#include <iostream>

#include "ModbusServer.h"
#include "ProgramUnderTest.h"
#include "WaitFor.h"

namespace {

using bv5::test::BadModule;
using bv5::test::ModbusServer;
using bv5::test::ProgramUnderTest;
using bv5::test::SerialLine;

const QString kModuleHost = QStringLiteral("127.0.0.4");
const QHostAddress kPeer(QStringLiteral("127.0.0.3"));

using bv5::test::WaitFor;

class ModbusProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(program.ready());
        ASSERT_TRUE(server.start(kModuleHost));
        ASSERT_TRUE(peer.bind(kPeer, 0));
        // The peer is a reply destination from the start.
        program.writeSettings("[Reponse]\r\nAdresse_0=127.0.0.3\r\nPort_0=" +
                              QByteArray::number(peer.localPort()) + "\r\n");
    }

    void start(const std::string& card) { startCard("modbus-tcp:" + card); }

    void startCard(const std::string& card) {
        program.start({QStringLiteral("--card"), QString::fromStdString(card)});
        // Commands sent before the listener is bound would be lost on the way.
        ASSERT_TRUE(program.waitForStartLine(10000)) << program.log().toStdString();
    }

    // Waits until the peer is told exactly this input notification.
    bool notified(const QString& expected, int timeoutMs = 10000) {
        return WaitFor(
            [&] {
                while (peer.hasPendingDatagrams()) {
                    if (QString::fromLatin1(peer.receiveDatagram().data()) == expected) return true;
                }
                return false;
            },
            timeoutMs);
    }

    bool coilsBecome(std::uint32_t word, int timeoutMs = 10000) {
        return WaitFor([&] { return server.coils() == word; }, timeoutMs);
    }

    ModbusServer server;
    ProgramUnderTest program;
    QUdpSocket peer;
};

}  // namespace

TEST_F(ModbusProgramTest, InputsReachThePeerAndCommandsTheCoilsAcrossARestart) {
    start(server.address());

    server.setInputs(0x5);
    ASSERT_TRUE(notified(QStringLiteral("<ToolsR8U8In:1010000000000000>")))
        << program.log().toStdString();
    server.setInputs(0x8001);
    EXPECT_TRUE(notified(QStringLiteral("<ToolsR8U8In:1000000000000001>")));

    // A1C1 switches outputs 0 and 2, one write per switch, in order.
    server.writes();
    program.send("R8U8Out:A1C1");
    ASSERT_TRUE(coilsBecome(0x5)) << server.coils();
    EXPECT_EQ(server.writes(), (QStringList{QStringLiteral("c:1"), QStringLiteral("c:5")}));

    // The module restarts with its outputs off; a command meanwhile is not lost.
    server.kill();
    program.send("R8U8Out:B1");
    ASSERT_TRUE(server.start(kModuleHost, server.port()));
    server.setInputs(0x2);
    ASSERT_TRUE(coilsBecome(0x7)) << "outputs not written again after the reconnect";
    EXPECT_TRUE(notified(QStringLiteral("<ToolsR8U8In:0100000000000000>")));

    // Every later command arrives, in order.
    program.send("R8U8Out:D1E1");
    program.send("R8U8Out:A0");
    ASSERT_TRUE(coilsBecome(0x1E)) << server.coils();
    const QStringList writes = server.writes();
    ASSERT_GE(writes.size(), 4);
    EXPECT_EQ(writes.first(), QStringLiteral("c:7"));
    EXPECT_EQ(writes.mid(writes.size() - 3),
              (QStringList{QStringLiteral("c:f"), QStringLiteral("c:1f"), QStringLiteral("c:1e")}));

    program.signal(SIGTERM);
    ASSERT_TRUE(program.process().waitForFinished(10000));
    EXPECT_EQ(program.process().exitCode(), 0);
    const QString text = program.log();
    EXPECT_EQ(text.count(QStringLiteral("unreachable:")), 1) << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("answers again")), 1) << text.toStdString();
    EXPECT_TRUE(WaitFor([&] { return server.clients() == 0; }, 5000)) << "connection left open";
}

// A coil the module does not switch: the program reads back what the module
// holds, counts it and says so in its status and its log.
TEST_F(ModbusProgramTest, ACoilThatDoesNotFollowShowsInTheStatus) {
    start(server.address() + ",timeout=300");
    QJsonObject outputs;
    const auto outputsBecome = [&](const QString& readBack, qint64 mismatches) {
        return WaitFor(
            [&] {
                outputs = program.statusJson().value(QStringLiteral("outputs")).toObject();
                return outputs.value(QStringLiteral("read_back")) == readBack &&
                       outputs.value(QStringLiteral("mismatches")).toInteger() == mismatches;
            },
            10000);
    };
    program.send("R8U8Out:A1");
    ASSERT_TRUE(coilsBecome(0x1)) << server.coils();
    EXPECT_TRUE(outputsBecome(QStringLiteral("1000000000000000"), 0))
        << QJsonDocument(outputs).toJson().toStdString();

    ASSERT_EQ(server.command(QStringLiteral("stick 2")), QStringLiteral("ok"));
    program.send("R8U8Out:C1");
    EXPECT_TRUE(outputsBecome(QStringLiteral("1000000000000000"), 1))
        << QJsonDocument(outputs).toJson().toStdString();
    EXPECT_EQ(outputs.value(QStringLiteral("bits")), QStringLiteral("1010000000000000"));
    EXPECT_TRUE(WaitFor(
        [&] { return program.log().contains(QStringLiteral("read back 0x0001 where 0x0005")); },
        5000))
        << program.log().toStdString();
    EXPECT_EQ(server.coils(), 0x1u);
}

TEST_F(ModbusProgramTest, StartsWithTheModuleAwayAndConnectsWhenItAppears) {
    const std::uint16_t port = server.port();
    server.kill();
    start(server.address() + ",timeout=200");
    // The program runs and says the module is away; commands wait for it.
    ASSERT_TRUE(
        WaitFor([&] { return program.log().contains(QStringLiteral("unreachable:")); }, 10000))
        << program.log().toStdString();
    program.send("R8U8Out:P1");
    ASSERT_TRUE(server.start(kModuleHost, port));
    server.setInputs(0x4000);
    EXPECT_TRUE(notified(QStringLiteral("<ToolsR8U8In:0000000000000010>")));
    EXPECT_TRUE(coilsBecome(0x8000)) << server.coils();
    EXPECT_EQ(program.process().state(), QProcess::Running);
    EXPECT_EQ(program.log().count(QStringLiteral("unreachable:")), 1)
        << program.log().toStdString();
    EXPECT_EQ(program.log().count(QStringLiteral("answers again")), 1)
        << program.log().toStdString();
}

TEST_F(ModbusProgramTest, SerialBoardAt9600InputsCommandsAndTheAdapterReplugged) {
    server.kill();  // the TCP stand-in is not needed here
    SerialLine line;
    ASSERT_TRUE(line.start(9600));
    ModbusServer board;
    ASSERT_TRUE(board.startSerial(line.moduleSide()));
    startCard("modbus-rtu:" + line.device().toStdString() + ",baud=9600");
    // The start-up line gives the measured round trip and its wire time.
    ASSERT_TRUE(
        WaitFor([&] { return program.log().contains(QStringLiteral("a poll takes")); }, 10000))
        << program.log().toStdString();
    EXPECT_TRUE(program.log().contains(QStringLiteral("ms of it on the wire at 9600 baud")))
        << program.log().toStdString();

    board.setInputs(0x9);
    ASSERT_TRUE(notified(QStringLiteral("<ToolsR8U8In:1001000000000000>")))
        << program.log().toStdString();
    board.writes();
    program.send("R8U8Out:A1C1");
    ASSERT_TRUE(WaitFor([&] { return board.coils() == 0x5; }, 10000)) << board.coils();
    EXPECT_EQ(board.writes(), (QStringList{QStringLiteral("c:1"), QStringLiteral("c:5")}));

    // The adapter pulled out: a command meanwhile; the board loses power too.
    ASSERT_TRUE(line.unplug());
    ASSERT_TRUE(
        WaitFor([&] { return program.log().contains(QStringLiteral("unreachable:")); }, 10000))
        << program.log().toStdString();
    program.send("R8U8Out:B1");
    board.kill();
    ASSERT_TRUE(board.startSerial(line.moduleSide()));
    ASSERT_TRUE(line.plug());
    board.setInputs(0x2);
    EXPECT_TRUE(WaitFor([&] { return board.coils() == 0x7; }, 10000))
        << "outputs not written again after the adapter came back: " << board.coils();
    EXPECT_TRUE(notified(QStringLiteral("<ToolsR8U8In:0100000000000000>")));

    program.signal(SIGTERM);
    ASSERT_TRUE(program.process().waitForFinished(10000));
    EXPECT_EQ(program.process().exitCode(), 0);
    EXPECT_EQ(program.log().count(QStringLiteral("unreachable:")), 1)
        << program.log().toStdString();
    EXPECT_EQ(program.log().count(QStringLiteral("answers again")), 1)
        << program.log().toStdString();
}

// A byte every 1.9 s with timeout=2000: each byte came within the per-byte
// timeout, and SIGTERM took minutes.
TEST_F(ModbusProgramTest, ExitsPromptlyWhileAModuleTricklesItsReply) {
    BadModule module;
    ASSERT_TRUE(module.start({QStringLiteral("--trickle"), QStringLiteral("1.9")}));
    startCard("modbus-tcp:" + module.address() + ",timeout=2000");
    // Let a reply be under way.
    ASSERT_TRUE(WaitFor([&] { return module.requests() > 0; }, 10000));
    QThread::msleep(2500);
    QElapsedTimer took;
    took.start();
    program.signal(SIGTERM);
    ASSERT_TRUE(program.process().waitForFinished(10000)) << "still running 10 s after SIGTERM";
    EXPECT_EQ(program.process().exitCode(), 0);
    std::cerr << "exit " << took.elapsed() << " ms after SIGTERM\n";
    EXPECT_LT(took.elapsed(), 1500) << program.log().toStdString();
    EXPECT_TRUE(program.log().contains(QStringLiteral("timed out"))) << program.log().toStdString();
}

// The built program with triggers, driven through the simulated card, its
// peers real programs on loopback: liblo's oscdump, an HTTP server that
// records presses, the player's notifications on a reply row, and dead
// targets (a UDP port nobody listens on, an HTTP server that accepts and never
// answers).

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QUdpSocket>

#include "../ui/PrintQt.h"
#include "FreePort.h"
#include "Peers.h"
#include "ProgramUnderTest.h"
#include "WaitFor.h"

namespace {

using bv5::test::HttpRecorder;
using bv5::test::OscDump;
using bv5::test::ProgramUnderTest;
using bv5::test::Texts;
using bv5::test::WaitFor;

TEST(ProgramTriggers, APulseOnInput3FiresItsPressesOncePerEdgeInOrder) {
    OscDump dump;
    ASSERT_TRUE(dump.start(bv5::test::FreeUdpPort(QHostAddress::LocalHost)));
    HttpRecorder http;
    ASSERT_TRUE(http.start());
    QTcpServer silent;  // accepts (the system does) and never answers
    ASSERT_TRUE(silent.listen(QHostAddress(QStringLiteral("127.0.0.3"))));
    silent.pauseAccepting();
    const quint16 nobody = bv5::test::FreeUdpPort(QHostAddress(QStringLiteral("127.0.0.4")));
    QUdpSocket player;  // a reply row: the player's notifications
    ASSERT_TRUE(player.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));

    ProgramUnderTest program;
    ASSERT_TRUE(program.ready());
    const QByteArray osc = "127.0.0.1:" + QByteArray::number(dump.port());
    program.writeSettings(
        "[Reponse]\r\nAdresse_0=127.0.0.3\r\nPort_0=" + QByteArray::number(player.localPort()) +
        "\r\n[Declencheurs]\r\n"
        "Mort=3 both osc 127.0.0.4:" +
        QByteArray::number(nobody) +
        " /dead\r\n"
        "Muet=3 both http timeout=5000 POST http://127.0.0.3:" +
        QByteArray::number(silent.serverPort()) +
        "/x\r\n"
        "Bouton=3 on osc " +
        osc +
        " /location/1/0/0/press\r\n"
        "Cue=3 on osc " +
        osc +
        " /cue/12/start\r\n"
        "Relache=3 off osc " +
        osc +
        " /location/1/0/0/release\r\n"
        "Web=3 on http POST http://127.0.0.2:" +
        QByteArray::number(http.port()) +
        "/api/location/1/0/0/press\r\n"
        "Faute=3 sideways osc " +
        osc + " /bad\r\n");
    // Input 3 already on when the card starts fires nothing: the first read
    // only sets the state.
    const QStringList on = {QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0x8")};
    const QStringList off = {QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0x0")};
    program.cardSim(QStringList{QStringLiteral("set-input")} + on);
    program.start();
    ASSERT_TRUE(program.waitForStartLine()) << program.log().toStdString();
    EXPECT_TRUE(program.waitForLog(QStringLiteral("[Declencheurs] Faute=3 sideways")));

    auto notification = [&](const QByteArray& bits) {
        return WaitFor(
            [&] {
                while (player.hasPendingDatagrams()) {
                    if (player.receiveDatagram().data() == "<ToolsR8U8In:" + bits + ">")
                        return true;
                }
                return false;
            },
            5000);
    };
    ASSERT_TRUE(notification("0001000000000000"));
    program.cardSim(QStringList{QStringLiteral("set-input")} + off);
    ASSERT_TRUE(notification("0000000000000000"));
    ASSERT_TRUE(dump.waitForLines(1));
    ASSERT_EQ(dump.messages(), Texts({"/location/1/0/0/release"}));  // only the way off
    dump.forget();

    // Three pulses: each edge fires once, in the order of the section, and
    // the dead targets hold up neither the live ones nor the notifications.
    const int pulses = 3;
    for (int k = 0; k < pulses; ++k) {
        program.cardSim(QStringList{QStringLiteral("set-input")} + on);
        ASSERT_TRUE(notification("0001000000000000"));
        program.cardSim(QStringList{QStringLiteral("set-input")} + off);
        ASSERT_TRUE(notification("0000000000000000"));
    }
    const QStringList pulse =
        Texts({"/location/1/0/0/press", "/cue/12/start", "/location/1/0/0/release"});
    ASSERT_TRUE(dump.waitForLines(pulses * pulse.size()));
    EXPECT_EQ(dump.messages(), pulse + pulse + pulse);
    ASSERT_TRUE(http.waitForLines(pulses));
    EXPECT_EQ(http.requests(),
              Texts({"POST /api/location/1/0/0/press", "POST /api/location/1/0/0/press",
                     "POST /api/location/1/0/0/press"}));

    // --status counts per target; the dead ones are failing (the silent
    // server's first request still waits for its 5 s timeout).
    QJsonObject targets;
    ASSERT_TRUE(WaitFor(
        [&] {
            targets = {};
            const QJsonArray all = program.statusJson()
                                       .value(QStringLiteral("triggers"))
                                       .toObject()
                                       .value(QStringLiteral("targets"))
                                       .toArray();
            for (const QJsonValue v : all) {
                targets.insert(v.toObject().value(QStringLiteral("target")).toString(), v);
            }
            return targets.value(QStringLiteral("udp 127.0.0.4:%1").arg(nobody))
                .toObject()
                .value(QStringLiteral("failing"))
                .toBool();
        },
        5000))
        << QJsonDocument(targets).toJson().toStdString();
    const QJsonObject live =
        targets.value(QStringLiteral("udp ") + QString::fromLatin1(osc)).toObject();
    EXPECT_EQ(live.value(QStringLiteral("sent")).toInteger(), 1 + pulses * 3);
    EXPECT_EQ(live.value(QStringLiteral("failed")).toInteger(), 0);
    const QJsonObject hung =
        targets.value(QStringLiteral("http://127.0.0.3:%1").arg(silent.serverPort())).toObject();
    EXPECT_GE(hung.value(QStringLiteral("queued")).toInteger(), 1);
    EXPECT_TRUE(program.askStatus().out.contains(
        QStringLiteral("trigger:   udp ") + QString::fromLatin1(osc) + QStringLiteral(", 10 sent")))
        << program.askStatus().out.toStdString();
    EXPECT_EQ(program.stop(), 0);
}

TEST(ProgramTriggers, WithoutTheSectionsNothingMoreRunsOrShows) {
    ProgramUnderTest program;
    ASSERT_TRUE(program.ready());
    program.writeSettings();
    program.start();
    ASSERT_TRUE(program.waitForStartLine());
    const QJsonObject status = program.statusJson();
    ASSERT_FALSE(status.isEmpty());
    EXPECT_FALSE(status.contains(QStringLiteral("triggers")));
    EXPECT_FALSE(status.contains(QStringLiteral("osc")));
    EXPECT_FALSE(program.log().contains(QStringLiteral("bv5.osc")));
    EXPECT_FALSE(program.log().contains(QStringLiteral("bv5.triggers")));
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace

// The application object's wiring of the triggers and the OSC listener, with
// an in-memory card: the triggers follow the inputs the polling reads, and an
// OSC command reaches the command entry with its source, which the journals
// name.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>

#include "../ui/PrintQt.h"
#include "Application.h"
#include "FakeDriver.h"
#include "FreePort.h"
#include "FrmMain.h"
#include "OscCodec.h"
#include "PanelState.h"
#include "Settings.h"
#include "WaitFor.h"

namespace {

using bv5::test::WaitFor;

TEST(ShowControlWiring, TriggersFollowTheReadsAndOscCommandsNameTheirSource) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const bv5::SettingsPaths paths = bv5::ComputeSettingsPaths(dir.path());
    ASSERT_TRUE(QDir().mkpath(paths.RepertoireIni));
    QUdpSocket peer;  // the trigger's OSC peer
    ASSERT_TRUE(peer.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
    const QHostAddress listen(QStringLiteral("127.0.0.2"));
    const quint16 oscPort = bv5::test::FreeUdpPort(listen);
    QFile f(paths.FichierIni);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Declencheurs]\r\nBouton=3 on osc 127.0.0.3:" + QByteArray::number(peer.localPort()) +
            " /location/1/0/0/press\r\n[OSC]\r\nAdresse=127.0.0.2\r\nPort=" +
            QByteArray::number(oscPort) + "\r\n");
    f.close();

    auto fake = std::make_unique<bv5::test::FakeDriver>();
    bv5::test::FakeDriver* driver = fake.get();
    driver->input = 0x8;  // on before the card starts: sets the state only
    bv5::Application::Setup setup;
    setup.cardSpec = QStringLiteral("sim");
    setup.settings.paths = paths;
    setup.settingsRead = bv5::ReadSettingsFile(paths.FichierIni);
    setup.offscreen = true;
    bv5::Application app(std::move(fake), std::move(setup));
    ASSERT_TRUE(app.start());

    ASSERT_TRUE(WaitFor([&] { return driver->reads >= 3; }, 5000));
    EXPECT_FALSE(peer.hasPendingDatagrams());
    driver->input = 0;
    ASSERT_TRUE(WaitFor([&] { return driver->reads >= 6; }, 5000));
    driver->input = 0x8;  // an edge: the press
    ASSERT_TRUE(WaitFor([&] { return peer.hasPendingDatagrams(); }, 5000));
    const auto press = bv5::osc::Decode(peer.receiveDatagram().data());
    ASSERT_EQ(press.messages.size(), 1);
    EXPECT_EQ(press.messages[0].address, "/location/1/0/0/press");

    QUdpSocket sender;
    sender.writeDatagram(bv5::osc::Encode({"/r8u8/output/2", {bv5::osc::Argument::Int32(1)}}),
                         listen, oscPort);
    const bv5::PanelState& panel = app.form().panel();
    ASSERT_TRUE(WaitFor(
        [&] {
            return !panel.items(bv5::Control::ListeData, 1)
                        .filter(QStringLiteral("[OSC 127."))
                        .isEmpty();
        },
        5000));
    EXPECT_TRUE(panel.items(bv5::Control::ListeData, 1).first().endsWith(u"Sortie:2=1"))
        << panel.items(bv5::Control::ListeData, 1).first().toStdString();
    ASSERT_TRUE(WaitFor(
        [&] { return !driver->writes.empty() && driver->writes.back().value == 0x4; }, 5000));
}

}  // namespace

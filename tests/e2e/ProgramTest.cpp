// Starts the built program headless with the simulated card, in a folder of its
// own, and drives it from outside as a player would: UDP commands in, input
// notifications out, inputs flipped and outputs watched with card-sim.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>

#include "EventPump.h"

namespace {

// Waits on the event loop until the condition holds or the time runs out.
template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        bv5::Events().waitForEvents(10);
    }
    return true;
}

quint16 FreeUdpPort(const QHostAddress& address) {
    QUdpSocket probe;
    probe.bind(address, 0);
    return probe.localPort();
}

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(sim.isValid());
        // The executable alone, with the "Local" folder its settings need.
        program = root.filePath(QStringLiteral("BV5_Tools_R8U8"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(BV5_PROGRAM_PATH), program));
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("Local/BV5_Tools_R8U8")));
        listenPort = FreeUdpPort(QHostAddress(QStringLiteral("127.0.0.2")));
        ASSERT_NE(listenPort, 0);
        ASSERT_TRUE(receiver.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
    }

    void TearDown() override {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QString settingsFile() const {
        return root.filePath(QStringLiteral("Local/BV5_Tools_R8U8/BV5_Tools_R8U8.ini"));
    }

    void writeSettings(const QByteArray& extra = {}) {
        QFile f(settingsFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Ecoute]\r\nAdresse=127.0.0.2\r\nPort=" + QByteArray::number(listenPort) + "\r\n" +
                extra);
    }

    void start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));  // the program must go headless by itself
        env.insert(QStringLiteral("BV5_CARD_SIM_DIR"), sim.path());
        process.setProcessEnvironment(env);
        process.setProgram(program);
        process.start();
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    QString cardSim(const QStringList& args, int* exitCode = nullptr) {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BV5_CARD_SIM_DIR"), sim.path());
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral(CARD_SIM_PATH), args);
        tool.waitForFinished(30000);
        if (exitCode != nullptr) *exitCode = tool.exitCode();
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }

    void send(const QByteArray& text) {
        QUdpSocket s;
        s.writeDatagram(text, QHostAddress(QStringLiteral("127.0.0.2")), listenPort);
    }

    // The next datagram that reaches the receiver, or an empty text.
    QString nextNotification(int timeoutMs = 5000) {
        if (!WaitFor([&] { return receiver.hasPendingDatagrams(); }, timeoutMs)) return {};
        return QString::fromLatin1(receiver.receiveDatagram().data());
    }

    // Registers the receiver and waits until the registration is saved.
    void link() {
        const QByteArray link =
            "Link:<A:127.0.0.3><P:" + QByteArray::number(receiver.localPort()) + ">";
        ASSERT_TRUE(WaitFor(
            [&] {
                send(link);
                return WaitFor([&] { return readSettings().contains("Adresse_0=127.0.0.3"); }, 300);
            },
            10000));
    }

    QByteArray readSettings() const {
        QFile f(settingsFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir root;
    QTemporaryDir sim;
    QString program;
    quint16 listenPort = 0;
    QUdpSocket receiver;
    QProcess process;
};

}  // namespace

TEST_F(ProgramTest, CommandsNotificationsAndAStopOnSigterm) {
    writeSettings();
    start();
    link();
    const QByteArray saved = readSettings();
    EXPECT_TRUE(saved.contains("Port_0=" + QByteArray::number(receiver.localPort())))
        << saved.constData();

    // An input flipped on the card is notified on a following tick.
    cardSim({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
             QStringLiteral("0x5")});
    QString note;
    ASSERT_TRUE(WaitFor(
        [&] {
            note = nextNotification(200);
            return note == QStringLiteral("<ToolsR8U8In:1010000000000000>");
        },
        5000))
        << note.toStdString();

    // A command switches outputs 0 and 2, one write per switch in output order.
    cardSim({QStringLiteral("reset")});
    send("R8U8Out:A1C1");
    int code = -1;
    cardSim({QStringLiteral("wait-output"), QStringLiteral("0"), QStringLiteral("0"),
             QStringLiteral("5"), QStringLiteral("5000")},
            &code);
    ASSERT_EQ(code, 0);
    const QStringList writes =
        cardSim({QStringLiteral("log")}).split(u'\n').filter(QStringLiteral("Ixud_WriteDO32"));
    EXPECT_EQ(writes, (QStringList{QStringLiteral("Ixud_WriteDO32 0 0 1 0 -> 0"),
                                   QStringLiteral("Ixud_WriteDO32 0 0 5 0 -> 0")}));

    // UnLink clears the row and saves.
    send("UnLink:<A:127.0.0.3><P:" + QByteArray::number(receiver.localPort()) + ">");
    ASSERT_TRUE(WaitFor([&] { return readSettings().contains("Adresse_0=\r\n"); }, 5000))
        << readSettings().constData();

    // SIGTERM is a close request from the system: let through, exit status 0.
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
}

TEST_F(ProgramTest, FailedDriverInitialisationEndsWithStatusOne) {
    QFile ini(QDir(sim.path()).filePath(QStringLiteral("card-sim.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Driver]\nInitResult=3\n");
    ini.close();
    start();
    ASSERT_TRUE(process.waitForFinished(15000));
    EXPECT_EQ(process.exitCode(), 1);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("Erreur d'initialisation. Driver non lancé.")))
        << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("Zezuv A8R8 - "))) << err.toStdString();
}

TEST_F(ProgramTest, BusyListeningPortIsTakenOnceFreed) {
    writeSettings();
    // Another socket holds the listening port when the program starts.
    auto holder = std::make_unique<QUdpSocket>();
    ASSERT_TRUE(holder->bind(QHostAddress(QStringLiteral("127.0.0.2")), listenPort,
                             QAbstractSocket::DontShareAddress));
    start();
    QString err;
    ASSERT_TRUE(WaitFor(
        [&] {
            err += QString::fromUtf8(process.readAllStandardError());
            return err.contains(QStringLiteral("Erreur d'initialisation de l'écoute réseau"));
        },
        10000))
        << err.toStdString();
    holder.reset();

    // Once the port is free the program listens on it by itself: a command is
    // applied within the longest wait between two tries.
    int code = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            send("R8U8Out:A1");
            cardSim({QStringLiteral("wait-output"), QStringLiteral("0"), QStringLiteral("0"),
                     QStringLiteral("1"), QStringLiteral("200")},
                    &code);
            return code == 0;
        },
        15000));
    ASSERT_TRUE(WaitFor(
        [&] {
            err += QString::fromUtf8(process.readAllStandardError());
            return err.contains(QStringLiteral("now that the port is free"));
        },
        5000))
        << err.toStdString();
    EXPECT_EQ(process.state(), QProcess::Running);
}

// Starts the built program headless with the simulated card, in a folder of its
// own, and drives it from outside as a player would: UDP commands in, input
// notifications out, inputs flipped and outputs watched with card-sim.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "../ui/PrintQt.h"
#include "FreePort.h"
#include "SettingsLock.h"
#include "SimState.h"
#include "WaitFor.h"

namespace {

using bv5::test::WaitFor;

using bv5::test::FreeUdpPort;

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(sim.isValid());
        // The executable alone, with the "Local" folder its settings need.
        program = root.filePath(QStringLiteral("BV5_Tools_R8U8"));
        // BV5_TEST_PROGRAM runs the same tests against another build.
        ASSERT_TRUE(QFile::copy(
            qEnvironmentVariable("BV5_TEST_PROGRAM", QStringLiteral(BV5_PROGRAM_PATH)), program));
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

    void start() { start(process, program); }

    void start(QProcess& p, const QString& executable) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));  // the program must go headless by itself
        env.insert(QStringLiteral("BV5_CARD_SIM_DIR"), sim.path());
        p.setProcessEnvironment(env);
        p.setProgram(executable);
        p.setArguments(arguments);
        p.start();
        ASSERT_TRUE(p.waitForStarted(10000));
    }

    // Asks the program to end as the system would, and checks it did at once.
    void stopWithSigterm() {
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        ASSERT_TRUE(process.waitForFinished(10000)) << "SIGTERM did not end the program";
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
    }

    // Lines of the program's standard error that contain the text.
    QStringList errorLines(const QString& text) {
        stderrText += QString::fromUtf8(process.readAllStandardError());
        return stderrText.split(u'\n').filter(text);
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

    // Reads notifications until one is the expected text; gives the last one
    // read (empty when none came in time).
    QString notificationUntil(const QString& expected, int timeoutMs = 5000) {
        QString note;
        WaitFor(
            [&] {
                note = nextNotification(200);
                return note == expected;
            },
            timeoutMs);
        return note;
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
    QStringList arguments;  // the program's command line
    quint16 listenPort = 0;
    QUdpSocket receiver;
    QProcess process;
    QString stderrText;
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
    ASSERT_EQ(notificationUntil(QStringLiteral("<ToolsR8U8In:1010000000000000>")).toStdString(),
              "<ToolsR8U8In:1010000000000000>");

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

// A second copy of the program on the same settings folder refuses to start,
// with a message and status 1, and never touches the card. When the first one
// dies, however it dies, the folder is free again.
TEST_F(ProgramTest, SecondInstanceOnTheSameSettingsRefusesToStart) {
    writeSettings();
    start();
    link();
    const QString copy = root.filePath(QStringLiteral("BV5_Tools_R8U8-copy"));
    ASSERT_TRUE(QFile::copy(program, copy));
    cardSim({QStringLiteral("reset")});

    QProcess second;
    start(second, copy);
    ASSERT_TRUE(second.waitForFinished(15000)) << "the second instance kept running";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
    const QString err = QString::fromUtf8(second.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("Le programme fonctionne déjà avec les réglages")))
        << err.toStdString();
    EXPECT_FALSE(cardSim({QStringLiteral("log")}).contains(QStringLiteral("Ixud_DriverInit")));
    EXPECT_EQ(process.state(), QProcess::Running);

    process.kill();  // SIGKILL: nothing of the program's own runs
    ASSERT_TRUE(process.waitForFinished(10000));
    start(second, copy);
    EXPECT_FALSE(second.waitForFinished(2000)) << second.readAllStandardError().constData();
    second.kill();
    second.waitForFinished(5000);
}

// A storm of registrations and removals rewrites the settings file once per
// tick at most, not once per command; the last registration is on disk.
TEST_F(ProgramTest, SaveStormWritesTheFileOncePerTickAtMost) {
    writeSettings();
    start();
    link();
    // Each save creates a new file and renames it onto the settings file:
    // count the renames. (Watching the creations too keeps the kernel from
    // merging one rename's event with the next.)
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(QFileInfo(settingsFile()).path()),
                                IN_MOVED_TO | IN_CREATE),
              0);
    QUdpSocket s;
    const QHostAddress to(QStringLiteral("127.0.0.2"));
    constexpr int kPairs = 2000;
    for (int i = 0; i < kPairs; ++i) {
        const QByteArray tags = "<A:10.1." + QByteArray::number(i / 250) + '.' +
                                QByteArray::number(i % 250) + "><P:6000>";
        s.writeDatagram("Link:" + tags, to, listenPort);
        s.writeDatagram("UnLink:" + tags, to, listenPort);
    }
    s.writeDatagram("Link:<A:10.2.0.1><P:7000>", to, listenPort);
    ASSERT_TRUE(WaitFor([&] { return readSettings().contains("Adresse_1=10.2.0.1"); }, 60000))
        << readSettings().constData();
    int renames = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof(buffer))) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 &&
                qstrcmp(event->name, "BV5_Tools_R8U8.ini") == 0) {
                ++renames;
            }
            p += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    // One command per save would be 4,001 renames.
    std::printf("settings file replaced %d times\n", renames);
    EXPECT_GE(renames, 1);
    EXPECT_LE(renames, 100);
    EXPECT_TRUE(readSettings().contains("Adresse_0=127.0.0.3"));
    stopWithSigterm();
}

// A settings path that is not a regular file is neither waited on nor read:
// the program starts on the defaults, says why, ends on SIGTERM, and leaves
// the path as it was.
TEST_F(ProgramTest, SettingsPathThatIsNoRegularFileIsLeftAlone) {
    const QByteArray path = QFile::encodeName(settingsFile());
    const struct {
        const char* name;
        std::function<bool()> make;
        std::function<bool()> unchanged;
    } cases[] = {
        {"FIFO", [&] { return ::mkfifo(path.constData(), 0600) == 0; },
         [&] {
             struct stat st {};
             return ::lstat(path.constData(), &st) == 0 && S_ISFIFO(st.st_mode);
         }},
        {"link to /dev/zero", [&] { return ::symlink("/dev/zero", path.constData()) == 0; },
         [&] { return QFileInfo(settingsFile()).symLinkTarget() == QStringLiteral("/dev/zero"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(settingsFile());
        ASSERT_TRUE(c.make());
        stderrText.clear();
        start();
        ASSERT_TRUE(
            WaitFor([&] { return !errorLines(QStringLiteral("not read")).isEmpty(); }, 10000))
            << stderrText.toStdString();
        EXPECT_TRUE(errorLines(QStringLiteral("not read"))
                        .first()
                        .contains(QStringLiteral("not a regular file")));
        stopWithSigterm();
        EXPECT_TRUE(c.unchanged());
    }
}

// A settings file replaced by a symbolic link: the program reads through it,
// but a save never writes through it. The failed saves are told once.
TEST_F(ProgramTest, SaveNeverWritesThroughALinkAndSaysSoOnce) {
    writeSettings();
    const QString target = root.filePath(QStringLiteral("elsewhere.ini"));
    ASSERT_TRUE(QFile::rename(settingsFile(), target));
    ASSERT_TRUE(QFile::link(target, settingsFile()));
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    start();
    // The link is read through: listening comes up, a registration reaches the
    // panel and the next input change is notified, though no save works.
    QUdpSocket second;
    ASSERT_TRUE(second.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
    int flips = 0;
    auto notified = [&](QUdpSocket& to) {
        cardSim({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
                 QString::number(++flips)});
        return WaitFor([&] { return to.hasPendingDatagrams(); }, 5000);
    };
    // Sent again until it lands: the program may not be listening yet.
    ASSERT_TRUE(WaitFor(
        [&] {
            send("Link:<A:127.0.0.3><P:" + QByteArray::number(receiver.localPort()) + ">");
            return WaitFor(
                [&] { return !errorLines(QStringLiteral("settings not saved")).isEmpty(); }, 300);
        },
        10000))
        << stderrText.toStdString();
    ASSERT_TRUE(notified(receiver));
    send("Link:<A:127.0.0.3><P:" + QByteArray::number(second.localPort()) + ">");
    ASSERT_TRUE(WaitFor([&] { return notified(second); }, 10000));
    stopWithSigterm();
    const QStringList lines = errorLines(QStringLiteral("settings not saved"));
    EXPECT_EQ(lines.size(), 1) << stderrText.toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("symbolic link")));
    EXPECT_TRUE(QFileInfo(settingsFile()).isSymLink());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
}

// The simulated card's state file cut to nothing under the running program:
// the card fails (one log line), the program lives on, and the card works
// again once card-sim has set a state file up.
TEST_F(ProgramTest, ShrunkCardStateIsAFailingCardNotACrash) {
    writeSettings();
    start();
    link();
    ASSERT_TRUE(QFile::resize(QDir(sim.path()).filePath(QStringLiteral("card-sim.state")), 0));
    ASSERT_TRUE(WaitFor([&] { return !errorLines(QStringLiteral("read failed")).isEmpty(); }, 5000))
        << stderrText.toStdString();
    WaitFor([&] { return process.state() != QProcess::Running; }, 1000);  // ~20 failing ticks
    ASSERT_EQ(process.state(), QProcess::Running) << "exit status " << process.exitCode();
    EXPECT_EQ(errorLines(QStringLiteral("read failed")).size(), 1) << stderrText.toStdString();

    cardSim({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
             QStringLiteral("0x3")});
    ASSERT_EQ(notificationUntil(QStringLiteral("<ToolsR8U8In:1100000000000000>")).toStdString(),
              "<ToolsR8U8In:1100000000000000>");
    // The line is written before the notification is sent, but reaches this
    // process through another pipe: wait for it.
    EXPECT_TRUE(
        WaitFor([&] { return errorLines(QStringLiteral("read works again")).size() == 1; }, 5000))
        << stderrText.toStdString();
    stopWithSigterm();
}

// With a list of allowed senders, a datagram from any other address neither
// registers nor commands; one from a listed address does both.
TEST_F(ProgramTest, OnlyListedSendersRegisterAndCommand) {
    writeSettings("[Expediteurs]\r\nAutorises=127.0.0.5, 10.0.0.0/8\r\n");
    start();
    auto sendFrom = [&](const char* from, const QByteArray& text) {
        QUdpSocket s;
        EXPECT_TRUE(s.bind(QHostAddress(QString::fromLatin1(from)), 0));
        s.writeDatagram(text, QHostAddress(QStringLiteral("127.0.0.2")), listenPort);
    };
    const QByteArray link =
        "Link:<A:127.0.0.3><P:" + QByteArray::number(receiver.localPort()) + ">";
    // The stranger's datagrams go first; the listed sender's, sent until it
    // is heard, come after them and are handled after them.
    sendFrom("127.0.0.9", "Link:<A:127.0.0.9><P:6000>");
    sendFrom("127.0.0.9", "R8U8Out:B1");
    ASSERT_TRUE(WaitFor(
        [&] {
            sendFrom("127.0.0.5", link);
            return WaitFor([&] { return readSettings().contains("Adresse_0=127.0.0.3"); }, 300);
        },
        10000))
        << readSettings().constData();
    sendFrom("127.0.0.9", "R8U8Out:C1");
    sendFrom("127.0.0.5", "R8U8Out:A1");
    int code = -1;
    cardSim({QStringLiteral("wait-output"), QStringLiteral("0"), QStringLiteral("0"),
             QStringLiteral("1"), QStringLiteral("5000")},
            &code);
    EXPECT_EQ(code, 0) << cardSim({QStringLiteral("get-output"), QStringLiteral("0"),
                                   QStringLiteral("0")})
                              .toStdString();
    EXPECT_FALSE(readSettings().contains("127.0.0.9"));
    EXPECT_TRUE(WaitFor(
        [&] { return !errorLines(QStringLiteral("senders not in [Expediteurs]")).isEmpty(); },
        5000));
    stopWithSigterm();
    // Refusals are logged sparingly, not one line per datagram.
    EXPECT_EQ(errorLines(QStringLiteral("senders not in [Expediteurs]")).size(), 1)
        << stderrText.toStdString();
}

namespace {

// Eight peers on 127.0.0.3, one per reply row, filled in the settings file.
struct EightRows {
    EightRows() {
        for (auto& socket : sockets) {
            socket = std::make_unique<QUdpSocket>();
            socket->bind(QHostAddress(QStringLiteral("127.0.0.3")), 0);
        }
    }
    QByteArray settings() const {
        QByteArray rows = "[Reponse]\r\n";
        for (int k = 0; k < 8; ++k) {
            rows += "Adresse_" + QByteArray::number(k) + "=127.0.0.3\r\nPort_" +
                    QByteArray::number(k) + '=' +
                    QByteArray::number(sockets[static_cast<std::size_t>(k)]->localPort()) + "\r\n";
        }
        return rows;
    }
    // Reads what each row received until every row has the texts expected (or
    // time runs out); returns what each row got, oldest first.
    std::array<QStringList, 8> collect(const QStringList& expected, int timeoutMs) {
        WaitFor(
            [&] {
                bool all = true;
                for (std::size_t k = 0; k < 8; ++k) {
                    while (sockets[k]->hasPendingDatagrams()) {
                        got[k] << QString::fromLatin1(sockets[k]->receiveDatagram().data());
                    }
                    all = all && got[k].size() >= expected.size();
                }
                return all;
            },
            timeoutMs);
        return got;
    }
    std::array<std::unique_ptr<QUdpSocket>, 8> sockets;
    std::array<QStringList, 8> got;
};

// The notification of the 16-channel simulated card whose first inputs are bits.
QString Note(const char* bits) {
    return QStringLiteral("<ToolsR8U8In:%1>")
        .arg(QString::fromLatin1(bits).leftJustified(16, u'0'));
}

}  // namespace

// A short press of a console button (inputs 0, then 1, then 2 for 250 ms, then
// 0) reaches every one of eight peers, each change in order: sending to the
// eight of them never holds up the reading of the inputs.
TEST_F(ProgramTest, ShortPulseReachesEveryOneOfEightRowsInOrder) {
    EightRows rows;
    writeSettings(rows.settings());
    start();
    // The first read is notified to every row.
    const QString idle = Note("0000");
    auto got = rows.collect({idle}, 10000);
    for (std::size_t k = 0; k < 8; ++k) ASSERT_EQ(got[k].value(0), idle) << "row " << k;

    auto card = bv5::SimState::Open(sim.path(), bv5::SimState::Access::Existing);
    ASSERT_TRUE(card);
    card->setInput(0, 0, 1);
    // The pulse starts as soon as the first row has heard of the 1, when the
    // notification of the 1 to the other rows is under way.
    ASSERT_TRUE(WaitFor([&] { return rows.sockets[0]->hasPendingDatagrams(); }, 5000));
    card->setInput(0, 0, 2);
    QThread::msleep(250);
    card->setInput(0, 0, 0);
    const QStringList expected{idle, Note("1000"), Note("0100"), idle};
    got = rows.collect(expected, 10000);
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(got[k], expected) << "row " << k;
    stopWithSigterm();
}

// Reactive mode, asked for on the command line or in the settings file: input
// changes reach every row and commands reach the card, as in the default mode.
TEST_F(ProgramTest, ReactiveModeNotifiesAndCommandsEndToEnd) {
    for (const bool fromSettings : {false, true}) {
        SCOPED_TRACE(fromSettings ? "[Carte] Reactif=1" : "--reactive");
        EightRows rows;
        writeSettings(rows.settings() +
                      (fromSettings ? QByteArray("[Carte]\r\nReactif=1\r\n") : QByteArray()));
        arguments = fromSettings ? QStringList{} : QStringList{QStringLiteral("--reactive")};
        stderrText.clear();
        start();
        const QString idle = Note("0000");
        rows.collect({idle}, 10000);
        auto card = bv5::SimState::Open(sim.path(), bv5::SimState::Access::Existing);
        ASSERT_TRUE(card);
        // Every change, each sent once the previous one reached the first row.
        const QStringList expected{idle, Note("1000"), Note("1100"), idle};
        for (std::uint32_t word : {1u, 3u, 0u}) {
            const qsizetype before = rows.got[0].size();
            card->setInput(0, 0, word);
            rows.collect(QStringList(before + 1), 5000);
        }
        const auto got = rows.collect(expected, 5000);
        for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(got[k], expected) << "row " << k;

        card->storeOutput(0, 0, 0);  // as a card that starts with its outputs off
        send("R8U8Out:A1C1");
        EXPECT_TRUE(card->waitOutput(0, 0, 5, 5000).has_value());
        EXPECT_FALSE(errorLines(QStringLiteral("reactive mode")).isEmpty())
            << stderrText.toStdString();
        stopWithSigterm();
    }
}

namespace {

struct StatusAnswer {
    int exitCode = -1;  // -2: it did not end within 10 s
    QString out;
    QString err;
};

// Runs the program's --status (with the options given) as the test's user,
// or through setpriv as another user.
StatusAnswer AskStatus(const QString& program, const QStringList& options,
                       const QStringList& asUser = {}) {
    QProcess ask;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    ask.setProcessEnvironment(env);
    QStringList args = options;
    args.prepend(QStringLiteral("--status"));
    if (asUser.isEmpty()) {
        ask.start(program, args);
    } else {
        ask.start(QStringLiteral("/usr/bin/setpriv"), asUser + QStringList{program} + args);
    }
    if (!ask.waitForFinished(10000)) {
        ask.kill();
        ask.waitForFinished(5000);
        return {-2, {}, QStringLiteral("(--status did not end within 10 s)")};
    }
    return {ask.exitStatus() == QProcess::NormalExit ? ask.exitCode() : -1,
            QString::fromUtf8(ask.readAllStandardOutput()),
            QString::fromUtf8(ask.readAllStandardError())};
}

QJsonObject StatusJson(const QString& program) {
    const StatusAnswer answer = AskStatus(program, {QStringLiteral("--json")});
    return QJsonDocument::fromJson(answer.out.toUtf8()).object();
}

}  // namespace

// --status asks the running instance of the settings folder: text and JSON,
// the card away and back, an output that does not follow; nothing when none
// runs, and a refusal for another user.
TEST_F(ProgramTest, StatusTellsHowTheInstanceIsDoing) {
    StatusAnswer none = AskStatus(program, {});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(none.err.contains(QStringLiteral("no instance runs"))) << none.err.toStdString();

    // Row 1 holds a port the program cannot use (beyond 65535).
    writeSettings("[Reponse]\r\nAdresse_1=127.0.0.4\r\nPort_1=70000\r\n");
    start();
    link();
    cardSim({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
             QStringLiteral("0x3")});
    ASSERT_EQ(notificationUntil(Note("11")), Note("11"));
    send("R8U8Out:C1");
    int code = -1;
    cardSim({QStringLiteral("wait-output"), QStringLiteral("0"), QStringLiteral("0"),
             QStringLiteral("4"), QStringLiteral("5000")},
            &code);
    ASSERT_EQ(code, 0);

    const StatusAnswer text = AskStatus(program, {});
    EXPECT_EQ(text.exitCode, 0) << text.err.toStdString();
    for (const QString& part :
         {QStringLiteral("card:      sim, running"), QStringLiteral("inputs:    1100000000000000"),
          QStringLiteral("outputs:   0010000000000000"),
          QStringLiteral("listening: 127.0.0.2 port"),
          QStringLiteral("row 0:     127.0.0.3 port")}) {
        EXPECT_TRUE(text.out.contains(part)) << part.toStdString() << " in\n"
                                             << text.out.toStdString();
    }

    QJsonObject status = StatusJson(program);
    EXPECT_EQ(status.value(QStringLiteral("card")).toObject().value(QStringLiteral("state")),
              QStringLiteral("running"));
    const QJsonObject counters = status.value(QStringLiteral("counters")).toObject();
    EXPECT_GE(counters.value(QStringLiteral("notifications_sent")).toInteger(), 1);
    EXPECT_GE(counters.value(QStringLiteral("commands_handled")).toInteger(), 2);  // Link, R8U8Out
    EXPECT_FALSE(counters.value(QStringLiteral("last_command")).isNull());
    const QJsonArray rows = status.value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_GE(rows.at(0).toObject().value(QStringLiteral("sent")).toInteger(), 1);
    // Ports are numbers, as a monitoring script compares them; a port the
    // program cannot use is given as typed.
    const struct {
        const char* what;
        QJsonValue port;
        QJsonValue expected;
    } ports[] = {
        {"listening",
         status.value(QStringLiteral("listening")).toObject().value(QStringLiteral("port")),
         static_cast<int>(listenPort)},
        {"row 0", rows.at(0).toObject().value(QStringLiteral("port")),
         static_cast<int>(receiver.localPort())},
        {"row 1", rows.at(1).toObject().value(QStringLiteral("port")), QStringLiteral("70000")},
    };
    for (const auto& p : ports) {
        EXPECT_EQ(p.port.type(), p.expected.type()) << p.what << ": the port is of another type";
        EXPECT_EQ(p.port.toVariant().toString(), p.expected.toVariant().toString()) << p.what;
    }

    // The card away: reads fail, the inputs are stale, and since when is told.
    cardSim({QStringLiteral("read-result"), QStringLiteral("0"), QStringLiteral("7")});
    ASSERT_TRUE(WaitFor(
        [&] {
            status = StatusJson(program);
            return status.value(QStringLiteral("card")).toObject().value(QStringLiteral("state")) ==
                   QStringLiteral("away");
        },
        5000));
    EXPECT_FALSE(status.value(QStringLiteral("card"))
                     .toObject()
                     .value(QStringLiteral("away_since"))
                     .isNull());
    EXPECT_FALSE(
        status.value(QStringLiteral("inputs")).toObject().value(QStringLiteral("fresh")).toBool());
    cardSim({QStringLiteral("read-result"), QStringLiteral("0"), QStringLiteral("0")});
    ASSERT_TRUE(WaitFor(
        [&] {
            status = StatusJson(program);
            return status.value(QStringLiteral("counters"))
                       .toObject()
                       .value(QStringLiteral("card_recoveries"))
                       .toInteger() == 1;
        },
        5000));

    // An output that does not follow its command: read back as it is, counted.
    cardSim({QStringLiteral("stick-output"), QStringLiteral("0"), QStringLiteral("0"),
             QStringLiteral("0x1"), QStringLiteral("0")});
    send("R8U8Out:A1");
    ASSERT_TRUE(WaitFor(
        [&] {
            status = StatusJson(program);
            return status.value(QStringLiteral("outputs"))
                       .toObject()
                       .value(QStringLiteral("mismatches"))
                       .toInteger() >= 1;
        },
        5000));
    EXPECT_EQ(status.value(QStringLiteral("outputs")).toObject().value(QStringLiteral("read_back")),
              QStringLiteral("0010000000000000"));
    EXPECT_TRUE(WaitFor(
        [&] { return !errorLines(QStringLiteral("read back 0x0004 where 0x0005")).isEmpty(); },
        5000))
        << stderrText.toStdString();

    if (::geteuid() == 0) {
        // The build's own copy (the test's folder is closed to others), told the
        // settings folder (nobody can look into the test's folder to find it).
        const StatusAnswer other = AskStatus(
            qEnvironmentVariable("BV5_TEST_PROGRAM", QStringLiteral(BV5_PROGRAM_PATH)),
            {QStringLiteral("--settings"), root.filePath(QStringLiteral("Local/BV5_Tools_R8U8"))},
            {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
             QStringLiteral("--clear-groups")});
        EXPECT_EQ(other.exitCode, 1);
        EXPECT_TRUE(other.err.contains(QStringLiteral("permission denied")))
            << other.err.toStdString();
    } else {
        std::printf(
            "[ NOTE ] another user's request not tried: only root can become another "
            "user here\n");
    }
    stopWithSigterm();
}

// A hung instance (its event loop stopped) does not hang its monitor: one
// question ends after the answer's deadline, and once the instance's queue of
// questions is full (as a monitor asking every minute fills it), a question
// ends after the connection's deadline. Both say so with their own status.
TEST_F(ProgramTest, StatusOfAHungInstanceEndsInTimeAndSaysSo) {
    writeSettings();
    start();
    ASSERT_TRUE(WaitFor([&] { return AskStatus(program, {}).exitCode == 0; }, 10000));
    const QString folder = root.filePath(QStringLiteral("Local/BV5_Tools_R8U8"));
    const auto pid = static_cast<pid_t>(process.processId());
    ::kill(pid, SIGSTOP);

    const StatusAnswer unanswered = AskStatus(program, {});
    EXPECT_EQ(unanswered.exitCode, 3) << unanswered.err.toStdString();
    EXPECT_TRUE(unanswered.err.contains(QStringLiteral("gave no answer in time")))
        << unanswered.err.toStdString();

    std::vector<int> queued;
    int error = 0;
    while (queued.size() < 256) {
        const int fd = bv5::SettingsLock::Connect(folder, 100);
        if (fd < 0) {
            error = errno;
            break;
        }
        queued.push_back(fd);
    }
    EXPECT_EQ(error, EAGAIN) << "the queue of questions never filled: " << queued.size();
    const StatusAnswer refused = AskStatus(program, {});
    EXPECT_EQ(refused.exitCode, 3) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains(QStringLiteral("takes no question")))
        << refused.err.toStdString();

    for (int fd : queued) ::close(fd);
    ::kill(pid, SIGCONT);
    EXPECT_TRUE(WaitFor([&] { return AskStatus(program, {}).exitCode == 0; }, 10000));
    stopWithSigterm();
}

// Opt-in state for peers: a row registered by Link: gets the current state at
// once, and every row gets it again every Rafraichissement seconds.
TEST_F(ProgramTest, StateOnLinkAndRefreshReachTheRows) {
    writeSettings("[Reponse]\r\nEtatSurLink=1\r\nRafraichissement=1\r\n");
    start();
    // Inputs set before anyone is registered.
    cardSim({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
             QStringLiteral("0x1")});
    link();
    // Without any change of the inputs: once at the Link, then about every second.
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nextNotification(3000), Note("1")) << "notification " << i;
    }
    EXPECT_GE(clock.elapsed(), 1500);
    stopWithSigterm();
}

// Opt-in output rules: output 0 pulses 300 ms, outputs 1 and 2 are
// interlocked (switching one on switches the other off in the same write).
TEST_F(ProgramTest, PulseAndInterlockOutputs) {
    writeSettings("[Sorties]\r\nImpulsion_0=300\r\nVerrouillage_A=1+2\r\n");
    start();
    auto card = bv5::SimState::Open(sim.path(), bv5::SimState::Access::Existing);
    ASSERT_TRUE(WaitFor(
        [&] {
            return (card = bv5::SimState::Open(sim.path(), bv5::SimState::Access::Existing)) !=
                   nullptr;
        },
        10000));
    ASSERT_TRUE(WaitFor(
        [&] {
            send("R8U8Out:A1");
            return card->waitOutput(0, 0, 1, 200).has_value();
        },
        10000));
    const std::int64_t on = bv5::SimState::MonotonicNs();
    const auto off = card->waitOutput(0, 0, 0, 5000);
    ASSERT_TRUE(off.has_value()) << "output 0 did not switch itself off";
    EXPECT_GE(*off - on, 250'000'000) << "the pulse ended after " << (*off - on) / 1e6 << " ms";

    cardSim({QStringLiteral("reset")});
    send("R8U8Out:B1");
    ASSERT_TRUE(card->waitOutput(0, 0, 2, 5000).has_value());
    send("R8U8Out:C1");
    ASSERT_TRUE(card->waitOutput(0, 0, 4, 5000).has_value());
    const QStringList writes =
        cardSim({QStringLiteral("log")}).split(u'\n').filter(QStringLiteral("Ixud_WriteDO32"));
    EXPECT_EQ(writes, (QStringList{QStringLiteral("Ixud_WriteDO32 0 0 2 0 -> 0"),
                                   QStringLiteral("Ixud_WriteDO32 0 0 4 0 -> 0")}));
    EXPECT_FALSE(errorLines(QStringLiteral("output rules: output 0 pulses 300 ms, outputs 1+2 "
                                           "interlocked"))
                     .isEmpty())
        << stderrText.toStdString();
    stopWithSigterm();
}

// Starts the built program headless with the simulated card, in a folder of its
// own (ProgramUnderTest.h), and drives it from outside as a player would: UDP
// commands in, input notifications out, inputs flipped and outputs watched with
// card-sim.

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
#include "ProgramUnderTest.h"
#include "SettingsLock.h"
#include "SimState.h"
#include "WaitFor.h"

namespace {

using bv5::test::BuiltProgram;
using bv5::test::ProgramUnderTest;
using bv5::test::StatusAnswer;
using bv5::test::WaitFor;

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(program.ready());
        ASSERT_TRUE(receiver.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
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
                program.send(link);
                return WaitFor(
                    [&] { return program.readSettings().contains("Adresse_0=127.0.0.3"); }, 300);
            },
            10000));
    }

    ProgramUnderTest program;
    QUdpSocket receiver;
};

}  // namespace

TEST_F(ProgramTest, CommandsNotificationsAndAStopOnSigterm) {
    program.writeSettings();
    program.start();
    link();
    const QByteArray saved = program.readSettings();
    EXPECT_TRUE(saved.contains("Port_0=" + QByteArray::number(receiver.localPort())))
        << saved.constData();

    // An input flipped on the card is notified on a following tick.
    program.cardSim({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
                     QStringLiteral("0x5")});
    ASSERT_EQ(notificationUntil(QStringLiteral("<ToolsR8U8In:1010000000000000>")).toStdString(),
              "<ToolsR8U8In:1010000000000000>");

    // A command switches outputs 0 and 2, one write per switch in output order.
    program.cardSim({QStringLiteral("reset")});
    program.send("R8U8Out:A1C1");
    int code = -1;
    program.cardSim({QStringLiteral("wait-output"), QStringLiteral("0"), QStringLiteral("0"),
                     QStringLiteral("5"), QStringLiteral("5000")},
                    &code);
    ASSERT_EQ(code, 0);
    const QStringList writes = program.cardSim({QStringLiteral("log")})
                                   .split(u'\n')
                                   .filter(QStringLiteral("Ixud_WriteDO32"));
    EXPECT_EQ(writes, (QStringList{QStringLiteral("Ixud_WriteDO32 0 0 1 0 -> 0"),
                                   QStringLiteral("Ixud_WriteDO32 0 0 5 0 -> 0")}));

    // UnLink clears the row and saves.
    program.send("UnLink:<A:127.0.0.3><P:" + QByteArray::number(receiver.localPort()) + ">");
    ASSERT_TRUE(WaitFor([&] { return program.readSettings().contains("Adresse_0=\r\n"); }, 5000))
        << program.readSettings().constData();

    // SIGTERM is a close request from the system: let through, exit status 0.
    program.signal(SIGTERM);
    ASSERT_TRUE(program.process().waitForFinished(10000));
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process().exitCode(), 0);
}

TEST_F(ProgramTest, FailedDriverInitialisationEndsWithStatusOne) {
    program.writeSimFile(QStringLiteral("card-sim.ini"), "[Driver]\nInitResult=3\n");
    program.start();
    ASSERT_TRUE(program.process().waitForFinished(15000));
    EXPECT_EQ(program.process().exitCode(), 1);
    const QString err = program.log();
    EXPECT_TRUE(err.contains(QStringLiteral("Erreur d'initialisation. Driver non lancé.")))
        << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("Zezuv A8R8 - "))) << err.toStdString();
}

TEST_F(ProgramTest, BusyListeningPortIsTakenOnceFreed) {
    program.writeSettings();
    // Another socket holds the listening port when the program starts.
    auto holder = std::make_unique<QUdpSocket>();
    ASSERT_TRUE(holder->bind(QHostAddress(QStringLiteral("127.0.0.2")), program.listenPort(),
                             QAbstractSocket::DontShareAddress));
    program.start();
    ASSERT_TRUE(
        program.waitForLog(QStringLiteral("Erreur d'initialisation de l'écoute réseau"), 10000))
        << program.log().toStdString();
    holder.reset();

    // Once the port is free the program listens on it by itself: a command is
    // applied within the longest wait between two tries.
    int code = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            program.send("R8U8Out:A1");
            program.cardSim({QStringLiteral("wait-output"), QStringLiteral("0"),
                             QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("200")},
                            &code);
            return code == 0;
        },
        15000));
    ASSERT_TRUE(program.waitForLog(QStringLiteral("now that the port is free"), 5000))
        << program.log().toStdString();
    EXPECT_EQ(program.process().state(), QProcess::Running);
}

// A second copy of the program on the same settings folder refuses to start,
// with a message and status 1, and never touches the card. When the first one
// dies, however it dies, the folder is free again.
TEST_F(ProgramTest, SecondInstanceOnTheSameSettingsRefusesToStart) {
    program.writeSettings();
    program.start();
    link();
    const QString copy = QDir(program.root()).filePath(QStringLiteral("BV5_Tools_R8U8-copy"));
    ASSERT_TRUE(QFile::copy(program.program(), copy));
    program.cardSim({QStringLiteral("reset")});

    QProcess second;
    program.start(second, copy);
    ASSERT_TRUE(second.waitForFinished(15000)) << "the second instance kept running";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
    const QString err = QString::fromUtf8(second.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("Le programme fonctionne déjà avec les réglages")))
        << err.toStdString();
    EXPECT_FALSE(
        program.cardSim({QStringLiteral("log")}).contains(QStringLiteral("Ixud_DriverInit")));
    EXPECT_EQ(program.process().state(), QProcess::Running);

    program.process().kill();  // SIGKILL: nothing of the program's own runs
    ASSERT_TRUE(program.process().waitForFinished(10000));
    program.start(second, copy);
    EXPECT_FALSE(second.waitForFinished(2000)) << second.readAllStandardError().constData();
    second.kill();
    second.waitForFinished(5000);
}

// A storm of registrations and removals rewrites the settings file once per
// tick at most, not once per command; the last registration is on disk.
TEST_F(ProgramTest, SaveStormWritesTheFileOncePerTickAtMost) {
    program.writeSettings();
    program.start();
    link();
    // Each save creates a new file and renames it onto the settings file:
    // count the renames. (Watching the creations too keeps the kernel from
    // merging one rename's event with the next.)
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(QFileInfo(program.settingsFile()).path()),
                                IN_MOVED_TO | IN_CREATE),
              0);
    QUdpSocket s;
    const QHostAddress to(QStringLiteral("127.0.0.2"));
    constexpr int kPairs = 2000;
    for (int i = 0; i < kPairs; ++i) {
        const QByteArray tags = "<A:10.1." + QByteArray::number(i / 250) + '.' +
                                QByteArray::number(i % 250) + "><P:6000>";
        s.writeDatagram("Link:" + tags, to, program.listenPort());
        s.writeDatagram("UnLink:" + tags, to, program.listenPort());
    }
    s.writeDatagram("Link:<A:10.2.0.1><P:7000>", to, program.listenPort());
    ASSERT_TRUE(
        WaitFor([&] { return program.readSettings().contains("Adresse_1=10.2.0.1"); }, 60000))
        << program.readSettings().constData();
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
    EXPECT_TRUE(program.readSettings().contains("Adresse_0=127.0.0.3"));
    EXPECT_EQ(program.stop(), 0);
}

// A settings path that is not a regular file is neither waited on nor read:
// the program starts on the defaults, says why, ends on SIGTERM, and leaves
// the path as it was.
TEST_F(ProgramTest, SettingsPathThatIsNoRegularFileIsLeftAlone) {
    const QByteArray path = QFile::encodeName(program.settingsFile());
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
         [&] {
             return QFileInfo(program.settingsFile()).symLinkTarget() ==
                    QStringLiteral("/dev/zero");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(program.settingsFile());
        ASSERT_TRUE(c.make());
        program.start();
        ASSERT_TRUE(
            WaitFor([&] { return !program.logLines(QStringLiteral("not read")).isEmpty(); }, 10000))
            << program.log().toStdString();
        EXPECT_TRUE(program.logLines(QStringLiteral("not read"))
                        .first()
                        .contains(QStringLiteral("not a regular file")));
        EXPECT_EQ(program.stop(), 0);
        EXPECT_TRUE(c.unchanged());
    }
}

// A settings file replaced by a symbolic link: the program reads through it,
// but a save never writes through it. The failed saves are told once.
TEST_F(ProgramTest, SaveNeverWritesThroughALinkAndSaysSoOnce) {
    program.writeSettings();
    const QString target = QDir(program.root()).filePath(QStringLiteral("elsewhere.ini"));
    ASSERT_TRUE(QFile::rename(program.settingsFile(), target));
    ASSERT_TRUE(QFile::link(target, program.settingsFile()));
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    program.start();
    // The link is read through: listening comes up, a registration reaches the
    // panel and the next input change is notified, though no save works.
    QUdpSocket second;
    ASSERT_TRUE(second.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
    int flips = 0;
    auto notified = [&](QUdpSocket& to) {
        program.cardSim({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
                         QString::number(++flips)});
        return WaitFor([&] { return to.hasPendingDatagrams(); }, 5000);
    };
    // Sent again until it lands: the program may not be listening yet.
    ASSERT_TRUE(WaitFor(
        [&] {
            program.send("Link:<A:127.0.0.3><P:" + QByteArray::number(receiver.localPort()) + ">");
            return WaitFor(
                [&] { return !program.logLines(QStringLiteral("settings not saved")).isEmpty(); },
                300);
        },
        10000))
        << program.log().toStdString();
    ASSERT_TRUE(notified(receiver));
    program.send("Link:<A:127.0.0.3><P:" + QByteArray::number(second.localPort()) + ">");
    ASSERT_TRUE(WaitFor([&] { return notified(second); }, 10000));
    EXPECT_EQ(program.stop(), 0);
    const QStringList lines = program.logLines(QStringLiteral("settings not saved"));
    EXPECT_EQ(lines.size(), 1) << program.log().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("symbolic link")));
    EXPECT_TRUE(QFileInfo(program.settingsFile()).isSymLink());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
}

// The simulated card's state file cut to nothing under the running program:
// the card fails (one log line), the program lives on, and the card works
// again once card-sim has set a state file up.
TEST_F(ProgramTest, ShrunkCardStateIsAFailingCardNotACrash) {
    program.writeSettings();
    program.start();
    link();
    ASSERT_TRUE(
        QFile::resize(QDir(program.simDir()).filePath(QStringLiteral("card-sim.state")), 0));
    ASSERT_TRUE(
        WaitFor([&] { return !program.logLines(QStringLiteral("read failed")).isEmpty(); }, 5000))
        << program.log().toStdString();
    // About 20 failing ticks.
    WaitFor([&] { return !program.running(); }, 1000);
    ASSERT_EQ(program.process().state(), QProcess::Running)
        << "exit status " << program.process().exitCode();
    EXPECT_EQ(program.logLines(QStringLiteral("read failed")).size(), 1)
        << program.log().toStdString();

    program.cardSim({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
                     QStringLiteral("0x3")});
    ASSERT_EQ(notificationUntil(QStringLiteral("<ToolsR8U8In:1100000000000000>")).toStdString(),
              "<ToolsR8U8In:1100000000000000>");
    // The line is written before the notification is sent, but reaches this
    // process through another pipe: wait for it.
    EXPECT_TRUE(WaitFor(
        [&] { return program.logLines(QStringLiteral("read works again")).size() == 1; }, 5000))
        << program.log().toStdString();
    EXPECT_EQ(program.stop(), 0);
}

// With a list of allowed senders, a datagram from any other address neither
// registers nor commands; one from a listed address does both.
TEST_F(ProgramTest, OnlyListedSendersRegisterAndCommand) {
    program.writeSettings("[Expediteurs]\r\nAutorises=127.0.0.5, 10.0.0.0/8\r\n");
    program.start();
    auto sendFrom = [&](const char* from, const QByteArray& text) {
        QUdpSocket s;
        EXPECT_TRUE(s.bind(QHostAddress(QString::fromLatin1(from)), 0));
        s.writeDatagram(text, QHostAddress(QStringLiteral("127.0.0.2")), program.listenPort());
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
            return WaitFor([&] { return program.readSettings().contains("Adresse_0=127.0.0.3"); },
                           300);
        },
        10000))
        << program.readSettings().constData();
    sendFrom("127.0.0.9", "R8U8Out:C1");
    sendFrom("127.0.0.5", "R8U8Out:A1");
    int code = -1;
    program.cardSim({QStringLiteral("wait-output"), QStringLiteral("0"), QStringLiteral("0"),
                     QStringLiteral("1"), QStringLiteral("5000")},
                    &code);
    EXPECT_EQ(code, 0) << program
                              .cardSim({QStringLiteral("get-output"), QStringLiteral("0"),
                                        QStringLiteral("0")})
                              .toStdString();
    EXPECT_FALSE(program.readSettings().contains("127.0.0.9"));
    EXPECT_TRUE(WaitFor(
        [&] { return !program.logLines(QStringLiteral("senders not in [Expediteurs]")).isEmpty(); },
        5000));
    EXPECT_EQ(program.stop(), 0);
    // Refusals are logged sparingly, not one line per datagram.
    EXPECT_EQ(program.logLines(QStringLiteral("senders not in [Expediteurs]")).size(), 1)
        << program.log().toStdString();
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
    program.writeSettings(rows.settings());
    program.start();
    // The first read is notified to every row.
    const QString idle = Note("0000");
    auto got = rows.collect({idle}, 10000);
    for (std::size_t k = 0; k < 8; ++k) ASSERT_EQ(got[k].value(0), idle) << "row " << k;

    auto card = bv5::SimState::Open(program.simDir(), bv5::SimState::Access::Existing);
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
    EXPECT_EQ(program.stop(), 0);
}

// Reactive mode, asked for on the command line or in the settings file: input
// changes reach every row and commands reach the card, as in the default mode.
TEST_F(ProgramTest, ReactiveModeNotifiesAndCommandsEndToEnd) {
    for (const bool fromSettings : {false, true}) {
        SCOPED_TRACE(fromSettings ? "[Carte] Reactif=1" : "--reactive");
        EightRows rows;
        program.writeSettings(rows.settings() + (fromSettings
                                                     ? QByteArray("[Carte]\r\nReactif=1\r\n")
                                                     : QByteArray()));
        program.start(fromSettings ? QStringList{} : QStringList{QStringLiteral("--reactive")});
        const QString idle = Note("0000");
        rows.collect({idle}, 10000);
        auto card = bv5::SimState::Open(program.simDir(), bv5::SimState::Access::Existing);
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
        program.send("R8U8Out:A1C1");
        EXPECT_TRUE(card->waitOutput(0, 0, 5, 5000).has_value());
        EXPECT_FALSE(program.logLines(QStringLiteral("reactive mode")).isEmpty())
            << program.log().toStdString();
        EXPECT_EQ(program.stop(), 0);
    }
}

// --status asks the running instance of the settings folder: text and JSON,
// the card away and back, an output that does not follow; nothing when none
// runs, and a refusal for another user.
TEST_F(ProgramTest, StatusTellsHowTheInstanceIsDoing) {
    const StatusAnswer none = program.askStatus();
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(none.err.contains(QStringLiteral("no instance runs"))) << none.err.toStdString();

    // Row 1 holds a port the program cannot use (beyond 65535).
    program.writeSettings("[Reponse]\r\nAdresse_1=127.0.0.4\r\nPort_1=70000\r\n");
    program.start();
    link();
    program.cardSim({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
                     QStringLiteral("0x3")});
    ASSERT_EQ(notificationUntil(Note("11")), Note("11"));
    program.send("R8U8Out:C1");
    int code = -1;
    program.cardSim({QStringLiteral("wait-output"), QStringLiteral("0"), QStringLiteral("0"),
                     QStringLiteral("4"), QStringLiteral("5000")},
                    &code);
    ASSERT_EQ(code, 0);

    const StatusAnswer text = program.askStatus();
    EXPECT_EQ(text.exitCode, 0) << text.err.toStdString();
    for (const QString& part :
         {QStringLiteral("card:      sim, running"), QStringLiteral("inputs:    1100000000000000"),
          QStringLiteral("outputs:   0010000000000000"),
          QStringLiteral("listening: 127.0.0.2 port"),
          QStringLiteral("row 0:     127.0.0.3 port")}) {
        EXPECT_TRUE(text.out.contains(part)) << part.toStdString() << " in\n"
                                             << text.out.toStdString();
    }

    QJsonObject status = program.statusJson();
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
         static_cast<int>(program.listenPort())},
        {"row 0", rows.at(0).toObject().value(QStringLiteral("port")),
         static_cast<int>(receiver.localPort())},
        {"row 1", rows.at(1).toObject().value(QStringLiteral("port")), QStringLiteral("70000")},
    };
    for (const auto& p : ports) {
        EXPECT_EQ(p.port.type(), p.expected.type()) << p.what << ": the port is of another type";
        EXPECT_EQ(p.port.toVariant().toString(), p.expected.toVariant().toString()) << p.what;
    }

    // The card away: reads fail, the inputs are stale, and since when is told.
    program.cardSim({QStringLiteral("read-result"), QStringLiteral("0"), QStringLiteral("7")});
    ASSERT_TRUE(WaitFor(
        [&] {
            status = program.statusJson();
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
    program.cardSim({QStringLiteral("read-result"), QStringLiteral("0"), QStringLiteral("0")});
    ASSERT_TRUE(WaitFor(
        [&] {
            status = program.statusJson();
            return status.value(QStringLiteral("counters"))
                       .toObject()
                       .value(QStringLiteral("card_recoveries"))
                       .toInteger() == 1;
        },
        5000));

    // An output that does not follow its command: read back as it is, counted.
    program.cardSim({QStringLiteral("stick-output"), QStringLiteral("0"), QStringLiteral("0"),
                     QStringLiteral("0x1"), QStringLiteral("0")});
    program.send("R8U8Out:A1");
    ASSERT_TRUE(WaitFor(
        [&] {
            status = program.statusJson();
            return status.value(QStringLiteral("outputs"))
                       .toObject()
                       .value(QStringLiteral("mismatches"))
                       .toInteger() >= 1;
        },
        5000));
    EXPECT_EQ(status.value(QStringLiteral("outputs")).toObject().value(QStringLiteral("read_back")),
              QStringLiteral("0010000000000000"));
    EXPECT_TRUE(WaitFor(
        [&] {
            return !program.logLines(QStringLiteral("read back 0x0004 where 0x0005")).isEmpty();
        },
        5000))
        << program.log().toStdString();

    if (::geteuid() == 0) {
        // The build's own copy (the test's folder is closed to others), told the
        // settings folder (nobody can look into the test's folder to find it).
        const StatusAnswer other = program.askStatus(
            {QStringLiteral("--settings"), program.settingsFolder()}, BuiltProgram(),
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
    EXPECT_EQ(program.stop(), 0);
}

// A hung instance (its event loop stopped) does not hang its monitor: one
// question ends after the answer's deadline, and once the instance's queue of
// questions is full (as a monitor asking every minute fills it), a question
// ends after the connection's deadline. Both say so with their own status.
TEST_F(ProgramTest, StatusOfAHungInstanceEndsInTimeAndSaysSo) {
    program.writeSettings();
    program.start();
    ASSERT_TRUE(WaitFor([&] { return program.askStatus().exitCode == 0; }, 10000));
    program.signal(SIGSTOP);

    const StatusAnswer unanswered = program.askStatus();
    EXPECT_EQ(unanswered.exitCode, 3) << unanswered.err.toStdString();
    EXPECT_TRUE(unanswered.err.contains(QStringLiteral("gave no answer in time")))
        << unanswered.err.toStdString();

    std::vector<int> queued;
    int error = 0;
    while (queued.size() < 256) {
        const int fd = bv5::SettingsLock::Connect(program.settingsFolder(), 100);
        if (fd < 0) {
            error = errno;
            break;
        }
        queued.push_back(fd);
    }
    EXPECT_EQ(error, EAGAIN) << "the queue of questions never filled: " << queued.size();
    const StatusAnswer refused = program.askStatus();
    EXPECT_EQ(refused.exitCode, 3) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains(QStringLiteral("takes no question")))
        << refused.err.toStdString();

    for (int fd : queued) ::close(fd);
    program.signal(SIGCONT);
    EXPECT_TRUE(WaitFor([&] { return program.askStatus().exitCode == 0; }, 10000));
    EXPECT_EQ(program.stop(), 0);
}

// Opt-in state for peers: a row registered by Link: gets the current state at
// once, and every row gets it again every Rafraichissement seconds.
TEST_F(ProgramTest, StateOnLinkAndRefreshReachTheRows) {
    program.writeSettings("[Reponse]\r\nEtatSurLink=1\r\nRafraichissement=1\r\n");
    program.start();
    // Inputs set before anyone is registered.
    program.cardSim({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
                     QStringLiteral("0x1")});
    link();
    // Without any change of the inputs: once at the Link, then about every second.
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nextNotification(3000), Note("1")) << "notification " << i;
    }
    EXPECT_GE(clock.elapsed(), 1500);
    EXPECT_EQ(program.stop(), 0);
}

// Opt-in output rules: output 0 pulses 300 ms, outputs 1 and 2 are
// interlocked (switching one on switches the other off in the same write).
TEST_F(ProgramTest, PulseAndInterlockOutputs) {
    program.writeSettings("[Sorties]\r\nImpulsion_0=300\r\nVerrouillage_A=1+2\r\n");
    program.start();
    auto card = bv5::SimState::Open(program.simDir(), bv5::SimState::Access::Existing);
    ASSERT_TRUE(WaitFor(
        [&] {
            return (card = bv5::SimState::Open(program.simDir(),
                                               bv5::SimState::Access::Existing)) != nullptr;
        },
        10000));
    ASSERT_TRUE(WaitFor(
        [&] {
            program.send("R8U8Out:A1");
            return card->waitOutput(0, 0, 1, 200).has_value();
        },
        10000));
    const std::int64_t on = bv5::SimState::MonotonicNs();
    const auto off = card->waitOutput(0, 0, 0, 5000);
    ASSERT_TRUE(off.has_value()) << "output 0 did not switch itself off";
    EXPECT_GE(*off - on, 250'000'000) << "the pulse ended after " << (*off - on) / 1e6 << " ms";

    program.cardSim({QStringLiteral("reset")});
    program.send("R8U8Out:B1");
    ASSERT_TRUE(card->waitOutput(0, 0, 2, 5000).has_value());
    program.send("R8U8Out:C1");
    ASSERT_TRUE(card->waitOutput(0, 0, 4, 5000).has_value());
    const QStringList writes = program.cardSim({QStringLiteral("log")})
                                   .split(u'\n')
                                   .filter(QStringLiteral("Ixud_WriteDO32"));
    EXPECT_EQ(writes, (QStringList{QStringLiteral("Ixud_WriteDO32 0 0 2 0 -> 0"),
                                   QStringLiteral("Ixud_WriteDO32 0 0 4 0 -> 0")}));
    EXPECT_FALSE(program
                     .logLines(QStringLiteral("output rules: output 0 pulses 300 ms, outputs 1+2 "
                                              "interlocked"))
                     .isEmpty())
        << program.log().toStdString();
    EXPECT_EQ(program.stop(), 0);
}

// The built program's command line: --help, --version, --list-cards, the card
// spec from the command line or the settings file, the settings folder, and
// the line a headless start prints. Each run has a home, a configuration
// folder and a simulated card of its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>

#include "FreePort.h"
#include "Version.h"
#include "WaitFor.h"

namespace {

struct Finished {
    int status = -1;
    QString out;
    QString err;
};

using bv5::test::FreeUdpPort;

class CommandLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(sim.isValid());
        // The executable alone: without Local/ beside it, the user's
        // configuration folder is the default.
        program = root.filePath(QStringLiteral("BV5_Tools_R8U8"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(BV5_PROGRAM_PATH), program));
    }

    void TearDown() override {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "STATE_DIRECTORY",
                                 "XDG_CONFIG_HOME"}) {
            env.remove(QString::fromLatin1(name));
        }
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("BV5_CARD_SIM_DIR"), sim.path());
        return env;
    }

    void start(const QStringList& arguments) {
        process.setProcessEnvironment(environment());
        process.start(program, arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    // Runs the program to its end.
    Finished run(const QStringList& arguments) {
        start(arguments);
        Finished result;
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
            ADD_FAILURE() << "the program did not end by itself: "
                          << arguments.join(u' ').toStdString();
            return result;
        }
        result.status = process.exitCode();
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    // Waits until standard error holds a line with the text; all of it so far.
    QString waitForError(const QString& text, int timeoutMs = 15000) {
        QDeadlineTimer deadline(timeoutMs);
        while (!err.contains(text) && !deadline.hasExpired() &&
               process.state() == QProcess::Running) {
            process.waitForReadyRead(50);
            err += QString::fromUtf8(process.readAllStandardError());
        }
        return err;
    }

    int stop() {
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        if (!process.waitForFinished(10000)) return -1;
        return process.exitCode();
    }

    bool simStarted() const {
        return QFile::exists(QDir(sim.path()).filePath(QStringLiteral("card-sim.state")));
    }

    static void write(const QString& path, const QByteArray& bytes) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QTemporaryDir root, home, sim;
    QString program;
    QProcess process;
    QString err;
};

TEST_F(CommandLineTest, HelpAndVersionPrintAndEndAtOnce) {
    const Finished help = run({QStringLiteral("--help")});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, QString());
    for (const char* part : {"--card <SPEC>", "--settings <DIR>", "--list-cards", "--version",
                             "  sim  the simulated card", "$STATE_DIRECTORY", "$XDG_CONFIG_HOME",
                             "Local/BV5_Tools_R8U8/ beside the executable", "[Carte]",
                             "~/.local/state/bv5-card-sim/"}) {
        EXPECT_TRUE(help.out.contains(QString::fromUtf8(part))) << part << "\n"
                                                                << help.out.toStdString();
    }

    const Finished version = run({QStringLiteral("--version")});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, bv5::WindowCaption() + u'\n');
    EXPECT_EQ(version.err, QString());
    EXPECT_FALSE(simStarted());
}

TEST_F(CommandLineTest, ListCardsShowsTheSimulatedBoardsWithoutStartingThem) {
    write(QDir(sim.path()).filePath(QStringLiteral("card-sim.ini")),
          "[Driver]\nBoards=2\n[Board1]\nName=PIO-D48\nInputPorts=0\nOutputPorts=0\n"
          "InOutPorts=6\nPortChannels=8\n");
    const Finished listed = run({QStringLiteral("--list-cards")});
    EXPECT_EQ(listed.status, 0) << listed.err.toStdString();
    const QStringList lines = listed.out.split(u'\n');
    EXPECT_TRUE(lines.contains(QStringLiteral(
        "sim  board 0 \"R8U8-SIM\": 1 input port, 1 output port, 0 in/out ports, 16 channels "
        "per port")))
        << listed.out.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral(
        "sim  board 1 \"PIO-D48\": 0 input ports, 0 output ports, 6 in/out ports, 8 channels "
        "per port")))
        << listed.out.toStdString();
    // Every backend of the build has its say, or is named as left out.
    for (const char* backend : {"gpio", "modbus-tcp"}) {
        EXPECT_TRUE(listed.out.contains(QString::fromLatin1(backend))) << backend;
    }
    EXPECT_FALSE(simStarted()) << "listing started the simulated driver";
}

TEST_F(CommandLineTest, BadCommandLinesEndWithStatusTwoAndOneLineNamingTheBadPart) {
    const struct {
        QStringList arguments;
        const char* named;
    } cases[] = {
        {{QStringLiteral("--card"), QStringLiteral("nonsense")}, "\"nonsense\""},
        {{QStringLiteral("--card=sim:extra")}, "extra"},
        {{QStringLiteral("--card"), QStringLiteral(":x")}, ":x"},
        {{QStringLiteral("--bogus")}, "bogus"},
        {{QStringLiteral("--settings")}, "--settings"},
        {{QStringLiteral("stray")}, "stray"},
        {{QStringLiteral("--list-cards"), QStringLiteral("--card"), QStringLiteral("nonsense")},
         "\"nonsense\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        const Finished bad = run(c.arguments);
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, QString());
        EXPECT_EQ(bad.err.count(u'\n'), 1) << bad.err.toStdString();
        EXPECT_TRUE(bad.err.contains(QString::fromUtf8(c.named))) << bad.err.toStdString();
    }
    // Nothing started: no card, no settings folder.
    EXPECT_FALSE(simStarted());
    EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral(".config"))));
}

TEST_F(CommandLineTest, CardSimStartsHeadlessAndSaysHowToStop) {
    start({QStringLiteral("--card"), QStringLiteral("sim")});
    const QString settings =
        home.filePath(QStringLiteral(".config/BV5_Tools_R8U8/BV5_Tools_R8U8.ini"));
    const QString line = QStringLiteral(
                             "BV5_Tools_R8U8 running headless: card sim, not listening, "
                             "settings %1. Stop with Ctrl-C.")
                             .arg(settings);
    EXPECT_TRUE(waitForError(line).contains(line)) << err.toStdString();
    // The chosen settings file is logged, and its folder is not made before a save.
    EXPECT_TRUE(err.contains(settings + QStringLiteral(" (user configuration folder)")))
        << err.toStdString();
    EXPECT_TRUE(simStarted());
    EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral(".config/BV5_Tools_R8U8"))));
    EXPECT_EQ(stop(), 0);
}

TEST_F(CommandLineTest, SettingsFolderGivenOnTheCommandLineIsReadAndSavedTo) {
    const QString folder = root.filePath(QStringLiteral("x"));
    const quint16 port = FreeUdpPort();
    ASSERT_NE(port, 0);
    write(folder + QStringLiteral("/BV5_Tools_R8U8.ini"),
          "[Ecoute]\r\nAdresse=127.0.0.2\r\nPort=" + QByteArray::number(port) + "\r\n");
    // $STATE_DIRECTORY comes after --settings.
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("STATE_DIRECTORY"), home.path());
    process.setProcessEnvironment(env);
    process.start(program, {QStringLiteral("--settings"), folder});
    ASSERT_TRUE(process.waitForStarted(10000));

    const QString line =
        QStringLiteral("card sim, listening on 127.0.0.2:%1, settings %2/BV5_Tools_R8U8.ini.")
            .arg(port)
            .arg(folder);
    EXPECT_TRUE(waitForError(line).contains(line)) << err.toStdString();
    // A registration is saved into that folder's file.
    QUdpSocket peer;
    peer.writeDatagram("Link:<A:127.0.0.3><P:6000>", QHostAddress(QStringLiteral("127.0.0.2")),
                       port);
    QFile saved(folder + QStringLiteral("/BV5_Tools_R8U8.ini"));
    QDeadlineTimer deadline(10000);
    QByteArray text;
    while (!text.contains("Adresse_0=127.0.0.3") && !deadline.hasExpired()) {
        bv5::test::WaitForEvents(20);
        if (saved.open(QIODevice::ReadOnly)) {
            text = saved.readAll();
            saved.close();
        }
    }
    EXPECT_TRUE(text.contains("Adresse_0=127.0.0.3")) << text.constData();
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral("BV5_Tools_R8U8.ini"))));
}

TEST_F(CommandLineTest, CardSpecKeptInTheSettingsFileIsUsedWithoutCard) {
    // A spec the build cannot drive shows that the file was read.
    write(home.filePath(QStringLiteral(".config/BV5_Tools_R8U8/BV5_Tools_R8U8.ini")),
          "[Carte]\r\nSpec=sim:from-the-file\r\n");
    const Finished fromFile = run({});
    EXPECT_EQ(fromFile.status, 2);
    EXPECT_TRUE(fromFile.err.contains(QStringLiteral("sim:from-the-file")))
        << fromFile.err.toStdString();
    EXPECT_FALSE(simStarted());

    // --card wins over the file.
    start({QStringLiteral("--card"), QStringLiteral("sim")});
    EXPECT_TRUE(waitForError(QStringLiteral("running headless: card sim,"))
                    .contains(QStringLiteral("running headless: card sim,")))
        << err.toStdString();
    EXPECT_EQ(stop(), 0);
}

}  // namespace

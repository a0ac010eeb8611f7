// The built program's command line: --help, --version, --list-cards, the card
// spec from the command line or the settings file, the settings folder, and
// the line a headless start prints. Each run has a home, a configuration
// folder and a simulated card of its own.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include "ProgramUnderTest.h"
#include "Version.h"
#include "WaitFor.h"

namespace {

using bv5::test::Finished;
using bv5::test::ProgramUnderTest;

// The program alone: without Local/ beside it, its settings are in the user's
// configuration folder, in its own home.
class CommandLineTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(program.ready()); }

    static void write(const QString& path, const QByteArray& bytes) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    ProgramUnderTest program{ProgramUnderTest::Settings::Home};
};

TEST_F(CommandLineTest, HelpAndVersionPrintAndEndAtOnce) {
    const Finished help = program.run({QStringLiteral("--help")});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, QString());
    for (const char* part : {"--card <SPEC>", "--settings <DIR>", "--list-cards", "--version",
                             "  sim  the simulated card", "$STATE_DIRECTORY", "$XDG_CONFIG_HOME",
                             "Local/BV5_Tools_R8U8/ beside the executable", "[Carte]",
                             "~/.local/state/bv5-card-sim/"}) {
        EXPECT_TRUE(help.out.contains(QString::fromUtf8(part))) << part << "\n"
                                                                << help.out.toStdString();
    }

    const Finished version = program.run({QStringLiteral("--version")});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, bv5::WindowCaption() + u'\n');
    EXPECT_EQ(version.err, QString());
    EXPECT_FALSE(program.simStarted());
}

// --help fits an 80-column terminal, and the options' descriptions are
// wrapped by the parser alone: a line of them ends only where the next word
// would not have fitted on it. (A break of the text's own, handed to the
// parser, left a short line after each wrapped one.) The card specs are one
// line per backend, as long as its syntax.
TEST_F(CommandLineTest, HelpFitsEightyColumnsAndWrapsTheOptionsEvenly) {
    const Finished help = program.run({QStringLiteral("--help")});
    ASSERT_EQ(help.status, 0);
    const QStringList lines = help.out.split(u'\n');
    bool inSpecs = false;
    for (const QString& line : lines) {
        if (line == QStringLiteral("Card specs:")) inSpecs = true;
        if (line.isEmpty()) inSpecs = false;
        if (!inSpecs) {
            EXPECT_LE(line.size(), 80) << line.toStdString();
        }
    }
    const QStringList options = help.out.section(QStringLiteral("Options:\n"), 1)
                                    .section(QStringLiteral("\n\n"), 0, 0)
                                    .split(u'\n');
    ASSERT_GE(options.size(), 8) << help.out.toStdString();
    for (qsizetype i = 1; i < options.size(); ++i) {
        // A continuation line starts with blanks up to the descriptions' column.
        if (!options[i].startsWith(QStringLiteral("      "))) continue;
        const QString word = options[i].trimmed().section(u' ', 0, 0);
        EXPECT_GT(options[i - 1].size() + 1 + word.size(), 79)
            << "\"" << word.toStdString() << "\" would have fitted on\n"
            << options[i - 1].toStdString();
    }
}

TEST_F(CommandLineTest, ListCardsShowsTheSimulatedBoardsWithoutStartingThem) {
    program.writeSimFile(QStringLiteral("card-sim.ini"),
                         "[Driver]\nBoards=2\n[Board1]\nName=PIO-D48\nInputPorts=0\nOutputPorts=0\n"
                         "InOutPorts=6\nPortChannels=8\n");
    const Finished listed = program.run({QStringLiteral("--list-cards")});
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
    EXPECT_FALSE(program.simStarted()) << "listing started the simulated driver";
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
        const Finished bad = program.run(c.arguments);
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, QString());
        EXPECT_EQ(bad.err.count(u'\n'), 1) << bad.err.toStdString();
        EXPECT_TRUE(bad.err.contains(QString::fromUtf8(c.named))) << bad.err.toStdString();
    }
    // Nothing started: no card, no settings folder.
    EXPECT_FALSE(program.simStarted());
    EXPECT_FALSE(QFileInfo::exists(QDir(program.home()).filePath(QStringLiteral(".config"))));
}

TEST_F(CommandLineTest, CardSimStartsHeadlessAndSaysHowToStop) {
    program.start({QStringLiteral("--card"), QStringLiteral("sim")});
    const QString settings = program.settingsFile();
    const QString line = QStringLiteral(
                             "BV5_Tools_R8U8 running headless: card sim, not listening, "
                             "settings %1. Stop with Ctrl-C.")
                             .arg(settings);
    EXPECT_TRUE(program.waitForLog(line)) << program.log().toStdString();
    // The chosen settings file is logged, and its folder is not made before a save.
    EXPECT_TRUE(program.log().contains(settings + QStringLiteral(" (user configuration folder)")))
        << program.log().toStdString();
    EXPECT_TRUE(program.simStarted());
    EXPECT_FALSE(QFileInfo::exists(program.settingsFolder()));
    EXPECT_EQ(program.stop(), 0);
}

TEST_F(CommandLineTest, SettingsFolderGivenOnTheCommandLineIsReadAndSavedTo) {
    const QString folder = QDir(program.root()).filePath(QStringLiteral("x"));
    const quint16 port = program.listenPort();
    write(folder + QStringLiteral("/BV5_Tools_R8U8.ini"), program.listening());
    // $STATE_DIRECTORY comes after --settings.
    program.environment().insert(QStringLiteral("STATE_DIRECTORY"), program.home());
    program.start({QStringLiteral("--settings"), folder});

    const QString line =
        QStringLiteral("card sim, listening on 127.0.0.2:%1, settings %2/BV5_Tools_R8U8.ini.")
            .arg(port)
            .arg(folder);
    EXPECT_TRUE(program.waitForLog(line)) << program.log().toStdString();
    // A registration is saved into that folder's file.
    program.send("Link:<A:127.0.0.3><P:6000>");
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
    EXPECT_EQ(program.stop(), 0);
    EXPECT_FALSE(
        QFileInfo::exists(QDir(program.home()).filePath(QStringLiteral("BV5_Tools_R8U8.ini"))));
}

TEST_F(CommandLineTest, CardSpecKeptInTheSettingsFileIsUsedWithoutCard) {
    // A spec the build cannot drive shows that the file was read.
    program.writeRawSettings("[Carte]\r\nSpec=sim:from-the-file\r\n");
    const Finished fromFile = program.run({});
    EXPECT_EQ(fromFile.status, 2);
    EXPECT_TRUE(fromFile.err.contains(QStringLiteral("sim:from-the-file")))
        << fromFile.err.toStdString();
    EXPECT_FALSE(program.simStarted());

    // --card wins over the file.
    program.start({QStringLiteral("--card"), QStringLiteral("sim")});
    EXPECT_TRUE(program.waitForLog(QStringLiteral("running headless: card sim,")))
        << program.log().toStdString();
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace

// The start-up's choices: the settings folder by its order of rules, the card
// spec kept in the settings file, the card factory's errors, and a settings
// folder made by the first save.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include "CardFactory.h"
#include "FakeDriver.h"
#include "FrmMain.h"
#include "OperatorMessages.h"
#include "RunOptions.h"
#include "Settings.h"
#include "SettingsLocation.h"

using namespace bv5;

namespace {

// Each row gives the inputs of every rule and the folder expected from them. The rules are tried
// in order, so a row leaves the earlier rules empty or not applicable. For example, the "Local/"
// row passes no --settings and no STATE_DIRECTORY but a withLocal executable folder, and Local/
// then wins over the /xdg it also gives.
TEST(SettingsLocationTest, FirstRuleThatAppliesChoosesTheFolder) {
    QTemporaryDir exe, other;
    ASSERT_TRUE(exe.isValid() && other.isValid());
    // withLocal already holds a Local subfolder, which lets the beside-the-executable rule apply;
    // bare has none, so rows using it fall through to the XDG or HOME rules.
    const QString withLocal = other.filePath(QStringLiteral("with-local"));
    ASSERT_TRUE(QDir().mkpath(withLocal + QStringLiteral("/Local")));
    const QString bare = exe.path();
    const struct {
        const char* what;
        QString settingsDir, executableDir, state, xdg, home;
        QString folder;  // expected RepertoireIni
        // Whether a missing folder is to be created by the first save; the Local/ rule alone
        // expects false, since it creates its folder while choosing.
        bool makeOnSave;
    } cases[] = {
        {"--settings first", QStringLiteral("/srv/a/"), withLocal, QStringLiteral("/state"),
         QStringLiteral("/xdg"), QStringLiteral("/home/u"), QStringLiteral("/srv/a/"), true},
        {"a relative --settings is made absolute",
         QStringLiteral("rel/dir"),
         bare,
         {},
         {},
         {},
         QDir::current().absoluteFilePath(QStringLiteral("rel/dir")) + u'/',
         true},
        {"then the service manager's folder (the first listed)",
         {},
         withLocal,
         QStringLiteral("/var/lib/bv5:/var/lib/other"),
         QStringLiteral("/xdg"),
         {},
         QStringLiteral("/var/lib/bv5/"),
         true},
        {"then Local/ beside the executable",
         {},
         withLocal,
         {},
         QStringLiteral("/xdg"),
         {},
         withLocal + QStringLiteral("/Local/BV5_Tools_R8U8/"),
         false},
        {"then $XDG_CONFIG_HOME",
         {},
         bare,
         {},
         QStringLiteral("/xdg"),
         QStringLiteral("/home/u"),
         QStringLiteral("/xdg/BV5_Tools_R8U8/"),
         true},
        {"a relative $XDG_CONFIG_HOME is ignored",
         {},
         bare,
         {},
         QStringLiteral("xdg"),
         QStringLiteral("/home/u"),
         QStringLiteral("/home/u/.config/BV5_Tools_R8U8/"),
         true},
        {"else ~/.config",
         {},
         bare,
         {},
         {},
         QStringLiteral("/home/u"),
         QStringLiteral("/home/u/.config/BV5_Tools_R8U8/"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every name is always present in the map, so an empty field reads as an empty value, the
        // same as an unset variable.
        const QMap<QString, QString> env{{QStringLiteral("STATE_DIRECTORY"), c.state},
                                         {QStringLiteral("XDG_CONFIG_HOME"), c.xdg},
                                         {QStringLiteral("HOME"), c.home}};
        // The environment comes through the lambda, not the process environment, so the choice
        // depends only on the table row and not on the machine running the test.
        const SettingsLocation location = ChooseSettingsLocation(
            c.settingsDir, c.executableDir,
            [&](const char* name) { return env.value(QString::fromLatin1(name)); });
        EXPECT_EQ(location.paths.RepertoireIni, c.folder);
        // The file name is fixed and is always appended to the chosen folder, which ends in a
        // slash in every row.
        EXPECT_EQ(location.paths.FichierIni, c.folder + QStringLiteral("BV5_Tools_R8U8.ini"));
        // The root is the executable folder with a slash added, whichever rule chose the settings
        // folder.
        EXPECT_EQ(location.paths.RepertoireRacine, c.executableDir + u'/');
        EXPECT_EQ(location.makeOnSave, c.makeOnSave);
        // Every rule must report a non-empty origin, whatever it is.
        EXPECT_FALSE(location.origin.isEmpty());
    }
    // Only the rule beside the executable makes its folder at once; no other
    // rule makes anything before a save.
    EXPECT_TRUE(QFileInfo(withLocal + QStringLiteral("/Local/BV5_Tools_R8U8")).isDir());
    // The relative --settings path is resolved against the current directory; its absence shows
    // that choosing did not create it.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("rel/dir")));
}

// Only Spec under [Carte] gives the card spec, trimmed of surrounding spaces; a missing file or a
// Spec in another section gives an empty spec.
TEST(SettingsLocationTest, CardSpecIsReadFromItsOwnSection) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("BV5_Tools_R8U8.ini"));
    EXPECT_EQ(ReadRunOptions(ReadSettingsFile(file).document).cardSpec, QString());  // no file
    const struct {
        QByteArray content;
        QString spec;
    } cases[] = {
        {"[Ecoute]\r\nAdresse=127.0.0.2\r\nPort=5000\r\n", {}},
        {"[Ecoute]\r\nSpec=gpio:x\r\n", {}},  // only its own section counts
        {"[Ecoute]\r\nPort=5000\r\n[Carte]\r\nSpec= modbus-tcp:10.0.0.5,unit=2 \r\n",
         QStringLiteral("modbus-tcp:10.0.0.5,unit=2")},
    };
    // Every case rewrites the same file with Truncate, so no earlier case's text can leak into the
    // next read.
    for (const auto& c : cases) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.content);
        f.close();
        EXPECT_EQ(ReadRunOptions(ReadSettingsFile(file).document).cardSpec, c.spec)
            << c.content.constData();
    }
}

// "sim" must build a driver. Each bad spec must fail with a message that starts with the expected
// text; more text may follow. Backend names are case-sensitive, so "SIM" is unknown.
TEST(CardFactoryTest, SpecsNameABackendAndErrorsNameTheBadPart) {
    std::string error;
    EXPECT_TRUE(CreateCardDriver("sim", error)) << error;
    const struct {
        const char* spec;
        const char* error;
    } cases[] = {
        {"", "empty card spec"},
        {":args", "card spec \":args\" has no backend name before the colon"},
        {"nonsense", "unknown card backend \"nonsense\""},
        {"SIM", "unknown card backend \"SIM\""},
        {"sim:1", "card spec \"sim:1\": sim takes no arguments, got \"1\""},
    };
    for (const auto& c : cases) {
        error.clear();
        EXPECT_FALSE(CreateCardDriver(c.spec, error)) << c.spec;
        // rfind with position 0 returns 0 only when error begins with c.error, which makes this a
        // prefix test.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.spec << ": " << error;
    }
    // Every backend of the build is in --help, and every name is told apart.
    const std::string help = CardSpecHelp();
    // Every backend built in must appear in the help, indented by two spaces.
    for (const BackendEntry& entry : CardBackends()) {
        EXPECT_NE(help.find(std::string("  ") + entry.name), std::string::npos) << entry.name;
    }
    // A backend left out of the build is listed in the help with its marker, and asking for it
    // fails with its own message, not "unknown".
    for (const std::string& name : LeftOutCardBackends()) {
        EXPECT_NE(help.find(name + "  left out of this build"), std::string::npos) << name;
        EXPECT_FALSE(CreateCardDriver(name, error));
        EXPECT_EQ(error, "card backend \"" + name + "\" was left out of this build");
    }
}

// The settings folder a/b/ does not exist. Initialising must not create it, and neither must a
// CommandSave_Click(2). Only CommandSave_Click(0) leaves the file behind, and only when makeOnSave
// is set.
TEST(SettingsFolderOnSaveTest, AMissingFolderIsMadeByTheFirstSaveOnlyWhenAsked) {
    for (const bool makeOnSave : {false, true}) {
        SCOPED_TRACE(makeOnSave ? "made on save" : "left alone");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        SettingsPaths paths;
        paths.RepertoireRacine = dir.path() + u'/';
        paths.RepertoireIni = dir.filePath(QStringLiteral("a/b/"));
        paths.FichierIni = paths.RepertoireIni + QStringLiteral("BV5_Tools_R8U8.ini");
        RecordedMessages messages;
        FrmMain form(std::make_unique<test::FakeDriver>(), messages);
        ASSERT_TRUE(form.Form_Initialize(paths, makeOnSave));
        EXPECT_FALSE(QFileInfo::exists(paths.RepertoireIni)) << "made before any save";
        form.CommandSave_Click(2);  // saves nothing
        EXPECT_FALSE(QFileInfo::exists(paths.RepertoireIni));
        form.CommandSave_Click(0);
        EXPECT_EQ(QFileInfo::exists(paths.FichierIni), makeOnSave);
    }
}

}  // namespace

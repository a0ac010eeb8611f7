/*
 * Tests how the settings paths are laid out and how settings travel between a PanelState and the
 * INI file. LoadSettingsIntoPanel fills the panel's address and port boxes, contact combos and
 * association boxes from [Ecoute], [Reponse] and [Divers], and falls back to defaults when the
 * file is missing or unusable. CommandSave_Click writes the network sections for index 0 and the
 * association grid for index 1; other indexes save nothing. The tests pin the exact bytes written
 * and how damaged or odd values are read. They also check that unchanged saves leave the file
 * alone, and that failures reach both the bv5.config log and the ListeData journal once per
 * failing streak.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <array>

#include "ConfigTestFiles.h"
#include "IniDocument.h"
#include "IniFile.h"
#include "PanelState.h"
#include "Settings.h"

namespace bv5 {
namespace {

using test::Raw;
using test::ReadBytes;
using test::WriteBytes;

// The items each contact combo holds after a load: Aucun at index 0, then eight ports, so index 3
// is Port 02.
const QStringList kContactItems = {
    QStringLiteral("Aucun"),   QStringLiteral("Port 00"), QStringLiteral("Port 01"),
    QStringLiteral("Port 02"), QStringLiteral("Port 03"), QStringLiteral("Port 04"),
    QStringLiteral("Port 05"), QStringLiteral("Port 06"), QStringLiteral("Port 07"),
};

class SettingsTest : public ::testing::Test {
  protected:
    // Each test works on a file inside its own temporary folder; the file itself is not created
    // here.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        file_ = dir_.filePath(QStringLiteral("BV5_Tools_R8U8.ini"));
    }
    // The association boxes of a row as sixteen digits (2 for indeterminate).
    static QString Boxes(const PanelState& panel, int r) {
        QString s;
        for (int j = 0; j < kChannels; ++j)
            s += QString::number(panel.value(AssociationMask(r), j));
        return s;
    }
    // The file stores the é of this key as the single Latin-1 byte 0xE9, as the expected bytes
    // below show.
    static QString ContactsKey(int r) {
        return QStringLiteral(u"ContactsAssociés_") + QString::number(r);
    }
    QTemporaryDir dir_;
    QString file_;
};

TEST_F(SettingsTest, PathsCreateOnlyTheLastLevel) {
    const QString exeDir = dir_.filePath(QStringLiteral("bin"));
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("bin")));

    // Without "Local" nothing is created.
    SettingsPaths paths = ComputeSettingsPaths(exeDir);
    EXPECT_EQ(paths.RepertoireRacine, exeDir + QStringLiteral("/"));
    EXPECT_EQ(paths.RepertoireIni, exeDir + QStringLiteral("/Local/BV5_Tools_R8U8/"));
    EXPECT_EQ(paths.FichierIni,
              exeDir + QStringLiteral("/Local/BV5_Tools_R8U8/BV5_Tools_R8U8.ini"));
    EXPECT_FALSE(QFileInfo::exists(exeDir + QStringLiteral("/Local")));

    // With "Local" the settings folder is made, and the folder given with its
    // slash gives the same paths.
    ASSERT_TRUE(QDir(exeDir).mkdir(QStringLiteral("Local")));
    // A folder given with its trailing slash gets no second slash.
    paths = ComputeSettingsPaths(exeDir + QStringLiteral("/"));
    EXPECT_EQ(paths.RepertoireIni, exeDir + QStringLiteral("/Local/BV5_Tools_R8U8/"));
    EXPECT_TRUE(QFileInfo(paths.RepertoireIni).isDir());
    EXPECT_FALSE(QFileInfo::exists(paths.FichierIni));

    // An existing folder and its content are left alone.
    ASSERT_TRUE(WriteBytes(paths.FichierIni, "[Ecoute]\r\nPort=1\r\n"));
    // Called again with the folder present, the call must neither recreate nor empty it.
    ComputeSettingsPaths(exeDir);
    EXPECT_EQ(ReadBytes(paths.FichierIni), QByteArray("[Ecoute]\r\nPort=1\r\n"));
}

TEST_F(SettingsTest, RootFolderGetsNoSecondSlash) {
    // Skipped where /Local exists, since the call would then make the settings folder under a real
    // system path.
    if (QFileInfo::exists(QStringLiteral("/Local"))) GTEST_SKIP() << "/Local exists here";
    const SettingsPaths paths = ComputeSettingsPaths(QStringLiteral("/"));
    // Joining "/" with Local gives /Local, not //Local.
    EXPECT_EQ(paths.FichierIni, QStringLiteral("/Local/BV5_Tools_R8U8/BV5_Tools_R8U8.ini"));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/Local")));
}

TEST_F(SettingsTest, MissingFileLoadsTheDefaults) {
    PanelState panel;
    panel.setText(Control::TexteAdresseEcoute, QStringLiteral("old"));
    panel.setText(Control::TextePortReponse, 7, QStringLiteral("old"));
    panel.addItem(Control::ComboContactAssocie, 3, QStringLiteral("stale item"));

    // The load must overwrite the stale texts and combo items set above, not only fill empty ones.
    LoadSettingsIntoPanel(panel, file_);

    EXPECT_EQ(panel.text(Control::TexteAdresseEcoute), QString());
    EXPECT_EQ(panel.text(Control::TextePortEcoute), QString());
    for (int k = 0; k < kReplyRows; ++k) {
        EXPECT_EQ(panel.text(Control::TexteAdresseReponse, k), QString()) << k;
        EXPECT_EQ(panel.text(Control::TextePortReponse, k), QString()) << k;
    }
    for (int r = 0; r < kAssociationRows; ++r) {
        // Each item list is rebuilt to exactly kContactItems, so row 3's stale item is gone.
        EXPECT_EQ(panel.items(Control::ComboContactAssocie, r), kContactItems) << r;
        EXPECT_EQ(panel.value(Control::ComboContactAssocie, r), 0) << r;
        EXPECT_EQ(Boxes(panel, r), QString(16, u'0')) << r;
    }
    EXPECT_EQ(panel.value(Control::CheckEcoute), 0);  // switching listening on is the caller's step
    // Loading alone never creates the file.
    EXPECT_FALSE(QFileInfo::exists(file_));
}

TEST_F(SettingsTest, NetworkSaveOnAFreshSystemWritesEveryKeyInOrder) {
    PanelState panel;
    LoadSettingsIntoPanel(panel, file_);
    // Index 0 writes [Ecoute], then [Reponse] with Adresse_k and Port_k for every reply row. Every
    // key is written even when empty, and every line ends in CRLF.
    CommandSave_Click(panel, file_, 0);
    QByteArray expected = "[Ecoute]\r\nAdresse=\r\nPort=\r\n[Reponse]\r\n";
    for (int k = 0; k < kReplyRows; ++k) {
        expected +=
            "Adresse_" + QByteArray::number(k) + "=\r\nPort_" + QByteArray::number(k) + "=\r\n";
    }
    EXPECT_EQ(ReadBytes(file_), expected);

    // The grid save adds its own section at the end and touches nothing else.
    ASSERT_TRUE(panel.setValue(Control::ComboContactAssocie, 2, 3));
    ASSERT_TRUE(panel.setValue(AssociationMask(2), 0, 1));
    ASSERT_TRUE(panel.setValue(AssociationMask(2), 15, 1));
    // -1 leaves the combo with no item selected.
    ASSERT_TRUE(panel.setValue(Control::ComboContactAssocie, 5, -1));
    CommandSave_Click(panel, file_, 1);
    expected += "[Divers]\r\n";
    for (int r = 0; r < kAssociationRows; ++r) {
        // Each value is the combo index in two characters followed by sixteen box digits. Row 2,
        // with index 3 and boxes 0 and 15 checked, gives 03 then 1000000000000001. Index -1 gives
        // -1 then sixteen zeros.
        const QByteArray value = r == 2   ? "031000000000000001"
                                 : r == 5 ? "-1" + QByteArray(16, '0')
                                          : QByteArray(18, '0');
        expected += "ContactsAssoci\xE9s_" + QByteArray::number(r) + "=" + value + "\r\n";
    }
    EXPECT_EQ(ReadBytes(file_), expected);

    // A network save leaves the grid section alone, and other indexes save nothing.
    panel.setText(Control::TextePortEcoute, QStringLiteral("6000"));
    CommandSave_Click(panel, file_, 0);
    // Only the listen port line changes; the [Divers] section after it stays byte for byte.
    expected.replace("\r\nPort=\r\n", "\r\nPort=6000\r\n");
    EXPECT_EQ(ReadBytes(file_), expected);
    panel.setText(Control::TextePortEcoute, QStringLiteral("7000"));
    // Indexes other than 0 and 1, negative and large ones included, write nothing, so 7000 never
    // reaches the file.
    for (int index : {2, -1, 32767}) CommandSave_Click(panel, file_, index);
    EXPECT_EQ(ReadBytes(file_), expected);
}

TEST_F(SettingsTest, SavedSettingsLoadBackIntoANewPanel) {
    PanelState saved;
    LoadSettingsIntoPanel(saved, file_);
    saved.setText(Control::TexteAdresseEcoute, QStringLiteral("127.0.0.1"));
    saved.setText(Control::TextePortEcoute, QStringLiteral("4000"));
    for (int k = 0; k < kReplyRows; ++k) {
        saved.setText(Control::TexteAdresseReponse, k,
                      QStringLiteral("10.0.0.") + QString::number(k));
        saved.setText(Control::TextePortReponse, k,
                      QStringLiteral(" 50") + QString::number(k) + u' ');
    }
    for (int r = 0; r < kAssociationRows; ++r) {
        // (r + 1) % 9 gives the rows the indexes 1 to 8 and then 0, covering the whole item list.
        saved.setValue(Control::ComboContactAssocie, r, (r + 1) % 9);
        // Every third box is checked, so each row gets its own pattern.
        for (int j = 0; j < kChannels; ++j) saved.setValue(AssociationMask(r), j, (r + j) % 3 == 0);
    }
    CommandSave_Click(saved, file_, 0);
    CommandSave_Click(saved, file_, 1);
    // Texts are saved exactly as the boxes hold them, blanks included.
    EXPECT_TRUE(ReadBytes(file_).contains("\r\nPort_3= 503 \r\n"));

    PanelState loaded;
    LoadSettingsIntoPanel(loaded, file_);
    EXPECT_EQ(loaded.text(Control::TexteAdresseEcoute), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(loaded.text(Control::TextePortEcoute), QStringLiteral("4000"));
    for (int k = 0; k < kReplyRows; ++k) {
        EXPECT_EQ(loaded.text(Control::TexteAdresseReponse, k),
                  saved.text(Control::TexteAdresseReponse, k));
        // The file gives values back without their surrounding blanks.
        EXPECT_EQ(loaded.text(Control::TextePortReponse, k),
                  saved.text(Control::TextePortReponse, k).trimmed());
    }
    for (int r = 0; r < kAssociationRows; ++r) {
        EXPECT_EQ(loaded.value(Control::ComboContactAssocie, r),
                  saved.value(Control::ComboContactAssocie, r));
        EXPECT_EQ(Boxes(loaded, r), Boxes(saved, r));
    }
}

// Stored association values that depart from the 18-character syntax. Every
// box starts checked, so a box left alone shows as 1.
TEST_F(SettingsTest, AssociationValuesAreReadByTheirRules) {
    // Stored value, combo index expected after the load, boxes expected after the load, and the
    // value the grid save writes back.
    const struct {
        const char* stored;
        int index;
        const char* boxes;
        const char* savedBack;
    } rows[kAssociationRows] = {
        // One character: "Port 00", no box touched.
        {"1", 1, "1111111111111111", "011111111111111111"},
        // "-1" leaves no contact selected; the boxes follow.
        {"-11010101010101010", -1, "1010101010101010", "-11010101010101010"},
        // An index the list cannot take keeps "Aucun"; the boxes are still read.
        {"121100000000000000", 0, "1100000000000000", "001100000000000000"},
        {"031000000000000001", 3, "1000000000000001", "031000000000000001"},
        // 2 is the indeterminate state, saved back as 0.
        {"002000000000000000", 0, "2000000000000000", "000000000000000000"},
        // 9 and 3 are skipped (the box stays as it was), a letter reads as 0.
        {"059x3000", 5, "1010001111111111", "051010001111111111"},
        // Characters beyond the sixteenth box are ignored.
        {"0811111111111111110000", 8, "1111111111111111", "081111111111111111"},
        {"-20", 0, "0111111111111111", "000111111111111111"},
    };
    QByteArray content = "[Divers]\r\n";
    for (int r = 0; r < kAssociationRows; ++r) {
        content += "ContactsAssoci\xE9s_" + QByteArray::number(r) + "=" + rows[r].stored + "\r\n";
    }
    ASSERT_TRUE(WriteBytes(file_, content));

    PanelState panel;
    // Every box starts checked, so a box a value skips or does not reach stays visibly 1. For
    // example, "-20" holds the index -2, which keeps Aucun, and its only box digit 0 clears box 0,
    // giving 0111111111111111.
    for (int r = 0; r < kAssociationRows; ++r) {
        for (int j = 0; j < kChannels; ++j) ASSERT_TRUE(panel.setValue(AssociationMask(r), j, 1));
    }
    LoadSettingsIntoPanel(panel, file_);
    for (int r = 0; r < kAssociationRows; ++r) {
        SCOPED_TRACE(rows[r].stored);
        EXPECT_EQ(panel.value(Control::ComboContactAssocie, r), rows[r].index);
        EXPECT_EQ(Boxes(panel, r), QString::fromLatin1(rows[r].boxes));
    }

    // The grid save writes every row back in the regular form: two index characters, then one 0 or
    // 1 per box.
    CommandSave_Click(panel, file_, 1);
    for (int r = 0; r < kAssociationRows; ++r) {
        // LectureIni reads one key from the file, with an empty string when it is absent.
        EXPECT_EQ(LectureIni(file_, QStringLiteral("Divers"), ContactsKey(r), QString()),
                  QString::fromLatin1(rows[r].savedBack))
            << r;
    }
}

TEST_F(SettingsTest, DamagedFileLoadsWhatItCan) {
    // The content starts with NUL bytes, so it is built through Raw rather than from a plain C
    // string.
    QByteArray content = Raw("\0\0\xFF garbage without end\r\n");
    // The damage includes 100000 control bytes, LF-only line ends, [Ecoute] twice, Port_0 twice,
    // and the é key spelled in UTF-8 with no final line end.
    content += QByteArray(100000, '\x01') + "\n[Ecoute]\nAdresse=" + QByteArray(1000, '7') +
               "\n[Ecoute]\nPort=5000\n[Reponse]\nPort_0=1\nPort_0=2\n" +
               "[Divers]\nContactsAssoci\xC3\xA9s_4=031000000000000001";
    ASSERT_TRUE(WriteBytes(file_, content));

    PanelState panel;
    LoadSettingsIntoPanel(panel, file_);
    // The 1000-character address comes back cut to 254 characters.
    EXPECT_EQ(panel.text(Control::TexteAdresseEcoute), QString(254, u'7'));
    // Port is found under the second [Ecoute] header, so repeated sections are read as one.
    EXPECT_EQ(panel.text(Control::TextePortEcoute), QStringLiteral("5000"));
    // Of the two Port_0 lines, the first wins.
    EXPECT_EQ(panel.text(Control::TextePortReponse, 0), QStringLiteral("1"));
    // The UTF-8 spelling of the key is read like the Latin-1 one, and the last line needs no line
    // end.
    EXPECT_EQ(panel.value(Control::ComboContactAssocie, 4), 3);
    EXPECT_EQ(Boxes(panel, 4), QStringLiteral("1000000000000001"));
    // A row with no key keeps Aucun.
    EXPECT_EQ(panel.value(Control::ComboContactAssocie, 3), 0);

    // Saving the grid replaces the UTF-8 spelled key in place and adds the others.
    CommandSave_Click(panel, file_, 1);
    const QByteArray after = ReadBytes(file_);
    // The whole original content stays in front. The missing line end is supplied, and the rows
    // with no key follow it, starting with row 0.
    EXPECT_TRUE(after.startsWith(content + "\r\nContactsAssoci\xE9s_0=000000000000000000\r\n"));
    // Eight keys in all, one per row: row 4's existing key gets no second copy.
    EXPECT_EQ(after.count("ContactsAssoci"), 8);
}

TEST_F(SettingsTest, SaveWithoutTheSettingsFolderCreatesNothing) {
    const QString missing =
        dir_.filePath(QStringLiteral("Local/BV5_Tools_R8U8/BV5_Tools_R8U8.ini"));
    PanelState panel;
    LoadSettingsIntoPanel(panel, missing);
    CommandSave_Click(panel, missing, 0);
    CommandSave_Click(panel, missing, 1);
    // Neither the load nor either save creates the missing Local folder or the file.
    EXPECT_TRUE(QDir(dir_.path()).isEmpty());
}

ino_t Inode(const QString& file) {
    struct stat st {};
    // Returns 0 when stat fails; the test checks for 0 before comparing inodes.
    return stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_ino : 0;
}

// Collects the log lines of the settings category while it lives.
class ConfigLogCapture {
  public:
    ConfigLogCapture() {
        // Clearing first keeps lines from an earlier capture out of this one. The captureless
        // lambda can reach the list only because it is static.
        lines().clear();
        previous_ = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext& context, const QString& text) {
                if (context.category != nullptr && qstrcmp(context.category, "bv5.config") == 0) {
                    lines().append(text);
                }
            });
    }
    // Restoring the previous handler ends the capture with the object's lifetime.
    ~ConfigLogCapture() { qInstallMessageHandler(previous_); }
    static QStringList& lines() {
        static QStringList captured;
        return captured;
    }

  private:
    QtMessageHandler previous_;
};

// A save whose values the file already holds leaves the file alone (a
// replacement would give it a new inode); a changed value replaces it.
TEST_F(SettingsTest, UnchangedSettingsAreNotWrittenAgain) {
    PanelState panel;
    LoadSettingsIntoPanel(panel, file_);
    panel.setText(Control::TextePortEcoute, QStringLiteral("5000"));
    ASSERT_TRUE(CommandSave_Click(panel, file_, 0).ok());
    ASSERT_TRUE(CommandSave_Click(panel, file_, 1).ok());
    const ino_t first = Inode(file_);
    ASSERT_NE(first, 0u);
    // Saves of both indexes with nothing changed must each keep the first inode.
    for (int index : {0, 1, 0}) {
        EXPECT_TRUE(CommandSave_Click(panel, file_, index).ok());
        EXPECT_EQ(Inode(file_), first) << index;
    }
    panel.setText(Control::TexteAdresseReponse, 3, QStringLiteral("10.0.0.3"));
    EXPECT_TRUE(CommandSave_Click(panel, file_, 0).ok());
    EXPECT_NE(Inode(file_), first);
    // The new file carries the changed value.
    EXPECT_EQ(LectureIni(file_, QStringLiteral("Reponse"), QStringLiteral("Adresse_3"), QString()),
              QStringLiteral("10.0.0.3"));
}

// A settings path that is not a regular file: the defaults are loaded, one
// log line and one journal line say why, and no save ever replaces it.
TEST_F(SettingsTest, UnreadableSettingsLoadTheDefaultsAndAreNeverReplaced) {
    const QByteArray fifo = QFile::encodeName(file_);
    // A named pipe at the settings path is neither missing nor a regular file.
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    ConfigLogCapture log;
    PanelState panel;
    panel.setText(Control::TexteAdresseEcoute, QStringLiteral("old"));
    EXPECT_EQ(LoadSettingsIntoPanel(panel, file_).kind, FileStatus::Kind::NotRegular);
    EXPECT_TRUE(panel.text(Control::TexteAdresseEcoute).isEmpty());
    EXPECT_EQ(panel.value(Control::ComboContactAssocie, 0), 0);
    // Row 1 of ListeData receives exactly one line for the failed load.
    ASSERT_EQ(panel.items(Control::ListeData, 1).size(), 1);
    EXPECT_TRUE(panel.items(Control::ListeData, 1)
                    .first()
                    .contains(QStringLiteral("Fichier de réglages non lu")));
    ASSERT_EQ(ConfigLogCapture::lines().size(), 1);
    EXPECT_TRUE(ConfigLogCapture::lines().first().contains(QStringLiteral("not a regular file")));

    panel.setText(Control::TexteAdresseReponse, 0, QStringLiteral("10.0.0.1"));
    // The save reports the same kind, and the path is still a FIFO afterwards, not replaced by a
    // regular file.
    EXPECT_EQ(CommandSave_Click(panel, file_, 0).kind, FileStatus::Kind::NotRegular);
    struct stat st {};
    ASSERT_EQ(stat(fifo.constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Failed saves are told once per streak: a line in the log and in the
// journal when saving starts failing, and when it works again.
TEST_F(SettingsTest, FailedSavesAreReportedOncePerStreak) {
    const QString folder = dir_.filePath(QStringLiteral("Local"));
    const QString file = folder + QStringLiteral("/BV5_Tools_R8U8.ini");
    ConfigLogCapture log;
    PanelState panel;
    LoadSettingsIntoPanel(panel, file);
    SaveReport report;
    // note receives each save's result, logs and journals only when the streak changes, and keeps
    // failing() up to date.
    auto save = [&] { report.note(panel, file, CommandSave_Click(panel, file, 0)); };

    save();  // the folder is missing
    save();
    save();
    EXPECT_TRUE(report.failing());
    ASSERT_EQ(ConfigLogCapture::lines().size(), 1);
    // The log line names the file that could not be saved.
    EXPECT_TRUE(ConfigLogCapture::lines().first().contains(file));
    ASSERT_EQ(panel.items(Control::ListeData, 1).size(), 1);
    EXPECT_TRUE(panel.items(Control::ListeData, 1)
                    .first()
                    .contains(QStringLiteral(
                        "Réglages non enregistrés : le dossier des réglages n'existe pas")));

    // Once the folder exists, the next save works; that ends the streak with one more log line and
    // journal line.
    ASSERT_TRUE(QDir().mkdir(folder));
    save();
    save();
    EXPECT_FALSE(report.failing());
    EXPECT_EQ(ConfigLogCapture::lines().size(), 2);
    ASSERT_EQ(panel.items(Control::ListeData, 1).size(), 2);
    // first() holds the "de nouveau" line though it was added second, so the journal puts its
    // newest line first.
    EXPECT_TRUE(panel.items(Control::ListeData, 1)
                    .first()
                    .contains(QStringLiteral("de nouveau enregistrés")));

    // A new streak is reported again, with its own reason.
    ASSERT_TRUE(QFile::remove(file));
    // The settings file becomes a symbolic link to a file that does not exist.
    ASSERT_TRUE(QFile::link(dir_.filePath(QStringLiteral("elsewhere.ini")), file));
    // The port changes, so the save has a new value to write.
    panel.setText(Control::TextePortEcoute, QStringLiteral("1"));
    save();
    save();
    EXPECT_EQ(ConfigLogCapture::lines().size(), 3);
    ASSERT_EQ(panel.items(Control::ListeData, 1).size(), 3);
    EXPECT_TRUE(
        panel.items(Control::ListeData, 1).first().contains(QStringLiteral("lien symbolique")));
    // The link's target is never created, so the save does not write through the link.
    EXPECT_FALSE(QFileInfo::exists(dir_.filePath(QStringLiteral("elsewhere.ini"))));
}

// The read -> change -> write round trip in memory, as the fuzzer drives it.
TEST_F(SettingsTest, StoredSettingsReadBackFromTheDocument) {
    IniDocument ini;
    ini.setBytes("; kept\r\n[Divers]\r\nContactsAssoci\xE9s_1=031000000000000001\r\n");
    PanelState panel;
    // Loads from a document already in memory, without reading any file.
    LoadSettingsIntoPanel(panel, ini);
    EXPECT_EQ(panel.value(Control::ComboContactAssocie, 1), 3);
    panel.setText(Control::TexteAdresseReponse, 2, QStringLiteral(u"hôte"));
    EXPECT_TRUE(StoreSettings(panel, 0, ini));
    EXPECT_TRUE(StoreSettings(panel, 1, ini));
    // StoreSettings returns true for indexes 0 and 1 and false for 2, matching the indexes that
    // save something.
    EXPECT_FALSE(StoreSettings(panel, 2, ini));
    const QByteArray bytes = ini.toBytes();
    // The comment line and the existing key stay first, in their original bytes.
    EXPECT_TRUE(bytes.startsWith("; kept\r\n[Divers]\r\nContactsAssoci\xE9s_1=031000000000000001"));
    // ô is stored as the single Latin-1 byte 0xF4, and reading it back gives ô again.
    EXPECT_TRUE(bytes.contains("\r\nAdresse_2=h\xF4te\r\n"));
    IniDocument reread;
    reread.setBytes(bytes);
    PanelState again;
    LoadSettingsIntoPanel(again, reread);
    EXPECT_EQ(again.text(Control::TexteAdresseReponse, 2), QStringLiteral(u"hôte"));
    EXPECT_EQ(again.value(Control::ComboContactAssocie, 1), 3);
}

}  // namespace
}  // namespace bv5

/*
 * Exercises LectureIni and EcritureIni on real files in a fresh temporary folder. Reads trim
 * values, cut them to 254 characters and fall back to the default; writes refuse names and values
 * that would not read back, and change only the affected line. Names are matched without regard to
 * case in either their code page 1252 or UTF-8 spelling. Saves go through a "<name>.new" file that
 * replaces the old one, and the tests check what remains after failures, in read-only folders, at
 * links, with special files and with other owners. Some cases need root and fork a child that runs
 * as nobody.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <future>

#include "ConfigTestFiles.h"
#include "IniDocument.h"
#include "IniFile.h"

namespace bv5 {
namespace {

using test::Raw;
using test::ReadBytes;
using test::WriteBytes;

// Each test gets its own temporary folder, which is removed with its contents afterwards.
class IniFileTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString path(const QString& name = QStringLiteral("BV5_Tools_R8U8.ini")) const {
        return dir_.filePath(name);
    }
    QTemporaryDir dir_;
};

// CheckRep appends "/" unless the text is empty or already ends with one; a backslash does not
// count as a separator.
TEST(CheckRepTest, AppendsExactlyOneSlash) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"/", "/"},
        {"/opt/tools", "/opt/tools/"},
        {"/opt/tools/", "/opt/tools/"},
        {"relative", "relative/"},
        {"C:\\Apps", "C:\\Apps/"},  // a backslash is an ordinary character here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckRep(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    }
}

// long300 checks the cut: 300 characters are written and only the first 254 are read back.
TEST_F(IniFileTest, WrittenValuesReadBackWithoutSurroundingBlanks) {
    const QString long300 = QString(254, u'a') + QString(46, u'b');
    const struct {
        QString written;
        QString read;
    } cases[] = {
        {QStringLiteral("192.168.1.10"), QStringLiteral("192.168.1.10")},
        {QStringLiteral(" 5000 "), QStringLiteral("5000")},
        {QStringLiteral("\t a  b \t"), QStringLiteral("a  b")},
        {QString(), QString()},  // present but empty: not the default
        {QStringLiteral("=x=;y"), QStringLiteral("=x=;y")},
        {QStringLiteral(u"é€Ÿ"), QStringLiteral(u"é€Ÿ")},
        {QStringLiteral(u"Ã©"), QStringLiteral(u"Ã©")},  // 1252 bytes that happen to be UTF-8
        {QStringLiteral(u"\u03A9"), QStringLiteral("?")},
        {long300, QString(254, u'a')},
    };
    const QString file = path();
    // Keys are K0, K1 and so on in table order, so the " 5000 " case is K1, which the raw-byte
    // check below relies on.
    int row = 0;
    for (const auto& c : cases) {
        const QString key = QStringLiteral("K") + QString::number(row++);
        EXPECT_TRUE(EcritureIni(file, QStringLiteral("S"), key, c.written)) << row;
    }
    row = 0;
    for (const auto& c : cases) {
        const QString key = QStringLiteral("K") + QString::number(row++);
        EXPECT_EQ(LectureIni(file, QStringLiteral("S"), key, QStringLiteral("DEF")), c.read) << row;
    }
    // Values are stored untrimmed.
    EXPECT_TRUE(ReadBytes(file).contains("\r\nK1= 5000 \r\n"));
}

// Each missing piece is tried alone here: the file, then the section, then the key.
TEST_F(IniFileTest, MissingFileSectionOrKeyGivesTheDefault) {
    ASSERT_TRUE(WriteBytes(path(), "[Ecoute]\r\nAdresse=1.2.3.4\r\n"));
    const QString def = QStringLiteral("000000000000000000");
    EXPECT_EQ(LectureIni(path(QStringLiteral("none.ini")), QStringLiteral("Ecoute"),
                         QStringLiteral("Adresse"), def),
              def);
    EXPECT_EQ(LectureIni(path(), QStringLiteral("Divers"), QStringLiteral("Adresse"), def), def);
    EXPECT_EQ(LectureIni(path(), QStringLiteral("Ecoute"), QStringLiteral("Port"), def), def);
    EXPECT_EQ(LectureIni(path(), QStringLiteral("Ecoute"), QStringLiteral("Adresse"), def),
              QStringLiteral("1.2.3.4"));
}

// A value with a line break, a key holding '=' or starting with '[' or ';', and a section holding
// ']' could each create or hide lines, so every such write is refused and the file stays byte for
// byte.
TEST_F(IniFileTest, RefusedWritesLeaveTheFileAsItWas) {
    const QByteArray original = "[S]\r\nK=1\r\n";
    ASSERT_TRUE(WriteBytes(path(), original));
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"", "K", "v"},
        {"  ", "K", "v"},
        {"S", " \t ", "v"},
        // Text that would not read back as written, or would add lines of its own.
        {"S", "K", "v\r\n[Divers]\r\nInjected=1"},
        {"S", "K", "v\nInjected=1"},
        {"S", "K=Injected", "1"},
        {"S]", "K", "v"},
        {"S", "[K", "v"},
        {"S", ";K", "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_FALSE(EcritureIni(path(), QString::fromUtf8(c.section), QString::fromUtf8(c.key),
                                 QString::fromUtf8(c.value)));
        EXPECT_EQ(ReadBytes(path()), original);
    }
    // A refused write into a file that does not exist yet does not create it.
    EXPECT_FALSE(EcritureIni(path(QStringLiteral("new.ini")), QStringLiteral(" "),
                             QStringLiteral("K"), QStringLiteral("v")));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("new.ini"))));
}

// A new key is stored as 1252 bytes, so é becomes the single byte 0xE9. In a file that spells it
// in UTF-8, the existing line is rewritten in place with its UTF-8 spelling and LF line ends kept.
TEST_F(IniFileTest, AccentedKeyIsWrittenInCodePage1252AndReadInEitherSpelling) {
    const QString key = QStringLiteral(u"ContactsAssociés_0");
    ASSERT_TRUE(
        EcritureIni(path(), QStringLiteral("Divers"), key, QStringLiteral("031000000000000001")));
    EXPECT_EQ(ReadBytes(path()),
              QByteArray("[Divers]\r\nContactsAssoci\xE9s_0=031000000000000001\r\n"));
    EXPECT_EQ(LectureIni(path(), QStringLiteral("Divers"), key, QString()),
              QStringLiteral("031000000000000001"));

    // The same key saved by a UTF-8 editor is found, and a write replaces it in
    // place rather than adding a second key.
    const QString utf8File = path(QStringLiteral("utf8.ini"));
    ASSERT_TRUE(WriteBytes(utf8File, "[Divers]\nContactsAssoci\xC3\xA9s_0=011000000000000000\n"));
    EXPECT_EQ(LectureIni(utf8File, QStringLiteral("Divers"), key, QString()),
              QStringLiteral("011000000000000000"));
    ASSERT_TRUE(
        EcritureIni(utf8File, QStringLiteral("Divers"), key, QStringLiteral("020000000000000000")));
    EXPECT_EQ(ReadBytes(utf8File),
              QByteArray("[Divers]\nContactsAssoci\xC3\xA9s_0=020000000000000000\n"));
}

TEST_F(IniFileTest, SectionsAndKeysMatchWithoutRegardToCase) {
    ASSERT_TRUE(
        WriteBytes(path(), "[ECOUTE]\nadresse = 1.2.3.4\n[divers]\nCONTACTSASSOCI\xC9S_1=01\n"));
    EXPECT_EQ(LectureIni(path(), QStringLiteral("Ecoute"), QStringLiteral("Adresse"), QString()),
              QStringLiteral("1.2.3.4"));
    EXPECT_EQ(LectureIni(path(), QStringLiteral("Divers"), QStringLiteral(u"ContactsAssociés_1"),
                         QString()),
              QStringLiteral("01"));
    ASSERT_TRUE(EcritureIni(path(), QStringLiteral("Ecoute"), QStringLiteral("ADRESSE"),
                            QStringLiteral("5.6.7.8")));
    EXPECT_EQ(ReadBytes(path()),
              QByteArray("[ECOUTE]\nadresse =5.6.7.8\n[divers]\nCONTACTSASSOCI\xC9S_1=01\n"));
}

// Writes change only the line concerned, or add one line where it belongs.
TEST_F(IniFileTest, WritesKeepEveryOtherLineByteForByte) {
    // Junk, comments and blank lines show that a new key goes right after the section's last key,
    // ahead of the blank line and the comment that come before the next section.
    const QByteArray file =
        "; settings\r\n"
        "junk line\r\n"
        "[Ecoute]\r\n"
        "Adresse=1.1.1.1\r\n"
        "; comment inside\r\n"
        "Port=7000\r\n"
        "\r\n"
        "; before the next section\r\n"
        "[Reponse]\r\n"
        "Adresse_0=2.2.2.2\r\n";
    const struct {
        const char* name;
        QByteArray before;
        const char* section;
        const char* key;
        const char* value;
        QByteArray after;
    } cases[] = {
        {"replace in place", file, "Ecoute", "Port", "8000",
         QByteArray(file).replace("Port=7000", "Port=8000")},
        {"replace with empty", file, "Reponse", "Adresse_0", "",
         QByteArray(file).replace("Adresse_0=2.2.2.2", "Adresse_0=")},
        {"new key after the section's last key", file, "Ecoute", "Nouveau", "x",
         QByteArray(file).replace("Port=7000\r\n", "Port=7000\r\nNouveau=x\r\n")},
        {"new section at the end", file, "Divers", "K", "v", file + "[Divers]\r\nK=v\r\n"},
        {"no final line end", "[Ecoute]\nPort=1", "Ecoute", "Adresse", "a",
         "[Ecoute]\nPort=1\nAdresse=a\n"},
        {"no final line end, new section", "[Ecoute]\nPort=1", "Divers", "K", "v",
         "[Ecoute]\nPort=1\n[Divers]\nK=v\n"},
        {"section without keys", "[Ecoute]\r\n[Reponse]\r\n", "Ecoute", "Port", "1",
         "[Ecoute]\r\nPort=1\r\n[Reponse]\r\n"},
        {"byte order mark kept", "\xEF\xBB\xBF[Ecoute]\nPort=1\n", "Ecoute", "Port", "2",
         "\xEF\xBB\xBF[Ecoute]\nPort=2\n"},
        {"duplicates: first key replaced, new key in first section",
         "[Ecoute]\nPort=1\nPort=2\n[Reponse]\n[ecoute]\nAdresse=3\n", "Ecoute", "Port", "9",
         "[Ecoute]\nPort=9\nPort=2\n[Reponse]\n[ecoute]\nAdresse=3\n"},
        {"duplicates: key only in the second occurrence",
         "[Ecoute]\nPort=1\n[Reponse]\n[ecoute]\nAdresse=3\n", "Ecoute", "Adresse", "4",
         "[Ecoute]\nPort=1\n[Reponse]\n[ecoute]\nAdresse=4\n"},
    };
    // Each case starts from its own bytes, then checks both the exact result and that the value
    // reads back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteBytes(path(), c.before));
        EXPECT_TRUE(EcritureIni(path(), QString::fromUtf8(c.section), QString::fromUtf8(c.key),
                                QString::fromUtf8(c.value)));
        EXPECT_EQ(ReadBytes(path()), c.after);
        EXPECT_EQ(LectureIni(path(), QString::fromUtf8(c.section), QString::fromUtf8(c.key),
                             QStringLiteral("DEF")),
                  QString::fromUtf8(c.value));
    }
}

// Binary text before a section is skipped, a NUL ends a value, a key before any section or under
// an unclosed header is not found, and a lone CR is not a line end, so the whole file is one line.
TEST_F(IniFileTest, DamagedFilesReadWithoutCrashing) {
    const QByteArray longLine(1 << 20, 'x');
    const struct {
        const char* name;
        QByteArray content;
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"binary before the section",
         Raw("\0\x01\xFF\xFE garbage\r\n") + "[Ecoute]\r\nAdresse=10.0.0.1\r\n", "Ecoute",
         "Adresse", "10.0.0.1"},
        {"NUL ends a value", Raw("[Ecoute]\nAdresse=10.0.0.2\0junk\n"), "Ecoute", "Adresse",
         "10.0.0.2"},
        {"very long line before the key", "[Ecoute]\n" + longLine + "\nPort=80\n", "Ecoute", "Port",
         "80"},
        {"very long value cut to 254", "[Ecoute]\nPort=" + longLine + "\n", "Ecoute", "Port",
         nullptr},
        {"no final line end", "[Ecoute]\r\nPort=81", "Ecoute", "Port", "81"},
        {"first duplicate key wins", "[Ecoute]\nPort=1\nPort=2\n[Ecoute]\nPort=3\n", "Ecoute",
         "Port", "1"},
        {"key in a later duplicate section", "[Ecoute]\n[Reponse]\n[ECOUTE]\nPort=4\n", "Ecoute",
         "Port", "4"},
        {"key before any section", "Port=5\n[Ecoute]\n", "Ecoute", "Port", "DEF"},
        {"unclosed section header", "[Ecoute]\nPort=6\n[Reponse\nAdresse_0=7\n", "Reponse",
         "Adresse_0", "DEF"},
        {"blanks around names", "  [ Ecoute ]  \n\tPort \t=\t 82 \n", "Ecoute", "Port", "82"},
        {"carriage returns only", "[Ecoute]\rPort=83\r", "Ecoute", "Port", "DEF"},
        {"empty file", "", "Ecoute", "Port", "DEF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteBytes(path(), c.content));
        const QString value = LectureIni(path(), QString::fromUtf8(c.section),
                                         QString::fromUtf8(c.key), QStringLiteral("DEF"));
        // A null expected marks the 1 MiB value, which reads back as its first 254 characters.
        if (c.expected) {
            EXPECT_EQ(value, QString::fromUtf8(c.expected));
        } else {
            EXPECT_EQ(value, QString(254, u'x'));
        }
        // A write into the damaged file keeps it readable and keeps what was there.
        EXPECT_TRUE(EcritureIni(path(), QStringLiteral("Divers"), QStringLiteral("K"),
                                QStringLiteral("v")));
        EXPECT_EQ(LectureIni(path(), QStringLiteral("Divers"), QStringLiteral("K"), QString()),
                  QStringLiteral("v"));
        // The Divers section is added at the end, so the new bytes start with the damaged content
        // unchanged.
        EXPECT_TRUE(ReadBytes(path()).startsWith(c.content));
    }
}

// Failures at each stage of a save: the old file stays whole, no temporary
// file is left behind and the write reports false.
TEST_F(IniFileTest, FailedWriteLeavesTheOldFileWhole) {
    const QByteArray original = "[Ecoute]\r\nAdresse=1.1.1.1\r\nPort=7000\r\n";
    // A 4000-character value makes the new file larger than the 1024-byte limit set in the second
    // case, so that write fails partway.
    const QString big(4000, u'9');
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<void()> after;
    };
    const Case cases[] = {
        {"temporary name taken by a folder",
         [&] { ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("BV5_Tools_R8U8.ini.new"))); },
         [&] { QDir(path(QStringLiteral("BV5_Tools_R8U8.ini.new"))).removeRecursively(); }},
        {"disk full while writing (file size limit)",
         [] {
             // Going past the file size limit raises SIGXFSZ, which ends the process by default;
             // with the signal ignored, the write returns an error instead.
             std::signal(SIGXFSZ, SIG_IGN);
             const rlimit limit{1024, RLIM_INFINITY};
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
         },
         [] {
             const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
             setrlimit(RLIMIT_FSIZE, &none);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteBytes(path(), original));
        // An ASSERT inside these lambdas returns only from the lambda, and after() runs before the
        // checks so later cases and teardown see normal conditions.
        c.before();
        const bool written =
            EcritureIni(path(), QStringLiteral("Ecoute"), QStringLiteral("Port"), big);
        c.after();
        EXPECT_FALSE(written);
        EXPECT_EQ(ReadBytes(path()), original);
        // The folder must hold only the original file, so a failed save leaves no ".new" file
        // behind.
        EXPECT_EQ(QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("BV5_Tools_R8U8.ini")});
    }
}

// A save never creates the missing folders on its way to the file.
TEST_F(IniFileTest, NothingIsWrittenWhereTheFileCannotBe) {
    // The settings folder is missing.
    const QString inMissingFolder = dir_.filePath(QStringLiteral("Local/BV5_Tools_R8U8/x.ini"));
    EXPECT_FALSE(EcritureIni(inMissingFolder, QStringLiteral("S"), QStringLiteral("K"),
                             QStringLiteral("v")));
    EXPECT_FALSE(QFileInfo::exists(dir_.filePath(QStringLiteral("Local"))));

    // The file's name is taken by a folder: it reads as missing and is never replaced.
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("BV5_Tools_R8U8.ini")));
    EXPECT_EQ(LectureIni(path(), QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("D")),
              QStringLiteral("D"));
    EXPECT_FALSE(
        EcritureIni(path(), QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("v")));
    EXPECT_TRUE(QFileInfo(path()).isDir());
}

// What a save run by the unprivileged account nobody ended with (see below).
enum class AsNobody { Refused = 10, Written, CannotDrop, CannotRead, CanWriteFolder, Crashed };

// Saves a key in a child process running as nobody (uid and gid 65534, no
// supplementary groups), for the root of the test command: root writes
// through folder permissions, so only another account shows what a user
// meets. The child checks that it really lost root before it saves.
AsNobody SaveAsNobody(const QString& file, const QByteArray& folder) {
    // The path is encoded before fork so the child only needs calls that do not depend on the
    // parent's state.
    const QByteArray path = QFile::encodeName(file);
    const pid_t child = fork();
    // Groups and gid are dropped before uid, because once the uid is nobody the process may no
    // longer change them; _exit then leaves without running the parent's exit handlers or test
    // teardown.
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(static_cast<int>(AsNobody::CannotDrop));
        }
        // If nobody cannot read the file, or can write the folder, the result would prove nothing,
        // so the child reports that instead of saving.
        if (access(path.constData(), R_OK) != 0) _exit(static_cast<int>(AsNobody::CannotRead));
        if (access(folder.constData(), W_OK) == 0) {
            _exit(static_cast<int>(AsNobody::CanWriteFolder));
        }
        const bool written =
            EcritureIni(file, QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("2"));
        _exit(static_cast<int>(written ? AsNobody::Written : AsNobody::Refused));
    }
    int status = 0;
    // A failed fork, a failed wait or a child ended by a signal all count as Crashed.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return AsNobody::Crashed;
    }
    return static_cast<AsNobody>(WEXITSTATUS(status));
}

// A folder the user may not write: the save fails and the old file stays. Run
// by root, the save runs as nobody.
TEST_F(IniFileTest, ReadOnlyFolderKeepsTheOldFile) {
    // The file is readable by everyone while the folder is read and execute only, so the new file
    // cannot be created beside the old one.
    const QByteArray original = "[S]\r\nK=1\r\n";
    ASSERT_TRUE(WriteBytes(path(), original));
    ASSERT_EQ(chmod(QFile::encodeName(path()).constData(), 0644), 0);
    const QByteArray folder = QFile::encodeName(dir_.path());
    ASSERT_EQ(chmod(folder.constData(), 0555), 0);
    AsNobody outcome = AsNobody::Refused;
    // As root the save runs in the child as nobody; otherwise it runs here, unless this account
    // can write the folder anyway.
    if (geteuid() == 0) {
        outcome = SaveAsNobody(path(), folder);
    } else if (access(folder.constData(), W_OK) == 0) {
        outcome = AsNobody::CanWriteFolder;  // a capability that passes folder permissions
    } else if (EcritureIni(path(), QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("2"))) {
        outcome = AsNobody::Written;
    }
    // Write permission is restored before any FAIL or GTEST_SKIP returns, so the temporary folder
    // can still be removed.
    chmod(folder.constData(), 0755);
    // FAIL and GTEST_SKIP return from the test, so no case falls through to the next.
    switch (outcome) {
        case AsNobody::Refused:
            break;
        case AsNobody::CannotDrop:
            GTEST_SKIP() << "NOT RUN: root here cannot become uid 65534 (nobody), so the folder "
                            "permissions cannot be tried";
        case AsNobody::CanWriteFolder:
            FAIL() << "this account writes through a read-only folder: the case proves nothing";
        case AsNobody::CannotRead:
            FAIL() << "nobody cannot read " << path().toStdString()
                   << " (a temporary folder under a closed one? set TMPDIR)";
        case AsNobody::Written:
            FAIL() << "the save into a read-only folder reported success";
        case AsNobody::Crashed:
            FAIL() << "the save as nobody did not end normally";
    }
    EXPECT_EQ(ReadBytes(path()), original);
}

// A link in the file's place is never written through, whether it names a
// file, a missing file or a device: the save fails and leaves it alone.
TEST_F(IniFileTest, ALinkInTheFilesPlaceIsNeitherFollowedNorReplaced) {
    // The three targets cover a regular file, a missing file and a device.
    const QString real = path(QStringLiteral("real.ini"));
    ASSERT_TRUE(WriteBytes(real, "[S]\nK=1\n"));
    const QString targets[] = {real, path(QStringLiteral("missing.ini")),
                               QStringLiteral("/dev/null")};
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        QFile::remove(path());
        ASSERT_TRUE(QFile::link(target, path()));
        EXPECT_FALSE(
            EcritureIni(path(), QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("2")));
        // The link still points at its target and no ".new" file is left, so the save neither
        // replaced the link nor wrote beside it.
        EXPECT_EQ(QFileInfo(path()).symLinkTarget(), target);
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("BV5_Tools_R8U8.ini.new"))));
    }
    EXPECT_EQ(ReadBytes(real), QByteArray("[S]\nK=1\n"));
    // A save at a link to a missing file does not create the target.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("missing.ini"))));
    // Reading through a link to a regular file still works.
    QFile::remove(path());
    // Links are refused only for saving; a read through a link to a regular file finds the key.
    ASSERT_TRUE(QFile::link(real, path()));
    EXPECT_EQ(LectureIni(path(), QStringLiteral("S"), QStringLiteral("K"), QString()),
              QStringLiteral("1"));
}

// The replacement keeps the old file's owner, group and mode, also when the
// save runs as another account (root saving a user's file).
TEST_F(IniFileTest, ReplacementKeepsOwnerGroupAndMode) {
    // Only root can give the file to another owner and group.
    if (geteuid() != 0) {
        GTEST_SKIP() << "NOT RUN: giving the file to other owners needs root; run the test "
                        "command as root to cover this case";
    }
    const QByteArray file = QFile::encodeName(path());
    ASSERT_TRUE(WriteBytes(path(), "[S]\nK=1\n"));
    const struct {
        uid_t uid;
        gid_t gid;
        mode_t mode;
    } cases[] = {{1000, 1000, 0640}, {4242, 77, 0600}, {0, 0, 0604}, {1000, 1000, 02660}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        ASSERT_EQ(chown(file.constData(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(file.constData(), c.mode), 0);
        struct stat before {};
        ASSERT_EQ(stat(file.constData(), &before), 0);
        ASSERT_TRUE(
            EcritureIni(path(), QStringLiteral("S"), QStringLiteral("K"), QString::number(c.uid)));
        struct stat after {};
        ASSERT_EQ(stat(file.constData(), &after), 0);
        // A new inode shows the file was replaced by a fresh one, which then received the old
        // owner, group and mode.
        EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
        EXPECT_EQ(after.st_uid, c.uid);
        EXPECT_EQ(after.st_gid, c.gid);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
    }
}

// What is not a regular file of a sane size is never read (nor waited on) and
// never replaced: a FIFO, a link to an endless device, a folder, a huge file.
TEST_F(IniFileTest, OnlyARegularFileOfASaneSizeIsReadOrReplaced) {
    const QByteArray fifo = QFile::encodeName(path(QStringLiteral("fifo.ini")));
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), path(QStringLiteral("zero.ini"))));
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("folder.ini")));
    const QString huge = path(QStringLiteral("huge.ini"));
    const QString limit = path(QStringLiteral("limit.ini"));
    ASSERT_TRUE(WriteBytes(huge, "[S]\nK=1\n"));
    ASSERT_TRUE(WriteBytes(limit, "[S]\nK=1\n"));
    // truncate produces files one byte over and exactly at the size bound without writing their
    // contents.
    ASSERT_EQ(truncate(QFile::encodeName(huge).constData(), kMaxSettingsFileBytes + 1), 0);
    ASSERT_EQ(truncate(QFile::encodeName(limit).constData(), kMaxSettingsFileBytes), 0);

    const struct {
        const char* name;
        FileStatus::Kind kind;
    } cases[] = {
        {"fifo.ini", FileStatus::Kind::NotRegular},
        {"zero.ini", FileStatus::Kind::NotRegular},
        {"folder.ini", FileStatus::Kind::NotRegular},
        {"huge.ini", FileStatus::Kind::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(QString::fromLatin1(c.name));
        // Run the read aside, so a read that blocks fails the test instead of hanging it.
        auto read = std::async(std::launch::async, [&] {
            return LectureIni(file, QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("D"));
        });
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Opening the FIFO for writing lets a reader blocked in open return; this is needed
            // because the future would otherwise block in its destructor and hang the test.
            const int writer = open(fifo.constData(), O_WRONLY | O_NONBLOCK);  // frees the reader
            read.wait();
            if (writer >= 0) close(writer);
            ADD_FAILURE() << "the read blocked";
            continue;
        }
        EXPECT_EQ(read.get(), QStringLiteral("D"));
        QByteArray bytes;
        // For each rejected file, ReadSettingsBytes reports why and leaves the buffer empty.
        EXPECT_EQ(ReadSettingsBytes(file, bytes).kind, c.kind);
        EXPECT_TRUE(bytes.isEmpty());

        EXPECT_FALSE(
            EcritureIni(file, QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("2")));
        // A refused save leaves no ".new" file beside the rejected one.
        EXPECT_FALSE(QFileInfo::exists(file + QStringLiteral(".new")));
    }
    // The FIFO, the link and the oversized file are all left as they were.
    struct stat st {};
    ASSERT_EQ(stat(fifo.constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(QFileInfo(path(QStringLiteral("zero.ini"))).symLinkTarget(),
              QStringLiteral("/dev/zero"));
    EXPECT_EQ(QFileInfo(huge).size(), kMaxSettingsFileBytes + 1);
    // A file of exactly the bound is still a settings file.
    EXPECT_EQ(LectureIni(limit, QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("D")),
              QStringLiteral("1"));
}

}  // namespace
}  // namespace bv5

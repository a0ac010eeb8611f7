// card-sim.ini: defaults for what is missing, and what WriteSimConfig writes
// reads back unchanged. Also where the simulated card's folder is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "SimulatedCard.h"

namespace bv5 {
namespace {

// Compares every field the config carries, board by board. The ASSERT on the counts stops the loop
// before it could index past the shorter list, and SCOPED_TRACE tags each failure with its board
// index.
void ExpectSameConfig(const SimConfig& expected, const SimConfig& actual) {
    EXPECT_EQ(expected.InitResult, actual.InitResult);
    ASSERT_EQ(expected.boards.size(), actual.boards.size());
    for (std::size_t b = 0; b < expected.boards.size(); ++b) {
        SCOPED_TRACE(testing::Message() << "board " << b);
        const SimBoardConfig& e = expected.boards[b];
        const SimBoardConfig& a = actual.boards[b];
        EXPECT_EQ(e.Name, a.Name);
        EXPECT_EQ(e.InputPorts, a.InputPorts);
        EXPECT_EQ(e.OutputPorts, a.OutputPorts);
        EXPECT_EQ(e.InOutPorts, a.InOutPorts);
        EXPECT_EQ(e.PortChannels, a.PortChannels);
        EXPECT_EQ(e.InfoResult, a.InfoResult);
    }
}

void WriteText(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(text), text.size());
}

TEST(SimConfigTest, MissingFileGivesOneDefaultBoard) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const SimConfig config = ReadSimConfig(dir.path());
    EXPECT_EQ(config.InitResult, 0);
    ASSERT_EQ(config.boards.size(), 1u);
    EXPECT_EQ(config.boards[0].Name, QStringLiteral("R8U8-SIM"));
    EXPECT_EQ(config.boards[0].InputPorts, 1);
    EXPECT_EQ(config.boards[0].OutputPorts, 1);
    EXPECT_EQ(config.boards[0].InOutPorts, 0);
    EXPECT_EQ(config.boards[0].PortChannels, 16);
    EXPECT_EQ(config.boards[0].InfoResult, 0);
}

TEST(SimConfigTest, MissingOrUnreadableKeysTakeTheirDefaults) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    WriteText(dir.filePath(QStringLiteral("card-sim.ini")),
              "[Driver]\n"
              "Boards=3\n"
              "InitResult=abc\n"
              "[Board1]\n"
              "Name=R8U8, spare\n"
              "PortChannels=8\n"
              "InfoResult=12\n"
              "[Board2]\n"
              "InOutPorts=2\n"
              "InputPorts=0\n"
              "OutputPorts=\n");
    // Sections are numbered from zero, so Board1 and Board2 fill boards[1] and boards[2], and
    // boards[0], which has no section, keeps every default. "abc" for InitResult and the empty
    // OutputPorts cannot be read, so they fall back to their defaults. The comma in Name stays
    // part of the one string.
    SimConfig expected;
    expected.boards.assign(3, SimBoardConfig{});
    expected.boards[1].Name = QStringLiteral("R8U8, spare");
    expected.boards[1].PortChannels = 8;
    expected.boards[1].InfoResult = 12;
    expected.boards[2].InOutPorts = 2;
    expected.boards[2].InputPorts = 0;
    ExpectSameConfig(expected, ReadSimConfig(dir.path()));
}

TEST(SimConfigTest, WrittenConfigReadsBack) {
    // A failing start with zero boards must read back as zero boards, not as the single board that
    // a missing file gives.
    SimConfig failing;
    failing.InitResult = 6;
    failing.boards.clear();

    SimConfig mixed;
    mixed.boards.resize(3);
    mixed.boards[0] = {QStringLiteral("PIO-D64"), 2, 2, 0, 32, 0};
    mixed.boards[1] = {QStringLiteral("Carte n°2, spare"), 0, 0, 2, 8, 0};
    // An empty name and negative counts and results must survive the round trip as they are. The
    // braced values follow SimBoardConfig's member order.
    mixed.boards[2] = {QString(), -1, 0, 0, 24, -40};

    // More boards than the program describes.
    SimConfig many;
    many.boards.resize(40);
    for (std::size_t b = 0; b < many.boards.size(); ++b) {
        many.boards[b].Name = QStringLiteral("SIM-%1").arg(b);
        // Output ports cycle through 0 to 3, so board 5 gets 5 % 4 = 1. A board read back into the
        // wrong slot then shows up as a mismatch.
        many.boards[b].OutputPorts = static_cast<int>(b % 4);
    }

    const struct {
        const char* name;
        SimConfig config;
    } cases[] = {
        {"defaults", SimConfig{}},
        {"failing init, no board", failing},
        {"mixed boards", mixed},
        {"forty boards", many},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // One folder for every case: each write must replace the previous file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteSimConfig(dir.path(), c.config));
        ExpectSameConfig(c.config, ReadSimConfig(dir.path()));
    }
}

TEST(SimConfigTest, WriteCreatesAMissingFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Neither a nor b exists yet, so WriteSimConfig has to create both levels before it writes the
    // file.
    const QString nested = dir.filePath(QStringLiteral("a/b"));
    SimConfig config;
    config.InitResult = 3;
    ASSERT_TRUE(WriteSimConfig(nested, config));
    EXPECT_EQ(ReadSimConfig(nested).InitResult, 3);
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
  public:
    // had_ is kept apart from old_ because qgetenv gives an empty array both for an unset variable
    // and for one set to "", and the destructor must restore whichever it was. name_ keeps only
    // the pointer, so the name must outlive the object; the tests pass literals.
    ScopedEnv(const char* name, const char* value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        if (value == nullptr) {
            qunsetenv(name);
        } else {
            qputenv(name, value);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }

  private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

TEST(SimDirectoryTest, EnvironmentThenHomeThenPerUserTmp) {
    // The cases follow the lookup order. A non-empty BV5_CARD_SIM_DIR is used as is. An unset or
    // empty one falls back to HOME's .local/state folder. An unset or empty HOME falls back to a
    // /tmp folder suffixed with the user id.
    const QString perUserTmp = QStringLiteral("/tmp/bv5-card-sim-%1").arg(::getuid());
    const struct {
        const char* simDir;
        const char* home;
        QString expected;
    } cases[] = {
        {"/srv/sim", "/home/op", QStringLiteral("/srv/sim")},
        {nullptr, "/home/op", QStringLiteral("/home/op/.local/state/bv5-card-sim")},
        {"", "/home/op", QStringLiteral("/home/op/.local/state/bv5-card-sim")},
        {nullptr, nullptr, perUserTmp},
        {nullptr, "", perUserTmp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        // Both guards restore their variables at the end of each iteration, so no case leaks into
        // the next one or into later tests.
        ScopedEnv simDir("BV5_CARD_SIM_DIR", c.simDir);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(SimDirectory(), c.expected);
    }
}

}  // namespace
}  // namespace bv5

// The shared state file: opening rules, the bounded log ring, reset, updates
// from two handles at once (as from two processes) and output waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <string>
#include <thread>

#include "SimState.h"

namespace bv5 {
namespace {

class SimStateTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // Every handle opens the same state file in the fixture's folder. Two calls therefore give two
    // independent handles on one file, the way two processes would.
    std::unique_ptr<SimState> open(SimState::Access access, QString* error = nullptr) {
        return SimState::Open(dir_.path(), access, error);
    }
    QString statePath() const { return SimState::StatePath(dir_.path()); }

    QTemporaryDir dir_;
};

TEST_F(SimStateTest, ExistingAccessNeedsAFileAndCreatesNone) {
    QString error;
    // Existing access fails on a missing file, names the file's path in the error text and leaves
    // no file behind; only Create makes one.
    EXPECT_EQ(open(SimState::Access::Existing, &error), nullptr);
    EXPECT_TRUE(error.contains(statePath())) << error.toStdString();
    EXPECT_FALSE(QFile::exists(statePath()));

    ASSERT_NE(open(SimState::Access::Create), nullptr);
    EXPECT_NE(open(SimState::Access::Existing), nullptr);
}

TEST_F(SimStateTest, FileOfAnotherFormatIsRefusedOrReplaced) {
    qint64 stateSize = 0;
    {
        auto state = open(SimState::Access::Create);
        ASSERT_NE(state, nullptr);
        // The size of a freshly created file is the reference for what Create must rebuild below.
        stateSize = QFileInfo(statePath()).size();
    }
    const struct {
        const char* name;
        qint64 offset;  // where the bytes go; -1 replaces the whole file
        QByteArray bytes;
    } cases[] = {
        {"foreign small file", -1, QByteArray("not a state file")},
        {"wrong magic", 0, QByteArray("XXXX")},
        {"other version", 4, QByteArray("\x63\x00\x00\x00", 4)},
    };
    // Each case starts from a valid file that holds input 77 at board 1 port 1. It then overwrites
    // either the whole file or four bytes at the given offset: offset 0 for the magic, offset 4
    // for the version.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto state = open(SimState::Access::Create);
            ASSERT_NE(state, nullptr);
            state->setInput(1, 1, 77);
        }
        QFile file(statePath());
        if (c.offset < 0) {
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        } else {
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.seek(c.offset));
        }
        ASSERT_EQ(file.write(c.bytes), c.bytes.size());
        file.close();

        QString error;
        // Existing refuses every damaged variant with "unknown format" instead of using it.
        EXPECT_EQ(open(SimState::Access::Existing, &error), nullptr);
        EXPECT_TRUE(error.contains(QStringLiteral("unknown format"))) << error.toStdString();

        // Create instead discards the unknown file and builds a new one. The old 77 is gone, the
        // size matches a fresh file, and Existing accepts the result.
        auto fresh = open(SimState::Access::Create, &error);
        ASSERT_NE(fresh, nullptr) << error.toStdString();
        EXPECT_EQ(fresh->input(1, 1), 0u);
        EXPECT_EQ(QFileInfo(statePath()).size(), stateSize);
        EXPECT_NE(open(SimState::Access::Existing), nullptr);
    }
}

TEST_F(SimStateTest, PlacesBeyondTheStateAreRefused) {
    auto state = open(SimState::Access::Create);
    ASSERT_NE(state, nullptr);
    const struct {
        int board;
        int port;
    } outside[] = {{-1, 0}, {0, -1}, {SimState::kMaxBoards, 0}, {0, SimState::kMaxPorts}};
    for (const auto& p : outside) {
        SCOPED_TRACE(testing::Message() << p.board << "/" << p.port);
        EXPECT_FALSE(state->setInput(p.board, p.port, 1));
        EXPECT_FALSE(state->storeOutput(p.board, p.port, 1));
        EXPECT_EQ(state->input(p.board, p.port), std::nullopt);
        EXPECT_EQ(state->output(p.board, p.port), std::nullopt);
        EXPECT_EQ(state->waitOutput(p.board, p.port, 0, 10), std::nullopt);
    }
    EXPECT_FALSE(state->setReadResult(SimState::kMaxBoards, 7));
    // The last board and port have their own place.
    const int lastBoard = SimState::kMaxBoards - 1;
    const int lastPort = SimState::kMaxPorts - 1;
    ASSERT_TRUE(state->setInput(lastBoard, lastPort, 0xDEADBEEF));
    ASSERT_TRUE(state->setReadResult(lastBoard, -2));
    EXPECT_EQ(state->input(lastBoard, lastPort), 0xDEADBEEFu);
    // Writing the last port must not spill into its neighbour, which stays 0.
    EXPECT_EQ(state->input(lastBoard, lastPort - 1), 0u);
    EXPECT_EQ(state->readResult(lastBoard), -2);
}

TEST_F(SimStateTest, LogRingKeepsTheNewestLinesAndStaysBounded) {
    auto state = open(SimState::Access::Create);
    ASSERT_NE(state, nullptr);
    const qint64 sizeAtCreation = QFileInfo(statePath()).size();
    const int extra = 123;
    const int total = SimState::kLogCapacity + extra;
    for (int i = 0; i < total; ++i) state->appendLog("line " + std::to_string(i));

    const std::vector<std::string> log = state->log();
    ASSERT_EQ(log.size(), static_cast<std::size_t>(SimState::kLogCapacity));
    for (std::size_t i = 0; i < log.size(); ++i) {
        ASSERT_EQ(log[i], "line " + std::to_string(extra + static_cast<int>(i))) << "at " << i;
    }
    // The ring lives inside the file, so filling and wrapping it leaves the file at its size from
    // creation.
    EXPECT_EQ(QFileInfo(statePath()).size(), sizeAtCreation);

    // An over-long line is cut, not spilled into the next entry.
    state->appendLog(std::string(SimState::kLogLineBytes + 50, 'x'));
    state->appendLog("after");
    const auto tail = state->log();
    // The long line comes back as exactly kLogLineBytes characters, and "after" is a separate
    // entry.
    EXPECT_EQ(tail[tail.size() - 2], std::string(SimState::kLogLineBytes, 'x'));
    EXPECT_EQ(tail.back(), "after");
}

TEST_F(SimStateTest, ResetClearsEverythingSeenThroughAnotherHandle) {
    auto writer = open(SimState::Access::Create);
    auto reader = open(SimState::Access::Existing);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    writer->setInput(3, 2, 5);
    writer->storeOutput(3, 2, 6);
    writer->setReadResult(3, 7);
    writer->appendLog("call -> 0");
    EXPECT_EQ(reader->input(3, 2), 5u);
    EXPECT_EQ(reader->output(3, 2), 6u);
    EXPECT_EQ(reader->readResult(3), 7);
    EXPECT_EQ(reader->log(), std::vector<std::string>{"call -> 0"});

    // A reset through one handle changes the shared file. The other handle then sees zeros and an
    // empty log, and later appends start the log over.
    reader->reset();
    EXPECT_EQ(writer->input(3, 2), 0u);
    EXPECT_EQ(writer->output(3, 2), 0u);
    EXPECT_EQ(writer->readResult(3), 0);
    EXPECT_TRUE(writer->log().empty());
    writer->appendLog("next");
    EXPECT_EQ(reader->log(), std::vector<std::string>{"next"});
}

// Two handles open the file separately, as two processes do: their appends,
// one line at a time under the file lock, must all land whole and in order.
TEST_F(SimStateTest, AppendsFromTwoHandlesAtOnceAllLandWhole) {
    auto first = open(SimState::Access::Create);
    auto second = open(SimState::Access::Create);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The size check below needs the ring to hold both writers' 8000 lines without dropping any.
    const int perWriter = 4000;
    auto append = [perWriter](SimState* state, char tag) {
        for (int i = 0; i < perWriter; ++i) {
            state->appendLog(std::string(1, tag) + ' ' + std::to_string(i) + " -> 0");
        }
    };
    std::thread a(append, first.get(), 'A');
    std::thread b(append, second.get(), 'B');
    a.join();
    b.join();

    const auto log = first->log();
    ASSERT_EQ(log.size(), 2u * perWriter);
    // There is one expected counter per writer: index 0 for 'A' and 1 for 'B'. The two writers'
    // lines may interleave, but each writer's numbers must appear complete and in ascending order,
    // with no torn or merged text.
    int next[2] = {0, 0};
    for (const std::string& line : log) {
        ASSERT_TRUE(line[0] == 'A' || line[0] == 'B') << line;
        int& expected = next[line[0] - 'A'];
        ASSERT_EQ(line, std::string(1, line[0]) + ' ' + std::to_string(expected) + " -> 0");
        ++expected;
    }
}

TEST_F(SimStateTest, WaitOutputSeesALaterWriteAndOtherwiseRunsOut) {
    auto waiter = open(SimState::Access::Create);
    auto writer = open(SimState::Access::Existing);
    ASSERT_NE(waiter, nullptr);
    ASSERT_NE(writer, nullptr);

    std::int64_t beforeWrite = 0;
    // The write to port 3 must not end the wait on port 4. beforeWrite is read only after join,
    // which orders the read after the thread's write.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        writer->storeOutput(2, 3, 41);  // another port first: not the one waited on
        beforeWrite = SimState::MonotonicNs();
        writer->storeOutput(2, 4, 42);
    });
    // The timeout is in milliseconds, so 10'000 leaves the writer ample time after its 50 ms
    // sleep. The returned value is a MonotonicNs time no earlier than the moment just before the
    // matching write.
    const auto seen = waiter->waitOutput(2, 4, 42, 10'000);
    later.join();
    ASSERT_TRUE(seen.has_value());
    EXPECT_GE(*seen, beforeWrite);

    // Already there: seen at once. Never written: the wait runs its full time.
    EXPECT_TRUE(waiter->waitOutput(2, 4, 42, 0).has_value());
    const std::int64_t start = SimState::MonotonicNs();
    EXPECT_EQ(waiter->waitOutput(2, 4, 43, 30), std::nullopt);
    // A 30 ms timeout must take at least 30'000'000 ns.
    EXPECT_GE(SimState::MonotonicNs() - start, 30'000'000);
}

// The state file cut short, removed or replaced while it is mapped: every
// access still returns (no SIGBUS), and the state says it is no longer intact.
// A fresh open follows the file that is there now.
TEST_F(SimStateTest, ShrunkOrReplacedFileIsReportedNeverACrash) {
    const QByteArray path = QFile::encodeName(statePath());
    const struct {
        const char* name;
        std::function<bool()> damage;
    } cases[] = {
        {"truncated to nothing", [&] { return ::truncate(path.constData(), 0) == 0; }},
        {"truncated to one page", [&] { return ::truncate(path.constData(), 4096) == 0; }},
        {"removed", [&] { return ::unlink(path.constData()) == 0; }},
        {"replaced",
         [&] {
             // Writes a one-byte file beside the state file and renames it over the path. The path
             // then names a new file while the old one stays mapped.
             auto fresh = path + ".fresh";
             QFile f(QString::fromLocal8Bit(fresh));
             return f.open(QIODevice::WriteOnly) && f.write("x") == 1 &&
                    ::rename(fresh.constData(), path.constData()) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly created file, because the previous case left the file
        // damaged or gone.
        QFile::remove(statePath());
        auto state = open(SimState::Access::Create);
        ASSERT_NE(state, nullptr);
        ASSERT_TRUE(state->setInput(0, 0, 5));
        EXPECT_TRUE(state->intact());
        // damage returns whether its system call succeeded, so a case that could not damage the
        // file stops here.
        ASSERT_TRUE(c.damage());

        // Each of these touches the mapping, from its first page to its last.
        state->setInput(0, 0, 6);
        (void)state->input(0, 0);
        state->storeOutput(63, 15, 1);
        (void)state->readResult(0);
        for (int i = 0; i < SimState::kLogCapacity; i += 512) state->appendLog("line");
        (void)state->log();
        EXPECT_EQ(state->waitOutput(0, 0, 12345, 10), std::nullopt);
        state->reset();
        // intact() is false after every kind of damage, including removal and replacement, where
        // the path no longer names the mapped file.
        EXPECT_FALSE(state->intact());
    }
    // After a truncation, card-sim's open sets the file up again, and a
    // new state of the program follows it.
    QFile::remove(statePath());
    auto state = open(SimState::Access::Create);
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(::truncate(path.constData(), 0), 0);
    (void)state->log();
    // Reading the log from the truncated file marks the handle as lost.
    EXPECT_TRUE(state->lost());
    // Create on the emptied file sets it up again. A handle opened afterwards is intact and sees
    // the tool's input, 9.
    auto tool = open(SimState::Access::Create);
    ASSERT_NE(tool, nullptr);
    tool->setInput(0, 0, 9);
    auto again = open(SimState::Access::Existing);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->intact());
    EXPECT_EQ(again->input(0, 0), 9u);
}

}  // namespace
}  // namespace bv5

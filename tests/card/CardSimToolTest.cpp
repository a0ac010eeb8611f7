// The real card-sim executable against a driver in this process, both on one
// temporary folder named by BV5_CARD_SIM_DIR.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include "SimState.h"
#include "SimulatedCard.h"

namespace bv5 {
namespace {

// Outcome of one card-sim run. exitCode stays -1 and the outputs stay empty when the process did
// not finish normally.
struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Each test gets its own temporary folder. The tool finds it through BV5_CARD_SIM_DIR and the
// in-process SimulatedCard through its constructor, so both work on the same state file.
class CardSimToolTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // Starts from the whole system environment and only overrides BV5_CARD_SIM_DIR; the program
    // path is the CARD_SIM_PATH string literal.
    void prepare(QProcess& process, const QStringList& arguments) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("BV5_CARD_SIM_DIR"), dir_.path());
        process.setProcessEnvironment(environment);
        process.setProgram(QStringLiteral(CARD_SIM_PATH));
        process.setArguments(arguments);
    }

    // Waits up to 30 s. A timeout or a crash records a failure and returns the default ToolRun, so
    // later checks on exitCode also fail.
    ToolRun run(const QStringList& arguments) const {
        QProcess process;
        prepare(process, arguments);
        process.start();
        ToolRun result;
        if (!process.waitForFinished(30'000) || process.exitStatus() != QProcess::NormalExit) {
            ADD_FAILURE() << "card-sim did not finish: " << process.errorString().toStdString();
            return result;
        }
        result.exitCode = process.exitCode();
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    // Must come before any driver call in a test. Tests that skip it check how card-sim behaves
    // when no state exists.
    void startCard() {
        card_ = std::make_unique<SimulatedCard>(dir_.path());
        std::int16_t boards = 0;
        ASSERT_EQ(card_->Ixud_DriverInit(boards), 0);
        ASSERT_EQ(boards, 1);
    }

    QTemporaryDir dir_;
    std::unique_ptr<SimulatedCard> card_;
};

// One decimal number on one line.
std::int64_t Nanoseconds(const QByteArray& out) {
    // card-sim prints one decimal number and a newline. A parse failure is reported here and the
    // function then returns 0.
    EXPECT_TRUE(out.endsWith('\n')) << out.toStdString();
    bool ok = false;
    const std::int64_t ns = out.trimmed().toLongLong(&ok);
    EXPECT_TRUE(ok) << out.toStdString();
    return ns;
}

// set-input accepts hex and decimal values up to the full 32 bits. The time it prints must lie
// between the test's readings before and after the run, and the driver's next read of board 0,
// port 0 returns the value.
TEST_F(CardSimToolTest, SetInputIsTheDriversNextRead) {
    startCard();
    const struct {
        const char* text;
        std::uint32_t value;
    } cases[] = {{"0x8001", 0x8001}, {"65535", 65535}, {"0xFFFFFFFF", 0xFFFFFFFF}, {"0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::int64_t before = SimState::MonotonicNs();
        const ToolRun r = run({QStringLiteral("set-input"), QStringLiteral("0"),
                               QStringLiteral("0"), QString::fromLatin1(c.text)});
        const std::int64_t after = SimState::MonotonicNs();
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const std::int64_t stored = Nanoseconds(r.out);
        EXPECT_GE(stored, before);
        EXPECT_LE(stored, after);
        // Preset so that a read which leaves value untouched fails the check for every case.
        std::uint32_t value = 12345;
        std::uint32_t value2 = 1;
        ASSERT_EQ(card_->Ixud_ReadDI32(0, 0, value, value2), 0);
        EXPECT_EQ(value, c.value);
    }
}

// get-output prints the driver's last output in decimal, for example 0x8008 as 32776. The log
// lists each driver call in order with its arguments and result, starting with the DriverInit that
// reported one board.
TEST_F(CardSimToolTest, DriverWriteIsSeenByGetOutputAndLog) {
    startCard();
    const QStringList getOutput{QStringLiteral("get-output"), QStringLiteral("0"),
                                QStringLiteral("0")};
    ToolRun r = run(getOutput);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "0\n");

    ASSERT_EQ(card_->Ixud_SetDIOModes32(0, 1), 0);
    ASSERT_EQ(card_->Ixud_WriteDO32(0, 0, 0x8008, 0), 0);
    r = run(getOutput);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "32776\n");

    r = run({QStringLiteral("log")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out,
              "Ixud_DriverInit 1 -> 0\n"
              "Ixud_SetDIOModes32 0 1 -> 0\n"
              "Ixud_WriteDO32 0 0 32776 0 -> 0\n");
}

// The first wait-output (value 42, 20000 ms limit) must end once the driver writes 42, about 50 ms
// after the process starts. The time it prints must not precede the write. The second waits 100 ms
// for a 43 that never comes and must exit 1, print nothing on stdout and still report something on
// stderr.
TEST_F(CardSimToolTest, WaitOutputSeesALaterWriteAndRunsOut) {
    startCard();
    QProcess waiter;
    prepare(waiter, {QStringLiteral("wait-output"), QStringLiteral("0"), QStringLiteral("0"),
                     QStringLiteral("42"), QStringLiteral("20000")});
    std::int64_t beforeWrite = 0;
    QEventLoop loop;
    // The write is scheduled from the started signal, so it happens while wait-output is running
    // and the output is still 0.
    QObject::connect(&waiter, &QProcess::started, &loop, [&] {
        QTimer::singleShot(50, &loop, [&] {
            beforeWrite = SimState::MonotonicNs();
            card_->Ixud_WriteDO32(0, 0, 42, 0);
        });
    });
    QObject::connect(&waiter, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&waiter, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(30'000, &loop, &QEventLoop::quit);  // safety net only
    waiter.start();
    loop.exec();
    ASSERT_EQ(waiter.state(), QProcess::NotRunning) << "wait-output did not finish";
    ASSERT_EQ(waiter.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(waiter.exitCode(), 0) << waiter.readAllStandardError().toStdString();
    // A non-zero value shows the delayed write really ran before the waiter finished.
    ASSERT_NE(beforeWrite, 0);
    EXPECT_GE(Nanoseconds(waiter.readAllStandardOutput()), beforeWrite);

    QElapsedTimer elapsed;
    elapsed.start();
    const ToolRun r = run({QStringLiteral("wait-output"), QStringLiteral("0"), QStringLiteral("0"),
                           QStringLiteral("43"), QStringLiteral("100")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_FALSE(r.err.isEmpty());
    // The timeout is not reported early: at least the 100 ms asked for must pass.
    EXPECT_GE(elapsed.elapsed(), 100);
}

// read-result sets the code the driver's reads return, 7 and then 0. Then input 5, result -1 and
// output 9 are set, and reset must clear all of them and the call log too, including the earlier
// DriverInit entry.
TEST_F(CardSimToolTest, ReadResultAndResetReachTheDriver) {
    startCard();
    std::uint32_t value = 0;
    std::uint32_t value2 = 0;
    ASSERT_EQ(
        run({QStringLiteral("read-result"), QStringLiteral("0"), QStringLiteral("7")}).exitCode, 0);
    EXPECT_EQ(card_->Ixud_ReadDI32(0, 0, value, value2), 7);
    ASSERT_EQ(
        run({QStringLiteral("read-result"), QStringLiteral("0"), QStringLiteral("0")}).exitCode, 0);
    EXPECT_EQ(card_->Ixud_ReadDI32(0, 0, value, value2), 0);

    ASSERT_EQ(run({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
                   QStringLiteral("5")})
                  .exitCode,
              0);
    ASSERT_EQ(
        run({QStringLiteral("read-result"), QStringLiteral("0"), QStringLiteral("-1")}).exitCode,
        0);
    ASSERT_EQ(card_->Ixud_WriteDO32(0, 0, 9, 0), 0);
    ASSERT_EQ(run({QStringLiteral("reset")}).exitCode, 0);

    EXPECT_EQ(card_->Ixud_ReadDI32(0, 0, value, value2), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(run({QStringLiteral("get-output"), QStringLiteral("0"), QStringLiteral("0")}).out,
              "0\n");
    const ToolRun log = run({QStringLiteral("log")});
    EXPECT_EQ(log.exitCode, 0);
    EXPECT_TRUE(log.out.isEmpty()) << log.out.toStdString();
}

// Without startCard no state file exists. Each command must then fail with a code other than 0 or
// the timeout code 1, name card-sim.state on stderr, and create no state file.
TEST_F(CardSimToolTest, MissingStateIsReportedAndNotCreated) {
    const QStringList commands[] = {
        {QStringLiteral("get-output"), QStringLiteral("0"), QStringLiteral("0")},
        {QStringLiteral("wait-output"), QStringLiteral("0"), QStringLiteral("0"),
         QStringLiteral("0"), QStringLiteral("10")},
        {QStringLiteral("log")},
    };
    for (const QStringList& arguments : commands) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        const ToolRun r = run(arguments);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.exitCode, 1);  // not a timeout
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_TRUE(r.err.contains("card-sim.state")) << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(SimState::StatePath(dir_.path())));
    }
}

// Root driving a service's card: the state folder belongs to the service's
// user and lies behind a folder only root may enter. card-sim acts as the
// owner, so the state it makes is the service's, and it works on that state
// once it exists (the package test has the program read what root set).
TEST_F(CardSimToolTest, RootActsAsTheOwnerOfAServicesState) {
    // Changing owners needs root, so other users skip this test.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can act as another user: card-sim as root on a service's "
                        "state not tried";
    }
    constexpr uid_t kService = 65534;  // nobody, standing for the service's own user
    const QString closed = dir_.filePath(QStringLiteral("private"));
    const QString state = closed + QStringLiteral("/card-sim");
    ASSERT_TRUE(QDir().mkpath(state));
    // private is closed with 0700 while still root's, so only root can reach card-sim inside it;
    // the state folder itself belongs to the service's user.
    ASSERT_EQ(::chmod(QFile::encodeName(closed).constData(), 0700), 0);
    ASSERT_EQ(::chown(QFile::encodeName(state).constData(), kService, kService), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(state).constData(), 0700), 0);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BV5_CARD_SIM_DIR"), state);
    auto cardSim = [&](const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(CARD_SIM_PATH), arguments);
        EXPECT_TRUE(process.waitForFinished(30'000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    };
    // Made by root's card-sim, then changed again once it exists.
    for (const char* word : {"0x5", "0x6"}) {
        SCOPED_TRACE(word);
        cardSim({QStringLiteral("set-input"), QStringLiteral("0"), QStringLiteral("0"),
                 QString::fromLatin1(word)});
        struct stat file {};
        ASSERT_EQ(::lstat(QFile::encodeName(SimState::StatePath(state)).constData(), &file), 0);
        EXPECT_EQ(file.st_uid, kService) << "the state is not the service's";
    }
    // A read-only command on that state must also succeed as root.
    cardSim({QStringLiteral("get-output"), QStringLiteral("0"), QStringLiteral("0")});
}

// Both spellings print the usage on stdout with exit code 0 and nothing on stderr. The usage must
// name the environment variable and the default folder, and no state file may be created.
TEST_F(CardSimToolTest, HelpPrintsTheUsageAndSucceeds) {
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        const ToolRun r = run({QString::fromLatin1(option)});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        for (const char* part : {"usage: card-sim COMMAND", "set-input BOARD PORT VALUE",
                                 "$BV5_CARD_SIM_DIR", ".local/state/bv5-card-sim"}) {
            EXPECT_TRUE(r.out.contains(part)) << part << "\n" << r.out.toStdString();
        }
    }
    EXPECT_FALSE(QFile::exists(SimState::StatePath(dir_.path())));
}

TEST_F(CardSimToolTest, BadArgumentsExitNonZeroWithAMessage) {
    // Each case must exit 2, kept apart from the timeout code 1. The cases cover wrong argument
    // counts, board 64, port 16, negative or non-numeric numbers, values past 32 bits, trailing
    // text, a bare "0x", an empty value, read-result 40000 (while -1 passes above), and a negative
    // or missing timeout.
    const std::vector<std::vector<const char*>> cases = {
        {},
        {"bogus"},
        {"--help", "set-input"},
        {"set-input", "0", "0"},
        {"set-input", "0", "0", "1", "2"},
        {"set-input", "64", "0", "1"},
        {"set-input", "0", "16", "1"},
        {"set-input", "-1", "0", "1"},
        {"set-input", "x", "0", "1"},
        {"set-input", "0", "0", "0x100000000"},
        {"set-input", "0", "0", "-1"},
        {"set-input", "0", "0", "12abc"},
        {"set-input", "0", "0", "0x"},
        {"set-input", "0", "0", "--5"},
        {"set-input", "0", "0", ""},
        {"read-result", "0", "40000"},
        {"read-result", "64", "1"},
        {"wait-output", "0", "0", "1", "-5"},
        {"wait-output", "0", "0", "1"},
        {"get-output", "0"},
        {"log", "extra"},
        {"reset", "now"},
    };
    for (const auto& arguments : cases) {
        QStringList list;
        // Each argument is passed as given, so an empty one still counts as an argument.
        for (const char* a : arguments) list << QString::fromLatin1(a);
        SCOPED_TRACE(list.join(u' ').toStdString());
        const ToolRun r = run(list);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_FALSE(r.err.isEmpty());
    }
    // Arguments are checked before anything is created.
    EXPECT_FALSE(QFile::exists(SimState::StatePath(dir_.path())));
}

}  // namespace
}  // namespace bv5

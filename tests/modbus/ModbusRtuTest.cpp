// The Modbus RTU backend against independent peers on a real serial line made
// of pseudo-terminals (socat): pymodbus's serial server, and a misbehaving
// board of the tests' own. A relay between the two ends holds each byte for
// its wire time at the baud rate, so slow lines are slow for real.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "CardBackendContract.h"
#include "ModbusBackend.h"
#include "ModbusServer.h"
#include "ModbusSpec.h"
#include "ModbusTestSupport.h"

using bv5::BackendErrorKind;
using bv5::CardBackend;
using bv5::test::BadModule;
using bv5::test::CardLog;
using bv5::test::Eventually;
using bv5::test::EverReadsOk;
using bv5::test::ModbusServer;
using bv5::test::ReadError;
using bv5::test::ReadsOk;
using bv5::test::SerialLine;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<CardBackend> Create(const std::string& args) {
    std::string error;
    auto backend = bv5::kModbusRtuBackendEntry.create(args, error);
    EXPECT_TRUE(backend) << args << ": " << error;
    return backend;
}

// No descriptor of this process is open on the device behind path.
bool DeviceReleased(const QString& path) {
    const QString device = QFileInfo(path).canonicalFilePath();
    if (device.isEmpty()) return true;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::Files | QDir::System)) {
        if (fd.symLinkTarget() == device) return false;
    }
    return true;
}

// pymodbus's serial server on a line; the card spec's extra keys.
template <bool kRegisters, int kBaud>
struct SerialEnv {
    static constexpr bool kAsynchronous = true;
    static constexpr bool kReadsBack = true;
    SerialLine line;
    ModbusServer server;
    SerialEnv() {
        // At full speed the two ends are one socat pair; a baud rate puts the
        // delaying relay between them.
        if (line.start(kBaud, kBaud == 0)) server.startSerial(line.moduleSide());
    }
    std::unique_ptr<CardBackend> make() {
        std::string args = line.device().toStdString() + ",timeout=300";
        if (kBaud != 0) args += ",baud=" + std::to_string(kBaud);
        if (kRegisters) args += ",in=ir:2,out=hr:5";
        return Create(args);
    }
    int board = 0, inputPort = 0, outputPort = 0;
    std::uint32_t channelMask = 0xFFFF;
    void setInputs(std::uint32_t word) {
        if (kRegisters) {
            server.command(QStringLiteral("ir 2 %1").arg(word));
        } else {
            server.setInputs(word);
        }
    }
    std::uint32_t outputs() {
        return kRegisters ? server.command(QStringLiteral("gethr 5")).toUInt(nullptr, 16)
                          : server.coils();
    }
    bool released() { return DeviceReleased(line.device()); }
};

using RtuCoilsEnv = SerialEnv<false, 0>;
using RtuRegistersEnv = SerialEnv<true, 0>;
using RtuCoilsAt9600Env = SerialEnv<false, 9600>;

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(RtuCoils, CardBackendContract, ::testing::Types<RtuCoilsEnv>);
INSTANTIATE_TYPED_TEST_SUITE_P(RtuRegisters, CardBackendContract,
                               ::testing::Types<RtuRegistersEnv>);
INSTANTIATE_TYPED_TEST_SUITE_P(RtuCoilsAt9600, CardBackendContract,
                               ::testing::Types<RtuCoilsAt9600Env>);

// ---------------------------------------------------------------------------
// Faults on the line. Each test has its own line and watches the card log.

namespace {

class ModbusRtuFaultTest : public ::testing::Test {
  protected:
    std::unique_ptr<bv5::ModbusBackend> openBackend(const std::string& extra) {
        std::string error;
        auto spec = bv5::ParseModbusRtuSpec(line.device().toStdString() + extra, error);
        EXPECT_TRUE(spec) << error;
        if (!spec) return nullptr;
        auto backend = std::make_unique<bv5::ModbusBackend>(*spec);
        const bv5::BackendError result = backend->open();
        EXPECT_TRUE(result.ok()) << result.text;
        return backend;
    }

    CardLog log;
    SerialLine line;
};

const std::string kAway = "unreachable:";
const std::string kBack = "answers again";

}  // namespace

TEST_F(ModbusRtuFaultTest, SlowBoardThenNoBoardThenABoardAgain) {
    ASSERT_TRUE(line.start());
    ModbusServer board;
    ASSERT_TRUE(board.startSerial(line.moduleSide()));
    auto backend = openBackend(",timeout=150");
    ASSERT_TRUE(backend);
    board.setInputs(0x11);
    ASSERT_TRUE(Eventually([&] { return ReadsOk(*backend, 0x11); }));

    // A board that answers after the timeout: a failed read, the inputs stale.
    ASSERT_EQ(board.command(QStringLiteral("delay 400")), QStringLiteral("ok"));
    EXPECT_TRUE(Eventually([&] {
        return ReadError(*backend).find("timed out") != std::string::npos;
    })) << ReadError(*backend);
    // No board at all: nothing answers; the word written meanwhile waits.
    board.kill();
    ASSERT_TRUE(backend->writePort(0, 0, 0x6).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_NE(ReadError(*backend).find("timed out: no reply"), std::string::npos)
        << ReadError(*backend);

    // A board again, with its outputs off: it gets the latest word.
    ASSERT_TRUE(board.startSerial(line.moduleSide()));
    board.setInputs(0x80);
    EXPECT_TRUE(Eventually([&] { return ReadsOk(*backend, 0x80); }, 10)) << ReadError(*backend);
    EXPECT_TRUE(Eventually([&] { return board.coils() == 0x6; })) << board.coils();
    EXPECT_EQ(log.count(kAway), 1) << log.all();
    EXPECT_EQ(log.count(kBack), 1) << log.all();
}

TEST_F(ModbusRtuFaultTest, RepliesThatDoNotMatchTheRequestAreErrors) {
    struct Case {
        QStringList faults;
        std::string named;
    };
    const Case cases[] = {
        {{QStringLiteral("--reply-unit"), QStringLiteral("2")}, "reply from unit 2"},
        {{QStringLiteral("--reply-function"), QStringLiteral("1")}, "function 0x01"},
        {{QStringLiteral("--short-reply")}, "bytes to a read"},
        // A byte every 150 ms never trips a per-byte timeout of 400 ms.
        {{QStringLiteral("--trickle"), QStringLiteral("0.15")}, "timed out"},
    };
    ASSERT_TRUE(line.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults.join(u' ').toStdString());
        BadModule board;
        ASSERT_TRUE(board.startSerial(line.moduleSide(), c.faults));
        board.setInputs(0x5);
        auto backend = openBackend(",timeout=400");
        ASSERT_TRUE(backend);
        EXPECT_FALSE(EverReadsOk(*backend, std::chrono::milliseconds(1500)))
            << "a reply that does not match its request was taken";
        // The first request may meet a board still starting (a timeout): the
        // fault is named once a reply of its own has come, and none is taken.
        bool taken = false;
        EXPECT_TRUE(Eventually(
            [&] {
                taken = taken || ReadsOk(*backend, 0x5);
                return ReadError(*backend).find(c.named) != std::string::npos;
            },
            10))
            << ReadError(*backend);
        EXPECT_FALSE(taken) << "a reply that does not match its request was taken";
        // Closing never waits on the board, whatever it is sending.
        const auto start = Clock::now();
        backend.reset();
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
        board.kill();
    }
}

TEST_F(ModbusRtuFaultTest, AdapterUnpluggedAndPluggedBackUnderTheSameName) {
    ASSERT_TRUE(line.start(115200));
    ModbusServer board;
    ASSERT_TRUE(board.startSerial(line.moduleSide()));
    auto backend = openBackend(",baud=115200,timeout=200");
    ASSERT_TRUE(backend);
    ASSERT_TRUE(backend->writePort(0, 0, 0x5).ok());
    ASSERT_TRUE(Eventually([&] { return board.coils() == 0x5; }));

    // The device node disappears: reads fail at once, the word written
    // meanwhile is kept; the board loses its outputs as a power cut would.
    ASSERT_TRUE(line.unplug());
    EXPECT_TRUE(Eventually([&] { return !ReadError(*backend).empty(); })) << log.all();
    ASSERT_TRUE(backend->writePort(0, 0, 0x9).ok());
    board.kill();
    ASSERT_TRUE(board.startSerial(line.moduleSide()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(backend->stats().connects == 1u) << "opened a device that is not there";

    // Back under the same name (another pseudo-terminal behind it).
    ASSERT_TRUE(line.plug());
    board.setInputs(0x3);
    EXPECT_TRUE(Eventually([&] { return ReadsOk(*backend, 0x3); }, 10)) << ReadError(*backend);
    EXPECT_TRUE(Eventually([&] { return board.coils() == 0x9; })) << board.coils();
    EXPECT_EQ(backend->stats().connects, 2u);
    EXPECT_EQ(log.count(kAway), 1) << log.all();
    EXPECT_EQ(log.count(kBack), 1) << log.all();
}

TEST_F(ModbusRtuFaultTest, Rs485ModeRefusedByTheDriverFailsTheStart) {
    ASSERT_TRUE(line.start());
    std::string error;
    auto spec = bv5::ParseModbusRtuSpec(line.device().toStdString() + ",rs485", error);
    ASSERT_TRUE(spec) << error;
    bv5::ModbusBackend backend(*spec);
    // A pseudo-terminal has no RS-485 mode, as a plain RS-232 port has none.
    const bv5::BackendError result = backend.open();
    EXPECT_EQ(result.kind, BackendErrorKind::Config) << result.text;
    EXPECT_NE(result.text.find("refuses RS-485 mode"), std::string::npos) << result.text;
    EXPECT_FALSE(result.operatorHint.empty());
    EXPECT_TRUE(DeviceReleased(line.device()));
}

TEST_F(ModbusRtuFaultTest, ABoardWithoutMultipleCoilWritesIsWrittenCoilByCoil) {
    ASSERT_TRUE(line.start());
    BadModule board;
    ASSERT_TRUE(board.startSerial(line.moduleSide(), {QStringLiteral("--no-fc15")}));
    auto backend = openBackend(",timeout=300");
    ASSERT_TRUE(backend);
    ASSERT_TRUE(Eventually([&] { return ReadsOk(*backend, 0); }));
    ASSERT_TRUE(backend->writePort(0, 0, 0x3).ok());
    ASSERT_TRUE(Eventually([&] { return board.coils() == 0x3; })) << board.coils();
    ASSERT_TRUE(backend->writePort(0, 0, 0x2).ok());
    ASSERT_TRUE(Eventually([&] { return board.coils() == 0x2; })) << board.coils();
    // Every coil once at first, then only the coil that changed.
    const QStringList writes = board.writes();
    ASSERT_GE(writes.size(), 17);
    EXPECT_EQ(writes.mid(0, 2), (QStringList{QStringLiteral("s:0:1"), QStringLiteral("s:1:1")}));
    EXPECT_EQ(writes.last(), QStringLiteral("s:0:0"));
    EXPECT_EQ(writes.size(), 17) << writes.join(u' ').toStdString();
    EXPECT_EQ(log.count(kAway), 0) << log.all();
}

TEST_F(ModbusRtuFaultTest, ListCardsProbesTheBoardAndGivesTheRoundTrip) {
    ASSERT_TRUE(line.start(9600));
    ModbusServer board;
    ASSERT_TRUE(board.startSerial(line.moduleSide()));
    const std::string device = line.device().toStdString();
    struct Case {
        std::string args;
        std::string expected;
    };
    const Case cases[] = {
        {device,
         "9600 8N1 unit 1, 16 discrete inputs from 0, 16 coils from 0 - answers, a poll "
         "takes"},
        // 8 + 7 bytes at 1.04 ms each.
        {device, "(15.6 ms of it on the wire at 9600 baud)"},
        {device + ",unit=9,timeout=100", "does not answer (reading discrete inputs: timed out"},
        {"/dev/no-such-adapter", "does not answer (cannot open /dev/no-such-adapter: No such file"},
        {device + ",parity=Q", "modbus-rtu: bad parity=Q"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> lines = bv5::kModbusRtuBackendEntry.listCards(c.args);
        ASSERT_EQ(lines.size(), 1u) << c.args;
        EXPECT_NE(lines[0].find(c.expected), std::string::npos) << c.args << " -> " << lines[0];
    }
    const std::vector<std::string> none = bv5::kModbusRtuBackendEntry.listCards("");
    ASSERT_FALSE(none.empty());
    EXPECT_NE(none.back().find("--card modbus-rtu:DEVICE"), std::string::npos) << none.back();
}

// At 9600 baud a poll and a write fill the line: commands in a burst still
// reach the board in order, ending on the last, and an input change is seen
// between them.
TEST_F(ModbusRtuFaultTest, BurstOfCommandsOnASlowLine) {
    ASSERT_TRUE(line.start(9600));
    ModbusServer board;
    ASSERT_TRUE(board.startSerial(line.moduleSide()));
    auto backend = openBackend(",baud=9600,timeout=500");
    ASSERT_TRUE(backend);
    ASSERT_TRUE(Eventually([&] { return ReadsOk(*backend, 0); }));
    board.writes();
    for (std::uint32_t word = 1; word <= 30; ++word) {
        ASSERT_TRUE(backend->writePort(0, 0, word).ok());
    }
    board.setInputs(0x4);
    EXPECT_TRUE(Eventually([&] { return ReadsOk(*backend, 0x4); })) << ReadError(*backend);
    EXPECT_TRUE(Eventually([&] { return board.coils() == 30; })) << board.coils();
    // One request per word (function 15), none out of order.
    const QStringList writes = board.writes();
    int last = 0;
    for (const QString& write : writes) {
        const int word = write.mid(2).toInt(nullptr, 16);
        EXPECT_GT(word, last) << writes.join(u' ').toStdString();
        last = word;
    }
    EXPECT_EQ(last, 30);
}

// On a serial line at 9600 baud refresh= puts one write and its read back on
// the wire every interval: the board gets the word again and again, it is
// read back as written, and the inputs are still polled between them.
TEST_F(ModbusRtuFaultTest, RefreshOnASlowLineLeavesRoomForThePolls) {
    ASSERT_TRUE(line.start(9600));
    ModbusServer board;
    ASSERT_TRUE(board.startSerial(line.moduleSide()));
    auto backend = openBackend(",baud=9600,timeout=500,refresh=200");
    ASSERT_TRUE(backend);
    ASSERT_TRUE(Eventually([&] { return ReadsOk(*backend, 0); })) << ReadError(*backend);
    ASSERT_TRUE(backend->writePort(0, 0, 0x5).ok());
    ASSERT_TRUE(Eventually([&] { return board.coils() == 0x5; })) << board.coils();
    bv5::OutputFeedback f;
    EXPECT_TRUE(Eventually([&] {
        f = backend->outputFeedback(0, 0);
        return f.known && f.written == 0x5;
    }));
    EXPECT_EQ(f.readBack, 0x5u);
    EXPECT_EQ(f.mismatches, 0u);

    board.writes();
    const auto before = backend->stats();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    board.setInputs(0x4);
    EXPECT_TRUE(Eventually([&] { return ReadsOk(*backend, 0x4); })) << ReadError(*backend);
    const auto after = backend->stats();
    const QStringList writes = board.writes();
    EXPECT_GE(writes.size(), 3) << writes.join(u' ').toStdString();
    for (const QString& write : writes) EXPECT_EQ(write, QStringLiteral("c:5"));
    EXPECT_GE(after.refreshes - before.refreshes, 3u);
    EXPECT_GE(after.readBacks - before.readBacks, 3u);
    // A poll takes about 17 ms of the line: dozens fit between the refreshes.
    EXPECT_GE(after.polls - before.polls, 10u);
    EXPECT_EQ(backend->outputFeedback(0, 0).mismatches, 0u);
    EXPECT_EQ(log.count(kAway), 0) << log.all();
}

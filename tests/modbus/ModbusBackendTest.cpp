// The Modbus TCP backend against an independent Modbus server (pymodbus) on
// loopback: the backend contract for both module layouts and the faults a
// long-running installation meets. The card spec: ModbusSpecTest.cpp.

#include <gtest/gtest.h>
#include <netdb.h>

#include <QLoggingCategory>
#include <QTcpServer>
#include <atomic>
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
using bv5::test::CardLog;
using bv5::test::Eventually;
using bv5::test::EverReadsOk;
using bv5::test::ModbusServer;
using bv5::test::ReadError;
using bv5::test::ReadsOk;

namespace {

std::unique_ptr<CardBackend> Create(const std::string& args) {
    std::string error;
    auto backend = bv5::kModbusTcpBackendEntry.create(args, error);
    EXPECT_TRUE(backend) << args << ": " << error;
    return backend;
}

// Discrete inputs and coils, the common module.
struct CoilsEnv {
    static constexpr bool kAsynchronous = true;
    static constexpr bool kReadsBack = true;
    ModbusServer server;
    CoilsEnv() { server.start(); }
    std::unique_ptr<CardBackend> make() { return Create(server.address() + ",timeout=300"); }
    int board = 0, inputPort = 0, outputPort = 0;
    std::uint32_t channelMask = 0xFFFF;
    void setInputs(std::uint32_t word) { server.setInputs(word); }
    std::uint32_t outputs() { return server.coils(); }
    bool released() { return server.clients() == 0; }
};

// Inputs as the bits of an input register, outputs as a holding register.
struct RegistersEnv {
    static constexpr bool kAsynchronous = true;
    static constexpr bool kReadsBack = true;
    ModbusServer server;
    RegistersEnv() { server.start(); }
    std::unique_ptr<CardBackend> make() {
        return Create(server.address() + ",in=ir:2,out=hr:5,timeout=300");
    }
    int board = 0, inputPort = 0, outputPort = 0;
    std::uint32_t channelMask = 0xFFFF;
    void setInputs(std::uint32_t word) { server.command(QStringLiteral("ir 2 %1").arg(word)); }
    std::uint32_t outputs() {
        return server.command(QStringLiteral("gethr 5")).toUInt(nullptr, 16);
    }
    bool released() { return server.clients() == 0; }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(ModbusCoils, CardBackendContract, ::testing::Types<CoilsEnv>);
INSTANTIATE_TYPED_TEST_SUITE_P(ModbusRegisters, CardBackendContract,
                               ::testing::Types<RegistersEnv>);

// ---------------------------------------------------------------------------
// Faults. Each test runs its own server and watches the card log lines.

namespace {

class ModbusFaultTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    static std::unique_ptr<bv5::ModbusBackend> make(const std::string& args) {
        std::string error;
        auto spec = bv5::ParseModbusSpec(args, error);
        EXPECT_TRUE(spec) << error;
        return spec ? std::make_unique<bv5::ModbusBackend>(*spec) : nullptr;
    }

    std::unique_ptr<bv5::ModbusBackend> openBackend(const std::string& extra = ",timeout=200") {
        auto backend = make(server.address() + extra);
        if (backend) {
            const bv5::BackendError result = backend->open();
            EXPECT_TRUE(result.ok()) << result.text;
        }
        return backend;
    }

    static bv5::BackendError read(CardBackend& backend, std::uint32_t& word) {
        return backend.readPort(0, 0, word);
    }
    static bool readsOk(CardBackend& backend) {
        std::uint32_t word = 0;
        return read(backend, word).ok();
    }
    static bool readFails(CardBackend& backend, const std::string& reason) {
        std::uint32_t word = 0;
        const bv5::BackendError e = read(backend, word);
        return e.kind == BackendErrorKind::Io && e.text.find(reason) != std::string::npos;
    }

    CardLog log;
    ModbusServer server;
};

const std::string kAway = "unreachable:";
const std::string kBack = "answers again";

}  // namespace

TEST_F(ModbusFaultTest, EveryWordWhileConnectedReachesTheModuleInOrder) {
    auto backend = openBackend();
    ASSERT_TRUE(backend);
    server.writes();
    // In runs of 25 words: a queue that would take seconds to write may be
    // folded to its latest word, and a loaded machine slows the server
    // enough for 300 words at once to reach that.
    QStringList expected;
    QStringList seen;
    for (std::uint32_t word = 1; word <= 300; ++word) {
        const std::uint32_t w = (word * 0x9E37u) & 0xFFFF;
        ASSERT_TRUE(backend->writePort(0, 0, w).ok());
        expected << QStringLiteral("c:%1").arg(w, 0, 16);
        if (word % 25 != 0) continue;
        ASSERT_TRUE(Eventually([&] {
            seen += server.writes();
            return seen.size() >= expected.size();
        })) << seen.size()
            << " of " << expected.size() << " words written";
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(backend->stats().writesApplied, 300u);
}

TEST_F(ModbusFaultTest, PausedServerPastTheTimeoutThenResumed) {
    auto backend = openBackend();
    ASSERT_TRUE(backend);
    ASSERT_TRUE(backend->writePort(0, 0, 0x1).ok());
    ASSERT_TRUE(Eventually([&] { return server.coils() == 0x1; }));
    server.setInputs(0x81);
    ASSERT_TRUE(Eventually([&] {
        std::uint32_t word = 0;
        return read(*backend, word).ok() && word == 0x81;
    }));

    server.pause();
    EXPECT_TRUE(Eventually([&] { return readFails(*backend, "timed out"); }))
        << "a stopped server goes unnoticed";
    ASSERT_TRUE(backend->writePort(0, 0, 0x3).ok());               // kept for the reconnect
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few failed reconnects
    server.resume();

    EXPECT_TRUE(Eventually([&] { return readsOk(*backend); }, 10));
    EXPECT_TRUE(Eventually([&] { return server.coils() == 0x3; })) << server.coils();
    EXPECT_EQ(log.count(kAway), 1) << log.all();
    EXPECT_EQ(log.count(kBack), 1) << log.all();
}

TEST_F(ModbusFaultTest, KilledAndRestartedServerGetsTheOutputsAgain) {
    auto backend = openBackend();
    ASSERT_TRUE(backend);
    ASSERT_TRUE(backend->writePort(0, 0, 0x5).ok());
    ASSERT_TRUE(Eventually([&] { return server.coils() == 0x5; }));

    // Away: reads fail, and of the words written meanwhile the latest counts.
    server.kill();
    EXPECT_TRUE(Eventually([&] { return !readsOk(*backend); }));
    for (std::uint32_t word : {0x9u, 0xAu}) ASSERT_TRUE(backend->writePort(0, 0, word).ok());
    ASSERT_TRUE(server.start(QStringLiteral("127.0.0.1"), server.port()));
    EXPECT_TRUE(Eventually([&] { return readsOk(*backend); }, 10));
    EXPECT_TRUE(Eventually([&] { return server.coils() == 0xA; })) << server.coils();
    EXPECT_EQ(server.writes(), QStringList{QStringLiteral("c:a")});

    // A module that restarts with its outputs off gets the current word again,
    // with no write from the program.
    server.kill();
    EXPECT_TRUE(Eventually([&] { return !readsOk(*backend); }));
    ASSERT_TRUE(server.start(QStringLiteral("127.0.0.1"), server.port()));
    EXPECT_TRUE(Eventually([&] { return server.coils() == 0xA; }, 10)) << server.coils();
    EXPECT_TRUE(Eventually([&] { return readsOk(*backend); }));

    EXPECT_EQ(backend->stats().connects, 3u);
    EXPECT_EQ(log.count(kAway), 2) << log.all();
    EXPECT_EQ(log.count(kBack), 2) << log.all();
}

TEST_F(ModbusFaultTest, ReplySlowerThanTheTimeout) {
    auto backend = openBackend(",timeout=150");
    ASSERT_TRUE(backend);
    ASSERT_TRUE(Eventually([&] { return readsOk(*backend); }));
    ASSERT_EQ(server.command(QStringLiteral("delay 400")), QStringLiteral("ok"));
    EXPECT_TRUE(Eventually([&] { return readFails(*backend, "timed out"); }));
    ASSERT_TRUE(backend->writePort(0, 0, 0x42).ok());
    ASSERT_EQ(server.command(QStringLiteral("delay 0")), QStringLiteral("ok"));
    EXPECT_TRUE(Eventually([&] { return readsOk(*backend); }, 10));
    EXPECT_TRUE(Eventually([&] { return server.coils() == 0x42; })) << server.coils();
    EXPECT_EQ(log.count(kAway), 1) << log.all();
    EXPECT_EQ(log.count(kBack), 1) << log.all();
}

TEST_F(ModbusFaultTest, ExceptionReplyForAnAddressOutOfRange) {
    // The server has 16 discrete inputs and 16 coils, at addresses 0 to 15.
    for (const char* layout : {",in=di:100,timeout=200", ",out=coil:100,timeout=200"}) {
        SCOPED_TRACE(layout);
        auto backend = openBackend(layout);
        ASSERT_TRUE(backend);
        backend->writePort(0, 0, 0x1);
        EXPECT_TRUE(Eventually([&] { return readFails(*backend, "Illegal data address"); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // retries, backing off
        EXPECT_TRUE(readFails(*backend, "Illegal data address"));
        EXPECT_GE(backend->stats().failures, 3u) << "no retry";
        EXPECT_LE(backend->stats().failures, 6u) << "retries without backing off";
        backend.reset();
        EXPECT_TRUE(Eventually([&] { return server.clients() == 0; }));
    }
    EXPECT_EQ(log.count(kAway), 2) << log.all();
    EXPECT_EQ(log.count(kBack), 0) << log.all();
}

TEST_F(ModbusFaultTest, RefusedAtStartThenTheServerAppears) {
    const std::uint16_t port = server.port();
    server.kill();
    auto backend = make(server.address() + ",timeout=200");
    ASSERT_TRUE(backend);
    const auto start = std::chrono::steady_clock::now();
    const bv5::BackendError opened = backend->open();
    EXPECT_TRUE(opened.ok()) << opened.text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    std::uint32_t word = 0;
    const bv5::BackendError e = read(*backend, word);
    EXPECT_EQ(e.kind, BackendErrorKind::Io);
    EXPECT_NE(e.text.find("refused"), std::string::npos) << e.text;
    EXPECT_FALSE(e.operatorHint.empty());
    EXPECT_EQ(log.count(kAway), 1) << log.all();
    ASSERT_TRUE(backend->writePort(0, 0, 0x3).ok());

    ASSERT_TRUE(server.start(QStringLiteral("127.0.0.1"), port));
    server.setInputs(0x8000);
    EXPECT_TRUE(Eventually([&] { return read(*backend, word).ok() && word == 0x8000; }, 10));
    EXPECT_TRUE(Eventually([&] { return server.coils() == 0x3; })) << server.coils();
    EXPECT_EQ(log.count(kAway), 1) << log.all();
    EXPECT_EQ(log.count(kBack), 1) << log.all();
}

TEST_F(ModbusFaultTest, ListCardsSaysWhetherTheModuleAnswers) {
    ModbusServer unit7;
    ASSERT_TRUE(unit7.start(QStringLiteral("127.0.0.1"), 0, 7));
    QTcpServer closed;  // a port where nothing listens once closed
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const std::string refused = "127.0.0.1:" + std::to_string(closed.serverPort());
    closed.close();
    struct Case {
        std::string args;
        std::string expected;
    };
    const Case cases[] = {
        {server.address(), "16 discrete inputs from 0, 16 coils from 0 - answers"},
        {unit7.address() + ",unit=7,in=ir:0,in-count=8", "unit 7, 8 inputs in input register 0"},
        {unit7.address() + ",unit=7", "- answers"},
        {unit7.address(), "does not answer"},
        {refused, "does not answer (cannot connect: Connection refused)"},
        {refused + ",out=relay:1", "modbus-tcp: bad out=relay:1"},
        // A name that no resolver knows: a bounded wait, never a freeze.
        {"no-such-module.invalid,timeout=200", "does not answer"},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<std::string> lines = bv5::kModbusTcpBackendEntry.listCards(c.args);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.args;
        ASSERT_EQ(lines.size(), 1u) << c.args;
        EXPECT_NE(lines[0].find(c.expected), std::string::npos) << c.args << " -> " << lines[0];
    }
}

// A module named by host name: needs the machine's name service to know
// "localhost" (a minimal root may have no /etc/hosts).
TEST_F(ModbusFaultTest, ListCardsFindsAModuleByHostName) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) {
        GTEST_SKIP() << "localhost does not resolve on this machine (no /etc/hosts entry and no "
                        "name service answer): module lookup by host name not tested";
    }
    ::freeaddrinfo(found);
    const std::string args = "localhost:" + std::to_string(server.port());
    const std::vector<std::string> lines = bv5::kModbusTcpBackendEntry.listCards(args);
    ASSERT_EQ(lines.size(), 1u) << args;
    EXPECT_NE(lines[0].find("- answers"), std::string::npos) << args << " -> " << lines[0];
}

TEST_F(ModbusFaultTest, AHostThatCannotBeFoundIsReportedAndClosesPromptly) {
    auto backend = make("no-such-module.invalid,timeout=200");
    ASSERT_TRUE(backend);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(backend->open().ok());
    std::uint32_t word = 0;
    EXPECT_TRUE(Eventually([&] {
        const bv5::BackendError e = read(*backend, word);
        return e.kind == BackendErrorKind::Io &&
               (e.text.find("cannot find host") != std::string::npos ||
                e.text.find("takes longer") != std::string::npos);
    })) << log.all();
    EXPECT_TRUE(backend->writePort(0, 0, 1).ok());
    backend.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(log.count(kAway), 1) << log.all();
}

// ---------------------------------------------------------------------------
// Modules that misbehave (bad_module.py), and what the program asks of the
// worker: a wake-up on each input change, its own poll interval.

namespace {

class MisbehavingModuleTest : public ::testing::Test {
  protected:
    std::unique_ptr<bv5::ModbusBackend> openOn(const std::string& address,
                                               const std::string& extra) {
        std::string error;
        auto spec = bv5::ParseModbusSpec(address + extra, error);
        EXPECT_TRUE(spec) << error;
        if (!spec) return nullptr;
        auto backend = std::make_unique<bv5::ModbusBackend>(*spec);
        const bv5::BackendError result = backend->open();
        EXPECT_TRUE(result.ok()) << result.text;
        return backend;
    }

    CardLog log;
};

using bv5::test::BadModule;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

}  // namespace

// A reply trickled a byte at a time, each within the timeout, was waited for
// byte after byte: a command took seconds, and closing took minutes.
TEST_F(MisbehavingModuleTest, TricklingReplyIsALateReplyAndClosingDoesNotWaitForIt) {
    BadModule module;
    ASSERT_TRUE(module.start({QStringLiteral("--trickle"), QStringLiteral("0.45")}));
    module.setInputs(0x5);
    auto backend = openOn(module.address(), ",timeout=500");
    ASSERT_TRUE(backend);
    // A whole reply takes 5 s to trickle in: never in time.
    EXPECT_FALSE(EverReadsOk(*backend, milliseconds(6000)))
        << "inputs reported good from a module that never completes a reply in time";
    EXPECT_NE(ReadError(*backend).find("timed out: "), std::string::npos) << ReadError(*backend);
    EXPECT_EQ(log.count(kAway), 1) << log.all();

    // Closing while a reply trickles in: the worker is told to stop at once.
    ASSERT_TRUE(Eventually([&] { return module.requests() > 0; }));
    const auto start = steady_clock::now();
    backend.reset();
    const auto took = steady_clock::now() - start;
    EXPECT_LT(took, milliseconds(1000))
        << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
}

// Replies to another unit, another transaction, another function or of
// another length were taken as the answer to the request.
TEST_F(MisbehavingModuleTest, RepliesThatDoNotMatchTheRequestAreErrors) {
    struct Case {
        QStringList faults;
        std::string named;
    };
    const Case cases[] = {
        {{QStringLiteral("--reply-unit"), QStringLiteral("2")},
         "reply from unit 2 to a request for unit 1"},
        {{QStringLiteral("--reply-tid"), QStringLiteral("7")}, "reply to transaction 7"},
        {{QStringLiteral("--reply-function"), QStringLiteral("4")}, "reply with function 0x04"},
        {{QStringLiteral("--short-reply")}, "bytes to a read of 16 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults.join(u' ').toStdString());
        BadModule module;
        ASSERT_TRUE(module.start(c.faults));
        module.setInputs(0x5);
        auto backend = openOn(module.address(), ",timeout=300");
        ASSERT_TRUE(backend);
        EXPECT_FALSE(EverReadsOk(*backend, milliseconds(1000)))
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
    }
    // The same module answering correctly is read: the checks refuse only
    // what is wrong.
    BadModule good;
    ASSERT_TRUE(good.start({}));
    good.setInputs(0x5);
    auto backend = openOn(good.address(), ",timeout=300");
    ASSERT_TRUE(backend);
    EXPECT_TRUE(Eventually([&] { return ReadsOk(*backend, 0x5); })) << ReadError(*backend);
}

// A module that closes the connection after each answer made the worker
// reconnect 6.7 times a second and log two lines per cycle, for ever.
TEST_F(MisbehavingModuleTest, AModuleThatDropsEveryConnectionIsBackedOffAndLoggedOnce) {
    BadModule module;
    ASSERT_TRUE(module.start({QStringLiteral("--close-after-answer")}));
    auto backend = openOn(module.address(), ",timeout=300");
    ASSERT_TRUE(backend);
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const int connects = module.connects();
    // Back-off doubling from 100 ms up to 3 s: about 8 connections in 8 s
    // (at 6.7 a second, 53).
    EXPECT_LE(connects, 12) << log.all();
    EXPECT_GE(connects, 4) << "no retry";
    EXPECT_EQ(log.count("keeps dropping the link"), 1) << log.all();
    EXPECT_LE(log.count(kAway), 2) << log.all();
    EXPECT_LE(log.count(kBack), 2) << log.all();
    const std::string before = log.all();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(log.all(), before) << "still logging per cycle";
}

// A module answering correctly but slowly, and a burst of commands: the reads
// waited behind every queued write, and an input change took 39 s to be seen.
TEST_F(MisbehavingModuleTest, SlowModuleStillReadsBetweenQueuedWrites) {
    ModbusServer server;
    ASSERT_TRUE(server.start());
    auto backend = openOn(server.address(), ",timeout=1000");
    ASSERT_TRUE(backend);
    ASSERT_TRUE(Eventually([&] { return ReadsOk(*backend, 0); }));
    ASSERT_EQ(server.command(QStringLiteral("delay 200")), QStringLiteral("ok"));
    server.writes();
    for (std::uint32_t word = 1; word <= 200; ++word) {
        ASSERT_TRUE(backend->writePort(0, 0, word).ok());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server.setInputs(0x8);
    const auto changed = steady_clock::now();
    // Within a few 200 ms round trips, however many words are queued.
    EXPECT_TRUE(Eventually([&] { return ReadsOk(*backend, 0x8); }, 5)) << ReadError(*backend);
    const auto seen = std::chrono::duration_cast<milliseconds>(steady_clock::now() - changed);
    EXPECT_LT(seen, milliseconds(2000)) << seen.count() << " ms";
    // The outputs end on the last word; what was written came in order.
    EXPECT_TRUE(Eventually([&] { return server.coils() == 200; }, 10)) << server.coils();
    const QStringList writes = server.writes();
    int last = 0;
    for (const QString& write : writes) {
        const int word = write.mid(2).toInt(nullptr, 16);
        EXPECT_GT(word, last) << "out of order: " << writes.join(u' ').toStdString();
        last = word;
    }
    EXPECT_EQ(last, 200);
    EXPECT_GT(backend->stats().wordsSkipped, 0u) << "200 words of 200 ms each all written";
    EXPECT_EQ(log.count("writing only the latest"), 1) << log.all();
}

TEST_F(MisbehavingModuleTest, WakesTheProgramOnEachInputChangeOnly) {
    ModbusServer server;
    ASSERT_TRUE(server.start());
    server.setInputs(0x1);
    std::string error;
    auto spec = bv5::ParseModbusSpec(server.address() + ",timeout=300,poll=10", error);
    ASSERT_TRUE(spec) << error;
    bv5::ModbusBackend backend(*spec);
    std::atomic<int> wakes{0};
    EXPECT_TRUE(backend.setInputWake([&] { ++wakes; }));
    ASSERT_TRUE(backend.open().ok());
    // Stale to good: one wake-up.
    ASSERT_TRUE(Eventually([&] { return ReadsOk(backend, 0x1); }));
    ASSERT_TRUE(Eventually([&] { return wakes == 1; })) << wakes;
    // Dozens of polls of the same word: none.
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_GT(backend.stats().polls, 10u);
    EXPECT_EQ(wakes, 1);
    // A change: one, and the word is there when the program reads.
    server.setInputs(0x3);
    ASSERT_TRUE(Eventually([&] { return wakes == 2; })) << wakes;
    EXPECT_TRUE(ReadsOk(backend, 0x3));
    // Away and back: stale to good again.
    server.pause();
    ASSERT_TRUE(Eventually([&] { return !ReadError(backend).empty(); }));
    server.resume();
    ASSERT_TRUE(Eventually([&] { return wakes == 3; }, 10)) << wakes;
    // Once the wake-up is taken back, it is never called again.
    EXPECT_TRUE(backend.setInputWake({}));
    server.setInputs(0x7);
    ASSERT_TRUE(Eventually([&] { return ReadsOk(backend, 0x7); }));
    EXPECT_EQ(wakes, 3);
}

TEST_F(MisbehavingModuleTest, PollsAtTheIntervalOfTheCardSpec) {
    ModbusServer server;
    ASSERT_TRUE(server.start());
    auto backend = openOn(server.address(), ",timeout=300,poll=250");
    ASSERT_TRUE(backend);
    ASSERT_TRUE(Eventually([&] { return ReadsOk(*backend, 0); }));
    const std::uint64_t first = backend->stats().polls;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::uint64_t polls = backend->stats().polls - first;
    // 8 in 2 s (the default interval would make 40).
    EXPECT_LE(polls, 10u);
    EXPECT_GE(polls, 4u);
}

// ---------------------------------------------------------------------------
// What the module reads back of the outputs, and refresh=.

namespace {

// The read back of the last word written, once the worker has made it.
bv5::OutputFeedback ReadBackOf(const CardBackend& backend, std::uint32_t written) {
    bv5::OutputFeedback f;
    Eventually([&] {
        f = backend.outputFeedback(0, 0);
        return f.known && f.written == written;
    });
    return f;
}

}  // namespace

// A coil the module does not switch (the write acknowledged, the coil left as
// it was) is read back as it is and counted at every write that it spoils;
// the link stays up. The read back comes after writes only, never with polls.
TEST_F(ModbusFaultTest, ACoilTheModuleDoesNotSwitchIsReadBackAndCounted) {
    auto backend = openBackend();
    ASSERT_TRUE(backend);
    struct Step {
        const char* stick;  // the server command before the write, if any
        std::uint32_t written;
        std::uint32_t readBack;
        std::uint64_t mismatches;
    };
    const Step steps[] = {
        {nullptr, 0x1, 0x1, 0},
        {"stick 2", 0x5, 0x1, 1},  // coil 2 stays off
        {nullptr, 0x7, 0x3, 2},
        {"stick -", 0x5, 0x5, 2},  // it follows again
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.written);
        if (step.stick != nullptr) {
            ASSERT_EQ(server.command(QString::fromLatin1(step.stick)), QStringLiteral("ok"));
        }
        ASSERT_TRUE(backend->writePort(0, 0, step.written).ok());
        const bv5::OutputFeedback f = ReadBackOf(*backend, step.written);
        ASSERT_TRUE(f.known) << "no read back of the write";
        EXPECT_TRUE(f.supported);
        EXPECT_EQ(f.readBack, step.readBack);
        EXPECT_EQ(f.mismatches, step.mismatches);
        EXPECT_EQ(server.coils(), step.readBack) << "the read back is not what the module holds";
    }
    EXPECT_TRUE(readsOk(*backend));
    EXPECT_EQ(log.count(kAway), 0) << log.all();

    // Idle: polls go on, the outputs are not read again.
    const auto before = backend->stats();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto after = backend->stats();
    EXPECT_GT(after.polls, before.polls + 2);
    EXPECT_EQ(after.readBacks, before.readBacks);
    EXPECT_EQ(after.readBacks, 4u);
}

// A module that answers a read of its coils with an exception: said once, the
// outputs reported as not read back, and the card goes on working.
TEST_F(MisbehavingModuleTest, AModuleThatRefusesToReadItsCoilsBackStillWorks) {
    BadModule module;
    ASSERT_TRUE(module.start({QStringLiteral("--no-read-coils")}));
    module.setInputs(0x5);
    auto backend = openOn(module.address(), ",timeout=300");
    ASSERT_TRUE(backend);
    EXPECT_TRUE(backend->outputFeedback(0, 0).supported) << "refused before being asked";
    for (const std::uint32_t word : {0x3u, 0x6u, 0x0u}) {
        ASSERT_TRUE(backend->writePort(0, 0, word).ok());
        EXPECT_TRUE(Eventually([&] { return module.coils() == word; })) << module.coils();
    }
    EXPECT_TRUE(Eventually([&] { return !backend->outputFeedback(0, 0).supported; }));
    EXPECT_FALSE(backend->outputFeedback(0, 0).known);
    EXPECT_EQ(log.count("does not let its outputs be read back (reading the coils back: Modbus "
                        "exception 1: Illegal function)"),
              1)
        << log.all();
    EXPECT_TRUE(ReadsOk(*backend, 0x5)) << ReadError(*backend);
    EXPECT_EQ(backend->stats().failures, 0u) << log.all();
    EXPECT_EQ(log.count(kAway), 0) << log.all();
}

// refresh=: the word is written again and again with no command, every coil
// of it also on a module written coil by coil; without the key, never.
TEST_F(MisbehavingModuleTest, RefreshWritesTheOutputWordAgainWithoutACommand) {
    struct Case {
        const char* what;
        bool coilByCoil;  // a module without function 15
        const char* extra;
        int atLeast;  // whole words written again in 1 s
        int atMost;
    };
    const Case cases[] = {
        // At most: nowhere near back to back, whatever the machine's load.
        {"refresh=100", false, ",refresh=100", 4, 25},
        {"refresh=100, coil by coil", true, ",refresh=100", 4, 25},
        {"no refresh", false, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModbusServer server;
        BadModule coilByCoil;
        bv5::test::ModuleProcess* module = &server;
        if (c.coilByCoil) {
            ASSERT_TRUE(coilByCoil.start({QStringLiteral("--no-fc15")}));
            module = &coilByCoil;
        } else {
            ASSERT_TRUE(server.start());
        }
        auto backend = openOn(module->address(), std::string(",timeout=300") + c.extra);
        ASSERT_TRUE(backend);
        ASSERT_TRUE(backend->writePort(0, 0, 0x5).ok());
        ASSERT_TRUE(Eventually([&] { return module->coils() == 0x5; }));
        std::this_thread::sleep_for(milliseconds(50));
        module->writes();
        std::this_thread::sleep_for(milliseconds(1000));
        const QStringList writes = module->writes();
        // A whole word is one write of 16 coils, or 16 writes of one coil each.
        int words = 0;
        for (const QString& write : writes) {
            if (c.coilByCoil) {
                const QStringList parts = write.split(u':');
                ASSERT_EQ(parts.size(), 3) << write.toStdString();
                EXPECT_EQ(parts[2].toUInt(), (0x5u >> parts[1].toUInt()) & 1u)
                    << write.toStdString();
                words += parts[1] == QStringLiteral("15") ? 1 : 0;
            } else {
                EXPECT_EQ(write, QStringLiteral("c:5"));
                ++words;
            }
        }
        EXPECT_GE(words, c.atLeast) << writes.join(u' ').toStdString();
        EXPECT_LE(words, c.atMost) << writes.join(u' ').toStdString();
        EXPECT_GE(backend->stats().refreshes, static_cast<std::uint64_t>(words));
        EXPECT_TRUE(ReadsOk(*backend, 0)) << ReadError(*backend);
    }
}

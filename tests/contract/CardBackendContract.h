#pragma once
// The contract every card backend keeps (see CardBackend.h), as one typed
// GoogleTest suite. A backend's test file defines an environment type and
// instantiates the suite with it:
//
//   struct MyEnv {
//       static constexpr bool kAsynchronous = false;  // reads may lag the outside
//       static constexpr bool kReadsBack = true;      // reads its outputs back
//       MyEnv();                                 // sets up the outside view; fails
//                                                // (ADD_FAILURE) when it cannot
//       std::unique_ptr<bv5::CardBackend> make();  // a new backend on that hardware
//       int board = 0, inputPort = 0, outputPort = 0;
//       std::uint32_t channelMask = 0xFFFF;      // channels the ports carry
//       void setInputs(std::uint32_t word);      // drives the input port from outside
//       std::uint32_t outputs();                 // reads the output port from outside
//       bool released();                         // nothing held by any backend
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, CardBackendContract, ::testing::Types<MyEnv>);

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CardBackend.h"

namespace bv5::contract {

// Waits for a condition that an asynchronous backend reaches after its worker
// has run; a synchronous one must hold at once.
inline bool Eventually(bool asynchronous, const std::function<bool()>& condition) {
    if (!asynchronous) return condition();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

inline const char* KindName(BackendErrorKind kind) {
    switch (kind) {
        case BackendErrorKind::None:
            return "None";
        case BackendErrorKind::NotOpen:
            return "NotOpen";
        case BackendErrorKind::NoDevice:
            return "NoDevice";
        case BackendErrorKind::Permission:
            return "Permission";
        case BackendErrorKind::Busy:
            return "Busy";
        case BackendErrorKind::BadBoard:
            return "BadBoard";
        case BackendErrorKind::BadPort:
            return "BadPort";
        case BackendErrorKind::Io:
            return "Io";
        case BackendErrorKind::Unsupported:
            return "Unsupported";
        case BackendErrorKind::Config:
            return "Config";
    }
    return "?";
}

}  // namespace bv5::contract

template <class Env>
class CardBackendContract : public ::testing::Test {
  protected:
    Env env;

    std::unique_ptr<bv5::CardBackend> opened() {
        auto backend = env.make();
        if (!backend) {
            ADD_FAILURE() << "the environment made no backend";
            return nullptr;
        }
        const bv5::BackendError result = backend->open();
        EXPECT_TRUE(result.ok()) << "open: " << bv5::contract::KindName(result.kind) << ' '
                                 << result.text;
        return backend;
    }

    std::uint32_t read(bv5::CardBackend& backend, bool* ok = nullptr) {
        std::uint32_t word = 0xDEADBEEF;
        const bv5::BackendError result = backend.readPort(env.board, env.inputPort, word);
        if (ok != nullptr) *ok = result.ok();
        return word;
    }
};

TYPED_TEST_SUITE_P(CardBackendContract);

TYPED_TEST_P(CardBackendContract, DescribesItsBoardsAfterOpenOnly) {
    auto backend = this->env.make();
    ASSERT_TRUE(backend);
    EXPECT_FALSE(backend->name().empty());
    std::uint32_t word = 0;
    EXPECT_EQ(backend->readPort(this->env.board, this->env.inputPort, word).kind,
              bv5::BackendErrorKind::NotOpen);
    EXPECT_EQ(backend->writePort(this->env.board, this->env.outputPort, 0).kind,
              bv5::BackendErrorKind::NotOpen);

    ASSERT_TRUE(backend->open().ok());
    const auto boards = backend->boards();
    ASSERT_GT(boards.size(), static_cast<std::size_t>(this->env.board));
    for (const auto& board : boards) {
        EXPECT_FALSE(board.model.empty());
        EXPECT_TRUE(board.describeResult.ok()) << board.describeResult.text;
        EXPECT_GE(board.channelsPerPort, 1);
        EXPECT_LE(board.channelsPerPort, 32);
    }
    const auto& board = boards[static_cast<std::size_t>(this->env.board)];
    EXPECT_LT(this->env.inputPort, board.inputPorts + board.inOutPorts);
    EXPECT_LT(this->env.outputPort, board.outputPorts + board.inOutPorts);

    backend->close();
    EXPECT_EQ(backend->readPort(this->env.board, this->env.inputPort, word).kind,
              bv5::BackendErrorKind::NotOpen);
}

TYPED_TEST_P(CardBackendContract, OpensTwiceAndAgainAfterClose) {
    auto backend = this->opened();
    ASSERT_TRUE(backend);
    const auto first = backend->boards();
    const bv5::BackendError again = backend->open();
    EXPECT_TRUE(again.ok()) << again.text;
    EXPECT_EQ(backend->boards().size(), first.size());
    backend->close();
    backend->close();  // harmless twice
    const bv5::BackendError reopened = backend->open();
    EXPECT_TRUE(reopened.ok()) << reopened.text;
    bool ok = false;
    EXPECT_TRUE(bv5::contract::Eventually(TypeParam::kAsynchronous, [&] {
        this->read(*backend, &ok);
        return ok;
    })) << "no good read after reopening";
}

TYPED_TEST_P(CardBackendContract, ReadsTheInputsSetOutside) {
    auto backend = this->opened();
    ASSERT_TRUE(backend);
    const std::uint32_t mask = this->env.channelMask;
    for (const std::uint32_t word : {0x0u, 0x1u, 0x8001u & mask, mask, 0x5A5Au & mask, 0x0u}) {
        this->env.setInputs(word);
        std::uint32_t seen = 0;
        EXPECT_TRUE(bv5::contract::Eventually(TypeParam::kAsynchronous,
                                              [&] {
                                                  bool ok = false;
                                                  seen = this->read(*backend, &ok) & mask;
                                                  return ok && seen == word;
                                              }))
            << std::hex << "set 0x" << word << ", read 0x" << seen;
    }
}

TYPED_TEST_P(CardBackendContract, WritesAreSeenOutsideInOrder) {
    auto backend = this->opened();
    ASSERT_TRUE(backend);
    const std::uint32_t mask = this->env.channelMask;
    for (const std::uint32_t word : {0x1u, 0x8000u & mask, 0xA5A5u & mask, mask, 0x0u}) {
        const bv5::BackendError result =
            backend->writePort(this->env.board, this->env.outputPort, word);
        EXPECT_TRUE(result.ok()) << result.text;
        EXPECT_TRUE(bv5::contract::Eventually(TypeParam::kAsynchronous,
                                              [&] { return (this->env.outputs() & mask) == word; }))
            << std::hex << "wrote 0x" << word << ", outside sees 0x" << this->env.outputs();
    }
    // A quick series ends on its last word.
    for (std::uint32_t word = 1; word <= 40; ++word) {
        EXPECT_TRUE(backend->writePort(this->env.board, this->env.outputPort, word & mask).ok());
    }
    EXPECT_TRUE(bv5::contract::Eventually(
        TypeParam::kAsynchronous, [&] { return (this->env.outputs() & mask) == (40u & mask); }))
        << "outside sees 0x" << std::hex << this->env.outputs();
}

// A backend that reads its outputs back reports, once a write is done, the
// word written and what the hardware reads of it; one that cannot says so
// rather than echo the word.
TYPED_TEST_P(CardBackendContract, ReadsItsOutputsBackAfterEachWrite) {
    auto backend = this->opened();
    ASSERT_TRUE(backend);
    const int board = this->env.board;
    const int port = this->env.outputPort;
    ASSERT_EQ(backend->outputFeedback(board, port).supported, TypeParam::kReadsBack);
    const std::uint32_t mask = this->env.channelMask;
    for (const std::uint32_t word : {0x1u, 0xA5A5u & mask, mask, 0x0u}) {
        ASSERT_TRUE(backend->writePort(board, port, word).ok());
        bv5::OutputFeedback f;
        const bool known = bv5::contract::Eventually(TypeParam::kAsynchronous, [&] {
            f = backend->outputFeedback(board, port);
            return f.known && f.written == word;
        });
        if (!TypeParam::kReadsBack) {
            EXPECT_FALSE(f.supported || f.known) << "claims a read back it cannot make";
            continue;
        }
        ASSERT_TRUE(known) << std::hex << "no read back of 0x" << word;
        EXPECT_TRUE(f.supported);
        EXPECT_EQ(f.readBack & mask, word) << std::hex << "outside sees 0x" << this->env.outputs();
        EXPECT_EQ(f.mismatches, 0u);
    }
}

TYPED_TEST_P(CardBackendContract, RejectsBoardsAndPortsOutOfRange) {
    auto backend = this->opened();
    ASSERT_TRUE(backend);
    const auto boards = backend->boards();
    ASSERT_FALSE(boards.empty());
    const auto& board = boards[static_cast<std::size_t>(this->env.board)];
    const int inputs = board.inputPorts + board.inOutPorts;
    const int outputs = board.outputPorts + board.inOutPorts;
    const int boardCount = static_cast<int>(boards.size());
    std::uint32_t word = 0;
    using Kind = bv5::BackendErrorKind;
    struct Case {
        const char* what;
        Kind expected;
        Kind got;
    };
    const Case cases[] = {
        {"read board -1", Kind::BadBoard, backend->readPort(-1, 0, word).kind},
        {"read board past the last", Kind::BadBoard, backend->readPort(boardCount, 0, word).kind},
        {"write board past the last", Kind::BadBoard, backend->writePort(boardCount, 0, 0).kind},
        {"read port -1", Kind::BadPort, backend->readPort(this->env.board, -1, word).kind},
        {"read port past the inputs", Kind::BadPort,
         backend->readPort(this->env.board, inputs, word).kind},
        {"write port -1", Kind::BadPort, backend->writePort(this->env.board, -1, 0).kind},
        {"write port past the outputs", Kind::BadPort,
         backend->writePort(this->env.board, outputs, 0).kind},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bv5::contract::KindName(c.got), bv5::contract::KindName(c.expected)) << c.what;
    }
}

TYPED_TEST_P(CardBackendContract, HoldsNothingBeforeOpenNorAfterClose) {
    const bool asynchronous = TypeParam::kAsynchronous;
    {
        // A first backend leaves behind what the hardware keeps (a state file,
        // a requested chip), so that the next one could find it to hold.
        auto first = this->opened();
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->writePort(this->env.board, this->env.outputPort, 1).ok());
    }
    ASSERT_TRUE(bv5::contract::Eventually(asynchronous, [&] { return this->env.released(); }))
        << "still held after destruction";

    auto backend = this->env.make();
    ASSERT_TRUE(backend);
    EXPECT_TRUE(this->env.released()) << "held once constructed, before open()";
    if (asynchronous) {
        // A worker started by the constructor would take the device a moment later.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(this->env.released()) << "held before open(), a moment after construction";
    }
    ASSERT_TRUE(backend->open().ok());
    EXPECT_TRUE(bv5::contract::Eventually(asynchronous, [&] { return !this->env.released(); }))
        << "an open backend holds nothing the outside can see";
    backend->close();
    EXPECT_TRUE(bv5::contract::Eventually(asynchronous, [&] { return this->env.released(); }))
        << "still held after close(), with the backend object alive";
}

// Every call returns within its bound and never runs the event loop: an event
// posted before a call is still pending after it. A loaded machine can preempt
// any single call, so the bound is judged on the median of a run of calls; a
// call that sleeps or waits on a peer each time it runs fails it.
TYPED_TEST_P(CardBackendContract, CallsAreBoundedAndDeliverNoEvent) {
    ASSERT_NE(QCoreApplication::instance(), nullptr) << "the suite needs an application object";
    using Clock = std::chrono::steady_clock;
    QObject receiver;
    int delivered = 0;
    struct Timing {
        const char* what;
        std::chrono::microseconds bound;
        std::vector<std::chrono::microseconds> taken;
    };
    Timing opening{"open", std::chrono::seconds(3), {}};
    Timing closing{"close", std::chrono::seconds(3), {}};
    Timing reading{"readPort", std::chrono::milliseconds(10), {}};
    Timing writing{"writePort", std::chrono::milliseconds(10), {}};
    Timing describing{"describeBoard", std::chrono::milliseconds(10), {}};
    Timing feedback{"outputFeedback", std::chrono::milliseconds(10), {}};
    const auto timed = [&](Timing& timing, const std::function<void()>& call) {
        QMetaObject::invokeMethod(
            &receiver, [&delivered] { ++delivered; }, Qt::QueuedConnection);
        const int before = delivered;
        const auto start = Clock::now();
        call();
        timing.taken.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
        EXPECT_EQ(delivered, before) << timing.what << " delivered an event: it ran the event loop";
        QCoreApplication::sendPostedEvents(&receiver);
        EXPECT_EQ(delivered, before + 1) << "the posted event was not pending";
    };

    auto backend = this->env.make();
    ASSERT_TRUE(backend);
    timed(opening, [&] { EXPECT_TRUE(backend->open().ok()); });
    const std::uint32_t mask = this->env.channelMask;
    for (std::uint32_t i = 0; i < 25; ++i) {
        timed(reading, [&] { this->read(*backend); });
        timed(writing, [&] {
            EXPECT_TRUE(backend->writePort(this->env.board, this->env.outputPort, i & mask).ok());
        });
        timed(describing, [&] {
            bv5::BoardDescription description;
            backend->describeBoard(this->env.board, description);
        });
        timed(feedback, [&] { backend->outputFeedback(this->env.board, this->env.outputPort); });
    }
    timed(closing, [&] { backend->close(); });

    for (Timing* timing : {&opening, &closing, &reading, &writing, &describing, &feedback}) {
        std::vector<std::chrono::microseconds> taken = timing->taken;
        std::sort(taken.begin(), taken.end());
        const std::chrono::microseconds median = taken[taken.size() / 2];
        EXPECT_LE(median, timing->bound)
            << timing->what << ": median " << median.count() << " us over " << taken.size()
            << " calls, longest " << taken.back().count() << " us";
    }
}

TYPED_TEST_P(CardBackendContract, ReleasesEverythingWhenDestroyed) {
    {
        auto backend = this->opened();
        ASSERT_TRUE(backend);
        EXPECT_TRUE(backend->writePort(this->env.board, this->env.outputPort, 1).ok());
        EXPECT_FALSE(this->env.released()) << "an open backend holds nothing the outside can see";
    }
    EXPECT_TRUE(bv5::contract::Eventually(TypeParam::kAsynchronous, [&] {
        return this->env.released();
    })) << "still held after destruction";
    // Another backend can take the hardware at once.
    auto next = this->opened();
    ASSERT_TRUE(next);
}

// The input wake-up (setInputWake), for backends that offer it: reads made
// only after a wake reach every word set outside, and no wake comes after
// the function is cleared or the backend closed.
namespace bv5::contract {

// Counts the wake calls of a backend; a test waits for the next one.
class Wakes {
  public:
    std::function<void()> function() {
        return [state = state_] {
            const std::lock_guard lock(state->mutex);
            ++state->count;
            state->changed.notify_all();
        };
    }
    int count() const {
        const std::lock_guard lock(state_->mutex);
        return state_->count;
    }
    bool waitBeyond(int seen, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] { return state_->count > seen; });
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int count = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace bv5::contract

TYPED_TEST_P(CardBackendContract, WakesUpReadsThatThenSeeTheInputsSetOutside) {
    auto backend = this->opened();
    ASSERT_TRUE(backend);
    bv5::contract::Wakes wakes;
    if (!backend->setInputWake(wakes.function())) {
        GTEST_SKIP() << backend->name()
                     << " offers no input wake-up (the program reads at its tick)";
    }
    const std::uint32_t mask = this->env.channelMask;
    this->env.setInputs(0);
    ASSERT_TRUE(bv5::contract::Eventually(TypeParam::kAsynchronous,
                                          [&] { return (this->read(*backend) & mask) == 0; }));
    for (const std::uint32_t word : {0x1u, mask, 0x5A5Au & mask, 0x0u}) {
        int count = wakes.count();
        this->env.setInputs(word);
        // As the program does: a read after each wake, none without one.
        std::uint32_t seen = ~word;
        while (seen != word && wakes.waitBeyond(count, std::chrono::seconds(2))) {
            count = wakes.count();
            seen = this->read(*backend) & mask;
        }
        EXPECT_EQ(seen, word) << std::hex << "no wake brought the read to 0x" << word;
    }
    backend->setInputWake({});
}

TYPED_TEST_P(CardBackendContract, NoWakeAfterItIsClearedOrTheBackendCloses) {
    auto backend = this->opened();
    ASSERT_TRUE(backend);
    bv5::contract::Wakes cleared;
    if (!backend->setInputWake(cleared.function())) {
        GTEST_SKIP() << backend->name()
                     << " offers no input wake-up (the program reads at its tick)";
    }
    backend->setInputWake({});
    bv5::contract::Wakes closed;
    ASSERT_TRUE(backend->setInputWake(closed.function()));
    backend->close();
    const int afterClear = cleared.count();
    const int afterClose = closed.count();
    this->env.setInputs(this->env.channelMask);
    this->env.setInputs(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(cleared.count(), afterClear) << "woken after setInputWake({})";
    EXPECT_EQ(closed.count(), afterClose) << "woken after close()";
}

REGISTER_TYPED_TEST_SUITE_P(CardBackendContract, DescribesItsBoardsAfterOpenOnly,
                            OpensTwiceAndAgainAfterClose, ReadsTheInputsSetOutside,
                            WritesAreSeenOutsideInOrder, ReadsItsOutputsBackAfterEachWrite,
                            RejectsBoardsAndPortsOutOfRange, HoldsNothingBeforeOpenNorAfterClose,
                            CallsAreBoundedAndDeliverNoEvent, ReleasesEverythingWhenDestroyed,
                            WakesUpReadsThatThenSeeTheInputsSetOutside,
                            NoWakeAfterItIsClearedOrTheBackendCloses);

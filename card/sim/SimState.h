#pragma once
// The live state of the simulated card, shared by the program's driver and the
// card-sim tool: a small fixed-size file, card-sim.state, mapped into both
// processes. Inputs, outputs and per-board read results are lock-free atomics
// that either side reads or writes at any time; the call log is a ring guarded
// by flock() on the file, as is reset. A write-sequence counter in the mapping
// is the futex word that output waiters sleep on; an input-sequence counter is
// the one a program watching the inputs sleeps on.
//
// Anyone may truncate or replace the file while it is mapped. Touching a
// mapped page past the file's new end would kill the process with SIGBUS, so
// such a fault is caught: zero-filled private memory takes the state's place,
// the access completes, and the state reports itself no longer intact.

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv5 {

struct SimShared;  // the layout of the mapped file (SimState.cpp)

class SimState {
  public:
    static constexpr int kMaxBoards = 64;
    static constexpr int kMaxPorts = 16;
    static constexpr int kLogCapacity = 16384;
    // Longer log lines are cut to this many bytes.
    static constexpr int kLogLineBytes = 120;

    enum class Access {
        // The state file must exist and have this format; nothing is created.
        Existing,
        // Creates the folder and the file when missing; a file of another
        // format is replaced by a fresh one.
        Create,
    };

    // Opens the state of the folder; on failure returns nullptr and, when
    // error is given, a message that names the file and the reason.
    static std::unique_ptr<SimState> Open(const QString& dir, Access access,
                                          QString* error = nullptr);
    static QString StatePath(const QString& dir);
    // CLOCK_MONOTONIC in nanoseconds.
    static std::int64_t MonotonicNs();
    // Whether a board and port have a place in the state.
    static bool InRange(int board, int port);
    static bool BoardInRange(int board);

    ~SimState();
    SimState(const SimState&) = delete;
    SimState& operator=(const SimState&) = delete;

    // Inputs: what the driver's next read of the port returns. setInput (and
    // reset) moves the input sequence on and wakes its waiters.
    bool setInput(int board, int port, std::uint32_t value);
    std::optional<std::uint32_t> input(int board, int port) const;
    std::uint32_t inputSequence() const;
    // Sleeps until the input sequence differs from seen; returns it then.
    std::uint32_t waitInputChange(std::uint32_t seen) const;
    // Moves the input sequence on and wakes every waiter (a watcher that
    // must stop, for instance).
    void wakeInputWaiters();

    // Outputs: the last word written to the port. storeOutput wakes the
    // processes waiting in waitOutput.
    bool storeOutput(int board, int port, std::uint32_t value);
    std::optional<std::uint32_t> output(int board, int port) const;

    // Output bits in mask read back as the bits of value, whatever is written
    // (a relay that does not follow its command); mask 0 makes every bit
    // follow again. outputReadBack is the word the card reads back.
    bool setStuckOutputs(int board, int port, std::uint32_t mask, std::uint32_t value);
    std::optional<std::uint32_t> outputReadBack(int board, int port) const;

    // The code that the board's input reads return instead of their value
    // (0: reads succeed).
    bool setReadResult(int board, std::int16_t code);
    std::int16_t readResult(int board) const;  // 0 outside the range

    // The call log, oldest first; the ring keeps the newest kLogCapacity lines.
    void appendLog(std::string_view line);
    std::vector<std::string> log() const;

    // Clears the log, the inputs, the outputs (stuck bits too) and the read
    // results.
    void reset();

    // False once the state file shrank below the state's size, vanished, was
    // replaced by another file or lost its format, or once an access faulted
    // on it; values read since then are not the card's. Stays false: open the
    // state again to follow a new file. Costs two system calls.
    bool intact() const;
    // Whether an access has faulted on the file (a flag: no system call).
    bool lost() const;

    // Waits until the last word written to the port equals value, looking at
    // each write and at least every 0.2 ms; returns the monotonic time at
    // which it saw it, or nothing when timeoutMs ran out (or out of range).
    std::optional<std::int64_t> waitOutput(int board, int port, std::uint32_t value,
                                           int timeoutMs) const;

  private:
    SimState(int fd, SimShared* shared, QByteArray path);

    int fd_;
    SimShared* shared_;
    QByteArray path_;
    // Set by the SIGBUS handler (a fault on the mapping) or by intact().
    mutable std::atomic<bool> lost_{false};
    int guardSlot_ = -1;
    // flock() does not exclude threads sharing one descriptor; this does.
    mutable std::mutex mutex_;
};

}  // namespace bv5

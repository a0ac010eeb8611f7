#pragma once
// The Modbus card backends: a digital I/O module spoken to over Modbus TCP
// ("modbus-tcp", an Ethernet module) or Modbus RTU ("modbus-rtu", a serial
// board on RS-485 or USB). One board with one input port and one output port;
// where the channels sit in the module's address space is set by the card
// spec (ModbusSpec.h). Both transports share this core; only the link
// (ModbusLink.h) differs.
//
// A worker thread owns the link. It polls the inputs every poll interval
// (poll=, 50 ms by default), or back to back when a round trip takes longer,
// and keeps the last good word, which readPort returns; writePort queues the
// word and the worker applies the words in order:
// - a queued word goes out at once, ahead of a poll that is due, but reads and
//   writes take turns while both are waiting, so an input change is read
//   within two round trips whatever is queued;
// - when the queued words would take longer than kMaxWriteBacklog to write
//   (a module far slower than the commands), the worker writes only the
//   latest of them: never out of order, never dropping the last;
// - every request has a total deadline (timeout=): a late or partial reply is
//   a failed request.
// When a request fails (timeout, reset, refused connection, a reply that does
// not match its request, Modbus exception, the serial device gone) the worker
// closes the link, reports the inputs stale and connects again after a
// back-off of 100 ms doubling up to 3 s; once connected it writes the latest
// output word again, since a module that restarted comes up with its outputs
// off. The back-off starts afresh only once a connection has held for
// kSteadyAfter, so a module that drops every connection soon after answering
// is not hammered, and is logged once as flapping instead of once per cycle.
// close() never waits on the module: it interrupts any wait of the worker.
//
// After it writes the outputs, the worker reads them back (the coils or the
// output register) and keeps what it read, which outputFeedback returns: one
// more request after a write, never with a poll, and only once nothing else
// waits (a queued word goes first, a due poll takes its turn). A module that
// answers the read back with an exception is not asked again until the next
// open(), and its outputs are reported as not read back. With refresh= the
// worker also writes the latest word again every refresh interval, changed or
// not, for modules whose own watchdog switches their outputs off otherwise.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "CardBackend.h"
#include "ModbusSpec.h"

namespace bv5 {

namespace modbus {
class ModbusLink;
class StopSignal;
}  // namespace modbus

class ModbusBackend final : public CardBackend {
  public:
    // Words queued while connected beyond this many are folded into the
    // latest one, so memory stays bounded whatever the module does.
    static constexpr std::size_t kMaxQueuedWrites = 4096;
    // How long the queued words may take to write, at the measured write
    // time, before only the latest of them is written.
    static constexpr std::chrono::milliseconds kMaxWriteBacklog{2000};
    // The program's own polling tick.
    static constexpr std::chrono::milliseconds kProgramTick{50};
    static constexpr std::chrono::milliseconds kFirstBackoff{100};
    static constexpr std::chrono::milliseconds kMaxBackoff{3000};
    // A connection that answered and held this long is steady: the back-off
    // starts afresh after it.
    static constexpr std::chrono::milliseconds kSteadyAfter{5000};
    // Connections in a row that answered and then died young before the link
    // is called flapping.
    static constexpr int kFlappingAfter = 3;
    // What closing grants the words handed over just before it.
    static constexpr std::chrono::milliseconds kFlushOnClose{400};

    explicit ModbusBackend(ModbusSpec spec);
    ~ModbusBackend() override;

    std::string name() const override { return spec_.backendName(); }
    BackendError open() override;
    void close() override;
    std::vector<BoardDescription> boards() const override;
    BackendError setDirections(int board, std::uint32_t outputMask) override;
    BackendError readPort(int board, int port, std::uint32_t& word) override;
    BackendError writePort(int board, int port, std::uint32_t word) override;
    bool setInputWake(std::function<void()> wake) override;
    OutputFeedback outputFeedback(int board, int port) const override;

    // What the worker has done since open(), for tests and benchmarks.
    struct Stats {
        std::uint64_t connects = 0;       // connections made (the first one included)
        std::uint64_t writesApplied = 0;  // output words the module acknowledged
        std::uint64_t wordsSkipped = 0;   // queued words left out for a later one
        std::uint64_t polls = 0;          // good input polls
        std::uint64_t failures = 0;       // requests or connections that failed
        std::uint64_t refreshes = 0;      // words written again by refresh=, unchanged
        std::uint64_t readBacks = 0;      // reads of the outputs back after a write
    };
    Stats stats() const;

    // Connects once and polls once, in the caller's thread, within twice the
    // card spec's timeout=: whether the module answers, with the reason when not,
    // and the poll's round trip.
    static bool Probe(const ModbusSpec& spec, std::string& why, double& roundTripMs);

  private:
    enum class LinkState { Starting, Up, Down, Flapping };
    struct Queued {
        std::uint32_t word;
        std::chrono::steady_clock::time_point at;
    };

    class Session;
    struct WorkerState;

    // The worker: one session per connection, a back-off between them.
    void run();
    BackendError checkPort(int board, int port, int ports) const;
    std::string operatorHint() const;
    // "modbus-rtu /dev/ttyUSB0 9600 8N1 unit 1": how log lines start.
    std::string who() const;
    void fail(modbus::ModbusLink& link, const std::string& why, bool young);
    void flushOnStop(modbus::ModbusLink& link);
    bool takeWord(std::uint32_t& word, std::chrono::steady_clock::duration writeTime);
    // Counts a word the module acknowledged; a new word's read back is unknown
    // until it is made.
    void applied(std::uint32_t word, bool refresh);
    // Keeps a read back of the last word written.
    void readBack(std::uint32_t word);
    // The module refuses to read its outputs back: logged once, not asked again.
    void readBackRefused(const std::string& why);
    void notifyInputs();
    // Keeps a good poll's input word, wakes the program when it changed, logs
    // the link coming up; the time of the next poll.
    std::chrono::steady_clock::time_point polled(std::uint32_t word,
                                                 std::chrono::steady_clock::time_point pollStart,
                                                 std::chrono::steady_clock::duration roundTrip,
                                                 std::chrono::steady_clock::duration smoothed,
                                                 int wireBytes);
    std::chrono::steady_clock::time_point planPoll(
        std::chrono::steady_clock::time_point pollStart,
        std::chrono::steady_clock::duration roundTrip) const;

    const ModbusSpec spec_;
    const std::chrono::milliseconds pollInterval_;
    const std::chrono::milliseconds refreshInterval_;  // zero: no refresh
    bool open_ = false;                                // window thread only
    std::thread worker_;
    std::unique_ptr<modbus::StopSignal> stopSignal_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool firstAttemptDone_ = false;
    BackendError startError_;  // a fault that retrying cannot mend
    bool connected_ = false;   // the link is up
    bool inputGood_ = false;   // the last poll succeeded
    bool permission_ = false;  // the last attempt was refused the device
    std::uint32_t input_ = 0;  // the last good input word
    bool haveCurrent_ = false;
    std::uint32_t current_ = 0;  // the latest word written
    std::deque<Queued> pending_;
    bool overflowLogged_ = false;
    bool backlogLogged_ = false;
    LinkState state_ = LinkState::Starting;
    std::string lastError_ = "not connected yet";
    std::chrono::steady_clock::time_point downSince_;
    std::chrono::steady_clock::time_point lastRead_;  // the last good readPort
    int youngDeaths_ = 0;                             // in a row
    std::uint64_t flappingDrops_ = 0;
    std::chrono::steady_clock::time_point flappingSince_;
    Stats stats_;
    // What the worker read back of the outputs (supported false once the
    // module refused to be asked).
    OutputFeedback feedback_;

    // The program's wake-up, behind a lock of its own that readPort and
    // writePort never take; held while it is called, so that once
    // setInputWake returns the previous function is never called again.
    std::mutex wakeMutex_;
    std::function<void()> inputWake_;
    std::atomic<bool> wakeSet_{false};
};

// The factory's entries for "modbus-tcp:HOST[:PORT],key=value,..." and
// "modbus-rtu:DEVICE,key=value,...".
extern const BackendEntry kModbusTcpBackendEntry;
extern const BackendEntry kModbusRtuBackendEntry;

}  // namespace bv5

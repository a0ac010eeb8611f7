#pragma once
// The "modbus-tcp" card backend: an Ethernet digital I/O module spoken to over
// Modbus TCP with libmodbus. One board with one input port and one output
// port; where the channels sit in the module's address space is set by the
// card spec (ModbusSpec.h).
//
// A worker thread owns the connection. It polls the inputs every 50 ms, just
// ahead of the program's reads, and keeps the last good word, which readPort
// returns; writePort queues the word
// and the worker applies the words in order. When a request fails (timeout,
// reset, refused connection, Modbus exception) the worker closes the
// connection and connects again after a back-off of 100 ms doubling up to
// 3 s; once connected it writes the latest output word again, since a module
// that restarted comes up with its outputs off. While the module is away,
// readPort fails with Io and only the latest output word is kept.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "CardBackend.h"
#include "ModbusSpec.h"

namespace bv5 {

class ModbusTcpBackend final : public CardBackend {
  public:
    // Words queued while connected beyond this many (the module far slower
    // than the commands) are folded into the latest one, so memory stays bounded.
    static constexpr std::size_t kMaxQueuedWrites = 4096;
    static constexpr std::chrono::milliseconds kPollInterval{50};
    static constexpr std::chrono::milliseconds kFirstBackoff{100};
    static constexpr std::chrono::milliseconds kMaxBackoff{3000};

    explicit ModbusTcpBackend(ModbusSpec spec);
    ~ModbusTcpBackend() override;

    std::string name() const override { return "modbus-tcp"; }
    BackendCapabilities capabilities() const override;
    BackendError open() override;
    void close() override;
    std::vector<BoardDescription> boards() const override;
    BackendError setDirections(int board, std::uint32_t outputMask) override;
    BackendError readPort(int board, int port, std::uint32_t& word) override;
    BackendError writePort(int board, int port, std::uint32_t word) override;

    // What the worker has done since open(), for tests and benchmarks.
    struct Stats {
        std::uint64_t connects = 0;       // connections made (the first one included)
        std::uint64_t writesApplied = 0;  // output words the module acknowledged
        std::uint64_t failures = 0;       // requests or connections that failed
    };
    Stats stats() const;

    // Connects once and polls once, in the caller's thread, within twice the
    // spec's timeout: whether the module answers, with the reason when not.
    static bool Probe(const ModbusSpec& spec, std::string& why);

  private:
    enum class LinkState { Starting, Up, Down };
    class Link;

    void run();
    BackendError checkPort(int board, int port, int ports) const;
    void fail(Link& link, const std::string& why);
    void flushOnStop(Link& link);
    std::chrono::steady_clock::time_point planPoll(
        std::chrono::steady_clock::time_point pollStart,
        std::chrono::steady_clock::duration roundTrip) const;

    const ModbusSpec spec_;
    bool open_ = false;  // window thread only
    std::thread worker_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool firstAttemptDone_ = false;
    bool connected_ = false;   // the TCP connection is up
    bool inputGood_ = false;   // the last poll succeeded
    std::uint32_t input_ = 0;  // the last good input word
    bool haveCurrent_ = false;
    std::uint32_t current_ = 0;  // the latest word written
    std::deque<std::uint32_t> pending_;
    bool overflowLogged_ = false;
    LinkState state_ = LinkState::Starting;
    std::string lastError_ = "not connected yet";
    std::chrono::steady_clock::time_point downSince_;
    std::chrono::steady_clock::time_point lastRead_;  // the last good readPort
    Stats stats_;
};

// The factory's entry for "modbus-tcp:HOST[:PORT],key=value,...".
extern const BackendEntry kModbusTcpEntry;

}  // namespace bv5

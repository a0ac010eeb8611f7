#pragma once
// The neutral card backend: what every kind of digital I/O hardware offers the
// program, beneath the driver seam (CardDriver.h). A backend has a name,
// describes its boards as ports of channels with a direction, opens and
// closes, reads and writes one port word at a time, and reports each failure
// as a kind, an optional driver code and a readable text.
//
// Contract every backend keeps (the contract suite in tests/contract checks it):
// - Bounded calls. readPort, writePort, setDirections, describeBoard and
//   outputFeedback return within 10 ms; open and close within 3 s. No call
//   waits on a network peer.
// - No call runs the event loop, sleeps in a loop or calls back into the
//   program. Calls come from one thread (the window's) at a time.
// - A backend whose transport can be slow (a network module) owns a worker
//   thread: readPort returns the last input word the worker read (an error
//   while the module is unreachable), writePort hands the word to the worker,
//   which applies the words in the order they were written, none dropped while
//   connected, and applies the current word again after every reconnect. Only
//   a module far slower than the words (seconds of writes queued) may have a
//   run of queued words written as its latest one, never the last one left out.
// - Nothing is held before open(): the constructor only keeps its arguments.
//   close() releases everything, the object staying usable; the destructor
//   calls it, so every way out of the program that unwinds (the exit button, a
//   close request, SIGINT/SIGTERM through the event loop) releases the device.
// - open() on an open backend releases what it holds and opens again.
// - Port numbers follow the driver's numbering: an input port p of a board is
//   one of its inputPorts + inOutPorts ports, an output port one of its
//   outputPorts + inOutPorts; channel i of a port is bit i of the word.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CardDriver.h"

namespace bv5 {

enum class BackendErrorKind {
    None,         // success
    NotOpen,      // a call before open() or after close()
    NoDevice,     // the device (chip, module) is not there
    Permission,   // the device exists but may not be opened
    Busy,         // held by another program
    BadBoard,     // board number out of range
    BadPort,      // port number out of range or of the wrong direction
    Io,           // the transfer failed (unplugged, connection lost, reply missing)
    Unsupported,  // the hardware cannot do what was asked
    Config,       // the card spec or the backend's settings are wrong
};

struct BackendError {
    BackendErrorKind kind = BackendErrorKind::None;
    // The driver result code to report; 0 lets the adapter derive it from kind.
    std::int16_t driverCode = 0;
    // One line in English for the log: what failed and why, naming the device.
    std::string text;
    // Optional French sentence for the operator (what to do), shown after the
    // driver's own message; empty when the driver message says enough.
    std::string operatorHint;

    bool ok() const { return kind == BackendErrorKind::None && driverCode == 0; }
    static BackendError Ok() { return {}; }
};

// One board as the window shows it: ports of one direction each, every port
// with the same number of channels.
struct BoardDescription {
    std::string model;  // shown in the board list; at most 19 characters are kept
    int inputPorts = 0;
    int outputPorts = 0;
    int inOutPorts = 0;
    int channelsPerPort = 0;
    // The backend's result for describing this board (a board listed but not
    // describable keeps its place in the list).
    BackendError describeResult;
};

class CardBackend {
  public:
    virtual ~CardBackend() = default;
    CardBackend() = default;
    CardBackend(const CardBackend&) = delete;
    CardBackend& operator=(const CardBackend&) = delete;

    // The backend's name as a card spec starts ("sim", "gpio", "modbus-tcp").
    virtual std::string name() const = 0;

    // Finds and opens the boards. On failure nothing stays held.
    virtual BackendError open() = 0;
    // Releases everything; harmless when not open.
    virtual void close() = 0;
    // The boards found by the last successful open(), in board number order.
    virtual std::vector<BoardDescription> boards() const = 0;
    // One board's description, as the driver's per-board information call asks
    // for it. The default takes it from boards(): BadBoard outside the list
    // (a backend that is not open has none), else the board's describeResult.
    // A backend overrides it to say NotOpen before open() or to describe a
    // board afresh.
    virtual BackendError describeBoard(int board, BoardDescription& description) {
        const std::vector<BoardDescription> all = boards();
        if (board < 0 || static_cast<std::size_t>(board) >= all.size()) {
            return {
                BackendErrorKind::BadBoard, 0, name() + ": no board " + std::to_string(board), {}};
        }
        description = all[static_cast<std::size_t>(board)];
        return description.describeResult;
    }

    // Sets which in/out ports are outputs: bit p of outputMask for port p.
    virtual BackendError setDirections(int board, std::uint32_t outputMask) = 0;
    // The word of an input port: channel i in bit i.
    virtual BackendError readPort(int board, int port, std::uint32_t& word) = 0;
    // Sets an output port from a word: channel i from bit i, all in one request.
    virtual BackendError writePort(int board, int port, std::uint32_t word) = 0;

    // What the hardware reads back of an output port (CardDriver.h). A
    // backend that can read its outputs back checks after each write it makes
    // and keeps the result; the default cannot. Bounded like readPort.
    virtual OutputFeedback outputFeedback(int board, int port) const {
        (void)board;
        (void)port;
        return {};
    }

    // Reactive mode: the program asks to be told when the inputs may have
    // changed, so that it reads them at once instead of at its next tick.
    // A wake-up is a hint, never a value: the program then reads the levels
    // with readPort, so a lost or extra wake-up costs at most one tick.
    // wake may be called from any thread of the backend, at any time between
    // this call and the next setInputWake or close(); it only posts (it never
    // runs the program's code in place) and must not be called with a lock
    // held that readPort or writePort take. An empty function stops the calls:
    // once setInputWake returns, the previous function is never called again.
    // Survives close()/open() only if set again. Returns false when the
    // backend cannot tell (the default): the program keeps reading at its tick.
    // Taken by value: the overrides that keep it move from it.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    virtual bool setInputWake(std::function<void()> wake) {
        (void)wake;
        return false;
    }
};

// How the program's factory knows a backend: the card spec "NAME" or
// "NAME:ARGS" picks the entry of that name and hands it ARGS.
struct BackendEntry {
    const char* name;
    // One line for --help: the card spec's syntax and what it drives.
    const char* syntax;
    // A backend for ARGS, not yet opened; null with a one-line error naming
    // the bad part of ARGS.
    std::unique_ptr<CardBackend> (*create)(std::string_view args, std::string& error);
    // Text lines for --list-cards: every board this backend can find (ARGS may
    // be empty; a configured module is probed). Never longer than 5 s.
    std::vector<std::string> (*listCards)(std::string_view args);
};

}  // namespace bv5

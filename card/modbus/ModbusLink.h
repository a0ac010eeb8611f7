#pragma once
// One connection to a Modbus module, over TCP or a serial line (RTU), used by
// one thread at a time (the backend's worker, or the caller of --list-cards).
//
// libmodbus opens the transport (the serial line with its speed, framing and
// RS-485 mode) and frames each request (the TCP header or the RTU checksum).
// The reply is read here, in one wait bounded by a total deadline: libmodbus's
// own reads bound each byte, so a module that trickles its answer a byte at a
// time would hold them for minutes, and they cannot be interrupted. Every
// wait also watches a stop signal, so that closing never waits on the module.
// Each reply is checked against its request (transaction id and protocol on
// TCP, checksum on RTU, then unit, function code, lengths and the echo of a
// write); a mismatch is an error of that request.

#include <modbus/modbus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ModbusSpec.h"

namespace bv5::modbus {

using Clock = std::chrono::steady_clock;

// Ends the waits of a link from another thread: an eventfd that every wait
// watches besides the transport.
class StopSignal {
  public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    void raise();
    void clear();
    bool raised() const;
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

class BoundedResolver;

class ModbusLink {
  public:
    // stop may be null (a probe that no one interrupts).
    ModbusLink(const ModbusSpec& spec, const StopSignal* stop);
    ~ModbusLink();
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    // Opens the transport within the card spec's timeout= (milliseconds).
    // configError is set when retrying cannot help (the driver refuses
    // RS-485 mode).
    bool connect(std::string& why, bool& configError, bool& permission);
    void close();
    bool connected() const { return fd_ >= 0; }

    // A stop signal raised during a wait makes the request fail with
    // stopped() true; honourStop(false) lets a last write finish.
    void honourStop(bool honour) { honourStop_ = honour; }
    bool stopped() const { return stopped_; }

    // The inputs as a word, or the outputs read back when the port has no
    // inputs (how a module of outputs only is polled).
    bool poll(std::uint32_t& word, Clock::time_point deadline, std::string& why);
    // The output word, in one request: all coils (function 15) or the register
    // (function 6). A module that refuses function 15 gets coil by coil
    // (function 5) from then on, only the coils that change unless every is
    // set (a rewrite of the whole word).
    bool writeOutputs(std::uint32_t word, Clock::time_point deadline, std::string& why,
                      bool every = false);
    // The outputs as the module reads them back: the coils (function 1) or the
    // output register (function 3), masked to the output channels. refused
    // is set when the module answered with an exception (it cannot be asked);
    // the link stays usable then.
    bool readBackOutputs(std::uint32_t& word, Clock::time_point deadline, std::string& why,
                         bool& refused);
    bool singleCoilWrites() const { return singleCoilWrites_; }

    // The bytes one poll and one output write put on the line, request and
    // reply together: what a serial line's speed turns into wire time.
    int pollWireBytes() const;
    int writeWireBytes() const;

  private:
    using Bytes = std::vector<std::uint8_t>;

    bool connectTcp(std::string& why);
    bool connectRtu(std::string& why, bool& configError, bool& permission);
    // Sends unit + pdu and reads the reply's PDU (function code first).
    bool transact(const Bytes& pdu, Bytes& reply, Clock::time_point deadline, std::string& why);
    bool readReplyTcp(Bytes& reply, int& unit, Clock::time_point deadline, std::string& why);
    bool readReplyRtu(Bytes& reply, int& unit, Clock::time_point deadline, std::string& why);
    // Reads exactly count more bytes into frame; got counts what arrived of
    // the whole reply, for the error text.
    bool readExact(Bytes& frame, std::size_t count, Clock::time_point deadline, std::string& why);
    bool readBits(int function, int address, int count, std::uint32_t& word,
                  Clock::time_point deadline, std::string& why);
    bool readRegister(int function, int address, std::uint16_t& value, Clock::time_point deadline,
                      std::string& why);
    bool write(const Bytes& pdu, Clock::time_point deadline, std::string& why);

    const ModbusSpec& spec_;
    const StopSignal* stop_;
    std::unique_ptr<BoundedResolver> resolver_;
    modbus_t* ctx_ = nullptr;
    int fd_ = -1;
    bool honourStop_ = true;
    bool stopped_ = false;
    bool singleCoilWrites_ = false;
    bool exceptionReply_ = false;  // the last request was answered with an exception
    std::uint32_t lastCoils_ = 0;
    bool haveLastCoils_ = false;
    Clock::time_point requestStart_;
};

}  // namespace bv5::modbus

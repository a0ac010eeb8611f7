#pragma once
// The digital I/O card driver: six calls, each returning a 16-bit result code
// (0 = success). Board and port numbers are positions from 0. Channel i of a
// port is bit i of a 32-bit value.
//
// Resource contract: a driver holds nothing open before Ixud_DriverInit and
// releases what it holds in Ixud_DriverClose.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace bv5 {

// Device record: 64 bytes filled by the driver and never read by the program.
struct DeviceInfoRecord {
    std::array<std::uint8_t, 64> bytes{};
};

// Card record: 52 bytes filled by the driver. The program reads four 16-bit
// signed little-endian fields from it.
struct CardInfoRecord {
    static constexpr int kInputPortsOffset = 16;
    static constexpr int kOutputPortsOffset = 18;
    static constexpr int kInOutPortsOffset = 20;
    static constexpr int kPortChannelsOffset = 22;

    std::array<std::uint8_t, 52> bytes{};

    std::int16_t field(int offset) const {
        const auto lo = static_cast<std::uint16_t>(bytes[static_cast<std::size_t>(offset)]);
        const auto hi = static_cast<std::uint16_t>(bytes[static_cast<std::size_t>(offset) + 1]);
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    void setField(int offset, std::int16_t value) {
        const auto u = static_cast<std::uint16_t>(value);
        bytes[static_cast<std::size_t>(offset)] = static_cast<std::uint8_t>(u & 0xFF);
        bytes[static_cast<std::size_t>(offset) + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    std::int16_t InputPorts() const { return field(kInputPortsOffset); }
    std::int16_t OutputPorts() const { return field(kOutputPortsOffset); }
    std::int16_t InOutPorts() const { return field(kInOutPortsOffset); }
    std::int16_t PortChannels() const { return field(kPortChannelsOffset); }
};

// What the hardware reads back of an output port, where it can: a backend that
// can checks after each write (a worker after its own write) and keeps what it
// read. A card that cannot read its outputs back says so (supported false)
// rather than claim success.
struct OutputFeedback {
    bool supported = false;
    bool known = false;            // a read back was made after the last write
    std::uint32_t readBack = 0;    // the word read back
    std::uint32_t written = 0;     // the word that was written before it
    std::uint64_t mismatches = 0;  // read backs that differed from the word written
};

// The model name buffer: 20 one-byte characters, the name ended by a NUL.
using ModelNameBuffer = std::array<char, 20>;

class CardDriver {
  public:
    virtual ~CardDriver() = default;

    // Receives the number of boards found.
    virtual std::int16_t Ixud_DriverInit(std::int16_t& totalBoards) = 0;
    // Fills both records and the model name of the board.
    virtual std::int16_t Ixud_GetCardInfo(std::int16_t board, DeviceInfoRecord& devInfo,
                                          CardInfoRecord& cardInfo, ModelNameBuffer& name) = 0;
    // Sets the port directions: the mask holds the bits of the output ports.
    virtual std::int16_t Ixud_SetDIOModes32(std::int16_t board, std::uint32_t mask) = 0;
    // Fills the two 32-bit values with the port's channels.
    virtual std::int16_t Ixud_ReadDI32(std::int16_t board, std::int16_t port, std::uint32_t& value,
                                       std::uint32_t& value2) = 0;
    // Writes the port's channels from the first value.
    virtual std::int16_t Ixud_WriteDO32(std::int16_t board, std::int16_t port, std::uint32_t value,
                                        std::uint32_t value2) = 0;
    // Releases the driver. The program ignores its result.
    virtual std::int16_t Ixud_DriverClose() = 0;

    // What the operator can do about the last call's failure, in French (one
    // sentence); empty when the driver's own message says enough.
    virtual std::string operatorHint() const { return {}; }

    // What the card reads back of an output port (see OutputFeedback).
    virtual OutputFeedback outputFeedback(std::int16_t board, std::int16_t port) const {
        (void)board;
        (void)port;
        return {};
    }

    // The text of the last failure of a call, for the status (empty when
    // the card has nothing to add to its code).
    virtual std::string lastErrorText() const { return {}; }

    // The kind of card, as a card spec starts ("sim", "gpio", "modbus-tcp",
    // "modbus-rtu"); empty when the driver does not say.
    virtual std::string backendName() const { return {}; }

    // Reactive mode: wake is called, from any thread, when the inputs may have
    // changed (see CardBackend::setInputWake); it only posts. False when the
    // card cannot tell, and the program reads at its tick alone.
    // Taken by value: the overrides that keep it move from it.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    virtual bool setInputWake(std::function<void()> wake) {
        (void)wake;
        return false;
    }
};

}  // namespace bv5

#pragma once
// The text after "modbus-tcp:" in a card spec: where the module is and where
// its inputs and outputs sit in the Modbus address space.
//
//   HOST[:PORT][,key=value]...
//
//   unit=N          unit id the module answers to (0 to 247 or 255; default 1)
//   in=di:ADDR      inputs are discrete inputs from ADDR (default di:0)
//   in=ir:ADDR      inputs are the bits of input register ADDR
//   in=hr:ADDR      inputs are the bits of holding register ADDR
//   in-count=N      input channels, 0 to 16 (default 16)
//   out=coil:ADDR   outputs are coils from ADDR (default coil:0)
//   out=hr:ADDR     outputs are the bits of holding register ADDR, one write
//   out-count=N     output channels, 0 to 16 (default 16)
//   timeout=MS      response and connect timeout, 20 to 2000 ms (default 500)
//
// HOST is a name, an IPv4 address or an IPv6 address in brackets; PORT
// defaults to 502. Numbers are decimal or 0x-prefixed hexadecimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bv5 {

struct ModbusSpec {
    enum class InputArea { DiscreteInputs, InputRegister, HoldingRegister };
    enum class OutputArea { Coils, HoldingRegister };

    std::string host;
    std::uint16_t port = 502;
    int unit = 1;
    InputArea inputArea = InputArea::DiscreteInputs;
    int inputAddress = 0;
    int inputCount = 16;
    OutputArea outputArea = OutputArea::Coils;
    int outputAddress = 0;
    int outputCount = 16;
    int timeoutMs = 500;

    // "HOST:PORT unit N": how log lines and --list-cards name the module.
    std::string endpoint() const;
    // "16 discrete inputs from 0, 16 coils from 0": the layout in words.
    std::string layout() const;
};

// The card spec for ARGS, or nothing with a one-line error naming the bad part.
std::optional<ModbusSpec> ParseModbusSpec(std::string_view args, std::string& error);

}  // namespace bv5

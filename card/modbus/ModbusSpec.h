#pragma once
// The text after "modbus-tcp:" or "modbus-rtu:" in a card spec: where the
// module is, how the line is set, and where its inputs and outputs sit in the
// Modbus address space.
//
//   modbus-tcp:HOST[:PORT][,key=value]...
//   modbus-rtu:DEVICE[,key=value]...
//
// Keys of both:
//   unit=N          unit id the module answers to (default 1; TCP 0 to 247 or
//                   255, RTU 1 to 247: 0 is the broadcast address, never answered)
//   in=di:ADDR      inputs are discrete inputs from ADDR (default di:0)
//   in=ir:ADDR      inputs are the bits of input register ADDR
//   in=hr:ADDR      inputs are the bits of holding register ADDR
//   in-count=N      input channels, 0 to 16 (default 16)
//   out=coil:ADDR   outputs are coils from ADDR (default coil:0)
//   out=hr:ADDR     outputs are the bits of holding register ADDR, one write
//   out-count=N     output channels, 0 to 16 (default 16)
//   timeout=MS      the whole reply's deadline (and the connection's), 20 to
//                   2000 ms (default 500)
//   poll=MS         input poll interval, 1 to 1000 ms (default 50)
//   refresh=MS      writes the output word again every MS ms, changed or not,
//                   10 to 600000 ms (default off), for a module whose own
//                   watchdog switches its outputs off when they are not written
// Keys of modbus-rtu only:
//   baud=N          line speed (default 9600), one of kBaudRates
//   parity=N|E|O    none, even or odd (default N)
//   data=8          data bits: Modbus RTU frames are 8-bit
//   stop=1|2        stop bits (default 1)
//   rs485           asks the serial driver for RS-485 mode
//
// HOST is a name, an IPv4 address or an IPv6 address in brackets; PORT
// defaults to 502. DEVICE is a path; /dev/serial/by-id/... names a USB adapter
// by its serial number, a name that stays when it is plugged into another port
// or comes back as another ttyUSBn. Numbers are decimal or 0x-prefixed
// hexadecimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bv5 {

struct ModbusSpec {
    enum class Transport { Tcp, Rtu };
    enum class InputArea { DiscreteInputs, InputRegister, HoldingRegister };
    enum class OutputArea { Coils, HoldingRegister };

    Transport transport = Transport::Tcp;
    // TCP
    std::string host;
    std::uint16_t port = 502;
    // RTU
    std::string device;
    int baud = 9600;
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;
    bool rs485 = false;
    // Both
    int unit = 1;
    InputArea inputArea = InputArea::DiscreteInputs;
    int inputAddress = 0;
    int inputCount = 16;
    OutputArea outputArea = OutputArea::Coils;
    int outputAddress = 0;
    int outputCount = 16;
    int timeoutMs = 500;
    int pollMs = 50;
    int refreshMs = 0;  // 0: the outputs are written only when they change

    // "modbus-tcp" or "modbus-rtu".
    const char* backendName() const;
    // "HOST:PORT unit N" or "DEVICE 9600 8N1 unit N": how log lines and
    // --list-cards name the module.
    std::string endpoint() const;
    // "16 discrete inputs from 0, 16 coils from 0": the layout in words.
    std::string layout() const;
    // The time one character takes on the serial line (start, data, parity
    // and stop bits at the baud rate), in microseconds; 0 for TCP.
    double characterMicroseconds() const;
};

// The baud rates a modbus-rtu spec takes (those the serial drivers know).
inline constexpr int kBaudRates[] = {1200,  2400,   4800,   9600,   19200, 38400,
                                     57600, 115200, 230400, 460800, 921600};

// The card spec for ARGS, or nothing with a one-line error naming the bad part.
std::optional<ModbusSpec> ParseModbusSpec(std::string_view args, std::string& error);
std::optional<ModbusSpec> ParseModbusRtuSpec(std::string_view args, std::string& error);

}  // namespace bv5

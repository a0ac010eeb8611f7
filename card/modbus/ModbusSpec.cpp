/*
 * Turns the text after the backend name in a card spec into a ModbusSpec, or into one error line
 * that names the first bad part. The text is split at commas. The first part is the TCP host with
 * an optional port, or the serial device. ParseKeys hands each later part to ParseKey and then
 * checks counts and addresses against each other. The spec starts from the struct's defaults and
 * each key assigns its field, so a key given twice keeps its last value. The ModbusSpec members
 * format a parsed spec back into text for logs and listings, and give the time one serial
 * character takes.
 */
#include "ModbusSpec.h"

#include <charconv>
#include <vector>

namespace bv5 {

namespace {

// The key lists that the unknown-key and missing-equals errors show, one per transport, matching
// the keys ParseKey accepts for each.
constexpr const char* kTcpKeys = "unit, in, in-count, out, out-count, timeout, poll, refresh";
constexpr const char* kRtuKeys =
    "baud, parity, data, stop, rs485, unit, in, in-count, out, out-count, timeout, poll, "
    "refresh";

// Returns at least one part, so callers may take parts.front() without a size check: an empty text
// gives one empty part, and "a,,b" gives "a", "", "b". The last part runs to the end because find
// returned npos and substr clamps the length.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// A decimal or 0x-prefixed hexadecimal number within [low, high].
bool ParseNumber(std::string_view text, long low, long high, long& value) {
    int base = 10;
    // The prefix is stripped here because from_chars does not accept "0x". Requiring size > 2
    // leaves a bare "0x" in base 10, where it fails on the 'x'. "0x1F" becomes "1F" in base 16,
    // giving 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // A text that was only the prefix, or empty, has no digits to parse.
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be consumed, so "12ms" fails on its trailing letters. The range is
    // tested after parsing, so "-1" parses but falls below every low the callers pass.
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

std::string Quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

bool ParseHostPort(std::string_view text, ModbusSpec& spec, std::string& error) {
    std::string_view host = text;
    std::string_view port;
    // A bracketed host is an IPv6 literal: "[::1]:1502" gives host "::1" and port "1502", and
    // "[::1]" alone leaves the port at its default.
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            error = "modbus-tcp: unclosed '[' in host " + Quoted(text);
            return false;
        }
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                error = "modbus-tcp: expected ':PORT' after " + Quoted(text.substr(0, close + 1));
                return false;
            }
            port = rest.substr(1);
            if (port.empty()) {
                error = "modbus-tcp: empty port in " + Quoted(text);
                return false;
            }
        }
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        // An unbracketed text splits at its first colon. A bare "::1" splits into an empty host
        // and the port ":1", and the second-colon test turns that into the bracket hint before the
        // empty-host test is reached.
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.find(':') != std::string_view::npos) {
            error = "modbus-tcp: bad host " + Quoted(text) + " (an IPv6 address goes in brackets)";
            return false;
        }
        if (port.empty()) {
            error = "modbus-tcp: empty port in " + Quoted(text);
            return false;
        }
    }
    if (host.empty()) {
        error = "modbus-tcp: no host (modbus-tcp:HOST[:PORT],key=value,...)";
        return false;
    }
    // The host is stored before the port is checked; on a bad port the caller drops the whole spec
    // anyway.
    spec.host = std::string(host);
    // With no port given, the struct's default of 502 stays.
    if (!port.empty()) {
        long value = 0;
        if (!ParseNumber(port, 1, 65535, value)) {
            error = "modbus-tcp: bad port " + Quoted(port) + " (1 to 65535)";
            return false;
        }
        spec.port = static_cast<std::uint16_t>(value);
    }
    return true;
}

// "KIND:ADDR" for in= and out=.
bool ParseArea(const char* prefix, std::string_view key, std::string_view value,
               std::string_view& kind, int& address, std::string& error, const char* kinds) {
    // Only the number after the first colon is checked here. The kind before it is handed back for
    // the caller to match, so "di:0x20" gives kind "di" and address 32, while "xy:5" passes here
    // and is refused by ParseKey.
    const std::size_t colon = value.find(':');
    long number = 0;
    if (colon == std::string_view::npos ||
        !ParseNumber(value.substr(colon + 1), 0, 65535, number)) {
        error = std::string(prefix) + ": bad " + std::string(key) + "=" + std::string(value) +
                " (" + kinds + ", ADDR 0 to 65535)";
        return false;
    }
    kind = value.substr(0, colon);
    address = static_cast<int>(number);
    return true;
}

// The keys both transports share, and those of the serial line. Returns false
// with the error set when the key is known but its value is bad; sets known
// to false for a key neither knows.
bool ParseKey(ModbusSpec& spec, std::string_view part, std::string_view key, std::string_view value,
              bool& known, std::string& error) {
    const char* prefix = spec.backendName();
    const bool rtu = spec.transport == ModbusSpec::Transport::Rtu;
    long number = 0;
    // Each range error quotes the whole key=value part as typed, e.g. "modbus-tcp: bad poll=0 (1
    // to 1000 ms)", and returns false so a branch can return it directly.
    const auto bad = [&](const char* range) {
        error = std::string(prefix) + ": bad " + std::string(part) + " (" + range + ")";
        return false;
    };
    // Stays true unless the final else clears it. An RTU-only key on a TCP spec fails the rtu
    // guards and reaches that else, so "baud=9600" on modbus-tcp is reported as an unknown key,
    // not a bad value.
    known = true;
    // On TCP, 248 to 254 parse within 0 to 255 but are turned away by the second test, while 255
    // passes it.
    if (key == "unit") {
        if (rtu) {
            // 0 is the broadcast address, which no module answers.
            if (!ParseNumber(value, 1, 247, number)) return bad("1 to 247");
        } else if (!ParseNumber(value, 0, 255, number) || (number > 247 && number != 255)) {
            // Modbus TCP takes units 0 to 247, and 255 for "the module itself".
            return bad("0 to 247, or 255");
        }
        spec.unit = static_cast<int>(number);
    } else if (key == "in-count") {
        // The cap of 16 matches the 16-entry bit buffers and the 16-bit register that the backend
        // reads.
        if (!ParseNumber(value, 0, 16, number)) return bad("0 to 16");
        spec.inputCount = static_cast<int>(number);
    } else if (key == "out-count") {
        if (!ParseNumber(value, 0, 16, number)) return bad("0 to 16");
        spec.outputCount = static_cast<int>(number);
    } else if (key == "timeout") {
        if (!ParseNumber(value, 20, 2000, number)) return bad("20 to 2000 ms");
        spec.timeoutMs = static_cast<int>(number);
    } else if (key == "poll") {
        if (!ParseNumber(value, 1, 1000, number)) return bad("1 to 1000 ms");
        spec.pollMs = static_cast<int>(number);
    } else if (key == "refresh") {
        if (!ParseNumber(value, 10, 600000, number)) return bad("10 to 600000 ms");
        spec.refreshMs = static_cast<int>(number);
    } else if (key == "in") {
        std::string_view kind;
        const char* kinds = "di:ADDR, ir:ADDR or hr:ADDR";
        // ParseArea writes the address into the spec before the kind is matched; a bad kind still
        // fails the whole parse.
        if (!ParseArea(prefix, key, value, kind, spec.inputAddress, error, kinds)) return false;
        if (kind == "di") {
            spec.inputArea = ModbusSpec::InputArea::DiscreteInputs;
        } else if (kind == "ir") {
            spec.inputArea = ModbusSpec::InputArea::InputRegister;
        } else if (kind == "hr") {
            spec.inputArea = ModbusSpec::InputArea::HoldingRegister;
        } else {
            return bad(kinds);
        }
    } else if (key == "out") {
        std::string_view kind;
        const char* kinds = "coil:ADDR or hr:ADDR";
        if (!ParseArea(prefix, key, value, kind, spec.outputAddress, error, kinds)) return false;
        if (kind == "coil") {
            spec.outputArea = ModbusSpec::OutputArea::Coils;
        } else if (kind == "hr") {
            spec.outputArea = ModbusSpec::OutputArea::HoldingRegister;
        } else {
            return bad(kinds);
        }
    } else if (rtu && key == "baud") {
        bool listed = false;
        // The wide range only bounds the parse, and kBaudRates decides: 14400 parses but is
        // refused.
        if (ParseNumber(value, 1, 10000000, number)) {
            for (const int rate : kBaudRates) listed = listed || rate == number;
        }
        if (!listed) {
            return bad(
                "1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800 or "
                "921600");
        }
        spec.baud = static_cast<int>(number);
    } else if (rtu && key == "parity") {
        // Exactly one character, N, E or O, in either case.
        if (value.size() != 1 || std::string_view("NEOneo").find(value[0]) == std::string::npos) {
            return bad("N, E or O");
        }
        // Clearing bit 0x20 turns ASCII 'e' into 'E' and leaves upper-case letters unchanged.
        spec.parity = static_cast<char>(value[0] & ~0x20);  // upper case
    } else if (rtu && key == "data") {
        // Only 8 is accepted; the key exists so that a spec may state it.
        if (!ParseNumber(value, 8, 8, number)) return bad("Modbus RTU frames have 8 data bits");
        spec.dataBits = 8;
    } else if (rtu && key == "stop") {
        if (!ParseNumber(value, 1, 2, number)) return bad("1 or 2");
        spec.stopBits = static_cast<int>(number);
    } else {
        known = false;
    }
    return true;
}

// Everything after the host or device: the keys, then the checks across them.
std::optional<ModbusSpec> ParseKeys(ModbusSpec spec, const std::vector<std::string_view>& parts,
                                    std::string& error) {
    const std::string prefix = spec.backendName();
    const bool rtu = spec.transport == ModbusSpec::Transport::Rtu;
    const char* keys = rtu ? kRtuKeys : kTcpKeys;
    // Part 0, the host or the device, has already been handled by the caller.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        // The bare flag is recognised only for RTU. On TCP, "rs485" has no '=' and gets the
        // key=value error below.
        if (rtu && part == "rs485") {
            spec.rs485 = true;
            continue;
        }
        const std::size_t equals = part.find('=');
        if (equals == std::string_view::npos) {
            error = prefix + ": expected key=value, got " + Quoted(part) + " (keys: " + keys + ")";
            return std::nullopt;
        }
        bool known = false;
        // A false return means a known key with a bad value, with error already set. A true return
        // with known false is left to the next test.
        if (!ParseKey(spec, part, part.substr(0, equals), part.substr(equals + 1), known, error)) {
            return std::nullopt;
        }
        if (!known) {
            error = prefix + ": unknown key " + Quoted(part.substr(0, equals)) + " (keys: " + keys +
                    ")";
            return std::nullopt;
        }
    }
    // Both counts at 0 would give a board with no port at all.
    if (spec.inputCount == 0 && spec.outputCount == 0) {
        error = prefix + ": in-count=0 and out-count=0 leave no channel";
        return std::nullopt;
    }
    // Only bit areas can run past the address space, because a register area reads a single
    // register. So in=ir:65535 passes, while di:65530 with in-count=16 sums to 65546 and is
    // refused.
    const bool bitArea = spec.inputArea == ModbusSpec::InputArea::DiscreteInputs;
    if (bitArea && spec.inputAddress + spec.inputCount > 65536) {
        error = prefix + ": discrete inputs run past address 65535";
        return std::nullopt;
    }
    if (spec.outputArea == ModbusSpec::OutputArea::Coils &&
        spec.outputAddress + spec.outputCount > 65536) {
        error = prefix + ": coils run past address 65535";
        return std::nullopt;
    }
    return spec;
}

}  // namespace

const char* ModbusSpec::backendName() const {
    return transport == Transport::Rtu ? "modbus-rtu" : "modbus-tcp";
}

std::string ModbusSpec::endpoint() const {
    if (transport == Transport::Rtu) {
        return device + " " + std::to_string(baud) + " " + std::to_string(dataBits) + parity +
               std::to_string(stopBits) + (rs485 ? " RS-485" : "") + " unit " +
               std::to_string(unit);
    }
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + " unit " +
           std::to_string(unit);
}

double ModbusSpec::characterMicroseconds() const {
    if (transport != Transport::Rtu) return 0.0;
    // Start bit, data bits, a parity bit unless parity is N, then stop bits. 9600 8N1 gives 10
    // bits, 10 * 1e6 / 9600 ≈ 1041.7 µs; 8E1 gives 11 bits, about 1145.8 µs.
    const int bits = 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits;
    return bits * 1e6 / baud;
}

std::string ModbusSpec::layout() const {
    std::string text = std::to_string(inputCount);
    switch (inputArea) {
        case InputArea::DiscreteInputs:
            text += " discrete inputs from " + std::to_string(inputAddress);
            break;
        case InputArea::InputRegister:
            text += " inputs in input register " + std::to_string(inputAddress);
            break;
        case InputArea::HoldingRegister:
            text += " inputs in holding register " + std::to_string(inputAddress);
            break;
    }
    text += ", " + std::to_string(outputCount);
    if (outputArea == OutputArea::Coils) {
        text += " coils from " + std::to_string(outputAddress);
    } else {
        text += " outputs in holding register " + std::to_string(outputAddress);
    }
    return text;
}

std::optional<ModbusSpec> ParseModbusSpec(std::string_view args, std::string& error) {
    ModbusSpec spec;
    const std::vector<std::string_view> parts = Split(args, ',');
    // The first part may be empty ("" or ",unit=2"), which ParseHostPort reports as no host.
    if (!ParseHostPort(parts.front(), spec, error)) return std::nullopt;
    return ParseKeys(std::move(spec), parts, error);
}

std::optional<ModbusSpec> ParseModbusRtuSpec(std::string_view args, std::string& error) {
    ModbusSpec spec;
    spec.transport = ModbusSpec::Transport::Rtu;
    const std::vector<std::string_view> parts = Split(args, ',');
    const std::string_view device = parts.front();
    if (device.empty()) {
        error =
            "modbus-rtu: no device (modbus-rtu:DEVICE,key=value,..., e.g. "
            "modbus-rtu:/dev/serial/by-id/usb-...,baud=9600)";
        return std::nullopt;
    }
    // A first part holding '=' means the device was left out and a key came first, as in
    // "baud=9600,unit=2".
    if (device.find('=') != std::string_view::npos) {
        error = "modbus-rtu: the device comes first, got " + Quoted(device);
        return std::nullopt;
    }
    spec.device = std::string(device);
    return ParseKeys(std::move(spec), parts, error);
}

}  // namespace bv5

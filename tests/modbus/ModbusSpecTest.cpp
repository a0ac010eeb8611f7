// The card spec of both Modbus backends: what "modbus-tcp:" and "modbus-rtu:"
// read, their defaults, and one line naming the bad part of any text they
// refuse. No module is needed.

#include <gtest/gtest.h>

#include <string>

#include "ModbusBackend.h"
#include "ModbusSpec.h"

using bv5::ModbusSpec;

// A bare host must take every default: port 502, unit 1, 16 discrete inputs and 16 coils from
// address 0, and a 500 ms timeout; the specs below change these one key at a time.
TEST(ModbusSpecTest, ReadsTheLayoutsAndDefaults) {
    std::string error;
    const auto plain = bv5::ParseModbusSpec("10.0.0.7", error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->host, "10.0.0.7");
    EXPECT_EQ(plain->port, 502);
    EXPECT_EQ(plain->unit, 1);
    EXPECT_EQ(plain->layout(), "16 discrete inputs from 0, 16 coils from 0");
    EXPECT_EQ(plain->timeoutMs, 500);

    // Register areas, a hexadecimal address and counts below 16 are all given here, so each field
    // is checked apart from its default.
    const auto regs = bv5::ParseModbusSpec(
        "io-module.local:1502,unit=3,in=hr:0x10,in-count=8,out=hr:17,out-count=12,timeout=250",
        error);
    ASSERT_TRUE(regs) << error;
    EXPECT_EQ(regs->host, "io-module.local");
    EXPECT_EQ(regs->port, 1502);
    EXPECT_EQ(regs->unit, 3);
    EXPECT_EQ(regs->inputArea, ModbusSpec::InputArea::HoldingRegister);
    // in=hr:0x10 reads as 16, so addresses accept hex as well as decimal (out=hr:17 gives 17).
    EXPECT_EQ(regs->inputAddress, 16);
    EXPECT_EQ(regs->inputCount, 8);
    EXPECT_EQ(regs->outputArea, ModbusSpec::OutputArea::HoldingRegister);
    EXPECT_EQ(regs->outputAddress, 17);
    EXPECT_EQ(regs->outputCount, 12);
    EXPECT_EQ(regs->timeoutMs, 250);
    // Without refresh= the field stays 0.
    EXPECT_EQ(regs->refreshMs, 0) << "refresh= is opt-in";

    const auto refreshed = bv5::ParseModbusSpec("10.0.0.7,refresh=1000", error);
    ASSERT_TRUE(refreshed) << error;
    EXPECT_EQ(refreshed->refreshMs, 1000);

    // The host is stored without its brackets; endpoint() puts them back before the port, and the
    // unit shows even at its default of 1.
    const auto v6 = bv5::ParseModbusSpec("[fd00::5]:5020,in=ir:1,out=coil:8", error);
    ASSERT_TRUE(v6) << error;
    EXPECT_EQ(v6->host, "fd00::5");
    EXPECT_EQ(v6->endpoint(), "[fd00::5]:5020 unit 1");
    // With an input register as the input area, the layout names one register for the 16 inputs
    // instead of a count from an address.
    EXPECT_EQ(v6->layout(), "16 inputs in input register 1, 16 coils from 8");
}

TEST(ModbusSpecTest, ReadsTheLineAndTheLayout) {
    std::string error;
    const auto plain = bv5::ParseModbusRtuSpec("/dev/ttyUSB0", error);
    ASSERT_TRUE(plain) << error;
    // The RTU parser marks its result with the Rtu transport, which endpoint() and layout() read
    // to choose their wording.
    EXPECT_EQ(plain->transport, ModbusSpec::Transport::Rtu);
    EXPECT_EQ(plain->device, "/dev/ttyUSB0");
    EXPECT_EQ(plain->endpoint(), "/dev/ttyUSB0 9600 8N1 unit 1");
    EXPECT_EQ(plain->layout(), "16 discrete inputs from 0, 16 coils from 0");
    // The serial defaults are 9600 baud, 8N1, a 50 ms poll and RS-485 off.
    EXPECT_EQ(plain->pollMs, 50);
    EXPECT_FALSE(plain->rs485);
    // 10 bits a character at 9600 baud.
    EXPECT_NEAR(plain->characterMicroseconds(), 1041.7, 0.1);

    const auto full = bv5::ParseModbusRtuSpec(
        "/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0,baud=19200,parity=e,data=8,stop=2,"
        "unit=12,in=ir:0x10,in-count=8,out=hr:3,out-count=4,timeout=150,poll=10,rs485",
        error);
    ASSERT_TRUE(full) << error;
    EXPECT_EQ(full->device, "/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
    EXPECT_EQ(full->baud, 19200);
    // The lowercase parity=e is kept as the uppercase letter 'E'.
    EXPECT_EQ(full->parity, 'E');
    // With even parity and stop=2, a character takes 12 bits, so 12 / 19200 s gives the 625 µs
    // checked below.
    EXPECT_EQ(full->stopBits, 2);
    EXPECT_EQ(full->unit, 12);
    EXPECT_EQ(full->inputArea, ModbusSpec::InputArea::InputRegister);
    EXPECT_EQ(full->inputAddress, 16);
    EXPECT_EQ(full->outputArea, ModbusSpec::OutputArea::HoldingRegister);
    EXPECT_EQ(full->outputCount, 4);
    EXPECT_EQ(full->timeoutMs, 150);
    EXPECT_EQ(full->pollMs, 10);
    EXPECT_TRUE(full->rs485);
    // The endpoint shows data bits, parity letter and stop bits as one token ("8E2"); "RS-485"
    // appears only because rs485 is set.
    EXPECT_EQ(full->endpoint(),
              "/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0 19200 8E2 RS-485 unit 12");
    // 12 bits a character (start, 8 data, parity, 2 stop).
    EXPECT_NEAR(full->characterMicroseconds(), 625.0, 0.1);

    // poll= is a key of both transports.
    const auto tcp = bv5::ParseModbusSpec("10.0.0.7,poll=10", error);
    ASSERT_TRUE(tcp) << error;
    EXPECT_EQ(tcp->pollMs, 10);
}

// Each refused spec must quote the named part, fit on one line and begin with its scheme prefix.
TEST(ModbusSpecTest, NamesTheBadPartInOneLine) {
    constexpr auto kTcp = ModbusSpec::Transport::Tcp;
    constexpr auto kRtu = ModbusSpec::Transport::Rtu;
    struct Case {
        ModbusSpec::Transport transport;
        const char* args;
        const char* named;  // the error must quote this
    };
    // The limits come from the cases themselves: out=coil:65530 with the default 16 coils would
    // reach address 65545, and refresh must stay within 10 to 600000 ms for both transports.
    const Case cases[] = {
        {kTcp, "", "no host"},
        {kTcp, ":502", "no host"},
        {kTcp, "10.0.0.7:", "empty port"},
        {kTcp, "10.0.0.7:70000", "'70000'"},
        {kTcp, "10.0.0.7:5o2", "'5o2'"},
        {kTcp, "fd00::5", "brackets"},
        {kTcp, "[fd00::5", "unclosed"},
        {kTcp, "10.0.0.7,unit=248", "unit=248"},
        {kTcp, "10.0.0.7,unit=", "unit="},
        {kTcp, "10.0.0.7,in-count=17", "in-count=17"},
        {kTcp, "10.0.0.7,out-count=-1", "out-count=-1"},
        {kTcp, "10.0.0.7,timeout=5", "timeout=5"},
        {kTcp, "10.0.0.7,refresh=9", "bad refresh=9 (10 to 600000 ms)"},
        {kTcp, "10.0.0.7,refresh=600001", "bad refresh=600001 (10 to 600000 ms)"},
        {kTcp, "10.0.0.7,refresh=1s", "bad refresh=1s"},
        {kTcp, "10.0.0.7,refresh=", "bad refresh="},
        {kTcp, "10.0.0.7,in=coil:0", "in=coil:0"},
        {kTcp, "10.0.0.7,out=di:0", "out=di:0"},
        {kTcp, "10.0.0.7,in=di", "in=di"},
        {kTcp, "10.0.0.7,out=coil:65530", "past address 65535"},
        {kTcp, "10.0.0.7,in-count=0,out-count=0", "no channel"},
        {kTcp, "10.0.0.7,speed=9600", "'speed'"},
        {kTcp, "10.0.0.7,unit", "'unit'"},
        {kTcp, "10.0.0.7,baud=9600", "'baud'"},  // serial keys are no TCP keys
        {kRtu, "", "no device"},
        {kRtu, ",baud=9600", "no device"},
        {kRtu, "baud=9600", "the device comes first"},
        {kRtu, "/dev/ttyUSB0,baud=9601", "baud=9601"},
        {kRtu, "/dev/ttyUSB0,baud=fast", "baud=fast"},
        {kRtu, "/dev/ttyUSB0,parity=X", "parity=X"},
        {kRtu, "/dev/ttyUSB0,parity=", "parity="},
        {kRtu, "/dev/ttyUSB0,data=7", "8 data bits"},
        {kRtu, "/dev/ttyUSB0,stop=3", "stop=3"},
        {kRtu, "/dev/ttyUSB0,unit=0", "unit=0"},
        {kRtu, "/dev/ttyUSB0,unit=255", "unit=255"},
        {kRtu, "/dev/ttyUSB0,poll=0", "poll=0"},
        {kRtu, "/dev/ttyUSB0,poll=5000", "poll=5000"},
        {kRtu, "/dev/ttyUSB0,refresh=0", "bad refresh=0 (10 to 600000 ms)"},
        {kRtu, "/dev/ttyUSB0,in-count=17", "in-count=17"},
        {kRtu, "/dev/ttyUSB0,rs232", "'rs232'"},
        {kRtu, "/dev/ttyUSB0,speed=9600", "'speed'"},
    };
    for (const Case& c : cases) {
        const bool tcp = c.transport == kTcp;
        // The trace tags any failing expectation with the full spec, scheme included, as a user
        // would write it.
        SCOPED_TRACE(std::string(tcp ? "modbus-tcp:" : "modbus-rtu:") + c.args);
        std::string error;
        // Both parsers return a value that tests false on refusal and leave the reason in error.
        EXPECT_FALSE(tcp ? bv5::ParseModbusSpec(c.args, error)
                         : bv5::ParseModbusRtuSpec(c.args, error));
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // rfind from position 0 can only match at the start, so this checks that the message
        // begins with the scheme prefix.
        EXPECT_EQ(error.rfind(tcp ? "modbus-tcp: " : "modbus-rtu: ", 0), 0u) << error;
    }
    // The backend's factory entry refuses what the parser refuses.
    std::string error;
    // A backend created from this text would never reach a module, because the TCP factory entry
    // refuses the unknown key too.
    EXPECT_FALSE(bv5::kModbusTcpBackendEntry.create("10.0.0.7,speed=9600", error));
    EXPECT_NE(error.find("speed"), std::string::npos) << error;
}

#pragma once
// The line map of a GPIO card spec: which chip, which of its lines form the
// input port and the output port (channel 0 first), and how they are
// requested. Parsing needs no chip; Resolve then checks the map against the
// chip's line count and line names.
//
//   CHIP[,in=LINES][,out=LINES][,pull-up|pull-down|as-is][,in-active-low][,out-active-low]
//       [,debounce=MS]
//   LINES = ITEM[+ITEM...]   ITEM = OFFSET | FIRST-LAST (either order) | LINE_NAME
//
// CHIP is a path (/dev/gpiochip0), a chip name (gpiochip0) or a chip label.
// OFFSET is made of ASCII digits; a LINE_NAME is printable ASCII. Without
// in= and out= the ports are the chip's free lines in the directions the chip
// has set them (ChipLines), found when the chip is opened.
// Example, 16 contacts to ground read with pull-ups and 16 outputs:
//   gpiochip0,in=0-15,out=16-31,pull-up,in-active-low

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv5::gpio {

inline constexpr int kMaxPortLines = 16;

enum class Bias { AsIs, PullUp, PullDown };

// One line of a port: by offset on the chip, or by the kernel's line name.
struct LineRef {
    int offset = -1;   // -1 when named
    std::string name;  // empty when by offset

    bool operator==(const LineRef&) const = default;
};

struct GpioMap {
    std::string chip;
    std::vector<LineRef> inputs;   // channel i of the input port is inputs[i]
    std::vector<LineRef> outputs;  // channel i of the output port is outputs[i]
    Bias bias = Bias::AsIs;        // inputs only
    bool inputsActiveLow = false;
    bool outputsActiveLow = false;
    // How long a change of an input is held before the line's next change
    // is reported (0: every change at once).
    int debounceMs = 0;

    // No port given: the chip's own line directions decide (ChipLines).
    bool fromChip() const { return inputs.empty() && outputs.empty(); }
};

inline constexpr int kMaxDebounceMs = 1000;

// The map of ARGS, or nothing with a one-line error naming the bad part.
std::optional<GpioMap> ParseGpioMap(std::string_view args, std::string& error);

// The chip's offsets for both ports, in channel order.
struct ResolvedLines {
    std::vector<unsigned> inputs;
    std::vector<unsigned> outputs;
};

// Checks the map against a chip of lineCount lines whose line names are given
// by nameOf (empty for an unnamed line): every named line exists, every offset
// is on the chip and no line is used twice. Nothing with a one-line error.
std::optional<ResolvedLines> ResolveGpioMap(const GpioMap& map, unsigned lineCount,
                                            const std::function<std::string(unsigned)>& nameOf,
                                            std::string& error);

// What the chip says of one of its lines.
struct ChipLine {
    bool output = false;  // set as an output
    bool used = false;    // held by another program or a kernel driver
};

// The ports of a map without in= and out=: the free lines the chip has set as
// inputs form the input port, those set as outputs the output port, each in
// offset order and at most kMaxPortLines long. Nothing with a one-line error
// when no line is free.
std::optional<ResolvedLines> ChipLines(unsigned lineCount,
                                       const std::function<ChipLine(unsigned)>& lineOf,
                                       std::string& error);

// The card spec's syntax for --help.
inline constexpr const char* kGpioSyntax =
    "gpio:CHIP[,in=LINES][,out=LINES][,pull-up|pull-down|as-is][,in-active-low]"
    "[,out-active-low][,debounce=MS]  lines of a Linux GPIO chip (path, gpiochipN or label); "
    "LINES: OFFSET, FIRST-LAST or LINE_NAME joined by +, channel 0 first, at most 16; "
    "without in= and out=, the chip's free lines as the chip has set them; debounce=MS "
    "(0 to 1000) merges an input's changes within MS of the last one reported";

}  // namespace bv5::gpio

// The GPIO line map: what a card spec says, and the one-line errors naming the
// bad part, first without a chip, then against a chip's lines and names.
#include <gtest/gtest.h>

#include "GpioMap.h"

namespace bv5::gpio {
namespace {

// Builds the offsets from first to last inclusive, counting down when first is greater, so
// Offsets(7, 0) gives 7, 6, ..., 0 as "in=7-0" should. The test sits after the push, so first ==
// last still yields one line.
std::vector<LineRef> Offsets(int first, int last) {
    std::vector<LineRef> lines;
    const int step = first <= last ? 1 : -1;
    for (int i = first;; i += step) {
        lines.push_back({i, {}});
        if (i == last) break;
    }
    return lines;
}

// A line given by name, as the parser is expected to leave it: offset -1 with the name kept as
// written.
LineRef Named(const char* name) {
    return {-1, name};
}

// Fields of the expected map, in order: chip, inputs, outputs, bias, input and output active-low,
// and debounce in milliseconds where a case gives it.
TEST(GpioMapTest, ParsesGoodSpecs) {
    struct Case {
        const char* args;
        GpioMap expected;
    };
    // Spaces around parts are dropped ("gpiochip1, in=..." keeps "gpiochip1"). "LAMP-1" stays a
    // name rather than a range, and "P8_03 [mmc1_dat6]" keeps its space and brackets.
    const Case cases[] = {
        {"gpiochip0,in=0-15,out=16-31,pull-up,in-active-low",
         {"gpiochip0", Offsets(0, 15), Offsets(16, 31), Bias::PullUp, true, false}},
        {"/dev/gpiochip3,out=7", {"/dev/gpiochip3", {}, {{7, {}}}, Bias::AsIs, false, false}},
        {"pcie-idio-24,in=7-0,pull-down,out-active-low",
         {"pcie-idio-24", Offsets(7, 0), {}, Bias::PullDown, false, true}},
        {"gpiochip1, in=START+STOP+4-5 , out=LAMP-1+0, as-is",
         {"gpiochip1",
          {Named("START"), Named("STOP"), {4, {}}, {5, {}}},
          {Named("LAMP-1"), {0, {}}},
          Bias::AsIs,
          false,
          false}},
        {"gpiochip0,in=3", {"gpiochip0", {{3, {}}}, {}, Bias::AsIs, false, false}},
        // A chip alone: its own lines decide, once it is opened.
        {"gpiochip0", {"gpiochip0", {}, {}, Bias::AsIs, false, false}},
        {"idio-16,pull-up,debounce=5", {"idio-16", {}, {}, Bias::PullUp, false, false, 5}},
        {"gpiochip0,in=0-1,debounce=1000",
         {"gpiochip0", Offsets(0, 1), {}, Bias::AsIs, false, false, 1000}},
        {"gpiochip0,in=0,debounce=0", {"gpiochip0", {{0, {}}}, {}, Bias::AsIs, false, false, 0}},
        {"gpiochip0,in=P8_03 [mmc1_dat6]",
         {"gpiochip0", {Named("P8_03 [mmc1_dat6]")}, {}, Bias::AsIs, false, false}},
    };
    // Each field is compared on its own so that a failure names the field and the spec.
    for (const Case& c : cases) {
        std::string error;
        const auto map = ParseGpioMap(c.args, error);
        ASSERT_TRUE(map) << c.args << ": " << error;
        EXPECT_EQ(map->chip, c.expected.chip) << c.args;
        EXPECT_EQ(map->inputs, c.expected.inputs) << c.args;
        EXPECT_EQ(map->outputs, c.expected.outputs) << c.args;
        EXPECT_EQ(map->bias, c.expected.bias) << c.args;
        EXPECT_EQ(map->inputsActiveLow, c.expected.inputsActiveLow) << c.args;
        EXPECT_EQ(map->outputsActiveLow, c.expected.outputsActiveLow) << c.args;
        EXPECT_EQ(map->debounceMs, c.expected.debounceMs) << c.args;
        // fromChip() holds exactly when neither port lists a line, as for "gpiochip0" or
        // "idio-16,pull-up,debounce=5"; options alone do not change that.
        EXPECT_EQ(map->fromChip(), c.expected.inputs.empty() && c.expected.outputs.empty())
            << c.args;
    }
}

// Each bad spec must fail with exactly this one-line message, quoting the part at fault.
TEST(GpioMapTest, RejectsBadSpecsNamingTheBadPart) {
    struct Case {
        const char* args;
        const char* error;  // the exact message
    };
    // The port limit is 16 lines: "0-16" is 17 lines, and so are the three lists 0-7, 8-15 and 16
    // together. When a port or an option is repeated, the second occurrence is the one quoted.
    // Without a leading chip part, even "in=0-3" counts as a missing chip.
    const Case cases[] = {
        {"", "missing chip: start with a path, gpiochipN or a chip label"},
        {"in=0-3", "missing chip: start with a path, gpiochipN or a chip label"},
        {"gpiochip0,in=0-16", "\"in=0-16\": more than 16 lines in one port"},
        {"gpiochip0,out=0-7+8-15+16", "\"out=0-7+8-15+16\": more than 16 lines in one port"},
        {"gpiochip0,in=0-3,out=3", "line 3 is in both ports"},
        {"gpiochip0,in=0-3,out=A,out=B", "\"out=B\": port given twice"},
        {"gpiochip0,in=2+2", "line 2 given twice in in="},
        {"gpiochip0,in=DOOR,out=DOOR", "line \"DOOR\" is in both ports"},
        {"gpiochip0,in=1-", "\"in=1-\": bad range \"1-\" (FIRST-LAST)"},
        {"gpiochip0,in=1-2-3", "\"in=1-2-3\": bad range \"1-2-3\" (FIRST-LAST)"},
        {"gpiochip0,in=0+", "\"in=0+\": empty line in the list"},
        {"gpiochip0,in=", "\"in=\": no line given"},
        {"gpiochip0,in=0,pullup",
         "\"pullup\": unknown option (in=, out=, pull-up, pull-down, as-is, in-active-low, "
         "out-active-low, debounce=)"},
        {"gpiochip0,in=0,pull-up,pull-down", "\"pull-down\": bias given twice"},
        // Offsets are ASCII digits: no sign, no other script's digits, and a
        // name is printable ASCII, so none of these reaches the chip.
        {"gpiochip0,in=-1", "\"in=-1\": bad line \"-1\" (offsets start at 0)"},
        {"gpiochip0,in=3--1", "\"in=3--1\": bad range \"3--1\" (FIRST-LAST)"},
        {"gpiochip0,in=\u0661",
         "\"in=\u0661\": bad line \"\u0661\" (an offset or FIRST-LAST in digits 0-9, or a line "
         "name in ASCII)"},
        {"gpiochip0,out=1+\uFF12",
         "\"out=1+\uFF12\": bad line \"\uFF12\" (an offset or FIRST-LAST in digits 0-9, or a "
         "line name in ASCII)"},
        {"gpiochip0,in=DO\tOR",
         "\"in=DO\tOR\": bad line \"DO\tOR\" (an offset or FIRST-LAST in digits 0-9, or a line "
         "name in ASCII)"},
        {"gpiochip0,in=0,debounce=1001",
         "\"debounce=1001\": bad debounce (milliseconds, 0 to 1000)"},
        {"gpiochip0,in=0,debounce=-5", "\"debounce=-5\": bad debounce (milliseconds, 0 to 1000)"},
        {"gpiochip0,in=0,debounce=5ms", "\"debounce=5ms\": bad debounce (milliseconds, 0 to 1000)"},
        {"gpiochip0,in=0,debounce=", "\"debounce=\": bad debounce (milliseconds, 0 to 1000)"},
        {"gpiochip0,debounce=1,debounce=2", "\"debounce=2\": debounce given twice"},
    };
    // Both the failure and the exact text are checked, so a message change breaks these cases.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseGpioMap(c.args, error)) << c.args;
        EXPECT_EQ(error, c.error) << c.args;
    }
}

// The lambda plays the part of an 8-line chip whose names the resolver looks up by offset.
TEST(GpioMapTest, ResolvesAgainstTheChip) {
    // An 8-line chip whose lines 2, 3 and 6 are named; "DUP" names two lines.
    const auto nameOf = [](unsigned offset) -> std::string {
        // Unnamed lines answer with an empty name, so no name in a spec can match them.
        switch (offset) {
            case 2:
                return "START";
            case 3:
                return "DUP";
            case 6:
                return "DUP";
            default:
                return "";
        }
    };
    struct Case {
        const char* args;
        std::vector<unsigned> inputs, outputs;
        const char* error;  // empty when it resolves
    };
    // Lines keep the order they were given in: "out=7-4" resolves to 7, 6, 5, 4. The name "DUP" on
    // both 3 and 6 resolves to offset 3. Clashes found only after resolution name the offset, as
    // in START and 2, which are both offset 2.
    const Case cases[] = {
        {"c,in=START+0,out=7-4", {2, 0}, {7, 6, 5, 4}, ""},
        {"c,in=DUP", {3}, {}, ""},
        {"c,in=0-8", {}, {}, "line 8 is beyond the chip (8 lines, 0-7)"},
        {"c,in=NOPE", {}, {}, "unknown line name \"NOPE\""},
        {"c,in=START,out=2", {}, {}, "line 2 (offset 2) is in both ports"},
        {"c,out=1+START+2", {}, {}, "line 2 (offset 2) given twice in out="},
    };
    // Every spec here must parse; the failures come only from resolving it against the 8 lines.
    for (const Case& c : cases) {
        std::string error;
        const auto map = ParseGpioMap(c.args, error);
        ASSERT_TRUE(map) << c.args << ": " << error;
        const auto lines = ResolveGpioMap(*map, 8, nameOf, error);
        // An empty expected error marks a case that must resolve.
        if (*c.error == '\0') {
            ASSERT_TRUE(lines) << c.args << ": " << error;
            EXPECT_EQ(lines->inputs, c.inputs) << c.args;
            EXPECT_EQ(lines->outputs, c.outputs) << c.args;
        } else {
            EXPECT_FALSE(lines) << c.args;
            EXPECT_EQ(error, c.error) << c.args;
        }
    }
}

}  // namespace
TEST(GpioMapTest, AChipAloneTakesItsFreeLinesByTheirDirection) {
    // 'i' input, 'o' output, 'u' held by someone else, one letter per line.
    struct Case {
        const char* chip;
        std::vector<unsigned> inputs, outputs;
        const char* error;  // empty when lines are found
    };
    const Case cases[] = {
        // A 16-out/16-in card whose driver fixes the directions.
        {"ooooooooooooooooiiiiiiiiiiiiiiii",
         {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         ""},
        // Lines in use are left out; at most 16 per port.
        {"iuioiiiiiiiiiiiiiiiiiiii",
         {0, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
         {3},
         ""},
        {"uuu", {}, {}, "no free line on the chip (3 lines): name the lines with in= and out="},
    };
    // The string stands for the chip: its length is the line count and each letter is one line.
    for (const Case& c : cases) {
        const std::string chip = c.chip;
        std::string error;
        const auto lines = ChipLines(
            static_cast<unsigned>(chip.size()),
            [&chip](unsigned offset) {
                // The first member is true for a line now set as output, the second for a line
                // held elsewhere.
                return ChipLine{chip[offset] == 'o', chip[offset] == 'u'};
            },
            error);
        // An empty expected error means lines must be found; "uuu" leaves none free and fails with
        // the line count.
        if (*c.error == '\0') {
            ASSERT_TRUE(lines) << c.chip << ": " << error;
            EXPECT_EQ(lines->inputs, c.inputs) << c.chip;
            EXPECT_EQ(lines->outputs, c.outputs) << c.chip;
        } else {
            EXPECT_FALSE(lines) << c.chip;
            EXPECT_EQ(error, c.error) << c.chip;
        }
    }
}

}  // namespace bv5::gpio

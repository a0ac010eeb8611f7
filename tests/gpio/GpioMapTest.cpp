// The GPIO line map: what a card spec says, and the one-line errors naming the
// bad part, first without a chip, then against a chip's lines and names.
#include <gtest/gtest.h>

#include "GpioMap.h"

namespace bv5::gpio {
namespace {

std::vector<LineRef> Offsets(int first, int last) {
    std::vector<LineRef> lines;
    const int step = first <= last ? 1 : -1;
    for (int i = first;; i += step) {
        lines.push_back({i, {}});
        if (i == last) break;
    }
    return lines;
}

LineRef Named(const char* name) {
    return {-1, name};
}

TEST(GpioMapTest, ParsesGoodSpecs) {
    struct Case {
        const char* args;
        GpioMap expected;
    };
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
    };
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
    }
}

TEST(GpioMapTest, RejectsBadSpecsNamingTheBadPart) {
    struct Case {
        const char* args;
        const char* error;  // the exact message
    };
    const Case cases[] = {
        {"", "missing chip: start with a path, gpiochipN or a chip label"},
        {"in=0-3", "missing chip: start with a path, gpiochipN or a chip label"},
        {"gpiochip0", "no port: give in=LINES, out=LINES or both"},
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
         "out-active-low)"},
        {"gpiochip0,in=0,pull-up,pull-down", "\"pull-down\": bias given twice"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseGpioMap(c.args, error)) << c.args;
        EXPECT_EQ(error, c.error) << c.args;
    }
}

TEST(GpioMapTest, ResolvesAgainstTheChip) {
    // An 8-line chip whose lines 2, 3 and 6 are named; "DUP" names two lines.
    const auto nameOf = [](unsigned offset) -> std::string {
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
    const Case cases[] = {
        {"c,in=START+0,out=7-4", {2, 0}, {7, 6, 5, 4}, ""},
        {"c,in=DUP", {3}, {}, ""},
        {"c,in=0-8", {}, {}, "line 8 is beyond the chip (8 lines, 0-7)"},
        {"c,in=NOPE", {}, {}, "unknown line name \"NOPE\""},
        {"c,in=START,out=2", {}, {}, "line 2 (offset 2) is in both ports"},
        {"c,out=1+START+2", {}, {}, "line 2 (offset 2) given twice in out="},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto map = ParseGpioMap(c.args, error);
        ASSERT_TRUE(map) << c.args << ": " << error;
        const auto lines = ResolveGpioMap(*map, 8, nameOf, error);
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
}  // namespace bv5::gpio

// What an OSC message asks of the card, and the command text it becomes.

#include <gtest/gtest.h>

#include <limits>

#include "../ui/PrintQt.h"
#include "OscCommands.h"

namespace {

using bv5::osc::Argument;
using bv5::osc::Interpret;
using bv5::osc::Message;
using bv5::osc::Refusal;
using bv5::osc::Request;

// One interpretation case; command is read only when refusal is None, so refused cases leave it
// nullptr.
struct Case {
    const char* name;
    Message message;
    Refusal refusal;
    const char* command;  // when taken
};

TEST(OscCommands, MessagesBecomeOutputCommands) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // As these cases show, an output value is 0 only for int 0, float 0.0 or F, and any other
    // number or T gives 1. The address must end in one or two decimal digits, with 0 and 15
    // accepted and 16 refused, so "07" is output 7 while "003", "+3", a wildcard, a deeper path
    // and another letter case are refused. NaN and non-numeric arguments are refused as well.
    const QList<Case> cases = {
        {"int on", {"/r8u8/output/3", {Argument::Int32(1)}}, Refusal::None, "Sortie:3=1"},
        {"int off", {"/r8u8/output/3", {Argument::Int32(0)}}, Refusal::None, "Sortie:3=0"},
        {"any other int is on",
         {"/r8u8/output/0", {Argument::Int32(-5)}},
         Refusal::None,
         "Sortie:0=1"},
        {"int64", {"/r8u8/output/15", {Argument::Int64(1LL << 40)}}, Refusal::None, "Sortie:15=1"},
        {"float off", {"/r8u8/output/4", {Argument::Float(0.0f)}}, Refusal::None, "Sortie:4=0"},
        {"float on", {"/r8u8/output/4", {Argument::Float(0.25f)}}, Refusal::None, "Sortie:4=1"},
        {"double", {"/r8u8/output/4", {Argument::Double(1.0)}}, Refusal::None, "Sortie:4=1"},
        {"T", {"/r8u8/output/9", {Argument::Bool(true)}}, Refusal::None, "Sortie:9=1"},
        {"F", {"/r8u8/output/9", {Argument::Bool(false)}}, Refusal::None, "Sortie:9=0"},
        {"two digits", {"/r8u8/output/07", {Argument::Int32(1)}}, Refusal::None, "Sortie:7=1"},
        {"pairs", {"/r8u8/outputs", {Argument::String("A1B0H1")}}, Refusal::None, "R8U8Out:A1B0H1"},
        {"pairs as a symbol", {"/r8u8/outputs", {{'S', 0, 0, "C1"}}}, Refusal::None, "R8U8Out:C1"},

        {"no such output",
         {"/r8u8/output/16", {Argument::Int32(1)}},
         Refusal::UnknownAddress,
         nullptr},
        {"sign", {"/r8u8/output/+3", {Argument::Int32(1)}}, Refusal::UnknownAddress, nullptr},
        {"three digits",
         {"/r8u8/output/003", {Argument::Int32(1)}},
         Refusal::UnknownAddress,
         nullptr},
        {"no number", {"/r8u8/output/", {Argument::Int32(1)}}, Refusal::UnknownAddress, nullptr},
        {"deeper", {"/r8u8/output/3/x", {Argument::Int32(1)}}, Refusal::UnknownAddress, nullptr},
        {"another prefix",
         {"/r8u9/output/3", {Argument::Int32(1)}},
         Refusal::UnknownAddress,
         nullptr},
        {"prefix only", {"/r8u8", {Argument::Int32(1)}}, Refusal::UnknownAddress, nullptr},
        {"letter case", {"/R8U8/output/3", {Argument::Int32(1)}}, Refusal::UnknownAddress, nullptr},
        {"wildcard", {"/r8u8/output/*", {Argument::Int32(1)}}, Refusal::UnknownAddress, nullptr},

        {"no argument", {"/r8u8/output/3", {}}, Refusal::BadArguments, nullptr},
        {"two arguments",
         {"/r8u8/output/3", {Argument::Int32(1), Argument::Int32(1)}},
         Refusal::BadArguments,
         nullptr},
        {"string for an output",
         {"/r8u8/output/3", {Argument::String("1")}},
         Refusal::BadArguments,
         nullptr},
        {"nil", {"/r8u8/output/3", {Argument::Nil()}}, Refusal::BadArguments, nullptr},
        {"NaN", {"/r8u8/output/3", {Argument::Double(nan)}}, Refusal::BadArguments, nullptr},
        {"int for the pairs",
         {"/r8u8/outputs", {Argument::Int32(1)}},
         Refusal::BadArguments,
         nullptr},
        {"no pairs", {"/r8u8/outputs", {}}, Refusal::BadArguments, nullptr},
    };
    // Every message is read against the prefix "r8u8", given without slashes; /r8u8/outputs takes
    // one string or symbol argument and passes it unchanged after "R8U8Out:".
    for (const Case& c : cases) {
        const auto i = Interpret(c.message, "r8u8");
        EXPECT_EQ(i.refusal, c.refusal) << c.name;
        if (c.refusal == Refusal::None) {
            // CommandText turns the accepted request into command text; for example, output 3 with
            // int 1 becomes "Sortie:3=1".
            EXPECT_EQ(bv5::osc::CommandText(i.request), QLatin1String(c.command)) << c.name;
        }
    }
}

// A prefix may have several segments and all of them must match, so "studio/a" refuses
// "/studio/output/2", where "a" is missing.
TEST(OscCommands, APrefixOfSeveralParts) {
    const auto i = Interpret({"/studio/a/output/2", {Argument::Int32(1)}}, "studio/a");
    EXPECT_EQ(i.refusal, Refusal::None);
    // The parsed output number is kept in the request.
    EXPECT_EQ(i.request.output, 2);
    EXPECT_EQ(Interpret({"/studio/output/2", {Argument::Int32(1)}}, "studio/a").refusal,
              Refusal::UnknownAddress);
    // No prefix matches nothing.
    EXPECT_EQ(Interpret({"//output/2", {Argument::Int32(1)}}, "").refusal, Refusal::UnknownAddress);
}

// Surrounding spaces and slashes are trimmed; a prefix with an inner space, an empty segment, a
// wildcard or brace, a '#' or a non-ASCII character normalises to empty instead.
TEST(OscCommands, PrefixesAreNormalised) {
    const QList<std::pair<const char*, QByteArray>> cases = {
        {"r8u8", "r8u8"}, {"/r8u8/", "r8u8"}, {" /studio/r8u8 ", "studio/r8u8"},
        {"", ""},         {"/", ""},          {"a b", ""},
        {"a//b", ""},     {"r8u8/*", ""},     {"{a,b}", ""},
        {"\xc3\xa9", ""}, {"x#y", ""},
    };
    // The given text is decoded as UTF-8 first, so the two escaped bytes form one non-ASCII
    // character.
    for (const auto& [given, normalised] : cases) {
        EXPECT_EQ(bv5::osc::NormalisePrefix(QString::fromUtf8(given)), normalised) << given;
    }
}

}  // namespace

/*
 * Checks that ReadRunOptions turns the run keys of an IniDocument into a RunOptions. With none of
 * the keys set, everything stays off or zero, and each key is read only from its own section. A
 * value that cannot be taken keeps its default, and one entry naming it is added to ignored.
 */
#include <gtest/gtest.h>

#include "../ui/PrintQt.h"
#include "IniDocument.h"
#include "RunOptions.h"

using namespace bv5;

namespace {

// Parses the given bytes into a fresh document, so each test sees nothing but its own text.
RunOptions Read(const QByteArray& text) {
    IniDocument ini;
    ini.setBytes(text);
    return ReadRunOptions(ini);
}

}  // namespace

TEST(RunOptions, NothingConfiguredRunsAsAlways) {
    const RunOptions options = Read("[Ecoute]\r\nAdresse=127.0.0.2\r\nPort=5000\r\n");
    EXPECT_TRUE(options.cardSpec.isEmpty());
    EXPECT_FALSE(options.reactive);
    EXPECT_FALSE(options.stateOnLink);
    EXPECT_EQ(options.refreshSeconds, 0);
    // The whole pulseMs array is walked, so every output's pulse length must default to 0.
    for (int ms : options.pulseMs) EXPECT_EQ(ms, 0);
    EXPECT_TRUE(options.interlocks.empty());
    EXPECT_TRUE(options.ignored.isEmpty());
}

TEST(RunOptions, EveryKeyIsReadWhereItBelongs) {
    const RunOptions options = Read(
        "[Carte]\r\nSpec=gpio:gpiochip0,in=0-7\r\nReactif=1\r\n"
        "[Reponse]\r\nEtatSurLink=1\r\nRafraichissement=30\r\n"
        "[Sorties]\r\nImpulsion_3=500\r\nimpulsion_15=1\r\n"
        "Verrouillage_A=0+1+2\r\nVerrouillage_B=4, 5\r\nVerrouillage_C=2 1 0\r\n"
        "[Divers]\r\nVerrouillage_X=7+8\r\n");
    EXPECT_EQ(options.cardSpec, QStringLiteral("gpio:gpiochip0,in=0-7"));
    EXPECT_TRUE(options.reactive);
    EXPECT_TRUE(options.stateOnLink);
    EXPECT_EQ(options.refreshSeconds, 30);
    EXPECT_EQ(options.pulseMs[3], 500);
    // The lower-case key impulsion_15 is still read. Output 15 and a length of 1 ms are both
    // accepted.
    EXPECT_EQ(options.pulseMs[15], 1);
    // The same group twice counts once; a key of another section is no group.
    EXPECT_EQ(options.interlocks, (std::vector<std::uint32_t>{0b111, 0b110000}));
    EXPECT_TRUE(options.ignored.isEmpty()) << options.ignored.join(u'\n').toStdString();
}

TEST(RunOptions, ValuesThatCannotBeTakenAreNamedAndIgnored) {
    struct Case {
        const char* line;
        const char* named;
    } cases[] = {
        {"[Reponse]\r\nRafraichissement=-1\r\n", "Rafraichissement=-1"},
        {"[Reponse]\r\nRafraichissement=soon\r\n", "Rafraichissement=soon"},
        {"[Sorties]\r\nImpulsion_2=3600001\r\n", "Impulsion_2=3600001"},
        {"[Sorties]\r\nImpulsion_2=0.5\r\n", "Impulsion_2=0.5"},
        {"[Sorties]\r\nVerrouillage_1=3\r\n", "needs two outputs"},
        {"[Sorties]\r\nVerrouillage_1=3+16\r\n", "\"16\" is no output"},
        {"[Sorties]\r\nVerrouillage_1=3+x\r\n", "\"x\" is no output"},
    };
    // Each case holds one bad value. It must give exactly one ignored entry, quoting the line or
    // giving the interlock reason. Refresh, output 2's pulse and the interlocks must stay at their
    // defaults; "16" being refused shows outputs stop at 15.
    for (const Case& c : cases) {
        const RunOptions options = Read(c.line);
        ASSERT_EQ(options.ignored.size(), 1) << c.line;
        EXPECT_TRUE(options.ignored.first().contains(QString::fromLatin1(c.named)))
            << options.ignored.first().toStdString();
        EXPECT_EQ(options.refreshSeconds, 0);
        EXPECT_EQ(options.pulseMs[2], 0);
        EXPECT_TRUE(options.interlocks.empty());
    }
}

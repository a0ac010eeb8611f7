/*
 * Pins the text helpers: trimming of spaces only, Val reading the leading number of a text, and
 * rounding to fixed-width integers half to even, with nullopt outside the range. It also covers
 * number formatting and journals kept newest first under an overflow rule. The last test checks
 * that adding many lines at once ends exactly as adding them one by one.
 */
#include <gtest/gtest.h>

#include <limits>

#include "TextHelpers.h"

using namespace bv5;

TEST(TextHelpers, TrimSpacesAndBlankRemoveOnlySpaces) {
    EXPECT_EQ(TrimSpaces(QStringLiteral("  abc  ")), QStringLiteral("abc"));
    // Only the space character is trimmed: a leading tab stays, and a tab makes a text not blank.
    EXPECT_EQ(TrimSpaces(QStringLiteral("\tabc ")), QStringLiteral("\tabc"));
    EXPECT_EQ(TrimSpaces(QStringLiteral("   ")), QString());
    EXPECT_TRUE(IsBlank(QString()));
    EXPECT_TRUE(IsBlank(QStringLiteral("   ")));
    EXPECT_FALSE(IsBlank(QStringLiteral(" \t ")));
    EXPECT_FALSE(IsBlank(QStringLiteral(" x ")));
}

TEST(TextHelpers, ValReadsTheLeadingNumber) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"", 0},         {"abc", 0},         {"5000", 5000}, {" 5000 ", 5000},
        {"5000x", 5000}, {"5000.5", 5000.5}, {"-12", -12},   {"+7", 7},
        {"1 2 3", 123},  {"\t4\n5", 45},     {"1.5.3", 1.5}, {"1e3", 1000},
        {"2E-1", 0.2},   {"3E", 3},          {"&H1F", 31},   {"&hff", 255},
        {"&O17", 15},    {"&Hzz", 0},        {"&", 0},       {".5", 0.5},
        {"-", 0},        {"12abc", 12},      {"0012", 12},   {"99999999999", 99999999999.0},
    };
    // Spaces, tabs and newlines inside the digits are skipped, so 1 2 3 gives 123. Reading stops
    // at the first other character, so 1.5.3 gives 1.5 and 3E gives 3. &H and &O read hexadecimal
    // and octal.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(Val(QString::fromLatin1(c.text)), c.value) << c.text;
    }
}

TEST(TextHelpers, RoundingTakesHalvesToEvenAndRejectsOutOfRange) {
    struct Case {
        double value;
        std::optional<std::int32_t> expected;
    } cases[] = {
        {5000.5, 5000},
        {5001.5, 5002},
        {-2.5, -2},
        {2.4999, 2},
        {2147483647.0, 2147483647},
        {2147483647.6, std::nullopt},
        {-2147483648.0, -2147483647 - 1},
        {99999999999.0, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    // -2.5 rounds to -2 and 5001.5 to 5002, each to its even neighbour. 2147483647.6 rounds to
    // 2147483648 and is refused. The minimum is spelled -2147483647 - 1 because 2147483648 alone
    // is not an int literal.
    for (const auto& c : cases) EXPECT_EQ(ToInt32(c.value), c.expected) << c.value;
    EXPECT_EQ(ToInt16(32767.4), std::optional<std::int16_t>(32767));
    EXPECT_EQ(ToInt16(32768), std::nullopt);
    EXPECT_EQ(RoundToInteger(1e300, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max()),
              std::nullopt);
}

TEST(TextHelpers, NumberWithSignPosition) {
    EXPECT_EQ(NumberWithSign(0), QStringLiteral(" 0"));
    EXPECT_EQ(NumberWithSign(40), QStringLiteral(" 40"));
    EXPECT_EQ(NumberWithSign(-3), QStringLiteral("-3"));
}

TEST(TextHelpers, JournalLineAndOverflowRule) {
    EXPECT_EQ(JournalLine(QTime(14, 5, 9), QStringLiteral(" msg ")),
              QStringLiteral("14:05:09:  msg "));
    QStringList journal;
    for (int i = 0; i < 101; ++i) JournalAdd(journal, QString::number(i));
    ASSERT_EQ(journal.size(), 101);  // 100 lines do not trigger the clear
    // New lines go to the front, so the last one added, 100, comes first.
    EXPECT_EQ(journal.first(), QStringLiteral("100"));
    // The journal now holds 101 lines, more than 100, so it is cleared before the new line goes
    // in.
    JournalAdd(journal, QStringLiteral("new"));
    EXPECT_EQ(journal, QStringList{QStringLiteral("new")});
}

TEST(TextHelpers, JournalAddAllEndsAsOneLineAtATime) {
    const QTime time(14, 5, 9);
    // Journals held before, and counts of lines added, around each emptying.
    const int held[] = {0, 1, 50, 99, 100, 101};
    const int added[] = {0, 1, 2, 50, 100, 101, 102, 201, 202, 203, 1000};
    for (const int h : held) {
        for (const int n : added) {
            SCOPED_TRACE(testing::Message() << h << " held, " << n << " added");
            QStringList one;
            for (int i = 0; i < h; ++i) JournalAdd(one, QStringLiteral("old %1").arg(i));
            QStringList all = one;
            QStringList texts;
            for (int i = 0; i < n; ++i) texts.append(QStringLiteral("new %1").arg(i));
            // The old lines are raw text, while new ones go through JournalLine, the same form
            // JournalAddAll stamps with the given time.
            for (const QString& text : texts) JournalAdd(one, JournalLine(time, text));
            JournalAddAll(all, time, texts);
            EXPECT_EQ(all, one);
        }
    }
}

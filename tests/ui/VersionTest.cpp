/*
 * Checks the build-version helpers: N2S as a fixed-width number formatter, and DateFromVersion
 * with VersionText. Those two turn a major.minor.revision triple, or a date written in the
 * description, into yyyy.mmdd.hhmm text, carrying out-of-range fields as a calendar would. The
 * last test checks the stamped version behind VersionApplication and the window caption. Each
 * table case prints its inputs when it fails.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "PrintQt.h"
#include "Version.h"

namespace bv5 {
namespace {

// One N2S call. Only the first character of pad is used, and an empty pad gives spaces, as the
// cases below show.
struct N2SCase {
    double value;
    int width;
    int decimals;
    const char* pad;
    const char* expected;
};

TEST(BuildVersion, N2SFormatsFixedWidthNumbers) {
    // Traced: -5 at width 3 with pad "0" puts the sign first and zero-fills to "-05". -123 needs
    // four characters, so the width grows rather than losing a digit, while 12345 at width 4 keeps
    // only its last four digits. A value beyond int range comes out as the largest 32-bit int.
    const N2SCase cases[] = {
        {7, 2, 0, "0", "07"},
        {2024, 4, 0, "0", "2024"},
        {12345, 4, 0, "0", "2345"},  // too wide: leading digits are lost
        {5, 3, 0, "", "  5"},
        {-5, 3, 0, "", " -5"},
        {-5, 3, 0, "0", "-05"},
        {-123, 3, 0, "0", "-123"},  // no room for the sign: one wider
        {12, 5, 1, "", " 12.0"},
        {0.5, 4, 1, "", " 0.5"},
        {-0.5, 4, 1, "", "-0.5"},
        {3, 4, 0, "*#", "***3"},      // only the first pad character counts
        {1.234, 6, 2, "", "  1.23"},  // rounded to nearest, never pushed upward
        {2.5, 3, 0, "", "  2"},       // exact half to the even number
        {1e12, 10, 0, "", "2147483647"},
        {0, 2, 0, "0", "00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(N2S(c.value, c.width, c.decimals, QString::fromUtf8(c.pad)),
                  QString::fromUtf8(c.expected))
            << "N2S(" << c.value << ", " << c.width << ", " << c.decimals << ", \"" << c.pad
            << "\")";
    }
}

// minor holds month*100+day and revision holds hour*100+minute. A description that reads as a date
// takes precedence over the numbers.
struct VersionCase {
    int major;
    int minor;
    int revision;
    const char* description;
    const char* expected;
};

TEST(BuildVersion, VersionNumberGivesTheBuildDateWithCalendarCarry) {
    // Traced: minor 15 is month 0, day 15, so the month rolls back to December of the year before,
    // giving 2023.1215. Minor 300 is March 0, the day before 1 March, so it becomes 29 February in
    // 2024 and 28 February in 2023. Year 1 with no readable description gives 2000.0101.0000.
    const VersionCase cases[] = {
        {2024, 111, 1740, "", "2024.0111.1740"},
        {2023, 1231, 905, "", "2023.1231.0905"},
        {2024, 15, 0, "", "2023.1215.0000"},       // month 0: December before
        {2023, 1315, 1200, "", "2024.0115.1200"},  // month 13: January next year
        {2024, 300, 0, "", "2024.0229.0000"},      // day 0: last day of February, leap year
        {2023, 300, 0, "", "2023.0228.0000"},
        {2024, 132, 0, "", "2024.0201.0000"},      // 32 January
        {2023, 1231, 2400, "", "2024.0101.0000"},  // hour 24: next day
        {2024, 111, 1760, "", "2024.0111.1800"},   // minute 60
        {2024, 12345, 0, "", "2025.1215.0000"},    // last four digits: month 23, day 45
        {1, 0, 0, "not a date", "2000.0101.0000"},
        {1, 0, 0, "", "2000.0101.0000"},
        {1999, 111, 1740, "2021-06-05T08:30:00", "2021.0605.0830"},
        {1, 0, 0, "2022-03-04", "2022.0304.0000"},
    };
    for (const auto& c : cases) {
        const QDateTime date =
            DateFromVersion(c.major, c.minor, c.revision, QString::fromUtf8(c.description));
        EXPECT_EQ(VersionText(date), QString::fromUtf8(c.expected))
            << c.major << "." << c.minor << ".0." << c.revision << " \"" << c.description << "\"";
    }
}

TEST(BuildVersion, DescriptionInTheRegionalShortFormatIsADate) {
    const QDate day(2022, 3, 4);
    // The text is built from the system locale at run time, so the test holds for whatever short
    // format the machine uses.
    const QString text = QLocale::system().toString(day, QLocale::ShortFormat);
    const QDateTime read = DateFromVersion(1, 0, 0, text);
    EXPECT_EQ(read.date(), day) << text.toStdString();
}

TEST(BuildVersion, StampedNumberIsARealDateAndNamesTheCaption) {
    const VersionNumber v = StampedVersion();
    ASSERT_GE(v.major, 2000);
    // Stamped from a clock, the number needs no carry: every field is in range.
    EXPECT_TRUE(QDate(v.major, v.minor / 100, v.minor % 100).isValid()) << v.minor;
    EXPECT_LT(v.revision / 100, 24);
    EXPECT_LT(v.revision % 100, 60);

    // Rebuilds the version text from the stamped fields with two-digit zero padding: minor 111
    // gives "01" and "11". Four digits for the year plus two groups of four and two dots make the
    // 14 characters checked below.
    const QString expected = QStringLiteral("%1.%2%3.%4%5")
                                 .arg(v.major, 4, 10, QChar(u'0'))
                                 .arg(v.minor / 100, 2, 10, QChar(u'0'))
                                 .arg(v.minor % 100, 2, 10, QChar(u'0'))
                                 .arg(v.revision / 100, 2, 10, QChar(u'0'))
                                 .arg(v.revision % 100, 2, 10, QChar(u'0'));
    EXPECT_EQ(VersionApplication(), expected);
    EXPECT_EQ(VersionApplication().size(), 14);
    EXPECT_EQ(WindowCaption(), QStringLiteral("Zezuv A8R8 - ") + expected);
}

}  // namespace
}  // namespace bv5

/*
 * Checks FromCp1252 and ToCp1252: all 256 bytes decode to 256 characters and encode back
 * unchanged, sample bytes map as in code page 1252, the undefined bytes 0x81 and 0x9D map to the
 * control characters of the same value, and characters outside the page become '?'.
 */
#include <gtest/gtest.h>

#include "Cp1252.h"

namespace bv5 {
namespace {

TEST(Cp1252Test, EveryByteSurvivesARoundTrip) {
    QByteArray all;
    for (int b = 0; b < 256; ++b) all.append(static_cast<char>(b));
    const QString text = FromCp1252(all);
    ASSERT_EQ(text.size(), 256);
    EXPECT_EQ(ToCp1252(text), all);
}

TEST(Cp1252Test, BytesAndCharactersMapAsTheCodePage) {
    struct Case {
        unsigned char byte;
        char16_t character;
    };
    const Case cases[] = {
        {0x41, u'A'}, {0xE9, u'é'},      {0xC9, u'É'}, {0x80, u'€'},      {0x92, u'\u2019'},
        {0x9F, u'Ÿ'}, {0xA0, u'\u00A0'}, {0xFF, u'ÿ'}, {0x81, u'\u0081'}, {0x9D, u'\u009D'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        const char b = static_cast<char>(c.byte);
        EXPECT_EQ(FromCp1252(QByteArrayView(&b, 1)), QString(QChar(c.character)));
        EXPECT_EQ(ToCp1252(QString(QChar(c.character))), QByteArray(1, b));
    }
}

// A surrogate pair counts as one character, so an emoji gives a single '?', not two.
TEST(Cp1252Test, CharactersOutsideTheCodePageBecomeQuestionMarks) {
    // A surrogate pair is one character and gives one '?'.
    EXPECT_EQ(ToCp1252(QStringLiteral(u"a\u03A9b\U0001F600c\u4E2D")), QByteArray("a?b?c?"));
    // Control characters 0x80-0x9F other than the five undefined bytes have no byte.
    EXPECT_EQ(ToCp1252(QStringLiteral(u"\u0080\u0085")), QByteArray("??"));
}

}  // namespace
}  // namespace bv5

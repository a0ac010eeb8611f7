/*
 * Converts between Windows-1252 bytes and UTF-16 text. Bytes outside 0x80 to 0x9F map to the code
 * point of the same number, and the table covers the 32 bytes in between. Decoding gives one
 * character per byte, with an ASCII fast path; encoding looks characters up in the table and
 * returns -1 for a character with no byte.
 */
#include "Cp1252.h"

#include <array>

namespace bv5 {

namespace {

// Characters of the bytes 0x80 to 0x9F; the undefined bytes keep their own number.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

}  // namespace

char16_t Cp1252Char(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9F ? kHigh[byte - 0x80] : char16_t{byte};
}

int Cp1252Byte(char16_t c) {
    // Code points below 0x80 and from 0xA0 to 0xFF are their own byte; any other character is
    // searched in the table, so table bytes kept as their own number also map back.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
    for (std::size_t i = 0; i < kHigh.size(); ++i) {
        if (kHigh[i] == c) return static_cast<int>(0x80 + i);
    }
    return -1;
}

QString FromCp1252(QByteArrayView bytes) {
    // Pure ASCII decodes directly as Latin-1, since both agree below 0x80.
    if (QtPrivate::isAscii(QLatin1StringView(bytes))) return QLatin1StringView(bytes).toString();
    QString text(bytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (char b : bytes) *out++ = QChar(Cp1252Char(static_cast<unsigned char>(b)));
    return text;
}

QByteArray ToCp1252(QStringView text) {
    QByteArray bytes;
    // One byte is reserved per UTF-16 unit, which is enough when every unit encodes to a single
    // byte.
    bytes.reserve(text.size());
    AppendCp1252(text, bytes);
    return bytes;
}

}  // namespace bv5

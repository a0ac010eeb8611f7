#pragma once
// Conversion between QString and the 8-bit Western code page 1252 in which the
// settings file is stored.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace bv5 {

// Every byte gives one character. The five bytes that the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) give the control character of the
// same number, so that any byte sequence survives a round trip.
QString FromCp1252(QByteArrayView bytes);

// One byte per character; a character that the code page cannot hold (a
// surrogate pair counting as one character) is written as '?'.
QByteArray ToCp1252(QStringView text);

// The character of one byte, and the byte of one character (-1 when the code
// page has none), as the conversions above use them.
char16_t Cp1252Char(unsigned char byte);
int Cp1252Byte(char16_t c);

// Appends the bytes ToCp1252 gives to any container of char (a QByteArray, or
// a buffer on the stack where an allocation would cost too much).
template <typename Bytes>
void AppendCp1252(QStringView text, Bytes& out) {
    if (QtPrivate::isAscii(text)) {  // most text: one byte per character, as it is
        for (QChar c : text) out.append(static_cast<char>(c.unicode()));
        return;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
        const int b = Cp1252Byte(c.unicode());
        out.append(b < 0 ? '?' : static_cast<char>(b));
    }
}

}  // namespace bv5

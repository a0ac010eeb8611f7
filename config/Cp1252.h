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

}  // namespace bv5

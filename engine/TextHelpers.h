#pragma once
// Text and number helpers shared by every subsystem.

#include <QString>
#include <QStringList>
#include <QTime>
#include <cstdint>
#include <optional>

namespace bv5 {

// Removes the space characters (and only those: tabs stay) at both ends.
QString TrimSpaces(const QString& text);

// True when the text is empty once the spaces at both ends are removed.
bool IsBlank(const QString& text);

// Numeric value of a text: the number the text begins with. Spaces, tabs and
// line feeds are skipped wherever they stand; an optional sign, digits, one
// decimal point and an exponent introduced by E are read; "&H" and "&O" start a
// hexadecimal or octal integer. Reading stops at the first character that
// cannot continue the number; a text without a number gives 0.
double Val(QStringView text);

// Nearest integer, an exact half going to the even one. Empty when the value is
// not a number or lies outside [minValue, maxValue] once rounded.
std::optional<std::int64_t> RoundToInteger(double value, std::int64_t minValue,
                                           std::int64_t maxValue);
std::optional<std::int16_t> ToInt16(double value);
std::optional<std::int32_t> ToInt32(double value);

// Decimal number with a sign position: a space before a value of 0 or more, a
// minus sign before a negative one.
QString NumberWithSign(std::int64_t value);

// A journal is a list of lines, newest on top. Before a line is added, a journal
// holding more than 100 lines is emptied.
inline constexpr int kJournalMaxLines = 100;
QString JournalLine(const QTime& time, const QString& text);
void JournalAdd(QStringList& journal, const QString& line);
// Adds the journal lines of many texts, in order, all stamped with one time:
// the journal ends exactly as after one JournalAdd per text, but only the
// lines that remain on it are made.
void JournalAddAll(QStringList& journal, const QTime& time, const QStringList& texts);

}  // namespace bv5

/*
 * Text and number helpers for the engine: trimming and blank tests on plain spaces, and Val, which
 * reads decimal, exponent, &H and &O forms while stepping over spaces, tabs and newlines. It also
 * provides range-checked rounding to integers and journal lists that keep the newest line first
 * and empty themselves when full. Val returns 0 for text it cannot read rather than failing. The
 * To* functions return nullopt for non-finite or out-of-range values, so callers must check them.
 */
#include "TextHelpers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv5 {

// Only ' ' counts as a space here, so tabs and newlines at the ends stay; "  ab " gives "ab".
QString TrimSpaces(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == u' ') ++begin;
    while (end > begin && text.at(end - 1) == u' ') --end;
    return text.mid(begin, end - begin);
}

// Empty text counts as blank.
bool IsBlank(const QString& text) {
    for (QChar c : text) {
        if (c != u' ') return false;
    }
    return true;
}

namespace {

// Reader skips these characters before every peek and atEnd, even between digits, so Val reads "1
// 2" as 12.
bool IsSkipped(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n';
}

// Cursor over a text that steps over the skipped blanks.
class Reader {
  public:
    // next moves past exactly one character; blanks after it are skipped lazily by the next peek
    // or atEnd.
    explicit Reader(QStringView text) : text_(text) {}
    QChar peek() {
        skip();
        // At the end it returns a null QChar, which matches none of the digit, sign or prefix
        // tests.
        return pos_ < text_.size() ? text_.at(pos_) : QChar();
    }
    void next() { ++pos_; }
    bool atEnd() {
        skip();
        return pos_ >= text_.size();
    }

  private:
    void skip() {
        while (pos_ < text_.size() && IsSkipped(text_.at(pos_))) ++pos_;
    }
    QStringView text_;
    qsizetype pos_ = 0;
};

// Accumulates in a double, so long hex texts do not overflow an integer, and stops at the first
// character that is not a digit of the radix. For example, "&H1F" gives 31, and "&O19" gives 1
// because 9 is not an octal digit. A prefix with no digits gives 0.
double ReadRadixInteger(Reader& r, int radix) {
    double value = 0;
    while (!r.atEnd()) {
        const QChar c = r.peek();
        int digit = -1;
        if (c >= u'0' && c <= u'9') {
            digit = c.unicode() - u'0';
        } else if (radix == 16 && c.toUpper() >= u'A' && c.toUpper() <= u'F') {
            digit = c.toUpper().unicode() - u'A' + 10;
        }
        if (digit < 0 || digit >= radix) break;
        value = value * radix + digit;
        r.next();
    }
    return value;
}

}  // namespace

double Val(QStringView text) {
    // A single digit is read at once: stored grids are made of them (the full
    // reading below gives the same value).
    if (text.size() == 1 && text.front() >= u'0' && text.front() <= u'9') {
        return text.front().unicode() - u'0';
    }
    Reader r(text);
    // Any character other than H or O after '&' makes the whole value 0.
    if (r.peek() == u'&') {
        r.next();
        const QChar kind = r.peek().toUpper();
        if (kind == u'H') {
            r.next();
            return ReadRadixInteger(r, 16);
        }
        if (kind == u'O') {
            r.next();
            return ReadRadixInteger(r, 8);
        }
        return 0;
    }
    // Collect a clean ASCII form of the number and let strtod read it.
    std::string number;
    if (r.peek() == u'-' || r.peek() == u'+') {
        number += static_cast<char>(r.peek().unicode());
        r.next();
    }
    bool digits = false;
    bool point = false;
    while (!r.atEnd()) {
        const QChar c = r.peek();
        if (c >= u'0' && c <= u'9') {
            digits = true;
        } else if (c == u'.' && !point) {
            point = true;
        } else {
            break;
        }
        number += static_cast<char>(c.unicode());
        r.next();
    }
    // A lone sign, a lone point or text that does not start with a number gives 0.
    if (!digits) return 0;
    // The exponent is appended only if digits follow it, so "2e" reads as 2 while "2e3" reads as
    // 2000.
    if (r.peek() == u'E' || r.peek() == u'e') {
        std::string exponent = "e";
        r.next();
        if (r.peek() == u'-' || r.peek() == u'+') {
            exponent += static_cast<char>(r.peek().unicode());
            r.next();
        }
        bool expDigits = false;
        while (!r.atEnd() && r.peek() >= u'0' && r.peek() <= u'9') {
            // Long exponents only push the value to 0 or infinity.
            if (exponent.size() < 8) exponent += static_cast<char>(r.peek().unicode());
            expDigits = true;
            r.next();
        }
        if (expDigits) number += exponent;
    }
    return std::strtod(number.c_str(), nullptr);
}

std::optional<std::int64_t> RoundToInteger(double value, std::int64_t minValue,
                                           std::int64_t maxValue) {
    if (!std::isfinite(value)) return std::nullopt;
    // The default floating-point rounding mode sends exact halves to even.
    const double rounded = std::nearbyint(value);
    constexpr double kTwoPow63 = 9223372036854775808.0;
    // This test keeps the later cast to int64 within its defined range; values past it would
    // otherwise be undefined to convert.
    if (rounded < -kTwoPow63 || rounded >= kTwoPow63) return std::nullopt;
    if (rounded < static_cast<double>(minValue) || rounded > static_cast<double>(maxValue)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(rounded);
}

std::optional<std::int16_t> ToInt16(double value) {
    const auto v = RoundToInteger(value, std::numeric_limits<std::int16_t>::min(),
                                  std::numeric_limits<std::int16_t>::max());
    if (!v) return std::nullopt;
    return static_cast<std::int16_t>(*v);
}

std::optional<std::int32_t> ToInt32(double value) {
    const auto v = RoundToInteger(value, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// Non-negative values get a leading space so they line up with negatives: 5 gives " 5" and -5
// gives "-5".
QString NumberWithSign(std::int64_t value) {
    if (value < 0) return QString::number(value);
    return u' ' + QString::number(value);
}

QString JournalLine(const QTime& time, const QString& text) {
    return time.toString(QStringLiteral("HH:mm:ss")) + QStringLiteral(": ") + text;
}

void JournalAdd(QStringList& journal, const QString& line) {
    // The test runs before the new line is added, so a journal holds at most kJournalMaxLines + 1
    // lines, with the newest at index 0.
    if (journal.size() > kJournalMaxLines) journal.clear();
    journal.prepend(line);
}

void JournalAddAll(QStringList& journal, const QTime& time, const QStringList& texts) {
    // A journal holds at most kJournalMaxLines + 1 lines; the line that comes
    // to a full one empties it first, and so every kFull lines after that.
    constexpr qsizetype kFull = kJournalMaxLines + 1;
    const qsizetype count = texts.size();
    const qsizetype held = std::min(journal.size(), kFull);
    qsizetype first = 0;  // the first text whose line stays
    if (held + count > kFull) {
        const qsizetype firstEmptying = kFull - held;
        // Only the texts from the last emptying onwards survive. With F = kFull, held = F - 2 and
        // count = 2F + 5: firstEmptying is 2 and first = 2 + (2F + 2)/F*F = 2F + 2, so the last
        // three texts remain. A count that only fills the journal to F clears nothing.
        first = firstEmptying + (count - 1 - firstEmptying) / kFull * kFull;
        journal.clear();
    }
    // The time is formatted once for all the lines.
    const QString stamp = JournalLine(time, QString());
    // Prepending in order leaves the last text at the front, as repeated JournalAdd calls would.
    for (qsizetype i = first; i < count; ++i) journal.prepend(stamp + texts[i]);
}

}  // namespace bv5

#include "Version.h"

#include <QLocale>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "VersionStamp.h"

namespace bv5 {

namespace {

// The number a text begins with: blanks (space, tab, line feed) are skipped
// wherever they stand, then an optional sign, digits and one decimal point are
// read up to the first character that cannot continue the number. A text
// without a number gives 0. Enough for the digit and pad texts read here.
double LeadingValue(QStringView text) {
    double value = 0.0;
    double scale = 0.0;  // 0 before the point, then 0.1, 0.01, ...
    bool negative = false;
    bool signAllowed = true;
    for (const QChar c : text) {
        if (c == u' ' || c == u'\t' || c == u'\n') continue;
        if (signAllowed && (c == u'-' || c == u'+')) {
            negative = c == u'-';
            signAllowed = false;
            continue;
        }
        signAllowed = false;
        if (c == u'.' && scale == 0.0) {
            scale = 0.1;
            continue;
        }
        if (c < u'0' || c > u'9') break;
        const int digit = c.unicode() - u'0';
        if (scale == 0.0) {
            value = value * 10.0 + digit;
        } else {
            value += digit * scale;
            scale /= 10.0;
        }
    }
    return negative ? -value : value;
}

int LeadingInt(QStringView text) {
    return static_cast<int>(std::lround(LeadingValue(text)));
}

// The last four characters of "0000" followed by n in decimal.
QString LastFour(int n) {
    return (QStringLiteral("0000") + QString::number(n)).right(4);
}

// Reads a description as a date, in the system's regional formats first, then
// as an ISO 8601 date. Empty when the text is not a date. A regional format
// with a two-digit year reads it as 20yy: the text is a build date.
QDateTime ReadDescriptionDate(const QString& description) {
    const QString text = description.trimmed();
    if (text.isEmpty()) return {};
    const QLocale locale = QLocale::system();
    for (const auto kind : {QLocale::ShortFormat, QLocale::LongFormat}) {
        for (const QString& format : {locale.dateTimeFormat(kind), locale.dateFormat(kind)}) {
            QDateTime read = locale.toDateTime(text, format);
            if (!read.isValid()) continue;
            const bool twoDigitYear =
                format.contains(QStringLiteral("yy")) && !format.contains(QStringLiteral("yyyy"));
            if (twoDigitYear) read = read.addYears(100);
            return QDateTime(read.date(), read.time(), Qt::UTC);
        }
    }
    const QDateTime iso = QDateTime::fromString(text, Qt::ISODate);
    if (iso.isValid()) return QDateTime(iso.date(), iso.time(), Qt::UTC);
    const QDate isoDate = QDate::fromString(text, Qt::ISODate);
    if (isoDate.isValid()) return QDateTime(isoDate, QTime(0, 0), Qt::UTC);
    return {};
}

}  // namespace

VersionNumber StampedVersion() {
    return {BV5_VERSION_MAJOR, BV5_VERSION_MINOR, BV5_VERSION_REVISION,
            QString::fromUtf8(BV5_FILE_DESCRIPTION)};
}

QString N2S(double value, int width, int decimals, const QString& pad) {
    if (width < 0) width = 0;
    const bool negative = value < 0;
    if (negative) value = -value;
    const QChar padChar = pad.isEmpty() ? QChar(u' ') : pad.front();

    // The value in units of the last decimal, rounded to the nearest whole
    // number (an exact half to the even one) and capped at the 32-bit maximum.
    constexpr double kMax = std::numeric_limits<std::int32_t>::max();
    double scaled = value * std::pow(10.0, decimals);
    if (std::isnan(scaled)) scaled = 0.0;
    scaled = std::min(std::nearbyint(scaled), kMax);
    const auto n = static_cast<std::int64_t>(scaled);

    QString text = (QString(width, padChar) + QString::number(n)).right(width);

    // Make room for the point by giving up the first character.
    if (decimals > 0 && width - decimals - 1 >= 0) {
        text = text.mid(1, width - decimals - 1) + u'.' + text.right(decimals);
    }

    const auto point = text.indexOf(u'.');
    if (point >= 0) {
        for (qsizetype i = point + 1; i < text.size(); ++i) {
            if (text[i] == u' ') text[i] = u'0';
        }
        if (LeadingValue(text) < 1 && point > 0) text[point - 1] = u'0';
    }

    if (negative) {
        const auto space = text.lastIndexOf(u' ');
        if (space >= 0) {
            text[space] = u'-';
        } else if (!text.isEmpty()) {
            if (LeadingValue(text.left(1)) == 0) {
                text[0] = u'-';
            } else {
                text = u'-' + text.trimmed();
            }
        }
    }
    return text;
}

QDateTime DateFromVersion(int major, int minor, int revision, const QString& description) {
    if (major < 2000) {
        const QDateTime read = ReadDescriptionDate(description);
        return read.isValid() ? read : QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC);
    }
    const QString m = LastFour(minor);
    const QString r = LastFour(revision);
    const int month = LeadingInt(QStringView(m).left(2));
    const int day = LeadingInt(QStringView(m).mid(2, 2));
    const int hour = LeadingInt(QStringView(r).left(2));
    const int minute = LeadingInt(QStringView(r).mid(2, 2));

    // Carry by adding to the first day of the year rather than building a date
    // from out-of-range fields: months first, then days, then minutes. The
    // result is in UTC so that no daylight-saving gap can move the time.
    constexpr int kMinutesPerDay = 24 * 60;
    const int minutes = hour * 60 + minute;
    const int carryDays = minutes >= 0 ? minutes / kMinutesPerDay
                                       : -((-minutes + kMinutesPerDay - 1) / kMinutesPerDay);
    const int timeOfDay = minutes - carryDays * kMinutesPerDay;
    const QDate date = QDate(major, 1, 1).addMonths(month - 1).addDays(day - 1 + carryDays);
    return QDateTime(date, QTime(0, 0).addSecs(timeOfDay * 60), Qt::UTC);
}

QString VersionText(const QDateTime& date) {
    const QDate d = date.date();
    const QTime t = date.time();
    const QString zero = QStringLiteral("0");
    return N2S(d.year(), 4, 0, zero) + u'.' + N2S(d.month(), 2, 0, zero) +
           N2S(d.day(), 2, 0, zero) + u'.' + N2S(t.hour(), 2, 0, zero) +
           N2S(t.minute(), 2, 0, zero);
}

QDateTime DateApplication() {
    const VersionNumber v = StampedVersion();
    return DateFromVersion(v.major, v.minor, v.revision, v.description);
}

QString VersionApplication() {
    return VersionText(DateApplication());
}

QString WindowCaption() {
    return QStringLiteral("Zezuv A8R8 - ") + VersionApplication();
}

}  // namespace bv5

#pragma once
// The version label: the program's version number is the build's time stamp,
// shown in the window caption as yyyy.mmdd.hhmm.

#include <QDateTime>
#include <QString>

namespace bv5 {

// The version number stamped into the program: major.minor.0.revision, with a
// file description that stands in for the date when major is below 2000.
struct VersionNumber {
    int major = 0;
    int minor = 0;
    int revision = 0;
    QString description;
};

// The number stamped when the project was configured.
VersionNumber StampedVersion();

// Fixed-width number formatter: the value rounded to `decimals` decimals,
// right-aligned in `width` characters padded with the first character of `pad`
// (a space when pad is empty). A number wider than the field loses its leading
// digits; a negative number puts its sign in the rightmost pad position, or in
// front when the field has no room left.
QString N2S(double value, int width, int decimals, const QString& pad);

// The build date and time a version number stands for. From major 2000 on, the
// month, day, hour and minute are read from minor and revision; values out of
// their range carry into the next unit as calendar arithmetic does (month 13 is
// January of the next year, day 0 the last day of the month before, hour 24
// midnight of the next day). Below 2000 the description is read as a date,
// and a description that is not one gives 1 January 2000 00:00.
QDateTime DateFromVersion(int major, int minor, int revision, const QString& description);

// yyyy.mmdd.hhmm, every field with leading zeros.
QString VersionText(const QDateTime& date);

// The build date and version text of this program.
QDateTime DateApplication();
QString VersionApplication();

// "Zezuv A8R8 - " followed by the version text.
QString WindowCaption();

}  // namespace bv5

#pragma once
// The settings file: private-profile style INI access in code page 1252.

#include <QString>

namespace bv5 {

// The path with exactly one "/" added at its end (an empty path stays empty).
QString CheckRep(const QString& path);

// The stored value (at most 254 characters, without surrounding blanks), or
// the default when the file, the section or the key is missing. Section and
// key are matched without regard to letter case.
QString LectureIni(const QString& file, const QString& section, const QString& key,
                   const QString& defaultValue);

// Writes the value, creating file, section and key as needed, replacing an
// existing value in place. The file is replaced atomically: on any failure the
// old file stays whole and the result is false. A blank section or key, or text
// that would not read back as written (a line break, for one), writes nothing
// and gives false; an empty value is written as "key=".
bool EcritureIni(const QString& file, const QString& section, const QString& key,
                 const QString& value);

}  // namespace bv5

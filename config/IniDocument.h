#pragma once
// The settings file in memory. The file's lines are kept byte for byte, so a
// change rewrites only the line it concerns and a save keeps every comment and
// unknown line. Values are read and written by the rules of LectureIni and
// EcritureIni (IniFile.h):
//
// - A section line is "[name]" (blanks allowed around the brackets and the
//   name); a key line is "key=value". Lines before the first section, lines
//   starting with ';' and lines of any other shape are kept and ignored.
// - Names are matched without regard to letter case. A name whose bytes are
//   valid UTF-8 with non-ASCII characters also matches in its UTF-8 reading, so
//   a file edited with a UTF-8 editor still works; the value of such a key line
//   is read and written in UTF-8 as well. Every other line is code page 1252.
// - When a section or a key occurs more than once, the first occurrence is the
//   one read and the one replaced; a new key goes after the last key line of
//   the section's first occurrence, a new section at the end of the file.
// - A value is read without its surrounding spaces and tabs, cut at a NUL
//   byte, and at most kMaxValueLength characters long.
// - Lines end in "\n" or "\r\n"; new lines take the ending of the file's first
//   line ("\r\n" for a new file). A UTF-8 byte order mark is kept and skipped.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "SettingsFileIo.h"

namespace bv5 {

class IniDocument {
  public:
    static constexpr qsizetype kMaxValueLength = 254;

    enum class LoadStatus { Loaded, Missing, Unreadable };

    // Reads the whole file once. A missing file gives an empty document; a file
    // that exists but cannot be read, is not a regular file or is too large
    // gives an empty document and Unreadable (why tells the reason). Such a
    // file must never be replaced: its content was not read.
    LoadStatus load(const QString& file, FileStatus* why = nullptr);

    void setBytes(const QByteArray& bytes);
    QByteArray toBytes() const;

    // The stored value, or the default (cut to kMaxValueLength) when the
    // section or the key is missing or a name is blank.
    QString value(const QString& section, const QString& key, const QString& defaultValue) const;

    // The values of every key of the section, in file order, each read as
    // value() reads it. Every occurrence of the section counts.
    QStringList sectionValues(const QString& section) const;

    // Stores the value (untrimmed), replacing the key's value in place or
    // adding the key or the section. False, and no change, when the section or
    // the key is blank, or when a name or the value could not be read back as
    // written: a line break or NUL anywhere, "]" in the section, "=" in the key
    // or a key starting with "[" or ";".
    bool setValue(const QString& section, const QString& key, const QString& value);

  private:
    struct Line {
        QByteArray text;  // the line without its ending
        QByteArray end;   // "\r\n", "\n", or empty for a last line without ending
    };
    QByteArray newLineEnd() const;

    QByteArray bom_;
    QList<Line> lines_;
};

}  // namespace bv5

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
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

#include "SettingsFileIo.h"

namespace bv5 {

namespace detail {
// A name as the settings index keeps it, compared and hashed without regard
// to case the way QString compares. In its code page 1252 reading the name is
// bytes kept unchanged elsewhere (by the document for its own lines, by an
// IniDocument::Name for a lookup); in its UTF-8 reading it is text.
struct Cp1252Name {
    const char* data = nullptr;
    qsizetype size = 0;
    size_t fold = 0;  // FoldHash() of the bytes
};
// A hash of the bytes read without regard to case, kept with a name so that
// a lookup does not go over its bytes again.
size_t FoldHash(QByteArrayView bytes) noexcept;
bool operator==(const Cp1252Name& a, const Cp1252Name& b) noexcept;
size_t qHash(const Cp1252Name& name, size_t seed = 0) noexcept;

struct CaselessName {
    QString text;
};
bool operator==(const CaselessName& a, const CaselessName& b) noexcept;
size_t qHash(const CaselessName& name, size_t seed = 0) noexcept;
}  // namespace detail

// A document is used from one thread at a time (lookups remember the last
// section asked).
class IniDocument {
  public:
    static constexpr qsizetype kMaxValueLength = 254;

    enum class LoadStatus { Loaded, Missing, Unreadable };

    // A section or key name ready for lookups: its text without surrounding
    // blanks and its bytes once stored in code page 1252. A name given as a
    // QString is prepared on each call; prepare the ones asked for again and
    // again once.
    class Name {
      public:
        Name() = default;
        // Any text is a name, so a QString converts to one implicitly.
        Name(const QString& name);
        const QString& text() const { return text_; }

      private:
        friend class IniDocument;
        QString text_;
        QByteArray cp1252_;
        size_t fold_ = 0;
    };

    // Reads the whole file once. A missing file gives an empty document; a file
    // that exists but cannot be read, is not a regular file or is too large
    // gives an empty document and Unreadable (why tells the reason). Such a
    // file must never be replaced: its content was not read.
    LoadStatus load(const QString& file, FileStatus* why = nullptr);

    void setBytes(const QByteArray& bytes);
    QByteArray toBytes() const;

    // The stored value, or the default (cut to kMaxValueLength) when the
    // section or the key is missing or a name is blank.
    QString value(const Name& section, const Name& key, const QString& defaultValue) const;

    // The values of every key of the section, in file order, each read as
    // value() reads it. Every occurrence of the section counts.
    QStringList sectionValues(const Name& section) const;
    // The names of those keys, in the same order (a key named twice, twice).
    QStringList sectionKeys(const Name& section) const;

    // Stores the value (untrimmed), replacing the key's value in place or
    // adding the key or the section. False, and no change, when the section or
    // the key is blank, or when a name or the value could not be read back as
    // written: a line break or NUL anywhere, "]" in the section, "=" in the key
    // or a key starting with "[" or ";".
    bool setValue(const Name& section, const Name& key, const QString& value);

  private:
    enum class LineEnd : quint8 { None, Lf, CrLf };
    struct Line {
        QByteArray text;              // the line without its ending
        LineEnd end = LineEnd::None;  // None only for a last line without ending
        qsizetype equals = -1;        // the '=' of a key line inside a section
        qsizetype section = -1;       // the occurrence such a key line counts in
        bool utf8 = false;            // such a key line spelled in UTF-8 keeps its value so
    };
    // An occurrence of a section: its header line and the last of its key
    // lines (-1 when it has none). Within an occurrence, key lines come in
    // file order by index: a key added goes after the occurrence's last one.
    struct Section {
        qsizetype header = -1;
        qsizetype lastKey = -1;
    };
    // The readings of a name (see detail): the UTF-8 one is empty unless the
    // name's bytes are UTF-8 with non-ASCII characters, or the name is looked up.
    struct Readings {
        detail::Cp1252Name cp1252;
        detail::CaselessName utf8;
    };
    // (section occurrence, key reading) -> the line of the first key so
    // named in it (the one read and replaced).
    template <typename Reading>
    using KeyIndex = QHash<std::pair<qsizetype, Reading>, qsizetype>;

    // The readings of a name found in the file (its bytes must outlive them),
    // and of a name looked up (valid as long as the name).
    static Readings FileNameReadings(QByteArrayView name);
    static Readings WantedReadings(const Name& name);

    void clear();
    // Appends a line to the storage (not to the file order) and indexes it as
    // what it parses to; a key line counts in the occurrence given, by default
    // the last one. A section is only ever added after every other line. The
    // bytes must stay unchanged while the document lives: they are source_'s
    // or added_'s.
    qsizetype addLine(QByteArrayView bytes, LineEnd end, qsizetype keySection = -1);
    QList<qsizetype> sectionsNamed(const Readings& section) const;
    // sectionsNamed() for a section name as the caller gives it, remembered
    // for the last name asked: settings are read and written a section at a
    // time.
    QList<qsizetype> occurrencesOf(const Name& section) const;
    // The line of the first key so named in the occurrence, or -1.
    qsizetype keyNamed(qsizetype section, const Readings& key) const;
    LineEnd newLineEnd() const;

    // Every line is parsed once, when it enters the document, and indexed by
    // its name, so a lookup costs the same whatever the size of the file.
    // The index points into source_ (the bytes read) and added_ (the lines
    // added since), which never change; a line's text starts as a view of
    // them and gets its own bytes when its value changes. lines_ only grows
    // (an index stays valid); order_ is the file order.
    QByteArray source_;
    QList<QByteArray> added_;
    QByteArray bom_;
    QList<Line> lines_;
    QList<qsizetype> order_;
    QList<Section> sections_;
    // reading -> occurrences, ascending
    QHash<detail::Cp1252Name, QList<qsizetype>> sectionsByCp1252_;
    QHash<detail::CaselessName, QList<qsizetype>> sectionsByUtf8_;
    KeyIndex<detail::Cp1252Name> keysByCp1252_;
    KeyIndex<detail::CaselessName> keysByUtf8_;
    mutable QString lastSection_;
    mutable QList<qsizetype> lastOccurrences_;
};

}  // namespace bv5

/*
 * Keeps a settings file as its lines, byte for byte, and answers lookups and edits through hash
 * indexes built as each line enters. setBytes splits the bytes into lines and hands each to
 * addLine, which parses it once, files each section header under both name readings, and files the
 * first key of each name per occurrence. value, sectionValues and sectionKeys reach those lines
 * through occurrencesOf and keyNamed. setValue either rewrites one line's value bytes or appends
 * lines to added_ and indexes them the same way.
 */
#include "IniDocument.h"

#include <array>
#include <cstring>

#include "Cp1252.h"

namespace bv5 {

namespace {

bool IsBlankByte(char c) {
    return c == ' ' || c == '\t';
}
bool IsBlankChar(QChar c) {
    return c == u' ' || c == u'\t';
}

// Cuts spaces and tabs from both ends only; other bytes such as a lone '\r' stay part of the text.
QByteArrayView TrimBlankBytes(QByteArrayView bytes) {
    while (!bytes.isEmpty() && IsBlankByte(bytes.front())) bytes = bytes.sliced(1);
    while (!bytes.isEmpty() && IsBlankByte(bytes.back())) bytes.chop(1);
    return bytes;
}

QString TrimBlankChars(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlankChar(text.at(begin))) ++begin;
    while (end > begin && IsBlankChar(text.at(end - 1))) --end;
    return text.mid(begin, end - begin);
}

enum class Utf8Kind { Ascii, NonAscii, Invalid };

// Whether the bytes are plain ASCII, valid UTF-8 with non-ASCII characters, or
// not UTF-8 at all (overlong forms and surrogates count as invalid).
Utf8Kind ClassifyUtf8(QByteArrayView bytes) {
    // Fast path: with no byte at or above 0x80 the bytes are ASCII and need no decoding.
    if (QtPrivate::isAscii(QLatin1StringView(bytes))) return Utf8Kind::Ascii;
    bool nonAscii = false;
    qsizetype i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        nonAscii = true;
        int follow = 0;
        char32_t cp = 0;
        char32_t smallest = 0;
        // The lead byte fixes how many continuation bytes follow, the payload bits it carries and
        // the smallest code point that length may encode; for example 0xC3 gives follow 1, cp 3,
        // smallest 0x80.
        if ((lead & 0xE0) == 0xC0) {
            follow = 1, cp = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            follow = 2, cp = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            follow = 3, cp = lead & 0x07, smallest = 0x10000;
        } else {
            // A stray continuation byte (10xxxxxx), or a lead byte with five or more high bits
            // set, is not UTF-8.
            return Utf8Kind::Invalid;
        }
        // A sequence cut off by the end of the bytes counts as invalid instead of being read past
        // the end.
        if (follow > bytes.size() - i - 1) return Utf8Kind::Invalid;
        for (int k = 1; k <= follow; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0) != 0x80) return Utf8Kind::Invalid;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Example: C0 80 decodes to 0, below the two-byte minimum 0x80, so it is an overlong form;
        // ED A0 80 decodes to 0xD800, a surrogate.
        if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return Utf8Kind::Invalid;
        }
        i += follow + 1;
    }
    return nonAscii ? Utf8Kind::NonAscii : Utf8Kind::Ascii;
}

// A key line whose key is spelled in UTF-8 keeps its value in UTF-8 too.
bool IsUtf8Name(QByteArrayView name) {
    // ASCII names are read as code page 1252, so only a name with at least one multi-byte sequence
    // and no invalid one gets a UTF-8 reading.
    return ClassifyUtf8(name) == Utf8Kind::NonAscii;
}

QString CutValue(QString value) {
    if (value.size() > IniDocument::kMaxValueLength) {
        qsizetype n = IniDocument::kMaxValueLength;
        // Example: a value whose 254th unit is a high surrogate is cut to 253 units, dropping the
        // whole pair rather than its first half.
        if (value.at(n - 1).isHighSurrogate()) --n;  // never leave half a pair
        value.truncate(n);
    }
    return value;
}

// The NUL cut comes before trimming, so blanks just before a NUL are trimmed too. The value of a
// UTF-8 key line whose bytes are not valid UTF-8 falls back to code page 1252. An ASCII value
// reads the same either way.
QString DecodeValue(QByteArrayView raw, bool utf8Line) {
    const qsizetype nul = raw.indexOf('\0');
    if (nul >= 0) raw = raw.first(nul);
    raw = TrimBlankBytes(raw);
    if (utf8Line && ClassifyUtf8(raw) != Utf8Kind::Invalid) return CutValue(QString::fromUtf8(raw));
    return CutValue(FromCp1252(raw));
}

enum class LineKind { Other, Section, Key };

struct ParsedLine {
    LineKind kind = LineKind::Other;
    QByteArrayView name;    // section or key name, without surrounding blanks
    qsizetype equals = -1;  // position of the '=' of a key line
};

ParsedLine Parse(QByteArrayView text) {
    const QByteArrayView trimmed = TrimBlankBytes(text);
    // Blank lines and ';' comments parse as Other: they are kept but never indexed.
    if (trimmed.isEmpty() || trimmed.front() == ';') return {};
    if (trimmed.front() == '[') {
        const qsizetype close = trimmed.indexOf(']');
        if (close < 0) return {};
        // The name is what lies between '[' and the first ']', trimmed; anything after the ']' is
        // ignored, and "[]" gives an empty name that still opens a section.
        return {LineKind::Section, TrimBlankBytes(trimmed.sliced(1, close - 1)), -1};
    }
    // The '=' is searched in the untrimmed line, so equals is a position in the line's own text,
    // where value() and setValue() slice it. The first '=' ends the key, so a value may contain
    // more of them.
    const qsizetype equals = text.indexOf('=');
    if (equals < 0) return {};
    const QByteArrayView key = TrimBlankBytes(QByteArrayView(text).first(equals));
    // A line such as "=x" or " = x" has no key and is ignored.
    if (key.isEmpty()) return {};
    return {LineKind::Key, key, equals};
}

bool HasLineBreakOrNul(const QString& text) {
    return text.contains(u'\n') || text.contains(u'\r') || text.contains(QChar(0));
}

}  // namespace

namespace detail {

namespace {

// The case folding of each byte's character in code page 1252: the one by
// which QString compares without regard to case (these characters are all in
// the Basic Multilingual Plane, and no surrogates).
const std::array<char32_t, 256>& FoldedCp1252() {
    // Built once, on first use, from the character of each byte; a function-local static is
    // initialised only once, even when first calls come at the same time.
    static const std::array<char32_t, 256> folded = [] {
        std::array<char32_t, 256> table{};
        for (std::size_t b = 0; b < table.size(); ++b) {
            table[b] = QChar::toCaseFolded(char32_t{Cp1252Char(static_cast<unsigned char>(b))});
        }
        return table;
    }();
    return folded;
}

// The multiplier of every hash in this file: each step XORs in one folded unit and then
// multiplies.
constexpr size_t kHashPrime = 1099511628211ULL;

}  // namespace

bool operator==(const Cp1252Name& a, const Cp1252Name& b) noexcept {
    if (a.size != b.size) return false;
    // Identical bytes are equal without folding; only when the bytes differ does the comparison go
    // byte by byte through the foldings.
    if (std::memcmp(a.data, b.data, static_cast<std::size_t>(a.size)) == 0) return true;
    const char32_t* folded = FoldedCp1252().data();
    const auto* x = reinterpret_cast<const unsigned char*>(a.data);
    const auto* y = reinterpret_cast<const unsigned char*>(b.data);
    for (qsizetype i = 0; i < a.size; ++i) {
        // Example: 'É' (0xC9) and 'é' (0xE9) share a folding, so "CAFÉ" and "café" compare equal.
        if (folded[x[i]] != folded[y[i]]) return false;
    }
    return true;
}

size_t FoldHash(QByteArrayView bytes) noexcept {
    const char32_t* folded = FoldedCp1252().data();
    // The hash starts from the length, and each byte mixes in by its folding. Names that
    // operator== finds equal have the same size and the same foldings, so they always hash alike.
    size_t hash = static_cast<size_t>(bytes.size());
    for (char b : bytes) hash = (hash ^ folded[static_cast<unsigned char>(b)]) * kHashPrime;
    return hash;
}

size_t qHash(const Cp1252Name& name, size_t seed) noexcept {
    // Uses the folding hash stored with the name, so an index lookup makes no second pass over the
    // bytes; only the seed is mixed in.
    return (name.fold ^ seed) * kHashPrime;
}

bool operator==(const CaselessName& a, const CaselessName& b) noexcept {
    return a.text.compare(b.text, Qt::CaseInsensitive) == 0;
}

size_t qHash(const CaselessName& name, size_t seed) noexcept {
    // Names equal without regard to case have the same length and, at each
    // position, the same case folding. The hash takes the length and the
    // foldings that are ASCII (one non-ASCII character may fold to one, like
    // the Kelvin sign to 'k'); every other character counts alike, so equal
    // names always hash alike whatever the details of the folding.
    size_t hash = seed ^ static_cast<size_t>(name.text.size());
    for (QChar c : name.text) {
        char16_t unit = c.unicode();
        if (unit >= 0x80) {
            // A lone surrogate unit is not folded: it lands on 0x80 like every other non-ASCII
            // unit.
            const char32_t folded = c.isSurrogate() ? unit : QChar::toCaseFolded(char32_t{unit});
            unit = folded < 0x80 ? static_cast<char16_t>(folded) : 0x80;
        } else if (unit >= u'A' && unit <= u'Z') {
            unit = static_cast<char16_t>(unit - u'A' + u'a');
        }
        hash = (hash ^ unit) * kHashPrime;
    }
    return hash;
}

}  // namespace detail

// Blanks are trimmed first, so "  Sorties " and "Sorties" are the same name. The code page 1252
// bytes and their folding hash are then kept, so lookups need not convert again.
IniDocument::Name::Name(const QString& name)
    : text_(TrimBlankChars(name)), cp1252_(ToCp1252(text_)), fold_(detail::FoldHash(cp1252_)) {}

IniDocument::Readings IniDocument::FileNameReadings(QByteArrayView name) {
    // The code page 1252 reading points into the file's bytes without copying them. The UTF-8
    // reading stays empty for an ASCII or non-UTF-8 name, which keeps such a name out of the UTF-8
    // indexes.
    Readings readings{{name.data(), name.size(), detail::FoldHash(name)}, {}};
    if (IsUtf8Name(name)) readings.utf8.text = QString::fromUtf8(name);
    return readings;
}

IniDocument::Readings IniDocument::WantedReadings(const Name& name) {
    // A looked-up name always carries its text as the UTF-8 reading, so it can match a file name
    // spelled in UTF-8. An ASCII file name has no UTF-8 reading and matches through the code page
    // 1252 bytes only.
    return {{name.cp1252_.constData(), name.cp1252_.size(), name.fold_}, {name.text_}};
}

IniDocument::LoadStatus IniDocument::load(const QString& file, FileStatus* why) {
    QByteArray bytes;
    const FileStatus status = ReadSettingsBytes(file, bytes);
    // The status is handed out before the document is rebuilt. setBytes runs whatever the status,
    // so a failed load never leaves an earlier file's lines behind.
    if (why != nullptr) *why = status;
    setBytes(bytes);
    if (status.ok()) return LoadStatus::Loaded;
    // Every failure other than a missing file counts as Unreadable, which EcritureIni refuses to
    // overwrite.
    return status.kind == FileStatus::Kind::Missing ? LoadStatus::Missing : LoadStatus::Unreadable;
}

void IniDocument::clear() {
    // The remembered occurrences go too: they are numbers into sections_, which is emptied below.
    lastSection_.clear();
    lastOccurrences_.clear();
    source_.clear();
    added_.clear();
    bom_.clear();
    lines_.clear();
    order_.clear();
    sections_.clear();
    sectionsByCp1252_.clear();
    sectionsByUtf8_.clear();
    keysByCp1252_.clear();
    keysByUtf8_.clear();
}

qsizetype IniDocument::addLine(QByteArrayView bytes, LineEnd end, qsizetype keySection) {
    const qsizetype id = lines_.size();
    // The text is a view of the given bytes, not a copy. For a key line, the section, the '='
    // position and the UTF-8 flag are filled in below; other lines keep -1 and false.
    lines_.append({QByteArray::fromRawData(bytes.data(), bytes.size()), end, -1, -1, false});
    const ParsedLine parsed = Parse(bytes);
    if (parsed.kind == LineKind::Section) {
        const qsizetype section = sections_.size();
        sections_.append(Section{id, -1});
        lastSection_.clear();  // the name asked last may have one more occurrence now
        const Readings readings = FileNameReadings(parsed.name);
        // Section numbers enter each list in ascending order, because sections are only ever
        // appended.
        sectionsByCp1252_[readings.cp1252].append(section);
        if (!readings.utf8.text.isEmpty()) sectionsByUtf8_[readings.utf8].append(section);
        return id;
    }
    if (parsed.kind != LineKind::Key) return id;
    // By default a key belongs to the last section seen; setValue passes the first occurrence
    // instead for a key it inserts earlier in the file.
    if (keySection < 0) keySection = sections_.size() - 1;
    if (keySection < 0) return id;  // before the first section: in none, never read
    Line& line = lines_.last();
    line.equals = parsed.equals;
    line.section = keySection;
    line.utf8 = IsUtf8Name(parsed.name);
    // Kept current so that the next key setValue adds goes after this one.
    sections_[keySection].lastKey = id;
    const Readings readings = FileNameReadings(parsed.name);
    // Only the first key of a name in an occurrence is ever read or replaced.
    const std::pair<qsizetype, detail::Cp1252Name> byCp1252{keySection, readings.cp1252};
    // A later duplicate key in the same occurrence is stored and written back but never indexed.
    if (!keysByCp1252_.contains(byCp1252)) keysByCp1252_.insert(byCp1252, id);
    if (!readings.utf8.text.isEmpty()) {
        const std::pair<qsizetype, detail::CaselessName> byUtf8{keySection, readings.utf8};
        if (!keysByUtf8_.contains(byUtf8)) keysByUtf8_.insert(byUtf8, id);
    }
    return id;
}

void IniDocument::setBytes(const QByteArray& bytes) {
    clear();
    source_ = bytes;
    const QByteArrayView all(source_);
    // The count of '\n' plus one bounds the number of lines, so the lists never grow while
    // parsing.
    const qsizetype lineCount = all.count('\n') + 1;
    lines_.reserve(lineCount);
    order_.reserve(lineCount);
    qsizetype pos = 0;
    // The UTF-8 byte order mark is set aside and written back by toBytes, so the first line parses
    // without it.
    if (all.startsWith("\xEF\xBB\xBF")) {
        bom_ = source_.first(3);
        pos = 3;
    }
    while (pos < all.size()) {
        const qsizetype newline = all.indexOf('\n', pos);
        qsizetype textEnd = newline < 0 ? all.size() : newline;
        LineEnd end = newline < 0 ? LineEnd::None : LineEnd::Lf;
        // Only a '\r' right before the '\n' belongs to the ending. The textEnd > pos check stops
        // an empty line from looking at the byte before it. Example: "a\r\nb" gives "a" ending
        // CrLf and "b" ending None.
        if (newline >= 0 && textEnd > pos && all.at(textEnd - 1) == '\r') {
            --textEnd;
            end = LineEnd::CrLf;
        }
        order_.append(addLine(all.sliced(pos, textEnd - pos), end));
        // A file ending in '\n' yields no empty last line, because pos then reaches the end.
        pos = newline < 0 ? all.size() : newline + 1;
    }
}

QByteArray IniDocument::toBytes() const {
    qsizetype size = bom_.size();
    // Two bytes per line cover the longest ending, so the reserved size is never too small.
    for (qsizetype id : order_) size += lines_[id].text.size() + 2;
    QByteArray bytes;
    bytes.reserve(size);
    bytes += bom_;
    for (qsizetype id : order_) {
        const Line& line = lines_[id];
        bytes += line.text;
        if (line.end == LineEnd::Lf) bytes += '\n';
        if (line.end == LineEnd::CrLf) bytes += "\r\n";
    }
    return bytes;
}

IniDocument::LineEnd IniDocument::newLineEnd() const {
    // A first line without an ending is the whole file and has no ending to copy, so CrLf is used,
    // as for an empty document.
    if (!order_.isEmpty() && lines_[order_.first()].end != LineEnd::None) {
        return lines_[order_.first()].end;
    }
    return LineEnd::CrLf;
}

QList<qsizetype> IniDocument::sectionsNamed(const Readings& section) const {
    // Occurrences matched by either reading, in file order, each once.
    QList<qsizetype> byCp1252 = sectionsByCp1252_.value(section.cp1252);
    QList<qsizetype> byUtf8 = sectionsByUtf8_.value(section.utf8);
    // When one reading matches nothing, the other list is already ascending and has no repeats.
    if (byUtf8.isEmpty()) return byCp1252;
    if (byCp1252.isEmpty()) return byUtf8;
    QList<qsizetype> merged;
    qsizetype a = 0;
    qsizetype b = 0;
    while (a < byCp1252.size() || b < byUtf8.size()) {
        qsizetype next = 0;
        // Both lists are ascending, so this two-way merge keeps file order, and an occurrence
        // found by both readings comes out once. Example: [1, 4] and [2, 4] give [1, 2, 4].
        if (b == byUtf8.size() || (a < byCp1252.size() && byCp1252.at(a) <= byUtf8.at(b))) {
            next = byCp1252.at(a++);
        } else {
            next = byUtf8.at(b++);
        }
        if (merged.isEmpty() || merged.last() != next) merged.append(next);
    }
    return merged;
}

QList<qsizetype> IniDocument::occurrencesOf(const Name& section) const {
    // The cache is keyed on the exact trimmed text, so a differently cased spelling of the same
    // section is looked up afresh. A null lastSection_ means nothing is remembered.
    if (!lastSection_.isNull() && section.text_ == lastSection_) return lastOccurrences_;
    lastOccurrences_ = sectionsNamed(WantedReadings(section));
    lastSection_ = section.text_;
    return lastOccurrences_;
}

qsizetype IniDocument::keyNamed(qsizetype section, const Readings& key) const {
    const auto byCp1252 = keysByCp1252_.constFind({section, key.cp1252});
    const auto byUtf8 = keysByUtf8_.constFind({section, key.utf8});
    // Both readings may name a key: the first in the file wins.
    qsizetype first = byCp1252 != keysByCp1252_.cend() ? *byCp1252 : -1;
    // Within an occurrence, line numbers grow in file order, so the smaller number is the earlier
    // key.
    if (byUtf8 != keysByUtf8_.cend() && (first < 0 || *byUtf8 < first)) first = *byUtf8;
    return first;
}

QString IniDocument::value(const Name& section, const Name& key,
                           const QString& defaultValue) const {
    // A blank name never matches, not even a "[]" section.
    if (!section.text_.isEmpty() && !key.text_.isEmpty()) {
        const Readings wantedKey = WantedReadings(key);
        const QList<qsizetype> occurrences = occurrencesOf(section);
        // The first occurrence holding the key wins, so the same key in a later occurrence of the
        // section is not read.
        for (qsizetype occurrence : occurrences) {
            const qsizetype id = keyNamed(occurrence, wantedKey);
            if (id < 0) continue;
            const Line& line = lines_.at(id);
            return DecodeValue(QByteArrayView(line.text).sliced(line.equals + 1), line.utf8);
        }
    }
    // The default goes through the same length cut as a stored value, but it is not trimmed.
    return CutValue(defaultValue);
}

QStringList IniDocument::sectionValues(const Name& section) const {
    QStringList values;
    if (section.text_.isEmpty()) return values;
    const QList<qsizetype> occurrences = occurrencesOf(section);
    if (occurrences.isEmpty()) return values;
    // Keys in file order: those of every occurrence so named.
    for (qsizetype id : order_) {
        const Line& line = lines_.at(id);
        if (line.section < 0 || !occurrences.contains(line.section)) continue;
        values.append(DecodeValue(QByteArrayView(line.text).sliced(line.equals + 1), line.utf8));
    }
    return values;
}

QStringList IniDocument::sectionKeys(const Name& section) const {
    QStringList keys;
    if (section.text_.isEmpty()) return keys;
    const QList<qsizetype> occurrences = occurrencesOf(section);
    if (occurrences.isEmpty()) return keys;
    for (qsizetype id : order_) {
        const Line& line = lines_.at(id);
        if (line.section < 0 || !occurrences.contains(line.section)) continue;
        // Each key is decoded the way addLine classified it: as UTF-8 only when its bytes are
        // valid UTF-8 with non-ASCII characters.
        const QByteArrayView name = TrimBlankBytes(QByteArrayView(line.text).first(line.equals));
        keys.append(IsUtf8Name(name) ? QString::fromUtf8(name) : FromCp1252(name));
    }
    return keys;
}

bool IniDocument::setValue(const Name& section, const Name& key, const QString& value) {
    const QString& s = section.text_;
    const QString& k = key.text_;
    if (s.isEmpty() || k.isEmpty()) return false;
    // Text that would not read back as written: a line break would even let a
    // value add lines of its own to the file.
    if (HasLineBreakOrNul(s) || HasLineBreakOrNul(k) || HasLineBreakOrNul(value)) return false;
    // Each of these would change how the line parses: a ']' ends the section name early, an '='
    // splits the key, and a leading '[' or ';' turns the key line into a header or a comment.
    if (s.contains(u']') || k.contains(u'=') || k.startsWith(u'[') || k.startsWith(u';')) {
        return false;
    }

    const Readings wantedKey = WantedReadings(key);
    const QList<qsizetype> occurrences = occurrencesOf(section);
    for (qsizetype occurrence : occurrences) {
        const qsizetype id = keyNamed(occurrence, wantedKey);
        if (id < 0) continue;
        Line& line = lines_[id];
        const QByteArrayView old = QByteArrayView(line.text).sliced(line.equals + 1);
        // Only a code page 1252 line with an ASCII value can be compared byte for byte like this.
        // The old value is untrimmed, so blanks around it in the file make it differ and the line
        // is rewritten.
        if (!line.utf8 && QtPrivate::isAscii(value) && QLatin1StringView(old) == value) {
            return true;  // already so: the usual case of a save
        }
        // The bytes up to and including '=' are kept, so the key's spelling and blanks survive,
        // and only the value is replaced, in the line's own encoding. The index still points into
        // source_ or added_, which do not change.
        QByteArray text;
        text.reserve(line.equals + 1 + value.size());
        text += QByteArrayView(line.text).first(line.equals + 1);
        if (line.utf8) {
            text += value.toUtf8();
        } else {
            AppendCp1252(value, text);
        }
        line.text = std::move(text);
        return true;
    }

    // A new key goes after the header or the last key of the section's first
    // occurrence; a new section at the end of the file. The lines added are
    // kept unchanged in added_ and parse (and are indexed) as they read back.
    const LineEnd end = newLineEnd();
    // A new key line is always written in code page 1252, from the bytes the Name prepared.
    QByteArray keyLine = key.cp1252_;
    keyLine += '=';
    AppendCp1252(value, keyLine);
    if (occurrences.isEmpty()) {
        // A last line without an ending gets one first, so the new header starts on a line of its
        // own.
        if (!order_.isEmpty() && lines_[order_.last()].end == LineEnd::None) {
            lines_[order_.last()].end = end;
        }
        added_.append('[' + section.cp1252_ + ']');
        // Indexing the new header also drops the cached empty occurrence list, and the key line
        // after it becomes that section's last key.
        order_.append(addLine(added_.last(), end));
        added_.append(std::move(keyLine));
        order_.append(addLine(added_.last(), end));
        return true;
    }
    const qsizetype first = occurrences.first();
    const Section& firstSection = sections_.at(first);
    const qsizetype after = firstSection.lastKey < 0 ? firstSection.header : firstSection.lastKey;
    if (lines_[after].end == LineEnd::None) lines_[after].end = end;
    const qsizetype at = order_.indexOf(after) + 1;
    added_.append(std::move(keyLine));
    // The new line gets the largest number yet, so it stays last in its occurrence by number as
    // well as in file order, which keyNamed relies on.
    order_.insert(at, addLine(added_.last(), end, first));
    return true;
}

}  // namespace bv5

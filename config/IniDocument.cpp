#include "IniDocument.h"

#include "Cp1252.h"

namespace bv5 {

namespace {

bool IsBlankByte(char c) {
    return c == ' ' || c == '\t';
}
bool IsBlankChar(QChar c) {
    return c == u' ' || c == u'\t';
}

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
        if ((lead & 0xE0) == 0xC0) {
            follow = 1, cp = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            follow = 2, cp = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            follow = 3, cp = lead & 0x07, smallest = 0x10000;
        } else {
            return Utf8Kind::Invalid;
        }
        if (follow > bytes.size() - i - 1) return Utf8Kind::Invalid;
        for (int k = 1; k <= follow; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0) != 0x80) return Utf8Kind::Invalid;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return Utf8Kind::Invalid;
        }
        i += follow + 1;
    }
    return nonAscii ? Utf8Kind::NonAscii : Utf8Kind::Ascii;
}

// A key line whose key is spelled in UTF-8 keeps its value in UTF-8 too.
bool IsUtf8Name(QByteArrayView name) {
    return ClassifyUtf8(name) == Utf8Kind::NonAscii;
}

QString CutValue(QString value) {
    if (value.size() > IniDocument::kMaxValueLength) {
        qsizetype n = IniDocument::kMaxValueLength;
        if (value.at(n - 1).isHighSurrogate()) --n;  // never leave half a pair
        value.truncate(n);
    }
    return value;
}

QString DecodeValue(QByteArrayView raw, bool utf8Line) {
    const qsizetype nul = raw.indexOf('\0');
    if (nul >= 0) raw = raw.first(nul);
    raw = TrimBlankBytes(raw);
    if (utf8Line && ClassifyUtf8(raw) != Utf8Kind::Invalid) return CutValue(QString::fromUtf8(raw));
    return CutValue(FromCp1252(raw));
}

QByteArray EncodeValue(const QString& value, bool utf8Line) {
    return utf8Line ? value.toUtf8() : ToCp1252(value);
}

// A section or key name as the caller gives it, and as it reads once stored in
// code page 1252 (characters the code page lacks become '?').
struct WantedName {
    explicit WantedName(const QString& name)
        : original(name), storedBytes(ToCp1252(name)), stored(FromCp1252(storedBytes)) {
        for (char c : storedBytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    QString original;
    QByteArray storedBytes;
    QString stored;
    bool ascii = true;
};

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsAsciiBytes(QByteArrayView bytes) {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool Matches(QByteArrayView raw, const WantedName& wanted) {
    // Most names are plain ASCII on both sides: compare the bytes without
    // decoding. An ASCII name never matches a non-ASCII wanted one (no
    // character of code page 1252 folds to ASCII), nor a UTF-8 spelling.
    if (IsAsciiBytes(raw)) {
        if (!wanted.ascii || raw.size() != wanted.storedBytes.size()) return false;
        for (qsizetype i = 0; i < raw.size(); ++i) {
            if (AsciiLower(raw[i]) != AsciiLower(wanted.storedBytes[i])) return false;
        }
        return true;
    }
    if (FromCp1252(raw).compare(wanted.stored, Qt::CaseInsensitive) == 0) return true;
    return IsUtf8Name(raw) &&
           QString::fromUtf8(raw).compare(wanted.original, Qt::CaseInsensitive) == 0;
}

enum class LineKind { Other, Section, Key };

struct ParsedLine {
    LineKind kind = LineKind::Other;
    QByteArrayView name;    // section or key name, without surrounding blanks
    qsizetype equals = -1;  // position of the '=' of a key line
};

ParsedLine Parse(const QByteArray& text) {
    const QByteArrayView trimmed = TrimBlankBytes(text);
    if (trimmed.isEmpty() || trimmed.front() == ';') return {};
    if (trimmed.front() == '[') {
        const qsizetype close = trimmed.indexOf(']');
        if (close < 0) return {};
        return {LineKind::Section, TrimBlankBytes(trimmed.sliced(1, close - 1)), -1};
    }
    const qsizetype equals = text.indexOf('=');
    if (equals < 0) return {};
    const QByteArrayView key = TrimBlankBytes(QByteArrayView(text).first(equals));
    if (key.isEmpty()) return {};
    return {LineKind::Key, key, equals};
}

bool HasLineBreakOrNul(const QString& text) {
    for (QChar c : text) {
        if (c == u'\n' || c == u'\r' || c == QChar(0)) return true;
    }
    return false;
}

bool IsLineEnd(const QByteArray& end) {
    return end == "\n" || end == "\r\n";
}

}  // namespace

IniDocument::LoadStatus IniDocument::load(const QString& file, FileStatus* why) {
    QByteArray bytes;
    const FileStatus status = ReadSettingsBytes(file, bytes);
    if (why != nullptr) *why = status;
    setBytes(bytes);
    if (status.ok()) return LoadStatus::Loaded;
    return status.kind == FileStatus::Kind::Missing ? LoadStatus::Missing : LoadStatus::Unreadable;
}

void IniDocument::setBytes(const QByteArray& bytes) {
    bom_.clear();
    lines_.clear();
    qsizetype pos = 0;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        bom_ = bytes.first(3);
        pos = 3;
    }
    while (pos < bytes.size()) {
        const qsizetype newline = bytes.indexOf('\n', pos);
        qsizetype textEnd = newline < 0 ? bytes.size() : newline;
        const qsizetype next = newline < 0 ? bytes.size() : newline + 1;
        if (textEnd > pos && bytes.at(textEnd - 1) == '\r') --textEnd;
        lines_.append({bytes.sliced(pos, textEnd - pos), bytes.sliced(textEnd, next - textEnd)});
        pos = next;
    }
}

QByteArray IniDocument::toBytes() const {
    QByteArray bytes = bom_;
    for (const Line& line : lines_) bytes += line.text + line.end;
    return bytes;
}

QByteArray IniDocument::newLineEnd() const {
    if (!lines_.isEmpty() && IsLineEnd(lines_.first().end)) return lines_.first().end;
    return QByteArrayLiteral("\r\n");
}

QString IniDocument::value(const QString& section, const QString& key,
                           const QString& defaultValue) const {
    const QString s = TrimBlankChars(section);
    const QString k = TrimBlankChars(key);
    if (!s.isEmpty() && !k.isEmpty()) {
        const WantedName wantedSection(s);
        const WantedName wantedKey(k);
        bool inSection = false;
        for (const Line& line : lines_) {
            const ParsedLine parsed = Parse(line.text);
            if (parsed.kind == LineKind::Section) {
                inSection = Matches(parsed.name, wantedSection);
            } else if (parsed.kind == LineKind::Key && inSection &&
                       Matches(parsed.name, wantedKey)) {
                return DecodeValue(QByteArrayView(line.text).sliced(parsed.equals + 1),
                                   IsUtf8Name(parsed.name));
            }
        }
    }
    return CutValue(defaultValue);
}

QStringList IniDocument::sectionValues(const QString& section) const {
    QStringList values;
    const QString s = TrimBlankChars(section);
    if (s.isEmpty()) return values;
    const WantedName wantedSection(s);
    bool inSection = false;
    for (const Line& line : lines_) {
        const ParsedLine parsed = Parse(line.text);
        if (parsed.kind == LineKind::Section) {
            inSection = Matches(parsed.name, wantedSection);
        } else if (parsed.kind == LineKind::Key && inSection) {
            values.append(DecodeValue(QByteArrayView(line.text).sliced(parsed.equals + 1),
                                      IsUtf8Name(parsed.name)));
        }
    }
    return values;
}

bool IniDocument::setValue(const QString& section, const QString& key, const QString& value) {
    const QString s = TrimBlankChars(section);
    const QString k = TrimBlankChars(key);
    if (s.isEmpty() || k.isEmpty()) return false;
    // Text that would not read back as written: a line break would even let a
    // value add lines of its own to the file.
    if (HasLineBreakOrNul(s) || HasLineBreakOrNul(k) || HasLineBreakOrNul(value)) return false;
    if (s.contains(u']') || k.contains(u'=') || k.startsWith(u'[') || k.startsWith(u';')) {
        return false;
    }

    const WantedName wantedSection(s);
    const WantedName wantedKey(k);
    qsizetype insertAfter = -1;  // header or last key line of the section's first occurrence
    bool inFirst = false;
    bool inSection = false;
    for (qsizetype i = 0; i < lines_.size(); ++i) {
        const ParsedLine parsed = Parse(lines_[i].text);
        if (parsed.kind == LineKind::Section) {
            inSection = Matches(parsed.name, wantedSection);
            inFirst = inSection && insertAfter < 0;
            if (inFirst) insertAfter = i;
        } else if (parsed.kind == LineKind::Key && inSection) {
            if (Matches(parsed.name, wantedKey)) {
                const bool utf8 = IsUtf8Name(parsed.name);
                QByteArray& text = lines_[i].text;
                text = text.first(parsed.equals + 1) + EncodeValue(value, utf8);
                return true;
            }
            if (inFirst) insertAfter = i;
        }
    }

    const QByteArray end = newLineEnd();
    const QByteArray keyLine = ToCp1252(k) + '=' + ToCp1252(value);
    if (insertAfter < 0) {
        if (!lines_.isEmpty() && !IsLineEnd(lines_.last().end)) lines_.last().end = end;
        lines_.append({'[' + ToCp1252(s) + ']', end});
        lines_.append({keyLine, end});
    } else {
        if (!IsLineEnd(lines_[insertAfter].end)) lines_[insertAfter].end = end;
        lines_.insert(insertAfter + 1, {keyLine, end});
    }
    return true;
}

}  // namespace bv5

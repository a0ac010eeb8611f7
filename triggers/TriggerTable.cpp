/*
 * Parses the [Declencheurs] lines into Trigger values and fills their templates when they fire.
 * ParseTable hands each non-blank line to ParseLine, which reads words left to right with NextWord
 * and stops at the first error with a reason. Accepted lines keep file order; the others become
 * texts in ignored. When a trigger fires, its methods substitute $level and $input through Fill.
 */
#include "TriggerTable.h"

#include <QHostAddress>
#include <QUrl>
#include <cmath>
#include <optional>

#include "IniDocument.h"
#include "SettingsKeys.h"

namespace bv5::triggers {

namespace {

const QString kLevel = QStringLiteral("$level");
const QString kInput = QStringLiteral("$input");

// One blank-separated word of a line, with where it ends in the line. Double
// quotes group blanks into a word and are removed.
struct Word {
    QString text;
    qsizetype end = 0;
};

// Only space and tab separate words.
bool IsBlank(QChar c) {
    return c == u' ' || c == u'\t';
}

// The next word from position at; false at the end of the line or at an
// unclosed quote (error set then).
bool NextWord(const QString& line, qsizetype& at, Word& word, QString& error) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    // Leaves error empty at the end of the line, which the callers read as "missing" rather than
    // as an error.
    if (at >= line.size()) return false;
    word.text.clear();
    bool quoted = false;
    // Each quote toggles grouping and is dropped wherever it stands: ab"c d"e gives the word "abc
    // de", and "" gives an empty word.
    for (; at < line.size() && (quoted || !IsBlank(line[at])); ++at) {
        if (line[at] == u'"') {
            quoted = !quoted;
        } else {
            word.text += line[at];
        }
    }
    if (quoted) {
        error = QStringLiteral("a double quote is not closed");
        return false;
    }
    // at now stands on the blank after the word or at the line's end, where the next call or Rest
    // continues.
    word.end = at;
    return true;
}

// The rest of the line after position at, without the blanks around it.
QString Rest(const QString& line, qsizetype at) {
    // Quotes and $ names in the rest are kept, since Rest does not parse words.
    return line.mid(at).trimmed();
}

// "host:port" or "[v6 address]:port".
bool HostPort(const QString& text, QString& host, quint16& port) {
    // The last colon is the port's, so "[fd00::9]:12321" splits into "[fd00::9]" and "12321"; a
    // missing colon or a leading one (":80") is rejected.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0) return false;
    host = text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']')) {
        host = host.mid(1, host.size() - 2);
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol) return false;
    } else if (host.contains(u':')) {
        return false;  // a v6 address goes in brackets
    }
    bool ok = false;
    const uint p = text.mid(colon + 1).toUInt(&ok);
    // toUInt fails on an empty or non-numeric port, and port 0 or anything above 65535 is
    // rejected.
    if (!ok || p == 0 || p > 65535 || host.isEmpty()) return false;
    port = static_cast<quint16>(p);
    return true;
}

std::optional<ArgumentTemplate> ParseArgument(const QString& word) {
    ArgumentTemplate out;
    // A one-letter word is one of the four flag arguments; any other letter alone, such as "i", is
    // rejected.
    if (word.size() == 1) {
        switch (word[0].unicode()) {
            case 'T':
                out.value = osc::Argument::Bool(true);
                return out;
            case 'F':
                out.value = osc::Argument::Bool(false);
                return out;
            case 'N':
                out.value = osc::Argument::Nil();
                return out;
            case 'I':
                out.value = osc::Argument::Impulse();
                return out;
            default:
                return std::nullopt;
        }
    }
    const qsizetype colon = word.indexOf(u':');
    // A word with no colon, or with the colon first, is rejected.
    if (colon < 1) return std::nullopt;
    const QString type = word.left(colon);
    const QString value = word.mid(colon + 1);
    // Only a value that is exactly $level or $input is taken from the fired input; "s:x$level" is
    // a fixed string.
    if (value == kLevel || value == kInput) {
        out.source =
            value == kLevel ? ArgumentTemplate::Source::Level : ArgumentTemplate::Source::Input;
        // "tf" goes with $level only: "tf:$input" reaches the next check and fails there, since
        // the type is not one letter. The type 'T' marks a Bool that oscMessage takes from the
        // level.
        if (type == u"tf" && value == kLevel) {
            out.value.type = 'T';
            return out;
        }
        if (type.size() != 1 || !QStringLiteral("ihfds").contains(type)) return std::nullopt;
        // Only the type is stored; oscMessage supplies the value when the trigger fires.
        out.value.type = type[0].toLatin1();
        return out;
    }
    // A fixed value must parse for its type: "i:abc" is rejected, and so is an unknown type such
    // as "x:1", since ok stays false.
    bool ok = false;
    if (type == u"i") {
        out.value = osc::Argument::Int32(value.toInt(&ok));
    } else if (type == u"h") {
        out.value = osc::Argument::Int64(value.toLongLong(&ok));
    } else if (type == u"f") {
        const float f = value.toFloat(&ok);
        // A float or double that parses but is not finite is rejected too.
        ok = ok && std::isfinite(f);
        out.value = osc::Argument::Float(f);
    } else if (type == u"d") {
        const double d = value.toDouble(&ok);
        ok = ok && std::isfinite(d);
        out.value = osc::Argument::Double(d);
    } else if (type == u"s") {
        out.value = osc::Argument::String(value.toUtf8());
        // Any text is a string, even the empty one of "s:".
        ok = true;
    }
    if (!ok) return std::nullopt;
    return out;
}

// An OSC address of a trigger: '/' first, printable ASCII, no blank.
bool ValidAddress(const QString& address) {
    if (!address.startsWith(u'/')) return false;
    for (const QChar c : address) {
        // Rejects blanks, control characters, DEL and anything beyond ASCII; a quoted "/a b" gets
        // this far and fails here.
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f) return false;
    }
    return true;
}

bool ValidMethod(const QString& method) {
    if (method.isEmpty()) return false;
    for (const QChar c : method) {
        // ASCII letters only: "post" passes and is uppercased later, "M-SEARCH" fails.
        if (!(c.isLetter() && c.unicode() < 0x80)) return false;
    }
    return true;
}

// One line; an empty optional and why when it is not taken.
std::optional<Trigger> ParseLine(const QString& name, const QString& line, QString& why) {
    Trigger t;
    t.name = name;
    qsizetype at = 0;
    Word w;
    // Keeps the unclosed-quote error from NextWord; otherwise it names the part that is missing.
    auto next = [&](const QString& what) {
        if (NextWord(line, at, w, why)) return true;
        if (why.isEmpty()) why = what + QStringLiteral(" is missing");
        return false;
    };

    if (!next(QStringLiteral("the input"))) return std::nullopt;
    bool ok = false;
    t.input = w.text.toInt(&ok);
    // kInputs bounds the input, so 0 to 15 pass and "16" or "x" fail.
    if (!ok || t.input < 0 || t.input >= kInputs) {
        why = QStringLiteral("\"%1\" is no input from 0 to 15").arg(w.text);
        return std::nullopt;
    }
    if (!next(QStringLiteral("the edge (on, off or both)"))) return std::nullopt;
    // The edge and the kind are matched without regard to case.
    const QString edge = w.text.toLower();
    if (edge == u"on") {
        t.edge = Edge::On;
    } else if (edge == u"off") {
        t.edge = Edge::Off;
    } else if (edge == u"both") {
        t.edge = Edge::Both;
    } else {
        why = QStringLiteral("\"%1\" is no edge (on, off or both)").arg(w.text);
        return std::nullopt;
    }
    if (!next(QStringLiteral("the kind (osc, udp or http)"))) return std::nullopt;
    const QString kind = w.text.toLower();
    if (kind == u"osc" || kind == u"udp") {
        t.kind = kind == u"osc" ? Kind::Osc : Kind::Udp;
        if (!next(QStringLiteral("HOST:PORT"))) return std::nullopt;
        if (!HostPort(w.text, t.host, t.port)) {
            why = QStringLiteral("\"%1\" is not HOST:PORT with a port from 1 to 65535").arg(w.text);
            return std::nullopt;
        }
        if (t.kind == Kind::Udp) {
            // The UDP text is the rest after HOST:PORT, quotes and $ names included.
            t.text = Rest(line, at);
            if (t.text.isEmpty()) {
                why = QStringLiteral("the text to send is missing");
                return std::nullopt;
            }
            return t;
        }
        if (!next(QStringLiteral("the OSC address"))) return std::nullopt;
        if (!ValidAddress(w.text)) {
            why = QStringLiteral("\"%1\" is no OSC address (it starts with /, no blanks)")
                      .arg(w.text);
            return std::nullopt;
        }
        // toLatin1 loses nothing here, since ValidAddress allowed only printable ASCII.
        t.address = w.text.toLatin1();
        // The loop ends at the line's end (why empty) or at an unclosed quote (why set); the check
        // after the loop rejects the second case.
        while (NextWord(line, at, w, why)) {
            const std::optional<ArgumentTemplate> a = ParseArgument(w.text);
            if (!a) {
                why = QStringLiteral(
                          "\"%1\" is no OSC argument (i:, h:, f:, d:, s:, T, F, N, I, "
                          "tf:$level)")
                          .arg(w.text);
                return std::nullopt;
            }
            t.arguments.append(*a);
        }
        if (!why.isEmpty()) return std::nullopt;
        return t;
    }
    if (kind != u"http") {
        why = QStringLiteral("\"%1\" is no kind (osc, udp or http)").arg(w.text);
        return std::nullopt;
    }
    t.kind = Kind::Http;
    // Defaults hold unless an option below changes them.
    t.timeoutMs = kDefaultHttpTimeoutMs;
    t.contentType = QByteArrayLiteral("text/plain");
    // Words holding '=' are options, in any order and repeatable, the last one winning; the first
    // word without '=' is the method.
    while (true) {
        if (!next(QStringLiteral("the HTTP method"))) return std::nullopt;
        const qsizetype eq = w.text.indexOf(u'=');
        if (eq < 0) break;
        const QString option = w.text.left(eq).toLower();
        const QString value = w.text.mid(eq + 1);
        if (option == u"timeout") {
            t.timeoutMs = value.toInt(&ok);
            if (!ok || t.timeoutMs < 1 || t.timeoutMs > kMaxHttpTimeoutMs) {
                why = QStringLiteral("timeout=%1 is not from 1 to %2 ms")
                          .arg(value)
                          .arg(kMaxHttpTimeoutMs);
                return std::nullopt;
            }
        } else if (option == u"type" && !value.isEmpty()) {
            t.contentType = value.toLatin1();
        } else {
            why = QStringLiteral("\"%1\" is no HTTP option (timeout=MS, type=MEDIA-TYPE)")
                      .arg(w.text);
            return std::nullopt;
        }
    }
    if (!ValidMethod(w.text)) {
        why = QStringLiteral("\"%1\" is no HTTP method").arg(w.text);
        return std::nullopt;
    }
    t.method = w.text.toUpper().toLatin1();
    if (!next(QStringLiteral("the URL"))) return std::nullopt;
    t.url = w.text;
    const QUrl url(Fill(t.url, t.input, false), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") ||
        url.host().isEmpty()) {
        why = QStringLiteral("\"%1\" is no http:// or https:// URL").arg(w.text);
        return std::nullopt;
    }
    // The body may be empty; it is sent as written, with $level and $input filled in.
    t.body = Rest(line, at);
    return t;
}

}  // namespace

bool Trigger::firesOn(int changedInput, bool level) const {
    if (changedInput != input) return false;
    // On fires only when level is true, Off only when it is false, because (edge == On) is false
    // for Off; Both fires on either.
    return edge == Edge::Both || (edge == Edge::On) == level;
}

osc::Message Trigger::oscMessage(bool level) const {
    // Only an address holding '$' is filled; the Latin-1 round trip keeps its ASCII as it is.
    osc::Message m{address.contains('$')
                       ? Fill(QString::fromLatin1(address), input, level).toLatin1()
                       : address,
                   {}};
    m.arguments.reserve(arguments.size());
    for (const ArgumentTemplate& a : arguments) {
        if (a.source == ArgumentTemplate::Source::Fixed) {
            m.arguments.append(a.value);
            continue;
        }
        // n is 0 or 1 for $level and the input's number for $input; 'T' uses the level itself.
        const int n = a.source == ArgumentTemplate::Source::Level ? int{level} : input;
        switch (a.value.type) {
            case 'T':
                m.arguments.append(osc::Argument::Bool(level));
                break;
            case 'i':
                m.arguments.append(osc::Argument::Int32(n));
                break;
            case 'h':
                m.arguments.append(osc::Argument::Int64(n));
                break;
            case 'f':
                m.arguments.append(osc::Argument::Float(static_cast<float>(n)));
                break;
            case 'd':
                m.arguments.append(osc::Argument::Double(n));
                break;
            default:
                // Reached by 's': the number as text, so "s:$input" for input 6 sends "6".
                m.arguments.append(osc::Argument::String(QByteArray::number(n)));
                break;
        }
    }
    return m;
}

QByteArray Trigger::udpDatagram(bool level) const {
    return Fill(text, input, level).toUtf8();
}

QString Trigger::httpUrl(bool level) const {
    return Fill(url, input, level);
}

QByteArray Trigger::httpBody(bool level) const {
    return Fill(body, input, level).toUtf8();
}

QString Fill(const QString& text, int input, bool level) {
    // Text without '$' is returned as it is, without a copy to edit.
    if (!text.contains(u'$')) return text;
    QString out = text;
    out.replace(kLevel, level ? QStringLiteral("1") : QStringLiteral("0"));
    // "STOP $input" for input 6 becomes "STOP 6"; "$level" becomes "1" or "0".
    out.replace(kInput, QString::number(input));
    return out;
}

Table ParseTable(const QStringList& names, const QStringList& lines) {
    Table table;
    // Names and lines pair by index; extra entries of the longer list are skipped.
    for (qsizetype k = 0; k < names.size() && k < lines.size(); ++k) {
        // Blank lines are skipped and not reported.
        if (lines[k].trimmed().isEmpty()) continue;
        QString why;
        std::optional<Trigger> t = ParseLine(names[k], lines[k], why);
        if (t) {
            table.triggers.push_back(std::move(*t));
        } else {
            table.ignored
                << QStringLiteral("[Declencheurs] %1=%2: %3").arg(names[k], lines[k], why);
        }
    }
    return table;
}

Table ReadTable(const IniDocument& ini) {
    return ParseTable(ini.sectionKeys(settings::Declencheurs),
                      ini.sectionValues(settings::Declencheurs));
}

}  // namespace bv5::triggers

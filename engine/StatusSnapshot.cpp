/*
 * Converts a StatusSnapshot to and from its JSON form, and renders it as the multi-line `--status`
 * text and the one-line service-manager status. Each nested struct has a table of Field entries
 * that pair a JSON key with a member pointer. The templated Write and Read walk the same table
 * with std::visit and pick the conversion by the member's type, so a key added to a table appears
 * in both directions. ToJson and FromJson place the nested objects under fixed keys. FromJson then
 * rebuilds the word members from the bit texts, because the words have no JSON field of their own.
 */
#include "StatusSnapshot.h"

#include <QJsonArray>
#include <algorithm>
#include <span>
#include <variant>

#include "TextHelpers.h"

namespace bv5 {

namespace {

// How a text field is written: as it is, or as a port (a number when it is
// one a socket can use).
enum class As { Text, Port };

// A field of the JSON form: its name and the member it carries. Both
// directions read the same tables, so each name is written once.
template <typename S>
struct Field {
    // Read looks this name up and skips the field when it is absent, so the member keeps whatever
    // value it already had.
    const char* key;
    // The alternative this pointer holds decides the conversion in both Write and Read; int S::*
    // serves Row::row, and qint64 S::* serves pid and the counters.
    std::variant<QString S::*, bool S::*, qint64 S::*, int S::*, double S::*, QDateTime S::*,
                 std::optional<QString> S::*, CardRun S::*>
        member;
    // Only QString members consult this; every other type ignores it, so marking a non-text field
    // Port changes nothing.
    As as = As::Text;
};

using Snapshot = StatusSnapshot;
// These fields sit directly on the top-level object, beside the nested objects that ToJson adds
// under their own keys.
const Field<Snapshot> kProgram[] = {
    {"version", &Snapshot::version},   {"pid", &Snapshot::pid},
    {"started", &Snapshot::started},   {"uptime_s", &Snapshot::uptimeS},
    {"settings", &Snapshot::settings}, {"mode", &Snapshot::mode},
};
using Card = StatusSnapshot::Card;
const Field<Card> kCard[] = {
    {"spec", &Card::spec},
    {"state", &Card::state},
    {"since", &Card::since},
    {"away_since", &Card::awaySince},
    {"last_error", &Card::lastError},
};
using Inputs = StatusSnapshot::Inputs;
const Field<Inputs> kInputs[] = {
    {"bits", &Inputs::bits},
    {"fresh", &Inputs::fresh},
    {"last_change", &Inputs::lastChange},
};
using Outputs = StatusSnapshot::Outputs;
// readBack and mismatch are optional: they are written as JSON null when the card cannot read
// back, and FromJson then takes readBackWord from the written word.
const Field<Outputs> kOutputs[] = {
    {"bits", &Outputs::bits},
    {"read_back", &Outputs::readBack},
    {"mismatch", &Outputs::mismatch},
    {"mismatches", &Outputs::mismatches},
};
using Listening = StatusSnapshot::Listening;
const Field<Listening> kListening[] = {
    {"open", &Listening::open},
    {"address", &Listening::address},
    {"port", &Listening::port, As::Port},
};
using Row = StatusSnapshot::Row;
const Field<Row> kRow[] = {
    {"row", &Row::row},
    {"address", &Row::address},
    {"port", &Row::port, As::Port},
    {"sent", &Row::sent},
};
using Counters = StatusSnapshot::Counters;
// lastCommand is written as null until a command has been handled, because Time maps a null
// QDateTime to JSON null.
const Field<Counters> kCounters[] = {
    {"notifications_sent", &Counters::notificationsSent},
    {"commands_handled", &Counters::commandsHandled},
    {"last_command", &Counters::lastCommand},
    {"senders_refused", &Counters::sendersRefused},
    {"arrivals_dropped", &Counters::arrivalsDropped},
    {"notifications_dropped", &Counters::notificationsDropped},
    {"card_recoveries", &Counters::cardRecoveries},
};
using Journal = StatusSnapshot::Journal;

// The objects within the snapshot.
constexpr const char* kCardKey = "card";
constexpr const char* kInputsKey = "inputs";
constexpr const char* kOutputsKey = "outputs";
constexpr const char* kListeningKey = "listening";
constexpr const char* kRowsKey = "rows";
constexpr const char* kCountersKey = "counters";
constexpr const char* kJournalKey = "journal";
constexpr const char* kReceivedKey = "received";
constexpr const char* kHandledKey = "handled";

// Every key in the tables is plain ASCII, so a Latin-1 conversion is enough.
QString Key(const char* key) {
    return QString::fromLatin1(key);
}

// A null time becomes JSON null, which Read turns back into a null QDateTime; any other time uses
// ISO form with milliseconds, the same format Read parses.
QJsonValue Time(const QDateTime& time) {
    return time.isNull() ? QJsonValue() : QJsonValue(time.toString(Qt::ISODateWithMs));
}

// A port as JSON: a number when its text (spaces at its ends aside) is a
// whole number from 0 to 65535, as a monitoring script compares it; else the
// text as typed.
QJsonValue PortValue(const QString& text) {
    // TrimSpaces strips only ' ' characters, so a tab around the digits leaves the text as text.
    const QString trimmed = TrimSpaces(text);
    // Allowing at most five digits keeps toInt within range before the 65535 test. For example, "
    // 8080 " becomes the number 8080; "70000" passes the digit test but fails the range and stays
    // text; "80a" stays text.
    const bool digits =
        !trimmed.isEmpty() && trimmed.size() <= 5 &&
        std::all_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (digits && trimmed.toInt() <= 65535) return trimmed.toInt();
    // The fallback is the original, untrimmed text.
    return text;
}

// Any name other than running or away, including an empty or unknown one, reads as Stopped, the
// same state CardRunName falls back to.
CardRun CardRunOf(const QString& name) {
    if (name == CardRunName(CardRun::Running)) return CardRun::Running;
    if (name == CardRunName(CardRun::Away)) return CardRun::Away;
    return CardRun::Stopped;
}

template <typename S>
QJsonObject Write(const S& from, std::span<const Field<S>> fields) {
    QJsonObject json;
    for (const Field<S>& field : fields) {
        const QJsonValue value = std::visit(
            [&](auto member) -> QJsonValue {
                // The lambda is instantiated once per variant alternative, and the if constexpr
                // chain keeps only the branch that fits that member's type.
                const auto& v = from.*member;
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, QDateTime>) {
                    return Time(v);
                } else if constexpr (std::is_same_v<T, std::optional<QString>>) {
                    // An absent optional becomes JSON null, and Read maps null back to nullopt.
                    return v ? QJsonValue(*v) : QJsonValue();
                } else if constexpr (std::is_same_v<T, CardRun>) {
                    return CardRunName(v);
                } else if constexpr (std::is_same_v<T, QString>) {
                    return field.as == As::Port ? PortValue(v) : QJsonValue(v);
                } else {
                    // This branch handles the remaining types (bool, qint64, int and double),
                    // which QJsonValue takes directly.
                    return QJsonValue(v);
                }
            },
            field.member);
        json.insert(Key(field.key), value);
    }
    return json;
}

template <typename S>
void Read(S& to, const QJsonObject& json, std::span<const Field<S>> fields) {
    for (const Field<S>& field : fields) {
        const QJsonValue value = json.value(Key(field.key));
        // A missing key leaves the member untouched, but a key present as null resets a time to
        // null and an optional to nullopt.
        if (value.isUndefined()) continue;
        std::visit(
            [&](auto member) {
                auto& v = to.*member;
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, QDateTime>) {
                    v = value.isNull() ? QDateTime()
                                       : QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
                } else if constexpr (std::is_same_v<T, std::optional<QString>>) {
                    v = value.isNull() ? std::nullopt : std::optional<QString>(value.toString());
                } else if constexpr (std::is_same_v<T, CardRun>) {
                    v = CardRunOf(value.toString());
                } else if constexpr (std::is_same_v<T, QString>) {
                    // A port may come as a number.
                    v = value.isDouble() ? QString::number(value.toInteger()) : value.toString();
                } else if constexpr (std::is_same_v<T, bool>) {
                    v = value.toBool();
                } else if constexpr (std::is_same_v<T, double>) {
                    v = value.toDouble();
                } else {
                    // Only qint64 and int reach this branch; both go through toInteger and are
                    // then cast to the member type.
                    v = static_cast<T>(value.toInteger());
                }
            },
            field.member);
    }
}

// Null times print as "never"; the rest use local date and time without milliseconds.
QString Since(const QDateTime& time) {
    return time.isNull() ? QStringLiteral("never")
                         : time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Truncates to whole seconds and shows only the two largest units. For example, 3725 s gives "1 h
// 2 min" (3725/3600 = 1, and 125/60 = 2), and 90061 s gives "1 d 1 h".
QString Duration(double seconds) {
    const auto s = static_cast<long long>(seconds);
    if (s < 60) return QStringLiteral("%1 s").arg(s);
    if (s < 3600) return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    if (s < 86400) return QStringLiteral("%1 h %2 min").arg(s / 3600).arg((s % 3600) / 60);
    return QStringLiteral("%1 d %2 h").arg(s / 86400).arg((s % 86400) / 3600);
}

}  // namespace

// Stopped, and any value outside the three cases, falls through to "stopped", matching CardRunOf's
// default.
QString CardRunName(CardRun state) {
    switch (state) {
        case CardRun::Running:
            return QStringLiteral("running");
        case CardRun::Away:
            return QStringLiteral("away");
        case CardRun::Stopped:
            break;
    }
    return QStringLiteral("stopped");
}

// Bit i becomes character i, so the text reads lowest bit first: word 3 with width 4 gives "1100".
// Bits at or above width are dropped.
QString BitsOf(std::uint32_t word, int width) {
    QString bits;
    for (int i = 0; i < width; ++i) bits += (word >> i) & 1U ? u'1' : u'0';
    return bits;
}

// Only '1' sets a bit; any other character counts as 0, and characters past the 32nd are ignored,
// so "1100" gives 3.
std::uint32_t WordOf(const QString& bits) {
    std::uint32_t word = 0;
    for (qsizetype i = 0; i < bits.size() && i < 32; ++i) {
        if (bits.at(i) == u'1') word |= 1U << i;
    }
    return word;
}

QJsonObject ToJson(const StatusSnapshot& status) {
    QJsonObject json = Write<Snapshot>(status, kProgram);
    json.insert(Key(kCardKey), Write<Card>(status.card, kCard));
    json.insert(Key(kInputsKey), Write<Inputs>(status.inputs, kInputs));
    json.insert(Key(kOutputsKey), Write<Outputs>(status.outputs, kOutputs));
    json.insert(Key(kListeningKey), Write<Listening>(status.listening, kListening));
    QJsonArray rows;
    for (const Row& row : status.rows) rows.append(Write<Row>(row, kRow));
    json.insert(Key(kRowsKey), rows);
    json.insert(Key(kCountersKey), Write<Counters>(status.counters, kCounters));
    // The journal key appears only when lines were asked for, and FromJson restores the optional
    // only when that key holds an object.
    if (status.journal) {
        QJsonObject journal;
        journal.insert(Key(kReceivedKey), QJsonArray::fromStringList(status.journal->received));
        journal.insert(Key(kHandledKey), QJsonArray::fromStringList(status.journal->handled));
        json.insert(Key(kJournalKey), journal);
    }
    return json;
}

StatusSnapshot FromJson(const QJsonObject& json) {
    StatusSnapshot status;
    Read<Snapshot>(status, json, kProgram);
    // A missing nested key yields an empty object, so Read leaves that struct at its defaults.
    Read<Card>(status.card, json.value(Key(kCardKey)).toObject(), kCard);
    Read<Inputs>(status.inputs, json.value(Key(kInputsKey)).toObject(), kInputs);
    Read<Outputs>(status.outputs, json.value(Key(kOutputsKey)).toObject(), kOutputs);
    Read<Listening>(status.listening, json.value(Key(kListeningKey)).toObject(), kListening);
    // An array element that is not an object becomes a Row with default values, because toObject
    // returns an empty object.
    for (const QJsonValue value : json.value(Key(kRowsKey)).toArray()) {
        Row row;
        Read<Row>(row, value.toObject(), kRow);
        status.rows.append(row);
    }
    Read<Counters>(status.counters, json.value(Key(kCountersKey)).toObject(), kCounters);
    if (json.value(Key(kJournalKey)).isObject()) {
        const QJsonObject journal = json.value(Key(kJournalKey)).toObject();
        status.journal = Journal{};
        for (const QJsonValue line : journal.value(Key(kReceivedKey)).toArray()) {
            status.journal->received.append(line.toString());
        }
        for (const QJsonValue line : journal.value(Key(kHandledKey)).toArray()) {
            status.journal->handled.append(line.toString());
        }
    }
    // The words the bits stand for.
    status.inputs.word = WordOf(status.inputs.bits);
    status.outputs.word = WordOf(status.outputs.bits);
    // When nothing is read back, readBackWord equals the written word, so comparing the two words
    // shows no difference.
    status.outputs.readBackWord =
        status.outputs.readBack ? WordOf(*status.outputs.readBack) : status.outputs.word;
    // With no mismatch text, no output is marked as differing.
    status.outputs.mismatchWord = status.outputs.mismatch ? WordOf(*status.outputs.mismatch) : 0;
    return status;
}

QString StatusText(const StatusSnapshot& s) {
    QString out;
    // The chained arg calls fill the lowest remaining placeholder each time, so version goes to %1
    // and pid to %2; the last call fills %3 with the duration and %4 with the mode.
    out += QStringLiteral("BV5_Tools_R8U8 %1, pid %2, up %3, %4 mode\n")
               .arg(s.version)
               .arg(s.pid)
               .arg(Duration(s.uptimeS), s.mode);
    out += QStringLiteral("settings:  %1\n").arg(s.settings);
    QString state = CardRunName(s.card.state);
    // The away time is shown only in the Away state; StatusText shows no time for the other
    // states.
    if (s.card.state == CardRun::Away) {
        state += QStringLiteral(" since %1").arg(Since(s.card.awaySince));
    }
    out += QStringLiteral("card:      %1, %2").arg(s.card.spec, state);
    if (s.card.lastError) out += QStringLiteral(" (last error: %1)").arg(*s.card.lastError);
    out += u'\n';
    // An empty bits text means no input word has been notified yet.
    if (s.inputs.bits.isEmpty()) {
        out += QStringLiteral("inputs:    not read yet\n");
    } else {
        out += QStringLiteral("inputs:    %1%2, last change %3\n")
                   .arg(s.inputs.bits, s.inputs.fresh ? QString() : QStringLiteral(" (stale)"),
                        Since(s.inputs.lastChange));
    }
    // A read back that is absent and one that is empty both print as not supported.
    out += QStringLiteral("outputs:   %1, read back: %2, read backs that differed: %3\n")
               .arg(s.outputs.bits, s.outputs.readBack && !s.outputs.readBack->isEmpty()
                                        ? *s.outputs.readBack
                                        : QStringLiteral("not supported by this card"))
               .arg(s.outputs.mismatches);
    out += QStringLiteral("listening: %1\n")
               .arg(s.listening.open
                        ? QStringLiteral("%1 port %2").arg(s.listening.address, s.listening.port)
                        : QStringLiteral("no"));
    for (const StatusSnapshot::Row& row : s.rows) {
        out += QStringLiteral("row %1:     %2 port %3, %4 notifications sent\n")
                   .arg(row.row)
                   .arg(row.address, row.port)
                   .arg(row.sent);
    }
    const StatusSnapshot::Counters& c = s.counters;
    out += QStringLiteral(
               "counters:  %1 notifications sent, %2 commands handled (last %3), %4 senders "
               "refused, %5 arrivals dropped, %6 notifications dropped, %7 card recoveries\n")
               .arg(c.notificationsSent)
               .arg(c.commandsHandled)
               .arg(Since(c.lastCommand))
               .arg(c.sendersRefused)
               .arg(c.arrivalsDropped)
               .arg(c.notificationsDropped)
               .arg(c.cardRecoveries);
    return out;
}

QString ShortStatus(const StatusSnapshot& s) {
    // Unlike StatusText, this line adds the away time whenever awaySince is set, whatever the
    // state.
    QString text = QStringLiteral("card %1").arg(CardRunName(s.card.state));
    if (!s.card.awaySince.isNull()) {
        text += QStringLiteral(" since %1").arg(Since(s.card.awaySince));
    }
    if (s.inputs.bits.isEmpty()) {
        text += QStringLiteral(", inputs not read yet");
    } else {
        text +=
            QStringLiteral(", inputs %1 changed %2").arg(s.inputs.bits, Since(s.inputs.lastChange));
    }
    // Arrivals and notifications dropped are summed into one figure; refused senders and card
    // recoveries are left out of this line.
    text += QStringLiteral(", %1 notifications, %2 commands, %3 dropped")
                .arg(s.counters.notificationsSent)
                .arg(s.counters.commandsHandled)
                .arg(s.counters.arrivalsDropped + s.counters.notificationsDropped);
    return text;
}

}  // namespace bv5

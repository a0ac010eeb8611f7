/*
 * Turns one decoded OSC message into a request for the card, and a request into the text of a
 * command. Interpret matches the address against "/<prefix>/", then takes either "outputs" with
 * one string argument or "output/<n>" with one on/off argument, which OutputNumber and OnOff
 * check. The prefix must come from NormalisePrefix; an empty prefix refuses every message as an
 * unknown address.
 */
#include "OscCommands.h"

#include <cmath>

#include "InboundMessages.h"

namespace bv5::osc {

namespace {

// The output number of an address part: decimal digits only, 0 to 15.
int OutputNumber(QByteArrayView part) {
    // At most two characters, so "007" and "123" are refused before the loop; "05" is taken as 5,
    // and the bound below refuses 16 to 99.
    if (part.isEmpty() || part.size() > 2) return -1;
    int n = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n < kOutputs ? n : -1;
}

// The on/off of one argument; false when the argument says neither.
bool OnOff(const Argument& a, bool& on) {
    switch (a.type) {
        case 'i':
        case 'h':
            on = a.integer != 0;
            return true;
        case 'f':
        case 'd':
            // A NaN compares unequal to 0.0 and would read as on, so it is refused instead.
            if (std::isnan(a.real)) return false;
            on = a.real != 0.0;
            return true;
        case 'T':
        case 'F':
            on = a.type == 'T';
            return true;
        default:
            return false;
    }
}

}  // namespace

QByteArray NormalisePrefix(const QString& prefix) {
    QString p = prefix.trimmed();
    while (p.startsWith(u'/')) p.remove(0, 1);
    while (p.endsWith(u'/')) p.chop(1);
    if (p.isEmpty() || p.contains(QStringLiteral("//"))) return {};
    for (const QChar c : p) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || QStringLiteral("#*?[]{},").contains(c)) {
            return {};
        }
    }
    return p.toLatin1();
}

Interpreted Interpret(const Message& message, const QByteArray& prefix) {
    Interpreted out;
    // The slash after the prefix keeps "/r8u8x/output/1" from matching the prefix "r8u8"; for
    // "/r8u8/output/3", rest is "output/3".
    const QByteArray head = '/' + prefix + '/';
    if (prefix.isEmpty() || !message.address.startsWith(head)) {
        out.refusal = Refusal::UnknownAddress;
        return out;
    }
    const QByteArrayView rest = QByteArrayView(message.address).sliced(head.size());
    const QList<Argument>& args = message.arguments;
    if (rest == "outputs") {
        out.request.kind = Request::Kind::Outputs;
        if (args.size() != 1 || (args[0].type != 's' && args[0].type != 'S')) {
            out.refusal = Refusal::BadArguments;
        } else {
            out.request.pairs = QString::fromLatin1(args[0].bytes);
        }
        return out;
    }
    // sliced(7) skips "output/", so a bare "output/" gives an empty part and is refused.
    if (!rest.startsWith("output/") || (out.request.output = OutputNumber(rest.sliced(7))) < 0) {
        out.refusal = Refusal::UnknownAddress;
        return out;
    }
    out.request.kind = Request::Kind::Output;
    // Exactly one argument: "/r8u8/output/3" with 1 and 0 is refused, not read as its first.
    if (args.size() != 1 || !OnOff(args[0], out.request.on)) out.refusal = Refusal::BadArguments;
    return out;
}

QString CommandText(const Request& request) {
    // The pairs are passed on unchecked here, e.g. "A1B0" becomes "R8U8Out:A1B0".
    if (request.kind == Request::Kind::Outputs) return QStringLiteral("R8U8Out:") + request.pairs;
    return OutputSwitchCommand(request.output, request.on);
}

}  // namespace bv5::osc

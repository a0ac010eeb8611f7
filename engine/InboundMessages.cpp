#include "InboundMessages.h"

#include "EventPump.h"
#include "OutputCommands.h"
#include "PanelState.h"
#include "TextHelpers.h"

namespace bv5 {

namespace {
// Positions are 16-bit in the tag reader: longer texts are read up to there.
constexpr qsizetype kMaxTagTextLength = 32767;

bool HasPrefix(const QString& text, const QString& prefix) {
    return text.startsWith(prefix, Qt::CaseInsensitive);
}
}  // namespace

QString ExtraireBalise(const QString& Texte, const QString& Balise, const QString& Defaut) {
    if (IsBlank(Texte)) return Defaut;
    const QString text = Texte.left(kMaxTagTextLength);
    if (Balise.isEmpty()) return Defaut;
    const qsizetype start = text.indexOf(Balise, 0, Qt::CaseInsensitive);
    if (start < 0) return Defaut;
    const qsizetype close = text.indexOf(u'>', start + 1);
    if (close < 0) return Defaut;
    const qsizetype valueStart = start + Balise.size();
    if (close < valueStart) return Defaut;
    return text.mid(valueStart, close - valueStart);
}

InboundMessages::InboundMessages(PanelState& panel, std::function<void()> saveNetwork)
    : panel_(panel), saveNetwork_(std::move(saveNetwork)) {}

void InboundMessages::DrainArrivalQueue() {
    QString message;
    // Each message leaves the queue before it is handled, so it is never taken twice.
    while (panel_.takeFirstArrival(message)) {
        panel_.addJournalLine(1, message);
        Dispatch(message);
        Events().letEventsRun();
    }
}

void InboundMessages::Dispatch(const QString& message) {
    if (HasPrefix(message, kPrefixOutput)) {
        ApplyOutputPayload(panel_, message.mid(kPrefixOutput.size()));
    } else if (HasPrefix(message, kPrefixLink)) {
        Link(message.mid(kPrefixLink.size()));
    } else if (HasPrefix(message, kPrefixUnLink)) {
        UnLink(message.mid(kPrefixUnLink.size()));
    }
}

void InboundMessages::Link(const QString& rest) {
    const QString address = ExtraireBalise(rest, QStringLiteral("<A:"), QString());
    const QString port = ExtraireBalise(rest, QStringLiteral("<P:"), QString());
    for (int k = 0; k < kReplyRows; ++k) {
        if (panel_.texteAdresseReponse(k) == address && panel_.textePortReponse(k) == port) return;
    }
    for (int k = 0; k < kReplyRows; ++k) {
        if (IsBlank(panel_.texteAdresseReponse(k))) {
            panel_.setTexteAdresseReponse(k, address);
            panel_.setTextePortReponse(k, port);
            if (saveNetwork_) saveNetwork_();
            return;
        }
    }
}

void InboundMessages::UnLink(const QString& rest) {
    const QString address = ExtraireBalise(rest, QStringLiteral("<A:"), QString());
    const QString port = ExtraireBalise(rest, QStringLiteral("<P:"), QString());
    for (int k = 0; k < kReplyRows; ++k) {
        if (panel_.texteAdresseReponse(k) == address && panel_.textePortReponse(k) == port) {
            panel_.setTexteAdresseReponse(k, QString());
            panel_.setTextePortReponse(k, QString());
            if (saveNetwork_) saveNetwork_();
            return;
        }
    }
}

}  // namespace bv5

#include "InboundMessages.h"

#include "EventPump.h"
#include "OutputCommands.h"
#include "PanelState.h"
#include "TextHelpers.h"
#include "TickCounter.h"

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

bool IsCommand(const QString& message) {
    return HasPrefix(message, kPrefixOutput) || HasPrefix(message, kPrefixLink) ||
           HasPrefix(message, kPrefixUnLink);
}

bool IsRegistration(const QString& message) {
    return HasPrefix(message, kPrefixLink) || HasPrefix(message, kPrefixUnLink);
}

InboundMessages::InboundMessages(PanelState& panel, std::function<void()> saveNetwork)
    : panel_(panel), saveNetwork_(std::move(saveNetwork)) {}

// While a drain runs, a change of the reply rows only marks the network
// settings as to be saved; the drain saves once when it ends. One save then
// covers every change of the drain, and it is on disk before the next tick.
class InboundMessages::SaveAtEnd {
  public:
    explicit SaveAtEnd(InboundMessages& inbound) : inbound_(inbound) { ++inbound_.draining_; }
    ~SaveAtEnd() {
        if (--inbound_.draining_ > 0 || !inbound_.savePending_) return;
        inbound_.savePending_ = false;
        if (inbound_.saveNetwork_) inbound_.saveNetwork_();
    }
    SaveAtEnd(const SaveAtEnd&) = delete;
    SaveAtEnd& operator=(const SaveAtEnd&) = delete;

  private:
    InboundMessages& inbound_;
};

void InboundMessages::requestSave() {
    if (draining_ > 0) {
        savePending_ = true;
    } else if (saveNetwork_) {
        saveNetwork_();
    }
}

void InboundMessages::DrainArrivalQueue() {
    const SaveAtEnd saveAtEnd(*this);
    const std::int64_t start = GetTickCount64();
    // Messages that are no command, waiting for their journal lines: added
    // together before the next command's line, before a yield, and at the end.
    QStringList rejected;
    auto journalRejected = [&] {
        panel_.addJournalLines(1, rejected);
        rejected.clear();
    };
    QString message;
    bool first = true;
    // Each message leaves the queue before it is handled, so it is never taken twice.
    while ((first || GetTickCount64() - start < kDrainBudgetMs) &&
           panel_.takeFirstArrival(message)) {
        first = false;
        if (!IsCommand(message)) {
            rejected.append(message);
            if (rejected.size() >= kRejectedPerYield) {
                journalRejected();
                Events().letEventsRun();
            }
            continue;
        }
        journalRejected();
        panel_.addJournalLine(1, message);
        Dispatch(message);
        Events().letEventsRun();
    }
    journalRejected();
    // End of the drain: every message taken has been journalled and handled.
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
            requestSave();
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
            requestSave();
            return;
        }
    }
}

}  // namespace bv5

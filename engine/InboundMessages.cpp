/*
 * Turns received text into panel changes. A prefix table picks each message's handler, and
 * ExtraireBalise pulls tagged values out of the rest. runSlice drains the Inbox in time-bounded
 * slices, resumed by a zero-interval timer, and applies an R8U8Out: payload pair by pair through
 * current_, so one long payload can span several slices. Saves requested inside a slice are held
 * until the queue empties or kSaveDelay has passed. Link and UnLink edit the reply rows and raise
 * networkChanged.
 */
#include "InboundMessages.h"

#include "Inbox.h"
#include "PanelState.h"
#include "TextHelpers.h"

namespace bv5 {

namespace {
// Positions are 16-bit in the tag reader: longer texts are read up to there.
constexpr qsizetype kMaxTagTextLength = 32767;

using Clock = std::chrono::steady_clock;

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
    // A tag that itself contains '>' finds its own '>' first and yields the default.
    if (close < valueStart) return Defaut;
    return text.mid(valueStart, close - valueStart);
}

const std::array<Command, 3>& Commands() {
    // The first prefix that matches wins, in any case, so "link:" is taken as Link.
    static const std::array<Command, 3> commands{{
        {QStringLiteral("R8U8Out:"), &InboundMessages::Output, false},
        {QStringLiteral("Link:"), &InboundMessages::Link, true},
        {QStringLiteral("UnLink:"), &InboundMessages::UnLink, true},
    }};
    return commands;
}

const Command* CommandOf(const QString& message) {
    for (const Command& command : Commands()) {
        if (HasPrefix(message, command.prefix)) return &command;
    }
    return nullptr;
}

bool IsCommand(const QString& message) {
    return CommandOf(message) != nullptr;
}

bool KeptWhileStopped(const QString& message) {
    const Command* command = CommandOf(message);
    return command != nullptr && command->keptWhileStopped;
}

InboundMessages::InboundMessages(PanelState& panel, Inbox& inbox, QObject* parent)
    : QObject(parent), panel_(panel), inbox_(inbox) {
    continuation_.setSingleShot(true);
    continuation_.setInterval(0);
    connect(&continuation_, &QTimer::timeout, this, &InboundMessages::runSlice);
}

void InboundMessages::DrainArrivalQueue() {
    // A call made while a slice runs returns at once; that slice takes the new arrival itself.
    if (draining() || inSlice_) return;
    runSlice();
}

void InboundMessages::runSlice() {
    inSlice_ = true;
    const Clock::time_point deadline = Clock::now() + sliceBudget_;
    // Messages that are no command, waiting for their journal lines: added
    // together before the next command's line and at the end of the slice
    // (the journal ends as if they were added one by one).
    QStringList rejected;
    bool more = true;
    for (;;) {
        if (current_) {
            // One pair per pass, with the budget checked after each; breaking here leaves more
            // true and current_ kept, so the next slice resumes the same payload even when the
            // queue is empty.
            if (current_->applyNextPair(panel_, rules_) && !current_->done()) {
                if (Clock::now() >= deadline) break;
                continue;
            }
            current_.reset();
            if (Clock::now() >= deadline) {
                more = !inbox_.isEmpty();
                break;
            }
        }
        // Each message leaves the queue before it is handled, so it is never
        // taken twice.
        if (!inbox_.takeFirst(arrival_)) {
            more = false;
            break;
        }
        const QString& message = arrival_.text;
        const Command* command = CommandOf(message);
        if (command == nullptr) {
            // Lines of non-commands are held and added as one batch, before the next command's
            // line, to keep the journal in arrival order.
            rejected.append(JournalText(message, arrival_.source));
        } else {
            if (!rejected.isEmpty()) {
                panel_.addJournalLines(1, rejected);
                rejected.clear();
            }
            panel_.addJournalLine(1, JournalText(message, arrival_.source));
            ++commandsHandled_;
            lastCommand_ = QDateTime::currentDateTime();
            const QString rest = message.mid(command->prefix.size());
            // Only Output is applied in steps; Link and UnLink run whole.
            if (command->handle == &InboundMessages::Output) {
                current_.emplace(rest);
                continue;  // its pairs are applied above, within the budget
            }
            (this->*command->handle)(rest);
        }
        if (Clock::now() >= deadline) {
            more = !inbox_.isEmpty();
            break;
        }
    }
    if (!rejected.isEmpty()) panel_.addJournalLines(1, rejected);
    inSlice_ = false;
    if (more) {
        // Between slices a pending save is flushed only once it has waited kSaveDelay, so a burst
        // of Link commands during a long drain saves at most once per delay.
        if (savePending_ && Clock::now() - savePendingSince_ >= kSaveDelay) saveNow();
        continuation_.start();
        return;
    }
    // Queue empty: the held save goes out before drained is signalled.
    if (savePending_) saveNow();
    Q_EMIT drained();
}

// Applies a message at once, outside the queue and the journal, with an Output payload applied
// whole.
void InboundMessages::Dispatch(const QString& message) {
    if (const Command* command = CommandOf(message)) {
        (this->*command->handle)(message.mid(command->prefix.size()));
    }
}

void InboundMessages::Output(const QString& rest) {
    ApplyOutputPayload(panel_, rest, rules_);
}

void InboundMessages::requestSave() {
    if (!inSlice_) {
        saveNow();
        return;
    }
    // Only the first pending request is timed, so later ones do not push the save back.
    if (!savePending_) savePendingSince_ = Clock::now();
    savePending_ = true;
}

void InboundMessages::saveNow() {
    savePending_ = false;
    // The save itself is left to whoever handles networkChanged.
    Q_EMIT networkChanged();
}

// A missing tag gives an empty string. An exact address/port pair already present changes nothing
// and saves nothing; otherwise the first row with a blank address takes it. With every row taken
// the request is dropped.
void InboundMessages::Link(const QString& rest) {
    const QString address = ExtraireBalise(rest, QStringLiteral("<A:"), QString());
    const QString port = ExtraireBalise(rest, QStringLiteral("<P:"), QString());
    for (int k = 0; k < kReplyRows; ++k) {
        if (panel_.text(Control::TexteAdresseReponse, k) == address &&
            panel_.text(Control::TextePortReponse, k) == port) {
            return;
        }
    }
    for (int k = 0; k < kReplyRows; ++k) {
        if (IsBlank(panel_.text(Control::TexteAdresseReponse, k))) {
            panel_.setText(Control::TexteAdresseReponse, k, address);
            panel_.setText(Control::TextePortReponse, k, port);
            requestSave();
            Q_EMIT rowLinked(k);
            return;
        }
    }
}

// Only the first row matching both address and port exactly is cleared; with no match nothing is
// saved.
void InboundMessages::UnLink(const QString& rest) {
    const QString address = ExtraireBalise(rest, QStringLiteral("<A:"), QString());
    const QString port = ExtraireBalise(rest, QStringLiteral("<P:"), QString());
    for (int k = 0; k < kReplyRows; ++k) {
        if (panel_.text(Control::TexteAdresseReponse, k) == address &&
            panel_.text(Control::TextePortReponse, k) == port) {
            panel_.setText(Control::TexteAdresseReponse, k, QString());
            panel_.setText(Control::TextePortReponse, k, QString());
            requestSave();
            return;
        }
    }
}

}  // namespace bv5

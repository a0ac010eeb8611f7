/*
 * Gathers the window's status for outside readers. It relays the card session's word and state
 * signals, and the panel's changes to reply rows, listening fields and journals, as its own
 * signals. The counters have no change signal of their own, so a timer compares them. It runs only
 * while something is connected to countersChanged, and emits when any compared field moves.
 * snapshot() assembles one StatusSnapshot from the panel, the session, the context and whichever
 * optional sources are set. A null source leaves its part of the snapshot as the struct starts it.
 */
#include "StatusBoard.h"

#include <unistd.h>

#include <QMetaMethod>
#include <algorithm>

#include "CardDriver.h"
#include "CardSession.h"
#include "InboundMessages.h"
#include "Inbox.h"
#include "Messaging.h"
#include "PollingCycle.h"

namespace bv5 {

// The counter timer is only configured here. It starts in connectNotify, not in the constructor.
StatusBoard::StatusBoard(const PanelState& panel, const CardSession& session, StatusSources sources,
                         QObject* parent)
    : QObject(parent), panel_(panel), session_(session), sources_(sources) {
    // The board relays the changes of what it reads; they are its own signals.
    connect(&session_, &CardSession::inputWordChanged, this, &StatusBoard::inputsChanged);
    connect(&session_, &CardSession::outputWordChanged, this, &StatusBoard::outputsChanged);
    connect(&session_, &CardSession::readBackChanged, this, &StatusBoard::readBackChanged);
    connect(&session_, &CardSession::stateChanged, this, &StatusBoard::cardChanged);
    connect(&panel_, &PanelState::changed, this, &StatusBoard::panelChanged);
    counterWatch_.setInterval(kCounterIntervalMs);
    connect(&counterWatch_, &QTimer::timeout, this, &StatusBoard::lookAtCounters);
}

// Only index-carrying reply rows and journals pass their member index on. Every other control's
// change is ignored.
void StatusBoard::panelChanged(Control control, int index) {
    switch (control) {
        case Control::TexteAdresseReponse:
        case Control::TextePortReponse:
            Q_EMIT rowsChanged(index);
            break;
        case Control::TexteAdresseEcoute:
        case Control::TextePortEcoute:
            Q_EMIT listeningChanged();
            break;
        case Control::ListeData:
            Q_EMIT journalChanged(index);
            break;
        default:
            break;
    }
}

// Emits only on a real change, so repeating the same state is silent.
void StatusBoard::setListening(bool open) {
    if (open == listening_) return;
    listening_ = open;
    Q_EMIT listeningChanged();
}

// Qt calls this on every connection. The isActive check keeps a second subscriber from resetting
// the baseline. Taking the baseline before starting keeps the totals from before the subscription
// from showing up as a change on the first tick.
void StatusBoard::connectNotify(const QMetaMethod& signal) {
    if (signal == QMetaMethod::fromSignal(&StatusBoard::countersChanged) &&
        !counterWatch_.isActive()) {
        countersSeen_ = counters();
        counterWatch_.start();
    }
}

// Qt calls this after the connection is removed. The timer therefore stops only once the last
// receiver of countersChanged is gone.
void StatusBoard::disconnectNotify(const QMetaMethod& signal) {
    if (signal == QMetaMethod::fromSignal(&StatusBoard::countersChanged) &&
        !isSignalConnected(QMetaMethod::fromSignal(&StatusBoard::countersChanged))) {
        counterWatch_.stop();
    }
}

// lastCommand is not compared, so a new last command with unchanged totals emits nothing.
void StatusBoard::lookAtCounters() {
    const StatusSnapshot::Counters now = counters();
    const auto same = [](const StatusSnapshot::Counters& a, const StatusSnapshot::Counters& b) {
        return a.notificationsSent == b.notificationsSent &&
               a.commandsHandled == b.commandsHandled && a.sendersRefused == b.sendersRefused &&
               a.arrivalsDropped == b.arrivalsDropped &&
               a.notificationsDropped == b.notificationsDropped &&
               a.cardRecoveries == b.cardRecoveries;
    };
    if (same(now, countersSeen_)) return;
    countersSeen_ = now;
    Q_EMIT countersChanged();
}

// notificationsSent is the sum of the written counts of reply rows 0 to 7. arrivalsDropped adds
// the queue-full drops to the drops made while the card was stopped.
StatusSnapshot::Counters StatusBoard::counters() const {
    StatusSnapshot::Counters c;
    if (const NotificationSender* sender = sources_.sender) {
        for (int k = 0; k < kReplyRows; ++k) c.notificationsSent += sender->written(k);
        c.notificationsDropped = sender->droppedQueueFull();
    }
    if (const InboundMessages* inbound = sources_.inbound) {
        c.commandsHandled = inbound->commandsHandled();
        c.lastCommand = inbound->lastCommand();
    }
    if (sources_.senders != nullptr) c.sendersRefused = sources_.senders->refused();
    if (const Inbox* inbox = sources_.inbox) {
        c.arrivalsDropped = inbox->droppedQueueFull() + inbox->droppedCardStopped();
    }
    if (sources_.polling != nullptr) c.cardRecoveries = sources_.polling->recoveries();
    return c;
}

StatusSnapshot StatusBoard::snapshot(int journalLines) const {
    StatusSnapshot s;
    const QDateTime now = QDateTime::currentDateTime();
    s.version = context_.version;
    s.pid = static_cast<qint64>(::getpid());
    s.started = context_.started;
    // A null start time gives 0. A start 90500 ms ago gives 90.5 s.
    s.uptimeS = context_.started.isNull()
                    ? 0.0
                    : static_cast<double>(context_.started.msecsTo(now)) / 1000.0;
    s.settings = context_.settingsFile;
    s.mode = context_.reactive ? QStringLiteral("reactive") : QStringLiteral("default");

    // The clamp to the range 0 to 16 keeps a negative PortWidth from producing bit strings longer
    // or shorter than the port allows. A width of 0 gives empty strings.
    const int width = std::clamp<int>(panel_.card.PortWidth, 0, kChannels);
    s.card.spec = context_.cardSpec;
    s.card.state = session_.state();
    s.card.since = session_.since();
    s.card.awaySince = session_.awaySince();
    if (sources_.driver != nullptr) {
        const std::string error = sources_.driver->lastErrorText();
        if (!error.empty()) s.card.lastError = QString::fromStdString(error);
    }

    if (sources_.polling != nullptr) {
        s.inputs.bits = sources_.polling->DernierEtatEntrees();
        s.inputs.lastChange = sources_.polling->lastChange();
    }
    s.inputs.word = session_.inputWord();
    // The word is shown in every state, but it is current only while the card is Running.
    // Otherwise it is the last word read.
    s.inputs.fresh = s.card.state == CardRun::Running;

    s.outputs.word = session_.outputWord();
    s.outputs.bits = BitsOf(s.outputs.word, width);
    s.outputs.readBackWord = session_.readBack();
    s.outputs.mismatchWord = session_.mismatch();
    // The read-back and mismatch words are always copied. Their bit strings are filled only when
    // the session supports read-back.
    if (session_.readBackSupported()) {
        s.outputs.readBack = BitsOf(s.outputs.readBackWord, width);
        s.outputs.mismatch = BitsOf(s.outputs.mismatchWord, width);
    }
    s.outputs.mismatches = static_cast<qint64>(session_.mismatches());

    s.listening.open = listening_;
    s.listening.address = panel_.text(Control::TexteAdresseEcoute);
    s.listening.port = panel_.text(Control::TextePortEcoute);

    // A row whose address is blank after trimming is left out, and each listed row keeps its own
    // index k. Its count is 0 when there is no sender.
    for (int k = 0; k < kReplyRows; ++k) {
        const QString& address = panel_.text(Control::TexteAdresseReponse, k);
        if (address.trimmed().isEmpty()) continue;
        s.rows.append({k, address, panel_.text(Control::TextePortReponse, k),
                       sources_.sender != nullptr ? sources_.sender->written(k) : 0});
    }
    s.counters = counters();

    // A count of 0 or less leaves the journal out. Since item 0 is the newest line, mid(0, n)
    // keeps the n most recent lines of each journal.
    if (journalLines > 0) {
        s.journal =
            StatusSnapshot::Journal{panel_.items(Control::ListeData, 0).mid(0, journalLines),
                                    panel_.items(Control::ListeData, 1).mid(0, journalLines)};
    }
    return s;
}

}  // namespace bv5

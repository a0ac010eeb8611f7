#pragma once
// Inbound commands: the drain of the arrival queue, the dispatch on the command
// prefix, and the registration and removal of reply destinations.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <chrono>
#include <functional>
#include <optional>

#include "Inbox.h"
#include "OutputCommands.h"

namespace bv5 {

class OutputRules;
class PanelState;

class InboundMessages;

// The commands, in the order their prefixes are tested (the first that
// matches, without regard to case, at the very start of the text, decides):
// what follows the prefix goes to the handler. A command kept while the card
// is stopped waits in the queue for it (Inbox.h); the others are dropped then.
struct Command {
    QString prefix;
    void (InboundMessages::*handle)(const QString& rest);
    bool keptWhileStopped;
};
const std::array<Command, 3>& Commands();

// The command a message carries, or null.
const Command* CommandOf(const QString& message);
bool IsCommand(const QString& message);
// A message kept in the queue while the card is stopped ("Link:", "UnLink:").
bool KeptWhileStopped(const QString& message);

// The value of a tag such as "<A:" up to the first ">" after it; Defaut when
// the text is blank, the tag is missing or has no closing ">".
QString ExtraireBalise(const QString& Texte, const QString& Balise, const QString& Defaut);

// Drains the arrival queue, oldest message first. A drain never waits and
// never runs the event loop: it works in slices of at most kSliceBudget, and
// when a slice ends with work left (messages queued, or pairs of a long
// "R8U8Out:" payload) the next slice follows at the next turn of the event
// loop. Between slices everything else runs: the polling tick, arrivals (which
// this same drain takes, in order), the operator's changes (which apply to
// the pairs and messages that follow).
class InboundMessages : public QObject {
    Q_OBJECT
  public:
    InboundMessages(PanelState& panel, Inbox& inbox, QObject* parent = nullptr);

    // Time one slice may take: short against a frame of the window (16 ms),
    // long against the cost of one message (a few microseconds).
    static constexpr std::chrono::microseconds kSliceBudget{4000};
    // A change of the reply rows made by the drain is saved when the drain
    // ends, so that a storm of registrations costs one file replacement; a
    // drain that goes on longer than this saves at the end of its slice.
    static constexpr std::chrono::milliseconds kSaveDelay{50};

    // Starts a drain of the arrival queue, unless one is under way (it will
    // take the messages queued meanwhile). The first slice runs now.
    void DrainArrivalQueue();
    // True while a drain has work left for a later slice.
    bool draining() const { return continuation_.isActive(); }
    // A shorter or longer slice, for tests (zero: one message or pair per slice).
    void setSliceBudget(std::chrono::nanoseconds budget) { sliceBudget_ = budget; }
    // The output rules told of an "on" for an output on already (none: null).
    void setRules(OutputRules* rules) { rules_ = rules; }

    // Handles one message at once, as the drain does after journalling it.
    void Dispatch(const QString& message);
    // The commands' handlers: an output payload applied at once, a reply
    // destination registered or removed.
    void Output(const QString& rest);
    void Link(const QString& rest);
    void UnLink(const QString& rest);

    // Commands handled ("R8U8Out:", "Link:", "UnLink:") since the start, and
    // when the last one was taken.
    long long commandsHandled() const { return commandsHandled_; }
    const QDateTime& lastCommand() const { return lastCommand_; }

  Q_SIGNALS:
    // The arrival queue ran dry and every message taken has been handled.
    void drained();
    // "Link:" registered a reply destination in row k.
    void rowLinked(int k);
    // Link:/UnLink: changed the reply rows, which the network settings keep
    // (the Save button with index 0): emitted once the slice that changed
    // them ends, or every kSaveDelay during a long drain.
    void networkChanged();

  private:
    void runSlice();
    // Saves the network settings now, or when the running slice ends.
    void requestSave();
    void saveNow();

    PanelState& panel_;
    Inbox& inbox_;
    OutputRules* rules_ = nullptr;
    std::chrono::nanoseconds sliceBudget_ = kSliceBudget;
    QTimer continuation_;
    bool inSlice_ = false;
    Arrival arrival_;  // the message being taken (its buffers reused)
    // The payload whose pairs are being applied, when a slice ended inside it.
    std::optional<OutputPayload> current_;
    bool savePending_ = false;
    std::chrono::steady_clock::time_point savePendingSince_;
    long long commandsHandled_ = 0;
    QDateTime lastCommand_;
};

}  // namespace bv5

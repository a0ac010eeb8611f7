#pragma once
// Inbound commands: the drain of the arrival queue at the end of each polling
// cycle, the dispatch on the command prefix, and the registration and removal
// of reply destinations.

#include <QString>
#include <cstdint>
#include <functional>

namespace bv5 {

class PanelState;

inline const QString kPrefixOutput = QStringLiteral("R8U8Out:");
inline const QString kPrefixLink = QStringLiteral("Link:");
inline const QString kPrefixUnLink = QStringLiteral("UnLink:");

// The value of a tag such as "<A:" up to the first ">" after it; Defaut when
// the text is blank, the tag is missing or has no closing ">".
QString ExtraireBalise(const QString& Texte, const QString& Balise, const QString& Defaut);

// A message that starts with one of the three command prefixes (any case).
bool IsCommand(const QString& message);
// A "Link:" or "UnLink:" message: it changes the reply destinations only.
bool IsRegistration(const QString& message);

class InboundMessages {
  public:
    // saveNetwork saves the network settings (the Save button with index 0).
    InboundMessages(PanelState& panel, std::function<void()> saveNetwork);

    // Time one drain may spend: past it, no further message is taken (one is
    // always handled) and the rest wait, in order, for the next tick. Half a
    // tick, so the inputs are read and notified on time whatever arrives.
    static constexpr std::int64_t kDrainBudgetMs = 25;
    // Messages that are no command handled between two yields at most.
    static constexpr int kRejectedPerYield = 256;

    // Takes the queued messages, oldest first, until the queue runs dry or
    // the budget is spent. Pending events run after each command. A message
    // that is no command costs no yield, and the journal lines of a run of
    // them are added together (the journal ends as if added one by one).
    // The reply rows that the drain changes are saved once, when it ends.
    void DrainArrivalQueue();

    // Journal-free handling of one message, as the drain does after journalling.
    void Dispatch(const QString& message);
    void Link(const QString& rest);
    void UnLink(const QString& rest);

  private:
    class SaveAtEnd;
    // Saves the network settings now, or at the end of the running drain.
    void requestSave();

    PanelState& panel_;
    std::function<void()> saveNetwork_;
    int draining_ = 0;
    bool savePending_ = false;
};

}  // namespace bv5

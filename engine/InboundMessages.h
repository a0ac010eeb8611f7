#pragma once
// Inbound commands: the drain of the arrival queue at the end of each polling
// cycle, the dispatch on the command prefix, and the registration and removal
// of reply destinations.

#include <QString>
#include <functional>

namespace bv5 {

class PanelState;

inline const QString kPrefixOutput = QStringLiteral("R8U8Out:");
inline const QString kPrefixLink = QStringLiteral("Link:");
inline const QString kPrefixUnLink = QStringLiteral("UnLink:");

// The value of a tag such as "<A:" up to the first ">" after it; Defaut when
// the text is blank, the tag is missing or has no closing ">".
QString ExtraireBalise(const QString& Texte, const QString& Balise, const QString& Defaut);

class InboundMessages {
  public:
    // saveNetwork saves the network settings (the Save button with index 0).
    InboundMessages(PanelState& panel, std::function<void()> saveNetwork);

    // Takes every queued message, oldest first, until the queue runs dry;
    // pending events run after each message.
    void DrainArrivalQueue();

    // Journal-free handling of one message, as the drain does after journalling.
    void Dispatch(const QString& message);
    void Link(const QString& rest);
    void UnLink(const QString& rest);

  private:
    PanelState& panel_;
    std::function<void()> saveNetwork_;
};

}  // namespace bv5

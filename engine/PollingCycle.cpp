/*
 * Runs the input side of each Timer1 tick: ReadInputs reads the input port through the card
 * driver, writes each bit to the cbxIn indicators, and sends a notification to every filled reply
 * row when the bit string differs from the one last sent. Timer1_Timer then emits arrivalsDue. The
 * last string sent is kept so that NotifyRow and NotifyAll can resend it. A failed read marks the
 * card session as away, and the first good read after that counts one recovery.
 */
#include "PollingCycle.h"

#include <algorithm>

#include "CardDriver.h"
#include "CardSession.h"
#include "Messaging.h"
#include "PanelState.h"
#include "TextHelpers.h"

namespace bv5 {

PollingCycle::PollingCycle(PanelState& panel, CardSession& session, CardDriver& driver,
                           NotificationSender& sender, QObject* parent)
    : QObject(parent), panel_(panel), session_(session), driver_(driver), sender_(sender) {}

void PollingCycle::Timer1_Timer() {
    ReadInputs();
    Q_EMIT arrivalsDue();
}

// The bits are taken from the panel after each write, so the string sent matches what the
// indicators show. With PortWidth 8 and a read of 0x05 the string is "10100000", bit 0 first. A
// width of 0 gives an empty string, which never differs from the initial empty state, so nothing
// is sent.
void PollingCycle::ReadInputs() {
    std::uint32_t value = 0;
    std::uint32_t value2 = 0;
    panel_.card.ErrCode =
        driver_.Ixud_ReadDI32(panel_.card.BoardNo, panel_.card.InputPortNo, value, value2);
    if (panel_.card.ErrCode != 0) {
        // The indicators keep their values; the window shows them as unknown.
        session_.setAway(true);
        return;
    }
    if (!session_.awaySince().isNull()) {
        ++recoveries_;
        session_.setAway(false);
    }
    QString bits;
    std::uint32_t word = 0;
    const int width = std::min<int>(panel_.card.PortWidth, kChannels);
    for (int i = 0; i < width; ++i) {
        panel_.setValue(Control::cbxIn, i, (value & (1U << i)) != 0 ? 1 : 0);
        const bool on = panel_.value(Control::cbxIn, i) == 1;
        bits += on ? u'1' : u'0';
        if (on) word |= 1U << i;
    }
    // On the first good read the stored string is still empty, so any non-empty string is
    // notified.
    if (bits != dernierEtatEntrees_) Notify(bits);
    // Every change of the word, once the peers have it on its way.
    session_.setInputWord(word);
}

void PollingCycle::Notify(const QString& bits) {
    const QString message = kNotificationPrefix + bits + u'>';
    for (int k = 0; k < kReplyRows; ++k) SendToRow(k, message);
    dernierEtatEntrees_ = bits;
    lastChange_ = QDateTime::currentDateTime();
}

// A row with a blank address or a blank port is skipped without a send.
void PollingCycle::SendToRow(int k, const QString& message) {
    const QString address = panel_.text(Control::TexteAdresseReponse, k);
    const QString portText = panel_.text(Control::TextePortReponse, k);
    if (IsBlank(address) || IsBlank(portText)) return;
    const auto port = ToInt32(Val(portText));
    if (!port) return;  // beyond the 32-bit range: no port, no send this time
    sender_.SendDataUDPSocketWrench(static_cast<std::int16_t>(k), TrimSpaces(address), *port,
                                    message);
}

// Returns without sending when nothing has been notified yet or when k is outside rows 0 to 7.
void PollingCycle::NotifyRow(int k) {
    if (dernierEtatEntrees_.isEmpty() || k < 0 || k >= kReplyRows) return;
    SendToRow(k, kNotificationPrefix + dernierEtatEntrees_ + u'>');
}

// Sends only to rows that are filled. It leaves lastChange untouched, because it reports no new
// change.
void PollingCycle::NotifyAll() {
    if (dernierEtatEntrees_.isEmpty()) return;
    const QString message = kNotificationPrefix + dernierEtatEntrees_ + u'>';
    for (int k = 0; k < kReplyRows; ++k) SendToRow(k, message);
}

}  // namespace bv5

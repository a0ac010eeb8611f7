#include "PollingCycle.h"

#include <algorithm>

#include "CardDriver.h"
#include "Messaging.h"
#include "PanelState.h"
#include "TextHelpers.h"

namespace bv5 {

PollingCycle::PollingCycle(PanelState& panel, CardDriver& driver, NotificationSender& sender,
                           QObject* parent)
    : QObject(parent), panel_(panel), driver_(driver), sender_(sender) {}

void PollingCycle::Timer1_Timer() {
    ReadInputs();
    Q_EMIT arrivalsDue();
}

void PollingCycle::ReadInputs() {
    std::uint32_t value = 0;
    std::uint32_t value2 = 0;
    panel_.card.ErrCode =
        driver_.Ixud_ReadDI32(panel_.card.BoardNo, panel_.card.InputPortNo, value, value2);
    if (panel_.card.ErrCode != 0) {
        // The indicators keep their values; the window shows them as unknown.
        if (failingSince_.isNull()) failingSince_ = QDateTime::currentDateTime();
        failingCode_ = panel_.card.ErrCode;
        panel_.setInputsStale(true, failingSince_);
        Q_EMIT inputsFailed();
        return;
    }
    if (!failingSince_.isNull()) {
        failingSince_ = QDateTime();
        failingCode_ = 0;
        ++recoveries_;
        panel_.setInputsStale(false);
    }
    inputWord_ = value;
    QString bits;
    const int width = std::min<int>(panel_.card.PortWidth, kChannels);
    for (int i = 0; i < width; ++i) {
        panel_.setCbxIn(i, (value & (1U << i)) != 0 ? 1 : 0);
        bits += panel_.cbxIn(i) == 1 ? u'1' : u'0';
    }
    if (bits != dernierEtatEntrees_) Notify(bits);
    Q_EMIT inputsRead(value);
}

void PollingCycle::Notify(const QString& bits) {
    const QString message = kNotificationPrefix + bits + u'>';
    for (int k = 0; k < kReplyRows; ++k) SendToRow(k, message);
    dernierEtatEntrees_ = bits;
    lastChange_ = QDateTime::currentDateTime();
}

void PollingCycle::SendToRow(int k, const QString& message) {
    const QString address = panel_.texteAdresseReponse(k);
    const QString portText = panel_.textePortReponse(k);
    if (IsBlank(address) || IsBlank(portText)) return;
    const auto port = ToInt32(Val(portText));
    if (!port) return;  // beyond the 32-bit range: no port, no send this time
    sender_.SendDataUDPSocketWrench(static_cast<std::int16_t>(k), TrimSpaces(address), *port,
                                    message);
}

void PollingCycle::NotifyRow(int k) {
    if (dernierEtatEntrees_.isEmpty() || k < 0 || k >= kReplyRows) return;
    SendToRow(k, kNotificationPrefix + dernierEtatEntrees_ + u'>');
}

void PollingCycle::NotifyAll() {
    if (dernierEtatEntrees_.isEmpty()) return;
    const QString message = kNotificationPrefix + dernierEtatEntrees_ + u'>';
    for (int k = 0; k < kReplyRows; ++k) SendToRow(k, message);
}

}  // namespace bv5

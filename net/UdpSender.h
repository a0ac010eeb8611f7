#pragma once
// The UDP sender: twelve sending slots, each a UDP socket connected to the
// destination it last served. After each successful write the sender waits a
// little more than 50 ms, letting pending events run, to space the datagrams.

#include <QString>
#include <array>
#include <cstdint>

#include "Messaging.h"

namespace bv5 {

inline constexpr int kSendingSlots = 12;

class UdpSender final : public NotificationSender {
public:
    UdpSender();
    ~UdpSender() override;
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    void SendDataUDPSocketWrench(std::int16_t Index, const QString& AdresseIP,
                                 std::int32_t NoPort, const QString& Message) override;

    // Slot memory and socket handle (-1 while the slot holds no socket).
    QString DerniereAdresseIP(int index) const;
    std::int32_t DernierNoPort(int index) const;
    int socketHandle(int index) const;
};

}  // namespace bv5

#pragma once
// What the engine needs from the transport and from the settings.

#include <QString>
#include <cstdint>

namespace bv5 {

// Sends one text message as one UDP datagram through sending slot Index. The
// call never waits: the message may leave later, in the order it was given.
class NotificationSender {
  public:
    virtual ~NotificationSender() = default;
    virtual void SendDataUDPSocketWrench(std::int16_t Index, const QString& AdresseIP,
                                         std::int32_t NoPort, const QString& Message) = 0;
};

}  // namespace bv5

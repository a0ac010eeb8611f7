#pragma once
// What the engine needs from the transport and from the settings.

#include <QString>
#include <cstdint>

struct sockaddr;

namespace bv5 {

// Sends one text message as one UDP datagram through sending slot Index. The
// call never waits: the message may leave later, in the order it was given.
class NotificationSender {
  public:
    virtual ~NotificationSender() = default;
    virtual void SendDataUDPSocketWrench(std::int16_t Index, const QString& AdresseIP,
                                         std::int32_t NoPort, const QString& Message) = 0;
    // Messages written through slot index, and dropped from a full queue,
    // since the start (for the status; a sender that does not count says 0).
    virtual long long written(int index) const {
        (void)index;
        return 0;
    }
    virtual long long droppedQueueFull() const { return 0; }
};

// Who may register and command ([Expediteurs]). The listener asks for each
// datagram, an interface for its peer before it submits a command (Inbox.h).
// Safe to call from any thread.
class SenderCheck {
  public:
    virtual ~SenderCheck() = default;
    // Whether the sender may be heard; a refusal is counted (and logged now
    // and then).
    virtual bool admit(const sockaddr* sender) = 0;
    virtual long long refused() const = 0;
};

}  // namespace bv5

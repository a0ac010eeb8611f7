#pragma once
// The UDP sender: twelve sending slots, each a UDP socket connected to the
// destination it last served. After each successful write the sender waits a
// little more than 50 ms, letting pending events run, to space the datagrams.

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>

#include "Messaging.h"

namespace bv5 {

inline constexpr int kSendingSlots = 12;

class UdpSender final : public NotificationSender {
  public:
    // Longest part of a message that goes out, in characters (one byte each).
    static constexpr int kMaxMessageChars = 1024;
    // The wait after a successful write lasts until more than this many
    // milliseconds of GetTickCount64 have passed.
    static constexpr int kSpacingMs = 50;
    // Longest wait for the address of a host name.
    static constexpr int kResolveTimeoutMs = 2000;

    // Writes one datagram on a connected socket; returns the byte count or -1.
    using WriteFunction = std::function<qint64(int fd, const QByteArray& datagram)>;

    UdpSender();
    ~UdpSender() override;
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    void SendDataUDPSocketWrench(std::int16_t Index, const QString& AdresseIP, std::int32_t NoPort,
                                 const QString& Message) override;

    // Slot memory and socket handle (-1 while the slot holds no socket).
    QString DerniereAdresseIP(int index) const;
    std::int32_t DernierNoPort(int index) const;
    int socketHandle(int index) const;

    // Replaces the write of the datagrams (nullptr restores send()), so that a
    // failing write can be produced on demand.
    void setWriteFunction(WriteFunction write);

  private:
    struct Slot {
        int fd = -1;
        // Destination the open socket is connected to.
        QString peerAddress;
        std::int32_t peerPort = 0;
        // DerniereAdresseIP / DernierNoPort: destination of the last successful write.
        QString lastAddress;
        std::int32_t lastPort = 0;
    };

    static void closeSlot(Slot& slot);
    static int openSlot(Slot& slot, const QString& address, std::int32_t port);
    qint64 write(int fd, const QByteArray& datagram) const;
    static void waitAfterWrite();

    std::array<Slot, kSendingSlots> slots_{};
    WriteFunction write_;
};

}  // namespace bv5

#pragma once
// The UDP sender: twelve sending slots, each a UDP socket connected to the
// destination it last served. After each successful write the sender waits a
// little more than 50 ms, letting pending events run, to space the datagrams.
// Host names are looked up in the background (HostNameCache): a destination
// whose name has no address yet is skipped this time, never waited for.

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "HostNameCache.h"
#include "Messaging.h"
#include "SocketAddress.h"

namespace bv5 {

inline constexpr int kSendingSlots = 12;

class UdpSender final : public NotificationSender {
  public:
    // Longest part of a message that goes out, in characters (one byte each).
    static constexpr int kMaxMessageChars = 1024;
    // The wait after a successful write lasts until more than this many
    // milliseconds of GetTickCount64 have passed.
    static constexpr int kSpacingMs = 50;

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

    // Replaces the lookup of host names (nullptr restores the system's), with
    // its refresh and retry times; names already looked up are forgotten.
    void setResolveFunction(HostNameCache::ResolveFunction resolve,
                            HostNameCache::Times times = {});

  private:
    struct Slot {
        int fd = -1;
        // Destination the open socket is connected to: as given, and as sent to.
        QString peerAddress;
        std::int32_t peerPort = 0;
        SocketAddress peer;
        // DerniereAdresseIP / DernierNoPort: destination of the last successful write.
        QString lastAddress;
        std::int32_t lastPort = 0;
        // What the log last said about this slot, so each change is told once.
        QString unresolvedLogged;
        QString localHostLogged;
    };

    // Where a message for this address and port goes, found without waiting.
    struct Destination {
        int error = 0;  // nonzero: no usable address (yet)
        SocketAddress address;
    };
    Destination findDestination(Slot& slot, int index, const QString& address, std::int32_t port);

    static void closeSlot(Slot& slot);
    static int openSlot(Slot& slot, const QString& address, std::int32_t port,
                        const Destination& to);
    qint64 write(int fd, const QByteArray& datagram) const;
    static void waitAfterWrite();

    std::array<Slot, kSendingSlots> slots_{};
    WriteFunction write_;
    std::unique_ptr<HostNameCache> hostNames_;
};

}  // namespace bv5

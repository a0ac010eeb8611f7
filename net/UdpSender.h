#pragma once
// The UDP sender: twelve sending slots, each a UDP socket connected to the
// destination it last served, and a queue per destination. Nothing here waits:
// a message is queued and leaves as soon as its destination allows.
//
// Pacing (the default): a datagram leaves once more than 50 ms of the
// millisecond tick counter (GetTickCount64) have passed since the previous
// successful write to the same destination (address and port as given); the messages behind it wait
// in that destination's queue, in order, and a timer sends each when it is due. Destinations do not
// wait for one another: a change reaches every reply row at once. Without pacing (reactive mode) a
// message leaves when it is queued.
//
// Host names are looked up in the background (HostNameCache): the queue of a
// name that has no address yet waits for the answer, then sends what it holds.
// A name that does not resolve loses its messages (logged once).

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "HostNameCache.h"
#include "Messaging.h"
#include "SocketAddress.h"

namespace bv5 {

inline constexpr int kSendingSlots = 12;

class UdpSender final : public QObject, public NotificationSender {
    Q_OBJECT
  public:
    // Longest part of a message that goes out, in characters (one byte each).
    static constexpr int kMaxMessageChars = 1024;
    // With pacing, a datagram leaves more than this many milliseconds after
    // the previous successful write to the same destination.
    static constexpr int kSpacingMs = 50;
    // Messages a destination's queue holds; beyond it the oldest is dropped
    // (the newest state matters most to a peer), counted and logged once per
    // episode. Never reached while a peer's messages come slower than one per
    // spacing on average.
    static constexpr std::size_t kMaxQueued = 256;

    // Writes one datagram on a connected socket; returns the byte count or -1.
    using WriteFunction = std::function<qint64(int fd, const QByteArray& datagram)>;

    explicit UdpSender(QObject* parent = nullptr);
    ~UdpSender() override;
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    // Queues the message for AdresseIP and NoPort through slot Index and sends
    // it when due; never waits.
    void SendDataUDPSocketWrench(std::int16_t Index, const QString& AdresseIP, std::int32_t NoPort,
                                 const QString& Message) override;

    // On by default; off sends every message when it is queued.
    void setPaced(bool paced);
    bool paced() const { return paced_; }

    // Starts the lookup of a destination's host name before its first
    // message (a reply row set by "Link:" or loaded from the settings).
    void prepareDestination(const QString& address);

    // Messages waiting in the queues, and dropped because a queue was full.
    std::size_t queued() const;
    long long droppedQueueFull() const override { return droppedFull_; }
    // Successful writes through slot index since the start.
    long long written(int index) const override;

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
        long long written = 0;
        // What the log last said about this slot, so each change is told once.
        QString unresolvedLogged;
        QString localHostLogged;
    };

    struct Message {
        std::int16_t index = 0;
        QByteArray datagram;
    };

    // One destination: its queue and the time of its last successful write.
    struct Destination {
        QString address;
        std::int32_t port = 0;
        std::deque<Message> queue;
        bool wrote = false;
        std::int64_t lastWrite = 0;  // GetTickCount64 of the last successful write
        bool overflowing = false;    // an episode of drops is going on
        long long droppedEpisode = 0;
    };

    // Where a message for this address and port goes, found without waiting.
    struct Target {
        int error = 0;         // nonzero: no usable address
        bool pending = false;  // the host name's lookup has not answered yet
        SocketAddress address;
    };
    Target findTarget(Slot& slot, int index, const QString& address, std::int32_t port);

    enum class Outcome { Sent, Lost, Waiting };
    Outcome sendOne(const Destination& to, const Message& message);

    // Sends what is due in every queue and sets the timer for the next.
    void pump();
    void pumpSoon();
    Destination& destinationFor(const QString& address, std::int32_t port);
    // The tick count from which the destination's next message may leave.
    std::int64_t dueTime(const Destination& d) const;

    static void closeSlot(Slot& slot);
    static int openSlot(Slot& slot, const QString& address, std::int32_t port, const Target& to);
    qint64 write(int fd, const QByteArray& datagram) const;
    std::unique_ptr<HostNameCache> makeHostNames(HostNameCache::ResolveFunction resolve,
                                                 HostNameCache::Times times);

    std::array<Slot, kSendingSlots> slots_{};
    std::vector<std::unique_ptr<Destination>> destinations_;
    bool paced_ = true;
    bool pumpPosted_ = false;
    QTimer due_;
    long long droppedFull_ = 0;
    WriteFunction write_;
    std::unique_ptr<HostNameCache> hostNames_;
};

}  // namespace bv5

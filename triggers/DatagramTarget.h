#pragma once
// An OSC or UDP peer of the triggers: a UDP socket connected to its host and
// port, and a bounded queue in front of it. A send never waits: the datagram
// leaves at once when the socket takes it, else when the socket can take it
// again; a host name is looked up in the background, its datagrams waiting
// in the queue until the first answer.
//
// Being connected, the socket hears the refusals a peer's host sends back
// (ICMP "port unreachable" for a program that is not running): each is
// counted as a failure. UDP confirms nothing else, so after a failure run the
// target counts as working again once it has sent for kQuietAfterFailure
// without a refusal.

#include <QByteArray>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <memory>

#include "HostNameCache.h"
#include "SocketAddress.h"
#include "Target.h"

namespace bv5::triggers {

class DatagramTarget final : public Target {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds kQuietAfterFailure{2000};

    // "udp 10.0.0.9:12321", "udp [fd00::9]:12321", "udp panel.local:12321".
    static QString Name(const QString& host, quint16 port);

    DatagramTarget(const QString& host, quint16 port, QObject* parent = nullptr);
    ~DatagramTarget() override;

    // Queues one datagram and sends what the socket takes; never waits.
    void send(QByteArray datagram);
    qsizetype queued() const override { return static_cast<qsizetype>(queue_.size()); }

  private:
    // Sends from the queue until it is empty or the socket is full.
    void pump();
    // The socket, connected to the host's present address; false while the
    // address is looked up (pending) or not found (the queue is dropped then).
    bool ready();
    bool open(const SocketAddress& to);
    void close();
    // Reads what came back: replies are ignored, refusals counted.
    void readBack();
    void sent();

    QString host_;
    quint16 port_ = 0;
    std::unique_ptr<HostNameCache> names_;  // null for an address literal
    SocketAddress literal_;
    SocketAddress connectedTo_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QSocketNotifier> writable_;
    std::deque<QByteArray> queue_;
    QTimer quiet_;
};

}  // namespace bv5::triggers

#pragma once
// The connection to the broker, over libmosquitto, on a thread of its own.
//
// Connecting (a host name to resolve, a TCP connection, a TLS handshake), a
// broker that answers slowly or not at all, and the back-off between attempts
// all happen on that thread, which blocks in poll() on the connection and on
// a wake-up from the window's thread, never in a loop of its own. The window's
// thread never waits on it: it sets payloads in the outbox (MqttOutbox), which
// wakes the thread, and gets the messages that arrive and the connection's
// changes as queued signals. Every call into the library is made on the one
// thread, so the library runs without locks of its own.
//
// The session is clean (the broker keeps nothing of ours between connections)
// and every connection starts the same way: the will (<prefix>/status =
// offline, retained), the subscriptions again, every topic of the outbox sent
// again. Between attempts the thread waits 0.25 s, then twice as long each
// time up to 30 s, each wait cut by a random part of up to half so that many
// programs restarted by the same broker do not come back in step; an accepted
// connection starts the back-off afresh.
//
// The log (category "bv5.mqtt") says once that the broker cannot be reached or
// that the connection is lost, with why, and once that the connection holds
// again, with how many attempts failed or connections dropped meanwhile.

#include <sys/socket.h>

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>

#include "MqttSettings.h"

namespace bv5 {

class MqttOutbox;

struct MqttLinkStatus {
    bool connected = false;
    QDateTime connectedSince;  // null while not connected
    long long published = 0;   // messages written to the broker
    long long received = 0;    // messages the broker delivered
    long long reconnects = 0;  // connections accepted after the first
    long long dropped = 0;     // messages that arrived beyond kMaxPending
    QString lastError;         // why the last attempt or connection ended
    // The broker's address on the connection (peerKnown once connected).
    sockaddr_storage peer{};
    bool peerKnown = false;
};

class MqttClient : public QObject {
    Q_OBJECT
  public:
    // Back-off between attempts.
    static constexpr std::chrono::milliseconds kFirstRetry{250};
    static constexpr std::chrono::milliseconds kMaxRetry{30000};
    // A connection that answered and held this long is logged as holding.
    static constexpr std::chrono::seconds kSteady{5};
    // The longest wait for the broker's answer to a connection.
    static constexpr std::chrono::seconds kMaxConnectWait{10};
    // Messages handed to the library and not yet written to the socket.
    static constexpr int kWindow = 64;
    // Messages arrived that the window's thread has not taken yet.
    static constexpr int kMaxPending = 10000;
    // At the stop: how long "offline" and the disconnection may take.
    static constexpr std::chrono::milliseconds kStopGrace{300};

    MqttClient(const MqttSettings& settings, std::shared_ptr<MqttOutbox> outbox,
               QStringList subscriptions, QObject* parent = nullptr);
    // Stops, as stop() does.
    ~MqttClient() override;

    void start();
    // Says offline and disconnects, within kStopGrace, when connected. Waits
    // at most one second for the thread (a host name being resolved cannot be
    // interrupted; the thread is then left to end with the process).
    void stop();

    MqttLinkStatus status() const;

  Q_SIGNALS:
    // The broker accepted the connection; the subscriptions are on their way.
    void connected();
    void connectionLost();
    // A message on a subscribed topic; retained: the broker replayed a
    // retained message (at the subscription), rather than passing one on.
    void messageArrived(const QString& topic, const QByteArray& payload, bool retained);

  private:
    struct Shared;
    class Worker;
    std::shared_ptr<Shared> shared_;
    bool started_ = false;
};

}  // namespace bv5

#pragma once
// The UDP listener: CheckEcoute opens and closes the listening socket. A
// receiving thread reads the socket into a bounded buffer; the read event, on
// the window's thread, hands what it read on (`arrived`, to the engine's Inbox,
// which journals and queues it). The window's thread also reads the socket
// itself when its event loop sees it readable, so that a datagram reaches the
// Inbox on that thread's own wake-up (DatagramReceiver.h). The listener only
// carries the bytes: what is kept, journalled or dropped is the Inbox's to
// decide.

#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

#include "Inbox.h"

struct sockaddr;

namespace bv5 {

class DatagramReceiver;
class OperatorMessages;
class PanelState;

inline const QString kListenErrorPrefix =
    QStringLiteral("Erreur d'initialisation de l'écoute réseau: ");

class UdpListener : public QObject {
    Q_OBJECT
  public:
    // Longest datagram read; the bytes beyond are dropped.
    static constexpr int kMaxDatagramBytes = 1024;
    // Datagrams handed to the arrival queue per read event at most, so the
    // window keeps its turn during a burst; the rest follow at the next turn
    // of the event loop.
    static constexpr int kReadBatch = 1024;
    // Receive buffer asked for, so that a burst waits in the kernel while the
    // receiving thread is not scheduled.
    static constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;
    // A listening port held by another socket is tried again after these
    // waits, doubling from the first up to the last, while the box is ticked.
    static constexpr int kRetryFirstMs = 250;
    static constexpr int kRetryMaxMs = 4000;

    // readAhead: the datagrams the receiving thread reads ahead of the
    // window's thread, at most; beyond them it drops what it reads (and says
    // how many, `dropped`). The program hands it the arrival queue's bound.
    UdpListener(PanelState& panel, OperatorMessages& messages, QueueBound readAhead,
                QObject* parent = nullptr);
    ~UdpListener() override;

    // Runs when the listening box changes (the panel's clicked(CheckEcoute)).
    void CheckEcoute_Click();
    // The read event: hands up to kReadBatch datagrams that the receiving
    // thread read to the arrival queue.
    void SocketWrenchUDPEcoute_OnRead();
    // The socket is readable and the event loop saw it first: reads it here,
    // then runs the read event.
    void readOnThisThread();

    int socketHandle() const;  // -1 while closed
    // Port the socket is bound to (useful after binding port 0); 0 while closed.
    std::uint16_t localPort() const;
    // Receive buffer size the system granted, in bytes; 0 while closed.
    int receiveBufferSize() const;
    // True while a busy listening port waits for its next try.
    bool retrying() const { return retry_.isActive(); }
    // Datagrams read by the receiving thread and not handed over yet.
    qsizetype readNotHandedOver() const;

    // Decides, for each datagram, whether its sender may be heard (on the
    // receiving thread, so it must be safe to call from there). Takes effect
    // at the next opening of the socket.
    void setSenderCheck(std::function<bool(const sockaddr*)> check) {
        senderCheck_ = std::move(check);
    }

  Q_SIGNALS:
    // The texts of the datagrams read, oldest first (a receiver may move them).
    void arrived(QList<QString>& texts);
    // Datagrams the receiving thread could not keep, its buffer full.
    void dropped(long long count);
    // The listening socket opened (true) or closed.
    void listeningChanged(bool open);

  private:
    enum class OpenResult { Open, Busy, Failed };
    OpenResult tryOpen(QString& errorText);
    void closeSocket();
    // Opens and binds the socket; on failure returns the errno (or -1 for an
    // unreadable address or port) and the system's error text.
    bool openSocket(QString& errorText, int& error);
    void retryOpen();
    void handOver(QList<QString>& texts);
    void noteDropped();

    PanelState& panel_;
    OperatorMessages& messages_;
    const QueueBound readAhead_;
    int fd_ = -1;
    std::function<bool(const sockaddr*)> senderCheck_;
    std::unique_ptr<DatagramReceiver> receiver_;
    QSocketNotifier* readable_ = nullptr;  // the socket, watched by the event loop
    long long receiverDropsSeen_ = 0;      // of the current receiver, told already

    QTimer retry_;
    int retryDelayMs_ = kRetryFirstMs;
    int retries_ = 0;
};

}  // namespace bv5

#pragma once
// The UDP listener: CheckEcoute opens and closes the listening socket; every
// datagram read is appended to the arrival queue and journalled in ListeData(0).
// Arrivals are signalled through the event loop: no blocking read, no thread.

#include <QObject>
#include <QString>
#include <cstdint>

class QSocketNotifier;

namespace bv5 {

class OperatorMessages;
class PanelState;

inline const QString kListenErrorPrefix =
    QStringLiteral("Erreur d'initialisation de l'écoute réseau: ");

class UdpListener : public QObject {
    Q_OBJECT
  public:
    // Longest datagram read; the bytes beyond are dropped.
    static constexpr int kMaxDatagramBytes = 1024;
    // Datagrams read per read event at most, so the window keeps its turn
    // during a burst; the rest are read at the next turn of the event loop.
    static constexpr int kReadBatch = 256;
    // Receive buffer asked for, so that a burst waits in the kernel while the
    // program is busy elsewhere.
    static constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;

    UdpListener(PanelState& panel, OperatorMessages& messages, QObject* parent = nullptr);
    ~UdpListener() override;

    // Installs CheckEcoute_Click on the panel.
    void bindHandlers();

    void CheckEcoute_Click();
    // Reads the datagrams waiting on the listening socket (up to kReadBatch).
    void SocketWrenchUDPEcoute_OnRead();

    int socketHandle() const;  // -1 while closed
    // Port the socket is bound to (useful after binding port 0); 0 while closed.
    std::uint16_t localPort() const;
    // Receive buffer size the system granted, in bytes; 0 while closed.
    int receiveBufferSize() const;

  private:
    enum class ReadOutcome { Datagram, Nothing, Closed };
    ReadOutcome readDatagram();
    void closeSocket();
    // Opens and binds the socket; on failure returns the system's error text.
    bool openSocket(QString& errorText);

    PanelState& panel_;
    OperatorMessages& messages_;
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace bv5

#pragma once
// The UDP listener: CheckEcoute opens and closes the listening socket; every
// datagram read is appended to the arrival queue and journalled in ListeData(0).
// Arrivals are signalled through the event loop: no blocking read, no thread.

#include <QObject>
#include <QString>

namespace bv5 {

class OperatorMessages;
class PanelState;

inline const QString kListenErrorPrefix = QStringLiteral("Erreur d'initialisation de l'écoute réseau: ");

class UdpListener : public QObject {
    Q_OBJECT
public:
    UdpListener(PanelState& panel, OperatorMessages& messages, QObject* parent = nullptr);
    ~UdpListener() override;

    // Installs CheckEcoute_Click on the panel.
    void bindHandlers();

    void CheckEcoute_Click();
    void SocketWrenchUDPEcoute_OnRead();

    int socketHandle() const;  // -1 while closed
};

}  // namespace bv5

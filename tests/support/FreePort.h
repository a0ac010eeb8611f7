#pragma once
// A UDP port free on an address at the time of the call: bound to port 0 and
// released again, for a program or listener that a test then starts on it.
// 0 when the address cannot be bound.
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QUdpSocket>

namespace bv5::test {

inline quint16 FreeUdpPort(
    const QHostAddress& address = QHostAddress(QStringLiteral("127.0.0.2"))) {
    QUdpSocket probe;
    if (!probe.bind(address, 0)) return 0;
    return probe.localPort();
}

// The same for a TCP port.
inline quint16 FreeTcpPort(
    const QHostAddress& address = QHostAddress(QStringLiteral("127.0.0.1"))) {
    QTcpServer probe;
    if (!probe.listen(address, 0)) return 0;
    return probe.serverPort();
}

}  // namespace bv5::test

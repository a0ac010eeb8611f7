#include "UdpSender.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <cerrno>
#include <cstdlib>

#include "EventPump.h"
#include "SocketAddress.h"
#include "TextHelpers.h"
#include "TickCounter.h"

namespace bv5 {

namespace {

// How often a send starts over when handlers that ran during its events
// re-pointed the slot to another destination.
constexpr int kMaxRounds = 3;

// Resolves a host name while letting events run, so the window never freezes
// on a slow name server. Returns false when the name has no usable address or
// the answer takes longer than the time allowed.
bool ResolveHostName(const QString& name, std::uint16_t port, SocketAddress& out) {
    // A host name never holds blanks or control characters; a NUL would even
    // cut the name short in the resolver and reach another host.
    for (QChar c : name) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F) return false;
    }
    bool done = false;
    QList<QHostAddress> addresses;
    // Destroyed before the values above, so a late answer reaches no one.
    QObject context;
    const int id = QHostInfo::lookupHost(name, &context, [&](const QHostInfo& info) {
        if (info.error() == QHostInfo::NoError) addresses = info.addresses();
        done = true;
    });
    const QDeadlineTimer deadline(UdpSender::kResolveTimeoutMs);
    while (!done && !deadline.hasExpired()) {
        Events().waitForEvents(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    }
    if (!done) {
        QHostInfo::abortHostLookup(id);
        return false;
    }
    for (const QHostAddress& address : addresses) {
        const auto protocol = address.protocol();
        if (protocol != QAbstractSocket::IPv4Protocol &&
            protocol != QAbstractSocket::IPv6Protocol) {
            continue;
        }
        if (ParseNumericAddress(address.toString(), port, out) == 0) return true;
    }
    return false;
}

}  // namespace

UdpSender::UdpSender() = default;

UdpSender::~UdpSender() {
    for (Slot& slot : slots_) closeSlot(slot);
}

QString UdpSender::DerniereAdresseIP(int index) const {
    return index >= 0 && index < kSendingSlots ? slots_[static_cast<std::size_t>(index)].lastAddress
                                               : QString();
}

std::int32_t UdpSender::DernierNoPort(int index) const {
    return index >= 0 && index < kSendingSlots ? slots_[static_cast<std::size_t>(index)].lastPort
                                               : 0;
}

int UdpSender::socketHandle(int index) const {
    return index >= 0 && index < kSendingSlots ? slots_[static_cast<std::size_t>(index)].fd : -1;
}

void UdpSender::setWriteFunction(WriteFunction write) {
    write_ = std::move(write);
}

void UdpSender::closeSlot(Slot& slot) {
    if (slot.fd == -1) return;
    // Linux releases the descriptor even when close() reports an error, so the
    // slot is closed whatever the result.
    ::close(slot.fd);
    slot.fd = -1;
    slot.peerAddress.clear();
    slot.peerPort = 0;
}

int UdpSender::openSlot(Slot& slot, const QString& address, std::int32_t port) {
    if (port < 0 || port > 65535) return EINVAL;
    const auto port16 = static_cast<std::uint16_t>(port);
    SocketAddress destination;
    if (ParseNumericAddress(address, port16, destination) != 0 &&
        !ResolveHostName(address, port16, destination)) {
        return EADDRNOTAVAIL;
    }

    const int fd = ::socket(destination.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) return errno;
    if (::connect(fd, destination.data(), destination.length) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    // Handlers that ran while the name was being resolved may have opened the
    // slot meanwhile: this socket takes its place.
    closeSlot(slot);
    slot.fd = fd;
    slot.peerAddress = address;
    slot.peerPort = port;
    return 0;
}

qint64 UdpSender::write(int fd, const QByteArray& datagram) const {
    if (write_) return write_(fd, datagram);
    for (;;) {
        const ssize_t n = ::send(fd, datagram.constData(), static_cast<size_t>(datagram.size()), 0);
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
    }
}

void UdpSender::waitAfterWrite() {
    const std::int64_t start = GetTickCount64();
    int remaining = kSpacingMs + 1;
    for (;;) {
        Events().waitForEvents(remaining);
        const std::int64_t elapsed = std::llabs(GetTickCount64() - start);
        if (elapsed > kSpacingMs) break;
        remaining = static_cast<int>(kSpacingMs + 1 - elapsed);
    }
    Events().letEventsRun();
}

void UdpSender::SendDataUDPSocketWrench(std::int16_t Index, const QString& AdresseIP,
                                        std::int32_t NoPort, const QString& Message) {
    // The local host's usual address, written exactly so, is never served.
    if (AdresseIP == QStringLiteral("127.0.0.1") || AdresseIP.isEmpty()) return;
    if (Index < 0 || Index >= kSendingSlots) return;
    Slot& slot = slots_[static_cast<std::size_t>(Index)];

    // Only spaces are trimmed; one byte per character.
    const QByteArray datagram = TrimSpaces(Message).left(kMaxMessageChars).toLatin1();

    for (int round = 1;; ++round) {
        int result = 0;
        if (slot.fd != -1 && (AdresseIP != slot.lastAddress || NoPort != slot.lastPort)) {
            closeSlot(slot);  // always succeeds on Linux
            Events().letEventsRun();
        }
        if (slot.fd == -1) {
            result = openSlot(slot, AdresseIP, NoPort);
            Events().letEventsRun();
        }
        if (result != 0) return;
        // A nested send that ran during the events above may have pointed the
        // slot at its own destination; never write this message there.
        if (slot.fd != -1 && slot.peerAddress == AdresseIP && slot.peerPort == NoPort) break;
        if (round == kMaxRounds) return;
        closeSlot(slot);
        Events().letEventsRun();
    }

    if (write(slot.fd, datagram) == -1) {
        Events().letEventsRun();
        return;
    }
    // Written before the wait, so a nested call for this slot sees the new
    // destination and keeps the socket.
    slot.lastAddress = AdresseIP;
    slot.lastPort = NoPort;
    waitAfterWrite();
}

}  // namespace bv5

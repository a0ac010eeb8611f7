#include "UdpSender.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "EventPump.h"
#include "NetLog.h"
#include "TextHelpers.h"
#include "TickCounter.h"

namespace bv5 {

namespace {

// How often a send starts over when handlers that ran during its events
// re-pointed the slot to another destination.
constexpr int kMaxRounds = 3;

// Errors that an ICMP message about an earlier datagram leaves on a connected
// UDP socket, reported by the next send() in place of sending.
bool LeftByEarlierDatagram(int error) {
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
           error == ENOPROTOOPT || error == EPROTO;
}

// A destination as the log shows it: control characters written as \xNN, so
// that a row's text never breaks or forges a log line.
QByteArray LogText(const QString& text) {
    QString shown;
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar(u'0'));
        } else {
            shown += c;
        }
    }
    return shown.toUtf8();
}

}  // namespace

UdpSender::UdpSender() : hostNames_(std::make_unique<HostNameCache>()) {}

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

void UdpSender::setResolveFunction(HostNameCache::ResolveFunction resolve,
                                   HostNameCache::Times times) {
    if (!resolve) resolve = HostNameCache::SystemResolve;
    hostNames_ = std::make_unique<HostNameCache>(std::move(resolve), times);
}

UdpSender::Destination UdpSender::findDestination(Slot& slot, int index, const QString& address,
                                                  std::int32_t port) {
    Destination to;
    const auto port16 = static_cast<std::uint16_t>(port >= 0 && port <= 65535 ? port : 0);
    if (ParseNumericAddress(address, port16, to.address) == 0) {
        slot.unresolvedLogged.clear();
        return to;
    }
    const HostNameCache::Answer answer = hostNames_->lookup(address);
    switch (answer.state) {
        case HostNameCache::State::Resolved:
            to.address = answer.address;
            SetPort(to.address, port16);
            if (slot.unresolvedLogged == address) {
                qCInfo(lcNet, "reply destination %d: host name \"%s\" now resolves, to %s", index,
                       LogText(address).constData(), qUtf8Printable(AddressText(to.address)));
                slot.unresolvedLogged.clear();
            }
            break;
        case HostNameCache::State::Pending:
            // Asked for in the background; this message goes without it.
            to.error = EAI_AGAIN;
            break;
        case HostNameCache::State::Failed:
            to.error = answer.error;
            if (slot.unresolvedLogged != address) {
                qCWarning(lcNet,
                          "reply destination %d: host name \"%s\" does not resolve (%s); "
                          "skipped until it does",
                          index, LogText(address).constData(),
                          qUtf8Printable(AddressErrorText(answer.error)));
                slot.unresolvedLogged = address;
            }
            break;
    }
    return to;
}

void UdpSender::closeSlot(Slot& slot) {
    if (slot.fd == -1) return;
    // Linux releases the descriptor even when close() reports an error, so the
    // slot is closed whatever the result.
    ::close(slot.fd);
    slot.fd = -1;
    slot.peerAddress.clear();
    slot.peerPort = 0;
    slot.peer = SocketAddress{};
}

int UdpSender::openSlot(Slot& slot, const QString& address, std::int32_t port,
                        const Destination& to) {
    if (port < 0 || port > 65535) return EINVAL;
    if (to.error != 0) return to.error;
    const SocketAddress& destination = to.address;

    const int fd = ::socket(destination.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) return errno;
    if (::connect(fd, destination.data(), destination.length) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    slot.fd = fd;
    slot.peerAddress = address;
    slot.peerPort = port;
    slot.peer = destination;
    return 0;
}

qint64 UdpSender::write(int fd, const QByteArray& datagram) const {
    if (write_) return write_(fd, datagram);
    // When a peer's port was closed for a moment (its program restarting), the
    // refusal (ICMP port unreachable) of an earlier datagram waits on the
    // connected socket, and the next send() reports it in place of sending: the
    // first message after the peer is back would be lost. That error belongs to
    // the earlier datagram, so take it off first; should another arrive between
    // the two calls, the failed send() has sent nothing and cleared it, so send
    // once more.
    int pending = 0;
    socklen_t length = sizeof(pending);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
    bool retried = false;
    for (;;) {
        const ssize_t n = ::send(fd, datagram.constData(), static_cast<size_t>(datagram.size()), 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (retried || !LeftByEarlierDatagram(errno)) return -1;
        retried = true;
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

    // Nor is it when written otherwise (127.1, 0x7f000001, ::ffff:127.0.0.1,
    // 0.0.0.0) or named (localhost): the rule holds for the address the
    // datagram would go to, and ends the call the same way.
    const Destination to = findDestination(slot, Index, AdresseIP, NoPort);
    if (to.error == 0 && IsLocalHostAddress(to.address)) {
        if (slot.localHostLogged != AdresseIP) {
            qCWarning(lcNet, "reply destination %d: \"%s\" is this machine (%s); never served",
                      Index, LogText(AdresseIP).constData(),
                      qUtf8Printable(AddressText(to.address)));
            slot.localHostLogged = AdresseIP;
        }
        return;
    }
    slot.localHostLogged.clear();

    // Only spaces are trimmed; one byte per character.
    const QByteArray datagram = TrimSpaces(Message).left(kMaxMessageChars).toLatin1();

    for (int round = 1;; ++round) {
        int result = 0;
        // A host name that now resolves to another address counts as another
        // destination too.
        const bool moved = to.error == 0 && slot.fd != -1 && !SameAddress(to.address, slot.peer);
        if (slot.fd != -1 && (AdresseIP != slot.lastAddress || NoPort != slot.lastPort || moved)) {
            closeSlot(slot);  // always succeeds on Linux
            Events().letEventsRun();
        }
        if (slot.fd == -1) {
            result = openSlot(slot, AdresseIP, NoPort, to);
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

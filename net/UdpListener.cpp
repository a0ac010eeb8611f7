#include "UdpListener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

#include "OperatorMessages.h"
#include "PanelState.h"
#include "SocketAddress.h"
#include "TextHelpers.h"

namespace bv5 {

UdpListener::UdpListener(PanelState& panel, OperatorMessages& messages, QObject* parent)
    : QObject(parent), panel_(panel), messages_(messages) {}

UdpListener::~UdpListener() {
    closeSocket();
}

void UdpListener::bindHandlers() {
    panel_.handlers.CheckEcoute_Click = [this] { CheckEcoute_Click(); };
}

int UdpListener::socketHandle() const {
    return fd_;
}

std::uint16_t UdpListener::localPort() const {
    if (fd_ == -1) return 0;
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return 0;
}

int UdpListener::receiveBufferSize() const {
    if (fd_ == -1) return 0;
    int size = 0;
    socklen_t length = sizeof(size);
    if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return 0;
    return size;
}

void UdpListener::CheckEcoute_Click() {
    if (panel_.checkEcoute() != 1) {
        closeSocket();
        panel_.setTexteAdresseEcouteEnabled(true);
        panel_.setTextePortEcouteEnabled(true);
        return;
    }
    if (IsBlank(panel_.texteAdresseEcoute().text) || IsBlank(panel_.textePortEcoute().text)) {
        panel_.setCheckEcoute(0);  // runs the stop path
        return;
    }
    // Always open from a closed socket.
    closeSocket();

    QString errorText;
    if (openSocket(errorText)) {
        panel_.setTexteAdresseEcouteEnabled(false);
        panel_.setTextePortEcouteEnabled(false);
        return;
    }
    panel_.setCheckEcoute(0);  // runs the stop path: closed, boxes enabled
    messages_.show(MessageIcon::Critical, panel_.caption(), kListenErrorPrefix + errorText);
}

bool UdpListener::openSocket(QString& errorText) {
    const auto port = RoundToInteger(Val(panel_.textePortEcoute().text), 0, 65535);
    if (!port) {
        errorText = ErrnoText(EINVAL);
        return false;
    }
    // The address goes to the socket layer exactly as typed: only an IP
    // literal is accepted, and spaces around it make it unreadable.
    SocketAddress local;
    const int parsed = ParseNumericAddress(panel_.texteAdresseEcoute().text,
                                           static_cast<std::uint16_t>(*port), local);
    if (parsed != 0) {
        errorText = AddressErrorText(parsed);
        return false;
    }

    const int fd = ::socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        errorText = ErrnoText(errno);
        return false;
    }
    // A large receive buffer keeps a burst in the kernel while the program is
    // busy. SO_RCVBUFFORCE passes the system cap when the process may do so;
    // otherwise SO_RCVBUF gets as much as the cap allows.
    const int wanted = kReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof(wanted)) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted));
    }
    if (::bind(fd, local.data(), local.length) != 0) {
        errorText = ErrnoText(errno);
        ::close(fd);
        return false;
    }

    fd_ = fd;
    notifier_ = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this,
            [this] { SocketWrenchUDPEcoute_OnRead(); });
    return true;
}

void UdpListener::closeSocket() {
    if (notifier_ != nullptr) {
        // The close may happen inside the notifier's own signal: unregister it
        // now and delete it once control is back in the event loop.
        notifier_->setEnabled(false);
        notifier_->deleteLater();
        notifier_ = nullptr;
    }
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
}

void UdpListener::SocketWrenchUDPEcoute_OnRead() {
    for (int i = 0; i < kReadBatch && fd_ != -1; ++i) {
        if (readDatagram() != ReadOutcome::Datagram) break;
    }
}

UdpListener::ReadOutcome UdpListener::readDatagram() {
    char buffer[kMaxDatagramBytes];
    ssize_t n;
    do {
        n = ::recv(fd_, buffer, sizeof(buffer), 0);
    } while (n == -1 && errno == EINTR);

    if (n == -1) {
        // A peer refusing our traffic (ICMP port unreachable) shows here as a
        // refused or reset connection: the listening socket is closed, while
        // the box stays ticked and the address and port stay locked.
        if (errno == ECONNREFUSED || errno == ECONNRESET) {
            closeSocket();
            return ReadOutcome::Closed;
        }
        return ReadOutcome::Nothing;
    }
    if (n == 0) return ReadOutcome::Datagram;  // an empty datagram: nothing to keep

    // Latin-1 maps every byte to one character, whatever the peer sent.
    const QString text = QString::fromLatin1(buffer, static_cast<qsizetype>(n));
    if (IsBlank(text)) return ReadOutcome::Datagram;
    // A message the bounded queue cannot take is dropped (and counted there)
    // without a journal line, so the journal shows only what will be handled.
    if (!panel_.appendArrival(text)) return ReadOutcome::Datagram;
    panel_.addJournalLine(0, text);
    return ReadOutcome::Datagram;
}

}  // namespace bv5

#include "UdpListener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <cerrno>

#include "DatagramReceiver.h"
#include "NetLog.h"
#include "OperatorMessages.h"
#include "PanelState.h"
#include "SocketAddress.h"
#include "TextHelpers.h"

namespace bv5 {

UdpListener::UdpListener(PanelState& panel, OperatorMessages& messages, QueueBound readAhead,
                         QObject* parent)
    : QObject(parent), panel_(panel), messages_(messages), readAhead_(readAhead) {
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, [this] { retryOpen(); });
}

UdpListener::~UdpListener() {
    retry_.stop();
    closeSocket();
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

qsizetype UdpListener::readNotHandedOver() const {
    return receiver_ ? receiver_->pending() : 0;
}

void UdpListener::CheckEcoute_Click() {
    if (panel_.value(Control::CheckEcoute) != 1) {
        retry_.stop();
        closeSocket();
        panel_.setEnabled(Control::TexteAdresseEcoute, true);
        panel_.setEnabled(Control::TextePortEcoute, true);
        return;
    }
    if (IsBlank(panel_.text(Control::TexteAdresseEcoute)) ||
        IsBlank(panel_.text(Control::TextePortEcoute))) {
        panel_.setValue(Control::CheckEcoute, 0);  // runs the stop path
        return;
    }
    // Always open from a closed socket.
    retry_.stop();
    closeSocket();

    QString errorText;
    switch (tryOpen(errorText)) {
        case OpenResult::Open:
            panel_.setEnabled(Control::TexteAdresseEcoute, false);
            panel_.setEnabled(Control::TextePortEcoute, false);
            return;
        case OpenResult::Busy:
            // Another socket holds the port (an instance still closing, a
            // restart by a service manager): listening stays switched on, the
            // address and port stay locked, and the port is tried again in
            // the background until it is free or the box is unticked.
            panel_.setEnabled(Control::TexteAdresseEcoute, false);
            panel_.setEnabled(Control::TextePortEcoute, false);
            retries_ = 0;
            retryDelayMs_ = kRetryFirstMs;
            retry_.start(retryDelayMs_);
            qCWarning(lcNet).noquote()
                << "listening on" << panel_.text(Control::TexteAdresseEcoute) << "port"
                << panel_.text(Control::TextePortEcoute) << "failed:" << errorText
                << "- trying again in the background";
            messages_.show(MessageIcon::Critical, panel_.text(Control::Caption),
                           kListenErrorPrefix + errorText);
            return;
        case OpenResult::Failed:
            break;
    }
    panel_.setValue(Control::CheckEcoute, 0);  // runs the stop path: closed, boxes enabled
    messages_.show(MessageIcon::Critical, panel_.text(Control::Caption),
                   kListenErrorPrefix + errorText);
}

void UdpListener::retryOpen() {
    if (panel_.value(Control::CheckEcoute) != 1 || fd_ != -1) return;
    ++retries_;
    QString errorText;
    switch (tryOpen(errorText)) {
        case OpenResult::Open:
            qCInfo(lcNet).noquote() << "listening on" << panel_.text(Control::TexteAdresseEcoute)
                                    << "port" << localPort() << "now that the port is free"
                                    << QStringLiteral("(try %1)").arg(retries_ + 1);
            return;
        case OpenResult::Busy:
            retryDelayMs_ = std::min(retryDelayMs_ * 2, kRetryMaxMs);
            retry_.start(retryDelayMs_);
            return;
        case OpenResult::Failed:
            break;
    }
    // The port is no longer the only trouble: as a failed open.
    qCWarning(lcNet).noquote() << "listening on" << panel_.text(Control::TexteAdresseEcoute)
                               << "port" << panel_.text(Control::TextePortEcoute)
                               << "failed:" << errorText << "- no more tries";
    panel_.setValue(Control::CheckEcoute, 0);
    messages_.show(MessageIcon::Critical, panel_.text(Control::Caption),
                   kListenErrorPrefix + errorText);
}

UdpListener::OpenResult UdpListener::tryOpen(QString& errorText) {
    int error = 0;
    if (openSocket(errorText, error)) return OpenResult::Open;
    return error == EADDRINUSE ? OpenResult::Busy : OpenResult::Failed;
}

bool UdpListener::openSocket(QString& errorText, int& error) {
    const auto port = RoundToInteger(Val(panel_.text(Control::TextePortEcoute)), 0, 65535);
    if (!port) {
        error = EINVAL;
        errorText = ErrnoText(error);
        return false;
    }
    // The address goes to the socket layer exactly as typed: only an IP
    // literal is accepted, and spaces around it make it unreadable.
    SocketAddress local;
    const int parsed = ParseNumericAddress(panel_.text(Control::TexteAdresseEcoute),
                                           static_cast<std::uint16_t>(*port), local);
    if (parsed != 0) {
        error = -1;
        errorText = AddressErrorText(parsed);
        return false;
    }

    const int fd = ::socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        error = errno;
        errorText = ErrnoText(error);
        return false;
    }
    // A large receive buffer keeps a burst in the kernel while the receiving
    // thread waits for a processor. SO_RCVBUFFORCE passes the system cap when
    // the process may do so; otherwise SO_RCVBUF gets as much as the cap allows.
    const int wanted = kReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof(wanted)) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted));
    }
    if (::bind(fd, local.data(), local.length) != 0) {
        error = errno;
        errorText = ErrnoText(error);
        ::close(fd);
        return false;
    }

    fd_ = fd;
    receiverDropsSeen_ = 0;
    // The receiving thread only posts the read event; it runs here.
    receiver_ = std::make_unique<DatagramReceiver>(
        fd, DatagramReceiver::Limits{readAhead_.items, readAhead_.chars},
        [this] {
            QMetaObject::invokeMethod(this, &UdpListener::SocketWrenchUDPEcoute_OnRead,
                                      Qt::QueuedConnection);
        },
        senderCheck_);
    readable_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(readable_, &QSocketNotifier::activated, this, &UdpListener::readOnThisThread);
    Q_EMIT listeningChanged(true);
    return true;
}

void UdpListener::closeSocket() {
    if (readable_ != nullptr) {
        // This may run from the notifier's own signal.
        readable_->setEnabled(false);
        readable_->deleteLater();
        readable_ = nullptr;
    }
    if (receiver_) {
        receiver_->stop();
        // What was read before the close is still handed over.
        QList<QString> rest;
        receiver_->take(readAhead_.items, rest);
        handOver(rest);
        noteDropped();
        receiver_.reset();
    }
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
        Q_EMIT listeningChanged(false);
    }
}

void UdpListener::SocketWrenchUDPEcoute_OnRead() {
    if (!receiver_) return;
    QList<QString> texts;
    const bool more = receiver_->take(kReadBatch, texts);
    noteDropped();
    handOver(texts);
    if (more) {
        // The receiving thread wakes us once per batch: come back for the rest.
        QMetaObject::invokeMethod(this, &UdpListener::SocketWrenchUDPEcoute_OnRead,
                                  Qt::QueuedConnection);
        return;
    }
    // A refused or reset connection ended the reading: the listening socket
    // is closed, while the box stays ticked and the address and port stay
    // locked.
    if (receiver_->error() != 0) closeSocket();
}

void UdpListener::readOnThisThread() {
    if (!receiver_) return;
    // An error ending the reading is seen by the read event, which closes.
    receiver_->readHere(kReadBatch);
    SocketWrenchUDPEcoute_OnRead();
}

void UdpListener::handOver(QList<QString>& texts) {
    if (!texts.isEmpty()) Q_EMIT arrived(texts);
}

void UdpListener::noteDropped() {
    const long long total = receiver_->dropped();
    if (total <= receiverDropsSeen_) return;
    const long long count = total - receiverDropsSeen_;
    receiverDropsSeen_ = total;
    Q_EMIT dropped(count);
}

}  // namespace bv5

#include "UdpListener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <cerrno>

#include "DatagramReceiver.h"
#include "InboundMessages.h"
#include "NetLog.h"
#include "OperatorMessages.h"
#include "PanelState.h"
#include "SocketAddress.h"
#include "TextHelpers.h"

namespace bv5 {

UdpListener::UdpListener(PanelState& panel, OperatorMessages& messages, QObject* parent)
    : QObject(parent), panel_(panel), messages_(messages) {
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, [this] { retryOpen(); });
    timerWasEnabled_ = panel_.timer1Enabled();
    connect(&panel_, &PanelState::changed, this, [this](Control control, int) {
        if (control == Control::Timer1) timerChanged();
        // The drain that works the queue off tells when there is room again,
        // whether or not anything arrives after it.
        if (control == Control::ListeDataArrival && queueFull_) noteQueueRoom();
    });
}

UdpListener::~UdpListener() {
    retry_.stop();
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

qsizetype UdpListener::readNotHandedOver() const {
    return receiver_ ? receiver_->pending() : 0;
}

long long UdpListener::droppedQueueFull() const {
    return panel_.arrivalsDropped() + receiverDropsClosed_ + (receiver_ ? receiver_->dropped() : 0);
}

void UdpListener::CheckEcoute_Click() {
    if (panel_.checkEcoute() != 1) {
        retry_.stop();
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
    retry_.stop();
    closeSocket();

    QString errorText;
    switch (tryOpen(errorText)) {
        case OpenResult::Open:
            panel_.setTexteAdresseEcouteEnabled(false);
            panel_.setTextePortEcouteEnabled(false);
            return;
        case OpenResult::Busy:
            // Another socket holds the port (an instance still closing, a
            // restart by a service manager): listening stays switched on, the
            // address and port stay locked, and the port is tried again in
            // the background until it is free or the box is unticked.
            panel_.setTexteAdresseEcouteEnabled(false);
            panel_.setTextePortEcouteEnabled(false);
            retries_ = 0;
            retryDelayMs_ = kRetryFirstMs;
            retry_.start(retryDelayMs_);
            qCWarning(lcNet).noquote()
                << "listening on" << panel_.texteAdresseEcoute().text << "port"
                << panel_.textePortEcoute().text << "failed:" << errorText
                << "- trying again in the background";
            messages_.show(MessageIcon::Critical, panel_.caption(), kListenErrorPrefix + errorText);
            return;
        case OpenResult::Failed:
            break;
    }
    panel_.setCheckEcoute(0);  // runs the stop path: closed, boxes enabled
    messages_.show(MessageIcon::Critical, panel_.caption(), kListenErrorPrefix + errorText);
}

void UdpListener::retryOpen() {
    if (panel_.checkEcoute() != 1 || fd_ != -1) return;
    ++retries_;
    QString errorText;
    switch (tryOpen(errorText)) {
        case OpenResult::Open:
            qCInfo(lcNet).noquote() << "listening on" << panel_.texteAdresseEcoute().text << "port"
                                    << localPort() << "now that the port is free"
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
    qCWarning(lcNet).noquote() << "listening on" << panel_.texteAdresseEcoute().text << "port"
                               << panel_.textePortEcoute().text << "failed:" << errorText
                               << "- no more tries";
    panel_.setCheckEcoute(0);
    messages_.show(MessageIcon::Critical, panel_.caption(), kListenErrorPrefix + errorText);
}

UdpListener::OpenResult UdpListener::tryOpen(QString& errorText) {
    int error = 0;
    if (openSocket(errorText, error)) return OpenResult::Open;
    return error == EADDRINUSE ? OpenResult::Busy : OpenResult::Failed;
}

bool UdpListener::openSocket(QString& errorText, int& error) {
    const auto port = RoundToInteger(Val(panel_.textePortEcoute().text), 0, 65535);
    if (!port) {
        error = EINVAL;
        errorText = ErrnoText(error);
        return false;
    }
    // The address goes to the socket layer exactly as typed: only an IP
    // literal is accepted, and spaces around it make it unreadable.
    SocketAddress local;
    const int parsed = ParseNumericAddress(panel_.texteAdresseEcoute().text,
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
        fd, DatagramReceiver::Limits{PanelState::kMaxArrivalItems, PanelState::kMaxArrivalChars},
        [this] {
            QMetaObject::invokeMethod(this, &UdpListener::SocketWrenchUDPEcoute_OnRead,
                                      Qt::QueuedConnection);
        },
        senderCheck_);
    return true;
}

void UdpListener::closeSocket() {
    if (receiver_) {
        receiver_->stop();
        // What was read before the close is still handed over.
        QList<QString> rest;
        receiver_->take(PanelState::kMaxArrivalItems, rest);
        handOver(rest);
        const long long dropped = receiver_->dropped();
        if (dropped > receiverDropsSeen_) noteQueueFull(dropped - receiverDropsSeen_);
        receiverDropsClosed_ += dropped;
        receiver_.reset();
    }
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
}

void UdpListener::SocketWrenchUDPEcoute_OnRead() {
    if (!receiver_) return;
    QList<QString> texts;
    const bool more = receiver_->take(kReadBatch, texts);
    const long long dropped = receiver_->dropped();
    if (dropped > receiverDropsSeen_) {
        noteQueueFull(dropped - receiverDropsSeen_);
        receiverDropsSeen_ = dropped;
    }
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

void UdpListener::handOver(QList<QString>& texts) {
    if (texts.isEmpty()) return;
    const bool stopped = !panel_.timer1Enabled();
    QStringList journal;
    journal.reserve(texts.size());
    long long droppedStopped = 0;
    long long droppedFull = 0;
    for (QString& text : texts) {
        if (stopped && !IsRegistration(text)) {
            ++droppedStopped;
            journal.append(std::move(text));
            continue;
        }
        // A message the bounded queue cannot take is dropped without a
        // journal line, so the journal shows what will be handled.
        if (!panel_.appendArrival(text)) {
            ++droppedFull;
            continue;
        }
        journal.append(std::move(text));
    }
    panel_.addJournalLines(0, journal);
    if (journal.size() > droppedStopped) Q_EMIT arrivalsQueued();
    if (droppedStopped != 0) noteCardStopped(droppedStopped);
    if (droppedFull != 0) {
        noteQueueFull(droppedFull);
    } else {
        noteQueueRoom();
    }
}

void UdpListener::noteQueueFull(long long dropped) {
    if (queueFull_) return;
    queueFull_ = true;
    droppedAtQueueFull_ = droppedQueueFull() - dropped;
    qCWarning(lcNet).noquote() << "arrival queue full at" << panel_.listeDataArrival().size()
                               << "messages: new arrivals are dropped";
}

void UdpListener::noteQueueRoom() {
    if (!queueFull_) return;
    // Room again once the queue is back to half its bound, so that an
    // episode is not cut into many by single messages that just fit.
    if (panel_.listeDataArrival().size() > PanelState::kMaxArrivalItems / 2 ||
        panel_.arrivalChars() > PanelState::kMaxArrivalChars / 2) {
        return;
    }
    queueFull_ = false;
    qCInfo(lcNet).noquote() << "arrival queue has room again:"
                            << droppedQueueFull() - droppedAtQueueFull_
                            << "arrivals were dropped while it was full";
}

void UdpListener::noteCardStopped(long long dropped) {
    droppedStopped_ += dropped;
    droppedStoppedTotal_ += dropped;
    if (stoppedDropping_) return;
    stoppedDropping_ = true;
    qCInfo(lcNet).noquote() << "polling stopped (card stopped): commands received are journalled "
                               "and dropped, registrations kept, until it runs again";
}

void UdpListener::timerChanged() {
    const bool enabled = panel_.timer1Enabled();
    if (enabled == timerWasEnabled_) return;
    timerWasEnabled_ = enabled;
    if (!enabled) {
        // Commands still queued would run when the card starts again.
        const qsizetype removed =
            panel_.removeArrivalsIf([](const QString& text) { return !IsRegistration(text); });
        if (removed != 0) noteCardStopped(removed);
        return;
    }
    if (!stoppedDropping_) return;
    qCInfo(lcNet).noquote() << "polling running again:" << droppedStopped_
                            << "commands received while the card was stopped were dropped";
    stoppedDropping_ = false;
    droppedStopped_ = 0;
}

}  // namespace bv5

#include "UdpSender.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <limits>

#include "NetLog.h"
#include "TextHelpers.h"
#include "TickCounter.h"

namespace bv5 {

namespace {

// Errors that an ICMP message about an earlier datagram leaves on a connected
// UDP socket, reported by the next send() in place of sending.
bool LeftByEarlierDatagram(int error) {
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
           error == ENOPROTOOPT || error == EPROTO;
}

// Longest part of a destination's text that a log line shows.
constexpr qsizetype kMaxLoggedChars = 200;

// A destination as the log shows it: control characters written as \xNN, so
// that a row's text never breaks or forges a log line, and cut short, so that
// a huge text makes no huge line.
QByteArray LogText(const QString& text) {
    QString shown;
    for (QChar c : text.left(kMaxLoggedChars)) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar(u'0'));
        } else {
            shown += c;
        }
    }
    if (text.size() > kMaxLoggedChars) {
        shown += QStringLiteral("... (%1 characters)").arg(text.size());
    }
    return shown.toUtf8();
}

constexpr std::int64_t kNoWait = std::numeric_limits<std::int64_t>::min();

}  // namespace

UdpSender::UdpSender(QObject* parent) : QObject(parent) {
    hostNames_ = makeHostNames(HostNameCache::SystemResolve, {});
    due_.setSingleShot(true);
    due_.setTimerType(Qt::PreciseTimer);
    connect(&due_, &QTimer::timeout, this, &UdpSender::pump);
}

UdpSender::~UdpSender() {
    hostNames_.reset();  // no answer is posted to this object any more
    for (Slot& slot : slots_) closeSlot(slot);
}

std::unique_ptr<HostNameCache> UdpSender::makeHostNames(HostNameCache::ResolveFunction resolve,
                                                        HostNameCache::Times times) {
    // A lookup that ends lets the queues waiting on it go on.
    return std::make_unique<HostNameCache>(std::move(resolve), times, [this] { pumpSoon(); });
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

long long UdpSender::written(int index) const {
    return index >= 0 && index < kSendingSlots ? slots_[static_cast<std::size_t>(index)].written
                                               : 0;
}

std::size_t UdpSender::queued() const {
    std::size_t n = 0;
    for (const auto& d : destinations_) n += d->queue.size();
    return n;
}

void UdpSender::setWriteFunction(WriteFunction write) {
    write_ = std::move(write);
}

void UdpSender::setResolveFunction(HostNameCache::ResolveFunction resolve,
                                   HostNameCache::Times times) {
    if (!resolve) resolve = HostNameCache::SystemResolve;
    hostNames_ = makeHostNames(std::move(resolve), times);
}

void UdpSender::setPaced(bool paced) {
    paced_ = paced;
    pump();
}

void UdpSender::prepareDestination(const QString& address) {
    const QString name = TrimSpaces(address);
    if (name.isEmpty()) return;
    SocketAddress numeric;
    if (ParseNumericAddress(name, 0, numeric) == 0) return;
    hostNames_->lookup(name);
}

UdpSender::Target UdpSender::findTarget(Slot& slot, int index, const QString& address,
                                        std::int32_t port) {
    Target to;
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
            // Looked up in the background; the queue waits for the answer.
            to.pending = true;
            break;
        case HostNameCache::State::Failed:
            to.error = answer.error;
            if (slot.unresolvedLogged != address) {
                qCWarning(lcNet,
                          "reply destination %d: host name \"%s\" does not resolve (%s); "
                          "its notifications are dropped until it does",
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

int UdpSender::openSlot(Slot& slot, const QString& address, std::int32_t port, const Target& to) {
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
    // connected socket, and the next send() reports it in place of sending
    // (and clears it): the first message after the peer is back would be
    // lost. That error belongs to the earlier datagram, so send once more.
    bool retried = false;
    for (;;) {
        const ssize_t n = ::send(fd, datagram.constData(), static_cast<size_t>(datagram.size()), 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (retried || !LeftByEarlierDatagram(errno)) return -1;
        retried = true;
    }
}

void UdpSender::SendDataUDPSocketWrench(std::int16_t Index, const QString& AdresseIP,
                                        std::int32_t NoPort, const QString& Message) {
    if (AdresseIP.isEmpty()) return;
    // The local host's usual address, written exactly so, is never served;
    // the log says so once, as for its other spellings.
    if (AdresseIP == QStringLiteral("127.0.0.1")) {
        if (Index < 0 || Index >= kSendingSlots) return;
        Slot& slot = slots_[static_cast<std::size_t>(Index)];
        if (slot.localHostLogged != AdresseIP) {
            qCWarning(lcNet, "reply destination %d: \"127.0.0.1\" is this machine; never served",
                      Index);
            slot.localHostLogged = AdresseIP;
        }
        return;
    }
    if (Index < 0 || Index >= kSendingSlots) return;

    Destination& d = destinationFor(AdresseIP, NoPort);
    if (d.queue.size() >= kMaxQueued) {
        d.queue.pop_front();
        ++droppedFull_;
        ++d.droppedEpisode;
        if (!d.overflowing) {
            d.overflowing = true;
            qCWarning(lcNet,
                      "reply destination %d (%s port %d): %zu notifications wait already; "
                      "the oldest are dropped until the queue empties",
                      Index, LogText(AdresseIP).constData(), NoPort, kMaxQueued);
        }
    }
    // Only spaces are trimmed; one byte per character.
    d.queue.push_back({Index, TrimSpaces(Message).left(kMaxMessageChars).toLatin1()});
    pump();
}

UdpSender::Destination& UdpSender::destinationFor(const QString& address, std::int32_t port) {
    for (const auto& d : destinations_) {
        if (d->port == port && d->address == address) return *d;
    }
    auto d = std::make_unique<Destination>();
    d->address = address;
    d->port = port;
    destinations_.push_back(std::move(d));
    return *destinations_.back();
}

std::int64_t UdpSender::dueTime(const Destination& d) const {
    if (!paced_ || !d.wrote) return kNoWait;
    // More than kSpacingMs ticks after the last write: a little over 50 ms.
    return d.lastWrite + kSpacingMs + 1;
}

void UdpSender::pumpSoon() {
    // Runs on a lookup thread: only post.
    QMetaObject::invokeMethod(this, &UdpSender::pump, Qt::QueuedConnection);
}

void UdpSender::pump() {
    constexpr std::int64_t kNothingDue = std::numeric_limits<std::int64_t>::max();
    std::int64_t next = kNothingDue;
    for (const auto& dp : destinations_) {
        Destination& d = *dp;
        while (!d.queue.empty()) {
            const std::int64_t due = dueTime(d);
            if (GetTickCount64() < due) {
                next = std::min(next, due);
                break;
            }
            const Outcome outcome = sendOne(d, d.queue.front());
            if (outcome == Outcome::Waiting) break;  // told again when the lookup ends
            d.queue.pop_front();
            if (outcome == Outcome::Sent) {
                d.wrote = true;
                d.lastWrite = GetTickCount64();
            }
        }
        if (d.queue.empty() && d.overflowing) {
            qCInfo(lcNet,
                   "reply destination %s port %d: queue empty again; %lld notifications "
                   "were dropped while it was full",
                   LogText(d.address).constData(), d.port, d.droppedEpisode);
            d.overflowing = false;
            d.droppedEpisode = 0;
        }
    }
    // Destinations with nothing queued and nothing to wait for are forgotten.
    const std::int64_t now = GetTickCount64();
    std::erase_if(destinations_, [&](const std::unique_ptr<Destination>& d) {
        return d->queue.empty() && !d->overflowing && now >= dueTime(*d);
    });
    if (next == kNothingDue) {
        due_.stop();
        return;
    }
    due_.start(static_cast<int>(std::clamp<std::int64_t>(next - now, 0, kSpacingMs + 1)));
}

UdpSender::Outcome UdpSender::sendOne(const Destination& to, const Message& message) {
    Slot& slot = slots_[static_cast<std::size_t>(message.index)];
    const QString& address = to.address;
    const std::int32_t port = to.port;

    // The local host is never served, also when written otherwise (127.1,
    // 0x7f000001, ::ffff:127.0.0.1, 0.0.0.0) or named (localhost): the rule
    // holds for the address the datagram would go to.
    const Target target = findTarget(slot, message.index, address, port);
    if (target.pending) return Outcome::Waiting;
    if (target.error == 0 && IsLocalHostAddress(target.address)) {
        if (slot.localHostLogged != address) {
            qCWarning(lcNet, "reply destination %d: \"%s\" is this machine (%s); never served",
                      message.index, LogText(address).constData(),
                      qUtf8Printable(AddressText(target.address)));
            slot.localHostLogged = address;
        }
        return Outcome::Lost;
    }
    slot.localHostLogged.clear();

    // Another destination than the last one written to, or a host name that
    // now resolves to another address: the socket is connected afresh.
    const bool moved =
        target.error == 0 && slot.fd != -1 && !SameAddress(target.address, slot.peer);
    if (slot.fd != -1 && (address != slot.lastAddress || port != slot.lastPort || moved)) {
        closeSlot(slot);  // always succeeds on Linux
    }
    if (slot.fd == -1 && openSlot(slot, address, port, target) != 0) return Outcome::Lost;
    if (write(slot.fd, message.datagram) == -1) return Outcome::Lost;
    slot.lastAddress = address;
    slot.lastPort = port;
    ++slot.written;
    return Outcome::Sent;
}

}  // namespace bv5

/*
 * Sends datagrams to one host and port over a connected non-blocking UDP socket. send adds to a
 * bounded queue and calls pump, which first asks ready for a socket: a numeric address is opened
 * once, while a host name waits for the cache, whose answer posts pump again. pump sends until the
 * socket would block, then lets the write notifier call it again. Failures go to noteFailed, and
 * the quiet timer calls noteRecovered once sends have succeeded for kQuietAfterFailure with no new
 * failure.
 */
#include "DatagramTarget.h"

#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>
#include <array>

namespace bv5::triggers {

namespace {

// ENOBUFS is treated like a full socket: the datagram stays queued for the next writable signal
// rather than being dropped.
bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
}

}  // namespace

QString DatagramTarget::Name(const QString& host, quint16 port) {
    // A host containing a colon is bracketed, so "::1" with port 9000 gives "udp [::1]:9000".
    const QString h = host.contains(u':') ? u'[' + host + u']' : host;
    return QStringLiteral("udp %1:%2").arg(h).arg(port);
}

DatagramTarget::DatagramTarget(const QString& host, quint16 port, QObject* parent)
    : Target(Name(host, port), parent), host_(host), port_(port) {
    quiet_.setSingleShot(true);
    quiet_.setInterval(kQuietAfterFailure);
    connect(&quiet_, &QTimer::timeout, this, &DatagramTarget::noteRecovered);
    // A nonzero result means the host is not a numeric address, so names_ drives ready and
    // literal_ is not used.
    if (ParseNumericAddress(host_, port_, literal_) != 0) {
        // A host name: its answer wakes the queue, posted from the lookup's
        // thread (the cache never calls once it is destroyed, before this).
        names_ =
            std::make_unique<HostNameCache>(HostNameCache::SystemResolve, HostNameTimes{}, [this] {
                QMetaObject::invokeMethod(this, &DatagramTarget::pump, Qt::QueuedConnection);
            });
        names_->lookup(host_);
    }
}

DatagramTarget::~DatagramTarget() {
    close();
}

void DatagramTarget::send(QByteArray datagram) {
    // At kMaxQueued the oldest datagram is dropped and counted, so the newest always gets in.
    if (queue_.size() >= static_cast<std::size_t>(kMaxQueued)) {
        queue_.pop_front();
        noteDropped();
    }
    queue_.push_back(std::move(datagram));
    pump();
}

bool DatagramTarget::ready() {
    if (!names_) return fd_ >= 0 || open(literal_);
    const HostNameCache::Answer answer = names_->lookup(host_);
    if (answer.state == HostNameCache::State::Pending) return false;
    // A failed lookup fails every queued datagram with the same reason, so the queue is not held
    // waiting.
    if (answer.state == HostNameCache::State::Failed) {
        const QString why =
            QStringLiteral("host name %1 not found: %2").arg(host_, AddressErrorText(answer.error));
        while (!queue_.empty()) {
            queue_.pop_front();
            noteFailed(why);
        }
        return false;
    }
    SocketAddress to = answer.address;
    SetPort(to, port_);
    // A new answer with a different address closes the socket and connects again.
    if (fd_ >= 0 && SameAddress(to, connectedTo_)) return true;
    close();
    return open(to);
}

bool DatagramTarget::open(const SocketAddress& to) {
    const int fd = ::socket(to.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Connecting fixes the destination, so an ICMP refusal of one datagram surfaces as
    // ECONNREFUSED on a later send or recv.
    if (fd < 0 || ::connect(fd, to.data(), to.length) != 0) {
        const QString why = ErrnoText(errno);
        if (fd >= 0) ::close(fd);
        while (!queue_.empty()) {
            queue_.pop_front();
            noteFailed(why);
        }
        return false;
    }
    fd_ = fd;
    connectedTo_ = to;
    readable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(readable_.get(), &QSocketNotifier::activated, this, &DatagramTarget::readBack);
    writable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    // The write notifier stays off until a send would block; while enabled on a writable socket it
    // would keep firing.
    writable_->setEnabled(false);
    connect(writable_.get(), &QSocketNotifier::activated, this, &DatagramTarget::pump);
    return true;
}

void DatagramTarget::close() {
    readable_.reset();
    writable_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void DatagramTarget::pump() {
    if (queue_.empty() || !ready()) return;
    writable_->setEnabled(false);
    bool retried = false;
    while (!queue_.empty()) {
        const QByteArray& d = queue_.front();
        if (::send(fd_, d.constData(), static_cast<std::size_t>(d.size()), 0) >= 0) {
            queue_.pop_front();
            retried = false;
            sent();
            continue;
        }
        const int error = errno;
        if (WouldBlock(error)) {
            writable_->setEnabled(true);
            return;
        }
        if (error == EINTR) continue;
        // A refusal of an earlier datagram comes back on this send: count it,
        // and send this one again (once).
        if (error == ECONNREFUSED && !retried) {
            quiet_.stop();
            noteFailed(ErrnoText(error));
            retried = true;
            continue;
        }
        // Any other error drops this datagram; stopping quiet_ means recovery needs a fresh
        // success.
        quiet_.stop();
        queue_.pop_front();
        retried = false;
        noteFailed(ErrnoText(error));
    }
}

void DatagramTarget::sent() {
    noteSent();
    if (failing()) quiet_.start();
}

void DatagramTarget::readBack() {
    std::array<char, 512> buffer{};
    // Replies are read and discarded only to pick up pending socket errors, at most 64 per
    // activation.
    for (int k = 0; k < 64; ++k) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) continue;  // a reply: nothing asks for one
        const int error = errno;
        if (WouldBlock(error)) return;
        if (error == EINTR) continue;
        quiet_.stop();
        noteFailed(ErrnoText(error));
    }
}

}  // namespace bv5::triggers

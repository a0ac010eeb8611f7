#pragma once
// Loopback helpers shared by the transport tests: a plain receiving socket, a
// plain sending socket, and a wait that runs the event loop until a condition
// holds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "WaitFor.h"

namespace bv5::test {

// The receivers listen on 127.0.0.2: the sender never serves "127.0.0.1".
inline constexpr const char* kReceiverAddress = "127.0.0.2";
inline constexpr int kGenerousMs = 5000;

inline std::uint16_t PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// A UDP socket bound to an IPv4 address and a port (0 = any free port).
class UdpReceiver {
  public:
    explicit UdpReceiver(const char* address = kReceiverAddress, std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~UdpReceiver() { close(); }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    bool ok() const { return fd_ != -1; }
    int fd() const { return fd_; }
    // A receive buffer for a few thousand small datagrams (as much as the
    // system allows), so that a burst sent at once is not dropped here.
    void growBuffer(int bytes = 4 * 1024 * 1024) {
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        }
    }
    void close() {
        if (fd_ != -1) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return PortOf(address);
    }

    struct Datagram {
        QByteArray bytes;
        std::uint16_t sourcePort = 0;
    };
    // Waits (poll, no spinning) up to timeoutMs for one datagram.
    std::optional<Datagram> receive(int timeoutMs = kGenerousMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        char buffer[65536];
        sockaddr_storage from{};
        socklen_t length = sizeof(from);
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        return Datagram{QByteArray(buffer, n), PortOf(from)};
    }
    // True when no datagram waits now.
    bool empty() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

  private:
    int fd_ = -1;
};

// A port on 127.0.0.2 that nothing listens on (bound once, then released).
inline std::uint16_t UnusedPort() {
    UdpReceiver probe;
    return probe.port();
}

// True when this network stack reports an ICMP refusal on loopback back to a
// connected UDP socket (decided with a socket of its own).
inline bool LoopbackReportsRefusal() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(UnusedPort());
    ::inet_pton(AF_INET, kReceiverAddress, &to.sin_addr);
    bool refused = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
        ::send(fd, "?", 1, 0) == 1) {
        pollfd p{fd, 0, 0};
        refused = ::poll(&p, 1, 2000) == 1 && (p.revents & POLLERR) != 0;
    }
    ::close(fd);
    return refused;
}

// Sends datagrams to an IPv4 address and port from a plain socket.
class UdpPeer {
  public:
    UdpPeer(const char* address, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &to.sin_addr);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    ~UdpPeer() { ::close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    bool send(const QByteArray& bytes) {
        return ::send(fd_, bytes.constData(), static_cast<size_t>(bytes.size()), 0) == bytes.size();
    }

  private:
    int fd_ = -1;
};

// Identity of the socket behind a descriptor: a new socket gets a new inode
// even when the descriptor number is reused.
inline ino_t SocketInode(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    return st.st_ino;
}

// Runs the event loop until the condition holds or timeoutMs have passed.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = kGenerousMs) {
    return WaitFor(condition, timeoutMs);
}

// Collects the messages logged in one category while it lives (one at a time).
class LogCapture {
  public:
    explicit LogCapture(const char* category) : category_(category) {
        current() = this;
        previous_ = qInstallMessageHandler(&Handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines that contain every one of the given texts.
    int count(std::initializer_list<QString> parts) const {
        int n = 0;
        for (const QString& line : lines) {
            bool all = true;
            for (const QString& part : parts) all = all && line.contains(part);
            n += all ? 1 : 0;
        }
        return n;
    }

    QStringList lines;

  private:
    static LogCapture*& current() {
        static LogCapture* capture = nullptr;
        return capture;
    }
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        LogCapture* self = current();
        if (self == nullptr) return;
        if (context.category != nullptr && qstrcmp(context.category, self->category_) == 0) {
            self->lines << text;
        }
        if (self->previous_ != nullptr) self->previous_(type, context, text);
    }

    const char* category_;
    QtMessageHandler previous_ = nullptr;
};

}  // namespace bv5::test

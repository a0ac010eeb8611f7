#pragma once
// IP socket addresses for the UDP sockets of the sender and the listener.

#include <sys/socket.h>

#include <QString>
#include <cstdint>

namespace bv5 {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Reads an IPv4 or IPv6 literal (an IPv6 one may carry a zone, "fe80::1%eth0")
// together with a port. Nothing is looked up: a host name, a text with spaces or
// any other character around the address is refused. Returns 0, or the
// getaddrinfo error code (EAI_...) of the refusal.
int ParseNumericAddress(const QString& text, std::uint16_t port, SocketAddress& out);

// The system's texts for an errno value and for a getaddrinfo error code.
QString ErrnoText(int error);
QString AddressErrorText(int code);

}  // namespace bv5

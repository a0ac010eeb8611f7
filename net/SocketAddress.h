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

// Sets the port of an IPv4 or IPv6 address.
void SetPort(SocketAddress& address, std::uint16_t port);

// Same family, address, port (and IPv6 zone).
bool SameAddress(const SocketAddress& a, const SocketAddress& b);

// True when a datagram sent to this address goes to the local host's usual
// address: 127.0.0.1 however it was written, the IPv6 local host ::1, the same
// through an IPv4-mapped IPv6 address, and the unspecified addresses 0.0.0.0 and
// ::, which the system sends to the local host. The rest of 127.0.0.0/8 is not
// included: local peers use those addresses.
bool IsLocalHostAddress(const SocketAddress& address);

// "192.0.2.7", "[2001:db8::1]" (no port), for log lines.
QString AddressText(const SocketAddress& address);

// The system's texts for an errno value and for a getaddrinfo error code.
QString ErrnoText(int error);
QString AddressErrorText(int code);

}  // namespace bv5

/*
 * Converts typed text into IPv4 or IPv6 socket addresses, then compares, classifies and prints
 * them. ParseNumericAddress is the only function that fills an address from scratch, and SetPort
 * only rewrites the port in place. The other functions only read an address. Each function reads
 * the storage by the family it holds, and treats any other family as no match, no change, or "?".
 */
#include "SocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace bv5 {

int ParseNumericAddress(const QString& text, std::uint16_t port, SocketAddress& out) {
    // An IP literal is plain ASCII. Anything else (a NUL that would cut the
    // text short, an accented letter) cannot be one.
    for (QChar c : text) {
        if (c.unicode() == 0 || c.unicode() > 0x7F) return EAI_NONAME;
    }
    const QByteArray host = text.toLatin1();
    const QByteArray service = QByteArray::number(port);

    addrinfo hints{};
    // AI_NUMERICHOST makes getaddrinfo refuse any text that would need a name lookup;
    // AI_NUMERICSERV does the same for the port, passed as its decimal digits, e.g. 8080 as
    // "8080".
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.constData(), service.constData(), &hints, &found);
    if (rc != 0) return rc;
    // Only the first result is kept; one longer than the storage is refused as EAI_FAMILY.
    if (found == nullptr || found->ai_addrlen > sizeof(out.storage)) {
        if (found != nullptr) freeaddrinfo(found);
        return EAI_FAMILY;
    }
    out = SocketAddress{};
    std::memcpy(&out.storage, found->ai_addr, found->ai_addrlen);
    out.length = found->ai_addrlen;
    freeaddrinfo(found);
    return 0;
}

// The port goes in network byte order; an address of any other family, an empty one included, is
// left unchanged.
void SetPort(SocketAddress& address, std::uint16_t port) {
    if (address.family() == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
    } else if (address.family() == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
    }
}

bool SameAddress(const SocketAddress& a, const SocketAddress& b) {
    if (a.family() != b.family()) return false;
    if (a.family() == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a.family() == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

bool IsLocalHostAddress(const SocketAddress& address) {
    const auto isLocalV4 = [](std::uint32_t hostOrder) {
        return hostOrder == INADDR_LOOPBACK || hostOrder == INADDR_ANY;
    };
    if (address.family() == AF_INET) {
        return isLocalV4(
            ntohl(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr.s_addr));
    }
    if (address.family() != AF_INET6) return false;
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        std::uint32_t v4 = 0;
        std::memcpy(&v4, &a6.s6_addr[12], sizeof(v4));
        return isLocalV4(ntohl(v4));
    }
    return false;
}

QString AddressText(const SocketAddress& address) {
    // Sized for the longest text of either family.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family() == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr,
                    text, sizeof(text));
        return QString::fromLatin1(text);
    }
    if (address.family() == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr,
                    text, sizeof(text));
        // Only sin6_addr is printed, so an IPv6 zone never appears in the text.
        return u'[' + QString::fromLatin1(text) + u']';
    }
    return QStringLiteral("?");
}

QString ErrnoText(int error) {
    // strerror and gai_strerror give text in the locale's encoding, hence fromLocal8Bit.
    return QString::fromLocal8Bit(std::strerror(error));
}

QString AddressErrorText(int code) {
    return QString::fromLocal8Bit(gai_strerror(code));
}

}  // namespace bv5

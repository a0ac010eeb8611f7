#include "SocketAddress.h"

#include <netdb.h>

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
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.constData(), service.constData(), &hints, &found);
    if (rc != 0) return rc;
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

QString ErrnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString AddressErrorText(int code) {
    return QString::fromLocal8Bit(gai_strerror(code));
}

}  // namespace bv5

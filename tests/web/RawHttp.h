#pragma once
// A plain TCP client for the page server's tests: it sends exactly the bytes
// a test gives (well-formed or not), from a chosen source address, and reads
// while the test's event loop keeps running (a switch is answered through
// it).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <cerrno>

#include "WaitFor.h"

namespace bv5::test {

struct HttpAnswer {
    int status = 0;  // 0: no status line
    QByteArray head;
    QByteArray body;
    bool closed = false;  // the server closed the connection

    QByteArray header(const QByteArray& name) const {
        for (const QByteArray& line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower()) {
                return line.mid(colon + 1).trimmed();
            }
        }
        return {};
    }
};

class RawHttp {
  public:
    // Connects to 127.0.0.1:port, from source (an address of 127/8) when given.
    explicit RawHttp(quint16 port, const char* source = nullptr, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        if (source != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawHttp() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawHttp(const RawHttp&) = delete;
    RawHttp& operator=(const RawHttp&) = delete;

    bool connected() const { return connected_; }

    bool send(const QByteArray& bytes) {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.constData() + done,
                                     static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += n;
        }
        return true;
    }

    // Reads until the server closes, until stop() holds for what was read,
    // or until the time runs out, running the event loop meanwhile.
    template <typename Stop>
    QByteArray readUntil(Stop stop, int timeoutMs) {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired() && !closed_ && !stop(received_)) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                char buffer[65536];
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    received_.append(buffer, n);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    closed_ = true;
                }
            }
            WaitForEvents(0);
        }
        return received_;
    }
    QByteArray readAll(int timeoutMs = 5000) {
        return readUntil([](const QByteArray&) { return false; }, timeoutMs);
    }
    bool closed() const { return closed_; }
    const QByteArray& received() const { return received_; }

    HttpAnswer answer() const {
        HttpAnswer a;
        a.closed = closed_;
        const qsizetype end = received_.indexOf("\r\n\r\n");
        a.head = end < 0 ? received_ : received_.left(end);
        a.body = end < 0 ? QByteArray() : received_.mid(end + 4);
        const QList<QByteArray> words = a.head.left(a.head.indexOf('\r')).split(' ');
        if (words.size() >= 2 && words[0].startsWith("HTTP/1.")) a.status = words[1].toInt();
        return a;
    }

    // One request, Connection: close, and its whole answer.
    static HttpAnswer Exchange(quint16 port, const QByteArray& request, int timeoutMs = 5000) {
        RawHttp client(port);
        if (!client.connected() || !client.send(request)) return {};
        client.readAll(timeoutMs);
        return client.answer();
    }
    static HttpAnswer Get(quint16 port, const QByteArray& path) {
        return Exchange(
            port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    QByteArray received_;
};

}  // namespace bv5::test

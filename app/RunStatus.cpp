/*
 * Serves the running instance's status on the local socket that holds the settings folder, and
 * asks for it from a second process. StatusServer watches the listening socket with a
 * QSocketNotifier; on each wake-up it accepts every waiting connection, checks the peer's
 * credentials, writes one compact JSON line (the snapshot plus any extra fields, or an error
 * object) and closes. PrintStatus is the client: it connects with a deadline, reads until the
 * instance closes or the answer deadline runs out, then parses the object and prints it as JSON or
 * text. Each way the question can fail maps to exit status 1 or kExitHung.
 */
#include "RunStatus.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "SettingsLock.h"
#include "ShowControl.h"
#include "StatusBoard.h"

namespace bv5 {

namespace {

// Longest waits of the client: for the instance to take the connection, then
// for the whole answer.
constexpr int kConnectTimeoutMs = 2000;
// One deadline for the whole read loop in PrintStatus, not for each read.
constexpr int kAnswerTimeoutMs = 2000;

// Whether the peer of a connected local socket may read the status.
bool Allowed(int fd, QString& who) {
    ucred cred{};
    socklen_t length = sizeof(cred);
    // SO_PEERCRED gives the credentials the peer had when it connected; without them the peer is
    // refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    // Set before any check, so the refusal can name the uid that asked.
    who = QStringLiteral("uid %1").arg(cred.uid);
    // The same effective uid as this process, or root, is always answered.
    if (cred.uid == ::geteuid() || cred.uid == 0) return true;
    // As a service (its user made by the service manager), its group may ask.
    if (!qEnvironmentVariableIsSet("INVOCATION_ID")) return false;
    // Under a service, a peer whose primary gid is this process's effective gid is answered, or a
    // peer with that gid among its supplementary groups.
    const gid_t group = ::getegid();
    if (cred.gid == group) return true;
    std::vector<gid_t> groups(64);
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    // size goes in as the buffer's bytes and comes back as the bytes written; the resize keeps
    // only the groups that were filled in.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) return false;
    groups.resize(size / sizeof(gid_t));
    for (gid_t g : groups) {
        if (g == group) return true;
    }
    return false;
}

}  // namespace

StatusServer::StatusServer(int fd, const StatusBoard& status, QObject* parent)
    : QObject(parent), fd_(fd), status_(status) {
    // With no bound socket (fd -1) no notifier is made and nothing is ever answered.
    if (fd_ < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &StatusServer::acceptAll);
}

StatusServer::~StatusServer() = default;

void StatusServer::acceptAll() {
    for (;;) {
        // The listening socket is non-blocking, so this loop takes every pending client and stops
        // at the first failure. Accepted sockets are non-blocking and close-on-exec.
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return;  // EAGAIN: none left
        QString who;
        QByteArray answer;
        if (Allowed(client, who)) {
            // answered_ and refused_ count clients, one per accepted connection.
            ++answered_;
            QJsonObject status = ToJson(status_.snapshot());
            if (extra_) extra_(status);
            answer = QJsonDocument(status).toJson(QJsonDocument::Compact);
        } else {
            ++refused_;
            QJsonObject error;
            error.insert(QStringLiteral("error"),
                         QStringLiteral("permission denied: only the instance's own user or "
                                        "root may ask (asked by %1)")
                             .arg(who));
            answer = QJsonDocument(error).toJson(QJsonDocument::Compact);
        }
        // The newline ends the single answer line; the client trims it before parsing.
        answer += '\n';
        // A few kilobytes: the socket buffer takes them at once. A client that
        // does not read loses the end; nothing here waits for it.
        ::send(client, answer.constData(), static_cast<size_t>(answer.size()),
               MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(client);
    }
}

// At most about 4 s in all: 2 s to connect, then 2 s for the answer.
int PrintStatus(const QString& settingsFolder, bool json) {
    const int fd = SettingsLock::Connect(settingsFolder, kConnectTimeoutMs);
    if (fd < 0) {
        const int error = errno;
        // errno as Connect leaves it: no socket file, or nobody accepting on it, means no instance
        // runs.
        if (error == ECONNREFUSED || error == ENOENT) {
            std::fprintf(stderr, "BV5_Tools_R8U8: no instance runs with the settings folder %s\n",
                         qUtf8Printable(settingsFolder));
            return 1;
        }
        if (error == EAGAIN) {
            // Its queue of questions stays full: it takes none.
            std::fprintf(stderr,
                         "BV5_Tools_R8U8: the instance of %s takes no question (%d s): it "
                         "seems hung\n",
                         qUtf8Printable(settingsFolder), kConnectTimeoutMs / 1000);
            // Printed as "(2 s)": 2000 / 1000.
            return kExitHung;
        }
        std::fprintf(stderr, "BV5_Tools_R8U8: cannot ask the instance of %s: %s\n",
                     qUtf8Printable(settingsFolder), std::strerror(error));
        return 1;
    }
    QByteArray answer;
    char buffer[4096];
    // remainingTime shrinks across iterations: a first chunk after 500 ms leaves poll 1500 ms for
    // the rest.
    QDeadlineTimer deadline(kAnswerTimeoutMs);
    bool ended = false;  // the instance closed the connection after its answer
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(deadline.remainingTime()));
        // A timeout or a poll error stops reading with ended still false.
        if (ready <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // End of stream (0) and a read error both count as the instance having closed.
        if (n <= 0) {
            ended = true;
            break;
        }
        answer.append(buffer, n);
    }
    ::close(fd);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(answer.trimmed(), &parseError);
    // No object: if the connection never closed, the instance is taken as hung; if it closed with
    // empty or broken text, the status is 1.
    if (!document.isObject()) {
        if (!ended) {
            std::fprintf(stderr,
                         "BV5_Tools_R8U8: the instance of %s gave no answer in time (%d s): it "
                         "seems hung\n",
                         qUtf8Printable(settingsFolder), kAnswerTimeoutMs / 1000);
            return kExitHung;
        }
        std::fprintf(stderr,
                     "BV5_Tools_R8U8: the instance of %s gave no answer that could be read\n",
                     qUtf8Printable(settingsFolder));
        return 1;
    }
    const QJsonObject status = document.object();
    // The refusal object from the server ends the client with status 1 and its message.
    if (status.contains(QStringLiteral("error"))) {
        std::fprintf(stderr, "BV5_Tools_R8U8: %s\n",
                     qUtf8Printable(status.value(QStringLiteral("error")).toString()));
        return 1;
    }
    if (json) {
        std::fputs(QJsonDocument(status).toJson(QJsonDocument::Indented).constData(), stdout);
    } else {
        // The text form rebuilds the snapshot from the JSON, then adds the trigger and OSC lines
        // when those keys are present.
        std::fputs(qUtf8Printable(StatusText(FromJson(status))), stdout);
        for (const QString& line : ShowControlStatusLines(status)) {
            std::fputs(qUtf8Printable(line + u'\n'), stdout);
        }
    }
    return 0;
}

}  // namespace bv5

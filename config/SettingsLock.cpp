#include "SettingsLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <cstring>

namespace bv5 {

namespace {

// The absolute path with every link resolved, also through the levels at its
// end that do not exist yet.
QString ResolvedPath(const QString& folder) {
    QString existing = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    QStringList missing;
    while (!QFileInfo(existing).isDir() && !QDir(existing).isRoot()) {
        missing.prepend(QFileInfo(existing).fileName());
        existing = QFileInfo(existing).absolutePath();
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    if (resolved.isEmpty()) resolved = existing;
    for (const QString& level : missing) resolved += u'/' + level;
    return QDir::cleanPath(resolved);
}

// The abstract local socket address named after the path.
socklen_t AddressOf(const QString& path, sockaddr_un& address) {
    const QByteArray name =
        "bv5-settings-" +
        QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha256).toHex();
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays NUL: an abstract name, never a file.
    std::memcpy(address.sun_path + 1, name.constData(), static_cast<std::size_t>(name.size()));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Binds an abstract local socket named after the path: a second bind of the
// same name fails with EADDRINUSE until the holder's socket is closed. It
// listens, so that `--status` can ask the holder how it is doing.
int BindNameOf(const QString& path, int& error) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    sockaddr_un address{};
    const socklen_t length = AddressOf(path, address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 16) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

SettingsLock::~SettingsLock() {
    release();
}

void SettingsLock::release() {
    if (folderFd_ >= 0) ::close(folderFd_);
    if (socketFd_ >= 0) ::close(socketFd_);
    folderFd_ = -1;
    socketFd_ = -1;
}

SettingsLock::Result SettingsLock::lock(const QString& folder) {
    if (folderFd_ >= 0 || socketFd_ >= 0) return Result::Locked;
    lockedFolder_ = ResolvedPath(folder);
    error_ = 0;

    int socketError = 0;
    socketFd_ = BindNameOf(lockedFolder_, socketError);
    if (socketFd_ < 0 && socketError == EADDRINUSE) {
        error_ = socketError;
        return Result::Busy;
    }

    int folderError = ENOENT;
    const QByteArray path = QFile::encodeName(lockedFolder_);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        int result = 0;
        while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (result == 0) {
            folderFd_ = fd;
        } else {
            folderError = errno;
            ::close(fd);
            if (folderError == EWOULDBLOCK) {
                release();
                error_ = folderError;
                return Result::Busy;
            }
        }
    } else {
        folderError = errno;
    }
    if (socketFd_ < 0 && folderFd_ < 0) {
        error_ = socketError != 0 ? socketError : folderError;
        return Result::Failed;
    }
    return Result::Locked;
}

int SettingsLock::Connect(const QString& folder, int timeoutMs) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A local connect waits while the listener's queue is full, for as long
    // as the send timeout allows (without one, for ever), then fails with
    // EAGAIN.
    const timeval timeout{static_cast<time_t>(timeoutMs / 1000),
                          static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
    if (timeoutMs > 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    sockaddr_un address{};
    const socklen_t length = AddressOf(ResolvedPath(folder), address);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

QString SettingsBusyMessage(const QString& folder) {
    return QStringLiteral(
               "Le programme fonctionne déjà avec les réglages du dossier %1.\r\n"
               "Cette seconde instance ne démarre pas : deux programmes piloteraient la même "
               "carte.")
        .arg(QDir::toNativeSeparators(folder));
}

}  // namespace bv5

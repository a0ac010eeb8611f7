#include "SettingsFileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bv5 {

namespace {

using Kind = FileStatus::Kind;

FileStatus Failed(Kind kind, int error = 0) {
    return FileStatus{kind, error};
}

// Closes a descriptor when the scope ends.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and tells whether the close reported an error.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

bool WriteAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

QString ErrnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

QString FileStatus::describe() const {
    switch (kind) {
        case Kind::Ok:
            return QStringLiteral("ok");
        case Kind::Missing:
            return QStringLiteral("no such file");
        case Kind::FolderMissing:
            return QStringLiteral("the settings folder does not exist");
        case Kind::NotRegular:
            return QStringLiteral("not a regular file; left alone");
        case Kind::SymbolicLink:
            return QStringLiteral("a symbolic link; not followed, left alone");
        case Kind::TooLarge:
            return QStringLiteral("larger than %1 bytes; left alone").arg(kMaxSettingsFileBytes);
        case Kind::NotWritable:
            return QStringLiteral("the file is read-only");
        case Kind::OwnerNotKept:
            return QStringLiteral("the new file cannot keep the old one's owner (%1)")
                .arg(ErrnoText(error));
        case Kind::SystemError:
            break;
    }
    return ErrnoText(error);
}

QString FileStatus::describeForOperator() const {
    switch (kind) {
        case Kind::Ok:
            return QStringLiteral("ok");
        case Kind::Missing:
            return QStringLiteral("fichier absent");
        case Kind::FolderMissing:
            return QStringLiteral("le dossier des réglages n'existe pas");
        case Kind::NotRegular:
            return QStringLiteral("ce n'est pas un fichier ordinaire, il est laissé tel quel");
        case Kind::SymbolicLink:
            return QStringLiteral("c'est un lien symbolique, il est laissé tel quel");
        case Kind::TooLarge:
            return QStringLiteral("il dépasse 16 Mio, il est laissé tel quel");
        case Kind::NotWritable:
            return QStringLiteral("le fichier est en lecture seule");
        case Kind::OwnerNotKept:
            return QStringLiteral("le propriétaire du fichier ne peut pas être conservé");
        case Kind::SystemError:
            break;
    }
    switch (error) {
        case EACCES:
        case EPERM:
            return QStringLiteral("accès refusé");
        case EROFS:
            return QStringLiteral("système de fichiers en lecture seule");
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return QStringLiteral("disque plein");
        default:
            return QStringLiteral("erreur système %1").arg(error);
    }
}

FileStatus ReadSettingsBytes(const QString& file, QByteArray& bytes) {
    bytes.clear();
    const QByteArray path = QFile::encodeName(file);
    // Look before opening: opening a FIFO would wait for a writer, and opening
    // a device may have effects of its own.
    struct stat before {};
    if (::stat(path.constData(), &before) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return Failed(Kind::Missing, error);
        return Failed(Kind::SystemError, error);
    }
    if (!S_ISREG(before.st_mode)) return Failed(Kind::NotRegular);
    if (before.st_size > kMaxSettingsFileBytes) return Failed(Kind::TooLarge);

    // Without blocking, in case the file was swapped for a FIFO since.
    Fd fd(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        return Failed(error == ENOENT ? Kind::Missing : Kind::SystemError, error);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Failed(Kind::SystemError, errno);
    if (!S_ISREG(st.st_mode)) return Failed(Kind::NotRegular);
    if (st.st_size > kMaxSettingsFileBytes) return Failed(Kind::TooLarge);

    // The file may grow while it is read: never read past the bound.
    QByteArray content;
    content.resize(static_cast<qsizetype>(st.st_size) + 1);
    qsizetype used = 0;
    for (;;) {
        if (used == content.size()) {
            if (content.size() > kMaxSettingsFileBytes) return Failed(Kind::TooLarge);
            content.resize(std::min<qsizetype>(content.size() * 2, kMaxSettingsFileBytes + 1));
        }
        const ssize_t n =
            ::read(fd.get(), content.data() + used, static_cast<size_t>(content.size() - used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failed(Kind::SystemError, errno);
        }
        if (n == 0) break;
        used += n;
    }
    if (used > kMaxSettingsFileBytes) return Failed(Kind::TooLarge);
    content.truncate(used);
    bytes = std::move(content);
    return {};
}

FileStatus WriteFileAtomically(const QString& file, const QByteArray& bytes) {
    const QFileInfo info(file);
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty()) return Failed(Kind::SystemError, EINVAL);
    // Every step works relative to the folder opened once, so the name is
    // looked at and replaced in that same folder.
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    Fd dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        const int error = errno;
        return Failed(error == ENOENT ? Kind::FolderMissing : Kind::SystemError, error);
    }

    struct stat old {};
    const bool exists = ::fstatat(dir.get(), name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return Failed(Kind::SystemError, errno);
    if (exists) {
        // A link is never followed: writing through it would let whoever can
        // write the folder choose which file a save (as root, say) replaces.
        if (S_ISLNK(old.st_mode)) return Failed(Kind::SymbolicLink);
        if (!S_ISREG(old.st_mode)) return Failed(Kind::NotRegular);
        if (::faccessat(dir.get(), name.constData(), W_OK, 0) != 0) {
            return Failed(Kind::NotWritable, errno);
        }
    }

    // A leftover from an interrupted save is replaced; O_EXCL and O_NOFOLLOW
    // make sure the bytes never go through a link planted under that name.
    const QByteArray temp = name + ".new";
    ::unlinkat(dir.get(), temp.constData(), 0);
    // Created with the old file's permissions from the start, so its content
    // is never readable by more people than the old file's was.
    const mode_t mode = exists ? (old.st_mode & 07777) : 0666;
    Fd fd(::openat(dir.get(), temp.constData(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (fd.get() < 0) return Failed(Kind::SystemError, errno);
    auto fail = [&](FileStatus status) {
        ::unlinkat(dir.get(), temp.constData(), 0);
        return status;
    };

    if (exists) {
        struct stat now {};
        if (::fstat(fd.get(), &now) != 0) return fail(Failed(Kind::SystemError, errno));
        // A save by another account (root, typically) must not take the file
        // from its owner: the next run as that owner could no longer save.
        if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
            ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
            return fail(Failed(Kind::OwnerNotKept, errno));
        }
        // After the owner: a change of owner clears the set-id bits.
        if (::fchmod(fd.get(), mode) != 0) return fail(Failed(Kind::SystemError, errno));
    }
    if (!WriteAll(fd.get(), bytes.constData(), bytes.size()) || ::fsync(fd.get()) != 0) {
        return fail(Failed(Kind::SystemError, errno));
    }
    if (!fd.close()) return fail(Failed(Kind::SystemError, errno));
    if (::renameat(dir.get(), temp.constData(), dir.get(), name.constData()) != 0) {
        return fail(Failed(Kind::SystemError, errno));
    }
    // Make the rename itself durable. The new file is in place whatever this
    // reports, so its result does not change the outcome.
    ::fsync(dir.get());
    return {};
}

}  // namespace bv5

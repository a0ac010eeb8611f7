#pragma once
// One program per settings folder. A second instance started on the same
// settings would poll the same card, notify every peer twice and write the
// outputs too, so it must refuse to start. Two locks that the kernel releases
// however the holder ends, neither needing a file of its own nor a writable
// folder:
// - flock() on the folder itself, when it exists (whatever path leads to it);
// - an abstract local socket named after the folder's resolved path, which
//   also covers a folder that does not exist yet (made on the first save).

#include <QString>

namespace bv5 {

class SettingsLock {
  public:
    enum class Result {
        Locked,  // this process holds the folder
        Busy,    // another process holds it
        Failed,  // no lock could be taken here (error() tells why)
    };

    SettingsLock() = default;
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

    // Locks the folder without waiting.
    Result lock(const QString& folder);
    // The folder's path with its links resolved, as locked (or tried).
    const QString& lockedFolder() const { return lockedFolder_; }
    int error() const { return error_; }
    // The bound socket, listening (non-blocking) for status requests; -1
    // when only the folder lock could be taken.
    int socket() const { return socketFd_; }

    // Connects to the socket of the program that holds the folder: a
    // connected descriptor, or -1 with errno (ECONNREFUSED when none holds it,
    // EAGAIN when its queue of connections stayed full for timeoutMs: the
    // holder takes none, as when its event loop hangs).
    static int Connect(const QString& folder, int timeoutMs);

  private:
    void release();

    int folderFd_ = -1;
    int socketFd_ = -1;
    int error_ = 0;
    QString lockedFolder_;
};

// The operator's message when another instance holds the settings folder.
QString SettingsBusyMessage(const QString& folder);

}  // namespace bv5

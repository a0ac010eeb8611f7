#pragma once
// The settings file on disk: a bounded read that never blocks, and an atomic
// replacement that never follows a link and keeps the old file's owner, group
// and mode. Both report why they failed, for the log and for the operator.

#include <QByteArray>
#include <QString>

namespace bv5 {

struct FileStatus {
    enum class Kind {
        Ok,
        Missing,        // no file: reads give the defaults, a save creates it
        FolderMissing,  // the settings folder does not exist
        NotRegular,     // a FIFO, a device, a folder ...: never read, never replaced
        SymbolicLink,   // never followed when saving, and left alone
        TooLarge,       // above kMaxSettingsFileBytes: never read, never replaced
        NotWritable,    // a read-only file is not replaced
        OwnerNotKept,   // the replacement could not get the old file's owner
        SystemError,    // errno tells
    };
    Kind kind = Kind::Ok;
    int error = 0;  // errno, when the system gave one

    bool ok() const { return kind == Kind::Ok; }
    // For the log (English), and for the window's journal (French).
    QString describe() const;
    QString describeForOperator() const;
};

// A settings file larger than this is refused: one with a million keys took
// seconds to read and to save.
inline constexpr qint64 kMaxSettingsFileBytes = qint64{16} * 1024 * 1024;

// Reads the whole file when it is a regular file of at most
// kMaxSettingsFileBytes. A FIFO or a device is never opened in a way that
// blocks, and never read. A link to a regular file is followed for reading.
FileStatus ReadSettingsBytes(const QString& file, QByteArray& bytes);

// Replaces the file's content with the bytes without ever leaving a truncated
// file: the bytes go to "<file>.new" in the same folder, created with the old
// file's mode, flushed to disk and renamed over the file, then the folder is
// flushed. The new file gets the old one's owner, group and mode. Only a
// regular file is replaced: a symbolic link in the file's place is not
// followed and is left alone, as is a file that is not writable. On any
// failure the old file is left whole and the temporary file is removed.
FileStatus WriteFileAtomically(const QString& file, const QByteArray& bytes);

}  // namespace bv5

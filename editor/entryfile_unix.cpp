#include "entryfile.h"

#include <filenames.h>

#include <QRandomGenerator>
#include <QScopeGuard>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void writeEntry(const QString &path, const Entry &entry)
{
    const QByteArray bytes = encodeEntry(entry);
    auto failed = [&](const QString &why) {
        return EntryFileError(EntryFileError::Reason::CannotWrite,
                              QStringLiteral("Cannot save %1: %2").arg(forms::shownName(path), why));
    };
    auto systemError = [&] { return failed(QString::fromLocal8Bit(std::strerror(errno))); };
    // The entry file is replaced only when it is a file of our own to write: a read-only file stays
    // read-only, and a link is never followed, so a save cannot replace a file outside the
    // working folder.
    const QByteArray native = forms::nameToDisk(path);
    struct stat st;
    const bool exists = ::lstat(native.constData(), &st) == 0;
    if (exists) {
        if (S_ISLNK(st.st_mode))
            throw failed(QStringLiteral("the entry file is a symbolic link"));
        if (!S_ISREG(st.st_mode))
            throw failed(QStringLiteral("the entry file is not a regular file"));
        if ((st.st_mode & 0222) == 0 || ::access(native.constData(), W_OK) != 0)
            throw failed(QStringLiteral("the entry file is read-only"));
    }
    // The new content goes to a file of its own beside the entry (named by its bytes: the
    // folder's name need not be UTF-8) and is renamed over it only when it is whole on the disk.
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = native + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            throw systemError();
    }
    if (fd < 0)
        throw systemError();
    auto fail = [&](EntryFileError error) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.constData());
        return error;
    };
    // A file system that keeps no permissions may refuse them (FAT through fusefat: ENOSYS); the
    // entry is saved without them there, as the installer copies files.
    if (exists && ::fchmod(fd, st.st_mode & 07777) != 0 && errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP)
        throw fail(systemError());
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw fail(n < 0 ? systemError() : failed(QStringLiteral("nothing written")));
        done += n;
    }
    if (::fsync(fd) != 0 && errno != EINVAL)
        throw fail(systemError());
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        throw fail(systemError());
    // The old entry keeps a second name until the folder's new entry is on the disk: where the
    // file system keeps no journal of its folders (an ext4 made without one), the old file's
    // release could reach the disk first, and a check of the disk would then clear the entry's name.
    // A file system without hard links (FAT, exFAT) goes without.
    QByteArray kept;
    if (exists) {
        kept = temporary + 'k';
        if (::link(native.constData(), kept.constData()) != 0)
            kept.clear();
    }
    const auto dropKept = qScopeGuard([&] {
        if (!kept.isEmpty())
            ::unlink(kept.constData());
    });
    if (::rename(temporary.constData(), native.constData()) != 0)
        throw fail(systemError());
    // The rename is a change of the folder, which the system writes out when it likes (seconds
    // later, or at unmount): the save counts as done only once the folder is on the disk, or a
    // power cut right after it brings back the old entry, or none for a new number.
    const QByteArray folderPath = native.contains('/') ? native.left(native.lastIndexOf('/') + 1) : QByteArray(".");
    const int folder = ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        throw systemError();
    const int synced = ::fsync(folder) == 0 || errno == EINVAL ? 0 : errno;
    if (synced == 0 && !kept.isEmpty() && ::unlink(kept.constData()) == 0) {
        // The second name goes to the disk too, so that a power cut leaves no stray copy of the
        // old entry beside the new one; the save itself is done whatever comes of this.
        kept.clear();
        ::fsync(folder);
    }
    ::close(folder);
    if (synced != 0)
        throw failed(QString::fromLocal8Bit(std::strerror(synced)));
}

Entry readEntry(const QString &path)
{
    auto failed = [&](EntryFileError::Reason reason, const QString &why) {
        return EntryFileError(reason, QStringLiteral("Cannot read %1: %2").arg(forms::shownName(path), why));
    };
    // Opened without waiting (a fifo would wait for a writer for ever), then read only when it is
    // a regular file: a device can be read without end.
    const int fd = ::open(forms::nameToDisk(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw failed(errno == ENOENT ? EntryFileError::Reason::Missing : EntryFileError::Reason::CannotRead,
                     QString::fromLocal8Bit(std::strerror(errno)));
    const auto close = qScopeGuard([fd] { ::close(fd); });
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw failed(EntryFileError::Reason::CannotRead, QStringLiteral("not a file"));
    // Only what the three lines need is read, and never more than an entry can hold.
    const auto bytes = readEntryLines([&](char *buffer, qsizetype want) {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, std::size_t(want));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw failed(EntryFileError::Reason::CannotRead, QString::fromLocal8Bit(std::strerror(errno)));
            return qsizetype(n);
        }
    });
    if (!bytes)
        throw failed(EntryFileError::Reason::TooLarge, QStringLiteral("longer than an entry can be"));
    return decodeEntry(*bytes);
}

/*
 * Implements files.h over POSIX calls: each path has its separators made '/' and is turned into
 * disk bytes with nameToDisk, and each name read back goes through nameFromDisk, so names that are
 * not UTF-8 are listed, tested, opened and deleted with their exact bytes. Failures throw
 * FormsError, which names the path in its shown form where a path is involved.
 */
#include "files.h"

#include "filenames.h"
#include "formserror.h"

#include <QDir>
#include <QFile>
#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace forms {

QString workingFolder()
{
    // getcwd rather than QDir::currentPath, which cannot give back a name that is not UTF-8.
    std::string buf(4096, '\0');
    // getcwd fails with ERANGE when the buffer is short; the buffer doubles, 4096 then 8192 and
    // on, until the path fits, and any other error throws.
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE)
            throw FormsError(QStringLiteral("The working folder cannot be read: %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
        buf.resize(buf.size() * 2);
    }
    return QDir::toNativeSeparators(nameFromDisk(QByteArray(buf.c_str())));
}

QStringList entriesOf(const QString &folder, EntryKind entryKind, const std::function<bool(const char *name)> &keep)
{
    QStringList names;
    DIR *dir = ::opendir(nameToDisk(QDir::fromNativeSeparators(folder)).constData());
    if (!dir)
        return names;
    const int dirFd = ::dirfd(dir);
    const unsigned kind = entryKind == EntryKind::Folders ? S_IFDIR : S_IFREG;
    const unsigned char type = entryKind == EntryKind::Folders ? DT_DIR : DT_REG;
    while (dirent *e = ::readdir(dir)) {
        const char *name = e->d_name;
        // keep() sees the raw disk bytes, before any stat, so a refused name costs no lookup.
        if ((name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) || !keep(name))
            continue;
        bool wanted = e->d_type == type;
        // Links, and file systems that leave d_type unknown, are resolved by fstatat relative to
        // the open folder; it follows the link, so a link counts as what it points to and a broken
        // one is left out.
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st;
            wanted = ::fstatat(dirFd, name, &st, 0) == 0 && (st.st_mode & S_IFMT) == kind;
        }
        if (wanted)
            names.append(nameFromDisk(QByteArray(name)));
    }
    ::closedir(dir);
    // Sorted by shown text, not by bytes, so the order matches what the lists display.
    sortAsShown(names);
    return names;
}

void deleteFile(const QString &path)
{
    const QByteArray native = nameToDisk(QDir::fromNativeSeparators(path));
    if (::unlink(native.constData()) != 0)
        throw FormsError(QStringLiteral("Cannot delete %1: %2")
                             .arg(shownName(path), QString::fromLocal8Bit(std::strerror(errno))));
}

QString rootOf(const QString &)
{
    return QStringLiteral("/");
}

QString rootText(const QString &root)
{
    return root;
}

bool pathExists(const QString &path)
{
    struct stat st;
    // lstat does not follow a link, so a link is found even when its target is gone.
    return ::lstat(nameToDisk(QDir::fromNativeSeparators(path)).constData(), &st) == 0;
}

bool folderCanBeRead(const QString &path)
{
    const QByteArray native = nameToDisk(QDir::fromNativeSeparators(path));
    struct stat st;
    // stat follows links; read permission lists the names and search permission opens what they
    // name, so both are required.
    return ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(native.constData(), R_OK | X_OK) == 0;
}

void openRegularFile(QFile &file, const QString &path)
{
    // O_NONBLOCK keeps open from waiting on a fifo with no writer; O_CLOEXEC keeps the descriptor
    // from child processes.
    const int fd = ::open(nameToDisk(QDir::fromNativeSeparators(path)).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw FormsError(QStringLiteral("Cannot open %1: %2")
                             .arg(shownName(path), QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st;
    // fstat checks the object actually opened, not the path again; on any failure the descriptor
    // is closed here before the throw.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw FormsError(QStringLiteral("%1 is not a file").arg(shownName(path)));
    }
}

} // namespace forms

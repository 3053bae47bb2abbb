/*
 * Gives the working folder, folder listings and file deletion over getcwd, opendir/readdir and
 * unlink, with every path passed through nameToDisk and every listed name through nameFromDisk, so
 * names that are not UTF-8 keep their bytes. entriesOf takes the kind as a stat file type and
 * compares it with each entry's S_IFMT bits.
 */
#include "files.h"

#include "filenames.h"
#include "formserror.h"

#include <QDir>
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
    // While getcwd reports ERANGE the buffer doubles, 4096, 8192 and on; any other error throws.
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE)
            throw FormsError(QStringLiteral("The working folder cannot be read: %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
        buf.resize(buf.size() * 2);
    }
    return QDir::toNativeSeparators(nameFromDisk(QByteArray(buf.c_str())));
}

QStringList entriesOf(const QString &folder, unsigned kind, const std::function<bool(const char *name)> &keep)
{
    QStringList names;
    DIR *dir = ::opendir(nameToDisk(QDir::fromNativeSeparators(folder)).constData());
    if (!dir)
        return names;
    const int dirFd = ::dirfd(dir);
    // S_IFDIR selects folders; any other kind is looked for as DT_REG in the entry itself.
    const unsigned char type = kind == S_IFDIR ? DT_DIR : DT_REG;
    while (dirent *e = ::readdir(dir)) {
        const char *name = e->d_name;
        if ((name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) || !keep(name))
            continue;
        bool wanted = e->d_type == type;
        // Links and entries whose type the file system leaves unknown are resolved by fstatat,
        // which follows the link, so a broken link is left out.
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

} // namespace forms

/*
 * Looks up folders and files by path and copies one folder tree onto another through a CopyEngine
 * that the object creates and deletes with itself. Existence checks use stat with links followed.
 * A lookup that finds the wrong kind of thing, and any CopyError, becomes a forms::FormsError.
 */
#include "filesystemobject.h"

#include "copyengine.h"

#include <QDir>
#include <filenames.h>
#include <files.h>
#include <formserror.h>
#include <units.h>
#include <sys/stat.h>

namespace {

std::filesystem::path nativePath(const QString &path)
{
    // Separators become forward slashes before the name is put into disk form, so a native path
    // and a Qt-style path reach the disk in the same form.
    return std::filesystem::path(forms::nameToDisk(QDir::fromNativeSeparators(path)).toStdString());
}

// What stands at the path, links followed: a folder, a file, or nothing (or what cannot be seen).
bool is(const QString &path, mode_t kind)
{
    struct stat st;
    // Only the file-type bits are compared, so a folder never passes as a regular file; a failed
    // stat, such as on a missing path, gives false.
    return ::stat(nativePath(path).c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

} // namespace

FileSystemObject::FileSystemObject() : engine_(new CopyEngine) {}

FileSystemObject::~FileSystemObject()
{
    delete engine_;
}

FileSystemObject::Folder FileSystemObject::getFolder(const QString &path) const
{
    if (!is(path, S_IFDIR))
        throw forms::FormsError(QStringLiteral("Path not found: %1").arg(forms::shownName(path)));
    return Folder{QDir::toNativeSeparators(path)};
}

void FileSystemObject::copyFolder(const Folder &folder, const QString &destination) const
{
    try {
        engine_->copyTree(nativePath(folder.path), nativePath(destination));
    } catch (const CopyError &e) {
        throw forms::FormsError(QString::fromLocal8Bit(e.what()));
    }
}

FileSystemObject::File FileSystemObject::getFile(const QString &path) const
{
    if (!is(path, S_IFREG))
        throw forms::FormsError(QStringLiteral("File not found: %1").arg(forms::shownName(path)));
    const QString full = QDir::isAbsolutePath(path) ? path : forms::joinPath(forms::workingFolder(), path);
    return File{QDir::toNativeSeparators(QDir::cleanPath(full))};
}

bool FileSystemObject::fileExists(const QString &path) const
{
    return is(path, S_IFREG);
}

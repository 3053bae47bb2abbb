/*
 * Unix build of the file-system object. Copying takes two steps: copyFolder keeps the engine's
 * CopiedTree and its destination, and a later putOnDisk with that same destination commits it.
 * deleteFile unlinks directly; when refused for access, it briefly opens up the parent folder's
 * owner write and search bits for the deletion.
 */
#include "filesystemobject.h"

#include "copyengine.h"

#include <QDir>
#include <filenames.h>
#include <files.h>
#include <formserror.h>
#include <units.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::filesystem::path nativePath(const QString &path)
{
    return std::filesystem::path(forms::nameToDisk(QDir::fromNativeSeparators(path)).toStdString());
}

// What stands at the path, links followed: a folder, a file, or nothing (or what cannot be seen).
bool is(const QString &path, mode_t kind)
{
    struct stat st;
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

void FileSystemObject::copyFolder(const Folder &folder, const QString &destination)
{
    // The earlier copy is dropped first, so a copy that throws leaves nothing pending for
    // putOnDisk.
    copied_.reset();
    try {
        copied_ = std::make_unique<CopiedTree>(engine_->copy(nativePath(folder.path), nativePath(destination)));
        copiedFolder_ = destination;
    } catch (const CopyError &e) {
        throw forms::FormsError(QString::fromLocal8Bit(e.what()));
    }
}

void FileSystemObject::putOnDisk(const QString &folder)
{
    // Moved out before any check, so the pending copy is released on every way out, including a
    // folder mismatch; a second call without a new copy fails.
    const std::unique_ptr<CopiedTree> copied = std::move(copied_);
    // The folder is compared as a string, so the same place spelt differently counts as nothing
    // copied.
    if (!copied || copiedFolder_ != folder)
        throw forms::FormsError(QStringLiteral("Nothing was copied into %1").arg(forms::shownName(folder)));
    try {
        copied->putOnDisk();
    } catch (const CopyError &e) {
        throw forms::FormsError(QStringLiteral("Cannot put %1 on the disk: %2").arg(forms::shownName(folder), QString::fromLocal8Bit(e.what())));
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

void FileSystemObject::deleteFile(const QString &path) const
{
    const std::filesystem::path file = nativePath(path);
    auto failure = [&](int error) {
        return forms::FormsError(QStringLiteral("Cannot delete %1: %2").arg(forms::shownName(path), QString::fromLocal8Bit(std::strerror(error))));
    };
    if (::unlink(file.c_str()) == 0)
        return;
    // Only a refusal for access is retried; a missing file, or a folder in its place, fails at
    // once with its own error.
    if (errno != EACCES)
        throw failure(errno);
    const std::filesystem::path parent = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        throw failure(EACCES);
    struct stat st;
    int error = EACCES;
    // Retried only for a folder owned by this process's user that lacks owner write or search
    // (0300); for example 0555 becomes 0755 for the unlink, then 0555 again. In every other case
    // error stays EACCES.
    if (::fstat(folder, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0300) != 0300
        && ::fchmod(folder, (st.st_mode | 0300) & 07777) == 0) {
        // The name is removed relative to the opened descriptor, so the deletion happens in the
        // same folder whose mode was changed.
        error = ::unlinkat(folder, file.filename().c_str(), 0) == 0 ? 0 : errno;
        ::fchmod(folder, st.st_mode & 07777);
    }
    ::close(folder);
    if (error != 0)
        throw failure(error);
}

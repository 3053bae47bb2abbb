/*
 * Windows build of the file-system object. Existence checks open the path for its attributes only
 * and read the directory flag. copyFolder passes wide native paths to the owned CopyEngine and
 * keeps the resulting CopiedTree and its destination, and putOnDisk, called with that same
 * destination, commits it. deleteFile tries a plain delete first; when access is denied, it clears
 * a read-only attribute through a handle and marks the file for deletion on close.
 */
#include "filesystemobject.h"

#include "copyengine.h"

#include <QDir>
#include <files.h>
#include <formserror.h>
#include <units.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <win32.h>
#include <windows.h>

#include <filesystem>
#include <string>

namespace {

using forms::longPath;
using forms::systemMessage;

// What stands at the path, links followed: a folder, a file, or nothing (or what cannot be seen).
enum class Kind { Nothing, File, Folder };

// Returns Nothing for any path that cannot be opened, and also for a handle that is not a disk
// file, such as a device name.
Kind kindAt(const QString &path)
{
    // Opened for its attributes only, which no other program's sharing refuses; a junction or
    // symbolic link leads to what it points to, as a path a user types does.
    const HANDLE h = ::CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return Kind::Nothing;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(h, &info) && ::GetFileType(h) == FILE_TYPE_DISK;
    ::CloseHandle(h);
    if (!known)
        return Kind::Nothing;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Folder : Kind::File;
}

} // namespace

FileSystemObject::FileSystemObject() : engine_(new CopyEngine) {}

FileSystemObject::~FileSystemObject()
{
    delete engine_;
}

FileSystemObject::Folder FileSystemObject::getFolder(const QString &path) const
{
    if (kindAt(path) != Kind::Folder)
        throw forms::FormsError(QStringLiteral("Path not found: %1").arg(QDir::toNativeSeparators(path)));
    return Folder{QDir::toNativeSeparators(path)};
}

void FileSystemObject::copyFolder(const Folder &folder, const QString &destination)
{
    // Dropped before the copy, so a copy that throws leaves nothing pending.
    copied_.reset();
    try {
        copied_ = std::make_unique<CopiedTree>(
            engine_->copy(std::filesystem::path(QDir::toNativeSeparators(folder.path).toStdWString()),
                          std::filesystem::path(QDir::toNativeSeparators(destination).toStdWString())));
        copiedFolder_ = destination;
    } catch (const CopyError &e) {
        throw forms::FormsError(QString::fromUtf8(e.what()));
    }
}

void FileSystemObject::putOnDisk(const QString &folder)
{
    // Moved out first, so the pending copy is released on every way out of this method, and a
    // repeated call without a new copy fails.
    const std::unique_ptr<CopiedTree> copied = std::move(copied_);
    // The folder is compared as a string, so the same place spelt differently is refused.
    if (!copied || copiedFolder_ != folder)
        throw forms::FormsError(QStringLiteral("Nothing was copied into %1").arg(QDir::toNativeSeparators(folder)));
    try {
        copied->putOnDisk();
    } catch (const CopyError &e) {
        throw forms::FormsError(QStringLiteral("Cannot put %1 on the disk: %2").arg(QDir::toNativeSeparators(folder), QString::fromUtf8(e.what())));
    }
}

FileSystemObject::File FileSystemObject::getFile(const QString &path) const
{
    if (kindAt(path) != Kind::File)
        throw forms::FormsError(QStringLiteral("File not found: %1").arg(QDir::toNativeSeparators(path)));
    const QString full = QDir::isAbsolutePath(path) ? path : forms::joinPath(forms::workingFolder(), path);
    return File{QDir::toNativeSeparators(QDir::cleanPath(full))};
}

bool FileSystemObject::fileExists(const QString &path) const
{
    return kindAt(path) == Kind::File;
}

void FileSystemObject::deleteFile(const QString &path) const
{
    // The long-path form serves both the plain delete and the handle opened below.
    const std::wstring file = longPath(path);
    auto failure = [&](DWORD error) {
        return forms::FormsError(QStringLiteral("Cannot delete %1: %2").arg(QDir::toNativeSeparators(path), systemMessage(error)));
    };
    if (::DeleteFileW(file.c_str()))
        return;
    const DWORD error = ::GetLastError();
    // Any error other than access denied, such as a missing file, is reported as it is.
    if (error != ERROR_ACCESS_DENIED)
        throw failure(error);
    // A read-only file, as a copy from a disc has, is deleted too: the attribute goes first, and
    // comes back when the deletion still fails. The file is opened as itself, so a link loses
    // its own attribute, never that of what it points to.
    const HANDLE h = ::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE,
                                   forms::ShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // A failed open reports the first delete's error, not the open's.
    if (h == INVALID_HANDLE_VALUE)
        throw failure(error);
    FILE_BASIC_INFO basic{};
    DWORD result = error;
    // Only a read-only non-folder is retried; a file refused for another reason, such as one open
    // elsewhere without delete sharing, keeps the first error.
    if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)
        && (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) && !(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // Only attributes that can be set are kept, both for the write below and for restoring
        // them.
        const DWORD attributes = basic.FileAttributes & forms::SettableAttributes;
        FILE_BASIC_INFO writable{};
        // A zero attribute value would leave the attributes unchanged, so NORMAL is written when
        // read-only was the only one: READONLY with ARCHIVE becomes ARCHIVE, and READONLY alone
        // becomes NORMAL.
        writable.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY) ? (attributes & ~FILE_ATTRIBUTE_READONLY) : FILE_ATTRIBUTE_NORMAL;
        if (::SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof writable)) {
            FILE_DISPOSITION_INFO dispose{TRUE};
            // The file is only marked here; it goes when its last handle closes, which CloseHandle
            // below does for this one.
            if (::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) {
                result = ERROR_SUCCESS;
            } else {
                // The error is taken before the restoring call, so that call cannot overwrite it.
                result = ::GetLastError();
                FILE_BASIC_INFO back{};
                back.FileAttributes = attributes;
                ::SetFileInformationByHandle(h, FileBasicInfo, &back, sizeof back);
            }
        } else {
            result = ::GetLastError();
        }
    }
    ::CloseHandle(h);
    if (result != ERROR_SUCCESS)
        throw failure(result);
}

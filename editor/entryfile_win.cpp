#include "entryfile.h"

#include <QDir>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <algorithm>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <win32.h>
#include <windows.h>

namespace {

using forms::longPath;
using forms::systemMessage;

using forms::SettableAttributes;
using forms::ShareAll;

} // namespace

void writeEntry(const QString &path, const Entry &entry)
{
    const QByteArray bytes = encodeEntry(entry);
    const QString shown = QDir::toNativeSeparators(path);
    auto failed = [&](const QString &why) {
        return EntryFileError(EntryFileError::Reason::CannotWrite, QStringLiteral("Cannot save %1: %2").arg(shown, why));
    };
    auto systemError = [&](DWORD error = ::GetLastError()) { return failed(systemMessage(error)); };

    // The entry file is replaced only when it is a file of our own to write: a read-only file stays
    // read-only, and a junction or symbolic link is never followed, so a save cannot replace a
    // file outside the working folder. It is looked at as itself, through its attributes only.
    const std::wstring native = longPath(path);
    DWORD attributes = 0;
    bool exists = false;
    {
        const HANDLE h = ::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_FILE_NOT_FOUND)
                throw systemError(error);
        } else {
            exists = true;
            FILE_ATTRIBUTE_TAG_INFO info{};
            const bool known = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info);
            const DWORD error = ::GetLastError();
            const DWORD type = ::GetFileType(h);
            ::CloseHandle(h);
            if (!known)
                throw systemError(error);
            attributes = info.FileAttributes;
            // Other reparse points (OneDrive's files on demand) are files whose content the system
            // brings; only a name for something elsewhere is refused.
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(info.ReparseTag))
                throw failed(QStringLiteral("the entry file is a link"));
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) || type != FILE_TYPE_DISK)
                throw failed(QStringLiteral("the entry file is not a regular file"));
            if (attributes & FILE_ATTRIBUTE_READONLY)
                throw failed(QStringLiteral("the entry file is read-only"));
        }
    }

    // The new content goes to a file of its own beside the entry and takes the entry's place only
    // when it is whole on the disk. It keeps the old file's attributes (hidden, archive).
    const DWORD newAttributes = exists && (attributes & SettableAttributes) ? (attributes & SettableAttributes) : FILE_ATTRIBUTE_NORMAL;
    std::wstring temporary;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; h == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        temporary = native + L'.' + QString::number(QRandomGenerator::global()->generate(), 36).toStdWString();
        h = ::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                          newAttributes & ~FILE_ATTRIBUTE_READONLY, nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
            throw systemError();
    }
    if (h == INVALID_HANDLE_VALUE)
        throw systemError();
    // A failure takes the new file away through its own handle, whatever its name is by then.
    auto fail = [&](EntryFileError error) {
        FILE_DISPOSITION_INFO dispose{TRUE};
        ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
        ::CloseHandle(h);
        return error;
    };
    for (qsizetype done = 0; done < bytes.size();) {
        DWORD n = 0;
        if (!::WriteFile(h, bytes.constData() + done, DWORD(bytes.size() - done), &n, nullptr))
            throw fail(systemError());
        if (n == 0)
            throw fail(failed(QStringLiteral("nothing written")));
        done += n;
    }
    if (!::FlushFileBuffers(h))
        throw fail(systemError());
    if (!::MoveFileExW(temporary.c_str(), native.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw fail(systemError());
    ::CloseHandle(h);
    // The rename is a change of the folder, which MOVEFILE_WRITE_THROUGH puts on the disk only for
    // a move done as a copy: the folder is flushed as well (NTFS commits its log), or a power cut
    // could bring the old entry back after a save that counted as done. A failure here is a failed
    // save, although the entry file is already the new one, whole: what is on the disk is not
    // known. A file system with no such flush for folders writes them its own way.
    const std::size_t cut = native.find_last_of(L'\\');
    std::wstring folder = native.substr(0, cut);
    const bool share = folder.starts_with(L"\\\\?\\UNC\\") && std::count(folder.begin() + 8, folder.end(), L'\\') == 1;
    if (folder.ends_with(L':') || share)
        folder += L'\\'; // a drive's or a share's root
    // The right to add a file to it, which the save has just used, is all a flush needs; a folder
    // that does not give even that to this user is left to the system.
    HANDLE f = INVALID_HANDLE_VALUE;
    for (const DWORD right : {DWORD(FILE_WRITE_DATA), DWORD(FILE_APPEND_DATA)}) {
        f = ::CreateFileW(folder.c_str(), right, ShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (f != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_ACCESS_DENIED)
            break;
    }
    if (f == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_ACCESS_DENIED)
            return;
        throw systemError();
    }
    const bool flushed = ::FlushFileBuffers(f);
    const DWORD error = ::GetLastError();
    ::CloseHandle(f);
    if (!flushed && error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED)
        throw systemError(error);
}

Entry readEntry(const QString &path)
{
    const QString shown = QDir::toNativeSeparators(path);
    auto failed = [&](EntryFileError::Reason reason, const QString &why) {
        return EntryFileError(reason, QStringLiteral("Cannot read %1: %2").arg(shown, why));
    };
    const HANDLE h = ::CreateFileW(longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        throw failed(missing ? EntryFileError::Reason::Missing : EntryFileError::Reason::CannotRead, systemMessage(error));
    }
    const auto close = qScopeGuard([h] { ::CloseHandle(h); });
    // Only a file on a disk is read: a device (NUL, CON, a pipe) can be read without end, or wait
    // for ever.
    if (::GetFileType(h) != FILE_TYPE_DISK)
        throw failed(EntryFileError::Reason::CannotRead, QStringLiteral("not a file"));
    // Only what the three lines need is read, and never more than an entry can hold.
    const auto bytes = readEntryLines([&](char *buffer, qsizetype want) {
        DWORD n = 0;
        if (!::ReadFile(h, buffer, DWORD(want), &n, nullptr))
            throw failed(EntryFileError::Reason::CannotRead, systemMessage(::GetLastError()));
        return qsizetype(n);
    });
    if (!bytes)
        throw failed(EntryFileError::Reason::TooLarge, QStringLiteral("longer than an entry can be"));
    return decodeEntry(*bytes);
}

/*
 * Implements files.h over the wide-character Windows API: names arrive as UTF-16 and stay as they
 * are, every path handed to the system goes through longPath, and failures throw FormsError with
 * systemMessage's text. Listing reads attributes along with names in one FindFirstFileExW pass, so
 * no entry needs a second lookup.
 */
#include "files.h"

#include "filenames.h"
#include "formserror.h"
#include "units.h"
#include "win32.h"

#include <QDir>
#include <QFile>
#include <io.h>
#include <fcntl.h>
#include <windows.h>

namespace forms {

// Every path goes to Windows in its long form (longPath): a folder the copy can install into, or a
// picture deeper than 260 characters, is listed and opened like any other, whether or not the
// system allows long plain paths.

QString workingFolder()
{
    // Asked with no buffer, GetCurrentDirectoryW returns the size needed including the terminating
    // null; filled, it returns the length without it, so got must stay below size or the call
    // throws instead of using a cut-off path.
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(size, L'\0');
    const DWORD got = size ? ::GetCurrentDirectoryW(size, buf.data()) : 0;
    if (got == 0 || got >= size)
        throw FormsError(QStringLiteral("The working folder cannot be read: %1").arg(systemMessage(::GetLastError())));
    buf.resize(got);
    return QDir::toNativeSeparators(QString::fromStdWString(buf));
}

QStringList entriesOf(const QString &folder, EntryKind kind, const std::function<bool(const char *name)> &keep)
{
    QStringList names;
    WIN32_FIND_DATAW found;
    // The '*' pattern lists every entry; FindExInfoBasic leaves out the short 8.3 names and
    // FIND_FIRST_EX_LARGE_FETCH asks for larger batches.
    const HANDLE find = ::FindFirstFileExW(longPath(joinPath(folder, QStringLiteral("*"))).c_str(), FindExInfoBasic,
                                           &found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        const QString name = QString::fromWCharArray(found.cFileName);
        // Hidden entries are dropped before keep(), which is given the name's UTF-8 bytes.
        if (name == u"." || name == u".." || (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN)
            || !keep(name.toUtf8().constData()))
            continue;
        // Folders are told from files by the attribute alone; an entry is listed only when it is
        // of the kind asked for.
        const bool isFolder = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        if (isFolder == (kind == EntryKind::Folders))
            names.append(name);
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
    sortAsShown(names);
    return names;
}

void deleteFile(const QString &path)
{
    if (!::DeleteFileW(longPath(path).c_str()))
        throw FormsError(QStringLiteral("Cannot delete %1: %2").arg(path, systemMessage(::GetLastError())));
}

QString rootOf(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    // For \\server\share\dir the root is \\server\share\; for \\server\share, or \\server alone, a
    // backslash is added to the whole path.
    if (native.startsWith(QStringLiteral("\\\\"))) { // a share: its server and share name
        const qsizetype share = native.indexOf(u'\\', 2);
        const qsizetype end = share < 0 ? -1 : native.indexOf(u'\\', share + 1);
        return end < 0 ? native + u'\\' : native.left(end + 1);
    }
    // A drive letter gives its drive, D:\dir giving D:\; a path with neither a drive nor a share
    // gives a lone backslash.
    return native.size() >= 2 && native.at(1) == u':' ? native.left(2) + u'\\' : QStringLiteral("\\");
}

QString rootText(const QString &root)
{
    return root.toLower();
}

bool pathExists(const QString &path)
{
    // Any attributes at all mean something stands at the path.
    return ::GetFileAttributesW(longPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool folderCanBeRead(const QString &path)
{
    const DWORD attributes = ::GetFileAttributesW(longPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    WIN32_FIND_DATAW found;
    const HANDLE find = ::FindFirstFileExW(longPath(joinPath(path, QStringLiteral("*"))).c_str(), FindExInfoBasic,
                                           &found, FindExSearchNameMatch, nullptr, 0);
    // An empty folder reports ERROR_FILE_NOT_FOUND and still counts as readable; any other failure
    // makes the folder unreadable.
    if (find == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    ::FindClose(find);
    return true;
}

void openRegularFile(QFile &file, const QString &path)
{
    const HANDLE handle = ::CreateFileW(longPath(path).c_str(), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw FormsError(QStringLiteral("Cannot open %1: %2").arg(path, systemMessage(::GetLastError())));
    BY_HANDLE_FILE_INFORMATION info;
    // Only a disk file that is not a folder is handed to the C runtime; pipes and devices give -1.
    // From then on _open_osfhandle owns the handle and it is closed through fd.
    const int fd = ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info)
            && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        ? ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY)
        : -1;
    if (fd < 0) {
        ::CloseHandle(handle);
        throw FormsError(QStringLiteral("%1 is not a file").arg(path));
    }
    // With AutoCloseHandle the QFile closes fd when it is closed; if the open fails, fd is closed
    // here with _close, which also closes the handle.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::_close(fd);
        throw FormsError(QStringLiteral("%1 is not a file").arg(path));
    }
}

} // namespace forms

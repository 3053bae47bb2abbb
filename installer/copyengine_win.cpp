// The copy engine's file-system primitives on Windows. Every path is used in its long form
// (\\?\C:\..., \\?\UNC\server\share\...), so that trees deeper than 260 characters copy like any
// other. The folders are opened without sharing their deletion: Windows refuses to rename or remove
// a folder that is open that way, or one above a file or folder that is open, so no folder on the
// way down to an open one can be swapped for a junction behind the copy's back, and the paths built
// through it name what the copy opened. What stands in the destination is looked at through its own
// handle (FILE_FLAG_OPEN_REPARSE_POINT) before anything is written there: a junction or symbolic
// link is removed, never followed.
//
// Links in the source are copied as links, with the target they have: a junction as a junction;
// a symbolic link as a symbolic link where Windows lets this user make one (Developer Mode, or an
// administrator), and otherwise left out, as a link the file system cannot store is (a FAT stick).
// Other reparse points (OneDrive's files on demand, deduplicated files) are not links: they are
// files and folders whose content the system brings, and they are copied as such.

#include "copyengine_p.h"

#include "win32.h"

#include <QString>
#include <winioctl.h>

#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L // "An operation is not supported on a directory"
#endif

#include <algorithm>
#include <cstring>
#include <utility>

namespace fs = std::filesystem;
using forms::KeptAttributes;
using forms::SettableAttributes;
using forms::ShareAll;

namespace copyengine {

void Handle::reset()
{
    if (valid())
        ::CloseHandle(h_);
    h_ = None;
}

bool Handle::close()
{
    return !valid() || ::CloseHandle(release());
}

int lastError()
{
    return int(::GetLastError());
}

// Win32 codes whose system text says what the copy found.
int errorOf(Condition condition)
{
    switch (condition) {
    case Condition::NotAFolder:
        return ERROR_DIRECTORY; // "The directory name is invalid"
    case Condition::FolderInTheWay:
        return ERROR_DIRECTORY_NOT_SUPPORTED; // "An operation is not supported on a directory"
    case Condition::SameFile:
        return ERROR_INVALID_PARAMETER;
    case Condition::NamesAlike:
        return ERROR_FILE_EXISTS;
    case Condition::Replaced:
        return ERROR_FILE_INVALID; // "The volume for a file has been externally altered..."
    case Condition::NoThreads:
        return ERROR_MAX_THRDS_REACHED;
    }
    return ERROR_INVALID_PARAMETER;
}

std::string errorText(int error)
{
    return forms::systemMessage(DWORD(error)).toStdString();
}

namespace {

constexpr wchar_t LongPrefix[] = L"\\\\?\\";
constexpr wchar_t LongUncPrefix[] = L"\\\\?\\UNC\\";

// A long path as the user knows it: without the \\?\ prefix.
std::wstring shown(const std::wstring &path)
{
    if (path.starts_with(LongUncPrefix))
        return L"\\\\" + path.substr(std::size(LongUncPrefix) - 1);
    if (path.starts_with(LongPrefix))
        return path.substr(std::size(LongPrefix) - 1);
    return path;
}

} // namespace

std::string shownPath(const Name &path)
{
    return QString::fromStdWString(shown(path)).toStdString();
}

// The absolute long form, without a separator at the end but for a drive's root ("\\?\C:\").
Name cleanPath(const fs::path &path)
{
    const Name given = path.native().empty() ? Name(L".") : path.native();
    std::wstring full = forms::longPath(QString::fromStdWString(given));
    while (full.size() > std::size(LongPrefix) && full.back() == L'\\' && full[full.size() - 2] != L':')
        full.pop_back();
    return full;
}

struct Context
{
};

// Windows sets no limit on a process's handles that a copy comes near.
std::size_t openFilesAvailable()
{
    return std::size_t(1) << 16;
}

std::shared_ptr<const Context> makeContext()
{
    return std::make_shared<const Context>();
}

namespace {

// A folder held open this way cannot be renamed or removed until it is closed.
constexpr DWORD SharePinned = FILE_SHARE_READ | FILE_SHARE_WRITE;

// What one open handle is: its attributes and, for a reparse point, its tag.
struct NativeKind
{
    DWORD attributes = 0;
    DWORD tag = 0;
    bool folder() const { return attributes & FILE_ATTRIBUTE_DIRECTORY; }
    // A junction or a symbolic link: a name for something elsewhere.
    bool link() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag); }
};

bool kindOf(HANDLE h, NativeKind &kind)
{
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
        kind = {info.FileAttributes, info.ReparseTag};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!::GetFileInformationByHandle(h, &basic))
        return false;
    kind = {basic.dwFileAttributes, 0};
    if (kind.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        kind.tag = IO_REPARSE_TAG_SYMLINK; // unknown: taken as a link, the safe side
    return true;
}

bool idOfHandle(HANDLE h, FileId &id)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info))
        return false;
    id = {info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

// Opens what stands at the path itself, a link as the link.
Handle openItself(const std::wstring &path, DWORD access, DWORD share = ShareAll)
{
    return Handle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Sets times and attributes through a handle; a zero time or attribute set is left as it is.
bool setBasic(HANDLE h, const FILETIME *access, const FILETIME *write, DWORD attributes)
{
    FILE_BASIC_INFO info{};
    if (access)
        info.LastAccessTime.QuadPart = LONGLONG((std::uint64_t(access->dwHighDateTime) << 32) | access->dwLowDateTime);
    if (write)
        info.LastWriteTime.QuadPart = LONGLONG((std::uint64_t(write->dwHighDateTime) << 32) | write->dwLowDateTime);
    info.FileAttributes = attributes;
    return ::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info);
}

// The attributes a file or folder ends with: its own, with those the copy keeps taken from the
// source. Never zero, which would mean "unchanged".
DWORD mergedAttributes(DWORD own, DWORD source)
{
    const DWORD merged = ((own & SettableAttributes) & ~KeptAttributes) | (source & KeptAttributes);
    return merged ? merged : FILE_ATTRIBUTE_NORMAL;
}

bool deleteByHandle(HANDLE h)
{
    FILE_DISPOSITION_INFO dispose{TRUE};
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
}

// What stands at a destination name, opened for its attributes only (which no other program's
// sharing can refuse), never through a link.
struct Present
{
    Handle handle;
    NativeKind kind;
    bool exists = false;
};

Present presentAt(const std::wstring &path)
{
    Present s;
    s.handle = openItself(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!s.handle.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return s;
        fail("Cannot read", path, int(error));
    }
    if (!kindOf(s.handle.get(), s.kind))
        fail("Cannot read", path);
    s.exists = true;
    return s;
}

// The folder that holds a long path, and its last name ("" for a drive's or share's root).
std::pair<std::wstring, std::wstring> split(const std::wstring &path)
{
    const std::size_t cut = path.find_last_of(L'\\');
    const std::size_t rootEnd = path.starts_with(LongUncPrefix)
        ? path.find(L'\\', path.find(L'\\', std::size(LongUncPrefix) - 1) + 1)
        : path.find(L'\\', std::size(LongPrefix) - 1);
    if (rootEnd == std::wstring::npos || cut < rootEnd || cut + 1 == path.size())
        return {path, std::wstring()};
    // A root keeps its separator ("\\?\C:\"): without it, it names the drive, not its folder.
    return {path.substr(0, cut == rootEnd ? cut + 1 : cut), path.substr(cut + 1)};
}

// A folder opened by its path and pinned: checked to be a folder and not a link.
Folder openFolderAt(const PathRef &at, const char *what)
{
    const std::wstring path = pathOf(at);
    Handle h = openItself(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, SharePinned);
    if (!h.valid())
        fail(what, path);
    NativeKind kind;
    if (!kindOf(h.get(), kind))
        fail(what, path);
    if (!kind.folder() || kind.link())
        fail(what, path, Condition::NotAFolder);
    return {std::move(h), at};
}

Entry entryOf(const WIN32_FIND_DATAW &data, Kind kind)
{
    return {data.cFileName, kind, (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
            {data.dwFileAttributes, data.ftLastAccessTime, data.ftLastWriteTime}};
}

// Calls found() for each entry of a folder but "." and "..". False where the folder cannot be
// read, with the error in GetLastError().
template <typename Found>
bool eachEntry(const std::wstring &path, Found found)
{
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW(join(path, L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND; // a drive's empty root has not even "."
    do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..")
            found(data);
    } while (::FindNextFileW(find, &data));
    const DWORD error = ::GetLastError();
    ::FindClose(find);
    ::SetLastError(error);
    return error == ERROR_NO_MORE_FILES;
}

} // namespace

FileId idOf(const Folder &folder)
{
    FileId id;
    if (!idOfHandle(folder.handle.get(), id))
        fail("Cannot open the folder", pathOf(folder.path));
    return id;
}

Folder duplicate(const Folder &folder)
{
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), folder.handle.get(), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        fail("Cannot open the folder", pathOf(folder.path));
    return {Handle(copy), folder.path};
}

Folder openSource(const Name &path)
{
    // The folder the user chose to copy: links on its way and a link it is are followed.
    Handle h(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, SharePinned, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid())
        fail("Cannot read the folder", path);
    NativeKind kind;
    if (!kindOf(h.get(), kind))
        fail("Cannot read the folder", path);
    if (!kind.folder())
        fail("Not a folder:", path, Condition::NotAFolder);
    return {std::move(h), childPath(nullptr, path)};
}

Folder openChild(const Folder &parent, const Name &name)
{
    return openFolderAt(childPath(parent.path, name), "Cannot read the folder");
}

Folder openAgain(const Folder &, const Name &, FileId id, const PathRef &path)
{
    Folder folder = openFolderAt(path, "Cannot open the folder");
    if (!(idOf(folder) == id))
        fail("The folder was replaced during the copy:", pathOf(path), Condition::Replaced);
    return folder;
}

Metadata metadataOf(const Folder &folder)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.handle.get(), &info))
        fail("Cannot read the folder", pathOf(folder.path));
    return {info.dwFileAttributes, info.ftLastAccessTime, info.ftLastWriteTime};
}

bool isVolumeRoot(const Folder &folder)
{
    const std::wstring path = pathOf(folder.path);
    std::wstring volume(path.size() + 2, L'\0');
    if (!::GetVolumePathNameW(path.c_str(), volume.data(), DWORD(volume.size())))
        return split(path).second.empty();
    volume.resize(std::wcslen(volume.c_str()));
    auto bare = [](std::wstring p) {
        p = shown(p);
        while (!p.empty() && p.back() == L'\\')
            p.pop_back();
        return p;
    };
    return ::CompareStringOrdinal(bare(volume).c_str(), -1, bare(path).c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Windows looks names up ignoring case on every file system it reads.
bool ignoresCase(const Folder &, const Name &)
{
    return true;
}

Listing list(const Folder &folder)
{
    Listing out;
    const std::wstring path = pathOf(folder.path);
    const bool read = eachEntry(path, [&](const WIN32_FIND_DATAW &data) {
        const bool reparse = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        if (reparse && IsReparseTagNameSurrogate(data.dwReserved0))
            out.links.push_back(entryOf(data, Kind::Link));
        else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            out.folders.push_back(entryOf(data, Kind::Folder));
        else
            out.files.push_back(entryOf(data, Kind::File));
    });
    if (!read)
        fail("Cannot read the folder", path);
    return out;
}

std::vector<Name> namesIn(const Folder &folder)
{
    std::vector<Name> names;
    const std::wstring path = pathOf(folder.path);
    if (!eachEntry(path, [&](const WIN32_FIND_DATAW &data) { names.emplace_back(data.cFileName); }))
        fail("Cannot read the folder", path);
    return names;
}

Standing standingAtPath(const Name &path)
{
    const Present present = presentAt(path);
    Standing s;
    if (!present.exists)
        return s;
    s.exists = true;
    s.folder = present.kind.folder();
    s.link = present.kind.link();
    idOfHandle(present.handle.get(), s.id);
    return s;
}

namespace {

// Opens the folder at the path in the destination, making it where it is missing; a junction or
// symbolic link standing there is replaced by the folder, never followed. "made" tells whether
// the copy made it.
Handle openDestinationFolderAt(const std::wstring &path, bool &made)
{
    constexpr DWORD Access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    for (int attempt = 0;; ++attempt) {
        made = ::CreateDirectoryW(path.c_str(), nullptr);
        if (!made && ::GetLastError() != ERROR_ALREADY_EXISTS)
            fail("Cannot create the folder", path);
        Handle h = openItself(path, Access, SharePinned);
        if (!h.valid())
            fail("Cannot open the folder", path);
        NativeKind kind;
        if (!kindOf(h.get(), kind))
            fail("Cannot open the folder", path);
        if (!kind.link()) {
            if (!kind.folder())
                fail("Cannot create the folder", path, Condition::NotAFolder);
            return h;
        }
        if (attempt > 0)
            fail("Cannot create the folder", path, Condition::NotAFolder);
        // The link itself goes: removing a junction or a folder's symbolic link leaves what it
        // points to as it is.
        h.reset();
        if (!(kind.folder() ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str())))
            fail("Cannot replace", path);
    }
}

// Makes the missing folders of a path, outermost first, and tells which it made. This is the
// folder the user chose: links on its way are the user's own and are followed.
void makeFolders(const std::wstring &path, std::vector<FileId> &made)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return;
    const auto [parent, name] = split(path);
    if (name.empty())
        return; // a root that is not there: opening the destination tells
    makeFolders(parent, made);
    if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        fail("Cannot create the folder", path);
    Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FileId id;
    NativeKind kind;
    if (!h.valid() || !kindOf(h.get(), kind) || !idOfHandle(h.get(), id))
        fail("Cannot create the folder", path);
    if (!kind.folder())
        fail("Cannot create the folder", path, Condition::NotAFolder);
    made.push_back(id);
}

} // namespace

Folder openDestinationFolder(const Context &, const Folder &parent, const Name &name, bool &ours, bool &made)
{
    const PathRef at = childPath(parent.path, name);
    Handle h = openDestinationFolderAt(pathOf(at), made);
    ours = true;
    return {std::move(h), at};
}

Folder openDestination(const Context &, const Name &destination, std::vector<FileId> &made, bool &ours, bool &madeNow)
{
    const auto [parent, name] = split(destination);
    madeNow = false;
    ours = true;
    Handle to;
    if (name.empty()) {
        to = Handle(::CreateFileW(destination.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!to.valid())
            fail("Cannot open the folder", destination);
    } else {
        makeFolders(parent, made);
        to = openDestinationFolderAt(destination, madeNow);
    }
    return {std::move(to), childPath(nullptr, destination)};
}

void settleFolder(const Context &, const Folder &folder, const Metadata &meta, bool fromVolumeRoot)
{
    // The copy of a volume's root is an ordinary folder: a root is often Hidden and System, and
    // its copy would vanish from Explorer and from the installer's own folder list.
    const DWORD source = fromVolumeRoot ? meta.attributes & ~(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) : meta.attributes;
    const std::wstring path = pathOf(folder.path);
    Handle h = openItself(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    NativeKind kind;
    FileId id, expected = idOf(folder);
    if (!h.valid() || !kindOf(h.get(), kind) || !idOfHandle(h.get(), id))
        fail("Cannot set the time of", path);
    if (!(id == expected))
        fail("The folder was replaced during the copy:", path, Condition::Replaced);
    DWORD attributes = mergedAttributes(kind.attributes, source);
    if (fromVolumeRoot)
        attributes &= ~(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (!setBasic(h.get(), &meta.access, &meta.write, attributes ? attributes : FILE_ATTRIBUTE_NORMAL))
        fail("Cannot set the time of", path);
}

// Windows flushes a whole volume only for an administrator (FlushFileBuffers on the volume's
// handle): each file and each folder is flushed by itself. NTFS keeps a folder's changes in its
// log, and FAT has no second names for a file to keep.
VolumeTraits traitsOf(const Folder &)
{
    return {Durability::FileByFile, false};
}

Folder watchVolumeOf(const Name &)
{
    return {};
}

unsigned long processId()
{
    return ::GetCurrentProcessId();
}

bool processRuns(unsigned long id)
{
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(id));
    if (!process)
        return ::GetLastError() != ERROR_INVALID_PARAMETER; // denied: it runs, under another user
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

void removeLeftover(const Context &, const Folder &folder, const Name &name)
{
    Handle h = openItself(pathOf(folder.path, name), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    NativeKind kind;
    if (!h.valid() || !kindOf(h.get(), kind) || (kind.folder() && !kind.link()))
        return;
    if (kind.attributes & FILE_ATTRIBUTE_READONLY)
        setBasic(h.get(), nullptr, nullptr, mergedAttributes(kind.attributes, kind.attributes & ~FILE_ATTRIBUTE_READONLY));
    deleteByHandle(h.get());
}

namespace {

// The bytes of a file move in steps of this size, so that a copy stopped by another thread's
// failure ends within one step.
constexpr DWORD Step = DWORD(1) << 20;

void writeAll(HANDLE out, const char *data, DWORD n, const Where &to)
{
    for (DWORD written = 0; written < n;) {
        DWORD w = 0;
        if (!::WriteFile(out, data + written, n - written, &w, nullptr))
            fail("Cannot write", to());
        if (w == 0)
            fail("Cannot write", to(), ERROR_DISK_FULL);
        written += w;
    }
}

} // namespace

SourceFile openSourceFile(const Folder &folder, const Entry &entry)
{
    const std::wstring from = pathOf(folder.path, entry.name);
    // Opened as itself first: a file swapped for a link since the listing is refused. Other
    // reparse points (files on demand) are opened again the usual way, for their content.
    constexpr DWORD ReadShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    Handle in(::CreateFileW(from.c_str(), GENERIC_READ, ReadShare, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!in.valid())
        fail("Cannot open", from);
    NativeKind kind;
    if (!kindOf(in.get(), kind))
        fail("Cannot read", from);
    if (kind.folder() || kind.link() || ::GetFileType(in.get()) != FILE_TYPE_DISK)
        fail("Cannot open", from, ERROR_INVALID_PARAMETER);
    if (kind.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        in = Handle(::CreateFileW(from.c_str(), GENERIC_READ, ReadShare, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!in.valid())
            fail("Cannot open", from);
    }
    SourceFile file{std::move(in), {}, 0, false};
    FILE_STANDARD_INFO standard{};
    if (!idOfHandle(file.handle.get(), file.id)
        || !::GetFileInformationByHandleEx(file.handle.get(), FileStandardInfo, &standard, sizeof standard))
        fail("Cannot read", from);
    file.size = std::uint64_t(standard.EndOfFile.QuadPart);
    // A file with holes: sparse as NTFS marks it, or holding less on the disk than its length.
    file.sparse = file.size > 0
                  && ((kind.attributes & FILE_ATTRIBUTE_SPARSE_FILE) || standard.AllocationSize.QuadPart < standard.EndOfFile.QuadPart);
    return file;
}

Target targetAt(const Folder &folder, const Name &name)
{
    auto present = std::make_shared<Present>(presentAt(pathOf(folder.path, name)));
    Target t;
    if (!present->exists)
        return t;
    t.exists = true;
    t.folder = present->kind.folder();
    t.link = present->kind.link();
    idOfHandle(present->handle.get(), t.id);
    t.extra = present;
    return t;
}

namespace {
constexpr DWORD WriteAccess = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
}

Handle openEarlierCopy(const Context &, const Folder &folder, const Name &name, const Target &old,
                       const Metadata &meta, std::uint64_t size)
{
    const Present &present = *std::static_pointer_cast<Present>(old.extra);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(present.handle.get(), &info))
        return {};
    const std::uint64_t length = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const bool alike = !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
                       && info.nNumberOfLinks == 1 && length == size
                       && ::CompareFileTime(&info.ftLastWriteTime, &meta.write) == 0
                       && (info.dwFileAttributes & KeptAttributes) == (meta.attributes & KeptAttributes);
    if (!alike)
        return {};
    Handle in(::CreateFileW(pathOf(folder.path, name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    FileId id;
    if (!in.valid() || !idOfHandle(in.get(), id) || !(id == old.id))
        return {};
    return in;
}

bool readAt(Handle &file, std::uint64_t offset, char *into, std::size_t size)
{
    // A read at an offset moves a handle's position too: it is put back where it was.
    LARGE_INTEGER none{}, was{};
    if (!::SetFilePointerEx(file.get(), none, &was, FILE_CURRENT))
        return false;
    bool whole = true;
    while (whole && size > 0) {
        OVERLAPPED at{};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD got = 0;
        whole = ::ReadFile(file.get(), into, DWORD(std::min<std::size_t>(size, DWORD(1) << 30)), &got, &at) && got > 0;
        into += got;
        size -= got;
        offset += got;
    }
    return ::SetFilePointerEx(file.get(), was, nullptr, FILE_BEGIN) && whole;
}

Handle createFile(const Context &, const Folder &folder, const Name &name, const Metadata &)
{
    const std::wstring to = pathOf(folder.path, name);
    Handle out(::CreateFileW(to.c_str(), WriteAccess, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!out.valid()) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED)
            fail("Cannot create", to, int(error));
    }
    return out;
}

Handle makeReplacement(const Context &, const Folder &folder, const Metadata &, Name &temporary)
{
    for (int attempt = 0;; ++attempt) {
        temporary = temporaryName();
        const std::wstring path = pathOf(folder.path, temporary);
        Handle h(::CreateFileW(path.c_str(), WriteAccess, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (h.valid())
            return h;
        if (::GetLastError() != ERROR_FILE_EXISTS || attempt > 100) {
            const int error = lastError();
            temporary.clear();
            fail("Cannot create", pathOf(folder.path), error);
        }
    }
}

// A file with holes is written as a sparse file where the destination's file system has them, and
// its runs of zeros are left unwritten: they stay holes, and a file system without holes fills
// them with zeros as it extends the file.
void moveData(SourceFile &from, Handle &to, const Entry &entry, const Where &path, const std::atomic<bool> &stop)
{
    const std::uint64_t size = entry.size;
    std::vector<char> buffer(Step);
    const bool sparse = from.sparse;
    if (sparse) {
        // Refused where the file system has no holes (FAT): what is skipped is then filled in.
        DWORD none = 0;
        FILE_SET_SPARSE_BUFFER on{TRUE};
        ::DeviceIoControl(to.get(), FSCTL_SET_SPARSE, &on, sizeof on, nullptr, 0, &none, nullptr);
    }
    std::uint64_t total = 0;
    bool skipped = false;
    for (;;) {
        checkStop(stop);
        // A file listed as empty may still have bytes: read on.
        const DWORD ask = size > total ? DWORD(std::min<std::uint64_t>(size - total, Step)) : Step;
        DWORD got = 0;
        if (!::ReadFile(from.handle.get(), buffer.data(), ask, &got, nullptr))
            fail("Cannot read", path());
        if (got == 0)
            break;
        // Runs of zeros are looked for in blocks of 64 KiB, NTFS's unit of holes.
        constexpr DWORD Block = DWORD(1) << 16;
        for (DWORD at = 0; at < got; at += Block) {
            const DWORD n = std::min(Block, got - at);
            const char *block = buffer.data() + at;
            if (sparse && block[0] == 0 && std::memcmp(block, block + 1, n - 1) == 0) {
                LARGE_INTEGER ahead;
                ahead.QuadPart = LONGLONG(n);
                if (!::SetFilePointerEx(to.get(), ahead, nullptr, FILE_CURRENT))
                    fail("Cannot write", path());
                skipped = true;
            } else {
                writeAll(to.get(), block, n, path);
                skipped = false;
            }
        }
        total += got;
        if (size > 0 && total >= size)
            break;
    }
    if (skipped) {
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = LONGLONG(total);
        if (!::SetFileInformationByHandle(to.get(), FileEndOfFileInfo, &end, sizeof end))
            fail("Cannot write", path());
    }
}

void setMetadata(const Context &, Handle &file, const Metadata &meta, const Where &path)
{
    if (!setBasic(file.get(), &meta.access, &meta.write, mergedAttributes(0, meta.attributes)))
        fail("Cannot set the time of", path());
}

// Every file is on the disk before the copy goes on: before it takes an old file's place, so that
// a crash or power cut leaves the one or the other, whole; and a new one, so that the installer's
// last line promises an installation that a power cut or a stick pulled out does not undo.
void putOnDisk(Handle &file, const Where &path)
{
    if (!::FlushFileBuffers(file.get()))
        fail("Cannot write", path());
}

void putVolumeOnDisk(const Folder &folder)
{
    fail("Cannot write", pathOf(folder.path), ERROR_NOT_SUPPORTED); // never asked
}

// A folder's changes are written by NTFS to its log, which FlushFileBuffers commits for a handle
// of the folder opened for writing (the folders of the copy are open for listing only). A folder
// this user may not open so (a drive's root, another user's folder) or a file system that flushes
// no folder is left to the system, which commits its log by itself within seconds.
void putFolderOnDisk(const Folder &folder)
{
    const Name path = pathOf(folder.path);
    Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) {
        if (::GetLastError() == ERROR_ACCESS_DENIED)
            return;
        fail("Cannot write", path);
    }
    if (!::FlushFileBuffers(h.get())) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_ACCESS_DENIED)
            return;
        fail("Cannot write", path, int(error));
    }
}

bool keepAside(const Folder &, const Name &, Name &)
{
    return false; // never asked: no file system here keeps a replaced file aside
}

void removeKept(const Folder &folder, const Name &kept)
{
    fail("Cannot remove", pathOf(folder.path, kept), ERROR_NOT_SUPPORTED); // never asked
}

bool markUnfinished(const Context &, const Folder &folder, const Name &name)
{
    const std::wstring path = pathOf(folder.path, name);
    Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            fail("Cannot create", path, int(error));
        return true;
    }
    if (!::FlushFileBuffers(h.get()))
        fail("Cannot write", path);
    h.reset();
    putFolderOnDisk(folder);
    return false;
}

void removeMark(const Folder &folder, const Name &name)
{
    const std::wstring path = pathOf(folder.path, name);
    if (!::DeleteFileW(path.c_str())) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_ACCESS_DENIED)
            fail("Cannot remove", path, int(error));
    }
}

void nameReplacement(Handle &, const Folder &folder, Name &, const Where &)
{
    fail("Cannot replace", pathOf(folder.path), ERROR_NOT_SUPPORTED); // never asked: a temporary always has a name
}

// Puts the complete new file (or link) in the old one's place in one step. A read-only old file
// loses that attribute for the step only, and has it back when the step fails. The old file is
// closed first: Windows does not rename over a file that is open.
void replaceWith(const std::wstring &temporary, const std::wstring &to, Present &old)
{
    if (old.kind.folder()) {
        // A junction or a folder's link where the file goes: nothing can be renamed over it, so
        // the link itself goes first (what it points to stays as it is).
        old.handle.reset();
        if (!::RemoveDirectoryW(to.c_str()))
            fail("Cannot replace", to);
        if (!::MoveFileExW(temporary.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
            fail("Cannot replace", to);
        return;
    }
    const DWORD attributes = old.kind.attributes & SettableAttributes;
    const bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
    if (readOnly && !setBasic(old.handle.get(), nullptr, nullptr, mergedAttributes(attributes, attributes & ~FILE_ATTRIBUTE_READONLY)))
        fail("Cannot replace", to);
    old.handle.reset();
    if (::MoveFileExW(temporary.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return;
    const DWORD error = ::GetLastError();
    if (readOnly) {
        const Handle back = openItself(to, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
        if (back.valid())
            setBasic(back.get(), nullptr, nullptr, attributes);
    }
    fail("Cannot replace", to, error);
}

void replace(const Folder &folder, const Name &temporary, const Name &name, Target &old, const Where &)
{
    replaceWith(pathOf(folder.path, temporary), pathOf(folder.path, name), *std::static_pointer_cast<Present>(old.extra));
}

void discard(const Folder &folder, const Name &name, Handle &file)
{
    // The handle still names the file it made, whatever its name is now: a read-only attribute
    // would refuse the deletion, so it goes first.
    if (!file.valid() && !name.empty())
        file = openItself(pathOf(folder.path, name), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!file.valid())
        return;
    setBasic(file.get(), nullptr, nullptr, FILE_ATTRIBUTE_NORMAL);
    deleteByHandle(file.get());
}

namespace {
// The reparse data of a link as Windows keeps it (REPARSE_DATA_BUFFER, which the SDK headers leave
// to the driver kit).
struct ReparseData
{
    DWORD tag;
    WORD length;
    WORD reserved;
    WORD substituteOffset, substituteLength, printOffset, printLength;
    // Symbolic links have flags here; junctions have the names at once.
};
constexpr DWORD SymlinkRelative = 1;

// Makes the link beside the name it goes to; false where this user or this file system cannot
// have such a link.
bool makeLink(const std::wstring &from, const std::wstring &temporary, const Entry &e)
{
    Handle in = openItself(from, FILE_READ_ATTRIBUTES);
    if (!in.valid())
        fail("Cannot read the link", from);
    std::vector<char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!::DeviceIoControl(in.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), DWORD(data.size()), &got, nullptr))
        fail("Cannot read the link", from);
    ReparseData head;
    if (got < sizeof head)
        fail("Cannot read the link", from, ERROR_INVALID_REPARSE_DATA);
    std::memcpy(&head, data.data(), sizeof head);
    const bool folder = e.meta.attributes & FILE_ATTRIBUTE_DIRECTORY;

    if (head.tag == IO_REPARSE_TAG_SYMLINK) {
        const std::size_t names = sizeof head + sizeof(DWORD);
        auto name = [&](WORD offset, WORD length) {
            if (names + offset + length > got)
                fail("Cannot read the link", from, ERROR_INVALID_REPARSE_DATA);
            std::wstring text(length / sizeof(wchar_t), L'\0');
            std::memcpy(text.data(), data.data() + names + offset, length);
            return text;
        };
        DWORD flags;
        std::memcpy(&flags, data.data() + sizeof head, sizeof flags);
        std::wstring target = name(head.printOffset, head.printLength);
        if ((flags & SymlinkRelative) || target.empty()) {
            target = name(head.substituteOffset, head.substituteLength);
            if (target.starts_with(L"\\??\\"))
                target[1] = L'\\';
        }
        const DWORD kind = folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
        if (::CreateSymbolicLinkW(temporary.c_str(), target.c_str(), kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
            return true;
        if (::GetLastError() == ERROR_INVALID_PARAMETER && ::CreateSymbolicLinkW(temporary.c_str(), target.c_str(), kind))
            return true;
        const DWORD error = ::GetLastError();
        if (error == ERROR_PRIVILEGE_NOT_HELD || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION)
            return false;
        fail("Cannot create the link", temporary, error);
    }
    if (head.tag == IO_REPARSE_TAG_MOUNT_POINT && folder) {
        if (!::CreateDirectoryW(temporary.c_str(), nullptr))
            fail("Cannot create the link", temporary);
        Handle out = openItself(temporary, GENERIC_WRITE | DELETE);
        if (!out.valid()) {
            const DWORD error = ::GetLastError();
            ::RemoveDirectoryW(temporary.c_str());
            fail("Cannot create the link", temporary, error);
        }
        DWORD none = 0;
        if (::DeviceIoControl(out.get(), FSCTL_SET_REPARSE_POINT, data.data(), got, nullptr, 0, &none, nullptr))
            return true;
        const DWORD error = ::GetLastError();
        deleteByHandle(out.get());
        if (error == ERROR_NOT_A_REPARSE_POINT || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED
            || error == ERROR_PRIVILEGE_NOT_HELD)
            return false;
        fail("Cannot create the link", temporary, error);
    }
    return false; // a kind of link that only its own driver makes
}

} // namespace

void copyLink(const Context &, const Folder &fromFolder, const Folder &toFolder, const Entry &e)
{
    const std::wstring from = pathOf(fromFolder.path, e.name);
    const std::wstring to = pathOf(toFolder.path, e.name);
    const std::wstring temporary = pathOf(toFolder.path, temporaryName());
    if (!makeLink(from, temporary, e))
        return;
    const bool folder = e.meta.attributes & FILE_ATTRIBUTE_DIRECTORY;
    auto removeTemporary = [&] { folder ? ::RemoveDirectoryW(temporary.c_str()) : ::DeleteFileW(temporary.c_str()); };
    try {
        {
            Handle link = openItself(temporary, FILE_WRITE_ATTRIBUTES);
            if (link.valid())
                setBasic(link.get(), &e.meta.access, &e.meta.write, 0);
        }
        Present old = presentAt(to);
        if (old.exists && old.kind.folder() && !old.kind.link())
            fail("A folder stands where the link goes:", to, Condition::FolderInTheWay);
        if (old.exists && (folder || old.kind.folder())) {
            // A folder's link cannot be renamed over a name, nor a name over one: the old one goes
            // first.
            old.handle.reset();
            if (!(old.kind.folder() ? ::RemoveDirectoryW(to.c_str()) : ::DeleteFileW(to.c_str())))
                fail("Cannot replace", to);
            old = Present();
        }
        if (!old.exists) {
            if (!::MoveFileExW(temporary.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
                fail("Cannot create the link", to);
        } else {
            replaceWith(temporary, to, old);
        }
    } catch (...) {
        removeTemporary();
        throw;
    }
}

} // namespace copyengine

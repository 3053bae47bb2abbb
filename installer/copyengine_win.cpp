#include "copyengine.h"

// The copy on Windows. Every path is used in its long form (\\?\C:\..., \\?\UNC\server\share\...),
// so that trees deeper than 260 characters copy like any other. The folders of both trees are
// held open while the copy works inside them, without sharing their deletion: Windows refuses to
// rename or remove a folder that is open that way, or one above a file or folder that is open, so
// no folder on the way can be swapped for a junction behind the copy's back. What stands in the
// destination is looked at through its own handle (FILE_FLAG_OPEN_REPARSE_POINT) before anything
// is written there: a junction or symbolic link is removed, never followed.
//
// Links in the source are copied as links, with the target they have, as on Linux: a junction
// as a junction; a symbolic link as a symbolic link where Windows lets this user make one
// (Developer Mode, or an administrator), and otherwise left out, as a link the file system
// cannot store is (a FAT stick). Making a link writes nothing outside the destination. Other
// reparse points (OneDrive's files on demand, deduplicated files) are not links: they are files
// and folders whose content the system brings, and they are copied as such.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L // "An operation is not supported on a directory"
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr wchar_t LongPrefix[] = L"\\\\?\\";
constexpr wchar_t LongUncPrefix[] = L"\\\\?\\UNC\\";

std::string utf8(const std::wstring &text)
{
    if (text.empty())
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(std::max(n, 0)), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system's text of an error, in English where the system has it, without its final full stop.
std::string systemMessage(DWORD error)
{
    wchar_t *buffer = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = ::FormatMessageW(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                               reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    if (n == 0)
        n = ::FormatMessageW(flags, nullptr, error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
    if (buffer)
        ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(error) : utf8(text);
}

// A long path as the user knows it, for error texts: without the \\?\ prefix.
std::wstring shown(const std::wstring &path)
{
    if (path.starts_with(LongUncPrefix))
        return L"\\\\" + path.substr(std::size(LongUncPrefix) - 1);
    if (path.starts_with(LongPrefix))
        return path.substr(std::size(LongPrefix) - 1);
    return path;
}

[[noreturn]] void fail(const std::string &what, const std::wstring &path, DWORD error = ::GetLastError())
{
    const std::wstring name = shown(path);
    throw CopyError(what + " " + utf8(name) + ": " + systemMessage(error), fs::path(name), int(error));
}

// The absolute long form of a path, without "." and ".." steps or a separator at the end (but for
// a drive's root, "\\?\C:\").
std::wstring longPath(const fs::path &path)
{
    std::wstring given = path.native();
    if (given.empty())
        given = L".";
    std::wstring full;
    if (given.starts_with(LongPrefix)) {
        full = given;
    } else {
        DWORD n = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
        for (;;) {
            if (n == 0)
                fail("Cannot read the path", given);
            full.assign(n, L'\0');
            const DWORD got = ::GetFullPathNameW(given.c_str(), n, full.data(), nullptr);
            if (got < n) {
                full.resize(got);
                break;
            }
            n = got;
        }
        if (full.starts_with(L"\\\\.\\") || full.starts_with(LongPrefix))
            ; // a device path or already long
        else if (full.starts_with(L"\\\\"))
            full = LongUncPrefix + full.substr(2);
        else
            full = LongPrefix + full;
    }
    while (full.size() > std::size(LongPrefix) && full.back() == L'\\' && full[full.size() - 2] != L':')
        full.pop_back();
    return full;
}

std::wstring join(const std::wstring &base, const std::wstring &name)
{
    if (base.empty() || base.back() == L'\\')
        return base + name;
    return base + L'\\' + name;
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

class Handle
{
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    Handle(Handle &&other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
    Handle &operator=(Handle &&other) noexcept
    {
        reset();
        h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
        return *this;
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    void reset()
    {
        if (valid())
            ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A folder held open this way cannot be renamed or removed until it is closed.
constexpr DWORD SharePinned = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD KeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
// The attributes that can be set on a file or folder that has them.
constexpr DWORD SettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
    | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// What one open handle is: its attributes and, for a reparse point, its tag.
struct Kind
{
    DWORD attributes = 0;
    DWORD tag = 0;
    bool folder() const { return attributes & FILE_ATTRIBUTE_DIRECTORY; }
    // A junction or a symbolic link: a name for something elsewhere.
    bool link() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag); }
};

bool kindOf(HANDLE h, Kind &kind)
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

struct FileId
{
    DWORD volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileId &, const FileId &) = default;
};

bool idOf(HANDLE h, FileId &id)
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

// Thrown inside a thread whose copy was stopped by another thread's failure.
struct Stopped
{
};

void checkStop(const std::atomic<bool> &stop)
{
    if (stop.load(std::memory_order_relaxed))
        throw Stopped();
}

// One entry of a source folder, as it stood when the folder was listed.
struct Entry
{
    std::wstring name;
    DWORD attributes;
    FILETIME access, write;
    std::uint64_t size;
};

struct Listing
{
    std::vector<Entry> files, links, folders;
};

// A folder of the source and its counterpart in the destination, both held open (and so are the
// folders above them, through parent) while anything inside is copied.
struct FolderPair
{
    std::shared_ptr<const FolderPair> parent;
    Handle from; // the destination's side is held by the copy's list of folders
    std::wstring fromPath, toPath;
};

Listing listFolder(const std::wstring &path)
{
    Listing out;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW(join(path, L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND)
            return out; // a drive's empty root has not even "."
        fail("Cannot read the folder", path);
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        Entry entry{name, data.dwFileAttributes, data.ftLastAccessTime, data.ftLastWriteTime,
                    (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
        const bool reparse = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        if (reparse && IsReparseTagNameSurrogate(data.dwReserved0))
            out.links.push_back(std::move(entry));
        else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            out.folders.push_back(std::move(entry));
        else
            out.files.push_back(std::move(entry));
    } while (::FindNextFileW(find, &data));
    const DWORD error = ::GetLastError();
    ::FindClose(find);
    if (error != ERROR_NO_MORE_FILES)
        fail("Cannot read the folder", path, error);
    return out;
}

// Opens a source folder found inside the tree: refused where it has become a link since it was
// listed, never followed.
Handle openSourceFolder(const std::wstring &path)
{
    Handle h = openItself(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, SharePinned);
    if (!h.valid())
        fail("Cannot read the folder", path);
    Kind kind;
    if (!kindOf(h.get(), kind))
        fail("Cannot read the folder", path);
    if (!kind.folder() || kind.link())
        fail("Cannot read the folder", path, ERROR_DIRECTORY);
    return h;
}

// Opens the folder at the path in the destination, making it where it is missing; a junction or
// symbolic link standing there is replaced by the folder, never followed. "made" tells whether
// the copy made it.
Handle openDestinationFolder(const std::wstring &path, bool &made)
{
    constexpr DWORD Access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    for (int attempt = 0;; ++attempt) {
        made = ::CreateDirectoryW(path.c_str(), nullptr);
        if (!made && ::GetLastError() != ERROR_ALREADY_EXISTS)
            fail("Cannot create the folder", path);
        Handle h = openItself(path, Access, SharePinned);
        if (!h.valid())
            fail("Cannot open the folder", path);
        Kind kind;
        if (!kindOf(h.get(), kind))
            fail("Cannot open the folder", path);
        if (!kind.link()) {
            if (!kind.folder())
                fail("Cannot create the folder", path, ERROR_DIRECTORY);
            return h;
        }
        if (attempt > 0)
            fail("Cannot create the folder", path, ERROR_DIRECTORY);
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
    Kind kind;
    if (!h.valid() || !kindOf(h.get(), kind) || !idOf(h.get(), id))
        fail("Cannot create the folder", path);
    if (!kind.folder())
        fail("Cannot create the folder", path, ERROR_DIRECTORY);
    made.push_back(id);
}

// The bytes of a file move in steps of this size, so that a copy stopped by another thread's
// failure ends within one step.
constexpr DWORD Step = DWORD(1) << 20;

// Moves the bytes of a file; the file is read as it stood when the tree was listed: one that has
// grown since is copied up to its listed size, one that shrank up to its end.
void copyData(HANDLE in, HANDLE out, std::uint64_t size, std::vector<char> &buffer, const std::wstring &from,
              const std::wstring &to, const std::atomic<bool> &stop)
{
    std::uint64_t total = 0;
    for (;;) {
        checkStop(stop);
        // A file listed as empty may still have bytes: read on.
        const DWORD ask = size > total ? DWORD(std::min<std::uint64_t>(size - total, Step)) : Step;
        DWORD got = 0;
        if (!::ReadFile(in, buffer.data(), ask, &got, nullptr))
            fail("Cannot read", from);
        if (got == 0)
            return;
        for (DWORD written = 0; written < got;) {
            DWORD n = 0;
            if (!::WriteFile(out, buffer.data() + written, got - written, &n, nullptr))
                fail("Cannot write", to);
            if (n == 0)
                fail("Cannot write", to, ERROR_DISK_FULL);
            written += n;
        }
        total += got;
        if (size > 0 && total >= size)
            return;
    }
}

std::atomic<unsigned long> temporaryCount{0};

std::wstring temporaryName()
{
    return L".trivalon-" + std::to_wstring(::GetCurrentProcessId()) + L'-' + std::to_wstring(temporaryCount++) + L".tmp";
}

// A new file of its own name beside the one it replaces.
Handle makeTemporary(const std::wstring &folder, std::wstring &path, const std::wstring &to)
{
    for (int attempt = 0;; ++attempt) {
        path = join(folder, temporaryName());
        Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (h.valid())
            return h;
        if (::GetLastError() != ERROR_FILE_EXISTS || attempt > 100)
            fail("Cannot create", to);
    }
}

// What stands at a destination name that is about to be replaced, opened for its attributes only
// (which no other program's sharing can refuse), never through a link.
struct Standing
{
    Handle handle;
    Kind kind;
    bool exists = false;
};

Standing standingAt(const std::wstring &path)
{
    Standing s;
    s.handle = openItself(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!s.handle.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return s;
        fail("Cannot read", path, error);
    }
    if (!kindOf(s.handle.get(), s.kind))
        fail("Cannot read", path);
    s.exists = true;
    return s;
}

// Puts the complete new file (or link) in the old one's place in one step. A read-only old file
// loses that attribute for the step only, and has it back when the step fails. The old file is
// closed first: Windows does not rename over a file that is open.
void replaceWith(const std::wstring &temporary, const std::wstring &to, Standing &old)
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

// Copies one file. A file that is already there is replaced whole or not at all: the new content
// goes to a file beside it and takes its place when it is complete on the disk. A copy that fails
// takes away what it wrote.
void copyFile(const FolderPair &folders, const Entry &e, std::vector<char> &buffer, const std::atomic<bool> &stop)
{
    const std::wstring from = join(folders.fromPath, e.name);
    const std::wstring to = join(folders.toPath, e.name);

    // Opened as itself first: a file swapped for a link since the listing is refused. Other
    // reparse points (files on demand) are opened again the usual way, for their content.
    constexpr DWORD ReadAccess = GENERIC_READ;
    constexpr DWORD ReadShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    Handle in(::CreateFileW(from.c_str(), ReadAccess, ReadShare, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!in.valid())
        fail("Cannot open", from);
    Kind inKind;
    if (!kindOf(in.get(), inKind))
        fail("Cannot read", from);
    if (inKind.folder() || inKind.link() || ::GetFileType(in.get()) != FILE_TYPE_DISK)
        fail("Cannot open", from, ERROR_INVALID_PARAMETER);
    if (inKind.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        in = Handle(::CreateFileW(from.c_str(), ReadAccess, ReadShare, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!in.valid())
            fail("Cannot open", from);
    }

    constexpr DWORD WriteAccess = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    std::wstring temporary;
    Standing old;
    Handle out(::CreateFileW(to.c_str(), WriteAccess, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!out.valid()) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED)
            fail("Cannot create", to, error);
        old = standingAt(to);
        if (!old.exists)
            fail("Cannot create", to, error);
        if (old.kind.folder() && !old.kind.link())
            fail("A folder stands where the file goes:", to, ERROR_DIRECTORY_NOT_SUPPORTED);
        FileId oldId, inId;
        if (idOf(old.handle.get(), oldId) && idOf(in.get(), inId) && oldId == inId)
            fail("A file cannot be copied onto itself:", to, ERROR_INVALID_PARAMETER);
        out = makeTemporary(folders.toPath, temporary, to);
    }
    try {
        copyData(in.get(), out.get(), e.size, buffer, from, to, stop);
        if (!setBasic(out.get(), &e.access, &e.write, mergedAttributes(0, e.attributes)))
            fail("Cannot set the time of", to);
        // A file that replaces another is on the disk before it takes the old one's place, so
        // that a crash or power cut leaves the one or the other, whole. A new file has nothing
        // to lose, and is not waited for.
        if (!temporary.empty()) {
            if (!::FlushFileBuffers(out.get()))
                fail("Cannot write", to);
            replaceWith(temporary, to, old);
        }
    } catch (...) {
        // The handle still names the file it made, whatever its name is now: a read-only
        // attribute would refuse the deletion, so it goes first.
        setBasic(out.get(), nullptr, nullptr, FILE_ATTRIBUTE_NORMAL);
        deleteByHandle(out.get());
        throw;
    }
}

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
    const bool folder = e.attributes & FILE_ATTRIBUTE_DIRECTORY;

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

void copyLink(const FolderPair &folders, const Entry &e)
{
    const std::wstring from = join(folders.fromPath, e.name);
    const std::wstring to = join(folders.toPath, e.name);
    const std::wstring temporary = join(folders.toPath, temporaryName());
    if (!makeLink(from, temporary, e))
        return;
    const bool folder = e.attributes & FILE_ATTRIBUTE_DIRECTORY;
    auto removeTemporary = [&] { folder ? ::RemoveDirectoryW(temporary.c_str()) : ::DeleteFileW(temporary.c_str()); };
    try {
        {
            Handle link = openItself(temporary, FILE_WRITE_ATTRIBUTES);
            if (link.valid())
                setBasic(link.get(), &e.access, &e.write, 0);
        }
        Standing old = standingAt(to);
        if (old.exists && old.kind.folder() && !old.kind.link())
            fail("A folder stands where the link goes:", to, ERROR_DIRECTORY_NOT_SUPPORTED);
        if (old.exists && (folder || old.kind.folder())) {
            // A folder's link cannot be renamed over a name, nor a name over one: the old one goes
            // first.
            old.handle.reset();
            if (!(old.kind.folder() ? ::RemoveDirectoryW(to.c_str()) : ::DeleteFileW(to.c_str())))
                fail("Cannot replace", to);
            old = Standing();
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

// One copy of a tree: the listing and folders on the calling thread, the files on a pool.
class TreeCopy
{
public:
    TreeCopy(std::wstring source, std::wstring destination, unsigned threads)
        : source_(std::move(source)), destination_(std::move(destination)), threads_(threads)
    {
    }
    void run();

private:
    // A folder reached in the destination, held open for the last pass that sets its times and
    // attributes.
    struct Folder
    {
        Handle handle;
        std::wstring path;
        DWORD attributes;
        FILETIME access, write;
    };
    // Files go out in batches of one folder each, a big file alone.
    struct Batch
    {
        std::shared_ptr<const FolderPair> folders;
        std::shared_ptr<const std::vector<Entry>> files;
        std::size_t begin, end;
    };

    void walk(const std::shared_ptr<FolderPair> &pair, Listing listing);
    void queueFiles(const std::shared_ptr<FolderPair> &pair, std::vector<Entry> files);
    void copyBatch(const Batch &batch);
    void work();
    void failed(std::exception_ptr error);
    bool skipped(HANDLE folder) const;

    const std::wstring source_, destination_;
    const unsigned threads_;
    std::vector<FileId> skip_;
    std::deque<Folder> folders_;

    static constexpr std::size_t BatchFiles = 32;
    static constexpr std::uint64_t BatchBytes = std::uint64_t(16) << 20;
    static constexpr std::size_t MaxQueued = 64;
    std::deque<Batch> queue_;
    bool listed_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    std::exception_ptr firstError_;
};

void TreeCopy::failed(std::exception_ptr error)
{
    std::lock_guard guard(lock_);
    if (!firstError_)
        firstError_ = error;
    stop_ = true;
    wake_.notify_all();
}

void TreeCopy::copyBatch(const Batch &batch)
{
    try {
        // One buffer a batch, owned by this frame: a thread_local vector would be destroyed after
        // mingw-w64's emulated thread-local storage has been freed at the thread's end.
        std::vector<char> buffer(Step);
        for (std::size_t i = batch.begin; i < batch.end; ++i)
            copyFile(*batch.folders, (*batch.files)[i], buffer, stop_);
    } catch (const Stopped &) {
    } catch (...) {
        failed(std::current_exception());
    }
}

void TreeCopy::work()
{
    for (;;) {
        Batch batch;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] { return stop_ || listed_ || !queue_.empty(); });
            if (stop_ || queue_.empty())
                return;
            batch = std::move(queue_.front());
            queue_.pop_front();
        }
        copyBatch(batch);
    }
}

void TreeCopy::queueFiles(const std::shared_ptr<FolderPair> &pair, std::vector<Entry> files)
{
    if (files.empty())
        return;
    auto shared = std::make_shared<const std::vector<Entry>>(std::move(files));
    std::vector<Batch> batches;
    std::uint64_t batchBytes = 0;
    for (std::size_t i = 0; i < shared->size(); ++i) {
        const std::uint64_t size = (*shared)[i].size;
        if (batches.empty() || batches.back().end - batches.back().begin >= BatchFiles || batchBytes + size > BatchBytes) {
            batches.push_back({pair, shared, i, i});
            batchBytes = 0;
        }
        ++batches.back().end;
        batchBytes += size;
    }
    for (Batch &b : batches) {
        Batch own;
        {
            std::lock_guard guard(lock_);
            if (threads_ > 1 && queue_.size() < MaxQueued) {
                queue_.push_back(std::move(b));
                wake_.notify_one();
                continue;
            }
            queue_.push_back(std::move(b));
            own = std::move(queue_.front());
            queue_.pop_front();
        }
        copyBatch(own);
        checkStop(stop_);
    }
}

bool TreeCopy::skipped(HANDLE folder) const
{
    FileId id;
    return idOf(folder, id) && std::find(skip_.begin(), skip_.end(), id) != skip_.end();
}

// Copies a folder whose two sides are open and whose source was listed: links here, files on the
// pool, then each subfolder in turn.
void TreeCopy::walk(const std::shared_ptr<FolderPair> &pair, Listing listing)
{
    for (const Entry &link : listing.links) {
        checkStop(stop_);
        copyLink(*pair, link);
    }
    queueFiles(pair, std::move(listing.files));
    for (const Entry &sub : listing.folders) {
        checkStop(stop_);
        auto child = std::make_shared<FolderPair>();
        child->parent = pair;
        child->fromPath = join(pair->fromPath, sub.name);
        child->toPath = join(pair->toPath, sub.name);
        child->from = openSourceFolder(child->fromPath);
        // The destination, and every folder made for it, is left out wherever it lies inside
        // the source.
        if (skipped(child->from.get()))
            continue;
        bool made = false;
        Handle to = openDestinationFolder(child->toPath, made);
        folders_.push_back({std::move(to), child->toPath, sub.attributes, sub.access, sub.write});
        walk(child, listFolder(child->fromPath));
    }
}

void TreeCopy::run()
{
    auto root = std::make_shared<FolderPair>();
    root->fromPath = source_;
    root->toPath = destination_;
    // The folder the user chose to copy: links on its way and a link it is are followed.
    root->from = Handle(::CreateFileW(source_.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      SharePinned, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!root->from.valid())
        fail("Cannot read the folder", source_);
    Kind sourceKind;
    FileId sourceId;
    BY_HANDLE_FILE_INFORMATION sourceInfo{};
    if (!kindOf(root->from.get(), sourceKind) || !idOf(root->from.get(), sourceId)
        || !::GetFileInformationByHandle(root->from.get(), &sourceInfo))
        fail("Cannot read the folder", source_);
    if (!sourceKind.folder())
        fail("Not a folder:", source_, ERROR_DIRECTORY);

    // The destination itself: a folder, or missing, or a link that the folder will replace.
    {
        Standing dest = standingAt(destination_);
        if (dest.exists && !dest.kind.link()) {
            if (!dest.kind.folder())
                fail("The destination is not a folder:", destination_, ERROR_DIRECTORY);
            FileId id;
            if (idOf(dest.handle.get(), id)) {
                if (id == sourceId)
                    fail("The destination is the source itself:", destination_, ERROR_INVALID_PARAMETER);
                skip_.push_back(id);
            }
        }
    }

    std::vector<std::thread> pool;
    try {
        pool.reserve(threads_ - 1);
        for (unsigned i = 1; i < threads_; ++i)
            pool.emplace_back([this] { work(); });
    } catch (const std::system_error &e) {
        const int error = e.code().value() ? e.code().value() : int(ERROR_NOT_ENOUGH_MEMORY);
        failed(std::make_exception_ptr(CopyError(std::string("Cannot start the copy's threads: ") + e.what(),
                                                 fs::path(shown(destination_)), error)));
    }

    // The source is taken as it stands now: its top folder is listed before the destination is
    // made, and every folder made for the destination is left out of the rest.
    try {
        checkStop(stop_);
        Listing listing = listFolder(source_);
        const auto [parent, name] = split(destination_);
        bool made = false;
        Handle to;
        if (name.empty()) {
            to = Handle(::CreateFileW(destination_.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                      ShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            if (!to.valid())
                fail("Cannot open the folder", destination_);
        } else {
            makeFolders(parent, skip_);
            to = openDestinationFolder(destination_, made);
        }
        FileId id;
        if (!idOf(to.get(), id))
            fail("Cannot open the folder", destination_);
        if (id == sourceId)
            fail("The destination is the source itself:", destination_, ERROR_INVALID_PARAMETER);
        skip_.push_back(id);
        folders_.push_back({std::move(to), destination_, sourceInfo.dwFileAttributes, sourceInfo.ftLastAccessTime,
                            sourceInfo.ftLastWriteTime});
        walk(root, std::move(listing));
    } catch (const Stopped &) {
    } catch (...) {
        failed(std::current_exception());
    }
    {
        std::lock_guard guard(lock_);
        listed_ = true;
        wake_.notify_all();
    }
    work();
    for (auto &t : pool)
        t.join();

    // Folder times and attributes last, deepest first (each folder comes after the one holding
    // it): writing into a folder would change its time. Also after a failure; the first error is
    // kept.
    std::exception_ptr error = firstError_;
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
        Kind kind;
        if (!kindOf(folder->handle.get(), kind)
            || !setBasic(folder->handle.get(), &folder->access, &folder->write, mergedAttributes(kind.attributes, folder->attributes))) {
            const DWORD code = ::GetLastError();
            if (!error)
                error = std::make_exception_ptr(CopyError("Cannot set the time of " + utf8(shown(folder->path)) + ": " + systemMessage(code),
                                                          fs::path(shown(folder->path)), int(code)));
        }
    }
    if (error)
        std::rethrow_exception(error);
}

} // namespace

CopyEngine::CopyEngine(unsigned threads)
    : threads_(threads ? threads : std::max(4u, std::thread::hardware_concurrency()))
{
}

void CopyEngine::copyTree(const fs::path &source, const fs::path &destination) const
{
    TreeCopy(longPath(source), longPath(destination), threads_).run();
}

#pragma once
// What the copy engine asks of each platform's file system: the primitives beneath the one walk,
// queue and order of steps in copyengine.cpp. Each is defined in copyengine_unix.cpp or
// copyengine_win.cpp; nothing in copyengine.cpp names a platform call.

#include "copyengine.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/types.h>
#include <time.h>
#endif

namespace copyengine {

// A name as the platform keeps it: bytes on Linux, UTF-16 on Windows.
using Name = std::filesystem::path::string_type;
using Char = Name::value_type;
inline constexpr Char Separator = std::filesystem::path::preferred_separator;

// An ASCII text as a name of either kind.
Name nameOf(const char *ascii);
// A name folded so that any two names that a file system ignoring case (FAT, exFAT, NTFS) takes
// for one fold alike; a few more fold alike too, which is safe where the fold only decides what
// is looked at.
Name foldedName(const Name &name);

// A file or folder, told apart from every other on the machine.
struct FileId
{
    std::uint64_t volume = 0, index = 0;
    std::uint64_t high = 0; // the upper half of a 128-bit file id (ReFS); 0 elsewhere
    friend bool operator==(const FileId &, const FileId &) = default;
};

// An open file or folder, closed with its owner.
class Handle
{
public:
#ifdef _WIN32
    using Native = HANDLE;
    static inline const Native None = INVALID_HANDLE_VALUE;
    bool valid() const { return h_ != None && h_ != nullptr; }
#else
    using Native = int;
    static constexpr Native None = -1;
    bool valid() const { return h_ >= 0; }
#endif
    Handle() = default;
    explicit Handle(Native h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    Handle(Handle &&other) noexcept : h_(other.release()) {}
    Handle &operator=(Handle &&other) noexcept
    {
        if (this != &other) {
            reset();
            h_ = other.release();
        }
        return *this;
    }
    Native get() const { return h_; }
    Native release()
    {
        const Native h = h_;
        h_ = None;
        return h;
    }
    void reset();
    // Closes, telling whether the system took the close without an error (a late write error).
    bool close();

private:
    Native h_ = None;
};

// What the copy carries from a source entry to its copy.
struct Metadata
{
#ifdef _WIN32
    DWORD attributes = 0;
    FILETIME access{}, write{};
#else
    mode_t mode = 0;
    timespec times[2]{}; // access, modification
#endif
};

enum class Kind { File, Link, Folder };

// One entry of a source folder, as it stood when the folder was listed.
struct Entry
{
    Name name;
    Kind kind;
    std::uint64_t size;
    Metadata meta;
};

struct Listing
{
    std::vector<Entry> files, links, folders;
};

// A path for error texts, built only when one is needed: each folder names its parent, so a deep
// tree holds every name once instead of a whole path per folder.
struct PathNode
{
    std::shared_ptr<const PathNode> parent;
    Name name;
};
using PathRef = std::shared_ptr<const PathNode>;

PathRef childPath(const PathRef &parent, const Name &name);
Name pathOf(const PathRef &folder, const Name &name = {});
Name join(const Name &base, const Name &name);

// A file named by its folder and its name: the path is built only when it is needed.
struct Where
{
    const PathRef &folder;
    const Name &name;
    Name operator()() const { return pathOf(folder, name); }
};

// The platform's error code of the last failed call (errno, GetLastError()).
int lastError();
// What the copy itself finds wrong, beside the errors the system reports. Each has a code of the
// platform's own kind (errno on Linux, a Win32 code on Windows), so that CopyError::errorNumber()
// and the system's text for it name the same thing.
enum class Condition {
    NotAFolder,   // the destination, or what stands where a folder goes, is something else
    FolderInTheWay, // a folder stands where a file or link goes
    SameFile,     // a file copied onto itself, the destination the source itself
    NamesAlike,   // two names of the source are one name in the destination
    Replaced,     // a folder was swapped for another during the copy
    NoThreads,    // the copy's threads cannot be started
};
// The platform's code for a condition.
int errorOf(Condition condition);
// The system's text for an error code, without a final full stop.
std::string errorText(int error);
// A path as the user knows it, in UTF-8 (without Windows' long-path prefix).
std::string shownPath(const Name &path);
[[noreturn]] void fail(const std::string &what, const Name &path, int error = lastError());
[[noreturn]] void fail(const std::string &what, const Name &path, Condition condition);

// Thrown inside a thread whose copy was stopped by another thread's failure.
struct Stopped
{
};

inline void checkStop(const std::atomic<bool> &stop)
{
    if (stop.load(std::memory_order_relaxed))
        throw Stopped();
}

// A folder, open, with the path it was reached by.
struct Folder
{
    Handle handle;
    PathRef path;
};

// How many more files and folders the process may open: its limit, first raised as far as the
// system lets it, less those open already.
std::size_t openFilesAvailable();

// What the whole copy needs to know of the process and the system, found once.
struct Context;
std::shared_ptr<const Context> makeContext();

// The primitives. Each fails with CopyError; "folder" is always open, names are single names in it.

// A path as the user gave it, in the form the primitives take, without "." steps or a separator
// at the end.
Name cleanPath(const std::filesystem::path &path);
// The same folder open a second time.
Folder duplicate(const Folder &folder);

// The folder the user chose to copy, opened through links on its way; its identity.
Folder openSource(const Name &path);
// A folder found inside a tree, opened by name in its open parent, never through a link (one
// swapped for a link since it was listed is refused).
Folder openChild(const Folder &parent, const Name &name);
FileId idOf(const Folder &folder);
// The source folder's own metadata, for its copy.
Metadata metadataOf(const Folder &folder);
// Whether the folder is the root of its volume (a disc, a stick, a partition).
bool isVolumeRoot(const Folder &folder);
// Whether the file system of a folder takes a name of it, in other case, for the same entry.
bool ignoresCase(const Folder &folder, const Name &name);
// Lists a source folder: files, links and folders; what is none of these (sockets, fifos,
// devices) is left out.
Listing list(const Folder &folder);
// Every name a folder holds, "." and ".." left out; a folder that cannot be read is a failure.
std::vector<Name> namesIn(const Folder &folder);

// What stands at a path of the destination, looked at without following a link.
struct Standing
{
    bool exists = false, folder = false, link = false;
    FileId id;
};
Standing standingAtPath(const Name &path);

// The destination folder the user chose: the folders missing on its way are made (their
// identities added to made) and followed where they are links, as the user's own; the last is
// made or opened as openDestinationFolder does. A root is only opened.
Folder openDestination(const Context &context, const Name &path, std::vector<FileId> &made, bool &ours, bool &madeNow);
// Opens the folder of the given name in an open folder of the destination, making it where it is
// missing; a link standing there is replaced by the folder, never followed. "ours" tells whether
// its metadata is the copy's to set; "madeNow" whether the copy made it.
Folder openDestinationFolder(const Context &context, const Folder &parent, const Name &name, bool &ours, bool &madeNow);
// Opens again, by name in its open parent, a folder that was closed to spare handles, and only
// if it is still the same folder.
Folder openAgain(const Folder &parent, const Name &name, FileId id, const PathRef &path);

// Sets a folder's own metadata at the end of the copy. The root of a volume gives its copy no
// attributes that would hide it.
void settleFolder(const Context &context, const Folder &folder, const Metadata &meta, bool fromVolumeRoot);

// How what the copy writes on a file system is put on the disk.
enum class Durability {
    // The whole file system at once; the replacements of a folder wait under their temporary
    // names for one sync of the volume before they are renamed.
    Volume,
    // Each file and each folder by itself: on Windows, and on Linux where a sync of the whole file
    // system does not reach the driver (FUSE: ntfs-3g, exfat-fuse, fusefat).
    FileByFile,
};
struct VolumeTraits
{
    Durability durability;
    // The file system has no journal of its own changes (an ext4 made without one, FAT, exFAT,
    // FUSE drivers): a replaced file's release may reach the disk before the folder's new entry
    // does, so the old file keeps a second name until the folder's entries are on the disk.
    bool keepReplaced;
};
VolumeTraits traitsOf(const Folder &folder);
// The nearest folder that stands on the way to a path (the path itself where it is a folder),
// opened before the copy writes anything there: Linux reports a write-back error to a sync of
// the file system only through a descriptor opened before it. An invalid handle where the
// platform never syncs whole volumes.
Folder watchVolumeOf(const Name &path);

// The process that made a temporary file, and whether it still runs.
unsigned long processId();
bool processRuns(unsigned long id);
// Removes a file or link left in a folder by a copy that was killed, where it is this user's and
// neither a folder nor anything else.
void removeLeftover(const Context &context, const Folder &folder, const Name &name);

// One file's copy, step by step (copyengine.cpp keeps their order).
struct SourceFile
{
    Handle handle;
    FileId id;
    std::uint64_t size; // as it is now
    bool sparse;
};
SourceFile openSourceFile(const Folder &folder, const Entry &entry);
// What stands at a name of a destination folder, without following a link; extra holds what the
// platform needs to replace it.
struct Target
{
    bool exists = false, folder = false, link = false;
    FileId id;
    std::shared_ptr<void> extra;
};
Target targetAt(const Folder &folder, const Name &name);
// The file of an earlier copy at a name, open for reading, where it may already be the copy of a
// source file with this metadata and size: a file with no other name, of this user's where owners
// are kept, whose size, time of last change and kept permissions or attributes are the entry's.
// An invalid handle otherwise, or where it cannot be read.
Handle openEarlierCopy(const Context &context, const Folder &folder, const Name &name, const Target &old,
                       const Metadata &meta, std::uint64_t size);
// Reads size bytes at an offset, leaving the handle's own position as it was; false on an error
// or where the file ends first.
bool readAt(Handle &file, std::uint64_t offset, char *into, std::size_t size);
// Creates a new file; an invalid handle where the name may be taken, with lastError() telling
// why the system refused it.
Handle createFile(const Context &context, const Folder &folder, const Name &name, const Metadata &meta);
// The new content of a file that is already there, beside it: where the file system allows, a
// file without a name (temporary left empty), which a copy killed meanwhile leaves nothing of.
Handle makeReplacement(const Context &context, const Folder &folder, const Metadata &meta, Name &temporary);
// Moves the bytes of a file as it stood when the tree was listed (up to the listed size where it
// has grown since, to its end where it shrank); holes stay holes.
void moveData(SourceFile &from, Handle &to, const Entry &entry, const Where &path, const std::atomic<bool> &stop);
void setMetadata(const Context &context, Handle &file, const Metadata &meta, const Where &path);
// Puts a file's data on the disk, where its file system is synced file by file.
void putOnDisk(Handle &file, const Where &path);
// Puts on the disk everything written so far on the volume of an open folder.
void putVolumeOnDisk(const Folder &folder);
// Puts a folder's own changes on the disk: the names made, renamed and removed in it, and its
// times and permissions or attributes.
void putFolderOnDisk(const Folder &folder);
// Gives a new content without a name a temporary name of its own in the folder.
void nameReplacement(Handle &file, const Folder &folder, Name &temporary, const Where &path);
// Puts the temporary file in the place of what stands at the name, in one step.
void replace(const Folder &folder, const Name &temporary, const Name &name, Target &old, const Where &path);
// Gives the file at a name a second, temporary name of this process in its folder; false where the
// file system has no hard links.
bool keepAside(const Folder &folder, const Name &name, Name &kept);
// Removes a name that a file was kept under.
void removeKept(const Folder &folder, const Name &kept);
// Makes the mark of an unfinished copy in a folder, where it is missing, and puts it on the disk
// with the folder's entry for it; tells whether it was there already.
bool markUnfinished(const Context &context, const Folder &folder, const Name &name);
// Removes that mark.
void removeMark(const Folder &folder, const Name &name);

// Takes away what a failed copy of one file wrote: the file made under name, or the temporary.
void discard(const Folder &folder, const Name &name, Handle &file);

// Copies a link as a link; one that replaces something is made beside it and renamed over it.
void copyLink(const Context &context, const Folder &from, const Folder &to, const Entry &entry);

// A temporary name of this process.
Name temporaryName();

} // namespace copyengine

#pragma once
// Copies a folder tree into another folder, the way the installer needs it, with no widgets:
// recursive; files of the same name replaced; files only in the destination kept; missing folders
// created; times kept, and permission bits (Linux) or the read-only, hidden and archive attributes
// (Windows); symbolic links copied as links, never followed (on Windows junctions too, and a
// symbolic link only where this user may make one; otherwise it is left out); sockets, fifos and
// device files skipped (Linux); the first error stops the copy on every thread. The source is read
// as it stands when the copy starts, and a destination that lies inside it is left out, so nothing
// is ever copied into itself. A source that is the root of a volume (a disc, a stick, a partition)
// is copied without the volume's own housekeeping folders at that root (lost+found, .Trash-*,
// System Volume Information, $RECYCLE.BIN and their kin), and its copy is never hidden (Windows).
//
// Both trees are walked through open folders, name by name, never through a link: a link standing
// in the destination where a folder goes is replaced by the folder, and nothing outside the
// destination is written, changed or followed. A file of an earlier copy that is already the exact
// copy (the same bytes, size, time of last change and kept permissions or attributes, and no other
// name; the time and permissions as far as the destination holds them) is left as it is. Any other file or link that is already there is replaced whole or not at
// all (the new one is made apart, put on the disk, and renamed over it), whatever its permissions,
// also across a power cut; on Linux the new files of a folder are put on the disk together, with
// one sync of the volume for every thread waiting, unless the file system (an ext4 with its
// journal) writes a renamed file's data first itself. On Linux a folder of this user's own is given write
// permission for the copy, a folder of another user keeps its mode and time. What a copy killed
// part-way left behind is removed by the next one. Holes of sparse files stay holes where the
// destination can hold them. File data moves on several threads, a folder's files at a time (on
// Linux in the kernel: copy_file_range, then sendfile, then read and write); a tree of any depth is
// copied with a few dozen folders open, fewer where the process may open few files (on Linux its
// soft limit is first raised to the hard one). A copy counts as made only once it is on the disk
// (see CopiedTree): until then its destination is marked as unfinished, and a copy that finds that
// mark trusts nothing of what an earlier one left there.
//
// What the destination's file system cannot store (modes on FAT, times to the nanosecond) is not
// a failure; what it cannot hold at all is: a file too big for it, a name it refuses, a link where
// it has none (Linux), and two names of the source that it takes for one (FAT, exFAT and NTFS
// ignore case).

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace copyengine {
struct Written;
}

class CopyError : public std::runtime_error
{
public:
    CopyError(const std::string &what, std::filesystem::path path, int error)
        : std::runtime_error(what), path_(std::move(path)), errno_(error) {}
    const std::filesystem::path &path() const { return path_; }
    // errno on Linux, the system's error code (GetLastError) on Windows.
    int errorNumber() const { return errno_; }

private:
    std::filesystem::path path_;
    int errno_;
};

// A copy made, until what it wrote is on the disk. Dropped without putOnDisk, it leaves its
// destination marked as unfinished.
class CopiedTree
{
public:
    CopiedTree(CopiedTree &&) noexcept;
    CopiedTree &operator=(CopiedTree &&) noexcept;
    ~CopiedTree();

    // Puts on the disk everything the copy wrote, and what was changed since in the destination's
    // own folder (the installer's removals): every file system the copy wrote to, a volume mounted
    // inside the destination too, with the write errors of each since before the copy first wrote
    // there (Linux); each file and folder by itself where a sync of the whole file system does not
    // reach the driver (FUSE) and on Windows. Only then is the mark of an unfinished copy taken
    // away. Throws CopyError where the disk refused any of it. Afterwards nothing of the
    // destination is held open, whatever the outcome.
    void putOnDisk();

private:
    friend class CopyEngine;
    explicit CopiedTree(std::unique_ptr<copyengine::Written> written);
    std::unique_ptr<copyengine::Written> written_;
};

class CopyEngine
{
public:
    // threads = 0 lets the engine choose, at least the number of cores: file creation and the
    // replacing of files wait in the file system often enough that more threads than cores keep
    // the cores busy.
    explicit CopyEngine(unsigned threads = 0);

    // Copies and puts the copy on the disk. Throws CopyError at the first failure; what was copied
    // until then stays.
    void copyTree(const std::filesystem::path &source, const std::filesystem::path &destination) const;
    // The copy alone, for a caller that changes the destination further before it is put on the
    // disk.
    CopiedTree copy(const std::filesystem::path &source, const std::filesystem::path &destination) const;

private:
    unsigned threads_;
};

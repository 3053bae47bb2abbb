// The copy engine's file-system primitives on Linux: everything is reached by name from open
// folder descriptors (openat and its kin), never through a link; file data moves in the kernel
// (copy_file_range, then sendfile, then read and write where a file system refuses).

#include "copyengine_p.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace copyengine {

void Handle::reset()
{
    if (h_ >= 0)
        ::close(h_);
    h_ = -1;
}

bool Handle::close()
{
    return h_ < 0 || ::close(release()) == 0;
}

int lastError()
{
    return errno;
}

int errorOf(Condition condition)
{
    switch (condition) {
    case Condition::NotAFolder:
        return ENOTDIR;
    case Condition::FolderInTheWay:
        return EISDIR;
    case Condition::SameFile:
        return EINVAL;
    case Condition::NamesAlike:
        return EEXIST;
    case Condition::Replaced:
        return ESTALE;
    case Condition::NoThreads:
        return EAGAIN;
    }
    return EINVAL;
}

std::string errorText(int error)
{
    return std::strerror(error);
}

std::string shownPath(const Name &path)
{
    return path;
}

Name cleanPath(const fs::path &path)
{
    std::string clean = path.lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/')
        clean.pop_back();
    return clean.empty() ? std::string(".") : clean;
}

// What a volume of the destination holds of a file's metadata.
struct Holds
{
    std::int64_t timeStep = 1; // in nanoseconds, of the time of last change
    bool modes = true;         // the permission bits as they are set
};

struct Context
{
    int umask;      // the process's file creation mask, or -1 where it cannot be told
    bool anonymous; // files without a name can be linked in (/proc/self/fd is there)
    uid_t user;
    // Found once for each volume, when a file of an earlier copy is first looked at there.
    mutable std::mutex holdsLock;
    mutable std::map<dev_t, Holds> holds;
};

namespace {

// What a file system cannot store is not a failure of the copy: FAT keeps no modes (the kernel's
// refuses them, FAT through FUSE has no chmod at all) and some keep no times.
bool cannotStore(int error)
{
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

// The process's file creation mask, or -1 when it cannot be read without changing it.
int currentUmask()
{
    Handle fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return -1;
    char buffer[4096];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return -1;
    buffer[n] = '\0';
    const char *line = std::strstr(buffer, "\nUmask:");
    if (!line)
        return -1;
    return int(std::strtol(line + 7, nullptr, 8));
}

} // namespace

// The soft limit goes up to the hard one (which a shell's "ulimit -n" may have set low as well);
// one without end goes as far as the kernel's own ceiling.
std::size_t openFilesAvailable()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        for (const rlim_t wanted : {limit.rlim_max, rlim_t(1) << 20}) {
            rlimit raised{std::min(wanted, limit.rlim_max), limit.rlim_max};
            if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                limit = raised;
                break;
            }
        }
    }
    std::size_t open = 0;
    if (DIR *fds = ::opendir("/proc/self/fd")) {
        while (const dirent *e = ::readdir(fds))
            open += e->d_name[0] != '.';
        ::closedir(fds);
    } else {
        open = 16; // most programs hold no more at the start of a copy
    }
    const rlim_t usable = std::min<rlim_t>(limit.rlim_cur, rlim_t(1) << 20);
    return usable > open ? std::size_t(usable - open) : 0;
}

std::shared_ptr<const Context> makeContext()
{
    return std::shared_ptr<const Context>(new Context{currentUmask(), ::access("/proc/self/fd", X_OK) == 0, ::geteuid(), {}, {}});
}

FileId idOf(const Folder &folder)
{
    struct stat st;
    if (::fstat(folder.handle.get(), &st) != 0)
        fail("Cannot open the folder", pathOf(folder.path));
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

Folder duplicate(const Folder &folder)
{
    Handle fd(::fcntl(folder.handle.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd.valid())
        fail("Cannot open the folder", pathOf(folder.path));
    return {std::move(fd), folder.path};
}

Folder openSource(const Name &path)
{
    Handle fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        fail(errno == ENOTDIR ? "Not a folder:" : "Cannot read the folder", path);
    return {std::move(fd), childPath(nullptr, path)};
}

Folder openChild(const Folder &parent, const Name &name)
{
    const PathRef path = childPath(parent.path, name);
    Handle fd(::openat(parent.handle.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        fail("Cannot read the folder", pathOf(path));
    return {std::move(fd), path};
}

Folder openAgain(const Folder &parent, const Name &name, FileId id, const PathRef &path)
{
    Handle fd(::openat(parent.handle.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        fail("Cannot open the folder", pathOf(path));
    Folder folder{std::move(fd), path};
    if (!(idOf(folder) == id))
        fail("The folder was replaced during the copy:", pathOf(path), Condition::Replaced);
    return folder;
}

Metadata metadataOf(const Folder &folder)
{
    struct stat st;
    if (::fstat(folder.handle.get(), &st) != 0)
        fail("Cannot read the folder", pathOf(folder.path));
    return {st.st_mode, {st.st_atim, st.st_mtim}};
}

// A volume's root is the top of a mount (its parent lies in another mount, or it is its own
// parent, "/") whose root in /proc/self/mountinfo is "/": the top of the file system as its device
// holds it. A btrfs subvolume has a device number of its own but is a folder of its volume, and a
// bind mount of a folder, or a mount of a subvolume, starts below that top. A kernel that does not
// tell mounts apart (before 5.8) leaves the device numbers to tell.
bool isVolumeRoot(const Folder &folder)
{
    constexpr unsigned Wanted = STATX_INO | STATX_MNT_ID;
    struct statx self{}, parent{};
    if (::statx(folder.handle.get(), "", AT_EMPTY_PATH, Wanted, &self) != 0
        || ::statx(folder.handle.get(), "..", 0, Wanted, &parent) != 0)
        return false;
    const bool sameDevice = self.stx_dev_major == parent.stx_dev_major && self.stx_dev_minor == parent.stx_dev_minor;
    const bool itsOwnParent = sameDevice && self.stx_ino == parent.stx_ino;
    if (!(self.stx_mask & parent.stx_mask & STATX_MNT_ID))
        return !sameDevice || itsOwnParent;
    if (self.stx_mnt_id == parent.stx_mnt_id && !itsOwnParent)
        return false;
    std::ifstream mounts("/proc/self/mountinfo");
    const std::string id = std::to_string(self.stx_mnt_id);
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string mount, above, numbers, root;
        fields >> mount >> above >> numbers >> root;
        if (mount == id)
            return root == "/";
    }
    return false;
}

namespace {

// The folder, open a second time to be read name by name.
DIR *openListing(const Folder &folder)
{
    const int fd = ::openat(folder.handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        fail("Cannot read the folder", pathOf(folder.path), error);
    }
    return dir;
}

} // namespace

// Tried on the folder itself: the name with its ASCII letters in the other case is found, and is
// not a name of its own there. Inode numbers cannot tell, since a FUSE file system may number each
// name it is asked for anew.
bool ignoresCase(const Folder &folder, const Name &name)
{
    Name other = name;
    for (char &c : other)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            c = char(c ^ 0x20);
    struct stat st;
    if (other == name || ::fstatat(folder.handle.get(), other.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const std::vector<Name> names = namesIn(folder);
    return std::find(names.begin(), names.end(), other) == names.end();
}

Listing list(const Folder &folder)
{
    Listing out;
    DIR *dir = openListing(folder);
    const int dfd = ::dirfd(dir);
    errno = 0;
    while (dirent *e = ::readdir(dir)) {
        const char *name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        struct stat st;
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            ::closedir(dir);
            fail("Cannot read", pathOf(folder.path, name), error);
        }
        const Metadata meta{st.st_mode, {st.st_atim, st.st_mtim}};
        const std::uint64_t size = st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
        if (S_ISDIR(st.st_mode))
            out.folders.push_back({name, Kind::Folder, size, meta});
        else if (S_ISREG(st.st_mode))
            out.files.push_back({name, Kind::File, size, meta});
        else if (S_ISLNK(st.st_mode))
            out.links.push_back({name, Kind::Link, size, meta});
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0)
        fail("Cannot read the folder", pathOf(folder.path), readError);
    return out;
}

std::vector<Name> namesIn(const Folder &folder)
{
    std::vector<Name> names;
    DIR *dir = openListing(folder);
    errno = 0;
    while (dirent *e = ::readdir(dir)) {
        const char *name = e->d_name;
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
            names.emplace_back(name);
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0)
        fail("Cannot read the folder", pathOf(folder.path), readError);
    return names;
}

Standing standingAtPath(const Name &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    return {true, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)}};
}

namespace {

// Makes the missing folders of a path, outermost first, and tells which it made. This is the
// folder the user chose: links on its way are the user's own and are followed.
void makeFolders(const fs::path &path, std::vector<FileId> &made)
{
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) == 0)
        return;
    if (path.has_parent_path() && path.parent_path() != path)
        makeFolders(path.parent_path(), made);
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        fail("Cannot create the folder", path.string());
    if (::stat(path.c_str(), &st) != 0)
        fail("Cannot create the folder", path.string());
    if (!S_ISDIR(st.st_mode))
        fail("Cannot create the folder", path.string(), Condition::NotAFolder);
    made.push_back({std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)});
}

} // namespace

Folder openDestinationFolder(const Context &context, const Folder &parentFolder, const Name &name, bool &ours, bool &made)
{
    const int parent = parentFolder.handle.get();
    const PathRef at = childPath(parentFolder.path, name);
    auto path = [&] { return pathOf(at); };
    made = ::mkdirat(parent, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST)
        fail("Cannot create the folder", path());
    ours = made;
    Handle fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && !made && (errno == ENOTDIR || errno == ELOOP)) {
        const int error = errno;
        struct stat st;
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail("Cannot create the folder", path());
        if (!S_ISLNK(st.st_mode))
            fail("Cannot create the folder", path(), error == ELOOP ? ENOTDIR : error);
        if (::unlinkat(parent, name.c_str(), 0) != 0)
            fail("Cannot replace", path());
        if (::mkdirat(parent, name.c_str(), 0700) != 0)
            fail("Cannot create the folder", path());
        made = ours = true;
        fd = Handle(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.valid())
        fail("Cannot open the folder", path());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        fail("Cannot open the folder", path());
    // A folder of this user's own is given write permission for the copy; a folder of another
    // user keeps its mode and time.
    ours = made || st.st_uid == context.user;
    if (!made && ours && (st.st_mode & 0700) != 0700 && ::fchmod(fd.get(), (st.st_mode | 0700) & 07777) != 0
        && !cannotStore(errno))
        fail("Cannot set the permissions of", path());
    return {std::move(fd), at};
}

Folder openDestination(const Context &context, const Name &destination, std::vector<FileId> &made, bool &ours, bool &madeNow)
{
    const fs::path path(destination);
    const fs::path parentPath = path.parent_path();
    const std::string name = path.filename().string();
    madeNow = false;
    if (name.empty() || name == "." || name == "..") {
        // A root or a relative step: nothing to make, nothing to replace.
        Handle fd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid())
            fail("Cannot open the folder", destination);
        struct stat st;
        ours = ::fstat(fd.get(), &st) == 0 && st.st_uid == context.user;
        return {std::move(fd), childPath(nullptr, destination)};
    }
    makeFolders(parentPath, made);
    const std::string parentName = parentPath.empty() ? std::string(".") : parentPath.string();
    Handle parent(::open(parentName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        fail("Cannot open the folder", parentName);
    Folder top = openDestinationFolder(context, Folder{std::move(parent), nullptr}, name, ours, madeNow);
    top.path = childPath(nullptr, destination);
    return top;
}

void settleFolder(const Context &, const Folder &folder, const Metadata &meta, bool)
{
    if (::fchmod(folder.handle.get(), meta.mode & 07777) != 0 && !cannotStore(errno))
        fail("Cannot set the permissions of", pathOf(folder.path));
    if (::futimens(folder.handle.get(), meta.times) != 0 && !cannotStore(errno))
        fail("Cannot set the time of", pathOf(folder.path));
}

// Whether an ext4 has its journal, which keeps a folder's new entry and the old file's release
// together. The kernel lists each journal in /proc/fs/jbd2 by its device's own name (the one
// /sys/dev/block gives for the device's numbers) and a dash; an ext4 made without a journal has
// none there.
bool hasJournal(dev_t device)
{
    const std::string link = "/sys/dev/block/" + std::to_string(major(device)) + ':' + std::to_string(minor(device));
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    const char *slash = std::strrchr(target, '/');
    const std::string prefix = std::string(slash ? slash + 1 : target) + '-';
    DIR *journals = ::opendir("/proc/fs/jbd2");
    if (!journals)
        return false;
    bool found = false;
    while (const dirent *e = ::readdir(journals))
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            found = true;
    ::closedir(journals);
    return found;
}

// An ext4's journal keeps the folder's new entry and the old file's release together, but it does
// not hold a rename back until the renamed file's data is on the disk: auto_da_alloc only starts
// that data's writeback. An ext4 without a journal orders nothing, and ext2 and ext3 share its
// magic number. xfs and btrfs keep their changes of folders together in their logs; a sync of the
// whole file system reaches them, as it does every file system of the kernel's own, but not a FUSE
// driver, which sees only the syncs of each file and folder. Where nothing can be told, the copy
// takes the careful way.
VolumeTraits traitsOf(const Folder &open)
{
    constexpr long Ext4 = 0xEF53, Xfs = 0x58465342, Btrfs = 0x9123683E, Tmpfs = 0x01021994, Ramfs = 0x858458f6,
                   Fuse = 0x65735546;
    struct statfs fsInfo;
    struct stat st;
    if (::fstatfs(open.handle.get(), &fsInfo) != 0 || ::fstat(open.handle.get(), &st) != 0)
        return {Durability::Volume, true};
    switch (fsInfo.f_type) {
    case Fuse:
        return {Durability::FileByFile, true};
    case Ext4:
        // Recorded block by block, a rename's commit reached the disk before the renamed file's
        // data (the file its new size, all zeros): the new files wait for the sync here too.
        return {Durability::Volume, !hasJournal(st.st_dev)};
    case Xfs:
    case Btrfs:
    case Tmpfs:
    case Ramfs:
        return {Durability::Volume, false};
    default:
        return {Durability::Volume, true};
    }
}

Folder watchVolumeOf(const Name &path)
{
    fs::path at(path);
    Handle fd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    while (!fd.valid() && at.has_relative_path() && at != at.parent_path()) {
        at = at.parent_path();
        fd = Handle(::open(at.empty() ? "." : at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd.valid())
        fail("Cannot open the folder", at.empty() ? Name(".") : at.string());
    return {std::move(fd), childPath(nullptr, at.empty() ? Name(".") : at.string())};
}

unsigned long processId()
{
    return static_cast<unsigned long>(::getpid());
}

bool processRuns(unsigned long id)
{
    return id > 0x3fffffff || ::kill(pid_t(id), 0) == 0 || errno != ESRCH;
}

void removeLeftover(const Context &context, const Folder &folder, const Name &name)
{
    struct stat st;
    if (::fstatat(folder.handle.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == context.user
        && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        ::unlinkat(folder.handle.get(), name.c_str(), 0);
}

namespace {

// The bytes of a file move in steps of this size, so that a copy stopped by another thread's
// failure ends within one step.
constexpr std::size_t Step = std::size_t(1) << 21;

void writeAll(int out, const char *buffer, std::size_t n, off_t *offset, const Where &path)
{
    for (std::size_t written = 0; written < n;) {
        const ssize_t w = offset ? ::pwrite(out, buffer + written, n - written, *offset + off_t(written))
                                 : ::write(out, buffer + written, n - written);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            fail("Cannot write", path(), w < 0 ? errno : ENOSPC);
        written += std::size_t(w);
    }
    if (offset)
        *offset += off_t(n);
}

// copy_file_range cannot serve these two files (other file systems, a kernel without it): the
// bytes go another way.
bool kernelCannotCopy(int error)
{
    return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL || error == EBADF;
}

// Moves the bytes of a file of the given size between two descriptors, in the kernel where it
// can; returns how many were written. The file is read as it stood when the tree was listed: a
// file that has grown since is copied up to its listed size, one that shrank up to its end.
off_t copyData(int in, int out, off_t size, const Where &path, const std::atomic<bool> &stop)
{
    enum { Range, Sendfile, ReadWrite } way = Range;
    off_t total = 0;
    for (;;) {
        checkStop(stop);
        // A file listed as empty may still have bytes (some file systems report none): read on.
        const std::size_t ask = size > total ? std::size_t(std::min(size - total, off_t(Step))) : Step;
        ssize_t n;
        if (way == Range) {
            n = ::copy_file_range(in, nullptr, out, nullptr, ask, 0);
            if (n < 0 && kernelCannotCopy(errno)) {
                way = Sendfile;
                continue;
            }
        } else if (way == Sendfile) {
            n = ::sendfile(out, in, nullptr, ask);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                way = ReadWrite;
                continue;
            }
        } else {
            char buffer[1 << 16];
            n = ::read(in, buffer, std::min(sizeof buffer, ask));
            if (n > 0)
                writeAll(out, buffer, std::size_t(n), nullptr, path);
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot copy", path());
        }
        if (n == 0)
            return total;
        total += n;
        if (size > 0 && total >= size)
            return total;
    }
}

// Copies the bytes [offset, end) of a file to the same place of another; stops early where the
// source has ended. Returns where it stopped.
off_t copyRange(int in, int out, off_t offset, off_t end, const Where &path, const std::atomic<bool> &stop)
{
    off_t inOffset = offset, outOffset = offset;
    bool kernel = true;
    while (inOffset < end) {
        checkStop(stop);
        const std::size_t ask = std::size_t(std::min(end - inOffset, off_t(Step)));
        ssize_t n;
        if (kernel) {
            n = ::copy_file_range(in, &inOffset, out, &outOffset, ask, 0);
            if (n < 0 && kernelCannotCopy(errno)) {
                kernel = false;
                continue;
            }
        } else {
            char buffer[1 << 16];
            n = ::pread(in, buffer, std::min(sizeof buffer, ask), inOffset);
            if (n > 0) {
                writeAll(out, buffer, std::size_t(n), &outOffset, path);
                inOffset += n;
            }
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot copy", path());
        }
        if (n == 0)
            break;
    }
    return inOffset;
}

// A sparse file: only its data is copied, its holes stay holes. Returns the copy's length: the
// listed size, or the file's end where it shrank since, as for any other file.
off_t copySparse(int in, int out, off_t size, const Where &path, const std::atomic<bool> &stop)
{
    struct stat st;
    if (::fstat(in, &st) != 0)
        fail("Cannot read", path());
    size = std::min(size, st.st_size);
    for (off_t at = 0; at < size;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            // A hole up to the end, which may have come nearer meanwhile.
            if (const off_t end = ::lseek(in, 0, SEEK_END); end >= 0)
                size = std::min(size, std::max(end, at));
            break;
        }
        off_t hole = data < 0 ? size : ::lseek(in, data, SEEK_HOLE);
        if (data < 0)
            data = at; // holes cannot be told here: copy the rest as it is
        if (hole < 0)
            hole = size;
        if (data >= size)
            break;
        const off_t end = std::min(hole, size);
        const off_t reached = copyRange(in, out, data, end, path, stop);
        if (reached < end) {
            size = reached; // shrinking while it is copied
            break;
        }
        at = hole;
    }
    if (::ftruncate(out, size) != 0)
        fail("Cannot write", path());
    return size;
}

// Whether the kernel links a file by its descriptor alone for this process: recent kernels do for
// the process that opened it, older ones only for a process allowed to bypass read and search
// permissions. Otherwise the file is named through /proc, which costs a walk of that path.
std::atomic<bool> linksByDescriptor{true};

// Gives the open file fd a name in the folder.
bool linkOpenFile(int fd, int folder, const char *name)
{
    if (linksByDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL)
            return false;
        linksByDescriptor.store(false, std::memory_order_relaxed);
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives the complete new content, a file without a name, a name of its own beside the old file.
void nameAnonymous(int fd, int folder, std::string &name, const Where &path)
{
    for (int attempt = 0;; ++attempt) {
        name = temporaryName();
        if (linkOpenFile(fd, folder, name.c_str()))
            return;
        if (errno != EEXIST || attempt > 100) {
            name.clear();
            fail("Cannot replace", path());
        }
    }
}

} // namespace

SourceFile openSourceFile(const Folder &folder, const Entry &entry)
{
    const Where from{folder.path, entry.name};
    // Reading the source leaves its access time alone where the file is ours, sparing a write of
    // each source file's inode. Non-blocking, so that a fifo put in the file's place meanwhile
    // is refused instead of stopping the copy forever.
    constexpr int ReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    Handle in(::openat(folder.handle.get(), entry.name.c_str(), ReadFlags | O_NOATIME));
    if (!in.valid() && errno == EPERM)
        in = Handle(::openat(folder.handle.get(), entry.name.c_str(), ReadFlags));
    if (!in.valid())
        fail("Cannot open", from());
    struct stat st;
    if (::fstat(in.get(), &st) != 0)
        fail("Cannot read", from());
    if (!S_ISREG(st.st_mode))
        fail("Cannot open", from(), EINVAL);
    return {std::move(in), {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)}, std::uint64_t(st.st_size),
            st.st_size > 0 && st.st_blocks * 512 < st.st_size};
}

Target targetAt(const Folder &folder, const Name &name)
{
    struct stat st;
    if (::fstatat(folder.handle.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            fail("Cannot read", pathOf(folder.path, name));
        return {};
    }
    return {true, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)}, {}};
}

namespace {

// How far apart two times are, in nanoseconds, up to a few seconds.
std::int64_t distance(const timespec &a, const timespec &b)
{
    constexpr std::int64_t Second = 1000000000;
    const std::int64_t seconds = std::int64_t(a.tv_sec) - std::int64_t(b.tv_sec);
    if (seconds <= -4 || seconds >= 4)
        return 4 * Second;
    const std::int64_t off = seconds * Second + (std::int64_t(a.tv_nsec) - std::int64_t(b.tv_nsec));
    return off < 0 ? -off : off;
}

// What the volume of a destination folder holds, tried on a file of its own that is removed at
// once: a time with nanoseconds set on it comes back to the nanosecond (ext4, btrfs, xfs), to
// 100 ns (NTFS), 10 ms (exFAT), the second (exFAT through FUSE) or 2 s (FAT); modes set on it
// come back, or not at all (FAT, exFAT, NTFS without a user mapping). Where it cannot be tried,
// everything is taken as held.
Holds holdsOf(const Context &context, const Folder &folder, dev_t device)
{
    const std::lock_guard guard(context.holdsLock);
    const auto known = context.holds.find(device);
    if (known != context.holds.end())
        return known->second;
    Holds holds;
    const Name name = temporaryName();
    Handle fd(::openat(folder.handle.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) {
        constexpr std::int64_t Second = 1000000000;
        const timespec times[2] = {{1234567891, 987654321}, {1234567891, 987654321}};
        struct stat st;
        if (::futimens(fd.get(), times) == 0 && ::fstat(fd.get(), &st) == 0) {
            const std::int64_t off = distance(st.st_mtim, times[1]);
            for (const std::int64_t step : {std::int64_t(1), std::int64_t(100), Second / 100, Second, 2 * Second})
                if (off < step) {
                    holds.timeStep = step;
                    break;
                }
        }
        holds.modes = ::fchmod(fd.get(), 0640) == 0 && ::fstat(fd.get(), &st) == 0 && (st.st_mode & 07777) == 0640;
        fd.reset();
        ::unlinkat(folder.handle.get(), name.c_str(), 0);
    }
    context.holds[device] = holds;
    return holds;
}

} // namespace

// The time of last change and the permissions are compared as far as the volume holds them: on a
// stick, the earlier copy's time is the source's cut to what FAT or exFAT keeps, and its mode is
// whatever the medium shows. Its bytes are compared whole all the same.
Handle openEarlierCopy(const Context &context, const Folder &folder, const Name &name, const Target &old,
                       const Metadata &meta, std::uint64_t size)
{
    // Read without touching its access time, which the earlier copy set from the source's.
    constexpr int Flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    Handle fd(::openat(folder.handle.get(), name.c_str(), Flags | O_NOATIME));
    if (!fd.valid() && errno == EPERM)
        fd = Handle(::openat(folder.handle.get(), name.c_str(), Flags));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return {};
    if (!S_ISREG(st.st_mode) || !(FileId{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)} == old.id)
        || st.st_nlink != 1 || st.st_uid != context.user || std::uint64_t(st.st_size) != size)
        return {};
    const Holds holds = holdsOf(context, folder, st.st_dev);
    const bool alike = distance(st.st_mtim, meta.times[1]) < holds.timeStep
                       && (!holds.modes || (st.st_mode & 07777) == (meta.mode & 07777));
    return alike ? std::move(fd) : Handle();
}

bool readAt(Handle &file, std::uint64_t offset, char *into, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::pread(file.get(), into, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    return true;
}

Handle createFile(const Context &, const Folder &folder, const Name &name, const Metadata &meta)
{
    Handle out(::openat(folder.handle.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, meta.mode & 0777));
    if (!out.valid() && errno != EEXIST)
        fail("Cannot create", pathOf(folder.path, name));
    return out;
}

Handle makeReplacement(const Context &context, const Folder &folder, const Metadata &meta, Name &temporary)
{
    temporary.clear();
    if (context.anonymous) {
        Handle fd(::openat(folder.handle.get(), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, meta.mode & 0777));
        if (fd.valid())
            return fd;
    }
    for (int attempt = 0;; ++attempt) {
        temporary = temporaryName();
        Handle fd(::openat(folder.handle.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           meta.mode & 0777));
        if (fd.valid())
            return fd;
        if (errno != EEXIST || attempt > 100) {
            const int error = errno;
            temporary.clear();
            fail("Cannot create", pathOf(folder.path), error);
        }
    }
}

void moveData(SourceFile &from, Handle &to, const Entry &entry, const Where &path, const std::atomic<bool> &stop)
{
    if (from.sparse)
        copySparse(from.handle.get(), to.get(), off_t(entry.size), path, stop);
    else
        copyData(from.handle.get(), to.get(), off_t(entry.size), path, stop);
}

void setMetadata(const Context &context, Handle &file, const Metadata &meta, const Where &path)
{
    const mode_t wanted = meta.mode & 07777;
    const bool needsChmod = context.umask < 0 || wanted != ((meta.mode & 0777) & ~mode_t(context.umask));
    if (needsChmod && ::fchmod(file.get(), wanted) != 0 && !cannotStore(errno))
        fail("Cannot set the permissions of", path());
    if (::futimens(file.get(), meta.times) != 0 && !cannotStore(errno))
        fail("Cannot set the time of", path());
}

void putOnDisk(Handle &file, const Where &path)
{
    if (::fsync(file.get()) != 0 && errno != EINVAL)
        fail("Cannot write", path());
}

void putVolumeOnDisk(const Folder &folder)
{
    // Since Linux 5.8 syncfs also reports the write errors of the volume's files since the folder
    // was opened, which the copy does before it writes anything there.
    if (::syncfs(folder.handle.get()) != 0)
        fail("Cannot write", pathOf(folder.path));
}

void putFolderOnDisk(const Folder &folder)
{
    if (::fsync(folder.handle.get()) != 0)
        fail("Cannot write", pathOf(folder.path));
}

void nameReplacement(Handle &file, const Folder &folder, Name &temporary, const Where &path)
{
    nameAnonymous(file.get(), folder.handle.get(), temporary, path);
}

void replace(const Folder &folder, const Name &temporary, const Name &name, Target &, const Where &path)
{
    if (::renameat(folder.handle.get(), temporary.c_str(), folder.handle.get(), name.c_str()) != 0)
        fail("Cannot replace", path());
}

bool keepAside(const Folder &folder, const Name &name, Name &kept)
{
    for (int attempt = 0;; ++attempt) {
        kept = temporaryName();
        if (::linkat(folder.handle.get(), name.c_str(), folder.handle.get(), kept.c_str(), 0) == 0)
            return true;
        const int error = errno;
        kept.clear();
        if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK)
            return false;
        if (error != EEXIST || attempt > 100)
            fail("Cannot replace", pathOf(folder.path, name), error);
    }
}

void removeKept(const Folder &folder, const Name &kept)
{
    if (::unlinkat(folder.handle.get(), kept.c_str(), 0) != 0 && errno != ENOENT)
        fail("Cannot remove", pathOf(folder.path, kept));
}

bool markUnfinished(const Context &, const Folder &folder, const Name &name)
{
    const PathRef at = folder.path;
    Handle fd(::openat(folder.handle.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        if (errno != EEXIST)
            fail("Cannot create", pathOf(at, name));
        return true;
    }
    const Where where{at, name};
    putOnDisk(fd, where);
    if (!fd.close())
        fail("Cannot write", where());
    putFolderOnDisk(folder);
    return false;
}

void removeMark(const Folder &folder, const Name &name)
{
    const int fd = folder.handle.get();
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT || errno == EISDIR) // a folder is not the mark
        return;
    // A folder of this user's that the copy made read-only, as the source's was, is opened for the
    // removal and then given back its mode.
    struct stat st;
    int error = errno;
    if (error == EACCES && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::fchmod(fd, (st.st_mode | 0300) & 07777) == 0) {
        error = ::unlinkat(fd, name.c_str(), 0) == 0 ? 0 : errno;
        ::fchmod(fd, st.st_mode & 07777);
    }
    if (error != 0 && error != ENOENT)
        fail("Cannot remove", pathOf(folder.path, name), error);
}

void discard(const Folder &folder, const Name &name, Handle &file)
{
    // Closed first: a FUSE file system (ntfs-3g) keeps a file removed while open under a hidden
    // name, which a full medium has no room for.
    file.reset();
    if (!name.empty())
        ::unlinkat(folder.handle.get(), name.c_str(), 0);
}

// A link that replaces a file of an earlier copy is made beside it and renamed over it, so that
// where the link cannot be made (no links on the medium, no free inodes) the old file stays.
void copyLink(const Context &, const Folder &fromFolder, const Folder &toFolder, const Entry &e)
{
    const char *name = e.name.c_str();
    std::string target(std::size_t(e.size > 0 ? e.size : 256) + 1, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(fromFolder.handle.get(), name, target.data(), target.size());
        if (n < 0)
            fail("Cannot read the link", pathOf(fromFolder.path, e.name));
        if (std::size_t(n) < target.size()) {
            target.resize(std::size_t(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    const int toDir = toFolder.handle.get();
    struct stat st;
    if (::fstatat(toDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (::symlinkat(target.c_str(), toDir, name) != 0)
            fail("Cannot create the link", pathOf(toFolder.path, e.name));
        ::utimensat(toDir, name, e.meta.times, AT_SYMLINK_NOFOLLOW);
        return;
    }
    if (S_ISDIR(st.st_mode))
        fail("A folder stands where the link goes:", pathOf(toFolder.path, e.name), Condition::FolderInTheWay);
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporaryName();
        if (::symlinkat(target.c_str(), toDir, temporary.c_str()) == 0)
            break;
        if (errno != EEXIST || attempt > 100)
            fail("Cannot create the link", pathOf(toFolder.path, e.name));
    }
    ::utimensat(toDir, temporary.c_str(), e.meta.times, AT_SYMLINK_NOFOLLOW);
    if (::renameat(toDir, temporary.c_str(), toDir, name) != 0) {
        const int error = errno;
        ::unlinkat(toDir, temporary.c_str(), 0);
        fail("Cannot replace", pathOf(toFolder.path, e.name), error);
    }
}

} // namespace copyengine

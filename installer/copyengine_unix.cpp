#include "copyengine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <memory>
#include <mutex>
#include <stdio.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string &what, const std::string &path, int error = errno)
{
    throw CopyError(what + " " + path + ": " + std::strerror(error), path, error);
}

std::string join(const std::string &base, const std::string &name)
{
    if (name.empty())
        return base;
    if (base.empty())
        return name;
    if (base.back() == '/')
        return base + name;
    return base + '/' + name;
}

// A path as given, without "." steps, doubled or trailing slashes, so that the paths built from it
// for error texts are clean.
std::string cleanPath(const fs::path &path)
{
    std::string clean = path.lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/')
        clean.pop_back();
    return clean.empty() ? std::string(".") : clean;
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(other.release()) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
        return *this;
    }
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Thrown inside a thread whose copy was stopped by another thread's failure.
struct Stopped
{
};

struct FolderId
{
    dev_t dev;
    ino_t ino;
};

// One entry of a source folder, as it stood when the folder was listed.
struct Entry
{
    std::string name; // bytes as the disk has them
    mode_t mode;
    timespec times[2]; // access, modification
    off_t size;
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
    std::string name;
};
using PathRef = std::shared_ptr<const PathNode>;

PathRef childPath(const PathRef &parent, const std::string &name)
{
    return std::make_shared<const PathNode>(PathNode{parent, name});
}

std::string pathOf(const PathRef &folder, const std::string &name = {})
{
    std::vector<const PathNode *> chain;
    for (const PathNode *node = folder.get(); node; node = node->parent.get())
        chain.push_back(node);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        path = join(path, (*it)->name);
    return join(path, name);
}

// A file named by its folder and its name, for error texts: the path is built only on failure.
struct Where
{
    const PathRef &folder;
    const std::string &name;
    std::string operator()() const { return pathOf(folder, name); }
};

// A folder of the source and its counterpart in the destination, both open: everything inside is
// reached by name from these descriptors, never by a path that could run through a link.
struct FolderPair
{
    FileDescriptor from, to;
    PathRef fromPath, toPath; // for error texts only
    bool renameOrdersData = false; // see renameOrdersData()
    bool made = false; // the destination folder is new: none of its files is there yet
};

// Whether the file system of an open folder writes a file's data out before a rename over another
// file reaches the disk: ext4 does (auto_da_alloc), unless mounted with noauto_da_alloc or
// data=writeback. Elsewhere the copy syncs a new file before it replaces an old one.
bool renameOrdersData(int folder)
{
    constexpr long Ext4 = 0xEF53;
    struct statfs fsInfo;
    struct stat st;
    if (::fstatfs(folder, &fsInfo) != 0 || fsInfo.f_type != Ext4 || ::fstat(folder, &st) != 0)
        return false;
    std::ifstream mounts("/proc/self/mountinfo");
    const std::string device = std::to_string(major(st.st_dev)) + ':' + std::to_string(minor(st.st_dev));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        fields >> id >> parent >> numbers;
        if (numbers != device)
            continue;
        const std::size_t dash = line.find(" - ");
        const std::string options = dash == std::string::npos ? std::string() : line.substr(dash);
        return options.find("noauto_da_alloc") == std::string::npos && options.find("data=writeback") == std::string::npos;
    }
    return false;
}

FolderId idOf(int fd, const PathRef &path)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        fail("Cannot open the folder", pathOf(path));
    return {st.st_dev, st.st_ino};
}

// Opens again a folder that was open before and closed to spare descriptors: by name, inside its
// open parent, never through a link, and only if it is still the same folder.
FileDescriptor openAgain(int parent, const std::string &name, FolderId id, const PathRef &path)
{
    FileDescriptor fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        fail("Cannot open the folder", pathOf(path));
    const FolderId now = idOf(fd.get(), path);
    if (now.dev != id.dev || now.ino != id.ino)
        fail("The folder was replaced during the copy:", pathOf(path), ESTALE);
    return fd;
}

// What a file system cannot store is not a failure of the copy: FAT keeps no modes (the kernel's
// refuses them, FAT through FUSE has no chmod at all) and some keep no times.
bool cannotStore(int error)
{
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

// The temporary files of a copy are named after its process: ".trivalon-PID-N.tmp".
const std::string TemporaryPrefix = ".trivalon-", TemporarySuffix = ".tmp";
std::atomic<unsigned long> temporaryCount{0};

std::string temporaryName()
{
    return TemporaryPrefix + std::to_string(::getpid()) + '-' + std::to_string(temporaryCount++) + TemporarySuffix;
}

// The process that made a temporary file of that name, or 0 where the name is not one of ours.
pid_t temporaryOwner(const char *name)
{
    const std::size_t length = std::strlen(name);
    if (length <= TemporaryPrefix.size() + TemporarySuffix.size()
        || std::strncmp(name, TemporaryPrefix.c_str(), TemporaryPrefix.size()) != 0
        || std::strcmp(name + length - TemporarySuffix.size(), TemporarySuffix.c_str()) != 0)
        return 0;
    const std::string middle(name + TemporaryPrefix.size(), length - TemporaryPrefix.size() - TemporarySuffix.size());
    const std::size_t dash = middle.find('-');
    auto digits = [](const std::string &text) {
        return !text.empty() && text.size() <= 18
               && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dash == std::string::npos || !digits(middle.substr(0, dash)) || !digits(middle.substr(dash + 1)))
        return 0;
    const long long pid = std::stoll(middle.substr(0, dash));
    return pid > 0 && pid <= 0x3fffffff ? pid_t(pid) : 0;
}

// Removes from a folder of an earlier copy the temporary files and links of copies that were killed
// before they could take them away: only this user's, only of a process that is gone (a process of
// that number that runs, whoever's, keeps them), and never a folder.
void sweepTemporaries(int folder, uid_t user)
{
    DIR *dir = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return;
    const pid_t self = ::getpid();
    while (dirent *e = ::readdir(dir)) {
        const pid_t owner = temporaryOwner(e->d_name);
        if (owner == 0 || owner == self || ::kill(owner, 0) == 0 || errno != ESRCH)
            continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == user
            && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
}

// A name folded for comparing names as a file system that ignores case compares them (FAT, exFAT):
// letters of every script in lower case where the name is UTF-8, ASCII letters otherwise.
std::string foldedName(const std::string &name, locale_t utf8)
{
    std::string folded;
    folded.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const int length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        char32_t code = length == 1 ? c : length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
        bool valid = length > 0 && i + std::size_t(length) <= name.size();
        for (int k = 1; valid && k < length; ++k) {
            const unsigned char more = static_cast<unsigned char>(name[i + std::size_t(k)]);
            valid = (more & 0xc0) == 0x80;
            code = (code << 6) | (more & 0x3f);
        }
        if (!valid) {
            folded += char(c);
            ++i;
            continue;
        }
        if (code < 0x80)
            code = char32_t(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        else if (utf8)
            code = char32_t(::towlower_l(wint_t(code), utf8));
        folded.append(reinterpret_cast<const char *>(&code), sizeof code);
        i += std::size_t(length);
    }
    return folded;
}

// The names of a listing that are one name to a file system that ignores case.
std::vector<std::string> namesAlikeButCase(const Listing &listing, locale_t utf8)
{
    std::vector<std::pair<std::string, const std::string *>> keys;
    for (const auto *entries : {&listing.files, &listing.links, &listing.folders})
        for (const Entry &e : *entries)
            keys.emplace_back(foldedName(e.name, utf8), &e.name);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> alike;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if ((i > 0 && keys[i].first == keys[i - 1].first) || (i + 1 < keys.size() && keys[i].first == keys[i + 1].first))
            alike.push_back(*keys[i].second);
    return alike;
}

// Lists one open folder of the source (files, links and folders; sockets, fifos and devices are
// left out, and so are the folders in skip: the destination and the folders made for it).
Listing listFolder(int folder, const PathRef &at, const std::vector<FolderId> &skip)
{
    auto path = [&] { return pathOf(at); };
    Listing out;
    DIR *dir = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        fail("Cannot read the folder", path());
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
            fail("Cannot read", pathOf(at, name), error);
        }
        Entry entry{name, st.st_mode, {st.st_atim, st.st_mtim}, st.st_size};
        if (S_ISDIR(st.st_mode)) {
            if (std::none_of(skip.begin(), skip.end(),
                             [&](const FolderId &f) { return f.dev == st.st_dev && f.ino == st.st_ino; }))
                out.folders.push_back(std::move(entry));
        } else if (S_ISREG(st.st_mode)) {
            out.files.push_back(std::move(entry));
        } else if (S_ISLNK(st.st_mode)) {
            out.links.push_back(std::move(entry));
        }
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0)
        fail("Cannot read the folder", path(), readError);
    return out;
}

// Makes the missing folders of a path, outermost first, and tells which it made. This is the
// folder the user chose: links on its way are the user's own and are followed.
void makeFolders(const fs::path &path, std::vector<FolderId> &made)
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
        fail("Cannot create the folder", path.string(), ENOTDIR);
    made.push_back({st.st_dev, st.st_ino});
}

// Opens the folder of the given name inside an open folder of the destination, making it where it
// is missing; a link standing there is replaced by the folder, never followed. "ours" tells
// whether its mode and time are the copy's to set: a folder made now (told as soon as it is made,
// so that one that cannot be opened afterwards is still given its mode), or one of this user's own
// (which is given write permission for the copy). A folder of another user keeps both. "made"
// tells whether the folder is new.
FileDescriptor openDestinationFolder(int parent, const char *name, const PathRef &at, bool &ours, bool &made, uid_t user)
{
    auto path = [&] { return pathOf(at); };
    made = ::mkdirat(parent, name, 0700) == 0;
    if (!made && errno != EEXIST)
        fail("Cannot create the folder", path());
    ours = made;
    FileDescriptor fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 && !made && (errno == ENOTDIR || errno == ELOOP)) {
        const int error = errno;
        struct stat st;
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail("Cannot create the folder", path());
        if (!S_ISLNK(st.st_mode))
            fail("Cannot create the folder", path(), error == ELOOP ? ENOTDIR : error);
        if (::unlinkat(parent, name, 0) != 0)
            fail("Cannot replace", path());
        if (::mkdirat(parent, name, 0700) != 0)
            fail("Cannot create the folder", path());
        made = ours = true;
        fd = FileDescriptor(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (fd.get() < 0)
        fail("Cannot open the folder", path());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        fail("Cannot open the folder", path());
    ours = made || st.st_uid == user;
    if (!made && ours && (st.st_mode & 0700) != 0700 && ::fchmod(fd.get(), (st.st_mode | 0700) & 07777) != 0
        && !cannotStore(errno))
        fail("Cannot set the permissions of", path());
    return fd;
}

// The bytes of a file move in steps of this size, so that a copy stopped by another thread's
// failure ends within one step.
constexpr std::size_t Step = std::size_t(1) << 21;

void checkStop(const std::atomic<bool> &stop)
{
    if (stop.load(std::memory_order_relaxed))
        throw Stopped();
}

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
// source has ended.
void copyRange(int in, int out, off_t offset, off_t end, const Where &path, const std::atomic<bool> &stop)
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
            return;
    }
}

// A sparse file: only its data is copied, its holes stay holes. Returns the copy's length.
off_t copySparse(int in, int out, off_t size, const Where &path, const std::atomic<bool> &stop)
{
    for (off_t at = 0; at < size;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break; // a hole up to the end
        off_t hole = data < 0 ? size : ::lseek(in, data, SEEK_HOLE);
        if (data < 0)
            data = at; // holes cannot be told here: copy the rest as it is
        if (hole < 0)
            hole = size;
        if (data >= size)
            break;
        copyRange(in, out, data, std::min(hole, size), path, stop);
        at = hole;
    }
    if (::ftruncate(out, size) != 0)
        fail("Cannot write", path());
    return size;
}

// The process's file creation mask, or -1 when it cannot be read without changing it.
int currentUmask()
{
    FileDescriptor fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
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

// What the copy of one file needs to know of the whole copy.
struct FileOptions
{
    int umask;       // the process's file creation mask, or -1 where it cannot be told
    bool anonymous;  // files without a name can be linked in (/proc/self/fd is there)
};

// A new file beside the one it replaces, under a name of its own.
FileDescriptor makeTemporary(int folder, mode_t mode, std::string &name, const Where &path)
{
    for (int attempt = 0;; ++attempt) {
        name = temporaryName();
        FileDescriptor fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.get() >= 0 || errno != EEXIST || attempt > 100) {
            if (fd.get() < 0) {
                name.clear();
                fail("Cannot create", path());
            }
            return fd;
        }
    }
}

// The new content of a file that is already there: where the file system has them, a file without
// a name, which a copy killed meanwhile leaves nothing of; otherwise a file beside the old one
// under a name of its own ("name" tells which).
FileDescriptor makeReplacement(int folder, mode_t mode, bool anonymous, std::string &name, const Where &path)
{
    if (anonymous) {
        FileDescriptor fd(::openat(folder, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode));
        if (fd.get() >= 0) {
            name.clear();
            return fd;
        }
    }
    return makeTemporary(folder, mode, name, path);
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
void nameReplacement(int fd, int folder, std::string &name, const Where &path)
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

// Copies one file of a folder into the same-named file of the destination folder, both folders
// open. A new file is created with its final permission bits straight away. A file that is
// already there is replaced whole or not at all: the new content is written apart, put on the disk
// and only then renamed over the old file, so a full medium, a failed read or a power cut leaves
// the old file or the new one, whatever its permissions. A copy that fails takes away what it
// wrote.
void copyFile(const FolderPair &folders, const Entry &e, const FileOptions &options, const std::atomic<bool> &stop)
{
    const char *name = e.name.c_str();
    const Where from{folders.fromPath, e.name}, to{folders.toPath, e.name};
    // Reading the source leaves its access time alone where the file is ours, sparing a write of
    // each source file's inode. Non-blocking, so that a fifo put in the file's place meanwhile
    // is refused instead of stopping the copy forever.
    constexpr int ReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    FileDescriptor in(::openat(folders.from.get(), name, ReadFlags | O_NOATIME));
    if (in.get() < 0 && errno == EPERM)
        in = FileDescriptor(::openat(folders.from.get(), name, ReadFlags));
    if (in.get() < 0)
        fail("Cannot open", from());
    struct stat inSt;
    if (::fstat(in.get(), &inSt) != 0)
        fail("Cannot read", from());
    if (!S_ISREG(inSt.st_mode))
        fail("Cannot open", from(), EINVAL);

    const mode_t wanted = e.mode & 07777;
    const bool needsChmod = options.umask < 0 || wanted != ((e.mode & 0777) & ~mode_t(options.umask));
    const int toDir = folders.to.get();
    bool replacing = false;
    std::string temporary;
    // In a folder of an earlier copy the file is most likely there: looking first spares a create
    // that fails, which would hold the folder against the other threads.
    struct stat outSt;
    bool exists = false;
    if (!folders.made) {
        exists = ::fstatat(toDir, name, &outSt, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT)
            fail("Cannot read", to());
    }
    FileDescriptor out;
    if (!exists) {
        out = FileDescriptor(::openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.mode & 0777));
        if (out.get() < 0) {
            if (errno != EEXIST)
                fail("Cannot create", to());
            if (::fstatat(toDir, name, &outSt, AT_SYMLINK_NOFOLLOW) != 0)
                fail("Cannot read", to());
            exists = true;
        }
    }
    if (exists) {
        if (S_ISDIR(outSt.st_mode))
            fail("A folder stands where the file goes:", to(), EISDIR);
        if (outSt.st_dev == inSt.st_dev && outSt.st_ino == inSt.st_ino)
            fail("A file cannot be copied onto itself:", to(), EINVAL);
        out = makeReplacement(toDir, e.mode & 0777, options.anonymous, temporary, to);
        replacing = true;
    }
    try {
        const bool sparse = inSt.st_size > 0 && inSt.st_blocks * 512 < inSt.st_size;
        if (sparse)
            copySparse(in.get(), out.get(), e.size, to, stop);
        else
            copyData(in.get(), out.get(), e.size, to, stop);
        if (needsChmod && ::fchmod(out.get(), wanted) != 0 && !cannotStore(errno))
            fail("Cannot set the permissions of", to());
        if (::futimens(out.get(), e.times) != 0 && !cannotStore(errno))
            fail("Cannot set the time of", to());
        if (replacing) {
            // On the disk before it takes the old file's place: a rename may reach the disk before
            // the data it names, and a power cut then leaves an empty file. ext4 sees to that itself
            // for a rename over a file, and more cheaply: it need not wait.
            if (!folders.renameOrdersData && ::fdatasync(out.get()) != 0 && errno != EINVAL && errno != ENOSYS
                && errno != EOPNOTSUPP)
                fail("Cannot write", to());
            if (temporary.empty())
                nameReplacement(out.get(), toDir, temporary, to);
        }
        if (::close(out.release()) != 0)
            fail("Cannot write", to());
        if (replacing && ::renameat(toDir, temporary.c_str(), toDir, name) != 0)
            fail("Cannot replace", to());
    } catch (...) {
        if (!replacing)
            ::unlinkat(toDir, name, 0);
        else if (!temporary.empty())
            ::unlinkat(toDir, temporary.c_str(), 0);
        throw;
    }
}

// Copies a link as a link. One that replaces a file of an earlier copy is made beside it and renamed
// over it, so that where the link cannot be made (no links on the medium, no free inodes) the old
// file stays.
void copyLink(const FolderPair &folders, const Entry &e)
{
    const char *name = e.name.c_str();
    std::string target(std::size_t(e.size > 0 ? e.size : 256) + 1, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(folders.from.get(), name, target.data(), target.size());
        if (n < 0)
            fail("Cannot read the link", pathOf(folders.fromPath, e.name));
        if (std::size_t(n) < target.size()) {
            target.resize(std::size_t(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    const int toDir = folders.to.get();
    struct stat st;
    if (::fstatat(toDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (::symlinkat(target.c_str(), toDir, name) != 0)
            fail("Cannot create the link", pathOf(folders.toPath, e.name));
        ::utimensat(toDir, name, e.times, AT_SYMLINK_NOFOLLOW);
        return;
    }
    if (S_ISDIR(st.st_mode))
        fail("A folder stands where the link goes:", pathOf(folders.toPath, e.name), EISDIR);
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporaryName();
        if (::symlinkat(target.c_str(), toDir, temporary.c_str()) == 0)
            break;
        if (errno != EEXIST || attempt > 100)
            fail("Cannot create the link", pathOf(folders.toPath, e.name));
    }
    ::utimensat(toDir, temporary.c_str(), e.times, AT_SYMLINK_NOFOLLOW);
    if (::renameat(toDir, temporary.c_str(), toDir, name) != 0) {
        const int error = errno;
        ::unlinkat(toDir, temporary.c_str(), 0);
        fail("Cannot replace", pathOf(folders.toPath, e.name), error);
    }
}

// Which folders on the way down from the top stay open, whatever the depth: the last OpenLevels,
// every OpenLevels-th of those within OpenLevels² above, every OpenLevels²-th beyond, and so on.
// A folder closed is opened again from the nearest one open, a few dozen steps at most; with the
// batches' folders and the files being copied, far below the usual limit of 1,024 open files.
constexpr std::size_t OpenLevels = 32;

bool keptOpen(std::size_t level, std::size_t top)
{
    std::size_t step = 1, band = OpenLevels;
    while (top - level >= band && band <= (std::size_t(-1) / OpenLevels)) {
        step *= OpenLevels;
        band *= OpenLevels;
    }
    return level % step == 0;
}

// Closes, as the top comes one level deeper, the folders that have just fallen out of keptOpen.
template <typename Levels, typename Close>
void closeFallenBehind(Levels &levels, Close close)
{
    const std::size_t top = levels.size() - 1;
    for (std::size_t band = OpenLevels; band <= top; band *= OpenLevels)
        if (!keptOpen(top - band, top))
            close(levels[top - band]);
}

// One copy of a tree: the listing and folders on the calling thread, the files on a pool.
class TreeCopy
{
public:
    TreeCopy(std::string source, std::string destination, unsigned threads)
        : source_(std::move(source)), destination_(std::move(destination)), threads_(threads)
    {
    }
    ~TreeCopy()
    {
        if (utf8_)
            ::freelocale(utf8_);
    }
    TreeCopy(const TreeCopy &) = delete;
    TreeCopy &operator=(const TreeCopy &) = delete;
    void run();

private:
    // A folder reached in the destination, for the last pass that sets modes and times.
    struct Folder
    {
        std::string name;
        mode_t mode;
        timespec times[2];
        bool ours;
        std::vector<std::size_t> children;
        std::vector<std::string> alikeButCase; // names of the source that differ only in case
    };
    // Files go out in batches of one folder each, a big file alone.
    struct Batch
    {
        std::shared_ptr<const FolderPair> folders;
        std::shared_ptr<const std::vector<Entry>> files;
        std::size_t begin, end;
    };
    // A folder on the way down from the top: its pair is closed when keptOpen no longer keeps it,
    // and opened again by name when the walk comes back to it.
    struct Level
    {
        std::size_t folder;
        std::shared_ptr<FolderPair> pair;
        FolderId fromId, toId;
        PathRef fromPath, toPath;
        std::vector<Entry> subfolders;
        bool renameOrdersData;
        std::size_t next = 0;
    };
    // The same on the last pass, in the destination only.
    struct SettleLevel
    {
        std::size_t folder;
        FileDescriptor fd;
        FolderId id;
        PathRef path;
        std::size_t next = 0;
    };

    void walk(const std::shared_ptr<FolderPair> &root, Listing listing);
    void enter(std::vector<Level> &levels, std::size_t folder, const std::shared_ptr<FolderPair> &pair, Listing listing);
    std::shared_ptr<FolderPair> reopen(std::vector<Level> &levels, std::size_t at) const;
    void queueFiles(const std::shared_ptr<FolderPair> &pair, std::vector<Entry> files);
    void copyBatch(const Batch &batch);
    void work();
    void failed(std::exception_ptr error);
    void settle(int root, std::exception_ptr &error) const;
    void settleFolder(int fd, const Folder &folder, const PathRef &path) const;
    int reopenSettled(std::vector<SettleLevel> &levels, std::size_t at) const;

    const std::string source_, destination_;
    const unsigned threads_;
    const uid_t user_ = ::geteuid();
    const FileOptions options_{currentUmask(), ::access("/proc/self/fd", X_OK) == 0};
    const locale_t utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    std::vector<FolderId> skip_;
    std::deque<Folder> folders_;
    std::map<dev_t, bool> ordered_; // renameOrdersData() of each file system met
    bool ordersData(int folder);

    static constexpr std::size_t BatchFiles = 32;
    static constexpr off_t BatchBytes = off_t(16) << 20;
    // Each queued batch may hold two folders open: the queue is kept short, and the calling thread
    // copies a batch itself rather than queue more.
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
        for (std::size_t i = batch.begin; i < batch.end; ++i)
            copyFile(*batch.folders, (*batch.files)[i], options_, stop_);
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
    off_t batchBytes = 0;
    for (std::size_t i = 0; i < shared->size(); ++i) {
        const off_t size = (*shared)[i].size;
        if (batches.empty() || batches.back().end - batches.back().begin >= BatchFiles || batchBytes + size > BatchBytes) {
            batches.push_back({pair, shared, i, i});
            batchBytes = 0;
        }
        ++batches.back().end;
        batchBytes += size;
    }
    for (Batch &b : batches) {
        Batch own;
        bool copyHere = false;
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
            copyHere = true;
        }
        if (copyHere)
            copyBatch(own);
        checkStop(stop_);
    }
}

bool TreeCopy::ordersData(int folder)
{
    struct stat st;
    if (::fstat(folder, &st) != 0)
        return false;
    const auto known = ordered_.find(st.st_dev);
    if (known != ordered_.end())
        return known->second;
    return ordered_[st.st_dev] = renameOrdersData(folder);
}

// A folder whose two sides are open and whose source was listed: its links here, its files on the
// pool; its subfolders wait on the way down.
void TreeCopy::enter(std::vector<Level> &levels, std::size_t folder, const std::shared_ptr<FolderPair> &pair, Listing listing)
{
    folders_[folder].alikeButCase = namesAlikeButCase(listing, utf8_);
    for (const Entry &link : listing.links) {
        checkStop(stop_);
        copyLink(*pair, link);
    }
    queueFiles(pair, std::move(listing.files));
    levels.push_back({folder, pair, idOf(pair->from.get(), pair->fromPath), idOf(pair->to.get(), pair->toPath),
                      pair->fromPath, pair->toPath, std::move(listing.folders), pair->renameOrdersData});
    closeFallenBehind(levels, [](Level &level) { level.pair.reset(); });
}

// Opens the folders of the way down again, from the nearest one still open (the top always is),
// keeping those that keptOpen keeps.
std::shared_ptr<FolderPair> TreeCopy::reopen(std::vector<Level> &levels, std::size_t at) const
{
    std::size_t open = at;
    while (!levels[open].pair)
        --open;
    std::shared_ptr<FolderPair> current = levels[open].pair;
    for (std::size_t k = open + 1; k <= at; ++k) {
        Level &level = levels[k];
        const std::string &name = folders_[level.folder].name;
        auto pair = std::make_shared<FolderPair>();
        pair->fromPath = level.fromPath;
        pair->toPath = level.toPath;
        pair->from = openAgain(current->from.get(), name, level.fromId, level.fromPath);
        pair->to = openAgain(current->to.get(), name, level.toId, level.toPath);
        pair->renameOrdersData = level.renameOrdersData;
        if (keptOpen(k, at))
            level.pair = pair;
        current = std::move(pair);
    }
    return current;
}

// Copies the tree depth first, without recursion: each subfolder is opened by name inside its
// parent without following links.
void TreeCopy::walk(const std::shared_ptr<FolderPair> &root, Listing listing)
{
    std::vector<Level> levels;
    enter(levels, 0, root, std::move(listing));
    while (!levels.empty()) {
        checkStop(stop_);
        const std::size_t at = levels.size() - 1;
        if (levels[at].next == levels[at].subfolders.size()) {
            levels.pop_back();
            continue;
        }
        const Entry sub = levels[at].subfolders[levels[at].next++];
        const std::size_t parent = levels[at].folder;
        const std::shared_ptr<FolderPair> pair = levels[at].pair ? levels[at].pair : reopen(levels, at);

        auto child = std::make_shared<FolderPair>();
        child->fromPath = childPath(pair->fromPath, sub.name);
        child->toPath = childPath(pair->toPath, sub.name);
        // A folder swapped for a link since it was listed is refused, never followed.
        child->from = FileDescriptor(::openat(pair->from.get(), sub.name.c_str(),
                                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child->from.get() < 0)
            fail("Cannot read the folder", pathOf(child->fromPath));
        // Known before the folder is made, so that the last pass settles it whatever happens next.
        folders_.push_back({sub.name, sub.mode, {sub.times[0], sub.times[1]}, false, {}, {}});
        const std::size_t index = folders_.size() - 1;
        folders_[parent].children.push_back(index);
        bool made = false;
        child->to = openDestinationFolder(pair->to.get(), sub.name.c_str(), child->toPath, folders_[index].ours, made, user_);
        child->made = made;
        if (!made)
            sweepTemporaries(child->to.get(), user_);
        child->renameOrdersData = ordersData(child->to.get());
        Listing inside = listFolder(child->from.get(), child->fromPath, skip_);
        enter(levels, index, child, std::move(inside));
    }
}

// Sets a folder's own mode and time, where they are the copy's to set, and tells whether names of
// the source that differ only in case came to one name here.
void TreeCopy::settleFolder(int fd, const Folder &folder, const PathRef &path) const
{
    if (!folder.alikeButCase.empty()) {
        std::vector<std::string> present;
        if (DIR *dir = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
            while (dirent *e = ::readdir(dir))
                present.emplace_back(e->d_name);
            ::closedir(dir);
        }
        for (const std::string &name : folder.alikeButCase)
            if (std::find(present.begin(), present.end(), name) == present.end())
                fail("Names that differ only in case are one name here:", pathOf(path, name), EEXIST);
    }
    if (!folder.ours)
        return;
    if (::fchmod(fd, folder.mode & 07777) != 0 && !cannotStore(errno))
        fail("Cannot set the permissions of", pathOf(path));
    if (::futimens(fd, folder.times) != 0 && !cannotStore(errno))
        fail("Cannot set the time of", pathOf(path));
}

int TreeCopy::reopenSettled(std::vector<SettleLevel> &levels, std::size_t at) const
{
    std::size_t open = at;
    while (levels[open].fd.get() < 0)
        --open;
    int current = levels[open].fd.get();
    FileDescriptor passing;
    for (std::size_t k = open + 1; k <= at; ++k) {
        FileDescriptor fd = openAgain(current, folders_[levels[k].folder].name, levels[k].id, levels[k].path);
        current = fd.get();
        if (keptOpen(k, at))
            levels[k].fd = std::move(fd);
        else
            passing = std::move(fd);
    }
    return levels[at].fd.get();
}

// Folder permissions and times last, deepest first: writing into them would change the times,
// and a read-only folder would refuse its own files. Runs after a failure too, so that the
// folders the copy made do not stay private; the first error is kept.
void TreeCopy::settle(int root, std::exception_ptr &error) const
{
    std::vector<SettleLevel> levels;
    FileDescriptor top(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    const PathRef rootPath = childPath(nullptr, destination_);
    if (top.get() < 0) {
        if (!error)
            error = std::make_exception_ptr(CopyError("Cannot open the folder " + destination_ + ": " + std::strerror(errno),
                                                      destination_, errno));
        return;
    }
    levels.push_back({0, std::move(top), {}, rootPath});
    while (!levels.empty()) {
        const std::size_t at = levels.size() - 1;
        const Folder &folder = folders_[levels[at].folder];
        const bool down = levels[at].next < folder.children.size();
        try {
            if (down) {
                const std::size_t c = folder.children[levels[at].next++];
                const PathRef path = childPath(levels[at].path, folders_[c].name);
                const int parent = levels[at].fd.get() >= 0 ? levels[at].fd.get() : reopenSettled(levels, at);
                FileDescriptor fd(::openat(parent, folders_[c].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (fd.get() < 0)
                    fail("Cannot open the folder", pathOf(path));
                const FolderId id = idOf(fd.get(), path);
                levels.push_back({c, std::move(fd), id, path});
                closeFallenBehind(levels, [](SettleLevel &level) { level.fd = FileDescriptor(); });
                continue;
            }
            const int fd = levels[at].fd.get() >= 0 ? levels[at].fd.get() : reopenSettled(levels, at);
            settleFolder(fd, folder, levels[at].path);
        } catch (...) {
            // A folder that cannot be reached is left as it is, and the others are settled still.
            if (!error)
                error = std::current_exception();
            if (down)
                continue;
        }
        levels.pop_back();
    }
}

void TreeCopy::run()
{
    auto root = std::make_shared<FolderPair>();
    root->fromPath = childPath(nullptr, source_);
    root->toPath = childPath(nullptr, destination_);
    root->from = FileDescriptor(::open(source_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root->from.get() < 0)
        fail(errno == ENOTDIR ? "Not a folder:" : "Cannot read the folder", source_);
    struct stat sourceSt;
    if (::fstat(root->from.get(), &sourceSt) != 0)
        fail("Cannot read the folder", source_);

    // The destination itself: a folder, or missing, or a link that the folder will replace.
    struct stat destSt;
    if (::lstat(destination_.c_str(), &destSt) == 0) {
        if (S_ISDIR(destSt.st_mode) && destSt.st_dev == sourceSt.st_dev && destSt.st_ino == sourceSt.st_ino)
            fail("The destination is the source itself:", destination_, EINVAL);
        if (S_ISDIR(destSt.st_mode))
            skip_.push_back({destSt.st_dev, destSt.st_ino});
        else if (!S_ISLNK(destSt.st_mode))
            fail("The destination is not a folder:", destination_, ENOTDIR);
    }

    std::vector<std::thread> pool;
    try {
        pool.reserve(threads_ - 1);
        for (unsigned i = 1; i < threads_; ++i)
            pool.emplace_back([this] { work(); });
    } catch (const std::system_error &e) {
        // Without the threads it was made for (a limit on processes), the copy does not start.
        const int error = e.code().value() ? e.code().value() : EAGAIN;
        failed(std::make_exception_ptr(CopyError(std::string("Cannot start the copy's threads: ") + std::strerror(error),
                                                 destination_, error)));
    }

    // The source is taken as it stands now: the destination, and every folder made for it, is
    // left out wherever it lies inside the source, so nothing is ever copied into itself.
    try {
        checkStop(stop_);
        Listing listing = listFolder(root->from.get(), root->fromPath, skip_);
        const fs::path destination(destination_);
        const fs::path parentPath = destination.parent_path();
        const std::string name = destination.filename().string();
        folders_.push_back({std::string(), sourceSt.st_mode, {sourceSt.st_atim, sourceSt.st_mtim}, false, {}, {}});
        bool made = false;
        if (name.empty() || name == "." || name == "..") {
            // A root or a relative step: nothing to make, nothing to replace.
            root->to = FileDescriptor(::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (root->to.get() < 0)
                fail("Cannot open the folder", destination_);
            struct stat st;
            folders_[0].ours = ::fstat(root->to.get(), &st) == 0 && st.st_uid == user_;
        } else {
            makeFolders(parentPath, skip_);
            const FileDescriptor parent(::open(parentPath.empty() ? "." : parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (parent.get() < 0)
                fail("Cannot open the folder", parentPath.empty() ? std::string(".") : parentPath.string());
            root->to = openDestinationFolder(parent.get(), name.c_str(), root->toPath, folders_[0].ours, made, user_);
        }
        struct stat st;
        if (::fstat(root->to.get(), &st) != 0)
            fail("Cannot open the folder", destination_);
        if (st.st_dev == sourceSt.st_dev && st.st_ino == sourceSt.st_ino)
            fail("The destination is the source itself:", destination_, EINVAL);
        skip_.push_back({st.st_dev, st.st_ino});
        if (!made)
            sweepTemporaries(root->to.get(), user_);
        root->made = made;
        root->renameOrdersData = ordersData(root->to.get());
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

    std::exception_ptr error = firstError_;
    if (!folders_.empty() && root->to.get() >= 0)
        settle(root->to.get(), error);
    if (error)
        std::rethrow_exception(error);
}

} // namespace

// Sixteen threads at least, whatever the cores: over an earlier copy each replaced file waits
// while the file system writes out its data before the rename. On two cores, small files over a
// copy went a quarter faster with sixteen threads than with four, and fresh copies as fast.
CopyEngine::CopyEngine(unsigned threads)
    : threads_(threads ? threads : std::max(16u, std::thread::hardware_concurrency()))
{
}

void CopyEngine::copyTree(const fs::path &source, const fs::path &destination) const
{
    TreeCopy(cleanPath(source), cleanPath(destination), threads_).run();
}

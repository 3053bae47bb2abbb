#include "copyengine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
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

// A folder of the source and its counterpart in the destination, both open: everything inside is
// reached by name from these descriptors, never by a path that could run through a link.
struct FolderPair
{
    FileDescriptor from, to;
    std::string fromPath, toPath; // for error texts only
};

// Lists one open folder of the source (files, links and folders; sockets, fifos and devices are
// left out, and so are the folders in skip: the destination and the folders made for it).
Listing listFolder(int folder, const std::string &path, const std::vector<FolderId> &skip)
{
    Listing out;
    DIR *dir = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        fail("Cannot read the folder", path);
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
            fail("Cannot read", join(path, name), error);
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
        fail("Cannot read the folder", path, readError);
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
// whether its mode and time are the copy's to set: a folder made now, or one of this user's own
// (which is given write permission for the copy). A folder of another user keeps both.
FileDescriptor openDestinationFolder(int parent, const char *name, const std::string &path, bool &ours, uid_t user)
{
    bool made = ::mkdirat(parent, name, 0700) == 0;
    if (!made && errno != EEXIST)
        fail("Cannot create the folder", path);
    FileDescriptor fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 && !made && (errno == ENOTDIR || errno == ELOOP)) {
        const int error = errno;
        struct stat st;
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail("Cannot create the folder", path);
        if (!S_ISLNK(st.st_mode))
            fail("Cannot create the folder", path, error == ELOOP ? ENOTDIR : error);
        if (::unlinkat(parent, name, 0) != 0)
            fail("Cannot replace", path);
        if (::mkdirat(parent, name, 0700) != 0)
            fail("Cannot create the folder", path);
        made = true;
        fd = FileDescriptor(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (fd.get() < 0)
        fail("Cannot open the folder", path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        fail("Cannot open the folder", path);
    ours = made || st.st_uid == user;
    if (!made && ours && (st.st_mode & 0700) != 0700 && ::fchmod(fd.get(), (st.st_mode | 0700) & 07777) != 0)
        fail("Cannot set the permissions of", path);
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

void writeAll(int out, const char *buffer, std::size_t n, off_t *offset, const std::string &path)
{
    for (std::size_t written = 0; written < n;) {
        const ssize_t w = offset ? ::pwrite(out, buffer + written, n - written, *offset + off_t(written))
                                 : ::write(out, buffer + written, n - written);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            fail("Cannot write", path, w < 0 ? errno : ENOSPC);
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
off_t copyData(int in, int out, off_t size, const std::string &path, const std::atomic<bool> &stop)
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
            fail("Cannot copy", path);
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
void copyRange(int in, int out, off_t offset, off_t end, const std::string &path, const std::atomic<bool> &stop)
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
            fail("Cannot copy", path);
        }
        if (n == 0)
            return;
    }
}

// A sparse file: only its data is copied, its holes stay holes. Returns the copy's length.
off_t copySparse(int in, int out, off_t size, const std::string &path, const std::atomic<bool> &stop)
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
        fail("Cannot write", path);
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

std::atomic<unsigned long> temporaryCount{0};

// A new file beside the one it replaces, under a name of its own.
FileDescriptor makeTemporary(int folder, mode_t mode, std::string &name, const std::string &path)
{
    for (int attempt = 0;; ++attempt) {
        name = ".trivalon-" + std::to_string(::getpid()) + '-' + std::to_string(temporaryCount++) + ".tmp";
        FileDescriptor fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.get() >= 0 || errno != EEXIST || attempt > 100) {
            if (fd.get() < 0)
                fail("Cannot create", path);
            return fd;
        }
    }
}

// Puts the complete new file in the old one's place in one step. The two names are swapped and
// the old file then deleted under the other name: a rename over an existing file makes some file
// systems (ext4) write the new file out at once, which costs a copy over an earlier one many
// times its time. Where swapping is not known, the new file is renamed over the old.
void replaceByTemporary(int folder, const std::string &temporary, const char *name, const std::string &path)
{
    if (::renameat2(folder, temporary.c_str(), folder, name, RENAME_EXCHANGE) == 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        fail("Cannot replace", path);
    if (::renameat(folder, temporary.c_str(), folder, name) != 0)
        fail("Cannot replace", path);
}

// Copies one file of a folder into the same-named file of the destination folder, both folders
// open. A new file is created with its final permission bits straight away. A file that is
// already there is replaced whole or not at all: the new content goes to a file beside it, which
// is renamed over it once complete, so a full medium or a failed read leaves the old file as it
// was, whatever its permissions. A copy that fails takes away what it wrote.
void copyFile(const FolderPair &folders, const Entry &e, int umask, const std::atomic<bool> &stop)
{
    const char *name = e.name.c_str();
    const std::string from = join(folders.fromPath, e.name);
    const std::string to = join(folders.toPath, e.name);
    // Reading the source leaves its access time alone where the file is ours, sparing a write of
    // each source file's inode. Non-blocking, so that a fifo put in the file's place meanwhile
    // is refused instead of stopping the copy forever.
    constexpr int ReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    FileDescriptor in(::openat(folders.from.get(), name, ReadFlags | O_NOATIME));
    if (in.get() < 0 && errno == EPERM)
        in = FileDescriptor(::openat(folders.from.get(), name, ReadFlags));
    if (in.get() < 0)
        fail("Cannot open", from);
    struct stat inSt;
    if (::fstat(in.get(), &inSt) != 0)
        fail("Cannot read", from);
    if (!S_ISREG(inSt.st_mode))
        fail("Cannot open", from, EINVAL);

    const mode_t wanted = e.mode & 07777;
    const bool needsChmod = umask < 0 || wanted != ((e.mode & 0777) & ~mode_t(umask));
    const int toDir = folders.to.get();
    std::string temporary;
    FileDescriptor out(::openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.mode & 0777));
    if (out.get() < 0) {
        if (errno != EEXIST)
            fail("Cannot create", to);
        struct stat outSt;
        if (::fstatat(toDir, name, &outSt, AT_SYMLINK_NOFOLLOW) != 0)
            fail("Cannot read", to);
        if (S_ISDIR(outSt.st_mode))
            fail("A folder stands where the file goes:", to, EISDIR);
        if (outSt.st_dev == inSt.st_dev && outSt.st_ino == inSt.st_ino)
            fail("A file cannot be copied onto itself:", to, EINVAL);
        out = makeTemporary(toDir, e.mode & 0777, temporary, to);
    }
    try {
        const bool sparse = inSt.st_size > 0 && inSt.st_blocks * 512 < inSt.st_size;
        if (sparse)
            copySparse(in.get(), out.get(), e.size, to, stop);
        else
            copyData(in.get(), out.get(), e.size, to, stop);
        if (needsChmod && ::fchmod(out.get(), wanted) != 0)
            fail("Cannot set the permissions of", to);
        if (::futimens(out.get(), e.times) != 0)
            fail("Cannot set the time of", to);
        if (::close(out.release()) != 0)
            fail("Cannot write", to);
        if (!temporary.empty())
            replaceByTemporary(toDir, temporary, name, to);
    } catch (...) {
        ::unlinkat(toDir, temporary.empty() ? name : temporary.c_str(), 0);
        throw;
    }
}

void copyLink(const FolderPair &folders, const Entry &e)
{
    const char *name = e.name.c_str();
    const std::string from = join(folders.fromPath, e.name);
    const std::string to = join(folders.toPath, e.name);
    std::string target(std::size_t(e.size > 0 ? e.size : 256) + 1, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(folders.from.get(), name, target.data(), target.size());
        if (n < 0)
            fail("Cannot read the link", from);
        if (std::size_t(n) < target.size()) {
            target.resize(std::size_t(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    const int toDir = folders.to.get();
    struct stat st;
    if (::fstatat(toDir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            fail("A folder stands where the link goes:", to, EISDIR);
        if (::unlinkat(toDir, name, 0) != 0)
            fail("Cannot replace", to);
    }
    if (::symlinkat(target.c_str(), toDir, name) != 0)
        fail("Cannot create the link", to);
    ::utimensat(toDir, name, e.times, AT_SYMLINK_NOFOLLOW);
}

// One copy of a tree: the listing and folders on the calling thread, the files on a pool.
class TreeCopy
{
public:
    TreeCopy(std::string source, std::string destination, unsigned threads)
        : source_(std::move(source)), destination_(std::move(destination)), threads_(threads)
    {
    }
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
    };
    // Files go out in batches of one folder each, a big file alone.
    struct Batch
    {
        std::shared_ptr<const FolderPair> folders;
        std::shared_ptr<const std::vector<Entry>> files;
        std::size_t begin, end;
    };

    void walk(std::size_t folder, const std::shared_ptr<FolderPair> &pair, Listing listing);
    void queueFiles(const std::shared_ptr<FolderPair> &pair, std::vector<Entry> files);
    void copyBatch(const Batch &batch);
    void work();
    void failed(std::exception_ptr error);
    void settle(int fd, std::size_t folder, const std::string &path, std::exception_ptr &error) const;

    const std::string source_, destination_;
    const unsigned threads_;
    const uid_t user_ = ::geteuid();
    const int umask_ = currentUmask();
    std::vector<FolderId> skip_;
    std::deque<Folder> folders_;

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
            copyFile(*batch.folders, (*batch.files)[i], umask_, stop_);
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

// Copies a folder whose two sides are open and whose source was listed: links here, files on the
// pool, then each subfolder in turn, opened by name inside this one without following links.
void TreeCopy::walk(std::size_t folder, const std::shared_ptr<FolderPair> &pair, Listing listing)
{
    for (const Entry &link : listing.links) {
        checkStop(stop_);
        copyLink(*pair, link);
    }
    queueFiles(pair, std::move(listing.files));
    for (const Entry &sub : listing.folders) {
        checkStop(stop_);
        auto child = std::make_shared<FolderPair>();
        child->fromPath = join(pair->fromPath, sub.name);
        child->toPath = join(pair->toPath, sub.name);
        // A folder swapped for a link since it was listed is refused, never followed.
        child->from = FileDescriptor(::openat(pair->from.get(), sub.name.c_str(),
                                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child->from.get() < 0)
            fail("Cannot read the folder", child->fromPath);
        bool ours = false;
        child->to = openDestinationFolder(pair->to.get(), sub.name.c_str(), child->toPath, ours, user_);
        folders_.push_back({sub.name, sub.mode, {sub.times[0], sub.times[1]}, ours, {}});
        const std::size_t index = folders_.size() - 1;
        folders_[folder].children.push_back(index);
        Listing inside = listFolder(child->from.get(), child->fromPath, skip_);
        walk(index, child, std::move(inside));
    }
}

// Folder permissions and times last, deepest first: writing into them would change the times,
// and a read-only folder would refuse its own files. Runs after a failure too, so that the
// folders the copy made do not stay private; the first error is kept.
void TreeCopy::settle(int fd, std::size_t index, const std::string &path, std::exception_ptr &error) const
{
    const Folder &folder = folders_[index];
    for (const std::size_t c : folder.children) {
        const std::string childPath = join(path, folders_[c].name);
        FileDescriptor child(::openat(fd, folders_[c].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() < 0) {
            if (!error)
                error = std::make_exception_ptr(CopyError("Cannot open the folder " + childPath + ": " + std::strerror(errno), childPath, errno));
            continue;
        }
        settle(child.get(), c, childPath, error);
    }
    if (!folder.ours)
        return;
    try {
        if (::fchmod(fd, folder.mode & 07777) != 0)
            fail("Cannot set the permissions of", path);
        if (::futimens(fd, folder.times) != 0)
            fail("Cannot set the time of", path);
    } catch (...) {
        if (!error)
            error = std::current_exception();
    }
}

void TreeCopy::run()
{
    auto root = std::make_shared<FolderPair>();
    root->fromPath = source_;
    root->toPath = destination_;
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
        Listing listing = listFolder(root->from.get(), source_, skip_);
        const fs::path destination(destination_);
        const fs::path parentPath = destination.parent_path();
        const std::string name = destination.filename().string();
        bool ours = false;
        if (name.empty() || name == "." || name == "..") {
            // A root or a relative step: nothing to make, nothing to replace.
            root->to = FileDescriptor(::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (root->to.get() < 0)
                fail("Cannot open the folder", destination_);
            struct stat st;
            ours = ::fstat(root->to.get(), &st) == 0 && st.st_uid == user_;
        } else {
            makeFolders(parentPath, skip_);
            const FileDescriptor parent(::open(parentPath.empty() ? "." : parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (parent.get() < 0)
                fail("Cannot open the folder", parentPath.empty() ? std::string(".") : parentPath.string());
            root->to = openDestinationFolder(parent.get(), name.c_str(), destination_, ours, user_);
        }
        struct stat st;
        if (::fstat(root->to.get(), &st) != 0)
            fail("Cannot open the folder", destination_);
        if (st.st_dev == sourceSt.st_dev && st.st_ino == sourceSt.st_ino)
            fail("The destination is the source itself:", destination_, EINVAL);
        skip_.push_back({st.st_dev, st.st_ino});
        folders_.push_back({std::string(), sourceSt.st_mode, {sourceSt.st_atim, sourceSt.st_mtim}, ours, {}});
        walk(0, root, std::move(listing));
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
        settle(root->to.get(), 0, destination_, error);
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
    TreeCopy(cleanPath(source), cleanPath(destination), threads_).run();
}

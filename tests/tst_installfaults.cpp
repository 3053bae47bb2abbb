// The installation run under faults, each case in a temporary tree: the lines drawn, whether the
// run ends installed or failed (failed puts the window into its blocked state), what the
// destination holds, and a hash of the whole source tree before and after, which must not change.
//
// Besides the source, a guard tree beside the destination (a private folder, a file, the target of
// every link the cases put into the destination) is hashed before and after: nothing outside the
// destination may change.
//
// Permission faults need a user that permissions stop, and the tests run as root: those cases run
// in a child process that has dropped to the user nobody. A limit on threads comes from
// RLIMIT_NPROC in such a child. A source folder swapped for a link during the copy comes from this
// program's own openat, which stands in front of the C library's for the copy engine linked into it;
// so do its chmod, symlink, sync and rename, for a medium that keeps no modes or cannot make a link,
// a folder that cannot be opened once made, and the order of syncs and renames. A full medium comes from a file size
// limit in a child (SIGXFSZ ignored, so writes fail with EFBIG) and, where this machine lets a
// process mount, from a 1 MiB tmpfs in a mount namespace of the child's own; a read-only medium
// from a read-only bind mount the same way. A case whose mechanism is missing is skipped.

#include "installlines.h"
#include "treefixture.h"

#include <installation.h>

#include <QCryptographicHash>
#include <QSet>
#include <mutex>
#include <atomic>
#include <cstdarg>
#include <dlfcn.h>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

using fixture::writeFile;
using namespace lines;

namespace {

const QString Installed = "installed";
const QString Failed = "failed";

constexpr uid_t Nobody = 65534;
constexpr int Unavailable = 77; // a child's exit code: the mechanism is not available here
constexpr rlim_t SizeLimit = 1 << 20;

// The swap: armed with a folder of the source and a link target, the first time the copy opens
// that folder by name, the folder is moved aside and a link to the target put in its place.
std::atomic<bool> swapArmed{false};
QByteArray swapFolder, swapName, swapTarget;

// A folder that cannot be opened: the given opening of a folder of this name (counted from 1, the
// source's own first) fails with "too many open files".
std::atomic<int> refuseOpening{0};
QByteArray refuseName;

// A medium's refusals while armed: modes it cannot store, links it cannot make.
std::atomic<int> chmodError{0}, symlinkError{0};

// The order of syncs and renames while armed: every file renamed over another must have been synced
// first, or a power cut can leave the file empty.
std::atomic<bool> syncsWatched{false};
std::mutex syncLock;
QSet<QPair<quint64, quint64>> syncedFiles;
int replacements = 0, unsyncedReplacements = 0;

template <typename Function>
Function next(const char *symbol)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, symbol));
}

int realOpenat(int dirFd, const char *path, int flags, mode_t mode, const char *symbol)
{
    using Openat = int (*)(int, const char *, int, ...);
    static const auto plain = next<Openat>("openat");
    static const auto large = next<Openat>("openat64");
    const Openat real = std::strcmp(symbol, "openat") == 0 || !large ? plain : large;
    if (swapArmed && (flags & O_DIRECTORY) && swapName == path
        && swapArmed.exchange(false)) {
        ::rename(swapFolder.constData(), (swapFolder + "-moved").constData());
        ::symlink(swapTarget.constData(), swapFolder.constData());
    }
    if (refuseOpening > 0 && (flags & O_DIRECTORY) && refuseName == path && --refuseOpening == 0) {
        errno = EMFILE;
        return -1;
    }
    return real(dirFd, path, flags, mode);
}

void noteSynced(int fd)
{
    struct stat st;
    if (syncsWatched && ::fstat(fd, &st) == 0) {
        const std::lock_guard guard(syncLock);
        syncedFiles.insert({quint64(st.st_dev), quint64(st.st_ino)});
    }
}

// A file renamed over another is on the disk first where it was synced, or where the rename is a
// plain one on ext4 (which writes the data out before the rename); never through an exchange of
// names, which ext4 does not order.
void noteRename(int fromDir, const char *from, int toDir, const char *to, bool exchange)
{
    struct stat source, target;
    struct statfs fsInfo;
    if (!syncsWatched || ::fstatat(fromDir, from, &source, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(source.st_mode)
        || ::fstatat(toDir, to, &target, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    const bool ext4 = ::fstatfs(toDir, &fsInfo) == 0 && fsInfo.f_type == 0xEF53;
    const std::lock_guard guard(syncLock);
    ++replacements;
    if (!syncedFiles.contains({quint64(source.st_dev), quint64(source.st_ino)}) && (exchange || !ext4))
        ++unsyncedReplacements;
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// A hash of everything under a folder: names as bytes, kinds, permission bits, modification
// times, contents and link targets. Walked with descriptors, so a tree deeper than
// the longest path the system takes is hashed whole. "exclude" is a name in the top folder that
// is left out.
QByteArray treeHash(const QString &root, const QByteArray &exclude = {})
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::function<void(int, const QByteArray &)> walk = [&](int dirFd, const QByteArray &rel) {
        DIR *dir = ::fdopendir(dirFd);
        if (!dir) {
            hash.addData("unreadable:" + rel);
            ::close(dirFd);
            return;
        }
        QList<QByteArray> names;
        while (dirent *e = ::readdir(dir)) {
            const QByteArray name(e->d_name);
            if (name != "." && name != ".." && !(rel.isEmpty() && name == exclude))
                names << name;
        }
        std::sort(names.begin(), names.end());
        for (const QByteArray &name : names) {
            const QByteArray r = rel + '/' + name;
            struct stat st;
            if (::fstatat(::dirfd(dir), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                hash.addData("gone:" + r);
                continue;
            }
            hash.addData(r + '\0' + QByteArray::number(st.st_mode, 8) + '\0' + QByteArray::number(qint64(st.st_mtim.tv_sec))
                         + '.' + QByteArray::number(qint64(st.st_mtim.tv_nsec)) + '\0');
            if (S_ISDIR(st.st_mode)) {
                walk(::openat(::dirfd(dir), name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), r);
            } else if (S_ISLNK(st.st_mode)) {
                char target[4096];
                const ssize_t n = ::readlinkat(::dirfd(dir), name.constData(), target, sizeof target);
                hash.addData(QByteArray(target, int(std::max<ssize_t>(n, 0))));
            } else if (S_ISREG(st.st_mode)) {
                const int fd = ::openat(::dirfd(dir), name.constData(), O_RDONLY | O_CLOEXEC);
                QFile f;
                if (fd >= 0 && f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
                    hash.addData(&f);
                else
                    hash.addData("unreadable");
            }
        }
        ::closedir(dir);
    };
    walk(::open(native(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), QByteArray());
    return hash.result().toHex();
}

// Makes a chain of folders with descriptors, so it may go deeper than the longest path; "sibling"
// puts a folder of that name, holding a file, beside each folder of the chain.
void makeDeepChain(const QString &root, const QByteArray &name, int levels, const QByteArray &bottomFile,
                   const QByteArray &sibling = {})
{
    int fd = ::open(native(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        ::mkdirat(fd, name.constData(), 0755);
        if (!sibling.isEmpty() && ::mkdirat(fd, sibling.constData(), 0750) == 0) {
            const int file = ::openat(fd, (sibling + "/beside").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
            QVERIFY(file >= 0);
            ::close(file);
        }
        const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    QVERIFY(fd >= 0);
    const int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QVERIFY(file >= 0);
    QCOMPARE(::write(file, bottomFile.constData(), size_t(bottomFile.size())), ssize_t(bottomFile.size()));
    ::close(file);
    ::close(fd);
}

struct RunResult
{
    QString outcome; // Installed, Failed, or "skip: why"
    QStringList log;
};

RunResult runHere(const QString &source, const QString &dir)
{
    Installation installation;
    RunResult r;
    r.outcome = installation.run(source, dir, [&](const QString &l) { r.log << l; }) == Installation::Outcome::Installed
                    ? Installed : Failed;
    return r;
}

// Runs the installation in a child process: first "prepare" (which may refuse with Unavailable),
// then, when dropping is asked and this process is root, as the user nobody. The outcome and the
// lines come back through a pipe.
RunResult runInChild(const QString &source, const QString &dir, bool drop, const std::function<int()> &prepare)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {"skip: no pipe", {}};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (prepare) {
            const int code = prepare();
            if (code != 0)
                ::_exit(code);
        }
        if (drop && ::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
                ::_exit(Unavailable);
        }
        const RunResult r = runHere(source, dir);
        const QByteArray out = (QStringList{r.outcome} + r.log).join('\n').toUtf8();
        for (qsizetype done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.constData() + done, size_t(out.size() - done));
            if (n <= 0)
                ::_exit(3);
            done += n;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    QByteArray in;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        in.append(buffer, n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == Unavailable)
        return {"skip: this machine does not allow it", {}};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {QStringLiteral("child ended with status %1").arg(status), {}};
    QStringList lines = QString::fromUtf8(in).split('\n');
    const QString outcome = lines.takeFirst();
    return {outcome, lines};
}

// In a child: a mount namespace of its own, so that mounts vanish with it.
int ownMountNamespace()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return Unavailable;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Unavailable;
    return 0;
}

} // namespace

// Both names the C library gives openat, so the copy is caught whichever its headers chose.
#define TRIVALON_OPENAT(function, symbol)                                                          \
    int function(int dirFd, const char *path, int flags, ...) __asm__(symbol);                      \
    int function(int dirFd, const char *path, int flags, ...)                                       \
    {                                                                                              \
        mode_t mode = 0;                                                                           \
        if (flags & (O_CREAT | O_TMPFILE)) {                                                       \
            va_list args;                                                                          \
            va_start(args, flags);                                                                 \
            mode = va_arg(args, mode_t);                                                           \
            va_end(args);                                                                          \
        }                                                                                          \
        return realOpenat(dirFd, path, flags, mode, symbol);                                       \
    }
extern "C" {
TRIVALON_OPENAT(trivalonOpenat, "openat")
TRIVALON_OPENAT(trivalonOpenat64, "openat64")

int fchmod(int fd, mode_t mode)
{
    if (const int error = chmodError) {
        errno = error;
        return -1;
    }
    static const auto real = next<int (*)(int, mode_t)>("fchmod");
    return real(fd, mode);
}

int symlinkat(const char *target, int dirFd, const char *path)
{
    if (const int error = symlinkError) {
        errno = error;
        return -1;
    }
    static const auto real = next<int (*)(const char *, int, const char *)>("symlinkat");
    return real(target, dirFd, path);
}

int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    const int result = real(fd);
    if (result == 0)
        noteSynced(fd);
    return result;
}

int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    const int result = real(fd);
    if (result == 0)
        noteSynced(fd);
    return result;
}

int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    noteRename(fromDir, from, toDir, to, false);
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags)
{
    noteRename(fromDir, from, toDir, to, flags & RENAME_EXCHANGE);
    static const auto real = next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    return real(fromDir, from, toDir, to, flags);
}
}

class tst_InstallFaults : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void faults_data();
    void faults();

private:
    std::unique_ptr<QTemporaryDir> tmp;
};

void tst_InstallFaults::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    // The user nobody must reach the tree.
    ::chmod(native(tmp->path()).constData(), 0755);
}

void tst_InstallFaults::cleanup()
{
    fixture::removeTree(tmp->path());
}

void tst_InstallFaults::faults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QStringList>("lines"); // the installed run's last line, naming the folder, is added

    const QStringList clean{Copied, P20, P40, P100, Done};
    QTest::newRow("no fault") << "none" << Installed << clean;
    QTest::newRow("a source file that cannot be read") << "unreadable file" << Failed << QStringList();
    QTest::newRow("a source folder that cannot be read") << "unreadable folder" << Failed << QStringList();
    QTest::newRow("a destination folder that cannot be written") << "unwritable destination" << Failed << QStringList();
    QTest::newRow("a full medium (file size limit) part-way through a large file") << "size limit" << Failed << QStringList();
    QTest::newRow("a full medium (file size limit) part-way through replacing a file of an earlier copy")
        << "size limit over a copy" << Failed << QStringList();
    QTest::newRow("a full medium (1 MiB tmpfs) part-way through a large file") << "full tmpfs" << Failed << QStringList();
    QTest::newRow("a read-only medium") << "read-only mount" << Failed << QStringList();
    QTest::newRow("the destination is an existing file") << "destination is a file" << Failed << QStringList();
    QTest::newRow("the destination inside the source") << "inside" << Installed << clean;
    QTest::newRow("link loops, a dangling link and a fifo in the source") << "links" << Installed << clean;
    QTest::newRow("a folder tree 200 levels deep") << "deep" << Installed << clean;
    QTest::newRow("a folder tree deeper than the longest path") << "too deep" << Installed << clean;
    QTest::newRow("a folder tree 2,000 levels deep at the usual limit of 1,024 open files")
        << "2000 deep" << Installed << clean;
    QTest::newRow("a tree 200 levels deep and 300 folders wide at a limit of 64 open files")
        << "64 open files" << Installed << clean;
    QTest::newRow("the same at a limit of 128 open files") << "128 open files" << Installed << clean;
    QTest::newRow("the same at a soft limit of 64 open files below a hard one of 4,096")
        << "64 of 4096 open files" << Installed << clean;
    QTest::newRow("a folder made by the copy that cannot be opened then") << "unopened folder" << Failed << QStringList();
    QTest::newRow("a medium that stores no modes (chmod not implemented, as FAT through FUSE)")
        << "no modes ENOSYS" << Installed << clean;
    QTest::newRow("a medium that stores no modes (chmod refused, as the kernel's FAT)") << "no modes EPERM" << Installed << clean;
    QTest::newRow("a link of the source over a file of an earlier copy, on a medium out of inodes")
        << "link over a file, no inodes" << Failed << QStringList();
    QTest::newRow("an installation over an earlier one: each new file on the disk before it replaces the old")
        << "synced replacements" << Installed << clean;
    QTest::newRow("names with spaces, quotes, Cyrillic and Windows-1251 bytes") << "names" << Installed << clean;
    QTest::newRow("a read-only distribution installed twice by an ordinary user") << "read-only twice" << Installed << clean;
    QTest::newRow("a shared folder of another user where the copy goes") << "shared folder" << Installed << clean;
    QTest::newRow("the destination is a link to a folder outside") << "destination links to a folder" << Installed << clean;
    QTest::newRow("the destination is a link to a file outside") << "destination links to a file" << Installed << clean;
    QTest::newRow("the destination is a dangling link") << "destination dangles" << Installed << clean;
    QTest::newRow("links to a folder, a file and nowhere in an earlier copy") << "links in the copy" << Installed << clean;
    QTest::newRow("a source folder swapped for a link during the copy") << "swapped folder" << Failed << QStringList();
    QTest::newRow("threads of the copy that cannot start") << "thread limit" << Installed << clean;
    QTest::newRow("no thread of the copy can start") << "no thread" << Installed << clean;
    QTest::newRow("removal steps whose files are links to files outside")
        << "links to remove" << Installed << QStringList{Copied, P20, P40, P60, P100, Done};
    QTest::newRow("a removal step whose file is a folder") << "folder to remove" << Installed << QStringList{Copied, P20, P40, P100, Done};
}

void tst_InstallFaults::faults()
{
    QFETCH(QString, fault);
    QFETCH(QString, outcome);
    QFETCH(QStringList, lines);

    const QString source = tmp->filePath("distribution");
    QString dir = tmp->filePath("games");
    QString destination = dir + "/Trivalon";
    writeFile(source + "/trivalon.dat", "game");
    writeFile(source + "/maps/map01.map", "map one");
    writeFile(source + "/file.bin", "file");
    writeFile(source + "/name.txt", "name");
    QDir().mkpath(dir);
    ::chmod(native(dir).constData(), 0777);

    // The guard: what the links put into the destination point at, and a private folder.
    const QString guard = tmp->filePath("guard");
    writeFile(guard + "/file.txt", "outside the destination");
    writeFile(guard + "/folder/private.txt", "private");
    ::chmod(native(guard + "/folder").constData(), 0700);
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, native(guard + "/folder").constData(), old, 0);

    QByteArray big(3 * SizeLimit, '\0');
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 % 251);
    const QByteArray deepName(40, 'd');
    const QByteArray cp1251Name("\xC8\xE3\xF0\xE0 \xB9 1.txt"); // "Игра № 1.txt" in Windows-1251

    // The source as each case needs it; then its hash; then the fault itself.
    if (fault == "size limit" || fault == "full tmpfs" || fault == "size limit over a copy")
        writeFile(source + "/music/big.dat", big);
    const QByteArray earlierBig(600 << 10, 'e');
    if (fault == "size limit over a copy")
        writeFile(destination + "/music/big.dat", earlierBig);
    if (fault == "destination links to a folder")
        QFile::link(guard + "/folder", destination);
    if (fault == "destination links to a file")
        QFile::link(guard + "/file.txt", destination);
    if (fault == "destination dangles")
        QFile::link(guard + "/nowhere", destination);
    if (fault == "links in the copy") {
        // An earlier copy whose folder, file and removed file are links out of it.
        QDir().mkpath(destination);
        QFile::link(guard + "/folder", destination + "/maps");
        QFile::link(guard + "/file.txt", destination + "/trivalon.dat");
        QFile::link(guard + "/nowhere", destination + "/file.bin");
    }
    if (fault == "shared folder") {
        // Made by root, open to all; the user nobody installs into it.
        if (::geteuid() != 0)
            QSKIP("a folder of another user needs root to make");
        QDir().mkpath(destination + "/maps");
        ::chmod(native(destination).constData(), 0777);
        ::chmod(native(destination + "/maps").constData(), 0777);
    }
    if (fault == "links") {
        QFile::link(".", source + "/loop");
        QFile::link("loop-b", source + "/loop-a");
        QFile::link("loop-a", source + "/loop-b");
        QFile::link("nowhere", source + "/dangling");
        QVERIFY(::mkfifo(native(source + "/pipe").constData(), 0644) == 0);
    }
    if (fault == "deep") {
        QString deep = source;
        for (int i = 0; i < 200; ++i)
            deep += QStringLiteral("/%1").arg(i);
        writeFile(deep + "/bottom", "200 levels down");
    }
    if (fault == "too deep")
        makeDeepChain(source, deepName, 200, "deeper than any path");
    if (fault == "2000 deep") {
        // The tree's hash holds a folder open per level: this process needs more than the copy.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < 4200) {
            if (files.rlim_max < 4200)
                QSKIP("this process may not open enough files to check the copy");
            files.rlim_cur = 4200;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        // Folders beside the chain at every level: some come after the way down, and the copy
        // must find its way back to them.
        makeDeepChain(source, "d", 1000, "1,000 levels down", "s");
        makeDeepChain(source + "/d", "e", 999, "2,000 levels down", "s");
    }
    if (fault.endsWith(" open files")) {
        // Deep, and wide: the files of many folders wait for the copy's threads at once.
        makeDeepChain(source, "d", 200, "200 levels down", "s");
        for (int i = 0; i < 300; ++i)
            writeFile(source + QStringLiteral("/wide/%1/level.map").arg(i), "map");
    }
    if (fault == "link over a file, no inodes") {
        QFile::link("trivalon.dat", source + "/game.lnk");
        writeFile(destination + "/game.lnk", "the earlier copy's file");
    }
    if (fault == "synced replacements") {
        writeFile(destination + "/trivalon.dat", "earlier");
        writeFile(destination + "/maps/map01.map", "earlier map");
    }
    if (fault == "names") {
        writeFile(source + "/with space and \"double\" 'single' quotes", "q");
        writeFile(source + "/Карты и Миры/Уровень «1».map", "cyrillic");
        const int fd = ::open((native(source) + '/' + cp1251Name).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "bytes", 5), ssize_t(5));
        ::close(fd);
    }
    if (fault == "destination is a file")
        writeFile(destination, "a file, not a folder");
    if (fault == "inside") {
        dir = source;
        destination = source + "/Trivalon";
    }
    if (fault == "folder to remove")
        QDir().mkpath(destination + "/data.bin/earlier");
    if (fault == "links to remove") {
        // The copy carries the link; removing it must not remove what it points to.
        writeFile(dir + "/keep/important.bin", "the player's");
        QFile::link("../keep/important.bin", source + "/data.bin");
    }

    const QByteArray sourceBefore = treeHash(source);
    const QByteArray guardBefore = treeHash(guard);
    const QByteArray besideBefore = treeHash(dir, "Trivalon");

    RunResult r;
    if (fault == "unreadable file") {
        ::chmod(native(source + "/maps/map01.map").constData(), 0);
        r = runInChild(source, dir, true, {});
        ::chmod(native(source + "/maps/map01.map").constData(), 0644);
    } else if (fault == "unreadable folder") {
        ::chmod(native(source + "/maps").constData(), 0);
        r = runInChild(source, dir, true, {});
        ::chmod(native(source + "/maps").constData(), 0755);
    } else if (fault == "unwritable destination") {
        ::chmod(native(dir).constData(), 0555);
        r = runInChild(source, dir, true, {});
        ::chmod(native(dir).constData(), 0777);
    } else if (fault == "read-only twice") {
        // A distribution on a read-only disc: its copy is read-only too, and still the four files
        // go from it, and a second installation replaces it.
        for (const char *file : {"/trivalon.dat", "/maps/map01.map", "/file.bin", "/name.txt"})
            ::chmod(native(source + file).constData(), 0444);
        ::chmod(native(source + "/maps").constData(), 0555);
        ::chmod(native(source).constData(), 0555);
        r = runInChild(source, dir, true, {});
        QCOMPARE(r.outcome, Installed);
        QVERIFY(!QFileInfo::exists(destination + "/file.bin"));
        r = runInChild(source, dir, true, {});
        QCOMPARE(QFileInfo(destination).permissions() & QFile::WriteOwner, QFileDevice::Permissions());
        for (const char *file : {"/trivalon.dat", "/maps/map01.map", "/file.bin", "/name.txt"})
            ::chmod(native(source + file).constData(), 0644);
        ::chmod(native(source + "/maps").constData(), 0755);
        ::chmod(native(source).constData(), 0755);
    } else if (fault == "shared folder") {
        r = runInChild(source, dir, true, {});
    } else if (fault == "swapped folder") {
        // Here, with every permission: a copy that followed the link would read the private folder.
        swapFolder = native(source + "/maps");
        swapName = "maps";
        swapTarget = native(guard + "/folder");
        swapArmed = true;
        r = runHere(source, dir);
        QVERIFY2(!swapArmed.exchange(false), "the copy never opened the folder by name");
        QVERIFY(QFileInfo(source + "/maps").isSymLink());
        QFile::remove(source + "/maps");
        QVERIFY(QDir().rename(source + "/maps-moved", source + "/maps"));
    } else if (fault == "thread limit" || fault == "no thread") {
        // Room for two more tasks of the user: the first threads of the copy start, the next fail
        // while they run (where the user runs nothing else; otherwise fewer start). Or room for
        // none: the copy runs on the calling thread alone.
        const rlim_t tasks = fault == "thread limit" ? 3 : 1;
        r = runInChild(source, dir, true, [tasks] {
            const rlimit limit{tasks, tasks};
            return ::setrlimit(RLIMIT_NPROC, &limit) == 0 ? 0 : Unavailable;
        });
    } else if (fault == "size limit" || fault == "size limit over a copy") {
        r = runInChild(source, dir, false, [] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{SizeLimit, SizeLimit};
            return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : Unavailable;
        });
    } else if (fault == "full tmpfs") {
        const QByteArray at = native(dir);
        r = runInChild(source, dir, false, [at] {
            if (const int code = ownMountNamespace())
                return code;
            return ::mount("tmpfs", at.constData(), "tmpfs", 0, "size=1m") == 0 ? 0 : Unavailable;
        });
    } else if (fault == "read-only mount") {
        const QByteArray at = native(dir);
        r = runInChild(source, dir, false, [at] {
            if (const int code = ownMountNamespace())
                return code;
            if (::mount(at.constData(), at.constData(), nullptr, MS_BIND, nullptr) != 0)
                return Unavailable;
            return ::mount(nullptr, at.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 ? 0 : Unavailable;
        });
    } else if (fault == "2000 deep") {
        r = runInChild(source, dir, false, [] {
            const rlimit limit{1024, 1024};
            return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : Unavailable;
        });
    } else if (fault.endsWith(" open files")) {
        // As "ulimit -n" sets it for a shell and what it starts; this process's own open files
        // (the test's) count too.
        const rlim_t soft = fault.section(' ', 0, 0).toULong();
        const rlim_t hard = fault.startsWith("64 of ") ? fault.section(' ', 2, 2).toULong() : soft;
        r = runInChild(source, dir, false, [soft, hard] {
            const rlimit limit{soft, hard};
            return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : Unavailable;
        });
    } else if (fault == "unopened folder") {
        // The source's maps is opened first, then the copy's, which is refused once made.
        refuseName = "maps";
        refuseOpening = 2;
        r = runHere(source, dir);
        QCOMPARE(refuseOpening.exchange(0), 0);
    } else if (fault == "no modes ENOSYS" || fault == "no modes EPERM") {
        chmodError = fault.endsWith("ENOSYS") ? ENOSYS : EPERM;
        r = runHere(source, dir);
        chmodError = 0;
    } else if (fault == "link over a file, no inodes") {
        symlinkError = ENOSPC;
        r = runHere(source, dir);
        symlinkError = 0;
    } else if (fault == "synced replacements") {
        syncsWatched = true;
        r = runHere(source, dir);
        syncsWatched = false;
        QVERIFY2(replacements >= 2, "the copy replaced no file");
        QCOMPARE(unsyncedReplacements, 0);
    } else {
        r = runHere(source, dir);
    }
    if (r.outcome.startsWith("skip: "))
        QSKIP(qPrintable(r.outcome.mid(6)));

    QStringList expected = lines;
    if (outcome == Installed)
        expected << InstalledAt + destination;
    QCOMPARE(r.outcome, outcome);
    QCOMPARE(r.log, expected);
    QCOMPARE(treeHash(source, fault == "inside" ? "Trivalon" : ""), sourceBefore);
    QCOMPARE(treeHash(guard), guardBefore);
    if (fault != "inside")
        QCOMPARE(treeHash(dir, "Trivalon"), besideBefore);
    if (outcome == Installed) {
        struct stat st;
        QVERIFY(::lstat(native(destination).constData(), &st) == 0 && S_ISDIR(st.st_mode));
    }

    // What the destination holds.
    const auto installed = fixture::tree(destination);
    if (fault == "unreadable folder" || fault == "unwritable destination" || fault == "read-only mount"
        || fault == "full tmpfs" || fault == "swapped folder" || fault == "unopened folder") {
        // What was copied before the failure stays, and is the source's own: nothing else appears.
        // The destination's own folder also holds the mark of an unfinished copy.
        const auto sourceTree = fixture::tree(source);
        for (auto it = installed.cbegin(); it != installed.cend(); ++it)
            QVERIFY2(sourceTree.value(it.key()) == it.value() || it.key() == '/' + fixture::UnfinishedMark,
                     it.key().constData());
        QVERIFY(!installed.contains("/maps/map01.map") || fault != "unreadable folder");
        QVERIFY(!installed.contains("/maps/private.txt"));
        if (fault == "unopened folder") {
            // The folder the copy made is given the source's mode all the same, not left private.
            QVERIFY(installed.contains("/maps"));
            QCOMPARE(QFileInfo(destination + "/maps").permissions(), QFileInfo(source + "/maps").permissions());
        }
    } else if (fault == "link over a file, no inodes") {
        // The earlier file stays until the link can take its place, and nothing is left beside it.
        QCOMPARE(installed.value("/game.lnk"), QByteArray("f:the earlier copy's file"));
        for (auto it = installed.cbegin(); it != installed.cend(); ++it)
            QVERIFY2(!it.key().contains(".trivalon-") || it.key() == '/' + fixture::UnfinishedMark, it.key().constData());
    } else if (fault == "unreadable file") {
        QVERIFY(!installed.contains("/maps/map01.map"));
    } else if (fault == "size limit" || fault == "size limit over a copy") {
        // What was copied stays; a file is there whole or not at all, the earlier copy's as it was.
        QCOMPARE(installed.value("/music/big.dat"), fault == "size limit" ? QByteArray() : "f:" + earlierBig);
        QCOMPARE(QDir(destination + "/music").entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 fault == "size limit" ? QStringList() : QStringList{"big.dat"});
    } else if (fault == "destination is a file") {
        QCOMPARE(fixture::readFile(destination), QByteArray("a file, not a folder"));
    } else if (outcome == Installed) {
        auto want = fixture::tree(source);
        for (auto it = want.begin(); it != want.end();) {
            if (it.key() == "/file.bin" || it.key() == "/name.txt" || it.key().startsWith("/Trivalon"))
                it = want.erase(it);
            else
                ++it;
        }
        if (fault == "links")
            want.remove("/pipe"); // fifos are not copied
        if (fault == "links to remove")
            want.remove("/data.bin");
        if (fault == "folder to remove") {
            want.insert("/data.bin", "d");
            want.insert("/data.bin/earlier", "d");
        }
        QCOMPARE(installed, want);
        if (fault == "names")
            QVERIFY(installed.contains('/' + cp1251Name));
        if (fault == "links to remove")
            QCOMPARE(fixture::readFile(dir + "/keep/important.bin"), QByteArray("the player's"));
        if (fault == "links")
            QCOMPARE(installed.value("/loop"), QByteArray("l:."));
        if (fault == "too deep")
            QCOMPARE(treeHash(destination + '/' + deepName), treeHash(source + '/' + deepName));
        if (fault == "2000 deep" || fault.endsWith(" open files"))
            QCOMPARE(treeHash(destination + "/d"), treeHash(source + "/d"));
        if (fault.endsWith(" open files"))
            QCOMPARE(treeHash(destination + "/wide"), treeHash(source + "/wide"));
        if (fault == "shared folder") {
            // The folders keep their owner's mode; what the copy made is the user's.
            QCOMPARE(QFileInfo(destination).ownerId(), 0u);
            QCOMPARE(QFileInfo(destination + "/maps").permissions(), QFileInfo(destination).permissions());
            QCOMPARE(QFileInfo(destination + "/maps").permissions() & QFile::WriteOther, QFile::WriteOther);
            QCOMPARE(QFileInfo(destination + "/trivalon.dat").ownerId(), uint(Nobody));
        }
        if (fault == "read-only twice")
            QCOMPARE(QFileInfo(destination + "/maps/map01.map").permissions() & QFile::WriteOwner, QFileDevice::Permissions());
    }
}

QTEST_GUILESS_MAIN(tst_InstallFaults)
#include "tst_installfaults.moc"

// The installer onto the file systems of the disks people plug in: FAT32 and exFAT (USB sticks),
// NTFS through ntfs-3g (Windows partitions), ext4, btrfs and xfs. Each row makes the file system
// in an image file, mounts it (the kernel's driver where /proc/filesystems lists it, else the FUSE
// one) and installs onto it through the real window, then checks the lines drawn, the copy byte
// for byte, the four files gone, no file torn or left half-made, and nothing else on the medium or
// in the source changed.
//
// Mounting needs root: the test takes a mount namespace of its own before anything else starts, so
// that every mount is private to it, and unmounts each medium after its row. Without root, or where
// a tool or mounting is missing, the rows are skipped with the reason.
//
// What a file system cannot hold at all ends the installation as a failure, with what was copied
// whole: a file over 4 GiB on FAT32, a name with a character FAT forbids or that is not UTF-8 where
// names are stored as Unicode, two names that differ only in case where case is ignored, and a link
// where there are no links.
//
// Installed from a medium's root (the game on a stick, a disc, a partition of its own), the
// volume's own housekeeping folders at that root are left out of the copy, the same names deeper
// in the game are copied, and a user other than root, whom those folders do not let in, installs
// as well as root does. Those rows run the window in a fresh copy of this program, as the user
// nobody where the test runs as root.
//
// A disk whose device fails the writes it is handed only after the copy (a stick pulled out, a
// failing disk) is an ext4 image whose file lies on a small tmpfs that is filled once the medium
// is mounted: every write of the copy lands in memory and succeeds, and the system's own writing
// out afterwards fails. The installation must not say it is done: it ends blocked.

#include "installlines.h"
#include "treefixture.h"

#include <beep.h>
#include <folderlist.h>
#include <form1.h>
#include <commandbutton.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace lines;
using fixture::writeFile;

namespace {

bool privateMounts = false;

using Tree = QMap<QByteArray, QByteArray>;

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

bool kernelHas(const QByteArray &type)
{
    QFile f("/proc/filesystems");
    if (!f.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.split('\t').value(1) == type)
            return true;
    return false;
}

QString tool(const QString &name)
{
    return QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
}

// Runs a tool to its end; the text of its failure, or an empty string.
QString run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return program + ' ' + arguments.join(' ') + ": " + QString::fromLocal8Bit(p.readAll()).trimmed();
    return {};
}

// One file system in an image file, mounted for the length of a scope. A failing device's image
// lies on a tmpfs of its own, small enough to fill.
class Medium
{
public:
    Medium(const QString &kind, const QString &folder, bool failingDevice = false)
        : image_(folder + "/medium.img"), at_(folder + "/medium")
    {
        QDir().mkpath(at_);
        struct Way
        {
            QString mkfs;
            QStringList options;
            qint64 megabytes;
            QString kernelType, fuse; // the kernel's driver, else this FUSE one
        };
        const QMap<QString, Way> ways{
            {"FAT32", {"mkfs.vfat", {"-F", "32", "-S", "512", "-s", "1"}, 64, "vfat", "fusefat"}},
            {"exFAT", {"mkfs.exfat", {}, 64, "exfat", "exfat-fuse"}},
            {"NTFS", {"mkfs.ntfs", {"-Q", "-F"}, 64, "", "ntfs-3g"}},
            // Its inode tables and journal left unwritten, so that the image takes little room.
            {"ext4", {"mkfs.ext4", {"-q", "-F", "-E", "lazy_itable_init=1,lazy_journal_init=1"}, 64, "ext4", ""}},
            {"btrfs", {"mkfs.btrfs", {"-q"}, 128, "btrfs", ""}},
            {"xfs", {"mkfs.xfs", {"-q"}, 300, "xfs", ""}},
        };
        const Way way = ways.value(kind);
        if (!privateMounts) {
            why_ = "mounting needs root and a mount namespace of the test's own";
            return;
        }
        const QString mkfs = tool(way.mkfs);
        if (mkfs.isEmpty()) {
            why_ = way.mkfs + " is missing";
            return;
        }
        if (failingDevice) {
            backing_ = folder + "/backing";
            QDir().mkpath(backing_);
            if (::mount("tmpfs", native(backing_).constData(), "tmpfs", 0, "size=8m") != 0) {
                why_ = "cannot mount a tmpfs for the image";
                backing_.clear();
                return;
            }
            image_ = backing_ + "/medium.img";
        }
        QFile image(image_);
        if (!image.open(QIODevice::WriteOnly) || !image.resize(way.megabytes << 20)) {
            why_ = "cannot make the image file";
            return;
        }
        image.close();
        if (const QString failure = run(mkfs, way.options + QStringList{image_}); !failure.isEmpty()) {
            why_ = failure;
            return;
        }
        QString failure;
        if (!way.kernelType.isEmpty() && kernelHas(way.kernelType.toLatin1())) {
            driver_ = "the kernel's " + way.kernelType;
            // The kernel's background zeroing of inode tables would write on its own.
            failure = run("mount", {"-o", failingDevice ? "loop,noinit_itable" : "loop", "-t", way.kernelType, image_, at_});
        } else if (way.fuse == "fusefat") {
            driver_ = "fusefat";
            failure = tool("fusefat").isEmpty() ? "fusefat is missing" : runDriver(tool("fusefat"), {"-f", "-o", "rw+,allow_other", image_, at_}, folder);
        } else if (way.fuse == "exfat-fuse") {
            driver_ = "exfat-fuse";
            failure = tool("mount.exfat-fuse").isEmpty() ? "exfat-fuse is missing"
                                                          : run("mount", {"-o", "loop", "-t", "exfat-fuse", image_, at_});
        } else if (way.fuse == "ntfs-3g") {
            driver_ = "ntfs-3g";
            failure = tool("ntfs-3g").isEmpty() ? "ntfs-3g is missing" : runDriver(tool("ntfs-3g"), {"-o", "no_detach", image_, at_}, folder);
        } else {
            failure = "this kernel has no " + way.kernelType;
        }
        if (failure.isEmpty() && !appeared(folder))
            failure = "the medium did not appear at " + at_;
        if (!failure.isEmpty()) {
            why_ = "cannot mount " + kind + ": " + failure;
            return;
        }
        mounted_ = true;
    }
    ~Medium()
    {
        // A FUSE driver ends when its file system is unmounted; a loop device goes with its mount.
        if (mounted_ && ::umount(native(at_).constData()) != 0)
            ::umount2(native(at_).constData(), MNT_DETACH);
        if (driverProcess_ && !driverProcess_->waitForFinished(30000))
            driverProcess_->kill();
        if (!backing_.isEmpty() && ::umount(native(backing_).constData()) != 0)
            ::umount2(native(backing_).constData(), MNT_DETACH);
    }
    Medium(const Medium &) = delete;
    Medium &operator=(const Medium &) = delete;

    bool mounted() const { return mounted_; }
    QString whyNot() const { return why_; }
    QString at() const { return at_; }
    QString driver() const { return driver_; }

    // Leaves about a mebibyte free: a file in the given folder takes the rest.
    bool fill(const QString &path) const
    {
        const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const QByteArray chunk(1 << 20, 'f');
        off_t size = 0;
        bool allocate = true;
        for (;;) {
            if (allocate && ::fallocate(fd, 0, size, 16 << 20) == 0) {
                size += 16 << 20;
                continue;
            }
            allocate = false;
            const ssize_t n = ::pwrite(fd, chunk.constData(), size_t(chunk.size()), size);
            if (n <= 0)
                break;
            size += n;
        }
        const bool done = ::ftruncate(fd, std::max<off_t>(0, size - (1 << 20))) == 0 && ::fsync(fd) == 0;
        ::close(fd);
        return done;
    }

    // From now on the device fails every write to a part of the image not written before: the
    // tmpfs that holds the image is filled.
    // Leaves room for a few blocks: the installation puts the mark of an unfinished copy on the
    // disk before it copies anything, and that much the device still takes.
    bool failLateWrites() const
    {
        QFile filler(backing_ + "/filler");
        if (backing_.isEmpty() || !filler.open(QIODevice::WriteOnly))
            return false;
        const QByteArray chunk(64 << 10, 'f');
        while (filler.write(chunk) == chunk.size() && filler.flush()) {
        }
        struct statvfs st;
        if (::statvfs(native(backing_).constData(), &st) != 0 || st.f_bavail != 0)
            return false;
        return filler.resize(filler.size() - (256 << 10));
    }

private:
    bool appeared(const QString &parent) const
    {
        struct stat medium, above;
        return ::stat(native(at_).constData(), &medium) == 0 && ::stat(native(parent).constData(), &above) == 0
               && medium.st_dev != above.st_dev;
    }

    // A FUSE driver kept in the foreground as a child of the test, which it does not outlive.
    QString runDriver(const QString &program, const QStringList &arguments, const QString &parent)
    {
        // Its messages go to a file: a pipe that nobody reads while the test waits on the file
        // system would stop the driver.
        const QString log = parent + "/driver.log";
        driverProcess_ = std::make_unique<QProcess>();
        driverProcess_->setProcessChannelMode(QProcess::MergedChannels);
        driverProcess_->setStandardOutputFile(log);
        driverProcess_->setStandardInputFile(QProcess::nullDevice());
        driverProcess_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        driverProcess_->start(program, arguments);
        const QDeadlineTimer deadline(30000);
        while (!appeared(parent) && driverProcess_->state() != QProcess::NotRunning && !deadline.hasExpired())
            driverProcess_->waitForFinished(20);
        if (appeared(parent))
            return {};
        return program + ": " + QString::fromLocal8Bit(fixture::readFile(log)).trimmed();
    }

    QString image_, at_, driver_, why_, backing_;
    std::unique_ptr<QProcess> driverProcess_;
    bool mounted_ = false;
};

// The entries of a tree less those whose path starts with one of the given prefixes.
Tree without(Tree tree, const QList<QByteArray> &prefixes)
{
    for (auto it = tree.begin(); it != tree.end();) {
        const QByteArray key = it.key();
        if (std::any_of(prefixes.begin(), prefixes.end(), [&](const QByteArray &p) { return key == p || key.startsWith(p + '/'); }))
            it = tree.erase(it);
        else
            ++it;
    }
    return tree;
}

const QList<QByteArray> FourFiles{"/file.bin", "/data.bin", "/konec.bin", "/name.txt"};
const QStringList InstalledLines{Copied, P20, P40, P60, P80, P100, Done};

// What Windows, Linux desktops and macOS keep at a volume's root for themselves; lost+found is the
// one mkfs.ext4 makes, FOUND.000 one that chkdsk leaves. Besides, as Windows names its recycle bin
// on other disks, on its system drive and on FAT before; where the file system ignores case, in
// other case as well (FAT shows short names in lower case).
QList<QByteArray> housekeeping(bool ignoresCase)
{
    const QList<QByteArray> names{"/System Volume Information", "/RECYCLER", "/lost+found", "/.Trash-1000",
                                  "/.Trashes", "/.Spotlight-V100", "/.fseventsd", "/FOUND.000"};
    return names + (ignoresCase ? QList<QByteArray>{"/$Recycle.Bin", "/recycled", "/found.001"}
                                : QList<QByteArray>{"/$RECYCLE.BIN", "/$Recycle.Bin", "/RECYCLED"});
}

constexpr uid_t Nobody = 65534;
constexpr int Unavailable = 77; // the helper's exit code: it cannot become another user here
const char *const InstallInto = "TST_FILESYSTEMS_INSTALL_INTO";
const char *const AsNobody = "TST_FILESYSTEMS_AS_NOBODY";

// The helper: this program again, started in the folder to install from, as the user nobody when
// asked and the test runs as root. It installs into the given folder through the window and
// prints the lines the window drew.
int installThroughWindow(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(AsNobody) && ::geteuid() == 0
        && (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
        return Unavailable;
    QApplication app(argc, argv);
    Form1 form;
    form.showForm();
    if (!QTest::qWaitForWindowExposed(&form))
        return 2;
    form.control<forms::FolderList>("Dir1")->setPath(qEnvironmentVariable(InstallInto));
    QTest::mouseClick(form.control<forms::CommandButton>("install"), Qt::LeftButton);
    std::fputs(qPrintable(form.printedLines().join('\n') + '\n'), stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace

class tst_FileSystems : public QObject
{
    Q_OBJECT
private slots:
    void install_data();
    void install();
    void installFromTheRoot_data();
    void installFromTheRoot();
};

void tst_FileSystems::install_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("installed"); // the last click's outcome

    struct Holds
    {
        const char *kind;
        bool links, unicodeNamesOnly, forbidsColon, ignoresCase, bigFiles;
    };
    const Holds kinds[] = {
        {"FAT32", false, true, true, true, false},
        {"exFAT", false, true, true, true, true},
        {"NTFS", true, true, false, false, true},
        {"ext4", true, false, false, false, true},
        {"btrfs", true, false, false, false, true},
        {"xfs", true, false, false, false, true},
    };
    for (const Holds &k : kinds) {
        QTest::addRow("%s: a fresh installation", k.kind) << k.kind << "fresh" << true;
        QTest::addRow("%s: installed again over the first", k.kind) << k.kind << "again" << true;
        QTest::addRow("%s: a read-only distribution installed twice", k.kind) << k.kind << "read-only twice" << true;
        QTest::addRow("%s: a full medium while replacing a file of the first installation", k.kind) << k.kind << "full" << false;
        if (k.links)
            QTest::addRow("%s: links to a folder, a file and nowhere in an earlier copy", k.kind) << k.kind << "links in the copy" << true;
        QTest::addRow("%s: a link in the distribution", k.kind) << k.kind << "link" << k.links;
        QTest::addRow("%s: a name with a colon", k.kind) << k.kind << "colon" << !k.forbidsColon;
        QTest::addRow("%s: two names that differ only in case", k.kind) << k.kind << "case" << !k.ignoresCase;
        QTest::addRow("%s: two names that differ only in a final sigma", k.kind) << k.kind << "sigma" << !k.ignoresCase;
        QTest::addRow("%s: a name in Windows-1251 bytes", k.kind) << k.kind << "cp1251" << !k.unicodeNamesOnly;
        if (!k.bigFiles)
            QTest::addRow("%s: a file over 4 GiB", k.kind) << k.kind << "over 4 GiB" << false;
    }
    QTest::addRow("ext4: a device that fails the writes it is handed after the copy") << "ext4" << "write-back error" << false;
}

void tst_FileSystems::install()
{
    QFETCH(QString, kind);
    QFETCH(QString, fault);
    QFETCH(bool, installed);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    struct Remove // names that are not UTF-8, once the medium is unmounted
    {
        QString path;
        ~Remove() { fixture::removeTree(path); }
    } remove{tmp.path()};
    const Medium medium(kind, tmp.path(), fault == "write-back error");
    if (!medium.mounted())
        QSKIP(qPrintable(medium.whyNot()));
    qInfo("%s through %s", qPrintable(kind), qPrintable(medium.driver()));

    // The distribution, with the four files the installer removes from its copy.
    const QString source = tmp.filePath("distribution");
    const QString destination = medium.at() + "/Trivalon";
    QByteArray music(300 << 10, '\0');
    for (qsizetype i = 0; i < music.size(); ++i)
        music[i] = char(i * 31 % 253);
    writeFile(source + "/trivalon.dat", "game");
    writeFile(source + "/maps/map01.map", "map one");
    writeFile(source + "/music/theme.mid", music);
    for (const QByteArray &file : FourFiles)
        writeFile(source + QString::fromLatin1(file), file);

    // Beside the destination on the medium: a file and a folder that must stay as they are.
    const QString guard = medium.at() + "/Saves";
    writeFile(guard + "/slot1.sav", "the player's save");
    writeFile(guard + "/folder/notes.txt", "notes");

    const QByteArray cp1251Name("\xC8\xE3\xF0\xE0.dat"); // "Игра.dat"
    const QByteArray earlier(600 << 10, 'e');
    if (fault == "link")
        QVERIFY(QFile::link("trivalon.dat", source + "/game.lnk"));
    if (fault == "colon")
        writeFile(source + "/maps/level:1.map", "colon");
    if (fault == "case") {
        writeFile(source + "/Readme.txt", "first");
        writeFile(source + "/README.TXT", "second");
    }
    // exFAT's up-case table makes both Σ.
    if (fault == "sigma") {
        writeFile(source + "/maps/ς.txt", "final");
        writeFile(source + "/maps/σ.txt", "middle");
    }
    if (fault == "cp1251")
        QVERIFY(fixture::writeNamed(native(source) + '/' + cp1251Name, "cp1251"));
    if (fault == "read-only twice") {
        for (const QString &file : {"/trivalon.dat", "/maps/map01.map", "/music/theme.mid", "/file.bin", "/data.bin", "/konec.bin", "/name.txt"})
            QVERIFY(::chmod(native(source + file).constData(), 0444) == 0);
        for (const QString &folder : {"/maps", "/music", ""})
            QVERIFY(::chmod(native(source + folder).constData(), 0555) == 0);
    }
    if (fault == "links in the copy") {
        QDir().mkpath(destination);
        QVERIFY(QFile::link(guard + "/folder", destination + "/maps"));
        QVERIFY(QFile::link(guard + "/slot1.sav", destination + "/trivalon.dat"));
        QVERIFY(QFile::link(guard + "/nowhere", destination + "/file.bin"));
    }

    const Tree sourceBefore = fixture::tree(source);
    const QDir start = QDir::current();
    QVERIFY(QDir::setCurrent(source));
    auto form = std::make_unique<Form1>();
    form->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->control<forms::FolderList>("Dir1")->setPath(medium.at());
    auto click = [&] { QTest::mouseClick(form->control<forms::CommandButton>("install"), Qt::LeftButton); };

    // Each file of the copy and its inode: a file written again is a new one.
    const auto inodes = [&] {
        QMap<QByteArray, ino_t> out;
        for (const QByteArray &file : {"/trivalon.dat", "/maps/map01.map", "/music/theme.mid"}) {
            struct stat st;
            out[file] = ::lstat(native(destination + QString::fromLatin1(file)).constData(), &st) == 0 ? st.st_ino : 0;
        }
        return out;
    };
    QStringList expected{WillInstall + medium.at()};
    Tree earlierCopy;
    QMap<QByteArray, ino_t> earlierInodes;
    if (fault == "again" || fault == "read-only twice" || fault == "full") {
        click();
        expected << InstalledLines << InstalledAt + destination;
        QCOMPARE(form->printedLines(), expected);
        earlierInodes = inodes();
        if (fault == "again") {
            writeFile(source + "/trivalon.dat", "the game, patched"); // a new content replaces the first
            // The same size and time, other bytes: only the bytes tell it changed.
            struct stat st;
            QVERIFY(::stat(native(source + "/maps/map01.map").constData(), &st) == 0);
            writeFile(source + "/maps/map01.map", "map 1!!");
            const timespec times[2] = {st.st_atim, st.st_mtim};
            QVERIFY(::utimensat(AT_FDCWD, native(source + "/maps/map01.map").constData(), times, 0) == 0);
        }
        if (fault == "full") {
            writeFile(destination + "/music/big.dat", earlier);
            writeFile(source + "/music/big.dat", QByteArray(3 << 20, 'n'));
            QVERIFY(medium.fill(guard + "/filler"));
        }
        earlierCopy = fixture::tree(destination);
    }
    const Tree guardBefore = fixture::tree(guard);
    const Tree sourceNow = fixture::tree(source);
    // Sparse, a few bytes at each end of 4 GiB and a page; made after the trees are read, which
    // read every file whole.
    const QString huge = source + "/music/huge.bin";
    if (fault == "over 4 GiB") {
        const int fd = ::open(native(huge).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::pwrite(fd, "start", 5, 0), ssize_t(5));
        QCOMPARE(::pwrite(fd, "end", 3, (off_t(4) << 30) + 4093), ssize_t(3));
        ::close(fd);
    }

    if (fault == "write-back error")
        QVERIFY(medium.failLateWrites());
    const int beeps = forms::beepCount();
    click();
    if (installed)
        expected << InstalledLines << InstalledAt + destination;
    else if (fault == "write-back error")
        expected << InstalledLines.mid(0, InstalledLines.size() - 1) << Blocked; // copied and removed, never on the disk
    else
        expected << Blocked;
    QCOMPARE(form->printedLines(), expected);
    QCOMPARE(forms::beepCount() - beeps, installed ? 0 : 1);
    form.reset();
    QDir::setCurrent(start.path());
    if (fault == "over 4 GiB") {
        QCOMPARE(QFileInfo(huge).size(), (qint64(4) << 30) + 4096);
        struct stat st;
        QVERIFY2(::lstat(native(destination + "/music/huge.bin").constData(), &st) != 0, "a part of the big file stays");
        QVERIFY(QFile::remove(huge));
    }

    QCOMPARE(fixture::tree(source), sourceNow);
    QCOMPARE(fixture::tree(guard), guardBefore);
    // ext4 has a folder of its own at its root.
    QCOMPARE(without(fixture::tree(medium.at()), {"/Trivalon", "/Saves", "/lost+found"}), Tree());

    // A failed installation leaves its destination marked as unfinished; nothing else of its own.
    Tree copy = fixture::tree(destination);
    QCOMPARE(copy.contains('/' + fixture::UnfinishedMark), !installed);
    copy.remove('/' + fixture::UnfinishedMark);
    for (auto it = copy.cbegin(); it != copy.cend(); ++it)
        QVERIFY2(!it.key().contains("/.trivalon-"), it.key().constData());
    if (installed) {
        // The copy byte for byte, less the four files.
        QCOMPARE(copy, without(sourceNow, FourFiles));
        // A file that did not change since the first installation is not written again, though
        // the medium keeps its time and mode only as far as it can.
        if (fault == "again") {
            const QMap<QByteArray, ino_t> now = inodes();
            QVERIFY(now.value("/trivalon.dat") != earlierInodes.value("/trivalon.dat"));
            QVERIFY(now.value("/maps/map01.map") != earlierInodes.value("/maps/map01.map"));
            QCOMPARE(now.value("/music/theme.mid"), earlierInodes.value("/music/theme.mid"));
        }
        if (fault == "cp1251")
            QVERIFY(copy.contains('/' + cp1251Name));
        return;
    }
    // What stands in the copy is whole: the source's file, or the earlier copy's where it was.
    for (auto it = copy.cbegin(); it != copy.cend(); ++it)
        QVERIFY2(it.value() == sourceNow.value(it.key()) || it.value() == earlierCopy.value(it.key()), it.key().constData());
    if (fault == "full")
        QCOMPARE(copy.value("/music/big.dat"), "f:" + earlier);
    if (fault == "case")
        QVERIFY(!copy.contains("/Readme.txt") || !copy.contains("/README.TXT"));
    if (fault == "sigma")
        QVERIFY(!copy.contains("/maps/ς.txt") || !copy.contains("/maps/σ.txt"));
}

void tst_FileSystems::installFromTheRoot_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("holdsOwners"); // owners and modes, as a Linux file system does
    // "root"; else a folder on the medium: "folder", a btrfs "subvolume" of its own, or a folder
    // on the medium bind-mounted elsewhere, "bind mount", installed from there
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("asNobody");

    const std::pair<const char *, bool> kinds[] = {{"ext4", true}, {"FAT32", false}, {"exFAT", false},
                                                   {"NTFS", false}, {"btrfs", true}, {"xfs", true}};
    for (const auto &[kind, owners] : kinds) {
        QTest::addRow("%s: installed from the medium's root, as root", kind) << kind << owners << "root" << false;
        QTest::addRow("%s: installed from the medium's root, as an ordinary user", kind) << kind << owners << "root" << true;
        QTest::addRow("%s: the same names in a folder on the medium, installed from there", kind)
            << kind << owners << "folder" << false;
    }
    QTest::addRow("btrfs: the same names in a subvolume of the medium, installed from there")
        << "btrfs" << true << "subvolume" << false;
    for (const char *kind : {"ext4", "btrfs"})
        QTest::addRow("%s: the same names in a folder of the medium mounted elsewhere, installed from there", kind)
            << kind << true << "bind mount" << false;
}

void tst_FileSystems::installFromTheRoot()
{
    QFETCH(QString, kind);
    QFETCH(bool, holdsOwners);
    QFETCH(QString, from);
    QFETCH(bool, asNobody);
    const bool fromTheRoot = from == "root";

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const Medium medium(kind, tmp.path());
    if (!medium.mounted())
        QSKIP(qPrintable(medium.whyNot()));
    qInfo("%s through %s", qPrintable(kind), qPrintable(medium.driver()));

    // The game at the medium's root, beside the volume's own folders; the same names deeper in
    // the game, or anywhere in a game installed from a folder, are the game's. A subvolume has a
    // device number of its own, and a bind mount is the top of a mount, yet neither is the top of
    // the file system.
    QString source = fromTheRoot ? medium.at() : medium.at() + "/Trivalon disc";
    if (from == "subvolume") {
        if (tool("btrfs").isEmpty())
            QSKIP("btrfs is missing");
        QCOMPARE(run(tool("btrfs"), {"subvolume", "create", source}), QString());
    }
    struct Unmount
    {
        QByteArray at;
        ~Unmount()
        {
            if (!at.isEmpty() && ::umount(at.constData()) != 0)
                ::umount2(at.constData(), MNT_DETACH);
        }
    } bound;
    if (from == "bind mount") {
        const QString folder = source;
        source = tmp.filePath("bound");
        QVERIFY(QDir().mkpath(folder) && QDir().mkpath(source));
        QVERIFY(::mount(native(folder).constData(), native(source).constData(), nullptr, MS_BIND, nullptr) == 0);
        bound.at = native(source);
    }
    writeFile(source + "/trivalon.dat", "game");
    writeFile(source + "/maps/map01.map", "map one");
    writeFile(source + "/music/theme.mid", "music");
    for (const QByteArray &file : FourFiles)
        writeFile(source + QString::fromLatin1(file), file);
    const bool ignoresCase = kind == "FAT32" || kind == "exFAT";
    const QList<QByteArray> Housekeeping = housekeeping(ignoresCase);
    for (const QByteArray &folder : Housekeeping) {
        const QString name = QString::fromLatin1(folder);
        if (folder != "/lost+found" || !fromTheRoot)
            writeFile(source + name + "/kept.bin", "the volume's");
        writeFile(source + "/maps" + name + "/level.map", "the game's");
    }
    // Not one of the volume's names, though close to one; nor, where case is kept, one in other case.
    writeFile(source + "/.Trash/note.txt", "the game's");
    writeFile(source + "/FOUND.1/note.txt", "the game's");
    if (!ignoresCase) {
        writeFile(source + "/system volume information/note.txt", "the game's");
        writeFile(source + "/Lost+Found/note.txt", "the game's");
    }
    if (holdsOwners && fromTheRoot) {
        // As a desktop makes a user's trash: that user's alone.
        QVERIFY(::chown(native(source + "/.Trash-1000").constData(), 1000, 1000) == 0);
        QVERIFY(::chmod(native(source + "/.Trash-1000").constData(), 0700) == 0);
        QVERIFY(::chmod(native(source + "/System Volume Information").constData(), 0700) == 0);
    }
    const Tree sourceBefore = fixture::tree(source);
    if (kind == "ext4" && fromTheRoot)
        QCOMPARE(sourceBefore.value("/lost+found"), QByteArray("d"));

    // The chosen folder, away from the medium, the user's own.
    const QString chosen = tmp.filePath("chosen");
    const QString destination = chosen + "/Trivalon";
    QVERIFY(QDir().mkpath(chosen));
    if (asNobody) {
        QVERIFY(::chmod(native(tmp.path()).constData(), 0755) == 0);
        QVERIFY(::chown(native(chosen).constData(), Nobody, Nobody) == 0);
    }

    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(InstallInto), chosen);
    if (asNobody) {
        env.insert(QString::fromLatin1(AsNobody), QStringLiteral("1"));
        // A home of the user's own, not the test's.
        const QString home = tmp.filePath("home");
        QVERIFY(QDir().mkpath(home));
        QVERIFY(::chown(native(home).constData(), Nobody, Nobody) == 0);
        env.insert(QStringLiteral("HOME"), home);
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    }
    helper.setProcessEnvironment(env);
    helper.setWorkingDirectory(source);
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY2(helper.waitForFinished(120000), "the installation does not end");
    if (helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == Unavailable)
        QSKIP("the test cannot run as another user here");
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 0);
    const QStringList drawn = QString::fromUtf8(helper.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(drawn, QStringList{WillInstall + chosen} + InstalledLines + QStringList{InstalledAt + destination});

    QCOMPARE(fixture::tree(source), sourceBefore);
    QCOMPARE(fixture::tree(destination), without(sourceBefore, fromTheRoot ? FourFiles + Housekeeping : FourFiles));
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(InstallInto))
        return installThroughWindow(argc, argv);
    // Before any thread starts: every mount of this process is its own and goes with it.
    privateMounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0
                    && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    QApplication app(argc, argv);
    tst_FileSystems test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_filesystems.moc"

// What the device holds at the moment the programs say they are done: " Установка игры завершена."
// drawn, an entry's save returned. Each row makes a file system in an image file, attaches the
// image to a loop device and mounts it with its driver (the kernel's, or a FUSE one on the loop
// device), runs the installation or the save, and at once copies the image file: the copy holds
// what the file system handed to its device, not what it still keeps in its own cache. The copy is
// then checked by the file system's own fsck and mounted read-only, and must hold the work whole.
//
// Mounting needs root: the test takes a mount namespace of its own before anything else starts,
// and every loop device it attaches goes with its row. Without root, a loop device, a tool or the
// driver, the rows are skipped with the reason.

#include "treefixture.h"

#include <entryfile.h>
#include <installation.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

bool privateMounts = false;

using Tree = QMap<QByteArray, QByteArray>;

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QString tool(const QString &name)
{
    return QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
}

// Runs a tool to its end: its output, and whether it ended well (an exit code of at most okUpTo).
bool run(const QString &program, const QStringList &arguments, QString *output = nullptr, int okUpTo = 0)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    const bool ended = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit;
    if (output)
        *output = program + ' ' + arguments.join(' ') + ": " + QString::fromLocal8Bit(p.readAll()).trimmed();
    return ended && p.exitCode() <= okUpTo;
}

// How a kind of file system is made, mounted and checked.
struct Kind
{
    QString mkfs;
    QStringList options;
    qint64 megabytes;
    QString type;        // for mount -t
    QString fuse;        // a FUSE driver run on the loop device itself, else the kernel's
    QString fsck;
    QStringList fsckOptions;
    int fsckFine;        // the highest exit code of fsck that means the file system is usable
};

const QMap<QString, Kind> &kinds()
{
    static const QMap<QString, Kind> k{
        {"ext4", {"mkfs.ext4", {"-q", "-F"}, 64, "ext4", "", "e2fsck", {"-fy"}, 1}},
        {"ext4 without a journal", {"mkfs.ext4", {"-q", "-F", "-O", "^has_journal"}, 64, "ext4", "", "e2fsck", {"-fy"}, 1}},
        {"exFAT", {"mkfs.exfat", {}, 64, "exfat-fuse", "mount.exfat-fuse", "fsck.exfat", {"-y"}, 1}},
        {"NTFS", {"mkfs.ntfs", {"-Q", "-F"}, 64, "ntfs-3g", "ntfs-3g", "ntfsfix", {"-n"}, 0}},
    };
    return k;
}

// A loop device on an image file, detached with its scope.
class Loop
{
public:
    explicit Loop(const QString &image, bool readOnly = false)
    {
        QString out;
        QStringList args{"--find", "--show"};
        if (readOnly)
            args << "--read-only";
        QProcess p;
        p.start(tool("losetup"), args << image);
        if (p.waitForFinished(30000) && p.exitCode() == 0)
            device_ = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
        else
            why_ = "losetup: " + QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
    }
    ~Loop()
    {
        if (!device_.isEmpty())
            run(tool("losetup"), {"--detach", device_});
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    QString device() const { return device_; }
    QString whyNot() const { return why_; }

private:
    QString device_, why_;
};

// A file system of a kind, mounted at a folder for the length of a scope.
class Mounted
{
public:
    Mounted(const Kind &kind, const QString &image, const QString &at, bool readOnly = false)
        : loop_(image, readOnly), at_(at)
    {
        QDir().mkpath(at);
        if (loop_.device().isEmpty()) {
            why_ = loop_.whyNot();
            return;
        }
        const QString options = readOnly ? "ro" : "rw";
        // ntfs-3g is run by itself; mount knows the kernel's drivers and exfat-fuse by their type.
        const bool ok = kind.fuse == "ntfs-3g"
                            ? run(tool("ntfs-3g"), {"-o", options, loop_.device(), at}, &why_)
                            : run(tool("mount"), {"-t", kind.type, "-o", options, loop_.device(), at}, &why_);
        if (!ok)
            return;
        why_.clear();
        mounted_ = true;
    }
    ~Mounted()
    {
        // A FUSE driver ends with its file system, which it writes out first.
        if (mounted_ && ::umount(native(at_).constData()) != 0)
            ::umount2(native(at_).constData(), MNT_DETACH);
    }
    Mounted(const Mounted &) = delete;
    Mounted &operator=(const Mounted &) = delete;
    bool mounted() const { return mounted_; }
    QString whyNot() const { return why_; }

private:
    Loop loop_;
    QString at_, why_;
    bool mounted_ = false;
};

// The image of a new file system of a kind, or the reason there is none.
QString makeImage(const Kind &kind, const QString &image)
{
    if (!privateMounts)
        return "mounting needs root and a mount namespace of the test's own";
    for (const QString &needed : {kind.mkfs, kind.fsck, QStringLiteral("losetup")})
        if (tool(needed).isEmpty())
            return needed + " is missing";
    if (!kind.fuse.isEmpty() && tool(kind.fuse).isEmpty())
        return kind.fuse + " is missing";
    QFile file(image);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(kind.megabytes << 20))
        return "cannot make the image file";
    file.close();
    QString out;
    if (!run(tool(kind.mkfs), kind.options + QStringList{image}, &out))
        return out;
    return {};
}

// What the device held at this moment: the image file as the loop device has written it, checked
// and repaired by fsck on a copy, then mounted read-only. Empty with the reason where it cannot be
// read at all.
Tree onTheDevice(const Kind &kind, const QString &image, const QString &work, QString &report)
{
    const QString copy = work + "/moment.img";
    QFile::remove(copy);
    if (!run(tool("cp"), {"--sparse=always", image, copy}, &report))
        return {};
    if (!run(tool(kind.fsck), kind.fsckOptions + QStringList{copy}, &report, kind.fsckFine))
        return {};
    const QString at = work + "/moment";
    const Mounted seen(kind, copy, at, true);
    if (!seen.mounted()) {
        report = seen.whyNot();
        return {};
    }
    report.clear();
    return fixture::tree(at);
}

Tree without(Tree tree, const QList<QByteArray> &names)
{
    for (const QByteArray &name : names)
        tree.remove(name);
    return tree;
}

// What fsck found of a file system's own: an ext4 without a journal may reach the disk with a
// replaced file's name gone but its inode not yet released, which fsck keeps in lost+found.
Tree withoutLostAndFound(Tree tree)
{
    for (auto it = tree.begin(); it != tree.end();)
        it = it.key() == "/lost+found" || it.key().startsWith("/lost+found/") ? tree.erase(it) : std::next(it);
    return tree;
}

const QList<QByteArray> FourFiles = {"/file.bin", "/data.bin", "/konec.bin", "/name.txt"};

// A small game: files in the top folder and two deeper, and the four files the installer removes.
void makeGame(const QString &root, const QByteArray &flavour)
{
    using fixture::writeFile;
    writeFile(root + "/game.exe", "game " + flavour + QByteArray(20000, 'g'));
    writeFile(root + "/readme.txt", "readme " + flavour);
    writeFile(root + "/music/theme.mid", "theme " + flavour + QByteArray(70000, 'm'));
    writeFile(root + "/music/battle.mid", "battle " + flavour);
    writeFile(root + "/maps/world/map01.map", "map " + flavour + QByteArray(5000, 'w'));
    for (const char *name : {"file.bin", "data.bin", "konec.bin", "name.txt"})
        writeFile(root + '/' + name, QByteArray(name) + ' ' + flavour);
}

} // namespace

class tst_OnDisk : public QObject
{
    Q_OBJECT

private slots:
    void install_data();
    void install();
    void save_data();
    void save();
};

void tst_OnDisk::install_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("over");     // over an earlier copy whose files differ
    QTest::addColumn<bool>("inside");   // the game's music on a volume of its own, mounted inside the destination
    QTest::addRow("exFAT through exfat-fuse, fresh") << "exFAT" << false << false;
    QTest::addRow("exFAT through exfat-fuse, over an earlier copy") << "exFAT" << true << false;
    QTest::addRow("NTFS through ntfs-3g, fresh") << "NTFS" << false << false;
    QTest::addRow("ext4 without a journal, over an earlier copy") << "ext4 without a journal" << true << false;
    QTest::addRow("a volume mounted inside the destination, fresh") << "ext4 without a journal" << false << true;
}

void tst_OnDisk::install()
{
    QFETCH(QString, kind);
    QFETCH(bool, over);
    QFETCH(bool, inside);
    const Kind &k = kinds()[kind];
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString image = tmp.filePath("medium.img");
    if (const QString why = makeImage(k, image); !why.isEmpty())
        QSKIP(qPrintable(why));

    const QString source = tmp.filePath("game");
    makeGame(source, "new");
    // The medium is the chosen folder; or, for a volume inside the destination, the destination's
    // music folder, on the temporary folder's own file system.
    const QString medium = tmp.filePath("medium");
    const QString chosen = inside ? tmp.filePath("chosen") : medium;
    const QString destination = chosen + "/Trivalon";
    const QString mountedAt = inside ? destination + "/music" : medium;
    QVERIFY(QDir().mkpath(mountedAt));
    const Mounted mounted(k, image, mountedAt);
    if (!mounted.mounted())
        QSKIP(qPrintable("cannot mount " + kind + ": " + mounted.whyNot()));
    if (over) {
        makeGame(tmp.filePath("earlier"), "old, and longer than the new one");
        Installation earlier;
        QCOMPARE(earlier.run(tmp.filePath("earlier"), chosen, [](const QString &) {}), Installation::Outcome::Installed);
        ::sync();
    }

    Installation installation;
    QStringList lines;
    const auto outcome = installation.run(source, chosen, [&](const QString &line) { lines << line; });
    // The moment " Установка игры завершена." is drawn.
    QString report;
    const Tree there = withoutLostAndFound(onTheDevice(k, image, tmp.path(), report));
    QCOMPARE(outcome, Installation::Outcome::Installed);
    QVERIFY(lines.contains(QStringLiteral(" Установка игры завершена.")));
    QVERIFY2(report.isEmpty(), qPrintable(report));

    const Tree expected = without(fixture::tree(source), FourFiles);
    if (inside) {
        // The volume holds the music folder's files.
        Tree music;
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            if (it.key().startsWith("/music/"))
                music[it.key().mid(6)] = it.value();
        QCOMPARE(there, music);
    } else {
        Tree copy, outside;
        for (auto it = there.cbegin(); it != there.cend(); ++it) {
            if (it.key().startsWith("/Trivalon/"))
                copy[it.key().mid(9)] = it.value();
            else if (it.key() != "/Trivalon")
                outside[it.key()] = it.value();
        }
        QCOMPARE(outside, Tree());
        QCOMPARE(copy, expected);
    }
}

void tst_OnDisk::save_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("over"); // over an entry of that number, else a new number
    QTest::addRow("ext4, over an entry") << "ext4" << true;
    QTest::addRow("ext4, a new entry") << "ext4" << false;
    QTest::addRow("ext4 without a journal, over an entry") << "ext4 without a journal" << true;
    QTest::addRow("exFAT through exfat-fuse, over an entry") << "exFAT" << true;
}

void tst_OnDisk::save()
{
    QFETCH(QString, kind);
    QFETCH(bool, over);
    const Kind &k = kinds()[kind];
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString image = tmp.filePath("medium.img");
    if (const QString why = makeImage(k, image); !why.isEmpty())
        QSKIP(qPrintable(why));
    const QString folder = tmp.filePath("medium");
    const Mounted mounted(k, image, folder);
    if (!mounted.mounted())
        QSKIP(qPrintable("cannot mount " + kind + ": " + mounted.whyNot()));

    const Entry old{QStringLiteral("earth.gif"), QStringLiteral("Старое описание"), QStringLiteral("Старое")};
    const Entry now{QStringLiteral("penguin.gif"), QStringLiteral("Новое описание, длиннее старого"), QStringLiteral("Новое")};
    writeEntry(folder + "/7.enc", old);
    ::sync();
    writeEntry(folder + (over ? "/7.enc" : "/8.enc"), now);
    // The moment the save returned.
    QString report;
    const Tree there = withoutLostAndFound(onTheDevice(k, image, tmp.path(), report));
    QVERIFY2(report.isEmpty(), qPrintable(report));
    Tree expected{{"/7.enc", "f:" + encodeEntry(over ? now : old)}};
    if (!over)
        expected["/8.enc"] = "f:" + encodeEntry(now);
    QCOMPARE(there, expected);
}

int main(int argc, char *argv[])
{
    // Before any thread starts: every mount of this process is its own and goes with it.
    privateMounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0
                    && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    QCoreApplication app(argc, argv);
    tst_OnDisk test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ondisk.moc"

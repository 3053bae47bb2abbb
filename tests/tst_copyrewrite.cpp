// The copy engine's own ways of writing: new files created with their final permission bits,
// existing files replaced whole through a file beside them (or left as they were), whatever else
// stands in a file's place replaced, holes of sparse files kept, and files spread over threads in
// batches of one folder.

#include "fullmedium.h"

#include <copyengine.h>

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void writeBytes(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string readBytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// An old modification time with nanoseconds, so that a time that is not kept shows.
void setOldTime(const fs::path &path, long seconds)
{
    const timespec times[2] = {{seconds, 123456789}, {seconds, 987654321}};
    QCOMPARE(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct stat lstatOf(const fs::path &path)
{
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st;
}

class UmaskGuard
{
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

enum class Before { Nothing, LongerFile, ShorterFile, SameSizeFile, ReadOnlyFile, Link, LinkToFolder, Fifo };

// What happened to one file of an earlier copy before the copy runs again.
enum class Since { Nothing, LastByteChangedTimeKept, FirstByteChangedTimeKept, TimeChanged, ModeChanged, SecondName, NotOnTheDisk };

// The names in a folder, hidden ones too.
QStringList namesIn(const fs::path &folder)
{
    QStringList names;
    for (const auto &e : fs::directory_iterator(folder))
        names << QString::fromStdString(e.path().filename().string());
    names.sort();
    return names;
}

} // namespace

Q_DECLARE_METATYPE(Before)
Q_DECLARE_METATYPE(Since)

class TestCopyRewrite : public QObject
{
    Q_OBJECT

private slots:
    void replacesWhatStandsThere_data();
    void replacesWhatStandsThere();
    void keepsPermissionBits_data();
    void keepsPermissionBits();
    void refusesAFolderWhereAFileGoes();
    void replacesWholeOrNotAtAll_data();
    void replacesWholeOrNotAtAll();
    void leavesAnExactEarlierCopyAsItIs_data();
    void leavesAnExactEarlierCopyAsItIs();
    void keepsHoles_data();
    void keepsHoles();
    void failedCopyLeavesItsFoldersTheirModes();
    void neverCopiesAFileOntoItself();
    void copiesManyFoldersOnThreads_data();
    void copiesManyFoldersOnThreads();
    void leavesOutTheDestinationInsideTheSource_data();
    void leavesOutTheDestinationInsideTheSource();
    void leavesNothingOfAKilledCopy_data();
    void leavesNothingOfAKilledCopy();
    void sweepsOnlyLeftoversOfDeadCopies_data();
    void sweepsOnlyLeftoversOfDeadCopies();
};

void TestCopyRewrite::replacesWhatStandsThere_data()
{
    QTest::addColumn<Before>("before");
    QTest::addColumn<QByteArray>("content");
    const QByteArray text("new content of the file");
    QTest::newRow("fresh") << Before::Nothing << text;
    QTest::newRow("longer file is cut") << Before::LongerFile << text;
    QTest::newRow("shorter file grows") << Before::ShorterFile << text;
    QTest::newRow("same size") << Before::SameSizeFile << text;
    QTest::newRow("read-only file") << Before::ReadOnlyFile << text;
    QTest::newRow("empty source over a file") << Before::LongerFile << QByteArray();
    QTest::newRow("link replaced, target kept") << Before::Link << text;
    QTest::newRow("link to a folder replaced, folder kept") << Before::LinkToFolder << text;
    QTest::newRow("fifo replaced") << Before::Fifo << text;
}

void TestCopyRewrite::replacesWhatStandsThere()
{
    QFETCH(Before, before);
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path src = root / "src", dst = root / "dst", outside = root / "outside.txt";
    fs::create_directories(src);
    fs::create_directories(dst);
    writeBytes(src / "a.dat", content.toStdString());
    setOldTime(src / "a.dat", 1000000000);
    writeBytes(outside, "left alone");

    const std::string same(std::size_t(content.size()), 'x');
    switch (before) {
    case Before::Nothing: break;
    case Before::LongerFile: writeBytes(dst / "a.dat", std::string(100000, 'o')); break;
    case Before::ShorterFile: writeBytes(dst / "a.dat", "ab"); break;
    case Before::SameSizeFile: writeBytes(dst / "a.dat", same); break;
    case Before::ReadOnlyFile:
        writeBytes(dst / "a.dat", "old");
        fs::permissions(dst / "a.dat", fs::perms::owner_read);
        break;
    case Before::Link: fs::create_symlink(outside, dst / "a.dat"); break;
    case Before::LinkToFolder: fs::create_symlink(root, dst / "a.dat"); break;
    case Before::Fifo: QCOMPARE(::mkfifo((dst / "a.dat").c_str(), 0644), 0); break;
    }

    CopyEngine(1).copyTree(src, dst);

    const struct stat st = lstatOf(dst / "a.dat");
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(QByteArray::fromStdString(readBytes(dst / "a.dat")), content);
    QCOMPARE(st.st_size, off_t(content.size()));
    QCOMPARE(st.st_mtim.tv_sec, 1000000000L);
    QCOMPARE(st.st_mtim.tv_nsec, 987654321L);
    QCOMPARE(readBytes(outside), std::string("left alone"));
    QCOMPARE(namesIn(dst), QStringList{"a.dat"});
    QCOMPARE(namesIn(root), (QStringList{"dst", "outside.txt", "src"}));
}

void TestCopyRewrite::keepsPermissionBits_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("mask");
    QTest::addColumn<bool>("over");
    for (const bool over : {false, true}) {
        const char *where = over ? "over a copy" : "fresh";
        QTest::addRow("0644, umask 022, %s", where) << 0644 << 022 << over;
        QTest::addRow("0666 beyond umask 022, %s", where) << 0666 << 022 << over;
        QTest::addRow("0666 beyond umask 077, %s", where) << 0666 << 077 << over;
        QTest::addRow("read-only 0444, %s", where) << 0444 << 022 << over;
        QTest::addRow("0751, %s", where) << 0751 << 022 << over;
        QTest::addRow("0600 under umask 0, %s", where) << 0600 << 0 << over;
    }
}

void TestCopyRewrite::keepsPermissionBits()
{
    QFETCH(int, mode);
    QFETCH(int, mask);
    QFETCH(bool, over);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path src = root / "src", dst = root / "dst";
    fs::create_directories(src);
    writeBytes(src / "f", "bits");
    QCOMPARE(::chmod((src / "f").c_str(), mode_t(mode)), 0);

    const UmaskGuard guard{mode_t(mask)};
    if (over) {
        // An earlier copy from a read-only disc: its file and folder read-only.
        fs::create_directories(dst);
        writeBytes(dst / "f", "older and longer");
        QCOMPARE(::chmod((dst / "f").c_str(), 0444), 0);
        QCOMPARE(::chmod(dst.c_str(), 0555), 0);
    }
    CopyEngine(1).copyTree(src, dst);
    QCOMPARE(int(lstatOf(dst / "f").st_mode & 07777), mode);
    QCOMPARE(lstatOf(dst).st_mode & 07777, lstatOf(src).st_mode & 07777);
    QCOMPARE(readBytes(dst / "f"), std::string("bits"));
}

void TestCopyRewrite::refusesAFolderWhereAFileGoes()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path src = root / "src", dst = root / "dst";
    fs::create_directories(src);
    writeBytes(src / "a.dat", "file");
    fs::create_directories(dst / "a.dat" / "inner");
    writeBytes(dst / "a.dat" / "inner" / "kept", "kept");

    try {
        CopyEngine(1).copyTree(src, dst);
        QFAIL("the copy went through a folder");
    } catch (const CopyError &e) {
        QCOMPARE(e.errorNumber(), EISDIR);
    }
    QCOMPARE(readBytes(dst / "a.dat" / "inner" / "kept"), std::string("kept"));
}

// Two rows: into a fresh destination, and over an earlier copy.
void freshAndOver()
{
    QTest::addColumn<bool>("over");
    QTest::newRow("fresh") << false;
    QTest::newRow("over a copy") << true;
}

void TestCopyRewrite::replacesWholeOrNotAtAll_data()
{
    freshAndOver();
}

void TestCopyRewrite::replacesWholeOrNotAtAll()
{
    // The medium fills up part-way through a big file: an earlier file stays whole, a new one does
    // not stay half-written, and nothing is left beside them.
    QFETCH(bool, over);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path src = root / "src", dst = root / "dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 % 251);
    writeBytes(src / "big.dat", big);
    const std::string old(600 << 10, 'o');
    // Over a copy, small files of the same folder wait with the big one for the disk: each ends
    // old or new, whole.
    const std::vector<std::string> small = {"a1.dat", "a2.dat", "z1.dat", "z2.dat"};
    if (over) {
        writeBytes(dst / "big.dat", old);
        for (const std::string &name : small) {
            writeBytes(src / name, "new " + name);
            writeBytes(dst / name, "old " + name);
        }
    }
    try {
        const FullMedium full(1 << 20);
        CopyEngine(2).copyTree(src, dst);
        QFAIL("the copy went past a full medium");
    } catch (const CopyError &e) {
        QCOMPARE(e.errorNumber(), EFBIG);
    }
    // The copy that failed leaves its destination marked as unfinished.
    QCOMPARE(namesIn(dst), over ? (QStringList{".trivalon-unfinished", "a1.dat", "a2.dat", "big.dat", "z1.dat", "z2.dat"})
                                : QStringList{".trivalon-unfinished"});
    if (over)
        QVERIFY(readBytes(dst / "big.dat") == old);
    for (const std::string &name : over ? small : std::vector<std::string>()) {
        const std::string now = readBytes(dst / name);
        QVERIFY2(now == "old " + name || now == "new " + name, name.c_str());
    }
}

void TestCopyRewrite::leavesAnExactEarlierCopyAsItIs_data()
{
    QTest::addColumn<std::string>("file");
    QTest::addColumn<Since>("since");
    QTest::newRow("nothing changed") << std::string("big.bin") << Since::Nothing;
    QTest::newRow("last byte of a long file, time put back") << std::string("big.bin") << Since::LastByteChangedTimeKept;
    QTest::newRow("first byte, time put back") << std::string("note.txt") << Since::FirstByteChangedTimeKept;
    QTest::newRow("time of last change") << std::string("note.txt") << Since::TimeChanged;
    QTest::newRow("permissions") << std::string("note.txt") << Since::ModeChanged;
    QTest::newRow("a second name outside the copy") << std::string("big.bin") << Since::SecondName;
    QTest::newRow("an empty file, nothing changed") << std::string("empty.dat") << Since::Nothing;
    // A copy that failed, was killed or lost power before it was on the disk: the system may hold
    // in its cache bytes that the disk refused, so nothing of it is read as exact.
    QTest::newRow("the earlier copy never reached the disk") << std::string("note.txt") << Since::NotOnTheDisk;
}

void TestCopyRewrite::leavesAnExactEarlierCopyAsItIs()
{
    // A file of an earlier copy that is already the exact copy keeps its inode; one that differs
    // in a byte, its time, its permissions, or that has another name, is replaced. Either way the
    // copy ends exact, and the other files, unchanged, are left as they were.
    QFETCH(std::string, file);
    QFETCH(Since, since);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path src = root / "src", dst = root / "dst", other = root / "other-name";
    fs::create_directories(src / "sub");
    std::string big(300 << 10, '\0'); // more than one step of the comparison
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 13 % 251);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"big.bin", big}, {"note.txt", "Trivalon"}, {"empty.dat", ""}, {"sub/more.txt", "more"}};
    long when = 1200000000;
    for (const auto &[name, bytes] : files) {
        writeBytes(src / name, bytes);
        ::chmod((src / name).c_str(), 0640);
        setOldTime(src / name, when++);
    }
    if (since == Since::NotOnTheDisk) {
        const CopiedTree unfinished = CopyEngine(2).copy(src, dst);
    } else {
        CopyEngine(2).copyTree(src, dst);
    }

    const fs::path changed = dst / file;
    const auto changeByte = [&](off_t at) {
        const struct stat before = lstatOf(changed);
        const int fd = ::open(changed.c_str(), O_RDWR);
        char c = 0;
        QCOMPARE(::pread(fd, &c, 1, at), ssize_t(1));
        c = char(c ^ 1);
        QCOMPARE(::pwrite(fd, &c, 1, at), ssize_t(1));
        ::close(fd);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, changed.c_str(), times, 0), 0);
    };
    switch (since) {
    case Since::Nothing: break;
    case Since::LastByteChangedTimeKept: changeByte(off_t(big.size() - 1)); break;
    case Since::FirstByteChangedTimeKept: changeByte(0); break;
    case Since::TimeChanged: setOldTime(changed, 1300000000); break;
    case Since::ModeChanged: ::chmod(changed.c_str(), 0600); break;
    case Since::SecondName: fs::create_hard_link(changed, other); break;
    case Since::NotOnTheDisk: break;
    }
    std::map<std::string, ino_t> inodes;
    for (const auto &f : files)
        inodes[f.first] = lstatOf(dst / f.first).st_ino;

    CopyEngine(2).copyTree(src, dst);

    for (const auto &[name, bytes] : files) {
        const struct stat copy = lstatOf(dst / name), original = lstatOf(src / name);
        QVERIFY2(readBytes(dst / name) == bytes, name.c_str());
        QCOMPARE(copy.st_mode, original.st_mode);
        QCOMPARE(copy.st_mtim.tv_sec, original.st_mtim.tv_sec);
        QCOMPARE(copy.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
        QCOMPARE(copy.st_nlink, nlink_t(1));
        const bool replaced = since == Since::NotOnTheDisk || (name == file && since != Since::Nothing);
        QVERIFY2((copy.st_ino != inodes[name]) == replaced, name.c_str());
    }
    if (since == Since::SecondName)
        QVERIFY(readBytes(other) == big);
    QCOMPARE(namesIn(dst), (QStringList{"big.bin", "empty.dat", "note.txt", "sub"}));
}

void TestCopyRewrite::keepsHoles_data()
{
    freshAndOver();
}

void TestCopyRewrite::keepsHoles()
{
    // 256 MiB that use a few KiB: data at the start, in the middle and at the very end.
    QFETCH(bool, over);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path src = root / "src", dst = root / "dst";
    fs::create_directories(src);
    constexpr off_t Size = off_t(256) << 20;
    const std::string data(8192, 'd');
    {
        const int fd = ::open((src / "sparse.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        for (const off_t at : {off_t(0), Size / 2 + 4096, Size - off_t(data.size())})
            QCOMPARE(::pwrite(fd, data.data(), data.size(), at), ssize_t(data.size()));
        ::close(fd);
    }
    if (lstatOf(src / "sparse.img").st_blocks * 512 >= Size)
        QSKIP("this file system keeps no holes");
    if (over) {
        fs::create_directories(dst);
        writeBytes(dst / "sparse.img", std::string(1 << 20, 'o'));
    }

    CopyEngine(2).copyTree(src, dst);

    const struct stat a = lstatOf(src / "sparse.img"), b = lstatOf(dst / "sparse.img");
    QCOMPARE(b.st_size, Size);
    QVERIFY2(b.st_blocks <= a.st_blocks, qPrintable(QString("%1 blocks, the source %2").arg(b.st_blocks).arg(a.st_blocks)));
    const int fd = ::open((dst / "sparse.img").c_str(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    std::string read(data.size(), '\0');
    for (const off_t at : {off_t(0), Size / 2 + 4096, Size - off_t(data.size())}) {
        QCOMPARE(::pread(fd, read.data(), read.size(), at), ssize_t(read.size()));
        QVERIFY(read == data);
    }
    QCOMPARE(::pread(fd, read.data(), read.size(), Size / 4), ssize_t(read.size()));
    ::close(fd);
    QVERIFY(read == std::string(read.size(), '\0'));
}

void TestCopyRewrite::failedCopyLeavesItsFoldersTheirModes()
{
    // The copy makes its folders private while it fills them; one that fails part-way (here on a
    // full medium, in the deepest folder) still gives those it made their modes and times, and
    // names a clean path however the folders were written.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path src = root / "src", dst = root / "dst";
    fs::create_directories(src / "a" / "inner");
    writeBytes(src / "a" / "inner" / "big.dat", std::string(2 << 20, 'b'));
    fs::permissions(src, fs::perms(0751));
    fs::permissions(src / "a", fs::perms(0705));
    fs::permissions(src / "a" / "inner", fs::perms(0750));
    setOldTime(src / "a", 1000000000);

    try {
        const FullMedium full(1 << 20);
        CopyEngine(1).copyTree(root / "." / "src" / "", root / "dst" / "" / "");
        QFAIL("the copy went past a full medium");
    } catch (const CopyError &e) {
        const std::string text = e.what(), where = (dst / "a" / "inner" / "big.dat").string();
        QCOMPARE(e.path().string(), where);
        QVERIFY2(text.find("//") == std::string::npos, e.what());
        QVERIFY2(text.find(where) != std::string::npos, e.what());
    }
    QCOMPARE(lstatOf(dst).st_mode & 07777, mode_t(0751));
    QCOMPARE(lstatOf(dst / "a").st_mode & 07777, mode_t(0705));
    QCOMPARE(lstatOf(dst / "a" / "inner").st_mode & 07777, mode_t(0750));
    QCOMPARE(lstatOf(dst / "a").st_mtim.tv_sec, 1000000000L);
    QCOMPARE(namesIn(dst / "a" / "inner"), QStringList());
}

void TestCopyRewrite::neverCopiesAFileOntoItself()
{
    // The destination holds a hard link to the source's own file: writing over it in place
    // would destroy the source.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path src = root / "src", dst = root / "dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    writeBytes(src / "a.dat", "the only copy");
    fs::create_hard_link(src / "a.dat", dst / "a.dat");

    QVERIFY_THROWS_EXCEPTION(CopyError, CopyEngine(1).copyTree(src, dst));
    QCOMPARE(readBytes(src / "a.dat"), std::string("the only copy"));
}

void TestCopyRewrite::copiesManyFoldersOnThreads_data()
{
    QTest::addColumn<unsigned>("threads");
    QTest::addColumn<bool>("over");
    QTest::newRow("one thread") << 1u << false;
    QTest::newRow("four threads") << 4u << false;
    QTest::newRow("four threads, over a copy") << 4u << true;
}

void TestCopyRewrite::copiesManyFoldersOnThreads()
{
    // Folders of more files than one batch takes, big files that go alone, empty files.
    QFETCH(unsigned, threads);
    QFETCH(bool, over);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path src = root / "src", dst = root / "dst";
    std::vector<fs::path> files;
    for (int a = 0; a < 6; ++a) {
        const fs::path folder = src / ("f" + std::to_string(a)) / "deeper";
        fs::create_directories(folder);
        for (int f = 0; f < 70; ++f) {
            const fs::path file = folder / ("n" + std::to_string(f));
            writeBytes(file, std::string(std::size_t((f * 997) % 5000), char('a' + f % 26)));
            setOldTime(file, 1100000000 + f);
            files.push_back(file);
        }
    }
    writeBytes(src / "big1", std::string(20 << 20, 'B'));
    writeBytes(src / "big2", std::string((17 << 20) + 3, 'C'));
    files.push_back(src / "big1");
    files.push_back(src / "big2");
    if (over) {
        CopyEngine(1).copyTree(src, dst);
        for (const fs::path &file : files)
            writeBytes(dst / fs::relative(file, src), "changed in the copy, and longer than some sources");
    }

    CopyEngine(threads).copyTree(src, dst);

    for (const fs::path &file : files) {
        const fs::path copy = dst / fs::relative(file, src);
        QVERIFY2(readBytes(copy) == readBytes(file), copy.c_str());
        QCOMPARE(lstatOf(copy).st_mtim.tv_sec, lstatOf(file).st_mtim.tv_sec);
        QCOMPARE(lstatOf(copy).st_mtim.tv_nsec, lstatOf(file).st_mtim.tv_nsec);
    }
}

void TestCopyRewrite::leavesOutTheDestinationInsideTheSource_data()
{
    // The source is listed while the copy goes on, so the destination and the folders made for
    // it must never show up in the copy, however deep they lie.
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("twice");
    QTest::addColumn<int>("entries"); // sub, deep, top.txt and 50 files, and more where said
    QTest::newRow("a new child") << "Trivalon" << false << 53;
    QTest::newRow("a child, copied again over it") << "Trivalon" << true << 53;
    QTest::newRow("under new folders") << "new/deeper/Trivalon" << false << 53;
    // At the second copy "new/deeper" is part of the source; only Trivalon is left out.
    QTest::newRow("under new folders, copied again") << "new/deeper/Trivalon" << true << 55;
    QTest::newRow("in an existing subfolder") << "sub/Trivalon" << true << 53;
}

void TestCopyRewrite::leavesOutTheDestinationInsideTheSource()
{
    QFETCH(QString, destination);
    QFETCH(bool, twice);
    QFETCH(int, entries);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path src = fs::path(dir.path().toStdString()) / "game";
    const fs::path dst = src / destination.toStdString();
    fs::create_directories(src / "sub" / "deep");
    for (int f = 0; f < 50; ++f)
        writeBytes(src / "sub" / "deep" / ("f" + std::to_string(f)), std::string(std::size_t(f), 'x'));
    writeBytes(src / "top.txt", "top");

    CopyEngine(4).copyTree(src, dst);
    if (twice)
        CopyEngine(4).copyTree(src, dst);

    QCOMPARE(readBytes(dst / "top.txt"), std::string("top"));
    QCOMPARE(readBytes(dst / "sub" / "deep" / "f49"), std::string(49, 'x'));
    int copied = 0;
    for (const auto &e : fs::recursive_directory_iterator(dst)) {
        QVERIFY2(e.path().filename() != "Trivalon", e.path().c_str());
        ++copied;
    }
    QCOMPARE(copied, entries);
}

void TestCopyRewrite::leavesNothingOfAKilledCopy_data()
{
    freshAndOver();
}

void TestCopyRewrite::leavesNothingOfAKilledCopy()
{
    // A copy killed part-way through a big file (here by the signal of a file size limit, which
    // ends the process as abruptly as a kill): what it leaves, if anything, is gone after the next
    // copy, which is whole.
    QFETCH(bool, over);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path src = root / "src", dst = root / "dst";
    fs::create_directories(src / "sub");
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 13 % 251);
    writeBytes(src / "big.dat", big);
    writeBytes(src / "sub" / "big.dat", big);
    if (over) {
        fs::create_directories(dst / "sub");
        writeBytes(dst / "big.dat", "the earlier copy");
        writeBytes(dst / "sub" / "big.dat", "the earlier copy");
    }

    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit noCore{0, 0}, limit{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::signal(SIGXFSZ, SIG_DFL);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            CopyEngine(1).copyTree(src, dst);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ, "the copy was not killed part-way");
    if (over)
        QCOMPARE(readBytes(dst / "big.dat"), std::string("the earlier copy"));

    CopyEngine(2).copyTree(src, dst);

    QCOMPARE(namesIn(dst), (QStringList{"big.dat", "sub"}));
    QCOMPARE(namesIn(dst / "sub"), QStringList{"big.dat"});
    QVERIFY(readBytes(dst / "big.dat") == big);
    QVERIFY(readBytes(dst / "sub" / "big.dat") == big);
}

void TestCopyRewrite::sweepsOnlyLeftoversOfDeadCopies_data()
{
    // What stands in an earlier copy under a name like those the copy gives its files in the
    // making: removed where it is a file or link of this user's, left by a copy whose process is
    // gone; kept otherwise.
    QTest::addColumn<QString>("name");    // %1 stands for a process id
    QTest::addColumn<QString>("process"); // dead, live
    QTest::addColumn<QString>("kind");    // file, link, folder, others (a file of another user)
    QTest::addColumn<bool>("removed");
    const QString ours = ".trivalon-%1-7.tmp";
    QTest::newRow("a file of a dead copy") << ours << "dead" << "file" << true;
    QTest::newRow("a file of a dead copy, in a subfolder") << "sub/" + ours << "dead" << "file" << true;
    QTest::newRow("a link of a dead copy, pointing out of the copy") << ours << "dead" << "link" << true;
    QTest::newRow("a file of a running copy") << ours << "live" << "file" << false;
    QTest::newRow("a folder under such a name") << ours << "dead" << "folder" << false;
    QTest::newRow("a file of another user's dead copy") << ours << "dead" << "others" << false;
    QTest::newRow("a name with letters for the process") << ".trivalon-%1x-7.tmp" << "dead" << "file" << false;
    QTest::newRow("a name with more after it") << ".trivalon-%1-7.tmp~" << "dead" << "file" << false;
    QTest::newRow("a name without the dot") << "trivalon-%1-7.tmp" << "dead" << "file" << false;
    QTest::newRow("a name without the number") << ".trivalon-%1-.tmp" << "dead" << "file" << false;
}

void TestCopyRewrite::sweepsOnlyLeftoversOfDeadCopies()
{
    QFETCH(QString, name);
    QFETCH(QString, process);
    QFETCH(QString, kind);
    QFETCH(bool, removed);
    if (kind == "others" && ::geteuid() != 0)
        QSKIP("a file of another user needs root to make");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path src = root / "src", dst = root / "dst", outside = root / "outside";
    fs::create_directories(src / "sub");
    writeBytes(src / "game.dat", "game");
    writeBytes(src / "sub" / "map.dat", "map");
    writeBytes(outside, "outside the copy");
    CopyEngine(1).copyTree(src, dst);

    // A process that has ended, or one that runs for the whole test (the first process).
    pid_t pid = 1;
    if (process == "dead") {
        pid = ::fork();
        if (pid == 0)
            ::_exit(0);
        QCOMPARE(::waitpid(pid, nullptr, 0), pid);
    }
    const fs::path leftover = dst / name.arg(pid).toStdString();
    if (kind == "file" || kind == "others")
        writeBytes(leftover, "half a file");
    if (kind == "others")
        QCOMPARE(::chown(leftover.c_str(), 65534, 65534), 0);
    if (kind == "link")
        fs::create_symlink(outside, leftover);
    if (kind == "folder")
        fs::create_directories(leftover / "inside");

    CopyEngine(1).copyTree(src, dst);

    struct stat st;
    QCOMPARE(::lstat(leftover.c_str(), &st) != 0, removed);
    QCOMPARE(readBytes(outside), std::string("outside the copy"));
    QCOMPARE(readBytes(dst / "game.dat"), std::string("game"));
    QCOMPARE(readBytes(dst / "sub" / "map.dat"), std::string("map"));
}

QTEST_GUILESS_MAIN(TestCopyRewrite)
#include "tst_copyrewrite.moc"

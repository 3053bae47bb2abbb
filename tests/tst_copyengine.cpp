/*
 * Tests the copy engine on small trees in a fresh temporary folder, copying "src" into
 * "out/Trivalon" and comparing snapshots from fixture::tree, in which a link shows as "l:" and its
 * target. Most tests copy a whole tree through CopyEngine::copyTree and check contents, modes,
 * times, links, refusals, stopping on an error, byte names and depth. Others call the inner steps
 * of copyengine one after another: makeContext, openSource, list, openSourceFile, createFile,
 * moveData and close. Refusals must throw CopyError and leave the temporary folder exactly as it
 * was.
 */
#include "treefixture.h"

#include <copyengine.h>
#include <copyengine_p.h>

#include <QTemporaryDir>
#include <QTest>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using fixture::tree;
using fixture::writeFile;

namespace {

// Goes through QFile::encodeName so the path carries the local 8-bit bytes of the name, which the
// test of byte names depends on.
std::filesystem::path fsPath(const QString &p)
{
    return std::filesystem::path(QFile::encodeName(p).toStdString());
}

// lstat describes a link itself, not its target; its result is ignored, so a missing path gives a
// zero-filled stat.
struct stat statOf(const QString &path)
{
    struct stat st{};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

} // namespace

class tst_CopyEngine : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void copiesTreeWithItsFoldersAndFiles();
    void keepsPermissionsAndTimes();
    void replacesSameNamesAndKeepsExtras();
    void linksStayLinksAndSpecialFilesAreSkipped();
    void destinationInsideSourceIsLeftOut();
    void refusals_data();
    void refusals();
    void stopsAtFirstError();
    void byteNamesAreCopiedAsTheyAre();
    void deepTree();
    void namesFoldedAlike_data();
    void fileChangedSinceListed_data();
    void fileChangedSinceListed();
    void folderUnreadableAtTheLimitOfOpenFiles_data();
    void folderUnreadableAtTheLimitOfOpenFiles();
    void namesFoldedAlike();

private:
    // init runs before each test function and each data row, so every row gets a new folder of its
    // own.
    std::unique_ptr<QTemporaryDir> tmp;
    QString src, dst;
};

void tst_CopyEngine::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    src = tmp->filePath("src");
    // "out" is not created here, so the copy must also make the destination's parent; the first
    // test removes "out" before each run for the same reason.
    dst = tmp->filePath("out/Trivalon");
    QDir().mkpath(src);
}

void tst_CopyEngine::cleanup()
{
    fixture::removeTree(tmp->path());
}

void tst_CopyEngine::copiesTreeWithItsFoldersAndFiles()
{
    writeFile(src + "/a.txt", "alpha");
    writeFile(src + "/sub/b.bin", QByteArray(200000, 'b'));
    writeFile(src + "/sub/deeper/c", "");
    QDir().mkpath(src + "/empty");
    const auto before = tree(src);
    // The same tree is copied with 1, 2 and 8 threads, each time into no destination, and must
    // come out the same every time.
    for (unsigned threads : {1u, 2u, 8u}) {
        QDir(tmp->filePath("out")).removeRecursively();
        CopyEngine(threads).copyTree(fsPath(src), fsPath(dst));
        QCOMPARE(tree(dst), before);
    }
    // Copying must leave the source untouched.
    QCOMPARE(tree(src), before);
}

void tst_CopyEngine::keepsPermissionsAndTimes()
{
    writeFile(src + "/run.sh", "#!/bin/sh\n");
    ::chmod(QFile::encodeName(src + "/run.sh"), 0751);
    writeFile(src + "/ro/data", "x");
    ::chmod(QFile::encodeName(src + "/ro/data"), 0444);
    ::chmod(QFile::encodeName(src + "/ro"), 0555);
    // Access and modification times are set to one fixed past moment, so a copy that only got the
    // time of its own writing would not match.
    const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimes(QFile::encodeName(src + "/run.sh"), old);
    ::utimes(QFile::encodeName(src + "/ro"), old);

    CopyEngine().copyTree(fsPath(src), fsPath(dst));

    // Only the permission bits and whole seconds are compared. The destination "ro" folder ends at
    // 0555 and still holds "data", and writing inside a folder changes its time, so its mode and
    // time can only be matched if they are set after its contents.
    for (const char *rel : {"/run.sh", "/ro", "/ro/data"}) {
        const struct stat a = statOf(src + rel), b = statOf(dst + rel);
        QCOMPARE(b.st_mode & 07777, a.st_mode & 07777);
        QCOMPARE(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
    }
    ::chmod(QFile::encodeName(src + "/ro"), 0755);
    ::chmod(QFile::encodeName(dst + "/ro"), 0755);
}

void tst_CopyEngine::replacesSameNamesAndKeepsExtras()
{
    writeFile(src + "/game.dat", "new");
    writeFile(src + "/maps/1.map", "new map");
    writeFile(src + "/maps/2.map", "a map the earlier copy had not");
    // The older file is longer than the new one, so a copy written over it in place would keep a
    // tail.
    writeFile(dst + "/game.dat", "an older and much longer content");
    writeFile(dst + "/maps/1.map", "old map");
    // A file the source lacks must survive the copy.
    writeFile(dst + "/saves/slot1", "the player's save");
    // A link where a file goes is replaced by the file, never written through.
    writeFile(tmp->filePath("outside"), "must stay");
    // The destination holds a link to a file outside the tree, at the name where the source has a
    // plain file.
    QFile::link(tmp->filePath("outside"), dst + "/link-then-file");
    writeFile(src + "/link-then-file", "file");

    CopyEngine().copyTree(fsPath(src), fsPath(dst));

    QCOMPARE(fixture::readFile(dst + "/game.dat"), QByteArray("new"));
    QCOMPARE(fixture::readFile(dst + "/maps/1.map"), QByteArray("new map"));
    QCOMPARE(fixture::readFile(dst + "/maps/2.map"), QByteArray("a map the earlier copy had not"));
    QCOMPARE(fixture::readFile(dst + "/saves/slot1"), QByteArray("the player's save"));
    QCOMPARE(fixture::readFile(dst + "/link-then-file"), QByteArray("file"));
    QCOMPARE(fixture::readFile(tmp->filePath("outside")), QByteArray("must stay"));
}

void tst_CopyEngine::linksStayLinksAndSpecialFilesAreSkipped()
{
    writeFile(src + "/real", "r");
    // A relative link, a dangling one, one to its own folder and an absolute one leaving the tree,
    // all to be copied as links with the same target text; the fifo is the special file.
    QFile::link("real", src + "/good-link");
    QFile::link("nowhere", src + "/dangling");
    QFile::link(".", src + "/loop");
    QFile::link("/etc", src + "/outside");
    QVERIFY(::mkfifo(QFile::encodeName(src + "/pipe"), 0600) == 0);

    CopyEngine().copyTree(fsPath(src), fsPath(dst));

    auto expected = tree(src);
    expected.remove("/pipe");
    QCOMPARE(tree(dst), expected);
    // The loop is copied as the link ".", not followed.
    QCOMPARE(tree(dst).value("/loop"), QByteArray("l:."));
}

void tst_CopyEngine::destinationInsideSourceIsLeftOut()
{
    writeFile(src + "/a", "a");
    writeFile(src + "/sub/b", "b");
    // The destination lies inside the source, and the snapshot is taken before any copy.
    const QString inner = src + "/Trivalon";
    const auto before = tree(src);

    CopyEngine().copyTree(fsPath(src), fsPath(inner));
    QCOMPARE(tree(inner), before);

    // Again, with the earlier copy now inside the source: it is still not copied into itself.
    CopyEngine().copyTree(fsPath(src), fsPath(inner));
    QCOMPARE(tree(inner), before);
    // No nested "Trivalon" appears, so the earlier copy was left out of the second listing.
    QVERIFY(!QFileInfo::exists(inner + "/Trivalon"));
}

void tst_CopyEngine::refusals_data()
{
    QTest::addColumn<QString>("setup");
    QTest::newRow("destination is a file") << "file";
    QTest::newRow("destination is the source") << "same";
    QTest::newRow("source missing") << "nosource";
    QTest::newRow("source is a file") << "sourcefile";
}

void tst_CopyEngine::refusals()
{
    QFETCH(QString, setup);
    writeFile(src + "/keep", "keep");
    QString from = src, to = dst;
    if (setup == "file")
        writeFile(dst, "a file stands here");
    if (setup == "same")
        to = src;
    if (setup == "nosource")
        from = tmp->filePath("missing");
    if (setup == "sourcefile")
        from = src + "/keep";
    // The whole temporary folder is snapshotted, so a refusal may not even create "out".
    const auto before = tree(tmp->path());
    QVERIFY_THROWS_EXCEPTION(CopyError, CopyEngine().copyTree(fsPath(from), fsPath(to)));
    QCOMPARE(tree(tmp->path()), before);
}

void tst_CopyEngine::stopsAtFirstError()
{
    for (int i = 0; i < 20; ++i)
        writeFile(src + QString("/f%1").arg(i), "x");
    // A folder where a link goes cannot be replaced, and the copy stops there. The files of the
    // same folder go out on other threads meanwhile: those that made it are whole copies.
    QFile::link("f0", src + "/link");
    // In the destination a real folder stands where the source has a link, which makes the copy
    // throw.
    QDir().mkpath(dst + "/link");
    writeFile(dst + "/link/inside", "kept");
    QVERIFY_THROWS_EXCEPTION(CopyError, CopyEngine().copyTree(fsPath(src), fsPath(dst)));
    QCOMPARE(fixture::readFile(dst + "/link/inside"), QByteArray("kept"));
    for (int i = 0; i < 20; ++i) {
        const QString copied = dst + QString("/f%1").arg(i);
        // Each file is either absent or complete.
        QVERIFY(!QFileInfo::exists(copied) || fixture::readFile(copied) == "x");
    }
}

void tst_CopyEngine::byteNamesAreCopiedAsTheyAre()
{
    // A Windows-1251 name on disk is not valid UTF-8: its bytes travel unchanged.
    const QByteArray cp1251Name = QByteArray("\xC8\xE3\xF0\xE0.txt");
    // The name is joined as bytes and created with fopen, so no text conversion touches it.
    const QByteArray srcBytes = QFile::encodeName(src) + '/' + cp1251Name;
    FILE *f = std::fopen(srcBytes.constData(), "w");
    QVERIFY(f);
    std::fputs("bytes", f);
    std::fclose(f);
    writeFile(src + "/with space and \"quotes\" 'и кириллица'", "q");

    CopyEngine().copyTree(fsPath(src), fsPath(dst));
    QCOMPARE(tree(dst), tree(src));
    // The exact bytes must be a name in the copy.
    QVERIFY(tree(dst).contains('/' + cp1251Name));
}

void tst_CopyEngine::deepTree()
{
    QString deep = src;
    // 200 nested folders named "d".
    for (int i = 0; i < 200; ++i)
        deep += "/d";
    writeFile(deep + "/bottom", "200 levels down");
    CopyEngine().copyTree(fsPath(src), fsPath(dst));
    QCOMPARE(tree(dst), tree(src));
}

void tst_CopyEngine::namesFoldedAlike_data()
{
    QTest::addColumn<QString>("one");
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("alike"); // folded alike, as some file system that ignores case takes them

    // Besides plain upper and lower case, the true rows expect the fold to join letters such as
    // the Kelvin, Angstrom, Ohm and micro signs with the letters they stand for, and a letter
    // outside the 16-bit range.
    QTest::newRow("Latin letters") << "Readme.txt" << "README.TXT" << true;
    QTest::newRow("Cyrillic letters") << "Карта.map" << "КАРТА.MAP" << true;
    QTest::newRow("final sigma and sigma") << "ς.txt" << "σ.txt" << true;
    QTest::newRow("final sigma and capital sigma") << "ς.txt" << "Σ.txt" << true;
    QTest::newRow("Kelvin sign and k") << "\u212A.dat" << "k.dat" << true;
    QTest::newRow("Angstrom sign and å") << "\u212B.dat" << "å.dat" << true;
    QTest::newRow("Ohm sign and ω") << "\u2126.dat" << "ω.dat" << true;
    QTest::newRow("long s and s") << "\u017F.dat" << "S.dat" << true;
    QTest::newRow("dotless i and I") << "\u0131.dat" << "I.dat" << true;
    QTest::newRow("dotted capital I and i") << "\u0130.dat" << "i.dat" << true;
    QTest::newRow("micro sign and mu") << "\u00B5.dat" << "\u039C.dat" << true;
    QTest::newRow("title case Dž and dž") << "\u01C5.dat" << "\u01C6.dat" << true;
    QTest::newRow("a letter beyond the 16-bit range") << "\U00010428.dat" << "\U00010400.dat" << true;
    QTest::newRow("different letters") << "a.txt" << "b.txt" << false;
    QTest::newRow("a letter and its accented form") << "a.txt" << "ä.txt" << false;
    QTest::newRow("sigma and omega") << "σ.txt" << "ω.txt" << false;
}

// The check of names alike but for case looks at every pair that this fold brings together; a
// pair that a file system takes for one and the fold keeps apart is lost without a word.
void tst_CopyEngine::namesFoldedAlike()
{
    QFETCH(QString, one);
    QFETCH(QString, other);
    QFETCH(bool, alike);
    // The name is built from the UTF-8 bytes of the text.
    const auto nameOf = [](const QString &text) { return copyengine::Name(text.toUtf8().toStdString()); };
    QCOMPARE(copyengine::foldedName(nameOf(one)) == copyengine::foldedName(nameOf(other)), alike);
}

void tst_CopyEngine::fileChangedSinceListed_data()
{
    QTest::addColumn<bool>("sparse");
    QTest::addColumn<qint64>("listed");
    QTest::addColumn<qint64>("now");

    // For example, in "a file that shrank" the entry is listed at 3 MiB, the file is then cut to
    // MiB + 100, and the copy must be the first MiB + 100 bytes.
    constexpr qint64 MiB = 1 << 20;
    QTest::newRow("a file that shrank") << false << 3 * MiB << MiB + 100;
    QTest::newRow("a sparse file that shrank") << true << 8 * MiB << MiB + 100;
    QTest::newRow("a sparse file that shrank into a hole") << true << 8 * MiB << 5 * MiB;
    QTest::newRow("a file that grew") << false << MiB + 100 << 3 * MiB;
    QTest::newRow("a sparse file that grew") << true << 8 * MiB << 9 * MiB;
}

// A file is copied as it stood when its folder was listed: up to the listed size where it has
// grown since, to its end where it shrank, never padded beyond it.
void tst_CopyEngine::fileChangedSinceListed()
{
    QFETCH(bool, sparse);
    QFETCH(qint64, listed);
    QFETCH(qint64, now);
    using namespace copyengine;

    // Data at each end of the first mebibyte and of the listed size; a sparse file has a hole
    // between them.
    const QString file = src + "/music.dat";
    // A 64 KiB pattern of bytes from 1 to 251, never zero, so written data can be told apart from
    // the zeros of a hole.
    QByteArray data(64 << 10, '\0');
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 % 251 + 1);
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Blocks go at the start, at the end of the first mebibyte and at the end of the listed
        // size, and may overlap when the listed size is small.
        for (qint64 at : {qint64(0), (qint64(1) << 20) - data.size(), listed - data.size()}) {
            QVERIFY(f.seek(at));
            f.write(data);
        }
        // A file that is not sparse is filled in 64 KiB steps. The last step can run past the
        // listed size, and the resize below cuts it back.
        if (!sparse)
            for (qint64 at = 0; at < listed; at += data.size())
                QVERIFY(f.seek(at) && f.write(data) == data.size());
        QVERIFY(f.resize(listed));
    }
    QCOMPARE(QFileInfo(file).size(), listed);

    const auto context = makeContext();
    const Folder from = openSource(QFile::encodeName(src).toStdString());
    const Listing listing = list(from);
    QCOMPARE(listing.files.size(), std::size_t(1));
    const Entry &entry = listing.files.front();
    // The size changes after the folder was listed, so the entry still holds the listed size.
    QVERIFY(QFile::resize(file, now));
    SourceFile in = openSourceFile(from, entry);
    // A file system without holes cannot make the sparse rows.
    if (sparse && !in.sparse)
        QSKIP("this file system has no holes");

    QDir().mkpath(dst);
    const Folder to = openSource(QFile::encodeName(dst).toStdString());
    Handle out = createFile(*context, to, entry.name, entry.meta);
    QVERIFY(out.valid());
    // Never set, so moveData runs to its end.
    std::atomic<bool> stop{false};
    moveData(in, out, entry, Where{to.path, entry.name}, stop);
    QVERIFY(out.close());

    const QByteArray source = fixture::readFile(file);
    // The expected copy is the current file up to the smaller of the two sizes. When the file
    // grew, only the listed bytes are copied; in "shrank into a hole" that is 5 MiB, mostly zeros.
    QCOMPARE(fixture::readFile(dst + "/music.dat"), source.left(std::min(listed, now)));
}

void tst_CopyEngine::folderUnreadableAtTheLimitOfOpenFiles_data()
{
    QTest::addColumn<bool>("names"); // the names alone, as the checks after a folder's copy read them
    QTest::newRow("a folder listed") << false;
    QTest::newRow("the names of a folder") << true;
}

// A folder that cannot be read because no more files may be opened is a failure that says so,
// never an empty folder. In a child process, whose limit is set where it has no file to spare.
void tst_CopyEngine::folderUnreadableAtTheLimitOfOpenFiles()
{
    QFETCH(bool, names);
    writeFile(src + "/a.txt", "a");
    // Fork keeps the lowered limit out of the test process.
    const pid_t pid = ::fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        // The folder is opened while descriptors are still free.
        const copyengine::Folder folder = copyengine::openSource(QFile::encodeName(src).toStdString());
        // dup returns the lowest free descriptor, so with that number as the limit every lower one
        // is in use and the next open fails. If 0 to 4 are open, dup gives 5 and the limit allows
        // only 0 to 4.
        const int spare = ::dup(0);
        ::close(spare);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = rlim_t(spare);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(100);
        try {
            if (names)
                ::_exit(copyengine::namesIn(folder).empty() ? 101 : 102);
            ::_exit(copyengine::list(folder).files.empty() ? 101 : 102);
        } catch (const CopyError &e) {
            ::_exit(e.errorNumber());
        }
    }
    int status = 0;
    QCOMPARE(::waitpid(pid, &status, 0), pid);
    QVERIFY(WIFEXITED(status));
    // Only an error carrying EMFILE passes; reading the folder as empty gives 101.
    QCOMPARE(WEXITSTATUS(status), EMFILE);
}

// The tests need no GUI application.
QTEST_GUILESS_MAIN(tst_CopyEngine)
#include "tst_copyengine.moc"

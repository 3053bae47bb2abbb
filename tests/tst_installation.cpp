/*
 * Runs the installation on trees built in a temporary folder and checks the progress lines it
 * reports, its outcome, and the copy it leaves in the destination's Trivalon folder. It also
 * checks that the source is unchanged and that no descriptor stays open under the destination. The
 * rows vary which of the four special files the source or an earlier copy holds, and how many
 * times the installation runs. The expected lines come from installlines.h, with the line naming
 * the folder added after each Done. init and cleanup give every row a fresh temporary folder, so
 * the rows share nothing.
 */
#include "installlines.h"
#include "treefixture.h"

#include <installation.h>

#include <QTemporaryDir>
#include <QTest>

using fixture::tree;
using fixture::writeFile;
using namespace lines;

namespace {
// Each of these adds its own progress step when it is in the source or left by an earlier copy,
// and none stays in the copy; the rows show data.bin and konec.bin bringing P60 and P80, and
// name.txt bringing P100.
const QStringList FourFiles = {"file.bin", "data.bin", "konec.bin", "name.txt"};

// The files and folders under a folder that this process holds open: a stick whose folder is held
// cannot be unmounted or ejected.
QStringList heldOpenUnder(const QString &folder)
{
    QStringList held;
#ifdef Q_OS_LINUX
    // Descriptor targets in /proc are resolved paths, so the folder is resolved too before the
    // comparison.
    const QString prefix = QFileInfo(folder).canonicalFilePath();
    for (const QFileInfo &fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = fd.symLinkTarget();
        // The trailing slash keeps a sibling such as games2 from matching games.
        if (target == prefix || target.startsWith(prefix + '/'))
            held << target;
    }
#else
    // On other systems nothing is reported as held, so the check passes.
    Q_UNUSED(folder);
#endif
    return held;
}

} // namespace

class tst_Installation : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void run_data();
    void run();
    void destinationInsideSource();
    void failures_data();
    void failures();
    void destinationOf_data();
    void destinationOf();

private:
    // init makes it anew before each row, and cleanup removes it after.
    std::unique_ptr<QTemporaryDir> tmp;
};

void tst_Installation::init()
{
    tmp = std::make_unique<QTemporaryDir>();
}

void tst_Installation::cleanup()
{
    fixture::removeTree(tmp->path());
}

void tst_Installation::run_data()
{
    QTest::addColumn<QStringList>("sourceFiles");
    QTest::addColumn<QStringList>("earlierFiles"); // already in the destination
    QTest::addColumn<int>("clicks");
    QTest::addColumn<QStringList>("lines");        // without the last line, which names the folder

    const QStringList game = {"trivalon.dat", "maps/map01.map", "music/theme.mid"};
    QTest::newRow("clean source, fresh destination") << game << QStringList() << 1 << QStringList{Copied, P20, Done};
    QTest::newRow("all four files in the source")
        << game + FourFiles << QStringList() << 1 << QStringList{Copied, P20, P40, P60, P80, P100, Done};
    QTest::newRow("only name.txt") << game + QStringList{"name.txt"} << QStringList() << 1
                                   << QStringList{Copied, P20, P100, Done};
    QTest::newRow("four files left by an earlier installation")
        << game << FourFiles << 1 << QStringList{Copied, P20, P40, P60, P80, P100, Done};
    QTest::newRow("data.bin and konec.bin only") << game + QStringList{"data.bin", "konec.bin"} << QStringList() << 1
                                                 << QStringList{Copied, P20, P60, P80, Done};
    QTest::newRow("second click installs again")
        << game + FourFiles << QStringList() << 2
        << QStringList{Copied, P20, P40, P60, P80, P100, Done, Copied, P20, P40, P60, P80, P100, Done};
}

void tst_Installation::run()
{
    QFETCH(QStringList, sourceFiles);
    QFETCH(QStringList, earlierFiles);
    QFETCH(int, clicks);
    QFETCH(QStringList, lines);

    const QString source = tmp->filePath("distribution");
    const QString dir = tmp->filePath("games");
    for (const QString &f : sourceFiles)
        writeFile(source + '/' + f, f.toUtf8());
    QDir().mkpath(dir);
    for (const QString &f : earlierFiles)
        writeFile(dir + "/Trivalon/" + f, "earlier");
    // A saved game already in the destination must survive every installation untouched.
    writeFile(dir + "/Trivalon/saves/slot1", "kept");
    const auto sourceBefore = tree(source);

    Installation installation;
    QStringList log;
    // Every click reuses one Installation object, and each run must report Installed.
    for (int i = 0; i < clicks; ++i)
        QCOMPARE(installation.run(source, dir, [&](const QString &l) { log << l; }), Installation::Outcome::Installed);

    QStringList expected;
    const QString last = InstalledAt + QDir::toNativeSeparators(dir + "/Trivalon");
    for (const QString &l : lines) {
        expected << l;
        // Each Done is followed by the line naming the native path of the installed folder.
        if (l == Done)
            expected << last;
    }
    QCOMPARE(log, expected);

    // The copy holds the source less the four files, plus what the destination already had.
    auto installed = sourceBefore;
    for (const QString &f : FourFiles)
        installed.remove('/' + f.toUtf8());
    installed.insert("/saves", "d");
    installed.insert("/saves/slot1", "f:kept");
    QCOMPARE(tree(dir + "/Trivalon"), installed);
    QCOMPARE(tree(source), sourceBefore);
    // The window stays open after the installation, and the medium can be taken out all the same.
    QCOMPARE(heldOpenUnder(dir), QStringList());
}

void tst_Installation::destinationInsideSource()
{
    // Right after start the folder list shows the working folder itself.
    const QString source = tmp->filePath("distribution");
    writeFile(source + "/trivalon.dat", "game");
    writeFile(source + "/name.txt", "name");
    const auto sourceBefore = tree(source);

    Installation installation;
    QStringList log;
    for (int click = 0; click < 2; ++click)
        QCOMPARE(installation.run(source, source, [&](const QString &l) { log << l; }),
                 Installation::Outcome::Installed);

    const QString last = InstalledAt + QDir::toNativeSeparators(source + "/Trivalon");
    // Of the four files only name.txt is present, so each run draws P100 after P20; the second run
    // must not copy the first copy into itself.
    QCOMPARE(log, (QStringList{Copied, P20, P100, Done, last, Copied, P20, P100, Done, last}));
    auto installed = sourceBefore;
    installed.remove("/name.txt");
    QCOMPARE(tree(source + "/Trivalon"), installed);
    auto sourceAfter = tree(source);
    for (auto it = sourceAfter.begin(); it != sourceAfter.end();)
        it = it.key().startsWith("/Trivalon") ? sourceAfter.erase(it) : std::next(it);
    QCOMPARE(sourceAfter, sourceBefore);
}

void tst_Installation::failures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("the destination is a file") << "destfile";
    QTest::newRow("the working folder is gone") << "nosource";
    QTest::newRow("the destination is the working folder") << "same";
}

void tst_Installation::failures()
{
    QFETCH(QString, fault);
    // The source is games/Trivalon and the folder is games, so the destination is the source
    // itself unless a row moves one of them.
    QString source = tmp->filePath("games/Trivalon");
    QString dir = tmp->filePath("games");
    writeFile(source + "/trivalon.dat", "game");
    writeFile(source + "/name.txt", "name");
    if (fault == "destfile") {
        dir = tmp->filePath("elsewhere");
        writeFile(dir + "/Trivalon", "a file, not a folder");
    } else if (fault == "nosource") {
        source = tmp->filePath("gone");
    }
    const auto before = tree(tmp->path());

    Installation installation;
    QStringList log;
    QCOMPARE(installation.run(source, dir, [&](const QString &l) { log << l; }), Installation::Outcome::Failed);
    // A failed run draws no line at all, and the whole temporary tree must be left exactly as it
    // was.
    QVERIFY2(log.isEmpty(), qPrintable(log.join('|')));
    QCOMPARE(tree(tmp->path()), before);
    QCOMPARE(heldOpenUnder(tmp->path()), QStringList());
}

void tst_Installation::destinationOf_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("destination");
#ifdef Q_OS_WIN
    QTest::newRow("a root") << "C:\\" << "C:\\Trivalon";
    QTest::newRow("a folder") << "C:\\Games\\Игры" << "C:\\Games\\Игры\\Trivalon";
#else
    // A root, or a folder ending in a separator, gets Trivalon after a single separator, not two.
    QTest::newRow("a root") << "/" << "/Trivalon";
    QTest::newRow("a mount root with its separator") << "/media/disk/" << "/media/disk/Trivalon";
    QTest::newRow("a folder") << "/home/user/Игры" << "/home/user/Игры/Trivalon";
#endif
}

void tst_Installation::destinationOf()
{
    QFETCH(QString, dir);
    QFETCH(QString, destination);
    QCOMPARE(Installation::destinationOf(dir), destination);
}

// GUILESS_MAIN makes only a QCoreApplication, because the installation runs without widgets.
QTEST_GUILESS_MAIN(tst_Installation)
#include "tst_installation.moc"

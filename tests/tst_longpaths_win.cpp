// The forms layer in a folder deeper than 260 characters, on a Windows that does not allow long
// plain paths (the rule of maxpath_win.h, which Wine does not keep by itself): the folder list
// opens it, the file list lists it, a picture in it is shown, and a file in it is found and
// deleted, as the copy installs into such folders and Kovilan's pictures may lie in them.

#include "maxpath_win.h"
#include "picturefixture.h"

#include <filelist.h>
#include <files.h>
#include <folderlist.h>
#include <picture.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using Check = std::function<void(const QString &deep)>;
Q_DECLARE_METATYPE(Check)

class tst_LongPaths : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void plainPathsStopAt260();
    void reachesADeepFolder_data();
    void reachesADeepFolder();

private:
    std::unique_ptr<QTemporaryDir> tmp;
    QString deep;
};

void tst_LongPaths::initTestCase()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    deep = QDir::toNativeSeparators(tmp->path());
    for (QChar c : {u'a', u'b', u'c'})
        deep += QDir::separator() + QString(100, c);
    QVERIFY(deep.size() > 300);
    // Made through Qt, which reaches long paths by itself, before the rule is in force.
    QVERIFY(QDir().mkpath(deep + QStringLiteral("\\Игра")));
    QVERIFY(QDir().mkpath(deep + QStringLiteral("\\saves")));
    for (const char *name : {"1.enc", "12.enc", "readme.txt", "gone.txt"}) {
        QFile f(deep + u'\\' + QLatin1String(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    QFile picture(deep + QStringLiteral("\\picture.gif"));
    QVERIFY(picture.open(QIODevice::WriteOnly));
    picture.write(fixture::gif(24, 16));
    picture.close();
    QVERIFY(maxpath::enforce() >= 4);
}

// The rule is in force for the program's own calls: a plain deep path fails, its long form works.
void tst_LongPaths::plainPathsStopAt260()
{
    const std::wstring plain = deep.toStdWString();
    QCOMPARE(::GetFileAttributesW(plain.c_str()), INVALID_FILE_ATTRIBUTES);
    QCOMPARE(::GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    QVERIFY(::GetFileAttributesW((L"\\\\?\\" + plain).c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

void tst_LongPaths::reachesADeepFolder_data()
{
    QTest::addColumn<Check>("check");
    QTest::newRow("folder list") << Check([](const QString &deep) {
        forms::FolderList list(nullptr);
        list.setPath(deep);
        QCOMPARE(list.path(), deep);
        QStringList rows;
        for (int i = 0; i < list.count(); ++i)
            rows << list.rowText(i);
        QCOMPARE(rows.mid(rows.size() - 2), (QStringList{QStringLiteral("saves"), QStringLiteral("Игра")}));
    });
    QTest::newRow("file list") << Check([](const QString &deep) {
        QCOMPARE(forms::matchingFiles(deep, QStringLiteral("*.enc")),
                 (QStringList{QStringLiteral("1.enc"), QStringLiteral("12.enc")}));
    });
    QTest::newRow("picture") << Check([](const QString &deep) {
        QCOMPARE(forms::loadPicture(deep + QStringLiteral("\\picture.gif")).size(), QSize(24, 16));
    });
    QTest::newRow("file found and deleted") << Check([](const QString &deep) {
        const QString gone = deep + QStringLiteral("\\gone.txt");
        QVERIFY(forms::pathExists(gone));
        QVERIFY(forms::folderCanBeRead(deep));
        forms::deleteFile(gone);
        QVERIFY(!forms::pathExists(gone));
    });
}

void tst_LongPaths::reachesADeepFolder()
{
    QFETCH(Check, check);
    try {
        check(deep);
    } catch (const std::exception &e) {
        QFAIL(e.what());
    }
}

QTEST_MAIN(tst_LongPaths)
#include "tst_longpaths_win.moc"

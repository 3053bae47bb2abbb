// The pictures of the fixture's table, each shown or refused. A shown one has its size and its
// colours at a few points: of a GIF, the first picture it shows (every image before the first
// delay composed on the logical screen), also where something after it is cut short or damaged.
// A refused one (the first image broken or off the screen, a bomb, not a picture) fails with the
// forms layer's error and leaves a picture box as it was, with no crash, no hang and memory
// bounded by Qt's allocation limit; the box then still shows a good picture.

#include "picturefixture.h"
#include "treefixture.h"

#include <picture.h>
#include <picturebox.h>
#include <formserror.h>

#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>

using namespace fixture;

class tst_HostilePictures : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void pictures_data();
    void pictures();
    void endlessImagesWithNoDelay();

private:
    QString make(const QString &name, const QByteArray &bytes);
    std::unique_ptr<QTemporaryDir> tmp;
    int limitAtStart = 0;
};

void tst_HostilePictures::initTestCase()
{
    limitAtStart = QImageReader::allocationLimit();
    QVERIFY2(limitAtStart > 0 && limitAtStart <= 128, "Qt's allocation limit must stay in force");
}

void tst_HostilePictures::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
}

void tst_HostilePictures::cleanup()
{
    fixture::removeTree(tmp->path());
}

QString tst_HostilePictures::make(const QString &name, const QByteArray &bytes)
{
    const QString path = tmp->filePath(name);
    writeFile(path, bytes);
    return path;
}

void tst_HostilePictures::pictures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("special");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QList<Probe>>("probes");
    for (const PictureCase &p : pictureCases())
        QTest::newRow(p.row) << p.name << p.bytes << p.special << p.size << p.probes;
}

void tst_HostilePictures::pictures()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, special);
    QFETCH(QSize, size);
    QFETCH(QList<Probe>, probes);

    const QString path = tmp->filePath(name);
    QVERIFY(makePicture(path, bytes, special));

    if (size.isValid()) {
        QImage image;
        try {
            image = forms::loadPicture(path);
        } catch (const forms::FormsError &e) {
            QFAIL(e.what());
        }
        QCOMPARE(image.size(), size);
        const QString mismatch = probeMismatch(image, probes);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        return;
    }

    QVERIFY_THROWS_EXCEPTION(forms::FormsError, forms::loadPicture(path));

    // A picture box keeps what it showed, and still shows a good picture afterwards.
    QWidget window;
    forms::ControlDesign design{QStringLiteral("Picture1"), forms::ControlKind::PictureBox, {}, {120, 1200, 4095, 2415}, 4};
    auto *box = new forms::PictureBox(design, &window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    box->loadPicture(make("good.gif", gif(3, 3)));
    QVERIFY_THROWS_EXCEPTION(forms::FormsError, box->loadPicture(path));
    QCOMPARE(box->picture().size(), QSize(3, 3));
    box->repaint();
    box->loadPicture(make("good.bmp", bmp(4, 4)));
    QCOMPARE(box->picture().size(), QSize(4, 4));
    QCOMPARE(QImageReader::allocationLimit(), limitAtStart);
}

// Images with no delay are composed only as far as the allocation limit's worth of pixels, each
// image counted at 4,096 at least: past that, the rest of the file is not read.
void tst_HostilePictures::endlessImagesWithNoDelay()
{
    // The first image of one pixel, then at most this many more of 4,097 each.
    const int counted = int(qint64(limitAtStart) * 1024 * 1024 / 4 / (1 + 4096));
    QList<GifImage> images;
    for (int i = 0; i < counted + 100; ++i) {
        const int index = i <= counted ? 1 : 2;
        images.append({{0, 0, 1, 1}, [=](int, int) { return index; }});
    }
    const QImage image = forms::loadPicture(make("p.gif", gifOf({1, 1}, colourTable(0, 4), images)));
    QCOMPARE(image.size(), QSize(1, 1));
    QCOMPARE(image.pixel(0, 0), tableColour(0, 1));
}

QTEST_MAIN(tst_HostilePictures)
#include "tst_hostilepictures.moc"

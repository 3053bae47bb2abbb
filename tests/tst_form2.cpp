// The credits window on the offscreen platform: its art, its texts and how they fit their boxes,
// its cursor and icon, and "ОК".

#include <form2.h>
#include <fittingfont.h>

#include <commandbutton.h>
#include <label.h>
#include <picture.h>
#include <picturebox.h>
#include <units.h>

#include <QApplication>
#include <QDate>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>

// Each private slot is one QtTest case; a slot with a _data twin runs once for every row that twin
// adds, and reads the row's columns with QFETCH.
class TestForm2 : public QObject
{
    Q_OBJECT
private slots:
    void bitmapFillsImage1();
    void captionOfCommand1IsCyrillic();
    void birthDateIsWrittenInFull();

    void fittingFont_data();
    void fittingFont();
    void fitsBoxRefusesAWordWiderThanTheBox();
    void roomUnderControlsDrawnOver_data();
    void roomUnderControlsDrawnOver();

    void everyLabelShowsItsWholeText();
    void cursorIsTheProgramsOwn();
    void iconHasBothSizes();
    void okUnloadsTheLastWindow();
};

void TestForm2::bitmapFillsImage1()
{
    QFile bmp(QStringLiteral(":/Author/author.bmp"));
    QVERIFY(bmp.open(QIODevice::ReadOnly));
    // Thirty bytes reach offset 28, where a BMP keeps the low byte of its bits-per-pixel count
    // when its info header follows the 14-byte file header; 24 means three bytes a pixel and no
    // palette.
    const QByteArray header = bmp.read(30);
    QCOMPARE(header.left(2), QByteArray("BM"));
    QCOMPARE(int(quint8(header[28])), 24); // bits per pixel
    const QImage image = forms::loadPicture(QStringLiteral(":/Author/author.bmp"));
    QCOMPARE(image.size(), QSize(115, 179));

    const forms::FormDesign design = form2Design();
    const forms::ControlDesign *image1 = design.control(QStringLiteral("Image1"));
    QVERIFY(image1);
    QCOMPARE(image1->kind, forms::ControlKind::Image);
    // The design gives 15 units per picture pixel, so the 115 by 179 bitmap needs a rect of 1725
    // by 2685.
    QCOMPARE(image1->rect.width, image.width() * 15);
    QCOMPARE(image1->rect.height, image.height() * 15);

    Form2 form;
    auto *shown = form.control<forms::PictureBox>(QStringLiteral("Image1"));
    QVERIFY(shown);
    QCOMPARE(shown->picture(), image);
}

void TestForm2::captionOfCommand1IsCyrillic()
{
    const forms::FormDesign design = form2Design();
    const forms::ControlDesign *command1 = design.control(QStringLiteral("Command1"));
    QVERIFY(command1);
    // The caption is written as UTF-16 escapes, so the comparison holds whatever encoding this
    // source file is read in.
    QCOMPARE(command1->text, QString::fromUtf16(u"\u041E\u041A"));
}

void TestForm2::birthDateIsWrittenInFull()
{
    const forms::FormDesign design = form2Design();
    const forms::ControlDesign *label = design.control(label1Name(6));
    QVERIFY(label);
    static const QStringList months = {
        QStringLiteral("января"), QStringLiteral("февраля"), QStringLiteral("марта"),
        QStringLiteral("апреля"), QStringLiteral("мая"), QStringLiteral("июня"),
        QStringLiteral("июля"), QStringLiteral("августа"), QStringLiteral("сентября"),
        QStringLiteral("октября"), QStringLiteral("ноября"), QStringLiteral("декабря")};
    const QRegularExpression re(QStringLiteral("^Дата рождения создателя игры: (\\d{1,2}) (\\S+) (\\d{4}) нашей эры\\.$"));
    const QRegularExpressionMatch m = re.match(label->text);
    QVERIFY2(m.hasMatch(), qPrintable(label->text));
    // indexOf gives -1 for a word that is not in the list, which becomes month 0 and fails the
    // next check; a listed name becomes 1 to 12.
    const int month = int(months.indexOf(m.captured(2))) + 1;
    QVERIFY2(month > 0, qPrintable(m.captured(2)));
    const QDate date(m.captured(3).toInt(), month, m.captured(1).toInt());
    // QDate rejects a zero day or a day past its month's end, so a well-formed but impossible date
    // still fails.
    QVERIFY2(date.isValid(), qPrintable(label->text));
}

void TestForm2::fittingFont_data()
{
    QTest::addColumn<QFont>("base");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QSize>("box");
    QTest::addColumn<bool>("smaller");

    QFont points = QApplication::font();
    points.setPointSizeF(12);
    QFont pixels = QApplication::font();
    pixels.setPixelSize(16);
    const QString longText = QStringLiteral("Место создания игры: Галактика Млечный Путь, Солнечная система");

    QTest::newRow("fits already") << points << QStringLiteral("Звуки") << QSize(400, 40) << false;
    // Two lines of the box's width hold less than the text at the base size, in any usual font.
    QTest::newRow("one line too long, points") << points << longText << QSize(200, 36) << true;
    QTest::newRow("one line too long, pixels") << pixels << longText << QSize(200, 36) << true;
    // Seventeen pixels leave room for about one line, so the text must shrink until it fits the
    // 220-pixel width on a single line.
    QTest::newRow("box too low for a second line") << points << QStringLiteral("Время создания игры: 2002 год - 2004 год.")
                                                   << QSize(220, 17) << true;
}

void TestForm2::fittingFont()
{
    QFETCH(QFont, base);
    QFETCH(QString, text);
    QFETCH(QSize, box);
    QFETCH(bool, smaller);

    const QFont font = forms::fittingFont(base, {{text, box}});
    QVERIFY(forms::fitsBox(font, {text, box}));
    QCOMPARE(font.family(), base.family());
    // Sizes are compared as whole numbers: in pixels when the font is set in pixels, otherwise in
    // half-points, so 12 points counts as 24 and a 0.5-point step as 1.
    const int baseSize = base.pixelSize() > 0 ? base.pixelSize() : int(base.pointSizeF() * 2);
    const int size = font.pixelSize() > 0 ? font.pixelSize() : int(font.pointSizeF() * 2);
    QCOMPARE(size < baseSize, smaller);
    if (smaller) {
        // The largest that fits: one step larger does not.
        QFont larger = font;
        // A step is one pixel for a pixel-sized font and half a point otherwise; if the next step
        // up fails, no size between the two would still fit.
        if (font.pixelSize() > 0)
            larger.setPixelSize(font.pixelSize() + 1);
        else
            larger.setPointSizeF(font.pointSizeF() + 0.5);
        QVERIFY(!forms::fitsBox(larger, {text, box}));
    }
}

void TestForm2::fitsBoxRefusesAWordWiderThanTheBox()
{
    const QFont font = QApplication::font();
    // A word is never broken, so a 20-pixel-wide box refuses it however tall the box is.
    QVERIFY(!forms::fitsBox(font, {QStringLiteral("Художественное"), QSize(20, 500)}));
    // Nothing fits such a box: the smallest size is given, not an endless search.
    const QFont smallest = forms::fittingFont(font, {{QStringLiteral("Художественное"), QSize(2, 2)}});
    // The search ends at its floor, which this check accepts as 4 points or less, or 5 pixels,
    // rather than going on forever.
    QVERIFY(smallest.pointSizeF() <= 4.0 || smallest.pixelSize() == 5);
}

void TestForm2::roomUnderControlsDrawnOver_data()
{
    QTest::addColumn<QRect>("box");
    QTest::addColumn<QList<QRect>>("over");
    QTest::addColumn<QSize>("room");

    // The installer's "Диск:" at 96 dpi: its box ends at 25 px, the drive list starts at 24.
    const QRect disk(536, 8, 105, 17);
    // The box covers x 536 to 640 and y 8 to 24; with nothing over it, the whole 105 by 17 is
    // room.
    QTest::newRow("nothing over it") << disk << QList<QRect>{} << QSize(105, 17);
    QTest::newRow("a control beside it") << disk << QList<QRect>{{641, 8, 50, 17}} << QSize(105, 17);
    QTest::newRow("a list over its last row") << disk << QList<QRect>{{536, 24, 105, 21}} << QSize(105, 16);
    QTest::newRow("a list over its last row, wider than the label") << disk << QList<QRect>{{500, 24, 200, 21}} << QSize(105, 16);
    // A button from x 600 leaves 600 - 536 = 64 columns before it, at full height.
    QTest::newRow("a button over its right end") << disk << QList<QRect>{{600, 0, 60, 40}} << QSize(64, 17);
    // The room above the picture is 105 by 22 - 8 = 14 (1470 pixels) and the room before it is 560
    // - 536 = 24 by 17 (408); the larger room is kept.
    QTest::newRow("a picture over its lower right corner, the larger room above") << disk << QList<QRect>{{560, 22, 100, 30}} << QSize(105, 14);
    // Above is 105 by 12 - 8 = 4 (420) and before is 64 by 17 (1088), so the room before wins.
    QTest::newRow("a picture over its lower right corner, the larger room before") << disk << QList<QRect>{{600, 12, 60, 30}} << QSize(64, 17);
    // Each control trims the side it covers: the list cuts the height to 16, and the button at x
    // 620 cuts the width to 84.
    QTest::newRow("two controls, below and at the right") << disk << QList<QRect>{{536, 24, 105, 21}, {620, 0, 60, 40}} << QSize(84, 16);
    QTest::newRow("a control over all of it") << disk << QList<QRect>{{500, 0, 200, 40}} << QSize(0, 0);
}

// A control drawn over a label hides the part of the label under it: the room a text drawn from
// the top left keeps is the rest.
void TestForm2::roomUnderControlsDrawnOver()
{
    QFETCH(QRect, box);
    QFETCH(QList<QRect>, over);
    QFETCH(QSize, room);
    QCOMPARE(forms::uncoveredRoom(box, std::vector<QRect>(over.begin(), over.end())), room);
}

void TestForm2::everyLabelShowsItsWholeText()
{
    Form2 form;
    // Walks every index from 0 to Label1Count - 1; each label must carry the name label1Name gives
    // for its index and the font of the first label, so all of them show in one size.
    for (int i = 0; i < Label1Count; ++i) {
        forms::Label *label = form.Label1(i);
        QVERIFY(label);
        QCOMPARE(label->objectName(), label1Name(i));
        QVERIFY(label->wordWrap());
        QCOMPARE(label->font(), form.Label1(0)->font());
        // heightForWidth gives the height the wrapped text needs at the label's width; if that is
        // more than the label's height, lines are cut off.
        QVERIFY2(label->heightForWidth(label->width()) <= label->height(), qPrintable(label->text()));
        QVERIFY2(forms::fitsBox(label->font(), {label->text(), label->size()}, &form), qPrintable(label->text()));
    }
    // The place of creation is meant to take several lines.
    forms::Label *place = form.Label1(5);
    QVERIFY(place->heightForWidth(place->width()) >= 2 * QFontMetrics(place->font()).lineSpacing());
}

void TestForm2::cursorIsTheProgramsOwn()
{
    Form2 form;
    const QCursor cursor = form.cursor();
    QCOMPARE(cursor.shape(), Qt::BitmapCursor);
    QCOMPARE(cursor.pixmap().size(), QSize(32, 32));
    QCOMPARE(cursor.hotSpot(), QPoint(0, 0));
    QImage art;
    // The same file is tried under both format names, and the pixels are compared in one format,
    // so only the colours count.
    QVERIFY(art.load(QStringLiteral(":/Author/author.cur"), "cur") || art.load(QStringLiteral(":/Author/author.cur"), "ico"));
    QCOMPARE(cursor.pixmap().toImage().convertToFormat(QImage::Format_ARGB32),
             art.convertToFormat(QImage::Format_ARGB32));
    // The controls show the window's cursor too.
    for (const forms::ControlDesign &c : form.design().controls) {
        QWidget *w = form.control(c.name);
        // Qt sets WA_SetCursor when a widget is given a cursor of its own; without it the widget
        // inherits the form's, which is what cursor() then reports.
        QVERIFY2(!w->testAttribute(Qt::WA_SetCursor), qPrintable(c.name));
        QCOMPARE(w->cursor().shape(), Qt::BitmapCursor);
    }
}

void TestForm2::iconHasBothSizes()
{
    Form2 form;
    const QList<QSize> sizes = form.windowIcon().availableSizes();
    QVERIFY(sizes.contains(QSize(32, 32)));
    QVERIFY(sizes.contains(QSize(16, 16)));
}

void TestForm2::okUnloadsTheLastWindow()
{
    QPointer<Form2> form = new Form2;
    form->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    QTest::mouseClick(form->control<forms::CommandButton>(QStringLiteral("Command1")), Qt::LeftButton);
    // QTRY_VERIFY keeps processing events until the pointer is null or the timeout passes, so a
    // deletion posted to the event loop is still seen.
    QTRY_VERIFY(form.isNull());
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

QTEST_MAIN(TestForm2)
#include "tst_form2.moc"

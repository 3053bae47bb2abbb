// The programs as a screen reader meets them, each running as its own process on a private
// accessibility bus. The installer runs an installation, driven by the keyboard and the mouse as
// a person would, and the accessibility tree then lists every control with its role and text,
// the folder list's rows with the focus on the selected one, and every line of the message log,
// the same lines in the same order as the window draws them, each where it is drawn. Every line
// answers a screen reader's reading by character, word, sentence and line at any offset within a
// second, and the window goes on working after. A press of "Установить" by assistive technology
// while a long copy runs starts no second installation. Every window reads as a person expects:
// roles, and names from captions and the labels beside the controls, never code names.

#include "e2e/atspi.h"
#include "e2e/opened.h"
#include "e2e/session.h"
#include "e2e/windows.h"
#include "installlines.h"

#include <accessibletext.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTest>
#include <climits>
#include <memory>

using namespace e2e;

Q_DECLARE_METATYPE(const e2e::WindowCase *)

namespace {

std::size_t indexOf(const forms::FormDesign &d, const QString &name)
{
    std::size_t i = 0;
    while (i < d.controls.size() && d.controls[i].name != name)
        ++i;
    return i;
}

// The message lines: what the window lists beyond its controls.
std::vector<Node> lineNodes(Opened &w)
{
    std::vector<Node> children = w.a11y.children(w.frame);
    children.erase(children.begin(), children.begin() + qsizetype(std::min(children.size(), w.design.controls.size())));
    return children;
}

QStringList logLines(Opened &w)
{
    QStringList lines;
    for (const Node &n : lineNodes(w))
        lines << w.a11y.name(n);
    return lines;
}

// The lines of one installation from the sample folder, which holds all four files it removes.
QStringList installationLines(const QString &destination)
{
    using namespace lines;
    return {Copied, P20, P40, P60, P80, P100, Done, InstalledAt + QDir::toNativeSeparators(destination)};
}

// Whether the window has drawn something where a node lies.
bool inked(Opened &w, const Node &n)
{
    const QRect r = w.a11y.extents(n).translated(-w.client().topLeft());
    const QImage shot = w.shot();
    const QColor back = QGuiApplication::palette().color(QPalette::Window);
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (shot.valid(x, y) && shot.pixelColor(x, y) != back)
                return true;
    return false;
}

QString roleWord(uint r)
{
    switch (r) {
    case role::Label: return QStringLiteral("label");
    case role::ComboBox: return QStringLiteral("combo box");
    case role::List: return QStringLiteral("list");
    case role::PushButton: return QStringLiteral("push button");
    case role::Image: return QStringLiteral("image");
    case role::Filler: return QStringLiteral("filler");
    case role::Text: return QStringLiteral("text");
    case role::PasswordText: return QStringLiteral("password text");
    default: return QString::number(r);
    }
}

} // namespace

class tst_E2eScreenReader : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void installerLogIsReadable();
    void everyTextQueryComesBack();
    void pressDuringTheCopyStartsNothing();
    void tree_data();
    void tree();

private:
    std::unique_ptr<Bus> bus;
};

void tst_E2eScreenReader::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X server with a window manager (scripts/test starts one)");
    bus = std::make_unique<Bus>();
    QVERIFY2(bus->error().isEmpty(), qPrintable(bus->error()));
}

void tst_E2eScreenReader::installerLogIsReadable()
{
    Opened w(*bus, *windowCase(QStringLiteral("Install/Form1")), 1.0);
    QString why;
    QVERIFY2(w.open(&why), qPrintable(why));
    const std::size_t controls = w.design.controls.size();

    // What a screen reader lists beyond the controls: the message lines, as static text.
    QCOMPARE(logLines(w), QStringList());

    // Open the last subfolder of the working folder ("music") from the keyboard.
    const QString folder = QDir::toNativeSeparators(w.program.folder());
    const QString music = folder + QDir::separator() + QStringLiteral("music");
    QVERIFY(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(w.xid)}));
    QTRY_COMPARE(w.focused(), QStringLiteral("Drive1"));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("Tab")}));
    QTRY_COMPARE(w.focused(), QStringLiteral("Dir1"));

    // The folder list reads as a list of folders: the path from the root down, then the
    // subfolders. The row selected, the folder shown, is the one with the focus.
    const std::size_t dirIndex = indexOf(w.design, QStringLiteral("Dir1"));
    auto rows = [&] {
        QStringList names;
        for (const Node &n : w.a11y.children(w.controls[dirIndex]))
            names << (w.a11y.role(n) == role::ListItem ? w.a11y.name(n) : QStringLiteral("?"));
        return names;
    };
    auto focusedRow = [&] {
        for (const Node &n : w.a11y.children(w.controls[dirIndex]))
            if (w.a11y.hasState(n, state::Focused))
                return w.a11y.name(n);
        return QString();
    };
    const QString folderName = QFileInfo(w.program.folder()).fileName();
    QStringList expectedRows = QStringList{QStringLiteral("/")}
        + QDir::fromNativeSeparators(w.program.folder()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &sub : QDir(w.program.folder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase))
        expectedRows << sub;
    QCOMPARE(rows(), expectedRows);
    QTRY_COMPARE(focusedRow(), folderName);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("End")}));
    QTRY_COMPARE(focusedRow(), QStringLiteral("music"));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("Return")}));
    QTRY_COMPARE(logLines(w), QStringList{lines::WillInstall + music});

    // A click on "Установить"; the sample folder holds all four files that the run removes.
    const std::size_t installIndex = indexOf(w.design, QStringLiteral("install"));
    const QRect button = w.a11y.extents(w.controls[installIndex]);
    QCOMPARE(w.a11y.name(w.controls[installIndex]), QStringLiteral("Установить"));
    QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(button.center().x()),
                     QString::number(button.center().y()), QStringLiteral("click"), QStringLiteral("1")}));

    const QStringList expected = QStringList{lines::WillInstall + music} + installationLines(music + QStringLiteral("/Trivalon"));
    QTRY_COMPARE_WITH_TIMEOUT(logLines(w), expected, 20000);
    QVERIFY(QDir(music + QStringLiteral("/Trivalon")).exists());

    // Each line is static text that its text interface reads whole, lying where the window draws
    // it: one below the other from the top-left corner, left of the control column, with ink.
    const std::vector<Node> children = w.a11y.children(w.frame);
    const QRect client = w.client();
    const QImage shot = w.shot();
    const QColor back = QGuiApplication::palette().color(QPalette::Window);
    const int column = w.controlRect(0).left();
    int top = 0;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const Node &line = children[controls + std::size_t(i)];
        QCOMPARE(w.a11y.role(line), role::Label);
        QVERIFY(w.a11y.interfaces(line).contains(QStringLiteral("org.a11y.atspi.Text")));
        QCOMPARE(w.a11y.text(line), expected[i]);
        const QRect r = w.a11y.extents(line).translated(-client.topLeft());
        QCOMPARE(r.left(), 0);
        QCOMPARE(r.top(), top);
        // A line naming a long destination (a deep temporary folder) runs on under the controls,
        // as the window draws it.
        if (!expected[i].contains(music) || music.size() < 40)
            QVERIFY2(r.right() < column, qPrintable(str(r)));
        top = r.bottom() + 1;
        int ink = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                ink += shot.pixelColor(x, y) != back;
        QVERIFY2(ink > 0, qPrintable(expected[i] + QStringLiteral(" is not drawn where it is read")));
    }
    // The controls are read with their roles and captions after the run as before it.
    QCOMPARE(w.a11y.role(w.controls[installIndex]), role::PushButton);
    QCOMPARE(w.a11y.name(w.controls[0]), QStringLiteral("Диск:"));
}

// A table of queries, as a screen reader reads a line by character, word, sentence and line, at
// the offsets where implementations go wrong: before the start, at the start, inside, at the last
// character, at the end, past it, and at the ends of the integers. Each answer comes within a
// second and is the piece of the line that the forms layer's text rules give; the window paints
// a second installation after.
void tst_E2eScreenReader::everyTextQueryComesBack()
{
    Opened w(*bus, *windowCase(QStringLiteral("Install/Form1")), 1.0);
    QString why;
    QVERIFY2(w.open(&why), qPrintable(why));
    const Node install = w.controls[indexOf(w.design, QStringLiteral("install"))];
    const QStringList expected = installationLines(w.program.folder() + QStringLiteral("/Trivalon"));
    QVERIFY(w.a11y.doAction(install));
    QTRY_COMPARE_WITH_TIMEOUT(logLines(w), expected, 20000);

    struct Kind
    {
        const char *name;
        uint atspi;
        QAccessible::TextBoundaryType rule;
    };
    const Kind kinds[] = {
        {"char", boundary::Char, QAccessible::CharBoundary},
        {"word start", boundary::WordStart, QAccessible::WordBoundary},
        {"word end", boundary::WordEnd, QAccessible::WordBoundary},
        {"sentence start", boundary::SentenceStart, QAccessible::SentenceBoundary},
        {"sentence end", boundary::SentenceEnd, QAccessible::SentenceBoundary},
        {"line start", boundary::LineStart, QAccessible::LineBoundary},
        {"line end", boundary::LineEnd, QAccessible::LineBoundary},
    };
    struct Method
    {
        const char *name;
        forms::TextSpan (*rule)(const QString &, int, QAccessible::TextBoundaryType);
    };
    const Method methods[] = {
        {"GetTextAtOffset", forms::textAt},
        {"GetTextBeforeOffset", forms::textBefore},
        {"GetTextAfterOffset", forms::textAfter},
    };
    const std::vector<Node> lines = lineNodes(w);
    QCOMPARE(lines.size(), std::size_t(expected.size()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const QString &text = expected[qsizetype(i)];
        const int n = int(text.size());
        for (const Method &m : methods) {
            for (const Kind &k : kinds) {
                for (int offset : {-1, 0, n / 2, n - 1, n, n + 1, INT_MIN, INT_MAX}) {
                    const QString what = QStringLiteral("%1 by %2 at %3 of \"%4\"")
                                             .arg(QLatin1String(m.name), QLatin1String(k.name)).arg(offset).arg(text);
                    const std::optional<TextPiece> got = w.a11y.textQuery(lines[i], QLatin1String(m.name), offset, k.atspi, 1000);
                    QVERIFY2(got, qPrintable(QStringLiteral("no answer within a second: ") + what));
                    const forms::TextSpan want = m.rule(text, offset, k.rule);
                    QVERIFY2(*got == (TextPiece{want.text, want.start, want.end}),
                             qPrintable(QStringLiteral("%1: \"%2\" [%3, %4), expected \"%5\" [%6, %7)")
                                            .arg(what, got->text).arg(got->start).arg(got->end)
                                            .arg(want.text).arg(want.start).arg(want.end)));
                }
            }
        }
        for (auto [start, end] : {std::pair{0, -1}, {INT_MIN, 3}, {n / 2, INT_MAX}, {INT_MAX, INT_MIN}, {5, 2}, {n + 1, n + 5}}) {
            const std::optional<QString> got = w.a11y.textBetween(lines[i], start, end, 1000);
            QVERIFY2(got, qPrintable(QStringLiteral("no text from %1 to %2 within a second").arg(start).arg(end)));
            QCOMPARE(*got, forms::textBetween(text, start, end));
        }
    }

    // The window still works and paints: a second installation draws its lines below the first.
    QVERIFY(w.a11y.doAction(install));
    QTRY_COMPARE_WITH_TIMEOUT(logLines(w), expected + expected, 20000);
    QTRY_VERIFY(inked(w, lineNodes(w).back()));
}

// "Установить" pressed by assistive technology while a long copy runs: the press comes through
// the accessibility bus, not as input, and starts nothing. One sequence of lines, one copy.
void tst_E2eScreenReader::pressDuringTheCopyStartsNothing()
{
    Opened w(*bus, *windowCase(QStringLiteral("Install/Form1")), 1.0);
    QString why;
    QVERIFY2(w.open(&why), qPrintable(why));
    // A gibibyte of data, written rather than left a hole, makes the copy last.
    const qint64 bigSize = qint64(1) << 30;
    {
        QFile big(w.program.folder() + QStringLiteral("/big.bin"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QByteArray chunk(1 << 20, 'T');
        for (qint64 written = 0; written < bigSize; written += chunk.size())
            QVERIFY(big.write(chunk) == chunk.size());
    }
    const QString destination = w.program.folder() + QStringLiteral("/Trivalon");
    const Node install = w.controls[indexOf(w.design, QStringLiteral("install"))];
    QVERIFY(w.a11y.doAction(install));
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(destination); }, 20000));

    // The program answers the bus in order, and from inside the wait only while the copy runs:
    // an empty log read right after the press shows the press came during the copy.
    QVERIFY(w.a11y.doAction(install));
    QVERIFY2(logLines(w).isEmpty(), "the copy was over before the second press");

    const QStringList expected = installationLines(destination);
    QTRY_VERIFY_WITH_TIMEOUT(logLines(w).size() >= expected.size(), 120000);
    // A second installation would start within moments of the first one's end; none does.
    QTest::qWait(1500);
    QCOMPARE(logLines(w), expected);
    QCOMPARE(QFileInfo(destination + QStringLiteral("/big.bin")).size(), bigSize);
    for (const char *removed : {"file.bin", "data.bin", "konec.bin", "name.txt"})
        QVERIFY2(!QFileInfo::exists(destination + u'/' + QLatin1String(removed)), removed);
    QVERIFY(QFileInfo::exists(w.program.folder() + QStringLiteral("/name.txt")));
    QVERIFY(!QFileInfo::exists(destination + QStringLiteral("/Trivalon")));
}

void tst_E2eScreenReader::tree_data()
{
    QTest::addColumn<const WindowCase *>("window");
    QTest::addColumn<QStringList>("expected");
    const QString drive = QStringLiteral("<drive>");
    QTest::newRow("Install/Form1") << windowCase(QStringLiteral("Install/Form1")) << QStringList{
        QStringLiteral("label Диск:"),
        QStringLiteral("combo box ") + drive,
        QStringLiteral("label Путь:"),
        QStringLiteral("list Путь:"),
        QStringLiteral("push button Установить"),
    };
    QTest::newRow("Author/Form2") << windowCase(QStringLiteral("Author/Form2")) << QStringList{
        QStringLiteral("image "),
        QStringLiteral("label Программирование: Lemtaris"),
        QStringLiteral("label Звуки: Lemtaris"),
        QStringLiteral("label Сценарий: Lemtaris"),
        QStringLiteral("label Художественное оформление: Lemtaris"),
        QStringLiteral("label Время создания игры: 2002 год - 2004 год."),
        QStringLiteral("label Место создания игры: Галактика Млечный Путь, Солнечная система, планета Земля, Российская Федерация"),
        QStringLiteral("label Дата рождения создателя игры: 9 ноября 1985 нашей эры."),
        QStringLiteral("push button ОК"),
    };
    const QString passwordLabel = QStringLiteral("Для входа в редактор необходимо ввести пароль. Введите пароль.");
    QTest::newRow("Kovilan/Form2") << windowCase(QStringLiteral("Kovilan/Form2")) << QStringList{
        QStringLiteral("label ") + passwordLabel,
        QStringLiteral("filler "),
        QStringLiteral("  password text ") + passwordLabel,
        QStringLiteral("push button ОК"),
    };
    QTest::newRow("Kovilan/form1") << windowCase(QStringLiteral("Kovilan/form1")) << QStringList{
        QStringLiteral("push button <"),
        QStringLiteral("push button >"),
        QStringLiteral("push button Загрузить"),
        QStringLiteral("push button Сохранить"),
        QStringLiteral("label Номер объекта:"),
        QStringLiteral("label 0"),
        QStringLiteral("image "),
        QStringLiteral("label Объект:"),
        QStringLiteral("filler "),
        QStringLiteral("  text Объект:"),
        QStringLiteral("label Описание объекта:"),
        QStringLiteral("filler "),
        QStringLiteral("  text Описание объекта:"),
        QStringLiteral("label Рисунок объекта. Выберите файл:"),
        QStringLiteral("list Рисунок объекта. Выберите файл:"),
        QStringLiteral("push button Обновить"),
    };
}

// Each window's controls as a screen reader reads them, in the window's order: role and name. A
// text box is read through the editor inside it, named by the label beside it; a list by its
// label; a picture is an image. No name anywhere is the code name of a control.
void tst_E2eScreenReader::tree()
{
    QFETCH(const WindowCase *, window);
    QFETCH(QStringList, expected);
    Opened w(*bus, *window, 1.0);
    QString why;
    QVERIFY2(w.open(&why), qPrintable(why));
    expected.replaceInStrings(QStringLiteral("<drive>"), w.program.driveShown());

    QStringList seen;
    QStringList names;
    for (std::size_t i = 0; i < w.design.controls.size(); ++i) {
        const Node &n = w.controls[i];
        const uint r = w.a11y.role(n);
        names << w.a11y.name(n);
        seen << roleWord(r) + u' ' + names.back();
        for (const Node &inner : w.a11y.children(n)) {
            names << w.a11y.name(inner);
            if (r == role::Filler)
                seen << QStringLiteral("  ") + roleWord(w.a11y.role(inner)) + u' ' + w.a11y.name(inner);
        }
    }
    QVERIFY2(seen == expected, qPrintable(QStringLiteral("\n") + seen.join(u'\n')));
    for (const forms::ControlDesign &c : w.design.controls)
        QVERIFY2(!names.contains(c.name), qPrintable(c.name));
}

QTEST_MAIN(tst_E2eScreenReader)
#include "tst_e2e_screenreader.moc"

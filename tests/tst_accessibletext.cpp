// Text read by assistive technology: every query at every offset comes back, with the piece a
// screen reader expects, also where Qt 6.4's own answers never come back (a line that starts
// with a space read by word, a sentence asked for at the end); where Qt's answers are right, ours
// are the same. The message lines of a window answer through these rules.

#include <accessibletext.h>
#include <form.h>
#include <textbox.h>

#include <QAccessible>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <climits>

using forms::TextSpan;

// Registered with the meta-type system so that QTest::addColumn and QFETCH can carry a boundary
// type as a column of a data row.
Q_DECLARE_METATYPE(QAccessible::TextBoundaryType)

namespace {

// Which of the three text queries a row asks, so that one data table drives textAt, textBefore and
// textAfter alike.
enum class Query { At, Before, After };

// Sends one query to the matching forms function; the same call serves the table rows and the
// comparison with Qt's answers below.
TextSpan ask(Query q, const QString &text, int offset, QAccessible::TextBoundaryType b)
{
    switch (q) {
    case Query::At: return forms::textAt(text, offset, b);
    case Query::Before: return forms::textBefore(text, offset, b);
    case Query::After: return forms::textAfter(text, offset, b);
    }
    // Reached only for a value outside the three enumerators, which then gets the default span.
    return {};
}

// Starts with a space, the case where a line is read by word from its start; its words and their
// offsets are laid out above the word rows.
const QString Copied = QStringLiteral(" Копирование файлов завершено."); // 30 characters
// The default-constructed span stands for "no piece"; rows that expect nothing compare text, start
// and end against its defaults.
const TextSpan Nothing{};

// Builds the expected span for the half-open range [start, end): span(t, 13, 19) is mid(13, 6),
// "файлов" with start 13 and end 19.
TextSpan span(const QString &text, int start, int end)
{
    return TextSpan{text.mid(start, end - start), start, end};
}

} // namespace

// Query, like the boundary type, must be known to the meta-type system before it can be a column.
Q_DECLARE_METATYPE(Query)
Q_DECLARE_METATYPE(forms::TextSpan)

class tst_AccessibleText : public QObject
{
    Q_OBJECT
private slots:
    void pieces_data();
    void pieces();
    void agreesWithQtWhereQtIsRight_data();
    void agreesWithQtWhereQtIsRight();
    void between_data();
    void between();
    void messageLinesAnswer();
    void textBoxesAnswer_data();
    void textBoxesAnswer();
    void characterExtentsFollowTheLine_data();
    void characterExtentsFollowTheLine();
};

void tst_AccessibleText::pieces_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Query>("query");
    QTest::addColumn<QAccessible::TextBoundaryType>("boundary");
    QTest::addColumn<int>("offset");
    QTest::addColumn<TextSpan>("expected");

    // One-letter aliases keep each row on one line.
    const auto W = QAccessible::WordBoundary;
    const auto S = QAccessible::SentenceBoundary;
    const auto C = QAccessible::CharBoundary;
    const auto L = QAccessible::LineBoundary;
    const auto P = QAccessible::ParagraphBoundary;
    const QString &t = Copied;
    // Words: " " 0-1, "Копирование" 1-12, " " 12-13, "файлов" 13-19, " " 19-20, "завершено" 20-29, "." 29-30.
    QTest::newRow("word at the leading space") << t << Query::At << W << 0 << span(t, 0, 1);
    QTest::newRow("word at its first letter") << t << Query::At << W << 1 << span(t, 1, 12);
    QTest::newRow("word inside") << t << Query::At << W << 15 << span(t, 13, 19);
    QTest::newRow("word at the space after one") << t << Query::At << W << 12 << span(t, 12, 13);
    QTest::newRow("word at the last character") << t << Query::At << W << 29 << span(t, 29, 30);
    // The end offset 30 and -1 both name the end, and the word there is the last piece, "." at
    // 29–30, not nothing.
    QTest::newRow("word at the end") << t << Query::At << W << 30 << span(t, 29, 30);
    QTest::newRow("word at -1, the end") << t << Query::At << W << -1 << span(t, 29, 30);
    QTest::newRow("word past the end") << t << Query::At << W << 31 << Nothing;
    QTest::newRow("word at -2") << t << Query::At << W << -2 << Nothing;
    QTest::newRow("word at INT_MIN") << t << Query::At << W << INT_MIN << Nothing;
    QTest::newRow("word at INT_MAX") << t << Query::At << W << INT_MAX << Nothing;
    QTest::newRow("word before the first") << t << Query::Before << W << 0 << Nothing;
    // Offset 5 lies inside "Копирование" (1–12), so the word before it is the leading space 0–1.
    QTest::newRow("word before the first word") << t << Query::Before << W << 5 << span(t, 0, 1);
    QTest::newRow("word before a space") << t << Query::Before << W << 12 << span(t, 1, 12);
    // At the end the word is "." (29–30), so the one before it is "завершено", 20–29.
    QTest::newRow("word before the end") << t << Query::Before << W << 30 << span(t, 20, 29);
    QTest::newRow("word before INT_MAX") << t << Query::Before << W << INT_MAX << Nothing;
    QTest::newRow("word after the leading space") << t << Query::After << W << 0 << span(t, 1, 12);
    // Offset 29 is the final "."; no word follows it, so the answer is nothing.
    QTest::newRow("word after the last") << t << Query::After << W << 29 << Nothing;
    QTest::newRow("word after the end") << t << Query::After << W << 30 << Nothing;
    QTest::newRow("word after INT_MIN") << t << Query::After << W << INT_MIN << Nothing;
    const QString path = QStringLiteral(" Игра установлена по адресу: /home/Игры/Trivalon");
    // The path text is 48 characters long: "/home/Игры/" ends at 40 and "Trivalon" fills 40–48, so
    // the word at the end offset 48 is "Trivalon", not the whole path.
    QTest::newRow("word at the end of a path") << path << Query::At << W << int(path.size()) << span(path, 40, 48);

    // The text holds one sentence, and it covers 0–30 with its leading space.
    QTest::newRow("sentence at the start") << t << Query::At << S << 0 << span(t, 0, 30);
    QTest::newRow("sentence at the end") << t << Query::At << S << 30 << span(t, 0, 30);
    QTest::newRow("sentence before the only one") << t << Query::Before << S << 30 << Nothing;
    QTest::newRow("sentence after the only one") << t << Query::After << S << 0 << Nothing;
    // "Одно." is 0–5, the space 5–6 and "Другое." 6–13, so the first sentence keeps its trailing
    // space (0–6) and offset 8 falls in the second.
    const QString two = QStringLiteral("Одно. Другое.");
    QTest::newRow("second sentence") << two << Query::At << S << 8 << span(two, 6, 13);
    QTest::newRow("sentence before the second") << two << Query::Before << S << 8 << span(two, 0, 6);
    QTest::newRow("sentence after the first") << two << Query::After << S << 0 << span(two, 6, 13);

    QTest::newRow("character at the start") << t << Query::At << C << 0 << span(t, 0, 1);
    QTest::newRow("character at the last") << t << Query::At << C << 29 << span(t, 29, 30);
    // Unlike a word, a character at the end offset or at -1 is nothing: no character stands at 30.
    QTest::newRow("character at the end") << t << Query::At << C << 30 << Nothing;
    QTest::newRow("character at -1, the end") << t << Query::At << C << -1 << Nothing;
    QTest::newRow("character before the end") << t << Query::Before << C << 30 << span(t, 29, 30);
    QTest::newRow("character before the start") << t << Query::Before << C << 0 << Nothing;
    QTest::newRow("character after the last") << t << Query::After << C << 29 << Nothing;
    QTest::newRow("character after INT_MAX") << t << Query::After << C << INT_MAX << Nothing;
    // The combining acute joins the e, so offset 1, on the mark itself, gives 0–2, and the
    // character after offset 0 is "x" at 2–3.
    const QString accent = QStringLiteral("e\u0301x");
    QTest::newRow("a letter with its accent is one character") << accent << Query::At << C << 1 << span(accent, 0, 2);
    QTest::newRow("after a letter with its accent") << accent << Query::After << C << 0 << span(accent, 2, 3);

    // A single line and a single paragraph both span the whole text from any offset inside it, the
    // end included.
    QTest::newRow("line of a line") << t << Query::At << L << 17 << span(t, 0, 30);
    QTest::newRow("line at the end") << t << Query::At << L << 30 << span(t, 0, 30);
    QTest::newRow("line before the only one") << t << Query::Before << L << 17 << Nothing;
    QTest::newRow("line after the only one") << t << Query::After << L << 17 << Nothing;
    QTest::newRow("paragraph of a line") << t << Query::At << P << 0 << span(t, 0, 30);
    QTest::newRow("paragraph at INT_MIN") << t << Query::At << P << INT_MIN << Nothing;
    // Offset 2 is the line feed; the first line keeps it (0–3), and the second is 3–5, reached
    // also from its end offset 5.
    const QString lines = QStringLiteral("ab\ncd");
    QTest::newRow("first line with its line feed") << lines << Query::At << L << 2 << span(lines, 0, 3);
    QTest::newRow("second line") << lines << Query::At << L << 5 << span(lines, 3, 5);
    QTest::newRow("line before the second") << lines << Query::Before << L << 4 << span(lines, 0, 3);
    QTest::newRow("line after the first") << lines << Query::After << P << 0 << span(lines, 3, 5);

    // An empty text yields nothing for any query, even at 0 or -1.
    QTest::newRow("empty text, word") << QString() << Query::At << W << 0 << Nothing;
    QTest::newRow("empty text, line at -1") << QString() << Query::At << L << -1 << Nothing;
    QTest::newRow("empty text, character before") << QString() << Query::Before << C << 0 << Nothing;
    // With no boundary every offset gives the whole text, and nothing comes after it.
    QTest::newRow("whole text") << t << Query::At << QAccessible::NoBoundary << 7 << span(t, 0, 30);
    QTest::newRow("nothing after the whole text") << t << Query::After << QAccessible::NoBoundary << 7 << Nothing;
}

void tst_AccessibleText::pieces()
{
    QFETCH(QString, text);
    QFETCH(Query, query);
    QFETCH(QAccessible::TextBoundaryType, boundary);
    QFETCH(int, offset);
    QFETCH(TextSpan, expected);
    // The three fields are compared one by one so that a failure names the field that differs.
    const TextSpan got = ask(query, text, offset, boundary);
    QCOMPARE(got.text, expected.text);
    QCOMPARE(got.start, expected.start);
    QCOMPARE(got.end, expected.end);
}

void tst_AccessibleText::agreesWithQtWhereQtIsRight_data()
{
    // A leading space, a digit with a percent sign, a path with a space, a colon between
    // sentences, and a line feed: each gives Qt's rules different edges to agree on.
    QTest::addColumn<QString>("text");
    QTest::newRow("copied") << Copied;
    QTest::newRow("percent") << QStringLiteral(" Установка выполнена на 100%");
    QTest::newRow("path") << QStringLiteral(" Игра будет установлена по адресу: /tmp/Игры 2/music");
    QTest::newRow("caption") << QStringLiteral("Рисунок объекта. Выберите файл:");
    QTest::newRow("two lines") << QStringLiteral("Первая строка\nвторая, и всё.");
}

// Qt's own answers (those of a line edit, which uses them) at every offset inside the text,
// where they come back at all, and where they name a real piece: its answers at the edges of a
// text are the ones that never come back or name a start of -1.
void tst_AccessibleText::agreesWithQtWhereQtIsRight()
{
    QFETCH(QString, text);
    QLineEdit edit(text);
    // A line edit need not be shown for its accessible text interface to answer.
    QAccessibleTextInterface *qt = QAccessible::queryAccessibleInterface(&edit)->textInterface();
    QVERIFY(qt);
    int compared = 0;
    for (auto b : {QAccessible::CharBoundary, QAccessible::WordBoundary, QAccessible::SentenceBoundary,
                   QAccessible::LineBoundary, QAccessible::ParagraphBoundary}) {
        // Offset 0 and the end offset are left out; the rule at the head of this test covers those
        // edges.
        for (int offset = 1; offset < text.size(); ++offset) {
            for (Query q : {Query::At, Query::Before, Query::After}) {
                TextSpan theirs;
                // Qt's functions write start and end through the pointers; the text comes back as
                // the return value.
                theirs.text = q == Query::At       ? qt->textAtOffset(offset, b, &theirs.start, &theirs.end)
                              : q == Query::Before ? qt->textBeforeOffset(offset, b, &theirs.start, &theirs.end)
                                                   : qt->textAfterOffset(offset, b, &theirs.start, &theirs.end);
                // Only two shapes count as an answer: a non-empty range starting at 0 or later, or
                // -1, -1 with empty text for "nothing". Any other answer is skipped, not compared.
                const bool right = (theirs.start >= 0 && theirs.end > theirs.start)
                                   || (theirs.start == -1 && theirs.end == -1 && theirs.text.isEmpty());
                if (!right)
                    continue;
                const TextSpan ours = ask(q, text, offset, b);
                QVERIFY2(ours == theirs, qPrintable(QStringLiteral("boundary %1, offset %2, query %3: ours %4 [%5, %6), Qt's %7 [%8, %9)")
                                                        .arg(int(b)).arg(offset).arg(int(q)).arg(ours.text).arg(ours.start)
                                                        .arg(ours.end).arg(theirs.text).arg(theirs.start).arg(theirs.end)));
                ++compared;
            }
        }
    }
    // Guards against the filter dropping every answer, which would let the test pass while
    // comparing nothing.
    QVERIFY(compared > 0);
}

void tst_AccessibleText::between_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("expected");
    // textBetween clamps both ends into the text: -1 for the end gives 13–30, INT_MIN from the
    // start gives 0–3 " Ко", and INT_MIN to INT_MAX gives the whole text.
    QTest::newRow("all") << 0 << 30 << Copied;
    QTest::newRow("to -1, the end") << 13 << -1 << QStringLiteral("файлов завершено.");
    QTest::newRow("a word") << 13 << 19 << QStringLiteral("файлов");
    QTest::newRow("from INT_MIN") << INT_MIN << 3 << QStringLiteral(" Ко");
    QTest::newRow("to INT_MAX") << 20 << INT_MAX << QStringLiteral("завершено.");
    QTest::newRow("INT_MIN to INT_MAX") << INT_MIN << INT_MAX << Copied;
    // A start past the end, a range wholly outside the text, or an empty range each give an empty
    // string.
    QTest::newRow("start past end") << 19 << 13 << QString();
    QTest::newRow("INT_MAX to INT_MIN") << INT_MAX << INT_MIN << QString();
    QTest::newRow("both past the end") << 31 << 40 << QString();
    QTest::newRow("both before the start") << -5 << -2 << QString();
    QTest::newRow("empty range") << 7 << 7 << QString();
}

void tst_AccessibleText::between()
{
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, expected);
    QCOMPARE(forms::textBetween(Copied, start, end), expected);
}

// A window's message line answers through the same rules, with its text whole, and a line that
// starts with a space read by word from its start comes back.
void tst_AccessibleText::messageLinesAnswer()
{
    forms::FormDesign d;
    d.name = QStringLiteral("Form1");
    d.caption = QStringLiteral("Log");
    d.clientWidth = 6000;
    d.clientHeight = 3000;
    forms::Form form(d);
    form.showForm();
    // Printing adds one message line, which is why the window then has exactly one accessible
    // child.
    form.print(Copied);
    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(&form);
    QCOMPARE(window->childCount(), 1);
    QAccessibleInterface *line = window->child(0);
    QCOMPARE(line->role(), QAccessible::StaticText);
    QAccessibleTextInterface *text = line->textInterface();
    QVERIFY(text);
    QCOMPARE(text->characterCount(), 30);
    // The clamping rules of textBetween hold here too: -1 reaches the end, and 19 to 13 gives
    // nothing.
    QCOMPARE(text->text(0, -1), Copied);
    QCOMPARE(text->text(INT_MIN, 3), QStringLiteral(" Ко"));
    QCOMPARE(text->text(19, 13), QString());
    int start = 0, end = 0;
    // Read by word from its start, the line gives its leading space, 0–1, as in the table above.
    QCOMPARE(text->textAtOffset(0, QAccessible::WordBoundary, &start, &end), QStringLiteral(" "));
    QCOMPARE(start, 0);
    QCOMPARE(end, 1);
    QCOMPARE(text->textAtOffset(30, QAccessible::SentenceBoundary, &start, &end), Copied);
    // Nothing after an offset far past the end comes back as an empty text with start -1.
    QCOMPARE(text->textAfterOffset(INT_MAX, QAccessible::WordBoundary, &start, &end), QString());
    QCOMPARE(start, -1);
    QCOMPARE(text->characterRect(INT_MIN), QRect());
    // Offset 30 is the end, where no character stands, so it has no rectangle, just as INT_MIN has
    // none.
    QCOMPARE(text->characterRect(30), QRect());
    const QRect first = text->characterRect(1);
    QVERIFY(first.width() > 0);
    // The rectangle and the point lookup agree: the centre of character 1 maps back to offset 1,
    // and a point far outside maps to -1.
    QCOMPARE(text->offsetAtPoint(first.center()), 1);
    QCOMPARE(text->offsetAtPoint(QPoint(INT_MIN, INT_MIN)), -1);
}

void tst_AccessibleText::textBoxesAnswer_data()
{
    QTest::addColumn<bool>("masked");
    QTest::newRow("single-line") << false;
    QTest::newRow("masked") << true;
}

// The line of a text box, read where the caret stands after typing: at the end of its text. A
// masked box gives its length and its mask, never its text. Text set through assistive
// technology lands whole, with offsets held inside the text.
void tst_AccessibleText::textBoxesAnswer()
{
    QFETCH(bool, masked);
    forms::ControlDesign c{QStringLiteral("Text2"), forms::ControlKind::TextBox, {}, {0, 300, 3000, 285}, 0};
    if (masked)
        c.passwordChar = u'#';
    // The label is listed before the box in the design, and the box names it as the control that
    // labels it.
    c.labelledBy = QStringLiteral("Label2");
    forms::FormDesign d;
    d.name = QStringLiteral("form1");
    d.caption = QStringLiteral("Kovilan");
    d.clientWidth = 3000;
    d.clientHeight = 600;
    d.controls = {{QStringLiteral("Label2"), forms::ControlKind::Label, QStringLiteral("Объект:"), {0, 0, 3000, 255}, 1}, c};
    forms::Form form(d);
    forms::TextBox &box = *form.control<forms::TextBox>(QStringLiteral("Text2"));
    box.setText(QStringLiteral("Пингвин"));
    // The accessible line is that of the box's inner editor widget, not of the box.
    QAccessibleInterface *line = QAccessible::queryAccessibleInterface(box.editor());
    QAccessibleTextInterface *text = line->textInterface();
    QVERIFY(text);
    QCOMPARE(text->characterCount(), 7);
    QCOMPARE(line->state().passwordEdit, masked);
    // Named and labelled by the label beside the box.
    QCOMPARE(line->text(QAccessible::Name), QStringLiteral("Объект:"));
    const auto labels = line->relations(QAccessible::Label);
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.first().first->object(), form.control(QStringLiteral("Label2")));
    // The mask stands one '#' for each of the 7 characters.
    QCOMPARE(line->text(QAccessible::Value), masked ? QStringLiteral("#######") : QStringLiteral("Пингвин"));
    int start = 0, end = 0;
    for (auto b : {QAccessible::WordBoundary, QAccessible::SentenceBoundary}) {
        // Offset 7 is the end, and one word or one sentence covers all of "Пингвин"; the masked
        // box gives an empty text with -1, -1 instead.
        QCOMPARE(text->textAtOffset(7, b, &start, &end), masked ? QString() : QStringLiteral("Пингвин"));
        QCOMPARE(start, masked ? -1 : 0);
        QCOMPARE(end, masked ? -1 : 7);
    }
    // A start past the end gives nothing, and the widest range gives the whole text unless masked.
    QCOMPARE(text->text(5, 2), QString());
    QCOMPARE(text->text(INT_MIN, INT_MAX), masked ? QString() : QStringLiteral("Пингвин"));

    QAccessibleEditableTextInterface *editable = line->editableTextInterface();
    QVERIFY(editable);
    // Replacing 0–7 swaps the whole text for "Кит".
    editable->replaceText(0, text->characterCount(), QStringLiteral("Кит"));
    QCOMPARE(box.text(), QStringLiteral("Кит"));
    // Inserting at INT_MAX lands at the end, making "Киты"; deleting from INT_MIN to 1 then
    // removes "К", leaving "иты".
    editable->insertText(INT_MAX, QStringLiteral("ы"));
    editable->deleteText(INT_MIN, 1);
    QCOMPARE(box.text(), QStringLiteral("иты"));
    // An end before the start removes nothing: "!" goes in at 2, so "иты" becomes "ит!ы".
    editable->replaceText(2, 1, QStringLiteral("!"));
    QCOMPARE(box.text(), QStringLiteral("ит!ы"));
    // A start of INT_MIN is clamped to 0, giving the selection 0–2.
    text->setSelection(0, INT_MIN, 2);
    int selStart = 0, selEnd = 0;
    text->selection(0, &selStart, &selEnd);
    QCOMPARE(selStart, 0);
    QCOMPARE(selEnd, 2);
    text->setCursorPosition(INT_MAX);
    // INT_MAX is clamped to the length of "ит!ы", 4.
    QCOMPARE(text->cursorPosition(), 4);
    QCOMPARE(text->characterRect(INT_MIN), QRect());
}

void tst_AccessibleText::characterExtentsFollowTheLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("masked");
    QTest::addColumn<QMargins>("margins");
    // -1 means the line is shown first with the caret at the row's caret; a value ≥ 0 first
    // scrolls it there, as a user moving back would.
    QTest::addColumn<int>("before"); // where the caret stood first, -1 for nowhere before
    QTest::addColumn<int>("caret");
    QTest::addColumn<int>("offset");

    const QString name = QStringLiteral("Пингвин");
    // Far wider than the box: the line scrolls.
    const QString longName = QStringLiteral("Императорский пингвин, самый крупный и тяжёлый из пингвинов Антарктиды");
    // The caret at n stands after the last character of the long name.
    const int n = int(longName.size());
    const QMargins none;
    QTest::newRow("a short name, its last character") << name << false << none << -1 << 7 << 6;
    QTest::newRow("a short name, its first character") << name << false << none << -1 << 7 << 0;
    QTest::newRow("a long name scrolled to its end, its last character") << longName << false << none << -1 << n << n - 1;
    QTest::newRow("a long name scrolled to its end, a character before the caret") << longName << false << none << -1 << n << n - 6;
    // Scrolling to the end first and then back to 0 checks that the reported rectangles follow the
    // scroll both ways.
    QTest::newRow("a long name back at its start, its first character") << longName << false << none << n << 0 << 0;
    QTest::newRow("a long name scrolled back to its middle, a character after the caret") << longName << false << none << n << 30 << 33;
    // Margins of left 14, top 2, right 9 and bottom 2 move the drawn text, so the rectangles must
    // move with them.
    QTest::newRow("text margins, a long name at its end") << longName << false << QMargins(14, 2, 9, 2) << -1 << n << n - 1;
    QTest::newRow("text margins, a long name at its start") << longName << false << QMargins(14, 2, 9, 2) << n << 0 << 2;
    QTest::newRow("masked, a long password at its end") << longName << true << none << -1 << n << n - 1;
}

// Where a character of a text box is reported, magnifiers and braille displays go: it is where
// the line edit draws it, scrolled so that the caret shows, inside its text margins. The cells
// the line edit fills for a selection from the caret to the character are the measure.
void tst_AccessibleText::characterExtentsFollowTheLine()
{
    QFETCH(QString, text);
    QFETCH(bool, masked);
    QFETCH(QMargins, margins);
    QFETCH(int, before);
    QFETCH(int, caret);
    QFETCH(int, offset);

    // The editor's name box.
    forms::ControlDesign c{QStringLiteral("Text2"), forms::ControlKind::TextBox, {}, {4440, 840, 3375, 285}, 0};
    if (masked)
        c.passwordChar = u'#';
    forms::FormDesign d;
    d.name = QStringLiteral("form1");
    d.caption = QStringLiteral("Kovilan");
    d.clientWidth = 9000;
    d.clientHeight = 1500;
    d.controls = {c};
    forms::Form form(d);
    // The cast fails, and the check stops the test, if the box's editor is not a line edit.
    auto *edit = qobject_cast<QLineEdit *>(form.control<forms::TextBox>(QStringLiteral("Text2"))->editor());
    QVERIFY(edit);
    QPalette pal = edit->palette();
    // Highlight and highlighted text share one colour, so every pixel of the selection, glyphs
    // included, is that colour and can be found in the image.
    const QColor mark(255, 0, 255);
    pal.setColor(QPalette::Highlight, mark);
    pal.setColor(QPalette::HighlightedText, mark);
    edit->setPalette(pal);
    edit->setTextMargins(margins);
    form.showForm();
    // The window must be exposed before grabbing, or the line would not be drawn at its real size.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    edit->setText(text);
    // The line edit scrolls as it draws.
    if (before >= 0) {
        edit->setCursorPosition(before);
        // Painting at the earlier caret sets the scroll position that the move to the row's caret
        // starts from.
        edit->grab();
    }
    edit->setCursorPosition(caret);
    edit->grab();

    // Select from the caret to the character, the caret staying where it is.
    const int from = std::min(caret, offset);
    const int to = std::max(caret, offset + 1);
    if (offset < caret)
        edit->setSelection(offset, caret - offset);
    else
        edit->setSelection(offset + 1, caret - offset - 1);
    // Had the caret moved, the line could scroll again and the drawn selection would no longer
    // match the scroll being tested.
    QCOMPARE(edit->cursorPosition(), caret);
    // Converting to RGB32 makes each pixel comparable with the mark colour whatever format the
    // grab came in.
    const QImage image = edit->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QRect cells;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (QColor(image.pixel(x, y)) == mark)
                cells |= QRect(x, y, 1, 1);
    QVERIFY2(!cells.isEmpty(), "the selection is not drawn");

    QAccessibleTextInterface *line = QAccessible::queryAccessibleInterface(edit)->textInterface();
    QVERIFY(line);
    // Character rectangles come in screen coordinates; the first and last of the selection are
    // mapped back into the line edit to span the same cells as the drawn selection.
    const QRect first = line->characterRect(from);
    const QRect last = line->characterRect(to - 1);
    QVERIFY(first.isValid() && last.isValid());
    const QRect reported(edit->mapFromGlobal(first.topLeft()), edit->mapFromGlobal(last.bottomRight()));
    // Edges may differ by one pixel either way and still count as matching.
    const auto near = [](int a, int b) { return std::abs(a - b) <= 1; };
    const QString seen = QStringLiteral("reported x %1 to %2, y %3 to %4; drawn x %5 to %6, y %7 to %8")
                             .arg(reported.left()).arg(reported.right()).arg(reported.top()).arg(reported.bottom())
                             .arg(cells.left()).arg(cells.right()).arg(cells.top()).arg(cells.bottom());
    QVERIFY2(near(reported.left(), cells.left()) && near(reported.right(), cells.right()), qPrintable(seen));
    QVERIFY2(near(reported.top(), cells.top()) && near(reported.bottom(), cells.bottom()), qPrintable(seen));
}

// Creates the application the widgets need and runs every private slot; the moc include follows
// because the test class with Q_OBJECT is declared in this file.
QTEST_MAIN(tst_AccessibleText)
#include "tst_accessibletext.moc"

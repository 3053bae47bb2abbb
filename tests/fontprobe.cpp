// A helper of tst_desktopfonts, run as a process of its own in a copy of the distribution folder,
// with the desktop's font settings its parent gives it:
//   fontprobe <window>: shows the window (Install/Form1, Author/Form2, Kovilan/Form2 or
//       Kovilan/form1) on the X server and prints the desktop's font, the window's font, then
//       one line for each text that does not fit its designed box or lies under a control drawn
//       over it.

#include <credits/form2.h>
#include <editor/form1.h>
#include <editor/form2.h>
#include <installer/form1.h>

#include <commandbutton.h>
#include <drivelist.h>
#include <folderlist.h>
#include <label.h>
#include <textbox.h>
#include <units.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QStyleOption>
#include <QTest>
#include <cstdio>
#include <memory>

namespace {

QString str(const QRect &r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QString fontName(const QFont &f)
{
    return QStringLiteral("%1 %2").arg(QFontInfo(f).family()).arg(f.pointSizeF());
}

int frameWidth(QWidget *w)
{
    return w->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, w);
}

// What does not fit in one control: empty when all does.
QStringList misfits(forms::Form &form, const forms::ControlDesign &c)
{
    QStringList out;
    QWidget *w = form.control(c.name);
    const QFontMetrics fm = w->fontMetrics();
    // The installer's column stands where its Resize puts it: the sizes are the design's.
    const QRect designed = forms::pixelRect(c.rect, form.dpi());
    if (w->size() != designed.size())
        out << QStringLiteral("%1 is %2, designed %3").arg(c.name, str(w->geometry()), str(designed));
    auto say = [&](const QString &what) { out << c.name + QStringLiteral(": ") + what; };

    switch (c.kind) {
    case forms::ControlKind::Label: {
        auto *label = static_cast<forms::Label *>(w);
        if (label->text().isEmpty())
            break;
        if (label->wordWrap()) {
            // Every word on a line of its own at worst, and all the lines inside the box.
            for (const QString &word : label->text().split(u' ', Qt::SkipEmptyParts))
                if (fm.horizontalAdvance(word) > label->width())
                    say(QStringLiteral("the word %1 is wider than the box").arg(word));
            if (label->heightForWidth(label->width()) > label->height())
                say(QStringLiteral("wraps to %1 px in %2 px").arg(label->heightForWidth(label->width())).arg(label->height()));
        } else {
            if (fm.horizontalAdvance(label->text()) > label->width())
                say(QStringLiteral("%1 px wide in %2 px").arg(fm.horizontalAdvance(label->text())).arg(label->width()));
            if (fm.height() > label->height())
                say(QStringLiteral("a line of %1 px in %2 px").arg(fm.height()).arg(label->height()));
        }
        // Where its lines are drawn, no control drawn over the label hides them: a sibling later
        // in the stacking order covers what lies under it.
        const QSize lines = label->wordWrap()
                                ? QSize(label->width(), label->heightForWidth(label->width()))
                                : QSize(fm.horizontalAdvance(label->text()), fm.height());
        const QRect drawn(label->mapTo(&form, label->contentsRect().topLeft()), lines);
        const QObjectList stack = form.children();
        for (qsizetype i = stack.indexOf(label) + 1; i < stack.size(); ++i) {
            auto *over = qobject_cast<QWidget *>(stack[i]);
            if (over && over->isVisible() && over->geometry().intersects(drawn))
                say(QStringLiteral("its lines at %1 lie under %2 at %3").arg(str(drawn), over->objectName(), str(over->geometry())));
        }
        break;
    }
    case forms::ControlKind::CommandButton: {
        auto *button = static_cast<forms::CommandButton *>(w);
        // Inside the bevel, with a little room at the sides.
        if (fm.horizontalAdvance(button->text()) + 8 > button->width())
            say(QStringLiteral("caption %1 px wide in %2 px").arg(fm.horizontalAdvance(button->text())).arg(button->width()));
        if (fm.height() > button->height() - 2 * frameWidth(button))
            say(QStringLiteral("caption %1 px high in %2 px").arg(fm.height()).arg(button->height()));
        break;
    }
    case forms::ControlKind::TextBox: {
        auto *box = static_cast<forms::TextBox *>(w);
        QWidget *editor = box->editor();
        if (editor->geometry() != box->rect())
            say(QStringLiteral("the editor takes %1 of %2").arg(str(editor->geometry()), str(box->rect())));
        // A line edit draws its line inside its frame and a margin of a pixel above and below.
        const QFontMetrics efm = editor->fontMetrics();
        if (!c.multiLine && efm.height() > editor->height() - 2 * frameWidth(editor) - 2)
            say(QStringLiteral("a line of %1 px in %2 px").arg(efm.height()).arg(editor->height()));
        break;
    }
    case forms::ControlKind::DriveList:
        if (fm.height() > w->height() - 2 * frameWidth(w) - 2)
            say(QStringLiteral("a line of %1 px in %2 px").arg(fm.height()).arg(w->height()));
        break;
    case forms::ControlKind::FolderList: {
        // The subfolders of the working folder are named whole: the list indents a row 8 px a
        // level (up to where 40 px of text would be left) and draws a 16 px picture, 4 px before
        // the name, 2 px from each edge.
        auto *list = static_cast<forms::FolderList *>(w);
        const int width = list->viewport()->width();
        const int depth = QDir::cleanPath(list->path()).count(u'/') + (list->path() == QLatin1String("/") ? 0 : 1);
        // Past its deepest indent (a deep temporary folder) the list cuts names short, as it must:
        // only names at a depth it still indents are expected whole.
        const int x = 2 + depth * 8;
        if (x > width - 16 - 40)
            break;
        const int room = width - (x + 16 + 4) - 2;
        for (int row = 0; row < list->count(); ++row) {
            if (!QDir::cleanPath(list->rowPath(row)).startsWith(QDir::cleanPath(list->path()) + u'/'))
                continue;
            if (fm.horizontalAdvance(list->rowText(row)) > room)
                say(QStringLiteral("%1 is %2 px wide in %3 px").arg(list->rowText(row)).arg(fm.horizontalAdvance(list->rowText(row))).arg(room));
        }
        break;
    }
    case forms::ControlKind::FileList:
    case forms::ControlKind::PictureBox:
    case forms::ControlKind::Image:
        break;
    }
    return out;
}

std::unique_ptr<forms::Form> make(const QString &window)
{
    if (window == QLatin1String("Install/Form1"))
        return std::make_unique<Form1>();
    if (window == QLatin1String("Author/Form2"))
        return std::make_unique<Form2>();
    if (window == QLatin1String("Kovilan/Form2"))
        return std::make_unique<PasswordForm>();
    if (window == QLatin1String("Kovilan/form1"))
        return std::make_unique<EditorForm>();
    return nullptr;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 2)
        return 2;
    std::unique_ptr<forms::Form> form = make(QString::fromUtf8(argv[1]));
    if (!form)
        return 2;
    form->setAttribute(Qt::WA_DeleteOnClose, false);
    form->showForm();
    if (!QTest::qWaitForWindowExposed(form.get()))
        return 3;
    QStringList lines{QStringLiteral("desktop: ") + fontName(QApplication::font()),
                      QStringLiteral("window: ") + fontName(form->font())};
    for (const forms::ControlDesign &c : form->design().controls)
        for (const QString &m : misfits(*form, c))
            lines << QStringLiteral("misfit: ") + m;
    std::fputs(qPrintable(lines.join(u'\n') + u'\n'), stdout);
    return 0;
}

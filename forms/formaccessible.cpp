/*
 * Presents a Form to assistive technology as a window whose children are its widget controls
 * followed by one static text per printed line. The factory chooses an interface by class name.
 * Line interfaces are created lazily on first request, registered with QAccessible by id, and
 * deleted when the form's interface is destroyed. Each line interface reads its text live from the
 * form by index, so it follows the log as it changes. nameByLabels wires labels to controls, and
 * announceLastLine raises ObjectCreated for the newest line.
 */
#include "formaccessible.h"

#include "accessibletext.h"
#include "form.h"
#include "lineeditaccessible.h"
#include "textbox.h"

#include <QAccessibleWidget>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QWindow>
#include <vector>

namespace forms {

namespace {

// One message line: static text, read by its name or through its text interface.
class LineAccessible : public LeafAccessible, public ReadOnlyText
{
public:
    LineAccessible(Form *form, int index) : form_(form), index_(index) {}

    // The line is looked up by index on every call, so an interface whose index is past the
    // current log, or whose form is gone, reports invalid instead of failing.
    bool isValid() const override { return form_ && index_ < form_->printedLines().size(); }
    QWindow *window() const override { return form_ ? form_->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override { return form_ ? QAccessible::queryAccessibleInterface(form_.data()) : nullptr; }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.readOnly = true;
        s.invisible = !isValid();
        // Offscreen when the line starts at or below the form's bottom edge: on a form 480 high, a
        // line at top 480 counts as offscreen.
        s.offscreen = !isValid() || form_->lineRect(index_).top() >= form_->height();
        return s;
    }
    QString text(QAccessible::Text t) const override
    {
        return (t == QAccessible::Name || t == QAccessible::Value) ? line() : QString();
    }
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect r = form_->lineRect(index_);
        // lineRect is in form coordinates, while accessibility rectangles are global, so the
        // corner is mapped and the size is kept.
        return QRect(form_->mapToGlobal(r.topLeft()), r.size());
    }
    void *interface_cast(QAccessible::InterfaceType t) override
    {
        return t == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface *>(this) : nullptr;
    }

    // The text interface: the whole line, read-only, without a caret or selection.
    using ReadOnlyText::text;
    QString wholeText() const override { return line(); }
    QRect characterRect(int offset) const override
    {
        const QString l = line();
        if (!isValid() || offset < 0 || offset >= l.size())
            return {};
        const QFontMetrics fm(form_->font());
        const QRect r = rect();
        // x is the advance of the text before the character. For "abc" at offset 2 it is the width
        // of "ab", and the rectangle's width is that of "c".
        const int x = fm.horizontalAdvance(l.left(offset));
        return QRect(r.left() + x, r.top(), fm.horizontalAdvance(l.mid(offset, 1)), r.height());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        const QRect r = rect();
        if (!r.contains(point))
            return -1;
        const QString l = line();
        const QFontMetrics fm(form_->font());
        int x = r.left();
        // Character advances are summed left to right, and the first character whose right edge
        // lies past the point is returned. A point right of the text but inside the rectangle
        // gives -1.
        for (int i = 0; i < l.size(); ++i) {
            x += fm.horizontalAdvance(l.at(i));
            if (point.x() < x)
                return i;
        }
        return -1;
    }

private:
    QString line() const { return isValid() ? form_->printedLines().at(index_) : QString(); }

    QPointer<Form> form_;
    int index_;
};

class FormAccessible : public QAccessibleWidget
{
public:
    explicit FormAccessible(Form *form) : QAccessibleWidget(form, QAccessible::Window) {}
    ~FormAccessible() override
    {
        for (QAccessible::Id id : lineIds_)
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return controlCount() + int(form()->printedLines().size()); }
    QAccessibleInterface *child(int index) const override
    {
        if (index < controlCount())
            return QAccessibleWidget::child(index);
        return line(index - controlCount());
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        // Line interfaces are matched by their registered ids before falling back to the widget's
        // own children.
        for (std::size_t i = 0; i < lineIds_.size(); ++i)
            if (QAccessible::accessibleInterface(lineIds_[i]) == child)
                return controlCount() + int(i);
        return QAccessibleWidget::indexOfChild(child);
    }

    QAccessibleInterface *line(int index) const
    {
        if (index < 0 || index >= form()->printedLines().size())
            return nullptr;
        // Interfaces are filled in order up to the one asked for, so lineIds_[i] always holds line
        // i. The vector is mutable because child() is const.
        while (int(lineIds_.size()) <= index)
            lineIds_.push_back(QAccessible::registerAccessibleInterface(
                new LineAccessible(form(), int(lineIds_.size()))));
        return QAccessible::accessibleInterface(lineIds_[index]);
    }

private:
    Form *form() const { return static_cast<Form *>(widget()); }
    int controlCount() const { return QAccessibleWidget::childCount(); }

    // Registered ids of the line interfaces this object owns; the destructor deletes each one.
    mutable std::vector<QAccessible::Id> lineIds_;
};

} // namespace

QAccessibleInterface *formAccessibleFactory(const QString &className, QObject *object)
{
    // Every interface built here wraps a widget, so any other object gets none.
    if (!object || !object->isWidgetType())
        return nullptr;
    if (className == QLatin1String("forms::Form"))
        return new FormAccessible(static_cast<Form *>(object));
    if (className == QLatin1String("forms::PictureBox"))
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Graphic);
    // The line of a text box: read by our text rules.
    if (className == QLatin1String("QLineEdit") && qobject_cast<TextBox *>(static_cast<QWidget *>(object)->parentWidget()))
        return lineEditAccessible(static_cast<QLineEdit *>(object));
    return nullptr;
}

void nameByLabels(Form *form)
{
    for (const ControlDesign &c : form->design().controls) {
        auto *label = qobject_cast<QLabel *>(form->control(c.labelledBy));
        QWidget *control = form->control(c.name);
        if (!label || !control)
            continue;
        // A text box is read through the editor inside it, which takes the focus. The labels that
        // stand beside controls keep their captions, so the name is given once.
        QWidget *read = control->focusProxy() ? control->focusProxy() : control;
        label->setBuddy(read);
        read->setAccessibleName(label->text());
    }
}

void announceLastLine(Form *form)
{
    if (!QAccessible::isActive() || form->printedLines().isEmpty())
        return;
    // The cast relies on the factory having built the form's interface as a FormAccessible.
    auto *iface = static_cast<FormAccessible *>(QAccessible::queryAccessibleInterface(form));
    if (!iface)
        return;
    // Asking for the last index creates and registers its interface if it is new, so the event has
    // an interface to refer to.
    if (QAccessibleInterface *line = iface->line(int(form->printedLines().size()) - 1)) {
        QAccessibleEvent event(line, QAccessible::ObjectCreated);
        QAccessible::updateAccessibility(&event);
    }
}

} // namespace forms

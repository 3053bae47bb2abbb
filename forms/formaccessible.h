#pragma once
// What assistive technology sees of a Form: a window whose children are its controls followed
// by one static text per message line, so that a screen reader can read the log that is only
// drawn on the surface.

#include <QAccessibleInterface>

namespace forms {

class Form;

// Something assistive technology reads that is no widget of its own and holds nothing: a message
// line, a row of a list.
class LeafAccessible : public QAccessibleInterface
{
public:
    QObject *object() const override { return nullptr; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    void setText(QAccessible::Text, const QString &) override {}
};

// Installed once by the first Form: builds the accessible interface of every Form, of the
// pictures in it, which a screen reader reads as images, and of the lines of its text boxes.
QAccessibleInterface *formAccessibleFactory(const QString &className, QObject *object);
// Names each control that a label stands for by that label's caption, and tells assistive
// technology which label it is. Labels and buttons are read by their captions, pictures are
// images without a name, and no control is ever read by its code name.
void nameByLabels(Form *form);
// Tells assistive technology that the form's newest message line was added.
void announceLastLine(Form *form);

} // namespace forms

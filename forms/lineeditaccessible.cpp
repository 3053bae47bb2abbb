#include "lineeditaccessible.h"

#include "accessibletext.h"

#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextLayout>
#include <algorithm>

namespace forms {

namespace {

// How far before the caret the line edit starts the rectangle it gives for the caret.
constexpr int CaretRoom = 5;

class LineEditAccessible : public QAccessibleWidget,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface
{
public:
    explicit LineEditAccessible(QLineEdit *edit) : QAccessibleWidget(edit, QAccessible::EditableText) {}

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.editable = !edit()->isReadOnly();
        s.readOnly = edit()->isReadOnly();
        s.passwordEdit = masked();
        s.selectableText = true;
        s.selected = edit()->hasSelectedText();
        return s;
    }
    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Value)
            return QAccessibleWidget::text(t);
        // A masked box shows its mask characters, never the text.
        return masked() ? edit()->displayText() : edit()->text();
    }
    void setText(QAccessible::Text t, const QString &text) override
    {
        if (t == QAccessible::Value)
            edit()->setText(text);
        else
            QAccessibleWidget::setText(t, text);
    }
    // The label beside the text box names the line inside it, one level down from the label.
    QList<QPair<QAccessibleInterface *, QAccessible::Relation>> relations(QAccessible::Relation match) const override
    {
        auto out = QAccessibleWidget::relations(match);
        const QWidget *box = edit()->parentWidget();
        if (!(match & QAccessible::Label) || !box || !box->parentWidget())
            return out;
        for (QLabel *label : box->parentWidget()->findChildren<QLabel *>(Qt::FindDirectChildrenOnly))
            if (label->buddy() == edit())
                out.append({QAccessible::queryAccessibleInterface(label), QAccessible::Label});
        return out;
    }
    void *interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (t == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    // The text interface; a masked box answers with its length only.
    void selection(int index, int *start, int *end) const override
    {
        *start = *end = 0;
        if (index == 0 && edit()->hasSelectedText()) {
            *start = int(edit()->selectionStart());
            *end = *start + int(edit()->selectionLength());
        }
    }
    int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override { edit()->deselect(); }
    void setSelection(int index, int start, int end) override
    {
        if (index != 0)
            return;
        start = clamped(start);
        end = clamped(end);
        edit()->setSelection(start, end - start);
    }
    int cursorPosition() const override { return edit()->cursorPosition(); }
    void setCursorPosition(int position) override { edit()->setCursorPosition(clamped(position)); }
    QString text(int start, int end) const override { return masked() ? QString() : textBetween(edit()->text(), start, end); }
    int characterCount() const override { return int(edit()->text().size()); }
    QRect characterRect(int offset) const override
    {
        const QString shown = edit()->displayText();
        if (offset < 0 || offset >= shown.size())
            return {};
        // The line as the line edit lays it out: where each character starts and ends on it.
        QTextLayout layout(shown, edit()->font());
        QTextOption option;
        option.setFlags(QTextOption::IncludeTrailingSpaces);
        option.setTextDirection(edit()->layoutDirection());
        layout.setTextOption(option);
        layout.beginLayout();
        const QTextLine line = layout.createLine();
        layout.endLayout();
        if (!line.isValid())
            return {};
        // Where the line edit draws that line: inside its frame and text margins, scrolled so
        // that the caret shows. It keeps its scroll to itself, but places its caret rectangle
        // by it: that rectangle starts CaretRoom pixels before the caret, at the line's top.
        const QRect caret = edit()->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        const qreal origin = caret.left() + CaretRoom - line.cursorToX(edit()->cursorPosition());
        const qreal a = line.cursorToX(offset);
        const qreal b = line.cursorToX(layout.nextCursorPosition(offset));
        const int left = qRound(origin + std::min(a, b));
        const int right = qRound(origin + std::max(a, b));
        QRect r(left, caret.top(), std::max(right - left, 1), QFontMetrics(edit()->font()).height());
        // A line taller than the room inside the frame and margins shows only what that room holds.
        const QRect room = drawingRoom();
        r.setTop(std::max(r.top(), room.top()));
        r.setBottom(std::min(r.bottom(), room.bottom()));
        if (r.height() <= 0)
            return {};
        return QRect(edit()->mapToGlobal(r.topLeft()), r.size());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        const QPoint local = edit()->mapFromGlobal(point);
        return edit()->rect().contains(local) ? edit()->cursorPositionAt(local) : -1;
    }
    void scrollToSubstring(int, int end) override { edit()->setCursorPosition(clamped(end)); }
    QString attributes(int, int *start, int *end) const override
    {
        *start = 0;
        *end = characterCount();
        return QString();
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int *start, int *end) const override
    {
        return answer(masked() ? TextSpan{} : textBefore(edit()->text(), offset, boundary), start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int *start, int *end) const override
    {
        return answer(masked() ? TextSpan{} : textAfter(edit()->text(), offset, boundary), start, end);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int *start, int *end) const override
    {
        return answer(masked() ? TextSpan{} : textAt(edit()->text(), offset, boundary), start, end);
    }

    // The editable text interface: offsets are held inside the text.
    void deleteText(int start, int end) override { replaceText(start, end, QString()); }
    void insertText(int offset, const QString &text) override { replaceText(offset, offset, text); }
    void replaceText(int start, int end, const QString &text) override
    {
        start = clamped(start);
        end = std::max(start, clamped(end));
        QString now = edit()->text();
        now.replace(start, end - start, text);
        edit()->setText(now);
        edit()->setCursorPosition(start + int(text.size()));
    }

private:
    QLineEdit *edit() const { return static_cast<QLineEdit *>(widget()); }
    bool masked() const { return edit()->echoMode() != QLineEdit::Normal; }
    int clamped(int offset) const { return std::clamp(offset, 0, characterCount()); }
    // Where the line edit draws its line: inside the frame as the style has it, and the margins.
    QRect drawingRoom() const
    {
        QStyleOptionFrame option;
        option.initFrom(edit());
        option.rect = edit()->rect();
        option.lineWidth = edit()->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit());
        option.midLineWidth = 0;
        option.state |= QStyle::State_Sunken;
        option.features = QStyleOptionFrame::None;
        return edit()->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit()).marginsRemoved(edit()->textMargins());
    }
};

} // namespace

QAccessibleInterface *lineEditAccessible(QLineEdit *edit)
{
    return new LineEditAccessible(edit);
}

} // namespace forms

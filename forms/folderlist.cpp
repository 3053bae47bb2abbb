/*
 * Draws and drives a folder tree: the chain of folders from the root to the current one, shown
 * open, then the current folder's subfolders, shown closed. rows_ holds those rows and fill()
 * rebuilds it whenever setPath changes the folder; current_ marks the selected row, and every
 * selection change goes through setCurrentRow, which scrolls, repaints and tells assistive
 * technology. Rows are painted by hand on the viewport at one fixed rowHeight, from which rowRect,
 * rowAt and the scroll bar are all worked out. Opening a row by Enter or a double click moves the
 * list into it and raises change; a folder that cannot be opened only beeps.
 */
#include "folderlist.h"

#include "beep.h"
#include "filenames.h"
#include "files.h"
#include "formaccessible.h"
#include "formserror.h"
#include "units.h"
#include "volumes.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyleOptionFocusRect>

namespace forms {

namespace {

constexpr int Indent = 8;   // pixels per level below the root
constexpr int Picture = 16; // the folder picture's side
constexpr int Margin = 2;   // left of the first picture, and right of the text

QString normalFolder(const QString &path)
{
    // cleanPath drops '.', '..' and doubled or trailing separators so the same folder always
    // compares equal in setPath; it works on '/', hence the conversion both ways.
    QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
    return QDir::toNativeSeparators(clean);
}

// A yellow folder, 16 by 16 pixels from (x, y): closed, or open with its front flap down.
// Greyed when the list is disabled.
void drawFolder(QPainter &p, int x, int y, bool open, const QPalette &palette, bool enabled)
{
    // When the list is disabled the fixed colours give way to the palette's disabled shades.
    const QColor outline = enabled ? QColor(0x80, 0x60, 0x10) : palette.color(QPalette::Disabled, QPalette::Dark);
    const QColor back = enabled ? QColor(0xe8, 0xc0, 0x40) : palette.color(QPalette::Disabled, QPalette::Mid);
    const QColor front = enabled ? QColor(0xff, 0xe0, 0x80) : palette.color(QPalette::Disabled, QPalette::Midlight);
    p.save();
    // Without antialiasing the one-pixel outlines fall on whole pixels.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(outline);
    // The tab, then the body.
    p.setBrush(back);
    // With a one-pixel pen drawRect covers one pixel more than its size each way: the body spans
    // x+1 to x+14 and y+4 to y+13.
    p.drawRect(x + 1, y + 2, 5, 2);
    p.drawRect(x + 1, y + 4, 13, 9);
    if (open) {
        p.setBrush(front);
        // The open flap slants from the top at y+7 to the bottom of the body at y+13, its top
        // right corner at x+15 reaching past the body.
        const QPoint flap[] = {{x + 3, y + 7}, {x + 15, y + 7}, {x + 13, y + 13}, {x + 1, y + 13}};
        p.drawPolygon(flap, 4);
    } else {
        // Closed, a light line inside the top of the body marks the front.
        p.setPen(front);
        p.drawLine(x + 2, y + 5, x + 13, y + 5);
    }
    p.restore();
}

// One row for assistive technology: a list item named by its folder.
class FolderRowAccessible : public LeafAccessible
{
public:
    FolderRowAccessible(FolderList *list, int row) : list_(list), row_(row) {}

    // A row interface outlives fills, so it is valid only while its list exists and still has that
    // many rows.
    bool isValid() const override { return list_ && row_ < list_->count(); }
    QWindow *window() const override { return list_ ? list_->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override { return list_ ? QAccessible::queryAccessibleInterface(list_.data()) : nullptr; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.selectable = true;
        s.focusable = true;
        s.selected = list_->currentRow() == row_;
        s.focused = s.selected && list_->hasFocus();
        s.disabled = !list_->isEnabled();
        // Offscreen when the row's rectangle, after scrolling, misses the visible part of the
        // viewport.
        s.offscreen = !list_->viewport()->rect().intersects(list_->rowRect(row_));
        return s;
    }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return QString();
        // The name is the shown text of the row; the description is its whole path in shown form.
        if (t == QAccessible::Name)
            return list_->rowText(row_);
        if (t == QAccessible::Description)
            return shownName(list_->rowPath(row_));
        return QString();
    }
    QRect rect() const override
    {
        if (!isValid())
            return {};
        // Only the visible part of the row is reported, in screen coordinates.
        const QRect r = list_->rowRect(row_).intersected(list_->viewport()->rect());
        return QRect(list_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }

private:
    QPointer<FolderList> list_;
    int row_;
};

class FolderListAccessible : public QAccessibleWidget
{
public:
    explicit FolderListAccessible(FolderList *list) : QAccessibleWidget(list, QAccessible::List) {}
    ~FolderListAccessible() override
    {
        // Row interfaces are registered once and kept across fills; they are released here, with
        // the list's own interface.
        for (QAccessible::Id id : rowIds_)
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return list()->count(); }
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= list()->count())
            return nullptr;
        // Interfaces are made on demand for every row up to the one asked for and kept by index,
        // so the same row index always gives the same interface, whatever fill() puts in it.
        while (int(rowIds_.size()) <= index)
            rowIds_.push_back(QAccessible::registerAccessibleInterface(
                new FolderRowAccessible(list(), int(rowIds_.size()))));
        return QAccessible::accessibleInterface(rowIds_[index]);
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (std::size_t i = 0; i < rowIds_.size(); ++i)
            if (QAccessible::accessibleInterface(rowIds_[i]) == child)
                return int(i) < list()->count() ? int(i) : -1;
        return -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        // Screen coordinates are mapped into the viewport; a point off the rows gives -1, for
        // which child gives null.
        return child(list()->rowAt(list()->viewport()->mapFromGlobal(QPoint(x, y))));
    }

private:
    FolderList *list() const { return static_cast<FolderList *>(widget()); }

    mutable std::vector<QAccessible::Id> rowIds_;
};

QAccessibleInterface *folderListAccessibleFactory(const QString &className, QObject *object)
{
    // Only the FolderList class name is answered; any other object gets null here.
    if (className == QLatin1String("forms::FolderList") && object && object->isWidgetType())
        return new FolderListAccessible(static_cast<FolderList *>(object));
    return nullptr;
}

} // namespace

FolderList::FolderList(QWidget *parent)
    : QAbstractScrollArea(parent)
{
    // The function-local static installs the factory once per process, when the first list is
    // made.
    static const bool accessible = (QAccessible::installFactory(folderListAccessibleFactory), true);
    Q_UNUSED(accessible);
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Without a readable working folder the list starts at the file system root.
    try {
        path_ = normalFolder(workingFolder());
    } catch (const FormsError &) {
        path_ = QDir::toNativeSeparators(QDir::rootPath());
    }
    fill();
}

QString FolderList::rowText(int row) const
{
    return row >= 0 && row < count() ? rows_[std::size_t(row)].text : QString();
}

QString FolderList::rowPath(int row) const
{
    return row >= 0 && row < count() ? rows_[std::size_t(row)].path : QString();
}

void FolderList::setPath(const QString &path)
{
    // Normalising first makes a path with '..' or a trailing separator match path_ when it names
    // the current folder, so no change is raised.
    const QString target = normalFolder(path);
    // The check comes before the comparison, so even the current folder throws once it cannot be
    // read, and path_ stays as it was.
    if (!folderCanBeRead(target))
        throw FormsError(QStringLiteral("The folder %1 cannot be opened").arg(path));
    if (target == path_)
        return;
    path_ = target;
    fill();
    emit change();
}

void FolderList::setDrive(const QString &rootPath)
{
    // A drive that is not ready throws before any folder of it is asked for; setPath may still
    // throw for the folder.
    if (!volumeIsReady(rootPath))
        throw FormsError(QStringLiteral("The drive %1 is not ready").arg(rootPath));
    setPath(currentFolderOf(rootPath));
}

void FolderList::openRow(int row)
{
    if (row < 0 || row >= count())
        return;
    // The failure is turned into a beep, so Enter or a double click on an unreadable folder leaves
    // the list as it was.
    try {
        setPath(rows_[std::size_t(row)].path);
    } catch (const FormsError &) {
        beep();
    }
}

void FolderList::fill()
{
    rows_.clear();
    const QString sep = QDir::separator();
    // The chain of folders from the root down to the current one, drawn open.
    int depth = 0;
    const QString root = rootOf(path_);
    // Depths count from the root: with path_ /home/user and root /, the rows are / at 0, home
    // (/home) at 1 and user (/home/user) at 2, and the subfolders take 3.
    rows_.push_back({rootText(root), root, depth++, true});
    QString walk = root;
    for (const QString &part : path_.mid(root.size()).split(sep, Qt::SkipEmptyParts)) {
        walk = joinPath(walk, part);
        rows_.push_back({shownName(part), walk, depth++, true});
    }
    // The last chain row is the current folder itself, which becomes the selected row below.
    const int shown = count() - 1;
    // Hidden folders (a name that starts with a dot) are left out.
    for (const QString &sub : entriesOf(path_, EntryKind::Folders, [](const char *name) { return name[0] != '.'; }))
        rows_.push_back({shownName(sub), joinPath(path_, sub), depth, false});
    // Reset so setCurrentRow below treats the row as new and announces it, even when its index
    // equals the old selection.
    current_ = -1;
    // The range must reflect the new row count before setCurrentRow scrolls, as the scroll bar
    // clamps any value to its range.
    updateScrollBar();
    // A folder newly shown starts from the top, scrolled only as far as its row needs.
    verticalScrollBar()->setValue(0);
    // ObjectReorder tells assistive technology that the rows were all replaced.
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
    setCurrentRow(shown);
    viewport()->update();
}

int FolderList::rowHeight() const
{
    // At least the picture's height, plus 3 pixels: a 13-pixel font line gives 19-pixel rows.
    return qMax(fontMetrics().height(), Picture) + 3;
}

int FolderList::rowsPerPage() const
{
    // At least one, so PageUp and PageDown still move in a viewport shorter than a row.
    return qMax(1, viewport()->height() / rowHeight());
}

QRect FolderList::rowRect(int row) const
{
    const int h = rowHeight();
    // Row 3 of 19-pixel rows, scrolled by 20, starts at 3 * 19 - 20 = 37.
    return QRect(0, row * h - verticalScrollBar()->value(), viewport()->width(), h);
}

int FolderList::rowAt(const QPoint &point) const
{
    if (!viewport()->rect().contains(point))
        return -1;
    // The inverse of rowRect: y 37 scrolled by 20 gives 57 / 19, row 3.
    const int row = (point.y() + verticalScrollBar()->value()) / rowHeight();
    return row < count() ? row : -1;
}

void FolderList::setCurrentRow(int row)
{
    if (count() == 0)
        return;
    // Rows past either end, from Up on the first row or a page past the last, are held to the
    // first or last row.
    row = qBound(0, row, count() - 1);
    // Scrolling comes before the equality test, so asking for the current row again still brings
    // it into view.
    scrollToRow(row);
    if (row == current_)
        return;
    current_ = row;
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleEvent selection(this, QAccessible::Selection);
        selection.setChild(row);
        QAccessible::updateAccessibility(&selection);
        // Focus is reported only when the list has it; otherwise only the selection is.
        if (hasFocus()) {
            QAccessibleEvent focus(this, QAccessible::Focus);
            focus.setChild(row);
            QAccessible::updateAccessibility(&focus);
        }
    }
}

void FolderList::updateScrollBar()
{
    const int h = rowHeight();
    const int page = viewport()->height();
    // The range is in pixels: 30 rows of 19 pixels in a 200-pixel viewport give 0 to 370.
    verticalScrollBar()->setRange(0, qMax(0, count() * h - page));
    verticalScrollBar()->setPageStep(page);
    verticalScrollBar()->setSingleStep(h);
}

void FolderList::scrollToRow(int row)
{
    const int h = rowHeight();
    const int top = row * h;
    QScrollBar *bar = verticalScrollBar();
    // Scrolls only as far as needed: a row above the view goes to the top, a row below it to the
    // bottom, and a visible row leaves the scroll as it is.
    if (top < bar->value())
        bar->setValue(top);
    else if (top + h > bar->value() + viewport()->height())
        bar->setValue(top + h - viewport()->height());
}

void FolderList::paintEvent(QPaintEvent *event)
{
    QPainter p(viewport());
    const QRect dirty = event->rect();
    const QFontMetrics fm = fontMetrics();
    const int h = rowHeight();
    const int width = viewport()->width();
    // Painting starts at the first row that reaches the dirty area and stops past its bottom, so
    // only the rows that need it are drawn.
    for (int i = qMax(0, (dirty.top() + verticalScrollBar()->value()) / h); i < count(); ++i) {
        const QRect r = rowRect(i);
        if (r.top() > dirty.bottom())
            break;
        const Row &row = rows_[std::size_t(i)];
        // Deep paths stop indenting where the name would have no room left.
        const int x = qMin(Margin + row.depth * Indent, qMax(Margin, width - Picture - 40));
        // The highlight and focus frame cover the picture and text from x to the right edge, not
        // the indent.
        const QRect marked(x, r.top(), width - x, h);
        const bool selected = i == current_;
        if (selected)
            p.fillRect(marked, palette().brush(QPalette::Highlight));
        drawFolder(p, x, r.top() + (h - Picture) / 2, row.open, palette(), isEnabled());
        // The text starts 4 pixels after the picture and stops Margin short of the right edge; a
        // longer name is cut with an ellipsis.
        const QRect textRect(x + Picture + 4, r.top(), width - (x + Picture + 4) - Margin, h);
        p.setPen(palette().color(selected ? QPalette::HighlightedText : QPalette::Text));
        p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(row.text, Qt::ElideRight, textRect.width()));
        if (selected && hasFocus()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            focus.rect = marked;
            focus.backgroundColor = palette().color(QPalette::Highlight);
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
        }
    }
}

void FolderList::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        const int row = rowAt(event->position().toPoint());
        if (row >= 0)
            setCurrentRow(row);
    }
    // Accepted even when no row is hit, so the press does not go on to the parent.
    event->accept();
}

void FolderList::mouseMoveEvent(QMouseEvent *event)
{
    // Dragging with the button held moves the selection along, as in any list.
    if (event->buttons() & Qt::LeftButton) {
        const int row = rowAt(event->position().toPoint());
        if (row >= 0)
            setCurrentRow(row);
    }
    event->accept();
}

void FolderList::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        const int row = rowAt(event->position().toPoint());
        // The first press of the double click has already selected the row.
        if (row >= 0)
            openRow(row);
    }
    event->accept();
}

void FolderList::keyPressEvent(QKeyEvent *event)
{
    const int page = rowsPerPage();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        openRow(current_);
        break;
    case Qt::Key_Up:
        setCurrentRow(current_ - 1);
        break;
    case Qt::Key_Down:
        setCurrentRow(current_ + 1);
        break;
    case Qt::Key_Home:
        setCurrentRow(0);
        break;
    case Qt::Key_End:
        setCurrentRow(count() - 1);
        break;
    case Qt::Key_PageUp:
        setCurrentRow(current_ - page);
        break;
    case Qt::Key_PageDown:
        setCurrentRow(current_ + page);
        break;
    default: {
        const QString text = event->text();
        // Printable text without Control or Alt goes to type-ahead; everything else, shortcuts
        // among them, goes to the base class and is not accepted here.
        if (!text.isEmpty() && text.at(0).isPrint() && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            typeAhead(text);
            break;
        }
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    }
    event->accept();
}

// Typing selects the next row whose name starts with what was typed within the keyboard
// interval; the same letter typed again goes on to the next such row.
void FolderList::typeAhead(const QString &text)
{
    // The search starts anew on the first key or when more than the keyboard input interval has
    // passed since the last.
    if (!searchTimer_.isValid() || searchTimer_.elapsed() > QApplication::keyboardInputInterval())
        search_.clear();
    searchTimer_.start();
    search_ += text;
    QString needle = search_;
    bool repeated = needle.size() > 1;
    // A run of one letter, like "bbb", is cut to "b" so each press moves on to the next row
    // starting with b; "bo" stays whole.
    for (const QChar c : needle)
        repeated = repeated && c.toCaseFolded() == needle.at(0).toCaseFolded();
    if (repeated)
        needle = needle.left(1);
    // One letter starts after the current row so the same letter moves on; a longer string starts
    // at the current row, which stays selected while it still matches.
    const int start = needle.size() == 1 ? current_ + 1 : current_;
    for (int k = 0; k < count(); ++k) {
        // The search wraps from the last row to the first, trying each row once.
        const int i = (qMax(0, start) + k) % count();
        if (rows_[std::size_t(i)].text.startsWith(needle, Qt::CaseInsensitive)) {
            setCurrentRow(i);
            return;
        }
    }
}

void FolderList::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBar();
    // The rows were placed for the size the list had when it was made, before the form gave it
    // its own: from the top again, scrolled only as far as the selected row needs. (The forms
    // give their controls a fixed size, so this is the one resize a list sees.)
    verticalScrollBar()->setValue(0);
    // With no selection yet there is nothing to bring into view.
    if (current_ >= 0)
        scrollToRow(current_);
}

void FolderList::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    // Repaints so the focus frame appears around the selected row.
    viewport()->update();
    if (QAccessible::isActive() && current_ >= 0) {
        QAccessibleEvent focus(this, QAccessible::Focus);
        focus.setChild(current_);
        QAccessible::updateAccessibility(&focus);
    }
}

void FolderList::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    // Repaints so the focus frame is removed.
    viewport()->update();
}

void FolderList::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    // A new font or style changes rowHeight, so the scroll range and the current row's place are
    // worked out again.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateScrollBar();
        if (current_ >= 0)
            scrollToRow(current_);
    }
}

} // namespace forms

#include "filelist.h"

#include "filenames.h"
#include "files.h"
#include "formserror.h"

#include <QKeyEvent>
#include <algorithm>

namespace forms {

namespace {

char folded(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// A file pattern as the original platform's lists take it: '*' stands for any run of characters,
// '?' for one, letters match without regard to case; a name's leading '.' is matched only by a
// '.' of the pattern.
bool matchesPattern(const char *pattern, const char *name)
{
    if (*name == '.' && *pattern != '.')
        return false;
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = ++pattern;
            resume = name;
        } else if (*pattern && (*pattern == '?' || folded(*pattern) == folded(*name))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

} // namespace

QStringList matchingFiles(const QString &folder, const QString &pattern)
{
    QList<QByteArray> patterns;
    for (const QString &p : pattern.split(u';', Qt::SkipEmptyParts))
        patterns.append(nameToDisk(p.trimmed()));
    return entriesOf(folder, EntryKind::Files, [&](const char *name) {
        return std::any_of(patterns.cbegin(), patterns.cend(), [&](const QByteArray &p) {
            return matchesPattern(p.constData(), name);
        });
    });
}

FileList::FileList(const QString &pattern, QWidget *parent)
    : QListWidget(parent), pattern_(pattern.isEmpty() ? QStringLiteral("*.*") : pattern)
{
    setUniformItemSizes(true);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QListWidget::itemClicked, this, [this] { emit click(); });
    try {
        folder_ = workingFolder();
    } catch (const FormsError &) {
    }
    reread();
}

void FileList::setPattern(const QString &pattern)
{
    pattern_ = pattern;
    reread();
}

void FileList::setFolder(const QString &folder)
{
    folder_ = folder;
    reread();
}

QString FileList::fileName() const
{
    const QListWidgetItem *it = currentItem();
    return it && it->isSelected() ? it->data(Qt::UserRole).toString() : QString();
}

void FileList::keyPressEvent(QKeyEvent *event)
{
    const int before = currentRow();
    QListWidget::keyPressEvent(event);
    if (currentRow() != before && currentRow() >= 0)
        emit click();
}

void FileList::reread()
{
    const QSignalBlocker block(this);
    clear();
    // Each item is filled before it joins the list: an item made inside the list looks itself up
    // among all the others as its text is set, which makes a long folder quadratic.
    for (const QString &name : matchingFiles(folder_, pattern_)) {
        auto *item = new QListWidgetItem(shownName(name));
        item->setData(Qt::UserRole, name);
        addItem(item);
    }
}

} // namespace forms

#include "drivelist.h"

#include "files.h"
#include "formserror.h"

#include <mutex>
#include <system_error>
#include <thread>

namespace forms {

namespace {

DriveList::LabelReader &labelReader()
{
    static DriveList::LabelReader reader = volumeLabel;
    return reader;
}

} // namespace

// What the threads that read labels share with the list: the list while it lives. A thread that
// ends after the list is gone hands its label to no one.
struct DriveList::Pending
{
    std::mutex mutex;
    DriveList *list = nullptr;
};

void DriveList::readLabelsWith(LabelReader reader)
{
    labelReader() = reader ? std::move(reader) : LabelReader(volumeLabel);
}

DriveList::DriveList(QWidget *parent)
    : QComboBox(parent), pending_(std::make_shared<Pending>())
{
    pending_->list = this;
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QComboBox::activated, this, &DriveList::onActivated);
    QString wf;
    try {
        wf = workingFolder();
    } catch (const FormsError &) {
    }
    setDrives(listVolumes(wf));
}

DriveList::~DriveList()
{
    const std::lock_guard lock(pending_->mutex);
    pending_->list = nullptr;
}

QString DriveList::drive() const
{
    return current_ >= 0 && current_ < drives_.size() ? drives_[current_].rootPath : QString();
}

void DriveList::setDrives(const QList<Volume> &drives)
{
    drives_ = drives;
    clear();
    for (const Volume &v : drives_)
        addItem(v.display(), v.rootPath);
    QString own;
    try {
        own = volumeOf(workingFolder());
    } catch (const FormsError &) {
    }
    current_ = 0;
    for (int i = 0; i < drives_.size(); ++i)
        if (drives_[i].rootPath == own)
            current_ = i;
    setCurrentIndex(drives_.isEmpty() ? -1 : current_);
    readPendingLabels();
}

// The drives are shown at once; a label that may wait is read on a thread of its own, one per
// drive, and shown when it comes. A thread that waits for good keeps nothing else waiting: the
// program ends without it.
void DriveList::readPendingLabels()
{
    for (const Volume &v : std::as_const(drives_)) {
        if (!v.labelPending)
            continue;
        try {
            std::thread([pending = pending_, read = labelReader(), root = v.rootPath] {
                const QString label = read(root);
                const std::lock_guard lock(pending->mutex);
                if (DriveList *list = pending->list) {
                    // Posted while the list lives; a list deleted before the event is handled
                    // takes its posted events with it.
                    QMetaObject::invokeMethod(list, [list, root, label] { list->showLabel(root, label); },
                                              Qt::QueuedConnection);
                }
            }).detach();
        } catch (const std::system_error &) {
            // No thread to spare: the drive is shown without its label.
        }
    }
}

void DriveList::showLabel(const QString &rootPath, const QString &label)
{
    for (int i = 0; i < drives_.size(); ++i) {
        if (drives_[i].rootPath == rootPath && drives_[i].labelPending) {
            drives_[i].label = label;
            drives_[i].labelPending = false;
            setItemText(i, drives_[i].display());
        }
    }
}

void DriveList::selectDrive(const QString &rootPath)
{
    for (int i = 0; i < drives_.size(); ++i) {
        if (drives_[i].rootPath == rootPath) {
            setCurrentIndex(i);
            onActivated(i);
            return;
        }
    }
}

void DriveList::onActivated(int index)
{
    if (index == current_)
        return;
    current_ = index;
    emit change();
}

} // namespace forms

#pragma once
// What the drive list shows. On Windows: the drive letters, in the order Windows gives them. On
// Linux: mounted volumes, "/" first, then the ones a user sees (under /media, /run/media, /mnt and
// inside the home folder), then the working folder's own.

#include <QString>
#include <QStringList>

namespace forms {

struct Volume
{
    QString rootPath; // native path of the root, ending in the separator on Windows ("C:\\")
    QString label;    // may be empty
    // The label is not read yet, because reading it may wait (on Windows, a network drive whose
    // server is gone waits for the network's time-out): the drive list reads it aside.
    bool labelPending = false;
    // As the drive list shows it: "c: [LABEL]" on Windows, "/media/stick [LABEL]" on Linux.
    QString display() const;
};

// The volumes, at once: a label that may wait is left pending.
QList<Volume> listVolumes(const QString &workingFolder);
// The volume's label, however long the volume takes to give it. Safe on any thread.
QString volumeLabel(const QString &rootPath);
// The mount path of the volume that holds the path.
QString volumeOf(const QString &path);
// A drive is ready while it holds a medium that can be read: on Linux, while its mount path
// exists, is still a mounted volume and can be read.
bool volumeIsReady(const QString &rootPath);
// The drive's current folder: on Windows the one Windows keeps for each drive; on Linux the
// working folder on its own volume, the root of any other.
QString currentFolderOf(const QString &rootPath);

} // namespace forms

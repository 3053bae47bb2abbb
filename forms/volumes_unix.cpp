/*
 * Lists Linux volumes for the drive list and answers questions about them through QStorageInfo.
 * listVolumes puts "/" first, then the mounts userVisible accepts, sorted by path, then the
 * working folder's volume when no entry has that root yet. volumeOf and currentFolderOf both rely
 * on volumeOf's walk up to a folder Qt can look up, and volumeIsReady asks that a root still be
 * its own mount point before trying access on it.
 */
#include "volumes.h"

#include "filenames.h"
#include "files.h"
#include "formserror.h"

#include <QDir>
#include <QStorageInfo>
#include <unistd.h>

namespace forms {

namespace {

bool userVisible(const QString &root)
{
    const QString home = QDir::homePath();
    for (const QString &prefix : {QStringLiteral("/media/"), QStringLiteral("/run/media/"), QStringLiteral("/mnt/")})
        if (root.startsWith(prefix))
            return true;
    // The slash after home keeps "/home/u2" out when home is "/home/u"; a home of "/" counts for
    // nothing.
    return home != QStringLiteral("/") && root.startsWith(home + u'/');
}

} // namespace

QString Volume::display() const
{
    return label.isEmpty() ? rootPath : rootPath + QStringLiteral(" [") + label + u']';
}

QList<Volume> listVolumes(const QString &workingFolder)
{
    QList<Volume> result;
    result.append(Volume{QStringLiteral("/"), QStorageInfo::root().name()});
    QList<Volume> visible;
    for (const QStorageInfo &info : QStorageInfo::mountedVolumes()) {
        const QString root = QDir::toNativeSeparators(info.rootPath());
        if (root != QStringLiteral("/") && userVisible(root))
            visible.append(Volume{root, info.name()});
    }
    // Plain string order, so "/media/b" precedes "/mnt/a" and the list is the same on every call.
    std::sort(visible.begin(), visible.end(),
              [](const Volume &a, const Volume &b) { return a.rootPath < b.rootPath; });
    result.append(visible);
    const QString own = volumeOf(workingFolder);
    // A working folder on "/" or on a mount already listed adds no second entry.
    if (!own.isEmpty() && std::none_of(result.begin(), result.end(), [&](const Volume &v) { return v.rootPath == own; }))
        result.append(Volume{own, QStorageInfo(own).name()});
    return result;
}

QString volumeLabel(const QString &rootPath)
{
    return QStorageInfo(QDir::fromNativeSeparators(rootPath)).name();
}

QString volumeOf(const QString &path)
{
    // Qt finds a volume by a path in UTF-8 only: a folder named otherwise is looked up by the
    // nearest folder above it that is, which lies on the same volume unless a volume is mounted
    // at a name that is not UTF-8 itself.
    QString known = QDir::fromNativeSeparators(path);
    while (shownName(known) != known)
        known = QDir::cleanPath(known + QStringLiteral("/.."));
    QStorageInfo info(known);
    if (!info.isValid())
        return {};
    return QDir::toNativeSeparators(info.rootPath());
}

bool volumeIsReady(const QString &rootPath)
{
    const QString path = QDir::fromNativeSeparators(rootPath);
    QStorageInfo info(path);
    // A folder that is no longer mounted resolves to the volume above it, whose root differs from
    // the path, so it counts as not ready.
    if (!info.isValid() || !info.isReady() || info.rootPath() != path)
        return false;
    // Both read and search permission are asked for, since listing the root needs both.
    return ::access(nameToDisk(path).constData(), R_OK | X_OK) == 0;
}

QString currentFolderOf(const QString &rootPath)
{
    // workingFolder may throw; the drive's root is then its current folder.
    try {
        const QString wf = workingFolder();
        if (volumeOf(wf) == rootPath)
            return wf;
    } catch (const FormsError &) {
    }
    return rootPath;
}

} // namespace forms

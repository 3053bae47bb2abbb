#include "volumes.h"

#include "files.h"
#include "formserror.h"

#include <QDir>
#include <windows.h>
#include <winnetwk.h>

namespace forms {

namespace {

// Whether reading the drive's label may wait: a network drive whose server is gone waits for the
// network's time-out, a disc drive for its disc to spin up. Fixed disks and RAM disks answer at once.
bool labelMayWait(const QString &root)
{
    const UINT type = ::GetDriveTypeW(root.toStdWString().c_str());
    return type != DRIVE_FIXED && type != DRIVE_RAMDISK;
}

} // namespace

// The name Windows' own drive list gives a drive: its volume label, or for a network drive the
// share it is connected to. A drive without its medium has none; no system box asks for it, as
// the first window of a program sets its error mode so (quietSystemErrorBoxes).
QString volumeLabel(const QString &root)
{
    const std::wstring native = root.toStdWString();
    if (::GetDriveTypeW(native.c_str()) == DRIVE_REMOTE) {
        wchar_t remote[MAX_PATH + 1];
        DWORD size = MAX_PATH + 1;
        const std::wstring device = root.left(2).toStdWString();
        if (::WNetGetConnectionW(device.c_str(), remote, &size) == NO_ERROR)
            return QString::fromWCharArray(remote);
    }
    wchar_t label[MAX_PATH + 1] = {};
    if (::GetVolumeInformationW(native.c_str(), label, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr, 0))
        return QString::fromWCharArray(label);
    return {};
}

QString Volume::display() const
{
    QString shown = rootPath.endsWith(u'\\') ? rootPath.chopped(1) : rootPath;
    shown = shown.toLower();
    return label.isEmpty() ? shown : shown + QStringLiteral(" [") + label + u']';
}

QList<Volume> listVolumes(const QString &workingFolder)
{
    QList<Volume> result;
    const DWORD size = ::GetLogicalDriveStringsW(0, nullptr);
    std::wstring buf(size + 1, L'\0');
    const DWORD got = ::GetLogicalDriveStringsW(size, buf.data());
    for (const wchar_t *at = buf.c_str(); got && *at; at += wcslen(at) + 1) {
        const QString root = QString::fromWCharArray(at).toUpper();
        const bool mayWait = labelMayWait(root);
        result.append(Volume{root, mayWait ? QString() : volumeLabel(root), mayWait});
    }
    const QString own = volumeOf(workingFolder);
    if (!own.isEmpty() && std::none_of(result.begin(), result.end(), [&](const Volume &v) { return v.rootPath == own; }))
        result.append(Volume{own, {}});
    return result;
}

QString volumeOf(const QString &path)
{
    if (path.isEmpty())
        return {};
    const QString root = rootOf(path);
    return root.size() == 3 ? root.toUpper() : root;
}

bool volumeIsReady(const QString &rootPath)
{
    const std::wstring native = QDir::toNativeSeparators(rootPath).toStdWString();
    DWORD serial = 0;
    if (!::GetVolumeInformationW(native.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        return false;
    return folderCanBeRead(rootPath);
}

QString currentFolderOf(const QString &rootPath)
{
    // Windows keeps a current folder for every drive: "D:" names it.
    if (rootPath.size() == 3 && rootPath.at(1) == u':') {
        const std::wstring drive = rootPath.left(2).toStdWString();
        wchar_t full[32768];
        const DWORD got = ::GetFullPathNameW(drive.c_str(), 32768, full, nullptr);
        if (got > 0 && got < 32768)
            return QDir::toNativeSeparators(QString::fromWCharArray(full, int(got)));
    }
    return rootPath;
}

} // namespace forms

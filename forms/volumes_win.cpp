#include "volumes.h"

#include "files.h"
#include "formserror.h"

#include <QDir>
#include <windows.h>
#include <winnetwk.h>

namespace forms {

namespace {

// No "insert a disk" box when a drive holds no medium: the drive is simply not ready.
struct QuietDriveErrors
{
    UINT old = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    ~QuietDriveErrors() { ::SetErrorMode(old); }
};

// The name Windows' own drive list gives a drive: its volume label, or for a network drive the
// share it is connected to.
QString labelOf(const QString &root)
{
    const QuietDriveErrors quiet;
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

} // namespace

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
        result.append(Volume{root, labelOf(root)});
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
    const QuietDriveErrors quiet;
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

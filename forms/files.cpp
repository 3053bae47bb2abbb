#include "files.h"

#include "filenames.h"
#include "formserror.h"

#include <QDir>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace forms {

QString workingFolder()
{
    // getcwd rather than QDir::currentPath, which cannot give back a name that is not UTF-8.
    std::string buf(4096, '\0');
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE)
            throw FormsError(QStringLiteral("The working folder cannot be read: %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
        buf.resize(buf.size() * 2);
    }
    return QDir::toNativeSeparators(nameFromDisk(QByteArray(buf.c_str())));
}

void deleteFile(const QString &path)
{
    const QByteArray native = nameToDisk(QDir::fromNativeSeparators(path));
    if (::unlink(native.constData()) != 0)
        throw FormsError(QStringLiteral("Cannot delete %1: %2")
                             .arg(shownName(path), QString::fromLocal8Bit(std::strerror(errno))));
}

} // namespace forms

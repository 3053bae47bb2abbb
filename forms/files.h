#pragma once
// The process's working folder and deleting a file, as the programs ask of the platform.

#include <QStringList>
#include <functional>

namespace forms {

// The working folder, in native form, as it is at the moment of the call (a name of filenames.h).
QString workingFolder();
// What a folder holds of one kind, S_IFREG or S_IFDIR (a link counts as what it points to), in
// the order of the names as shown; a name whose bytes keep() refuses is left out before anything
// is looked up. "." and ".." are never listed; a folder that cannot be read holds nothing.
QStringList entriesOf(const QString &folder, unsigned kind, const std::function<bool(const char *name)> &keep);
// Deletes the file at the path; throws when it cannot.
void deleteFile(const QString &path);

} // namespace forms

#pragma once
// The process's working folder and what the windows ask of files and folders, one source per
// platform beside this header (files_unix.cpp, files_win.cpp).

#include <QStringList>
#include <functional>

class QFile;

namespace forms {

enum class EntryKind { Files, Folders };

// The working folder, in native form, as it is at the moment of the call (a name of filenames.h).
QString workingFolder();
// What a folder holds of one kind (a link counts as what it points to; on Windows, hidden
// entries are left out, as its own lists leave them out), in the order of the names as shown; a name whose UTF-8 bytes (on Linux: its bytes on the disk) keep() refuses is
// left out before anything is looked up. "." and ".." are never listed; a folder that cannot be
// read holds nothing.
QStringList entriesOf(const QString &folder, EntryKind kind, const std::function<bool(const char *name)> &keep);
// The root of a path's folder tree: "/" on Linux; on Windows its drive ("C:\\") or share.
QString rootOf(const QString &path);
// How the folder list names a root: as it is on Linux, in lower case on Windows ("c:\\").
QString rootText(const QString &root);
// Deletes the file at the path; throws when it cannot.
void deleteFile(const QString &path);
// Whether anything stands at the path, a link itself counting (it is not followed).
bool pathExists(const QString &path);
// Whether the path is a folder (links followed) whose names can be listed and opened.
bool folderCanBeRead(const QString &path);
// Opens a regular file for reading without waiting (a fifo would wait for a writer for ever);
// throws FormsError for anything else, a device among them, which could be read without end.
void openRegularFile(QFile &file, const QString &path);

} // namespace forms

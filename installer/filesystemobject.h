#pragma once
// The file-system object of the installer: folders and files looked up by path, and a folder
// copied onto another with overwrite. No widgets; every failure throws forms::FormsError.

#include <QString>
#include <memory>

class CopiedTree;
class CopyEngine;

class FileSystemObject
{
public:
    struct Folder
    {
        QString path;
    };
    struct File
    {
        QString path; // full native path
    };

    FileSystemObject();
    ~FileSystemObject();

    // The folder object of an existing folder.
    Folder getFolder(const QString &path) const;
    // Copies the folder's files and subfolders into the destination, creating it where missing
    // and replacing files of the same name.
    void copyFolder(const Folder &folder, const QString &destination);
    // Puts everything the latest copyFolder wrote into the folder on the disk, with what was
    // removed from the folder since, and fails where the disk refused any of it, also a write the
    // system made only after the copy had ended (a stick pulled out, a device that fails). Holds
    // nothing of the folder open afterwards, whatever the outcome.
    void putOnDisk(const QString &folder);
    // The file object of an existing file.
    File getFile(const QString &path) const;
    bool fileExists(const QString &path) const;
    // Deletes a file (a link itself, never what it points to). A folder of this user's own that
    // is read-only, as a copy from a read-only disc is, is opened for the deletion and then given
    // back its mode.
    void deleteFile(const QString &path) const;

private:
    CopyEngine *engine_;
    // The latest copy, until it is put on the disk, and the folder it went to.
    std::unique_ptr<CopiedTree> copied_;
    QString copiedFolder_;
};

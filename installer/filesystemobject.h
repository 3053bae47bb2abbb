#pragma once
// The file-system object of the installer: folders and files looked up by path, and a folder
// copied onto another with overwrite. No widgets; every failure throws forms::FormsError.

#include <QString>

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
    // Puts everything written into the folder on the disk, and fails where the disk refused any of
    // it, also a write the system made only after the copy had ended (a stick pulled out, a device
    // that fails). On Linux the folder's whole file system is synced, and the write errors it
    // reports are those since the latest copyFolder into this folder began. On Windows the copy
    // has flushed each file as it wrote it, and nothing is left to do.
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
    // Linux: a descriptor on the file system of the latest copy's destination, opened before the
    // copy wrote anything: the kernel reports a write-back error only to descriptors opened before
    // it was seen.
    int watched_ = -1;
    QString watchedFolder_;
};

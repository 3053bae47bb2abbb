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
    void copyFolder(const Folder &folder, const QString &destination) const;
    // The file object of an existing file.
    File getFile(const QString &path) const;
    bool fileExists(const QString &path) const;
    // Deletes a file (a link itself, never what it points to). A folder of this user's own that
    // is read-only, as a copy from a read-only disc is, is opened for the deletion and then given
    // back its mode.
    void deleteFile(const QString &path) const;

private:
    CopyEngine *engine_;
};

#pragma once
// Small trees on the real file system for the tests: make files, and read a whole tree back as
// a map of relative path to what stands there, so that two trees compare in one line.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace fixture {

// What a copy that did not end on the disk leaves in its destination's own folder.
inline const QByteArray UnfinishedMark = ".trivalon-unfinished";

inline void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(content);
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A file named by its bytes, which need not be UTF-8, and its content.
inline bool writeNamed(const QByteArray &path, const QByteArray &content)
{
    std::FILE *f = std::fopen(path.constData(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(content.constData(), 1, std::size_t(content.size()), f) == std::size_t(content.size());
    return std::fclose(f) == 0 && written;
}

inline QByteArray readNamed(const QByteArray &path)
{
    QByteArray content;
    if (std::FILE *f = std::fopen(path.constData(), "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            content.append(buffer, qsizetype(n));
        std::fclose(f);
    }
    return content;
}

// The path of a name as the file system library takes it: the bytes of the name on Linux, its
// UTF-16 on Windows.
inline std::filesystem::path diskPath(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

inline QByteArray diskName(const std::filesystem::path &name)
{
#ifdef Q_OS_WIN
    return QString::fromStdWString(name.native()).toUtf8();
#else
    return QByteArray::fromStdString(name.native());
#endif
}

// "f:<content>" for a file, "d" for a folder, "l:<target>" for a link, "s" for anything else.
// Names are the bytes on disk on Linux, so names that are not valid UTF-8 compare as they are;
// on Windows, the names' UTF-8.
inline QMap<QByteArray, QByteArray> tree(const QString &root)
{
    namespace fs = std::filesystem;
    QMap<QByteArray, QByteArray> out;
    std::function<void(const fs::path &, const QByteArray &)> walk = [&](const fs::path &folder, const QByteArray &rel) {
        std::error_code ec;
        for (const fs::directory_entry &e : fs::directory_iterator(folder, ec)) {
            const QByteArray r = rel + '/' + diskName(e.path().filename());
            const fs::file_status st = e.symlink_status(ec);
            if (ec)
                continue;
            if (fs::is_symlink(st)) {
                out[r] = "l:" + diskName(fs::read_symlink(e.path(), ec));
            } else if (fs::is_directory(st)) {
                out[r] = "d";
                walk(e.path(), r);
            } else if (fs::is_regular_file(st)) {
                QByteArray content;
                std::ifstream in(e.path(), std::ios::binary);
                std::vector<char> buf(65536);
                while (in.read(buf.data(), std::streamsize(buf.size())), in.gcount() > 0)
                    content.append(buf.data(), qsizetype(in.gcount()));
                out[r] = "f:" + content;
            } else {
                out[r] = "s";
            }
        }
    };
    walk(diskPath(root), QByteArray());
    return out;
}

// Removes a tree whatever its names and modes.
inline void removeTree(const QString &root)
{
    std::error_code ec;
    const std::filesystem::path p = diskPath(root);
    for (auto it = std::filesystem::recursive_directory_iterator(p, ec); !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(p, ec);
}

} // namespace fixture

#pragma once
// Entry files of the encyclopedia, with no widgets: "<number>.enc" in the working folder, three
// lines (picture name, description, name), each ending in CR LF, one byte a character in
// Windows-1251 and nothing else. A save replaces the file atomically, so a failure, even on a
// full disk, leaves the old file as it was.

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

struct Entry
{
    QString picture;     // bare file name of the picture, empty for none
    QString description;
    QString name;
    friend bool operator==(const Entry &, const Entry &) = default;
};

class EntryFileError : public std::runtime_error
{
public:
    enum class Reason {
        Missing,   // reading: there is no such file
        CannotRead,
        NotAnsi,   // writing: a value holds a character Windows-1251 has no place for
        CannotWrite,
        TooLarge,  // longer than MaxEntryBytes: never written, and refused when read
    };
    EntryFileError(Reason reason, const QString &what)
        : std::runtime_error(what.toStdString()), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// The most bytes an entry file holds, its three line ends included: far more than anyone types,
// and a bound on what reading any file as an entry takes in time and memory.
constexpr qsizetype MaxEntryBytes = 4 * 1024 * 1024;

// "12.enc" for 12.
QString entryFileName(int number);

// The bytes of an entry file. A line break inside a value (CR LF, CR or LF) becomes one space,
// so the file always has exactly three lines. Throws NotAnsi or TooLarge.
QByteArray encodeEntry(const Entry &entry);
// An entry from the bytes of its file: a line ends at CR LF, a lone CR or a lone LF; a last line
// without its end counts; lines missing at the end are empty values; anything after the third is
// ignored.
Entry decodeEntry(const QByteArray &bytes);

// Writes the entry to the file at the path, replacing any file of that name whole or not at all.
// The path is a name of filenames.h. Throws NotAnsi or TooLarge before anything is touched,
// CannotWrite when the file cannot be written.
void writeEntry(const QString &path, const Entry &entry);
// Reads the entry in the file at the path, no further than the end of its third line. Throws
// Missing, CannotRead, or TooLarge for a file whose three lines run past MaxEntryBytes.
Entry readEntry(const QString &path);

// True for the bare name of a file in the working folder: no folder part (neither '/' nor '\'),
// not absolute, not "." or "..".
bool isBareFileName(const QString &name);

// For the platform sources: the bytes of an entry file read in pieces by `read` (which fills up to
// the given count, returns how many it read, 0 at the end of the file, and throws on failure), no
// further than the end of the third line; nothing when the three lines run past MaxEntryBytes.
std::optional<QByteArray> readEntryLines(const std::function<qsizetype(char *, qsizetype)> &read);

/*
 * Turns an Entry into the three-line Windows-1251 bytes of an entry file and back, checks picture
 * names, and reads a file's first lines in bounded pieces for the platform readers. readEntryLines
 * counts line ends the way decodeEntry splits them (CR LF, lone CR, lone LF), so the bytes it
 * returns hold every line decodeEntry uses, or the whole file when that is shorter.
 */
#include "entryfile.h"

#include <ansi.h>

#include <QDir>
#include <QRegularExpression>
#include <algorithm>

namespace {

QString oneLine(const QString &value)
{
    // Built once and shared by every call; CR LF is tried first, so "a\r\nb" becomes "a b" with
    // one space, not two.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QString line = value;
    return line.replace(lineBreak, QStringLiteral(" "));
}

} // namespace

QString entryFileName(int number)
{
    return QString::number(number) + QStringLiteral(".enc");
}

QByteArray encodeEntry(const Entry &entry)
{
    QByteArray bytes;
    for (const QString &value : {entry.picture, entry.description, entry.name}) {
        const auto ansi = forms::toAnsi(oneLine(value));
        if (!ansi)
            throw EntryFileError(EntryFileError::Reason::NotAnsi,
                                 QStringLiteral("The entry holds text that Windows-1251 cannot represent"));
        bytes += *ansi;
        bytes += "\r\n";
    }
    // Checked after the line ends are added, so the six CR LF bytes count toward MaxEntryBytes.
    if (bytes.size() > MaxEntryBytes)
        throw EntryFileError(EntryFileError::Reason::TooLarge,
                             QStringLiteral("The entry is longer than an entry file can hold"));
    return bytes;
}

Entry decodeEntry(const QByteArray &bytes)
{
    QString lines[3];
    qsizetype at = 0;
    for (QString &line : lines) {
        if (at >= bytes.size())
            break;
        qsizetype end = at;
        while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n')
            ++end;
        line = forms::fromAnsi(bytes.mid(at, end - at));
        // CR LF moves past two bytes, a lone CR or LF past one; "a\rb" decodes to "a", "b" and an
        // empty third value, since the loop breaks once at passes the end.
        if (end < bytes.size() && bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n')
            at = end + 2;
        else
            at = end + 1;
    }
    return {lines[0], lines[1], lines[2]};
}

bool isBareFileName(const QString &name)
{
    // Together these keep the name, once joined to the working folder, on a file directly inside
    // it.
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/')
        && !name.contains(u'\\') && !name.contains(QChar(0)) && !QDir::isAbsolutePath(name);
}

std::optional<QByteArray> readEntryLines(const std::function<qsizetype(char *, qsizetype)> &read)
{
    QByteArray bytes;
    int lineEnds = 0;
    bool afterCr = false;
    for (qsizetype scanned = 0; lineEnds < 3;) {
        char buffer[65536];
        // Never asks for more than MaxEntryBytes + 1 bytes in all: one byte past the bound is
        // enough to tell a file that is too long.
        const qsizetype n = read(buffer, std::min<qsizetype>(sizeof buffer, MaxEntryBytes + 1 - bytes.size()));
        if (n == 0)
            break;
        bytes.append(buffer, n);
        // scanned and afterCr outlive each read, so every byte is counted once and a CR LF split
        // across two reads still counts as one line end.
        for (; scanned < bytes.size() && lineEnds < 3; ++scanned) {
            const char c = bytes[scanned];
            if (c == '\n' && afterCr) { // the LF of a CR LF
                afterCr = false;
                continue;
            }
            afterCr = c == '\r';
            if (c == '\r' || c == '\n')
                ++lineEnds;
        }
        // A file that ends before its third line end is not refused: a read of 0 breaks the loop
        // and the shorter bytes are returned.
        if (lineEnds < 3 && bytes.size() > MaxEntryBytes)
            return std::nullopt;
    }
    return bytes;
}

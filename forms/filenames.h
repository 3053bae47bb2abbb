#pragma once
// File and folder names are bytes, as the disk has them, and not always UTF-8: the game's files
// often carry names in Windows-1251 bytes. Inside the programs a name or path is a QString that
// holds its bytes exactly: valid UTF-8 is decoded, and every other byte is kept as one of the code
// points U+DC80 to U+DCFF (lone surrogates, which decoded text never holds), so the bytes come
// back unchanged. What the user sees of a name is shownName(). This is the one place where names
// turn into bytes, into shown text, and back.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace forms {

// The name of the bytes, and the bytes of the name: each the exact inverse of the other.
QString nameFromDisk(const QByteArray &bytes);
QByteArray nameToDisk(const QString &name);

// The text the user sees of a name or path: each part between separators that is UTF-8 as it
// is, any other part read as Windows-1251 (every byte has a character there).
QString shownName(const QString &name);

// Sorts names in the order of their shown text, without regard to case.
void sortAsShown(QStringList &names);

// The name of the file of the folder that is shown as the text: its UTF-8 bytes, or where no
// such file exists and the text has a Windows-1251 form, the file of those bytes. The way back
// from a name written as text (an entry file's picture name) to the file it names.
QString nameOfShown(const QString &folder, const QString &shown);

} // namespace forms

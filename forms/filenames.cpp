/*
 * Converts names between disk bytes and QString by the escape scheme of filenames.h, and derives
 * the text the user sees from them. nameFromDisk decodes valid UTF-8 through utf8Sequence and
 * turns every other byte into one code point from U+DC80 to U+DCFF, and nameToDisk turns those
 * escapes back into their bytes. shownName, sortAsShown and nameOfShown build on that pair: shown
 * text reads escaped parts as Windows-1251 through fromAnsi, sorting uses that text, and
 * nameOfShown goes from text back to a name by probing the disk.
 */
#include "filenames.h"

#include "ansi.h"
#include "files.h"
#include "units.h"

#include <QCollator>
#include <QDir>
#include <algorithm>
#include <vector>

namespace forms {

namespace {

constexpr char16_t EscapeBase = 0xdc00; // a byte b that is not UTF-8 is U+DC00 + b (b >= 0x80)

// True only for U+DC80 to U+DCFF, the code points nameFromDisk makes of single bytes 0x80 to 0xFF;
// a surrogate outside that range is treated as ordinary text.
bool isEscape(QChar c)
{
    return c.unicode() >= EscapeBase + 0x80 && c.unicode() <= EscapeBase + 0xff;
}

// The length of the valid UTF-8 sequence at the start of the bytes and its code point, or 0.
int utf8Sequence(const unsigned char *s, qsizetype left, char32_t &code)
{
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF start no sequence: continuation bytes, the overlong
    // two-byte leads, and leads past U+10FFFF.
    const unsigned char lead = s[0];
    int length;
    char32_t min;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, code = lead & 0x1f, min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, code = lead & 0x0f, min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, code = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the bytes fails, so its lead becomes an escape and the
    // bytes after it are tried on their own.
    if (left < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC, which
        // is not below min 0x800, so the three bytes decode to U+20AC.
        code = (code << 6) | (s[i] & 0x3f);
    }
    // Overlong forms, surrogates and code points past Unicode are not UTF-8.
    if (code < min || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
        return 0;
    return length;
}

} // namespace

QString nameFromDisk(const QByteArray &bytes)
{
    QString name;
    // A name never has more UTF-16 units than there are bytes: one byte gives one unit, four bytes
    // give two.
    name.reserve(bytes.size());
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.constData());
    for (qsizetype at = 0; at < bytes.size();) {
        char32_t code;
        const int length = utf8Sequence(s + at, bytes.size() - at, code);
        // A byte that starts no valid sequence is kept alone as U+DC00 plus the byte, and decoding
        // resumes at the next byte: FF 41 gives U+DCFF, then 'A'.
        if (length == 0) {
            name.append(QChar(char16_t(EscapeBase + s[at])));
            ++at;
            continue;
        }
        // Code points above U+FFFF take a surrogate pair, which nameToDisk joins back before
        // encoding.
        if (QChar::requiresSurrogates(code)) {
            name.append(QChar(QChar::highSurrogate(code)));
            name.append(QChar(QChar::lowSurrogate(code)));
        } else {
            name.append(QChar(char16_t(code)));
        }
        at += length;
    }
    return name;
}

QByteArray nameToDisk(const QString &name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    for (qsizetype at = 0; at < name.size(); ++at) {
        const QChar c = name.at(at);
        // An escape gives back its one byte, e.g. U+DCE9 gives 0xE9.
        if (isEscape(c)) {
            bytes.append(char(c.unicode() - EscapeBase));
            continue;
        }
        char32_t code = c.unicode();
        // A high surrogate followed by a low one is joined into the code point it stands for,
        // which takes the four-byte form below.
        if (c.isHighSurrogate() && at + 1 < name.size() && name.at(at + 1).isLowSurrogate())
            code = QChar::surrogateToUcs4(c, name.at(++at));
        // Anything else, a stray surrogate too, in its plain UTF-8 form.
        if (code < 0x80) {
            bytes.append(char(code));
        } else if (code < 0x800) {
            // Two bytes for up to U+07FF: U+00E9 gives C3 A9.
            bytes.append(char(0xc0 | (code >> 6)));
            bytes.append(char(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            bytes.append(char(0xe0 | (code >> 12)));
            bytes.append(char(0x80 | ((code >> 6) & 0x3f)));
            bytes.append(char(0x80 | (code & 0x3f)));
        } else {
            bytes.append(char(0xf0 | (code >> 18)));
            bytes.append(char(0x80 | ((code >> 12) & 0x3f)));
            bytes.append(char(0x80 | ((code >> 6) & 0x3f)));
            bytes.append(char(0x80 | (code & 0x3f)));
        }
    }
    return bytes;
}

QString shownName(const QString &name)
{
    // A name without escapes is shown as it is, without splitting.
    if (std::none_of(name.begin(), name.end(), isEscape))
        return name;
    // Each path part is judged on its own, so a UTF-8 folder stays as it is while a part in other
    // bytes below it is read as Windows-1251.
    QStringList parts = name.split(QDir::separator());
    for (QString &part : parts)
        if (std::any_of(part.begin(), part.end(), isEscape))
            part = fromAnsi(nameToDisk(part));
    return parts.join(QDir::separator());
}

void sortAsShown(QStringList &names)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(false);
    std::vector<std::pair<QString, QString>> shown; // each name's shown text, then the name
    shown.reserve(std::size_t(names.size()));
    for (const QString &name : std::as_const(names))
        shown.emplace_back(shownName(name), name);
    // Collation without regard to case decides first; names whose shown text compares equal are
    // ordered by their own text, so the order does not depend on the order they came in.
    std::sort(shown.begin(), shown.end(), [&](const auto &a, const auto &b) {
        const int c = collator.compare(a.first, b.first);
        return c != 0 ? c < 0 : a.second < b.second;
    });
    names.clear();
    for (const auto &s : shown)
        names.append(s.second);
}

QString nameOfShown(const QString &folder, const QString &shown)
{
    auto exists = [&](const QString &name) { return pathExists(joinPath(folder, name)); };
    // The text's own UTF-8 name is taken when it exists; otherwise its Windows-1251 bytes, if
    // toAnsi can form them; failing both, the text itself comes back.
    if (exists(shown))
        return shown;
    if (const auto ansi = toAnsi(shown)) {
        const QString name = nameFromDisk(*ansi);
        // For plain ASCII text the Windows-1251 bytes equal the UTF-8 ones, and the comparison
        // skips a second lookup of the same name.
        if (name != shown && exists(name))
            return name;
    }
    return shown;
}

} // namespace forms

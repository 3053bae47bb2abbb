#include "ansi.h"

#include <algorithm>
#include <array>
#include <utility>

namespace forms {

namespace {

// The upper half of Windows-1251, byte 0x80 first; the lower half is ASCII. 0x98, which the code
// page leaves unassigned, stands for U+0098, as Windows itself and ICU read it. One table on both
// platforms: Qt for Windows has no ICU, and the locale's code page is not always 1251.
constexpr std::array<char16_t, 128> UpperHalf = {
    0x0402, 0x0403, 0x201a, 0x0453, 0x201e, 0x2026, 0x2020, 0x2021,
    0x20ac, 0x2030, 0x0409, 0x2039, 0x040a, 0x040c, 0x040b, 0x040f,
    0x0452, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203a, 0x045a, 0x045c, 0x045b, 0x045f,
    0x00a0, 0x040e, 0x045e, 0x0408, 0x00a4, 0x0490, 0x00a6, 0x00a7,
    0x0401, 0x00a9, 0x0404, 0x00ab, 0x00ac, 0x00ad, 0x00ae, 0x0407,
    0x00b0, 0x00b1, 0x0406, 0x0456, 0x0491, 0x00b5, 0x00b6, 0x00b7,
    0x0451, 0x2116, 0x0454, 0x00bb, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041a, 0x041b, 0x041c, 0x041d, 0x041e, 0x041f,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042a, 0x042b, 0x042c, 0x042d, 0x042e, 0x042f,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043a, 0x043b, 0x043c, 0x043d, 0x043e, 0x043f,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044a, 0x044b, 0x044c, 0x044d, 0x044e, 0x044f,
};

// The way back: each character of the upper half with its byte, in the order of the characters.
const auto &byteOfCharacter()
{
    static const auto sorted = [] {
        std::array<std::pair<char16_t, unsigned char>, 128> pairs{};
        for (int i = 0; i < 128; ++i)
            pairs[std::size_t(i)] = {UpperHalf[std::size_t(i)], static_cast<unsigned char>(0x80 + i)};
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    }();
    return sorted;
}

} // namespace

std::optional<QByteArray> toAnsi(const QString &text)
{
    const auto &back = byteOfCharacter();
    QByteArray bytes;
    bytes.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            bytes.append(char(u));
            continue;
        }
        const auto found = std::lower_bound(back.begin(), back.end(), std::pair<char16_t, unsigned char>{u, 0});
        if (found == back.end() || found->first != u)
            return std::nullopt;
        bytes.append(char(found->second));
    }
    return bytes;
}

QString fromAnsi(const QByteArray &bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    QChar *out = text.data();
    for (const char b : bytes) {
        const auto byte = static_cast<unsigned char>(b);
        *out++ = QChar(byte < 0x80 ? char16_t(byte) : UpperHalf[byte - 0x80]);
    }
    return text;
}

} // namespace forms

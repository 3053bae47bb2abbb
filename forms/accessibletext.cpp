#include "accessibletext.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <vector>

namespace forms {

namespace {

// Where the pieces of the text begin and end, from 0 to the length, in order. Words and
// sentences are cut where one begins or ends, so the space or the punctuation between two of
// them is a piece of its own, as Qt cuts them; the finder's other break opportunities are not
// cuts. Each step of the finder moves forward, so this ends after at most length + 1 steps.
std::vector<int> cuts(const QString &text, QAccessible::TextBoundaryType boundary)
{
    const int length = int(text.size());
    std::vector<int> out{0};
    auto finish = [&] {
        if (out.back() != length)
            out.push_back(length);
        return out;
    };
    if (boundary == QAccessible::LineBoundary || boundary == QAccessible::ParagraphBoundary) {
        for (int i = 0; i < length; ++i)
            if (text.at(i) == QChar::LineFeed && i + 1 < length)
                out.push_back(i + 1);
        return finish();
    }
    if (boundary != QAccessible::CharBoundary && boundary != QAccessible::WordBoundary
        && boundary != QAccessible::SentenceBoundary)
        return finish();

    const auto type = boundary == QAccessible::CharBoundary   ? QTextBoundaryFinder::Grapheme
                      : boundary == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                              : QTextBoundaryFinder::Sentence;
    QTextBoundaryFinder finder(type, text);
    const auto itemEdge = QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem;
    for (qsizetype p = finder.toNextBoundary(); p > 0 && p < length; p = finder.toNextBoundary())
        if (type == QTextBoundaryFinder::Grapheme || (finder.boundaryReasons() & itemEdge))
            out.push_back(int(p));
    return finish();
}

// The offset a query means, or -1 when it lies outside the text.
int normalOffset(const QString &text, int offset)
{
    const int length = int(text.size());
    if (offset == -1)
        return length;
    return offset < 0 || offset > length ? -1 : offset;
}

TextSpan piece(const QString &text, const std::vector<int> &c, std::size_t index)
{
    const int start = c[index];
    const int end = c[index + 1];
    return TextSpan{text.mid(start, end - start), start, end};
}

// The index of the piece that holds the character at offset (0 <= offset < length).
std::size_t pieceHolding(const std::vector<int> &c, int offset)
{
    return std::size_t(std::upper_bound(c.begin(), c.end(), offset) - c.begin()) - 1;
}

} // namespace

TextSpan textAt(const QString &text, int offset, QAccessible::TextBoundaryType boundary)
{
    const int at = normalOffset(text, offset);
    const int length = int(text.size());
    if (length == 0 || at < 0 || (at == length && boundary == QAccessible::CharBoundary))
        return {};
    const std::vector<int> c = cuts(text, boundary);
    // At the end of the text, the last piece: the word or sentence that the text ends with.
    return piece(text, c, pieceHolding(c, std::min(at, length - 1)));
}

TextSpan textBefore(const QString &text, int offset, QAccessible::TextBoundaryType boundary)
{
    const int at = normalOffset(text, offset);
    const int length = int(text.size());
    if (length == 0 || at < 0 || boundary == QAccessible::NoBoundary)
        return {};
    // The character at the end is nothing, so the one before it is the last.
    const int start = at == length && boundary == QAccessible::CharBoundary ? length : textAt(text, at, boundary).start;
    if (start <= 0)
        return {};
    const std::vector<int> c = cuts(text, boundary);
    return piece(text, c, pieceHolding(c, start - 1));
}

TextSpan textAfter(const QString &text, int offset, QAccessible::TextBoundaryType boundary)
{
    if (boundary == QAccessible::NoBoundary)
        return {};
    const TextSpan here = textAt(text, offset, boundary);
    if (here.end < 0 || here.end >= int(text.size()))
        return {};
    const std::vector<int> c = cuts(text, boundary);
    return piece(text, c, pieceHolding(c, here.end));
}

QString textBetween(const QString &text, int start, int end)
{
    const int length = int(text.size());
    if (end == -1)
        end = length;
    start = std::clamp(start, 0, length);
    end = std::clamp(end, 0, length);
    return start < end ? text.mid(start, end - start) : QString();
}

QString answer(const TextSpan &piece, int *start, int *end)
{
    *start = piece.start;
    *end = piece.end;
    return piece.text;
}

QString ReadOnlyText::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int *start, int *end) const
{
    return answer(textBefore(wholeText(), offset, boundary), start, end);
}

QString ReadOnlyText::textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int *start, int *end) const
{
    return answer(textAfter(wholeText(), offset, boundary), start, end);
}

QString ReadOnlyText::textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int *start, int *end) const
{
    return answer(textAt(wholeText(), offset, boundary), start, end);
}

} // namespace forms

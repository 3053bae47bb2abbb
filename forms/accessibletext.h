#pragma once
// Read-only text as assistive technology reads it: by character, word, sentence, line or
// paragraph, at any offset it sends. Qt 6.4's own answers to these queries (the defaults of
// QAccessibleTextInterface) never return for some texts and offsets (a line that starts with a
// space read by word, a sentence asked for at the end of a text), so our texts answer them here:
// in time proportional to the text, whatever the offset, and alike to Qt's where Qt's are right.

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QString>

namespace forms {

// A piece of a text: [start, end). An answer that names nothing is empty with -1 for both.
struct TextSpan
{
    QString text;
    int start = -1;
    int end = -1;
    friend bool operator==(const TextSpan &, const TextSpan &) = default;
};

// The piece of the given kind that holds the offset, the one before it and the one after it.
// Pieces of a word or sentence boundary are the words or sentences and what lies between them;
// lines and paragraphs end after their line feed. Offset -1 is the end of the text; other offsets
// outside 0 to the length answer nothing, as does the character at the end.
TextSpan textAt(const QString &text, int offset, QAccessible::TextBoundaryType boundary);
TextSpan textBefore(const QString &text, int offset, QAccessible::TextBoundaryType boundary);
TextSpan textAfter(const QString &text, int offset, QAccessible::TextBoundaryType boundary);
// The characters from start up to end, both held inside the text; end -1 is the end of the
// text; start past end gives nothing.
QString textBetween(const QString &text, int start, int end);
// A piece as the text interface answers it: its text, with its bounds through start and end.
QString answer(const TextSpan &piece, int *start, int *end);

// The text interface of something that shows one read-only text, without a caret or a
// selection: it answers every query from wholeText().
class ReadOnlyText : public QAccessibleTextInterface
{
public:
    virtual QString wholeText() const = 0;

    void selection(int, int *start, int *end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int start, int end) const override { return textBetween(wholeText(), start, end); }
    int characterCount() const override { return int(wholeText().size()); }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int *start, int *end) const override
    {
        *start = 0;
        *end = characterCount();
        return QString();
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int *start, int *end) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int *start, int *end) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int *start, int *end) const override;
};

} // namespace forms

#include "textbox.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QStyleOptionFrame>
#include <QTextDocument>
#include <limits>

namespace forms {

namespace {

// Qt draws its own bullet for hidden text; the design names the character to show instead.
class MaskStyle : public QProxyStyle
{
public:
    MaskStyle(QChar mask) : mask_(mask) {}
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return mask_.unicode();
        if (hint == SH_LineEdit_PasswordMaskDelay)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

private:
    QChar mask_;
};

} // namespace

TextBox::TextBox(const ControlDesign &design, QWidget *parent)
    : QWidget(parent)
{
    QWidget *editor = nullptr;
    if (design.multiLine) {
        multi_ = new QPlainTextEdit(this);
        multi_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        multi_->setTabChangesFocus(true);
        multi_->setPlainText(design.text);
        editor = multi_;
    } else {
        line_ = new QLineEdit(design.text, this);
        // No length of its own: a text box holds what it is given, whole (Qt cuts at 32767).
        line_->setMaxLength(std::numeric_limits<int>::max());
        if (!design.passwordChar.isNull()) {
            auto *style = new MaskStyle(design.passwordChar);
            style->setParent(line_);
            line_->setStyle(style);
            line_->setEchoMode(QLineEdit::Password);
        }
        editor = line_;
    }
    editor->setObjectName(design.name + QStringLiteral("_editor"));
    setFocusProxy(editor);
    setFocusPolicy(Qt::StrongFocus);
}

QString TextBox::text() const
{
    if (line_)
        return line_->text();
    // The document's own text with line breaks for its paragraph and line separators, as
    // toPlainText() gives, but with no-break spaces kept: toPlainText() makes them plain spaces.
    QString text = multi_->document()->toRawText();
    for (QChar &c : text)
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = u'\n';
    return text;
}

void TextBox::setText(const QString &text)
{
    if (line_)
        line_->setText(text);
    else
        multi_->setPlainText(text);
}

void TextBox::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    editor()->setGeometry(rect());
}

QSize TextBox::lineRoom() const
{
    if (!line_)
        return {};
    // What QLineEdit takes off its rectangle before it draws the line: the frame as the style
    // has it, the text margins, and a fixed margin of 1 pixel above and below, 2 at the sides.
    QStyleOptionFrame option;
    option.initFrom(line_);
    option.rect = line_->rect();
    option.lineWidth = line_->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, line_);
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    option.features = QStyleOptionFrame::None;
    const QRect contents = line_->style()->subElementRect(QStyle::SE_LineEditContents, &option, line_)
                               .marginsRemoved(line_->textMargins());
    return QSize(contents.width() - 4, contents.height() - 2);
}

QWidget *TextBox::editor() const
{
    return line_ ? static_cast<QWidget *>(line_) : static_cast<QWidget *>(multi_);
}

} // namespace forms

#pragma once
// A text box: single-line, multi-line with a vertical scroll bar, or masked with a character.
// The editor inside fills the box's designed rectangle exactly, whatever height it would prefer.

#include "design.h"

#include <QWidget>

class QLineEdit;
class QPlainTextEdit;

namespace forms {

class TextBox : public QWidget
{
    Q_OBJECT
public:
    TextBox(const ControlDesign &design, QWidget *parent);

    QString text() const;
    void setText(const QString &text);
    QWidget *editor() const;
    // The room inside the frame and margins where a single line of text is drawn; empty for a
    // multi-line box, which scrolls its lines.
    QSize lineRoom() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QLineEdit *line_ = nullptr;
    QPlainTextEdit *multi_ = nullptr;
};

} // namespace forms

#pragma once
// What assistive technology reads of the line inside a single-line or masked text box. Qt's own
// interface for a line edit answers reading by word or sentence with Qt 6.4's text queries, which
// never return at the end of the text, where the caret stands after typing; this one answers them
// by our text rules, and is otherwise what Qt's is: editable text, caret, selection, and a masked
// box that gives its length but never its text.

#include <QAccessibleInterface>

class QLineEdit;

namespace forms {

QAccessibleInterface *lineEditAccessible(QLineEdit *edit);

} // namespace forms

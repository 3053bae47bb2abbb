#include "platform.h"

#include <QFont>

namespace forms {

// Qt takes its windows platform unless the user named another one.
void choosePlatform() {}

// The designs were drawn for the dialog font at 8 points; the Windows dialog font is "MS Shell
// Dlg 2", which Windows maps to the system's own dialog face.
QFont designFont(const QFont &)
{
    return QFont(QStringLiteral("MS Shell Dlg 2"), 8);
}

} // namespace forms

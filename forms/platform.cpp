#include "platform.h"

#include <QtGlobal>

namespace forms {

QByteArray platformFor(const QByteArray &usersChoice, bool xServerAnswers, bool waylandDisplay)
{
    if (!usersChoice.isEmpty())
        return usersChoice;
    if (xServerAnswers)
        return QByteArrayLiteral("xcb");
    if (waylandDisplay)
        return QByteArrayLiteral("wayland");
    return {};
}

} // namespace forms

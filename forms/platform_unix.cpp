#include "platform.h"

#include <QFont>
#include <QWidget>
#include <QtGlobal>

#ifdef FORMS_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace forms {

namespace {

bool xServerAnswers()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
#ifdef FORMS_HAVE_XCB
    // A DISPLAY left behind by a session that has ended names a server that is gone.
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
#else
    return true;
#endif
}

} // namespace

// Linux shows no box of its own for a drive that is not ready: the failure is the caller's already.
void quietSystemErrorBoxes() {}

void choosePlatform()
{
    const QByteArray users = qgetenv("QT_QPA_PLATFORM");
    if (!users.isEmpty())
        return;
    const QByteArray chosen = platformFor(users, xServerAnswers(), !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
    if (!chosen.isEmpty())
        qputenv("QT_QPA_PLATFORM", chosen);
}

QFont designFont(const QFont &desktop)
{
    return desktop;
}

int outerWidth(const QWidget *window)
{
    return window->frameGeometry().width();
}

} // namespace forms

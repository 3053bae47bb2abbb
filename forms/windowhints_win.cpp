#include "windowhints.h"

#include <QCoreApplication>
#include <QPoint>
#include <QVariant>
#include <QWidget>

#include <windows.h>

namespace forms {

namespace {

// Where a window that must not move stands once shown: the place it keeps.
constexpr char PinnedAt[] = "formsPinnedAt";

} // namespace

// What Qt's window flags cannot say to Windows: a fixed border that keeps its maximize button,
// and a window the user cannot move.

void applyWindowHints(QWidget *window, const FormDesign &design)
{
    if (!QCoreApplication::instance())
        return;
    const HWND hwnd = reinterpret_cast<HWND>(window->winId());
    // A fixed border that keeps its maximize button: Qt gives such a window a sizing frame, and
    // its hint for a fixed size would take the maximize button away.
    const LONG style = ::GetWindowLongW(hwnd, GWL_STYLE);
    if (design.border == Border::FixedSingle && (style & WS_THICKFRAME)) {
        ::SetWindowLongW(hwnd, GWL_STYLE, style & ~WS_THICKFRAME);
        ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    }
    if (design.movable)
        return;
    if (HMENU menu = ::GetSystemMenu(hwnd, FALSE))
        ::DeleteMenu(menu, SC_MOVE, MF_BYCOMMAND);
    // The program has placed the window before it shows it; from then on that place is kept.
    RECT r;
    if (::IsWindowVisible(hwnd) && !::IsIconic(hwnd) && ::GetWindowRect(hwnd, &r))
        window->setProperty(PinnedAt, QPoint(r.left, r.top));
}

// Windows moves a window through WM_SYSCOMMAND with SC_MOVE: from the system menu, from Alt+Space
// and from a drag of the title bar alike. A window that must not move never lets it through. The
// message reaches the widget's own nativeEvent whether it was sent or posted; Qt keeps it from the
// application's native event filters when it is sent, as a title-bar drag sends it.
// The shell moves a window without that command: Aero Snap (Win+arrows, a drag to a screen's edge)
// and any program's SetWindowPos reach the window only as WM_WINDOWPOSCHANGING, whose place is
// put back to the kept one. The rest of the change goes on as asked: a minimized window still
// minimizes (Windows parks it away first), and comes back to its place when restored.
bool refuseNativeMessage(QWidget *window, const FormDesign &design, void *message, qintptr *result)
{
    const MSG *msg = static_cast<const MSG *>(message);
    if (design.movable)
        return false;
    if (msg->message == WM_WINDOWPOSCHANGING) {
        auto *change = reinterpret_cast<WINDOWPOS *>(msg->lParam);
        const QVariant pinned = window->property(PinnedAt);
        if (change && !(change->flags & SWP_NOMOVE) && pinned.isValid() && !::IsIconic(msg->hwnd)) {
            change->x = pinned.toPoint().x();
            change->y = pinned.toPoint().y();
        }
        return false;
    }
    if (msg->message != WM_SYSCOMMAND || (msg->wParam & 0xfff0) != SC_MOVE)
        return false;
    if (result)
        *result = 0;
    return true;
}

} // namespace forms

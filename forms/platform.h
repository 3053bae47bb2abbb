#pragma once
// Which windowing system the programs run on. Placing a window, centring it, fixing its size and
// pinning it in place are requests to an X11 window manager that Wayland does not offer to
// applications, so the programs run on X11 wherever an X server answers (through Xwayland in a
// Wayland session), and natively on Wayland only where none does. A platform the user names in
// QT_QPA_PLATFORM always wins.

#include <QByteArray>

class QFont;
class QWidget;

namespace forms {

// The platform to ask Qt for; empty leaves the choice to Qt.
QByteArray platformFor(const QByteArray &usersChoice, bool xServerAnswers, bool waylandDisplay);

// Makes the choice for this process. Call before the QApplication is made.
void choosePlatform();

// Qt's raster engine shares large fills and picture scalings out to its global thread pool and
// waits for every share. A pool that has let its idle threads go and cannot start one again (a
// limit on the user's processes reached meanwhile) would leave the window waiting for good. The
// pool's threads are started here, while they can be, and kept for the life of the program, and
// the pool never asks for another; where none can start, the pool is left as Qt made it. Call
// once the QApplication is made, before any window is shown.
void keepPaintingThreads();

// No system box ever halts the program for a drive without its medium, a network drive that is
// gone or a file that cannot be opened: on Windows such a failure comes back to the caller as an
// error, which the programs end in their own way (a beep, the installer's blocked state). Set for
// the whole process, from then on, by every form as it is made. Nothing to do elsewhere.
void quietSystemErrorBoxes();

// The font a window starts from before it is fitted to its designed boxes: the desktop's own on
// Linux, the Windows dialog font at 8 points on Windows.
QFont designFont(const QFont &desktop);

// The width of a top-level window with its frame, in the window's own pixels, as the window system
// measures it: on Windows the native window's rectangle (Qt's frame geometry leaves the side
// borders out under Wine), elsewhere the frame geometry Qt has from the window manager.
int outerWidth(const QWidget *window);

} // namespace forms

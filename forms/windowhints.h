#pragma once
// What Qt's window flags cannot say to the window system: a window the user cannot move (on X11
// through the window manager's Motif hints; on Windows refused by the program), and on Windows a
// fixed border that keeps its maximize button. One source per platform beside this header.

#include "design.h"

#include <QtGlobal>

class QWidget;

namespace forms {

// Writes the window's Motif hints (functions and decorations) natively on X11; elsewhere the
// flags Qt already set are all there is.
void applyWindowHints(QWidget *window, const FormDesign &design);

// Called with every native message of a form's window: true when the form refuses the message
// (on Windows, a window that must not move refuses the system's Move however it is asked for),
// with the result to give back. A message may also be changed on its way: on Windows a window
// that must not move keeps its place when the shell moves it (Aero Snap, Win+arrows).
// Elsewhere nothing is refused or changed.
bool refuseNativeMessage(QWidget *window, const FormDesign &design, void *message, qintptr *result);

} // namespace forms

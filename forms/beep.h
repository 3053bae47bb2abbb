#pragma once
// The system beep: the desktop's event sound for it (the sound theme's "bell") played through the
// sound server, or the X bell where no sound server answers. One call that returns at once and
// never fails; every beep is counted so that tests can see each one the programs sound.

namespace forms {

void beep();
int beepCount();

} // namespace forms

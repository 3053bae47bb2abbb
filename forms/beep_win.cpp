#include "beep.h"

#include <atomic>
#include <windows.h>

namespace forms {

namespace {
std::atomic<int> beeps{0};
}

// The sound a Windows user knows as the default beep; MessageBeep queues it and returns at once.
void beep()
{
    ++beeps;
    ::MessageBeep(MB_OK);
}

int beepCount()
{
    return beeps.load();
}

} // namespace forms

/* Types into the focused window of a Wine session, as the user's keyboard does: scripts/gallery-
 * windows builds it with mingw-w64 and runs it under Wine, where keys sent from the X side with
 * xdotool do not reach Wine's windows. Each argument is a key by name ({TAB}, {SPACE}, {ENTER},
 * {HOME}, {END}) or text, typed as Unicode characters whatever the keyboard layout. */
#include <windows.h>
#include <wchar.h>

static void press(WORD vk, WORD scan, DWORD flags)
{
    INPUT in[2] = {0};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = vk;
    in[0].ki.wScan = in[1].ki.wScan = scan;
    in[0].ki.dwFlags = flags;
    in[1].ki.dwFlags = flags | KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof *in);
    Sleep(50);
}

int wmain(int argc, wchar_t **argv)
{
    static const struct { const wchar_t *name; WORD vk; } keys[] = {
        {L"{TAB}", VK_TAB}, {L"{SPACE}", VK_SPACE}, {L"{ENTER}", VK_RETURN}, {L"{HOME}", VK_HOME}, {L"{END}", VK_END},
    };
    for (int a = 1; a < argc; ++a) {
        int named = 0;
        for (size_t k = 0; k < sizeof keys / sizeof *keys; ++k) {
            if (!wcscmp(argv[a], keys[k].name)) {
                press(keys[k].vk, 0, 0);
                named = 1;
            }
        }
        if (!named)
            for (const wchar_t *c = argv[a]; *c; ++c)
                press(0, *c, KEYEVENTF_UNICODE);
    }
    return 0;
}

#include "platform.h"

#include <QFont>
#include <QWidget>

#include <windows.h>

namespace forms {

// Qt takes its windows platform unless the user named another one.
void choosePlatform() {}

// The process's error mode, kept by every thread: no "There is no disk in the drive" box, no box
// for a file that cannot be opened; the copy's threads and the folder list see an error instead.
void quietSystemErrorBoxes()
{
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

namespace {

// The face Windows draws for a font name it substitutes, as the registry maps it ("MS Shell Dlg 2"
// is Tahoma); empty when the name is not substituted. A value may name a character set after a
// comma ("Arial,204"): the face is what comes before it.
QString substitutedFace(const wchar_t *name)
{
    wchar_t face[LF_FACESIZE * 2] = {};
    DWORD size = sizeof face - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes", name,
                       RRF_RT_REG_SZ, nullptr, face, &size) != ERROR_SUCCESS)
        return {};
    return QString::fromWCharArray(face).section(QLatin1Char(','), 0, 0).trimmed();
}

} // namespace

// The designs were drawn for the dialog font at 8 points; the Windows dialog font is "MS Shell
// Dlg 2", a name Windows maps to the system's own dialog face. Qt looks names up among the
// installed faces only, where it finds no such name and falls back to any face at all, so the
// mapping is read here as Windows does it.
QFont designFont(const QFont &)
{
    const QString face = substitutedFace(L"MS Shell Dlg 2");
    QFont font(face.isEmpty() ? QStringLiteral("MS Shell Dlg 2") : face, 8);
    // Smoothed, as Windows draws text unless the user has turned ClearType off. Unsmoothed, Qt cuts
    // each glyph out of GDI's drawing of it by the box GDI reports, with no margin; under Wine, whose
    // font smoothing is off, Tahoma at 9, 10 and 15 pixels then loses the left stem of most letters,
    // though GDI itself draws them whole (Author's credits are drawn at 10 pixels). Smoothed glyphs
    // are cut out with a margin, and are whole at every size.
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// Windows measures the window by its own rectangle, frame included, in the screen's pixels; Qt's
// frame geometry is reckoned from frame margins of its own, which under Wine miss the side borders.
int outerWidth(const QWidget *window)
{
    // Before the native window exists there is no rectangle to ask for.
    if (!window->isWindow() || !window->testAttribute(Qt::WA_WState_Created))
        return window->frameGeometry().width();
    RECT r;
    if (!::GetWindowRect(reinterpret_cast<HWND>(window->internalWinId()), &r))
        return window->frameGeometry().width();
    return qRound(qreal(r.right - r.left) / window->devicePixelRatioF());
}

} // namespace forms

#include "platform.h"

#include <QFont>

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
    return QFont(face.isEmpty() ? QStringLiteral("MS Shell Dlg 2") : face, 8);
}

} // namespace forms

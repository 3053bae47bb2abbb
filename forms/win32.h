#pragma once
// What the Windows sources of the programs share: paths in the long form that Win32 takes beyond
// 260 characters, and a Win32 error as text. Windows only.

#include <QString>
#include <string>

namespace forms {

// The absolute long form of a path (\\?\C:\..., \\?\UNC\server\...), so that paths deeper than
// 260 characters work like any other; a device name (NUL, CON) stays the device Windows makes of it.
std::wstring longPath(const QString &path);
// The system's text for a Win32 error code, without its final period.
QString systemMessage(unsigned long error);

} // namespace forms

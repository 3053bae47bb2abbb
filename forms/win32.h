#pragma once
// What the Windows sources of the programs share: paths in the long form that Win32 takes beyond
// 260 characters, and a Win32 error as text. Windows only.

#include <QString>
#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace forms {

// A file opened so that other programs may still read, write, rename and delete it.
inline constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The attributes that can be set on a file or folder that has them.
inline constexpr DWORD SettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
    | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// The attributes a copy takes from its source; the others stay as the destination has them.
inline constexpr DWORD KeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;

// The absolute long form of a path (\\?\C:\..., \\?\UNC\server\...), so that paths deeper than
// 260 characters work like any other; a device name (NUL, CON) stays the device Windows makes of it.
std::wstring longPath(const QString &path);
// The system's text for a Win32 error code, without its final period.
QString systemMessage(unsigned long error);

} // namespace forms

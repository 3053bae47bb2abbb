#include "win32.h"

#include <QDir>
#include <windows.h>

namespace forms {

std::wstring longPath(const QString &path)
{
    const std::wstring given = QDir::toNativeSeparators(path).toStdWString();
    if (given.empty() || given.starts_with(L"\\\\?\\") || given.starts_with(L"\\\\.\\"))
        return given;
    // The first call asks only for the length, terminator included; the second returns the length
    // without it, so the resize trims the terminator.
    const DWORD n = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return given;
    std::wstring full(n, L'\0');
    full.resize(::GetFullPathNameW(given.c_str(), n, full.data(), nullptr));
    if (full.starts_with(L"\\\\.\\"))
        return full;
    // "\\server\share" becomes "\\?\UNC\server\share".
    if (full.starts_with(L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

QString systemMessage(unsigned long error)
{
    wchar_t *buffer = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    // trimmed drops the line break the system text ends with.
    QString text = n ? QString::fromWCharArray(buffer, int(n)).trimmed() : QStringLiteral("error %1").arg(error);
    if (buffer)
        ::LocalFree(buffer);
    if (text.endsWith(u'.'))
        text.chop(1);
    return text;
}

} // namespace forms

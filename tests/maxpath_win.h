#pragma once
// Windows as most people have it: long plain paths not enabled. A plain path of 260 characters or
// more then fails in every Win32 file call with ERROR_PATH_NOT_FOUND, and only the long form
// (\\?\C:\..., \\?\UNC\...) reaches that deep. Wine takes long plain paths everywhere, so the rule
// is put back here: the file calls that this program imports from kernel32 are replaced, in its
// import table, by ones that refuse such a path as Windows does and pass anything else on. Calls
// made inside Qt's DLLs are left as they are. Windows only.

#include <cstring>
#include <cwchar>
#include <windows.h>

namespace maxpath {

inline bool refused(const wchar_t *path)
{
    if (!path || std::wcsncmp(path, L"\\\\?\\", 4) == 0)
        return false;
    // The rule counts the full path (relative paths are made full first) with its final NUL.
    wchar_t full[MAX_PATH + 1];
    const DWORD n = ::GetFullPathNameW(path, MAX_PATH + 1, full, nullptr);
    return n == 0 || n >= MAX_PATH;
}

inline decltype(&::GetFileAttributesW) realGetFileAttributesW = nullptr;
inline decltype(&::GetFileAttributesExW) realGetFileAttributesExW = nullptr;
inline decltype(&::FindFirstFileExW) realFindFirstFileExW = nullptr;
inline decltype(&::FindFirstFileW) realFindFirstFileW = nullptr;
inline decltype(&::CreateFileW) realCreateFileW = nullptr;
inline decltype(&::DeleteFileW) realDeleteFileW = nullptr;

inline DWORD WINAPI getFileAttributesW(LPCWSTR path)
{
    if (refused(path))
        return ::SetLastError(ERROR_PATH_NOT_FOUND), INVALID_FILE_ATTRIBUTES;
    return realGetFileAttributesW(path);
}

inline BOOL WINAPI getFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info)
{
    if (refused(path))
        return ::SetLastError(ERROR_PATH_NOT_FOUND), FALSE;
    return realGetFileAttributesExW(path, level, info);
}

inline HANDLE WINAPI findFirstFileExW(LPCWSTR path, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS op,
                                      LPVOID filter, DWORD flags)
{
    if (refused(path))
        return ::SetLastError(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
    return realFindFirstFileExW(path, level, data, op, filter, flags);
}

inline HANDLE WINAPI findFirstFileW(LPCWSTR path, LPWIN32_FIND_DATAW data)
{
    if (refused(path))
        return ::SetLastError(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
    return realFindFirstFileW(path, data);
}

inline HANDLE WINAPI createFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE tmpl)
{
    if (refused(path))
        return ::SetLastError(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
    return realCreateFileW(path, access, share, security, disposition, flags, tmpl);
}

inline BOOL WINAPI deleteFileW(LPCWSTR path)
{
    if (refused(path))
        return ::SetLastError(ERROR_PATH_NOT_FOUND), FALSE;
    return realDeleteFileW(path);
}

// Puts the rule in force for this program's own calls; how many import entries were replaced.
inline int enforce()
{
    // Each replacement keeps the function it stands in for: the address the import held.
    struct Replacement
    {
        const char *name;
        void *by;
        void *real;
    };
    const auto with = [](const char *name, auto by, auto &real) {
        return Replacement{name, reinterpret_cast<void *>(by), &real};
    };
    const Replacement replacements[] = {
        with("GetFileAttributesW", &getFileAttributesW, realGetFileAttributesW),
        with("GetFileAttributesExW", &getFileAttributesExW, realGetFileAttributesExW),
        with("FindFirstFileExW", &findFirstFileExW, realFindFirstFileExW),
        with("FindFirstFileW", &findFirstFileW, realFindFirstFileW),
        with("CreateFileW", &createFileW, realCreateFileW),
        with("DeleteFileW", &deleteFileW, realDeleteFileW),
    };
    auto *base = reinterpret_cast<BYTE *>(::GetModuleHandleW(nullptr));
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int replaced = 0;
    for (auto *desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); desc->Name; ++desc) {
        if (_stricmp(reinterpret_cast<const char *>(base + desc->Name), "kernel32.dll") != 0 || !desc->OriginalFirstThunk)
            continue;
        auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + desc->OriginalFirstThunk);
        auto *entries = reinterpret_cast<IMAGE_THUNK_DATA *>(base + desc->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++entries) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const char *name = reinterpret_cast<const char *>(
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData)->Name);
            for (const Replacement &r : replacements) {
                if (std::strcmp(name, r.name) != 0)
                    continue;
                if (reinterpret_cast<void *>(entries->u1.Function) == r.by)
                    continue;
                *static_cast<ULONG_PTR *>(r.real) = entries->u1.Function;
                DWORD old = 0;
                ::VirtualProtect(&entries->u1.Function, sizeof entries->u1.Function, PAGE_READWRITE, &old);
                entries->u1.Function = reinterpret_cast<ULONG_PTR>(r.by);
                ::VirtualProtect(&entries->u1.Function, sizeof entries->u1.Function, old, &old);
                ++replaced;
            }
        }
    }
    return replaced;
}

} // namespace maxpath

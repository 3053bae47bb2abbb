// The copy engine over a deep tree on Windows, or under Wine, where players on Linux run the
// Windows build: a chain of folders with a small file in each, copied afresh and then again over
// its copy, as a second installation does. Prints the seconds each took.
//
//   deeptree_bench DEPTH FOLDER
#include <copyengine.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void die(const char *what, const std::wstring &path)
{
    std::fprintf(stderr, "deeptree_bench: %s %ls (error %lu)\n", what, path.c_str(), ::GetLastError());
    std::exit(1);
}

double seconds()
{
    LARGE_INTEGER now, frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return double(now.QuadPart) / double(frequency.QuadPart);
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: deeptree_bench DEPTH FOLDER\n");
        return 2;
    }
    const int depth = std::wcstol(argv[1], nullptr, 10);
    std::wstring full(MAX_PATH * 4, L'\0');
    full.resize(::GetFullPathNameW(argv[2], DWORD(full.size()), full.data(), nullptr));
    const std::wstring base = L"\\\\?\\" + full;
    const std::wstring source = base + L"\\src", destination = base + L"\\out\\Trivalon";
    ::CreateDirectoryW(base.c_str(), nullptr);
    std::wstring folder = source;
    for (int level = 0; level <= depth; ++level) {
        if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            die("cannot create", folder);
        const std::wstring file = folder + L"\\level.txt";
        const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        if (h == INVALID_HANDLE_VALUE || !::WriteFile(h, "level", 5, &n, nullptr))
            die("cannot write", file);
        ::CloseHandle(h);
        folder += L"\\d";
    }
    try {
        const CopyEngine engine;
        double start = seconds();
        engine.copyTree(source, destination);
        const double fresh = seconds() - start;
        start = seconds();
        engine.copyTree(source, destination);
        const double again = seconds() - start;
        std::printf("%d levels: afresh %.2f s, over its copy %.2f s\n", depth, fresh, again);
    } catch (const CopyError &e) {
        std::fprintf(stderr, "deeptree_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

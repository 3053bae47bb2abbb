#pragma once
// Puts a function of the test's own in the place of a system function, for the length of a scope,
// in this program's table of imports: the installer's and the editor's code, linked into the
// test program, then calls it. It shows what Wine cannot: a volume's answers that only Windows
// gives (a file system's name, ReFS's ids, a flush refused), and what the code asked of the system.
// The DLLs keep calling the system's own.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <vector>

class ImportHook
{
public:
    ImportHook(const char *function, void *replacement)
    {
        auto *base = reinterpret_cast<char *>(::GetModuleHandleW(nullptr));
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
        const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        for (auto *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress); d->Name; ++d) {
            auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
            auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk);
            for (; names->u1.AddressOfData; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                    continue;
                const auto *byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char *>(byName->Name), function) != 0)
                    continue;
                void **slot = reinterpret_cast<void **>(&slots->u1.Function);
                original_ = *slot;
                put(slot, replacement);
                slots_.push_back(slot);
            }
        }
    }
    ~ImportHook()
    {
        for (void **slot : slots_)
            put(slot, original_);
    }
    ImportHook(const ImportHook &) = delete;
    ImportHook &operator=(const ImportHook &) = delete;

    // Whether the program imports the function at all.
    bool placed() const { return !slots_.empty(); }
    // The system's function, to be called by the replacement.
    template <typename F>
    F original() const
    {
        return reinterpret_cast<F>(original_);
    }

private:
    static void put(void **slot, void *value)
    {
        DWORD was = 0;
        ::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was);
        *slot = value;
        ::VirtualProtect(slot, sizeof *slot, was, &was);
    }
    void *original_ = nullptr;
    std::vector<void **> slots_;
};

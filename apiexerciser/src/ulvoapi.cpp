// The import table of UlvoApi.dll (ulvoapi.h).
#include "ulvoapi.h"

#include <atomic>

namespace apx {

namespace {

// Binds the library at run time: LoadUlvoApi looks up each ordinal of this table and stores the
// address in the same slot of g_procs, and the typed functions at the end call through that slot.
// The ordinals and the slot enum come from the same list, which keeps their order equal. Loading
// must succeed before a typed function is called, since these do not check for an empty slot.
constexpr DWORD kOrdinals[kUlvoImportCount] = {
#define EX_IMPORT(ordinal, name) ordinal,
#include "ulvo_imports.def"
#undef EX_IMPORT
};

std::atomic<HMODULE> g_library{nullptr};
std::atomic<FARPROC> g_procs[kUlvoImportCount];

}  // namespace

BOOL LoadUlvoApi(DWORD *missingOrdinal) {
    if (missingOrdinal) *missingOrdinal = 0;
    HMODULE lib = LoadLibraryW(u"UlvoApi.dll");
    if (!lib) return FALSE;
    // Addresses are gathered locally first, so a missing ordinal leaves g_procs and g_library as
    // they were.
    FARPROC found[kUlvoImportCount] = {};
    for (unsigned i = 0; i < kUlvoImportCount; ++i) {
        found[i] = GetProcAddressW(lib, MAKEINTRESOURCEW(kOrdinals[i]));
        if (!found[i]) {
            if (missingOrdinal) *missingOrdinal = kOrdinals[i];
            FreeLibrary(lib);
            return FALSE;
        }
    }
    for (unsigned i = 0; i < kUlvoImportCount; ++i) g_procs[i].store(found[i]);
    g_library.store(lib);
    return TRUE;
}

void UnloadUlvoApi() {
    // The exchange hands the module to one caller only, so a repeated unload frees nothing twice.
    // The slots are cleared before the module goes.
    HMODULE lib = g_library.exchange(nullptr);
    for (auto &p : g_procs) p.store(nullptr);
    if (lib) FreeLibrary(lib);
}

FARPROC UlvoImport(unsigned slot) { return slot < kUlvoImportCount ? g_procs[slot].load() : nullptr; }

DWORD UlvoImportOrdinal(unsigned slot) { return slot < kUlvoImportCount ? kOrdinals[slot] : 0; }

}  // namespace apx

#define ULVO_DEFINE(name, params, args)                                                          \
    ULONG name params {                                                                          \
        return reinterpret_cast<PFN_##name>(reinterpret_cast<void (*)()>(apx::UlvoImport(kImp_##name))) args; \
    }
ULVO_PROTOTYPES(ULVO_DEFINE)
#undef ULVO_DEFINE

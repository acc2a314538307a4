// The module loader over dlopen (see ce/loader.h for the name rules).
#include "ce/loader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "ce/internal/modules.h"
#include "ce/internal/object.h"
#include "ce/kernel.h"
#include "ce/platform.h"
#include "ce/text.h"
#include "system_internal.h"

namespace ce::system::detail {

// Accepts both separators; a path that ends in one gives an empty name. The result points into the
// argument, which must outlive it.
std::u16string_view FileNamePart(std::u16string_view path) {
    size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace ce::system::detail

namespace {

using ce::system::detail::FileNamePart;

// One entry per Linux library in memory, however many names it was loaded by; refs counts the
// successful loads not yet freed.
struct Module {
    std::u16string cePath;
    std::string linuxPath;  // canonical
    void *dl = nullptr;
    // Identifies the image, so OwnSymbol and ForgetImage can tell this library from its
    // dependencies.
    link_map *lm = nullptr;
    unsigned refs = 0;
    bool attached = false;  // DllMain saw DLL_PROCESS_ATTACH
};

// The lock is recursive because entry points run with it held and may load libraries or look up
// functions themselves.
struct LoaderState {
    std::recursive_mutex lock;
    std::map<uintptr_t, Module> modules;  // by handle value
    std::map<std::u16string, std::string> registered;  // folded CE file name -> Linux path
    // Handles are plain numbers, not addresses. They only move upward, so a stale handle fails the
    // lookup instead of naming a library loaded later.
    uintptr_t nextHandle = 0x01000000u;
};

// Not destroyed at exit, so late calls still find the table.
LoaderState &L() {
    static LoaderState *s = new LoaderState;
    return *s;
}

std::u16string Fold(std::u16string_view s) {
    std::u16string r(s);
    for (auto &c : r) c = ce::fs::FoldCase(c);
    return r;
}

// stat follows symbolic links, so a link to a regular file counts, while a folder does not.
bool IsRegularFile(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string DirOf(const std::string &p) {
    size_t cut = p.rfind('/');
    return cut == std::string::npos ? std::string(".") : p.substr(0, cut);
}

std::string ProgramDir() {
    char buf[PATH_MAX];
    // readlink does not terminate its result; one byte is held back for that.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return DirOf(buf);
}

// Finds the folder of the binary that contains LoadLibraryW itself, with symbolic links resolved.
std::string PlatformDir() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&LoadLibraryW), &info) == 0 || !info.dli_fname) return {};
    char buf[PATH_MAX];
    if (!realpath(info.dli_fname, buf)) return {};
    return DirOf(buf);
}

// lib<stem in lower case>.so for "Name.dll".
std::string SharedObjectName(std::u16string_view fileName) {
    std::u16string stem(fileName);
    // "Foo.DLL" becomes "libfoo.so", but another extension stays: "foo.cpl" becomes
    // "libfoo.cpl.so".
    if (stem.size() > 4 && ce::fs::EqualNoCase(stem.substr(stem.size() - 4), u".dll")) stem.resize(stem.size() - 4);
    std::string s = ce::text::ToUtf8(stem);
    // Lowers ASCII letters only; the bytes of other UTF-8 characters pass unchanged.
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return "lib" + s + ".so";
}

// Steps 1 and 2 of the name rules: registered names, then the build folders.
std::optional<std::string> FindBuiltLibrary(LoaderState &st, std::u16string_view fileName) {
    // A registered name wins over the build folders. Its path is returned unchecked, so a missing
    // file only shows up when dlopen fails.
    auto it = st.registered.find(Fold(fileName));
    if (it != st.registered.end()) return it->second;
    std::string so = SharedObjectName(fileName);
    for (const std::string &dir : {ProgramDir(), PlatformDir()}) {
        if (dir.empty()) continue;
        std::string p = dir + "/" + so;
        if (IsRegularFile(p)) return p;
    }
    return std::nullopt;
}

// Looks for the file in the device's own file system, which is there only once booted. The last
// error is restored because a miss here is just one step of the search.
std::optional<std::string> FindInDevice(const std::u16string &cePath) {
    if (!ce::IsBooted()) return std::nullopt;
    DWORD saved = GetLastError();
    bool ok = false;
    std::string p = ce::fs::MapPath(cePath, &ok);
    SetLastError(saved);
    if (ok && IsRegularFile(p)) return p;
    return std::nullopt;
}

struct Resolved {
    std::string linuxPath;
    std::u16string cePath;
};

// Turns a CE name into a Linux file and the CE path to report for it. A bare name tries built
// libraries before \Windows on the device; a name with a folder tries the device first and falls
// back to a built library only for \Windows. "foo" is searched as "foo.dll" and reported as
// "\Windows\foo.dll".
std::optional<Resolved> Resolve(LoaderState &st, std::u16string name) {
    for (auto &c : name)
        if (c == u'/') c = u'\\';
    bool bare = name.find(u'\\') == std::u16string::npos;
    std::u16string fileName(FileNamePart(name));
    if (fileName.empty()) return std::nullopt;
    // A name without extension stands for a library.
    if (fileName.find(u'.') == std::u16string::npos) {
        fileName += u".dll";
        name += u".dll";
    }
    if (bare) {
        std::u16string cePath = u"\\Windows\\" + fileName;
        if (auto p = FindBuiltLibrary(st, fileName)) return Resolved{*p, cePath};
        if (auto p = FindInDevice(cePath)) return Resolved{*p, cePath};
        return std::nullopt;
    }
    if (auto p = FindInDevice(name)) return Resolved{*p, name};
    // Cuts the file name and the separator before it: "\Windows\foo.dll" has 16 characters, and 16
    // - 7 - 1 leaves the 8 of "\Windows". The name has a backslash at this point, so the
    // subtraction cannot wrap.
    std::u16string_view dir = std::u16string_view(name).substr(0, name.size() - fileName.size() - 1);
    if (ce::fs::EqualNoCase(dir, u"\\Windows")) {
        if (auto p = FindBuiltLibrary(st, fileName)) return Resolved{*p, name};
    }
    return std::nullopt;
}

// The pointer survives insertions into the map but dangles once the entry is erased, so look it up
// again after code that may unload modules.
Module *FindModule(LoaderState &st, HMODULE h) {
    auto it = st.modules.find(reinterpret_cast<uintptr_t>(h));
    return it == st.modules.end() ? nullptr : &it->second;
}

// Symbol defined by the module itself (not by a library it depends on).
void *OwnSymbol(const Module &m, const char *name) {
    void *sym = dlsym(m.dl, name);
    if (!sym) return nullptr;
    Dl_info info;
    link_map *lm = nullptr;
    // dlsym also searches the libraries this one depends on. Without the link map comparison, a
    // library without DllMain could run the DllMain of a dependency.
    if (dladdr1(sym, &info, reinterpret_cast<void **>(&lm), RTLD_DL_LINKMAP) == 0 || lm != m.lm) return nullptr;
    return sym;
}

// Forgets what the platform keeps that points into the module's image.
void ForgetImage(const Module &m) {
    struct Ctx {
        const link_map *lm;
    } ctx{m.lm};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) -> int {
            auto *c = static_cast<Ctx *>(data);
            // The image must match in both load address and name; the nonzero return below then
            // ends the iteration.
            if (!c->lm || info->dlpi_addr != c->lm->l_addr || !info->dlpi_name || !c->lm->l_name ||
                std::strcmp(info->dlpi_name, c->lm->l_name) != 0)
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                auto lo = reinterpret_cast<const char *>(info->dlpi_addr + ph.p_vaddr);
                ce::system::detail::ForgetDbgZonesIn(lo, lo + ph.p_memsz);
            }
            return 1;
        },
        &ctx);
}

// The order matters: ForgetImage needs the image still mapped and its link map valid, and the
// erase destroys m, so callers must not use it afterwards.
void Unload(LoaderState &st, HMODULE h, Module &m) {
    ForgetImage(m);
    dlclose(m.dl);
    st.modules.erase(reinterpret_cast<uintptr_t>(h));
}

// Runs the library's entry point, if it has one. A library without one counts as having succeeded.
void CallEntry(Module &m, HMODULE h, DWORD reason, bool *ok) {
    *ok = true;
    // The library may name its entry point (CE_DLL_ENTRY); DllMain by default.
    auto *declared = static_cast<const char *>(OwnSymbol(m, "ce_dll_entry_name"));
    auto entry = reinterpret_cast<PFN_DLLMAIN>(OwnSymbol(m, declared && *declared ? declared : "DllMain"));
    if (entry) *ok = entry(h, reason, nullptr) != FALSE;
}

// Finds a function by name or, when name is null, by ordinal. The ordinal is first translated
// through the library's own table, which ends at a null name: with the entry {9,
// "SHInitExtraControls"}, ordinal 9 goes on as a lookup of that name.
FARPROC Lookup(HMODULE h, const char *name, ULONG_PTR ordinal) {
    LoaderState &st = L();
    std::lock_guard<std::recursive_mutex> g(st.lock);
    Module *m = FindModule(st, h);
    if (!m) {
        // The process module is a valid handle without a table entry, so it reports a missing
        // function, not a bad handle.
        SetLastError(h == ce::system::detail::ProcessModule() ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!name) {
        auto *table = static_cast<const CeOrdinalExport *>(OwnSymbol(*m, "ce_ordinal_table"));
        for (; table && table->name; ++table) {
            if (table->ordinal == ordinal) {
                name = table->name;
                break;
            }
        }
        if (!name) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
    }
    void *sym = OwnSymbol(*m, name);
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

}  // namespace

namespace ce::system::detail {

bool ModuleCePath(HMODULE h, std::u16string *out) {
    // A null handle means the running program, as does the process module; neither has a table
    // entry.
    if (!h || h == ProcessModule()) {
        *out = ce::CurrentProcessImage();
        return true;
    }
    LoaderState &st = L();
    std::lock_guard<std::recursive_mutex> g(st.lock);
    Module *m = FindModule(st, h);
    if (!m) return false;
    *out = m->cePath;
    return true;
}

}  // namespace ce::system::detail

extern "C" {

// Loads a library or adds a reference to one already loaded. Identity is the canonical Linux path,
// so two CE names for one file share a handle, and the CE path of the first load is kept.
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD dwFlags) {
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LoaderState &st = L();
    std::lock_guard<std::recursive_mutex> g(st.lock);
    auto found = Resolve(st, lpLibFileName);
    if (!found) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    char canon[PATH_MAX];
    // If the path cannot be resolved it is used as it stands, and dlopen reports the failure.
    std::string linuxPath = realpath(found->linuxPath.c_str(), canon) ? std::string(canon) : found->linuxPath;
    // Either flag loads without calling the entry point. A later plain load of the same library
    // then makes that call.
    const bool runEntry = (dwFlags & (DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE)) == 0;

    HMODULE h = nullptr;
    Module *m = nullptr;
    for (auto &[handle, mod] : st.modules) {
        if (mod.linuxPath == linuxPath) {
            h = reinterpret_cast<HMODULE>(handle);
            m = &mod;
            break;
        }
    }
    if (!m) {
        // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a later call;
        // RTLD_LOCAL keeps this library's symbols from satisfying those of libraries loaded later.
        void *dl = dlopen(linuxPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!dl) {
            const char *err = dlerror();
            std::fprintf(stderr, "LoadLibrary: %s\n", err ? err : linuxPath.c_str());
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
        link_map *lm = nullptr;
        dlinfo(dl, RTLD_DI_LINKMAP, &lm);
        uintptr_t id = st.nextHandle;
        st.nextHandle += 0x00010000u;
        h = reinterpret_cast<HMODULE>(id);
        m = &st.modules[id];
        m->cePath = found->cePath;
        m->linuxPath = linuxPath;
        m->dl = dl;
        m->lm = lm;
    }
    ++m->refs;
    if (runEntry && !m->attached) {
        // Set before the call, so an entry point that loads its own library again does not run a
        // second time.
        m->attached = true;
        bool ok = true;
        CallEntry(*m, h, DLL_PROCESS_ATTACH, &ok);
        if (!ok) {
            // The library refused: undo this load.
            m->attached = false;
            // References may remain from earlier loads that skipped the entry point; the library
            // then stays in memory.
            if (--m->refs == 0) Unload(st, h, *m);
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
    }
    return h;
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

// Drops one reference; the last one sends the detach call, whose result is ignored, and unloads.
// Freeing the process module succeeds and does nothing.
BOOL FreeLibrary(HMODULE hLibModule) {
    if (hLibModule == ce::system::detail::ProcessModule()) return TRUE;
    LoaderState &st = L();
    std::lock_guard<std::recursive_mutex> g(st.lock);
    Module *m = FindModule(st, hLibModule);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--m->refs > 0) return TRUE;
    if (m->attached) {
        bool ok = true;
        CallEntry(*m, hLibModule, DLL_PROCESS_DETACH, &ok);
        m = FindModule(st, hLibModule);  // the entry point may have used the loader
        if (!m) return TRUE;
    }
    Unload(st, hLibModule, *m);
    return TRUE;
}

// Compares file names only, ignoring folder and case, and adds no reference. The running program
// is checked first; among loaded modules of one name the lowest handle wins, which is the one
// loaded earliest.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName) return ce::system::detail::ProcessModule();
    std::u16string_view want = FileNamePart(lpModuleName);
    std::u16string withExt;
    if (want.find(u'.') == std::u16string_view::npos) {
        withExt = std::u16string(want) + u".dll";
        want = withExt;
    }
    if (ce::fs::EqualNoCase(want, FileNamePart(ce::CurrentProcessImage()))) return ce::system::detail::ProcessModule();
    LoaderState &st = L();
    std::lock_guard<std::recursive_mutex> g(st.lock);
    for (auto &[handle, mod] : st.modules) {
        if (ce::fs::EqualNoCase(want, FileNamePart(mod.cePath))) return reinterpret_cast<HMODULE>(handle);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddressA(HMODULE hModule, LPCSTR lpProcName) {
    // A small integer in place of the pointer is an ordinal. A null name therefore arrives as
    // ordinal 0 and is refused.
    if (IS_INTRESOURCE(lpProcName)) {
        ULONG_PTR ordinal = reinterpret_cast<ULONG_PTR>(lpProcName);
        if (ordinal == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return Lookup(hModule, nullptr, ordinal);
    }
    return Lookup(hModule, lpProcName, 0);
}

FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName) {
    if (IS_INTRESOURCE(lpProcName)) return GetProcAddressA(hModule, reinterpret_cast<LPCSTR>(lpProcName));
    std::string narrow;
    for (LPCWSTR p = lpProcName; *p; ++p) {
        if (*p >= 0x80) {  // exported names are plain ASCII
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        narrow.push_back(static_cast<char>(*p));
    }
    return Lookup(hModule, narrow.c_str(), 0);
}

// Returns the length without the terminator. A path that does not fit is cut but still terminated:
// 10 characters into a buffer of 10 copies 9, returns 9 and sets the last error.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::u16string path;
    if (!ce::system::detail::ModuleCePath(hModule, &path)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (path.empty()) {
        // The platform itself runs no image.
        if (lpFilename && nSize) lpFilename[0] = 0;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // Has to come before the cut below, where nSize - 1 would wrap for a size of 0.
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    DWORD n = static_cast<DWORD>(path.size());
    if (n >= nSize) {
        n = nSize - 1;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    }
    path.copy(lpFilename, n);
    lpFilename[n] = 0;
    return n;
}

}  // extern "C"

namespace ce::system {

// Only the file name part of ceName counts, in any case. A second registration replaces the first;
// libraries already loaded are not affected.
void RegisterLibrary(std::u16string_view ceName, const std::string &linuxPath) {
    LoaderState &st = L();
    std::lock_guard<std::recursive_mutex> g(st.lock);
    st.registered[Fold(FileNamePart(ceName))] = linuxPath;
}

void UnregisterLibrary(std::u16string_view ceName) {
    LoaderState &st = L();
    std::lock_guard<std::recursive_mutex> g(st.lock);
    st.registered.erase(Fold(FileNamePart(ceName)));
}

// Empty for an unknown handle and also for the process module, which has no entry.
std::string ModuleLinuxPath(HMODULE h) {
    LoaderState &st = L();
    std::lock_guard<std::recursive_mutex> g(st.lock);
    Module *m = FindModule(st, h);
    return m ? m->linuxPath : std::string();
}

// Counts libraries, not references: one loaded twice counts once.
size_t LoadedModuleCount() {
    LoaderState &st = L();
    std::lock_guard<std::recursive_mutex> g(st.lock);
    return st.modules.size();
}

namespace {

// At shutdown the libraries still loaded (programs end without freeing what
// they loaded, as they may) are detached and unloaded, after the devices,
// the USB stack and NDIS have let theirs go and before the registry and the
// file system close: the next boot starts with no library in memory, and no
// library keeps handles of the boot that ended.
void ReleaseLoadedModules() {
    LoaderState &st = L();
    std::lock_guard<std::recursive_mutex> g(st.lock);
    while (!st.modules.empty()) {
        // Starts from the beginning each time, because an entry point may free other modules while
        // it detaches and so invalidate a kept iterator.
        auto it = st.modules.begin();
        // Whatever count the programs left, a single FreeLibrary is now the last one.
        it->second.refs = 1;
        FreeLibrary(reinterpret_cast<HMODULE>(it->first));
    }
}

const ce::kern::BootHookRegistrar g_loaderHook{{25, nullptr, ReleaseLoadedModules}};

}  // namespace

}  // namespace ce::system

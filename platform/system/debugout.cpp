// Debug output sink, zone records and debug checks.
#include "ce/debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ce/internal/modules.h"
#include "ce/platform.h"
#include "ce/registry.h"
#include "ce/text.h"
#include "system_internal.h"

namespace {

// One instance is shared by the whole process. The lock is recursive because a sink is called with
// it held: a sink that calls back into these functions on the same thread re-enters instead of
// deadlocking.
struct DebugState {
    std::recursive_mutex lock;  // serialises sink calls
    ce::system::DebugSink sink;
    bool targetRead = false;
    std::string target;  // "", "stderr", "file:<path>"
    std::FILE *file = nullptr;
    // Not owned: the records live in the modules that registered them. ForgetDbgZonesIn has to
    // drop them before such an image is unmapped, or SetDebugZoneMask would follow dangling
    // pointers.
    std::vector<DBGPARAM *> zones;
};

// Created on first use and not deleted, so output from static destructors at exit still finds a
// live state.
DebugState &D() {
    static DebugState *s = new DebugState;
    return *s;
}

std::atomic<uint64_t> g_debugBreaks{0};

// Switches the plain target; the caller holds the lock. Setting targetRead here means that an
// explicit choice made before the first output keeps CE_DEBUG_OUTPUT from being read at all.
void OpenTarget(DebugState &d, const std::string &target) {
    if (d.file) {
        std::fclose(d.file);
        d.file = nullptr;
    }
    d.target = target;
    d.targetRead = true;
    // The prefix is 5 characters, so "file:/tmp/log" appends to "/tmp/log". If the open fails,
    // file stays null and output is dropped.
    if (target.rfind("file:", 0) == 0) d.file = std::fopen(target.c_str() + 5, "a");
}

// Where plain output goes (null: nowhere). Lock held.
std::FILE *TargetFile(DebugState &d) {
    if (!d.targetRead) {
        const char *env = std::getenv("CE_DEBUG_OUTPUT");
        OpenTarget(d, env ? env : "");
    }
    return d.target == "stderr" ? stderr : d.file;
}

// True when debug output is taken by a sink or written somewhere: text that
// nobody takes is not even formatted.
bool OutputWanted() {
    DebugState &d = D();
    std::lock_guard<std::recursive_mutex> g(d.lock);
    return d.sink || TargetFile(d);
}

// A sink takes precedence: text goes to it or to the target, not to both.
void Emit(std::u16string_view text) {
    DebugState &d = D();
    std::lock_guard<std::recursive_mutex> g(d.lock);
    if (d.sink) {
        d.sink(text);
        return;
    }
    std::FILE *out = TargetFile(d);
    if (!out) return;
    std::string utf8 = ce::text::ToUtf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), out);
    // Flushed per message, so that the text is out even if the process dies right after.
    std::fflush(out);
}

// The record's name, which need not be terminated when it fills all 32 characters.
std::u16string ZoneName(const DBGPARAM *p) {
    size_t n = 0;
    while (n < 32 && p->lpszName[n]) ++n;
    return std::u16string(p->lpszName, n);
}

// Replaces the record's mask with the value of the same name under HKEY_LOCAL_MACHINE\DebugZones.
// A missing value, another type or another size leaves the mask as it was, and so does a call
// before boot.
void ApplyRegistryMask(DBGPARAM *p) {
    if (!ce::IsBooted()) return;
    // The registry calls may change the last error, which the code that registers its zones should
    // not notice.
    DWORD saved = GetLastError();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"DebugZones", 0, 0, &key) == ERROR_SUCCESS) {
        DWORD type = 0, value = 0, size = sizeof value;
        std::u16string name = ZoneName(p);
        if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof value)
            p->ulZoneMask = value;
        RegCloseKey(key);
    }
    SetLastError(saved);
}

}  // namespace

extern "C" {

void OutputDebugStringW(LPCWSTR lpOutputString) {
    if (!lpOutputString) return;
    Emit(lpOutputString);
}

void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
    // Only a shortcut to avoid formatting: the lock is released in between, so Emit looks at the
    // sink and target again.
    if (!lpszFmt || !OutputWanted()) return;
    va_list ap;
    va_start(ap, lpszFmt);
    std::u16string text = ce::text::Format(lpszFmt, ap);
    va_end(ap);
    Emit(text);
}

// Registering the same record twice keeps a single entry but applies the registry mask again.
BOOL RegisterDbgZones(HMODULE, LPDBGPARAM lpdbgparam) {
    if (!lpdbgparam) return FALSE;
    DebugState &d = D();
    {
        std::lock_guard<std::recursive_mutex> g(d.lock);
        bool known = false;
        for (DBGPARAM *p : d.zones) known = known || p == lpdbgparam;
        if (!known) d.zones.push_back(lpdbgparam);
    }
    ApplyRegistryMask(lpdbgparam);
    return TRUE;
}

// Only counts and returns, so a failed check does not stop the program.
void DebugBreak(void) { g_debugBreaks.fetch_add(1, std::memory_order_relaxed); }

void CeDebugCheckFailed(LPCWSTR module, LPCWSTR file, int line) {
    NKDbgPrintfW(u"%s: DEBUGCHK failed in file %s at line %d \r\n", module && *module ? module : u"Unknown", file,
                 line);
    DebugBreak();
}

}  // extern "C"

namespace ce::system {

void SetDebugSink(DebugSink sink) {
    DebugState &d = D();
    std::lock_guard<std::recursive_mutex> g(d.lock);
    d.sink = std::move(sink);
}

void SetDebugOutput(const std::string &target) {
    DebugState &d = D();
    std::lock_guard<std::recursive_mutex> g(d.lock);
    OpenTarget(d, target);
}

// Has its own lock, so reading the texts does not need the sink lock. Where both are taken, the
// sink lock comes first.
struct DebugCapture::Impl {
    mutable std::mutex lock;
    std::vector<std::u16string> texts;
    DebugSink previous;
};

DebugCapture::DebugCapture() : impl_(new Impl) {
    DebugState &d = D();
    std::lock_guard<std::recursive_mutex> g(d.lock);
    impl_->previous = std::move(d.sink);
    Impl *impl = impl_;
    // The raw pointer stays valid because the destructor removes this sink under the state lock
    // before it deletes impl.
    d.sink = [impl](std::u16string_view text) {
        std::lock_guard<std::mutex> g2(impl->lock);
        impl->texts.emplace_back(text);
    };
}

// Puts back the sink found at construction, so nested captures must end in reverse order of their
// creation.
DebugCapture::~DebugCapture() {
    {
        DebugState &d = D();
        std::lock_guard<std::recursive_mutex> g(d.lock);
        d.sink = std::move(impl_->previous);
    }
    delete impl_;
}

std::vector<std::u16string> DebugCapture::Texts() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->texts;
}

std::u16string DebugCapture::All() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    std::u16string all;
    for (const auto &t : impl_->texts) all += t;
    return all;
}

// Counts texts that contain the part, not occurrences: "a-b-c" counts once for "-".
size_t DebugCapture::Count(std::u16string_view part) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    size_t n = 0;
    for (const auto &t : impl_->texts) n += t.find(part) != std::u16string::npos;
    return n;
}

void DebugCapture::Clear() {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->texts.clear();
}

// Sets the mask on each record with this name, ignoring case; false when none matches. The
// registry is left unchanged.
bool SetDebugZoneMask(std::u16string_view moduleName, ULONG mask) {
    DebugState &d = D();
    std::lock_guard<std::recursive_mutex> g(d.lock);
    bool any = false;
    for (DBGPARAM *p : d.zones) {
        if (ce::fs::EqualNoCase(moduleName, ZoneName(p))) {
            p->ulZoneMask = mask;
            any = true;
        }
    }
    return any;
}

namespace detail {

// The range is half open: a record at lo goes, one at hi stays. The loader calls this for each
// loaded segment before dlclose.
void ForgetDbgZonesIn(const void *lo, const void *hi) {
    DebugState &d = D();
    std::lock_guard<std::recursive_mutex> g(d.lock);
    std::erase_if(d.zones, [&](DBGPARAM *p) {
        return reinterpret_cast<uintptr_t>(p) >= reinterpret_cast<uintptr_t>(lo) &&
               reinterpret_cast<uintptr_t>(p) < reinterpret_cast<uintptr_t>(hi);
    });
}

}  // namespace detail

uint64_t DebugBreakCount() { return g_debugBreaks.load(); }
void ResetDebugBreakCount() { g_debugBreaks.store(0); }

}  // namespace ce::system

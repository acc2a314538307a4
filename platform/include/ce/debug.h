// Debug output, debug zones and debug checks.
//
// Output: OutputDebugStringW and NKDbgPrintfW hand each text, as written, to
// the debug sink. Tests capture it with ce::system::SetDebugSink (or the
// DebugCapture helper). Without a sink the text goes where CE_DEBUG_OUTPUT
// (or ce::system::SetDebugOutput) says: "stderr", "file:<path>" (UTF-8,
// appended), or nowhere (the default).
//
// Zones: each module defines its own record
//     DBGPARAM dpCurSettings = {u"Wanbridge", {u"Init", u"Deinit", ...}, 0x0003};
// DEBUGZONE(n) tests bit n of its mask. The record is private to the module
// (hidden visibility), so every driver library has its own. A module that
// defines none still builds: its zones are all off and DEBUGCHK names it
// "Unknown". RegisterDbgZones makes the record known to the platform, which
// then sets its mask from the DWORD value HKEY_LOCAL_MACHINE\DebugZones\<name>
// when there is one, and lets ce::system::SetDebugZoneMask change it.
//
// DEBUGMSG and RETAILMSG both print when their condition holds (the platform
// behaves as a debug build). DEBUGCHK prints
//     "<module>: DEBUGCHK failed in file <file> at line <n> \r\n"
// and calls DebugBreak (counted, never trapping), then carries on.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ce/types.h"

typedef struct _DBGPARAM {
    WCHAR lpszName[32];
    WCHAR rglpszZones[16][32];
    ULONG ulZoneMask;
} DBGPARAM, *LPDBGPARAM;

// The calling module's own zone record (weak: null when the module defines none).
extern "C" __attribute__((weak, visibility("hidden"))) DBGPARAM dpCurSettings;

extern "C" {

CE_API void OutputDebugStringW(LPCWSTR lpOutputString);
CE_API void NKDbgPrintfW(LPCWSTR lpszFmt, ...);
CE_API BOOL RegisterDbgZones(HMODULE hMod, LPDBGPARAM lpdbgparam);
// Counted (ce::system::DebugBreakCount); never traps.
CE_API void DebugBreak(void);
// Prints the DEBUGCHK line for `module` (null: "Unknown") and breaks.
CE_API void CeDebugCheckFailed(LPCWSTR module, LPCWSTR file, int line);

}  // extern "C"

#define OutputDebugString OutputDebugStringW

namespace ce::system::detail {
inline LPCWSTR ModuleZoneName(const DBGPARAM *p) { return p ? p->lpszName : nullptr; }
inline ULONG ModuleZoneMask(const DBGPARAM *p) { return p ? p->ulZoneMask : 0; }
}  // namespace ce::system::detail

#define CE_DBG_WIDEN2(x) u##x
#define CE_DBG_WIDEN(x) CE_DBG_WIDEN2(x)

#define DEBUGZONE(n) ((ce::system::detail::ModuleZoneMask(&dpCurSettings) & (0x00000001u << (n))) != 0)
#define DEBUGMSG(cond, printf_exp) ((void)((cond) ? (NKDbgPrintfW printf_exp), 1 : 0))
#define RETAILMSG(cond, printf_exp) ((void)((cond) ? (NKDbgPrintfW printf_exp), 1 : 0))
#define DEBUGCHK(exp)                                                                                             \
    ((void)((exp) ? 1                                                                                             \
                  : (CeDebugCheckFailed(ce::system::detail::ModuleZoneName(&dpCurSettings), CE_DBG_WIDEN(__FILE__), \
                                        __LINE__),                                                                \
                     0)))
#define DEBUGREGISTER(hMod) RegisterDbgZones((HMODULE)(hMod), &dpCurSettings)
#define ERRORMSG(cond, printf_exp) \
    ((void)((cond) ? (NKDbgPrintfW(u"ERROR: %s line %d: ", CE_DBG_WIDEN(__FILE__), __LINE__), NKDbgPrintfW printf_exp), 1 : 0))

namespace ce::system {

using DebugSink = std::function<void(std::u16string_view)>;
// Replaces the sink (empty: back to the configured output). Calls into the
// sink are serialised; a sink must not write debug output itself.
CE_API void SetDebugSink(DebugSink sink);
// "stderr", "file:<path>" or "" (silent). Read from CE_DEBUG_OUTPUT at first use.
CE_API void SetDebugOutput(const std::string &target);

// Collects the debug output while it lives (installs itself as the sink and
// restores the previous one at the end). Thread-safe.
class CE_API DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;
    // Every text written, in order.
    std::vector<std::u16string> Texts() const;
    // All texts joined.
    std::u16string All() const;
    // Texts that contain `part`.
    size_t Count(std::u16string_view part) const;
    void Clear();

private:
    struct Impl;
    Impl *impl_;
};

// Sets the zone mask of every registered record of that module name.
CE_API bool SetDebugZoneMask(std::u16string_view moduleName, ULONG mask);

// DebugBreak calls so far.
CE_API uint64_t DebugBreakCount();
CE_API void ResetDebugBreakCount();

}  // namespace ce::system

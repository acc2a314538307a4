// Test library for the loader: an entry point that reports its calls, zone
// records of its own, and an ordinal table.
#include <windows.h>

DBGPARAM dpCurSettings = {u"LoadTestA", {u"Init", u"Trace"}, 0x0001};

namespace {
int g_attachCalls = 0;
}

extern "C" CE_API BOOL DllMain(HANDLE hinst, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        ++g_attachCalls;
        RegisterDbgZones(static_cast<HMODULE>(hinst), &dpCurSettings);
        OutputDebugStringW(u"loadtest_a attach\r\n");
    } else if (reason == DLL_PROCESS_DETACH) {
        OutputDebugStringW(u"loadtest_a detach\r\n");
    }
    return TRUE;
}

extern "C" CE_API int LoadTestValue() { return 0xA; }
extern "C" CE_API int LoadTestTwice(int x) { return 2 * x; }
extern "C" CE_API int LoadTestAttachCalls() { return g_attachCalls; }

// Writes one line per zone that is on.
extern "C" CE_API void LoadTestTrace() {
    DEBUGMSG(DEBUGZONE(0), (u"LoadTestA: zone %s on\r\n", u"Init"));
    DEBUGMSG(DEBUGZONE(1), (u"LoadTestA: zone %s on\r\n", u"Trace"));
}

CE_ORDINAL_EXPORTS({10, "LoadTestValue"}, {11, "LoadTestTwice"}, {12, "NotDefinedHere"});

// Test library for the loader: an entry point named DllEntry (declared with
// CE_DLL_ENTRY) beside a DllMain that must not be called.
#include <windows.h>

extern "C" CE_API BOOL DllEntry(HANDLE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) OutputDebugStringW(u"loadtest_entry DllEntry attach\r\n");
    if (reason == DLL_PROCESS_DETACH) OutputDebugStringW(u"loadtest_entry DllEntry detach\r\n");
    return TRUE;
}

extern "C" CE_API BOOL DllMain(HANDLE, DWORD, LPVOID) {
    OutputDebugStringW(u"loadtest_entry DllMain\r\n");
    return FALSE;
}

CE_DLL_ENTRY(DllEntry);

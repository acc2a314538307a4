// Test library for the loader: an entry point that refuses to attach.
#include <windows.h>

extern "C" CE_API BOOL DllMain(HANDLE, DWORD reason, LPVOID) { return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE; }

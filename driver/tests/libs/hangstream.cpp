// Test stream driver whose Init never returns by itself: it waits on a named
// event that nobody sets, standing for a device Init that hangs.
#include <windows.h>

extern "C" CE_API DWORD_PTR HNG_Init(LPCWSTR, LPCVOID) {
    OutputDebugStringW(u"HangStream: Init entered\r\n");
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, u"HangStreamRelease");
    WaitForSingleObject(never, INFINITE);
    CloseHandle(never);
    return 1;
}

extern "C" CE_API BOOL HNG_Deinit(DWORD_PTR) { return TRUE; }

/*
 * Fetches the platform's global memory figures and prints them as one debugger line, taking a null
 * prefix as empty text.
 */
#include "kit/memstatus.h"

#include "ce/debug.h"
#include "ce/memory.h"

void DisplayMemoryStatus(LPCWSTR prefix) {
    MEMORYSTATUS ms{};
    ms.dwLength = sizeof(ms);
    GlobalMemoryStatus(&ms);
    NKDbgPrintfW(u"%s Mem status: TotalPhys: %d, AvailPhys: %d, TotalVirtual: %d, AvailVirtual: %d\r\n",
                 prefix ? prefix : u"", ms.dwTotalPhys, ms.dwAvailPhys, ms.dwTotalVirtual, ms.dwAvailVirtual);
}

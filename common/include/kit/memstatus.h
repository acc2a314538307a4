// The memory-status line the drivers write to the debugger output.
#pragma once

#include "ce/types.h"

// Writes "<prefix> Mem status: TotalPhys: ..., AvailPhys: ..., TotalVirtual:
// ..., AvailVirtual: ...\r\n" with the platform's global memory status. Each
// driver passes its own prefix ("BOOTPIPE DisplayMemoryStatus:", ...).
void DisplayMemoryStatus(LPCWSTR prefix);

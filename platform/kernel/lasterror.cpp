// Per-thread last error.
#include "ce/kernel.h"

namespace {
// Zero until the thread first calls SetLastError; reading it never clears it.
thread_local DWORD t_lastError = 0;
}

extern "C" {
DWORD GetLastError(void) { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }
}

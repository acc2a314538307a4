// Test library for the loader: the same export name as loadtest_a, no entry
// point, no zone record of its own.
#include <windows.h>

extern "C" CE_API int LoadTestValue() { return 0xB; }

// A failed check names the module "Unknown" since it has no zone record.
extern "C" CE_API void LoadTestCheck(int v) { DEBUGCHK(v != 0); }

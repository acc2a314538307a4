// The Windows Mobile shell library ("aygshell.dll", libaygshell.so): the one
// function the kit's programs import from it, by ordinal 9. It prepares the
// shell's extra controls for the calling program; on this platform there is
// nothing to prepare, so it only counts the call (for tests) and succeeds.
#include <windows.h>

#include <atomic>

#include "ce/loader.h"

namespace {
std::atomic<long> gCalls{0};
}

extern "C" CE_API BOOL SHInitExtraControls(void) {
    ++gCalls;
    return TRUE;
}

// How many times the function was called since the library was loaded.
extern "C" CE_API long ShellExtraControlsCalls(void) { return gCalls.load(); }

CE_ORDINAL_EXPORTS({9, "SHInitExtraControls"});

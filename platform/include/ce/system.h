// System services of the emulated platform: memory, the module loader,
// resources, debug output, message boxes and system information.
#pragma once

#include "ce/types.h"
#include "ce/memory.h"
#include "ce/loader.h"
#include "ce/resources.h"
#include "ce/debug.h"
#include "ce/sysinfo.h"

namespace ce::system {

// Puts the system services back to their start state (done at every Boot):
// message boxes, beeps and debug breaks forgotten, responder and debug sink
// removed, emulated memory figures to their defaults. Live blocks, loaded
// libraries and registered resources are kept.
CE_API void ResetForTest();

}  // namespace ce::system

// Start state of the system services: every boot of the device begins with
// no recorded boxes, beeps or breaks, no responder or debug sink, and the
// default memory figures.
#include "ce/internal/object.h"
#include "ce/system.h"

namespace ce::system {

void ResetForTest() {
    ClearMessageBoxes();
    ClearMessageBeeps();
    SetMessageBoxResponder({});
    SetDebugSink({});
    ResetDebugBreakCount();
    SetEmulatedMemory(MemoryConfig{});
}

namespace {
const ce::kern::BootHookRegistrar g_bootHook{{5, [] { ResetForTest(); }, nullptr}};
}  // namespace

}  // namespace ce::system

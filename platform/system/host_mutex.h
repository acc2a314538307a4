// Named mutexes in the "Global\" namespace are device-wide: a second Linux
// process that runs the same device folder sees them too.
#pragma once

#include <string>

#include "ce/types.h"

namespace ce::system {

// Called when a named mutex was just created in this Linux process. For a
// "Global\" name, takes a lock file in the device folder (held with flock,
// so the system releases it when the Linux process ends, however it ends).
// False when another Linux process holds it: the mutex already exists there.
// The lock is released when the emulated process that took it ends or the
// device shuts down.
bool ClaimDeviceWideMutex(const char16_t *name);

// Lock file of a device-wide name under the current device root ("" when the
// name is not device-wide).
CE_API std::string DeviceWideMutexFile(const std::u16string &name);

}  // namespace ce::system

// Links between the system module's sources.
#pragma once

#include <string>
#include <string_view>

#include "ce/types.h"

namespace ce::system::detail {

// Handle of the running program's module (GetModuleHandleW(NULL)).
inline HMODULE ProcessModule() { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x00010000u)); }

// CE path of a module (the running program's image for NULL or the program's
// handle); false for an unknown handle.
bool ModuleCePath(HMODULE h, std::u16string *out);

// File name part of a CE path (after the last '\' or '/').
std::u16string_view FileNamePart(std::u16string_view path);

// Drops the zone records that lie in [lo, hi) (a library being unloaded).
void ForgetDbgZonesIn(const void *lo, const void *hi);

}  // namespace ce::system::detail

// Hooks between the platform's modules (not for the system's code).
#pragma once

#include <string>
#include <string_view>

#include "ce/platform.h"
#include "ce/types.h"

// The registry and the file system run these through boot hooks of their own
// (kern::BootHookRegistrar: file system order 10, registry order 20).
namespace ce::registry {
// At boot: empties the registry and loads the boot's registry file.
void OnBoot(const BootOptions &opts);
// At shutdown: saves the registry to the boot's file (when set) and empties it.
void OnShutdown();
}  // namespace ce::registry

namespace ce::fs {
// At boot: takes the device root (created when missing).
void OnBoot(const BootOptions &opts);
// At shutdown: releases views left mapped and forgets the root.
void OnShutdown();

// Opens a stream device by its name ("COM1:"); returns INVALID_HANDLE_VALUE
// with the last error set when there is no such device.
using DeviceOpenHook = HANDLE (*)(LPCWSTR name, DWORD access, DWORD share);
// Installs the hook (null: device names are not found); returns the one it replaces.
DeviceOpenHook SetDeviceOpenHook(DeviceOpenHook hook);
// True for device names: three or more letters, a number, a colon ("ZEQ5:").
bool IsDeviceName(std::u16string_view name);

// Linux path (UTF-8) of a CE path under the device root, matching existing
// names without regard to case; names not found are kept as given. `*ok` is
// false (and the last error set to ERROR_INVALID_NAME or ERROR_ACCESS_DENIED)
// when the path is malformed or would leave the root.
CE_API std::string MapPath(std::u16string_view cePath, bool *ok);
// CE path ("\Windows\x.txt") of a Linux path under the device root; `*ok`
// false when it lies outside the root.
CE_API std::u16string UnmapPath(const std::string &linuxPath, bool *ok);
// The device root on Linux ("" before boot).
CE_API std::string RootPath();

// Comparison of names as the file system and the registry do it.
char16_t FoldCase(char16_t c);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
// UTF-8 <-> UTF-16; false on malformed input.
bool Utf8ToUtf16(std::string_view in, std::u16string *out);
bool Utf16ToUtf8(std::u16string_view in, std::string *out);
}  // namespace ce::fs

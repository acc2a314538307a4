// The device's registry as the module kit installs it, for the application-
// mode driver: the fixture sim/profiles/registry/wanbridge.reg (registry text
// format, see platform/registry), embedded at build time.
//
// Contents
//   HKLM\Drivers\USB\LoadClients\<vid>_<pid>\Default\Default\Wanbridge
//       Dll = "Wanbridge.dll", for each of the five application product ids.
//   HKLM\Software\Tavrel Inc\USB\<vid>_<pid>\Default\Default     (module key)
//       QMIChannel = 8, DisableQMIChannel = 0, EnableDataBundle = 1,
//       DeviceRemoteWakeup = 1
//     \0 Function "DM", \2 "NMEA", \3 "ATPPP", \8 "PDP"         (interface keys)
//       ClearInEPFeature, ClearOutEPFeature, ClearIntEPFeature, SetLineCoding,
//       SetControlLineState (serial interfaces), InThreadPriority 106,
//       OutThreadPriority 251
//   HKLM\Software\Tavrel Inc\ZQUlvoDM / ZQUlvoNMEA / ZQUlvoATPPP   stream devices
//       Prefix "ZEQ", Dll "Wanbridge.dll", Index 5 / 6 / 4, IClass
//     ZQUlvoATPPP\Unimodem FriendlyName
//   HKLM\Software\Tavrel Inc\ZQUlvoQMI: Prefix "QMI", Dll, Index 1, IClass
//   HKLM\Drivers\BuiltIn\WMP9: the wrapper port WMP9: (Prefix "WMP", Dll,
//       Index 9, Order 32, ZEQIndex 4, GoOnOverSuspend 1, SS_Log 0)
//   HKCU\Software\Tavrel Inc\USB: the general settings (UseNdisConfiguration 1,
//       IdleTimeout 0, ResumeDetectInterval 500, SavePowerInD2 1, ...)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ce/registry.h"

namespace kit::sim {

// The fixture's text, and the path of its source file (for display).
std::string_view WanbridgeRegistryText();
const char *WanbridgeRegistryFile();

// Loads the fixture into the booted device's registry (values of the same
// name are replaced). False when a line could not be read.
bool LoadWanbridgeRegistry();

// Key paths (below HKEY_LOCAL_MACHINE) as the driver builds them for a
// module matched by vendor and product id.
std::u16string ModuleKeyPath(uint16_t vendorId, uint16_t productId);
std::u16string InterfaceKeyPath(uint16_t vendorId, uint16_t productId, uint8_t interfaceNumber);
std::u16string StreamDeviceKeyPath(const std::u16string &function);  // "Software\Tavrel Inc\ZQUlvo<function>"
inline constexpr const char16_t *kWmpKeyPath = u"Drivers\\BuiltIn\\WMP9";  // under HKEY_LOCAL_MACHINE
inline constexpr const char16_t *kZqdKeyPath = u"Drivers\\BuiltIn\\ZQD1";  // under HKEY_LOCAL_MACHINE
inline constexpr const char16_t *kSettingsKeyPath = u"Software\\Tavrel Inc\\USB";  // under HKEY_CURRENT_USER

// Single changes on top of the fixture (tests). Keys are created as needed.
bool SetRegDword(HKEY root, const std::u16string &path, const std::u16string &name, uint32_t value);
bool SetRegString(HKEY root, const std::u16string &path, const std::u16string &name, const std::u16string &value);
bool DeleteRegValue(HKEY root, const std::u16string &path, const std::u16string &name);
// Reads (false when missing or of another type).
bool GetRegDword(HKEY root, const std::u16string &path, const std::u16string &name, uint32_t *value);
bool GetRegString(HKEY root, const std::u16string &path, const std::u16string &name, std::u16string *value);

}  // namespace kit::sim

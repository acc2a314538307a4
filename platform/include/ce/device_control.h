// Control interface of the emulated device manager, power manager and network
// adapter list: used by the launcher, the platform's own layers (USB stack,
// NDIS) and the tests; never by driver or program code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ce/devices.h"

namespace ce::devices {

// One active stream device.
struct DeviceInfo {
    std::u16string name;       // "ZEQ5:"
    std::u16string prefix;     // "ZEQ"
    DWORD index = 0;
    std::u16string key;        // the registry key it was activated from
    std::u16string activeKey;  // "Drivers\Active\NN"
    std::u16string dll;
    HANDLE handle = nullptr;   // ActivateDeviceEx's result
    DWORD openHandles = 0;     // device handles open on it now
};
CE_API std::vector<DeviceInfo> ListDevices();

// Activates the stream devices listed under HKEY_LOCAL_MACHINE\Drivers\BuiltIn
// (each sub-key an ActivateDeviceEx key: Dll, Prefix, Index, ...) in the order
// of their Order values (keys without one last, equal orders by key name),
// skipping keys already active. Runs at the end of every boot; the launcher and
// tests call it again after they installed registry keys. Returns how many
// devices it activated.
CE_API size_t LoadBuiltInDrivers();

// System suspend and resume: PowerDown/PowerUp of the stream devices, device
// power requests to power-managed devices (IClass lists PMCLASS_GENERIC_DEVICE),
// PBT_TRANSITION / PBT_RESUME notifications and the bus hook.
CE_API void SuspendSystem();
CE_API void ResumeSystem();
CE_API bool IsSystemSuspended();

// A bus (the USB host stack) suspends its devices on system suspend and
// resumes them on resume: called with true after the stream devices' PowerDown
// (client drivers go down before their bus) and with false before their
// PowerUp. An empty function removes the hook.
CE_API void SetBusPowerHook(std::function<void(bool suspend)> hook);

// Device notification of a device that is not a stream device (network
// adapters registered by the NDIS layer).
CE_API void AnnounceDevice(const GUID &devClass, const std::u16string &name, bool attached);

// Network adapters listed by GetAdaptersInfo.
struct AdapterInfo {
    std::string name;         // AdapterName
    std::string description;
    std::vector<uint8_t> address;  // MAC (at most 8 bytes)
    DWORD index = 0;          // 0: the platform numbers it
    UINT type = 6;            // MIB_IF_TYPE_ETHERNET
    bool dhcpEnabled = false;
    std::string ipAddress = "0.0.0.0";
    std::string ipMask = "0.0.0.0";
    std::string gateway = "0.0.0.0";
    std::string dhcpServer;
};
// Adds (or replaces, by name) an adapter.
CE_API void AddAdapter(const AdapterInfo &adapter);
CE_API bool RemoveAdapter(const std::string &name);

}  // namespace ce::devices

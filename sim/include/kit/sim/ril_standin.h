// The "RIL1:" stand-in (library "KitRil.dll", sim/ril/ril_standin.cpp): the
// radio interface layer's device, which records the device controls it gets
// (the NMEA port's GPS requests 0x8001, 0x8002, 0x8003) and answers them as
// scripted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "windows.h"

namespace kit::sim {

struct RilCall {
    DWORD code = 0;
    std::vector<uint8_t> in;
    DWORD outLen = 0;
    // 0x8003: the 16-bit mask read through the request's address during the
    // call (readable false when the address did not point at readable memory).
    DWORD maskValue = 0;
    bool maskReadable = false;
};

class RilStandin {
public:
    // Writes the device key (HKLM\Drivers\BuiltIn\RIL: Prefix "RIL", Index 1,
    // Dll "KitRil.dll") and activates it; false when "RIL1:" did not appear.
    bool Install();
    // Deactivates the device (no-op when not installed).
    void Remove();
    ~RilStandin();

    std::vector<RilCall> Calls() const;
    // Answer of `code` from now on: result, last error on FALSE, output bytes.
    void Script(DWORD code, bool result, DWORD error = 0, const std::vector<uint8_t> &out = {});
    void Reset();

    static constexpr const char16_t *kKeyPath = u"Drivers\\BuiltIn\\RIL";

private:
    HMODULE lib_ = nullptr;
    HANDLE device_ = nullptr;
};

}  // namespace kit::sim

// Test side of the "RIL1:" stand-in: installs the device and reads its
// records through the library's exports.
#include "kit/sim/ril_standin.h"

#include "kit/sim/registry_profile.h"

namespace kit::sim {

namespace {

template <class F>
F Export(HMODULE lib, const char16_t *name) {
    // Gives null when the library is not loaded or lacks the export, so callers test the result
    // before calling it.
    return lib ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddressW(lib, name))) : nullptr;
}

}  // namespace

bool RilStandin::Install() {
    // A second Install leaves the active device and its records alone.
    if (device_) return true;
    if (!lib_) lib_ = LoadLibraryW(u"KitRil.dll");
    if (!lib_) return false;
    // The key must be filled before ActivateDeviceEx reads it. Prefix "RIL" with index 1 gives the
    // device name "RIL1:".
    SetRegString(HKEY_LOCAL_MACHINE, kKeyPath, u"Dll", u"KitRil.dll");
    SetRegString(HKEY_LOCAL_MACHINE, kKeyPath, u"Prefix", u"RIL");
    SetRegDword(HKEY_LOCAL_MACHINE, kKeyPath, u"Index", 1);
    device_ = ActivateDeviceEx(kKeyPath, nullptr, 0, nullptr);
    // The library stays loaded across Remove, so calls and scripts of an earlier installation are
    // cleared here.
    Reset();
    return device_ != nullptr;
}

void RilStandin::Remove() {
    if (device_) DeactivateDevice(device_);
    device_ = nullptr;
}

RilStandin::~RilStandin() {
    // The device goes before the library that holds its code.
    Remove();
    if (lib_) FreeLibrary(lib_);
}

std::vector<RilCall> RilStandin::Calls() const {
    std::vector<RilCall> out;
    auto count = Export<DWORD (*)()>(lib_, u"RilSimCallCount");
    auto get = Export<BOOL (*)(DWORD, DWORD *, BYTE *, DWORD, DWORD *, DWORD *, DWORD *, BOOL *)>(lib_, u"RilSimGetCall");
    if (!count || !get) return out;
    const DWORD n = count();
    for (DWORD i = 0; i < n; ++i) {
        RilCall c;
        BYTE in[256];
        DWORD inLen = 0;
        BOOL readable = FALSE;
        // A call that cannot be fetched ends the list, and the calls read so far are returned.
        if (!get(i, &c.code, in, sizeof(in), &inLen, &c.outLen, &c.maskValue, &readable)) break;
        // The reported length can exceed the buffer: of a 300-byte input the first 256 bytes are
        // kept.
        c.in.assign(in, in + (inLen < sizeof(in) ? inLen : sizeof(in)));
        c.maskReadable = readable != FALSE;
        out.push_back(std::move(c));
    }
    return out;
}

void RilStandin::Script(DWORD code, bool result, DWORD error, const std::vector<uint8_t> &out) {
    if (auto f = Export<void (*)(DWORD, BOOL, DWORD, const BYTE *, DWORD)>(lib_, u"RilSimScript"))
        f(code, result ? TRUE : FALSE, error, out.data(), DWORD(out.size()));
}

void RilStandin::Reset() {
    if (auto f = Export<void (*)()>(lib_, u"RilSimReset")) f();
}

}  // namespace kit::sim

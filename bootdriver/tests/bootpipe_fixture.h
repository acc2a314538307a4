// A device with Bootpipe registered for the module's download product ids, a
// firmware store as the carrier applet leaves it, and a simulated module.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ce/usb_bus.h"
#include "device_fixture.h"
#include "kit/device_ids.h"
#include "kit/sim/download_mode.h"
#include "kit/sim/profiles.h"
#include "windows.h"

namespace bootpipe_test {

using kit::ids::DeviceType;
using kit::sim::DownloadModePersonality;
using kit::sim::DownloadOptions;
using kit::sim::DownloadRule;
using kit::sim::SimDevice;
namespace dl = kit::sim::dl;
using V = std::vector<uint8_t>;

// Deterministic sample bytes (all values occur, 0x7E and 0x7D included).
inline std::vector<uint8_t> SampleImage(size_t size, uint32_t seed) {
    // Unsigned arithmetic wraps modulo 2^32, so the same size and seed give the same bytes on
    // every run.
    std::vector<uint8_t> v(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of this kind of generator repeat after short
        // periods.
        b = uint8_t(x >> 24);
    }
    return v;
}

// Holds what MakeImageSet wrote, for comparison with what the module received. A vector stays
// empty when its image was left out.
struct Store {
    std::vector<uint8_t> amss, apps, uqcn;
};

// A test puts images and registry values in place, calls Plug, then reads the outcome from the
// personality, the log or the named events. The order matters because the image lookup runs during
// the attach.
class BootpipeTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        capture_ = std::make_unique<ce::system::DebugCapture>();
        // The 9x00-based types report the older id in download mode and the other types the
        // current one, so both are needed for Plug to reach the driver with any DeviceType.
        for (uint16_t pid : {kit::ids::kDownloadProduct, kit::ids::kOlderDownloadProduct})
            ASSERT_TRUE(ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(kit::ids::kVendorId, pid), u"Bootpipe",
                                                      u"Bootpipe.dll"));
    }
    void TearDown() override {
        // Modules leave the bus and the simulator comes to rest before the extra driver reference
        // is dropped. The capture ends after that, so output from the unload can still reach it.
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        if (keep_) FreeLibrary(keep_);
        capture_.reset();
        DeviceTest::TearDown();
    }

    // Keeps the driver loaded between modules (module-wide values live on).
    void KeepDriverLoaded() {
        // This adds one reference to the library, so a detach cannot unload it. Call it at most
        // once per test, as TearDown frees one reference.
        keep_ = LoadLibraryW(u"Bootpipe.dll");
        ASSERT_NE(keep_, nullptr);
    }

    void WriteFile(const std::string &cePath, const std::vector<uint8_t> &bytes) {
        std::string host = HostPath(cePath);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        // An existing file is truncated, and empty `bytes` give a file of length zero. The
        // temporary stream closes at the end of the statement, so the data is written out before a
        // module is plugged.
        std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }

    // A value of any type under the shared download key.
    void SetRegValue(LPCWSTR name, DWORD type, const void *data, DWORD cb) {
        HKEY k;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(k, name, 0, type, static_cast<const BYTE *>(data), cb);
        RegCloseKey(k);
    }
    void SetRegString(LPCWSTR name, const std::u16string &value, DWORD cb = 0, DWORD type = REG_SZ) {
        // With `cb` 0 the terminator is counted: `\Windows` has 8 characters, giving (8 + 1) * 2 =
        // 18 bytes. A non-zero `cb` is stored as given, which lets a test leave the terminator
        // out.
        if (!cb) cb = DWORD((value.size() + 1) * sizeof(WCHAR));
        SetRegValue(name, type, value.c_str(), cb);
    }
    void SetRegDword(LPCWSTR name, DWORD v) { SetRegValue(name, REG_DWORD, &v, sizeof(v)); }

    // The carrier applet's hand-over: FirmwareLocation and CarrierIndex.
    void SelectCarrier(const std::u16string &location, DWORD index) {
        SetRegString(u"FirmwareLocation", location);
        SetRegDword(u"CarrierIndex", index);
    }

    // An image set "<folder>\<index>\*.mbn" with sample images of the given sizes (0: file left out).
    Store MakeImageSet(const std::string &folder, const std::string &set, size_t amss, size_t apps, size_t uqcn,
                       const char *sep = "\\") {
        Store s;
        auto put = [&](const char *name, size_t size, uint32_t seed, std::vector<uint8_t> &out) {
            // Size 0 writes nothing, but it does not delete a file left by an earlier set.
            if (!size) return;
            // The length of the set name shifts the seed: amss.mbn uses 2 in set "2" and 5 in
            // "UMTS", so equal sizes still give different bytes.
            out = SampleImage(size, seed + uint32_t(set.size()));
            WriteFile(folder + "\\" + set + sep + name, out);
        };
        put("amss.mbn", amss, 1, s.amss);
        put("apps.mbn", apps, 2, s.apps);
        put("uqcn.mbn", uqcn, 3, s.uqcn);
        return s;
    }

    // The caller keeps its own pointer to the personality to read counts and images later. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    std::shared_ptr<SimDevice> Plug(DeviceType type, std::shared_ptr<DownloadModePersonality> p) {
        auto dev = kit::sim::MakeDownloadModule(type, std::move(p));
        EXPECT_TRUE(ce::usb::Plug(dev));
        EXPECT_TRUE(ce::usb::WaitAttached(dev, 60000));
        return dev;
    }

    // Polls (virtual time) until `pred` holds; false after `ms`.
    static bool WaitFor(const std::function<bool()> &pred, DWORD ms = 120000) {
        DWORD start = GetTickCount();
        while (!pred()) {
            // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
            // is 32 ms.
            if (GetTickCount() - start > ms) return false;
            Sleep(5);
        }
        return true;
    }
    // Waits until the module left the bus and the driver has handled it.
    static bool WaitGone(const std::shared_ptr<SimDevice> &dev, DWORD ms = 120000) {
        // Both waits get the full `ms`, so the call can take up to about twice that long.
        return WaitFor([&] { return !dev->OnBus(); }, ms) && ce::usb::WaitDetached(dev, ms);
    }

    size_t Logged(std::u16string_view text) const { return capture_->Count(text); }
    std::u16string Log() const { return capture_->All(); }

    static bool EventExists(LPCWSTR name) {
        HANDLE h = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
        if (!h) return false;
        // Closing at once matters, since an open handle would itself keep the event alive.
        CloseHandle(h);
        return true;
    }
    static bool EventSet(LPCWSTR name) {
        HANDLE h = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
        if (!h) return false;
        // A zero timeout polls without blocking. On an auto-reset event, a successful wait would
        // also clear the signal.
        bool set = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
        CloseHandle(h);
        return set;
    }

    // OUT transfers the module received, in order.
    static std::vector<std::vector<uint8_t>> Outs(const SimDevice &dev) {
        std::vector<std::vector<uint8_t>> out;
        for (auto &r : dev.Records())
            if (r.kind == kit::sim::Record::Out) out.push_back(r.data);
        return out;
    }

    std::unique_ptr<ce::system::DebugCapture> capture_;
    HMODULE keep_ = nullptr;
};

inline std::vector<uint8_t> Bytes(std::initializer_list<int> l) {
    std::vector<uint8_t> v;
    for (int x : l) v.push_back(uint8_t(x));
    return v;
}

}  // namespace bootpipe_test

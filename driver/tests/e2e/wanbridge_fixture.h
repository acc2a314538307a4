// A device with the registry the module kit installs (Wanbridge registered
// for the five application product ids, the module and interface keys, the
// stream-device keys, the general settings) and a simulated module in
// application mode.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "ce/debug.h"
#include "ce/device_control.h"
#include "ce/platform.h"
#include "ce/usb_bus.h"
#include "device_fixture.h"
#include "kit/device_ids.h"
#include "kit/sim/app_mode.h"
#include "kit/sim/profiles.h"
#include "kit/sim/registry_profile.h"
#include "windows.h"

namespace wanbridge_e2e {

using kit::ids::DeviceType;
using kit::sim::AppModePersonality;
using kit::sim::SimDevice;
namespace qmi = kit::sim::qmi;

// A platform thread waiting up to 120 s for an event, as the modem API
// library and the applications wait for the driver's named events.
class EventWaiter {
public:
    explicit EventWaiter(HANDLE ev) : ev_(ev) {
        thread_ = CreateThread(
            nullptr, 0,
            [](LPVOID self) -> DWORD {
                auto *w = static_cast<EventWaiter *>(self);
                w->result_ = WaitForSingleObject(w->ev_, 120000);
                return 0;
            },
            this, 0, nullptr);
    }
    ~EventWaiter() { Ended(120000); }
    // Whether the thread ended within `ms`.
    bool Ended(DWORD ms = 120000) {
        if (!thread_) return true;
        if (WaitForSingleObject(thread_, ms) != WAIT_OBJECT_0) return false;
        CloseHandle(thread_);
        thread_ = nullptr;
        return true;
    }
    // The wait's result once the thread ended.
    DWORD Result() const { return result_; }

private:
    HANDLE ev_;
    HANDLE thread_ = nullptr;
    std::atomic<DWORD> result_{0};
};

class WanbridgeTest : public ce::testing::DeviceTest {
protected:
    void Configure(ce::BootOptions &o) override { o.platformType = platformType_; }
    void SetUp() override {
        DeviceTest::SetUp();
        capture_ = std::make_unique<ce::system::DebugCapture>();
        ASSERT_TRUE(kit::sim::LoadWanbridgeRegistry());
        handlesAtStart_ = ce::GetCounters().openHandles;
    }
    void TearDown() override {
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        if (keep_) FreeLibrary(keep_);
        capture_.reset();
        DeviceTest::TearDown();
    }

    // Keeps the driver loaded between modules (its module-wide values live on).
    void KeepDriverLoaded() {
        keep_ = LoadLibraryW(u"Wanbridge.dll");
        ASSERT_NE(keep_, nullptr);
    }

    std::shared_ptr<SimDevice> Plug(DeviceType type = DeviceType::T9x15,
                                    std::shared_ptr<AppModePersonality> p = nullptr) {
        pers_ = p ? p : std::make_shared<AppModePersonality>();
        auto dev = kit::sim::MakeAppModule(type, pers_);
        EXPECT_TRUE(ce::usb::Plug(dev));
        EXPECT_TRUE(ce::usb::WaitAttached(dev, 120000));
        return dev;
    }
    // Plugs and waits for the attach thread to finish.
    std::shared_ptr<SimDevice> PlugAndWait(DeviceType type = DeviceType::T9x15,
                                           std::shared_ptr<AppModePersonality> p = nullptr) {
        auto dev = Plug(type, p);
        EXPECT_TRUE(WaitFor([&] { return Logged(u"USBDeviceAttachThread: exit") > 0; }));
        return dev;
    }
    void Unplug(const std::shared_ptr<SimDevice> &dev) {
        ce::usb::Unplug(dev);
        EXPECT_TRUE(ce::usb::WaitDetached(dev, 120000));
    }

    // What a stream device gives in `ms` of reads.
    static std::string ReadFor(HANDLE h, DWORD ms) {
        std::string got;
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < ms) {
            char buf[256];
            DWORD n = 0;
            if (!ReadFile(h, buf, sizeof(buf), &n, nullptr)) break;
            got.append(buf, n);
        }
        return got;
    }
    static bool WaitFor(const std::function<bool()> &pred, DWORD ms = 180000) {
        DWORD start = GetTickCount();
        while (!pred()) {
            if (GetTickCount() - start > ms) return false;
            Sleep(5);
        }
        return true;
    }

    size_t Logged(std::u16string_view text) const { return capture_->Count(text); }
    std::u16string Log() const { return capture_->All(); }
    // The tracked bytes the removal reported last (-1: no removal logged).
    long RemovalCounter() const {
        std::u16string all = Log();
        const std::u16string key = u"gMemoryCounter = ";
        size_t at = all.rfind(u"Device Removed @");
        if (at == std::u16string::npos) return -1;
        at = all.find(key, at);
        if (at == std::u16string::npos) return -1;
        long v = 0;
        for (size_t i = at + key.size(); i < all.size() && all[i] >= u'0' && all[i] <= u'9'; ++i) v = v * 10 + (all[i] - u'0');
        return v;
    }

    static bool EventSet(LPCWSTR name) {
        HANDLE h = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
        if (!h) return false;
        bool set = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
        CloseHandle(h);
        return set;
    }
    static bool EventExists(LPCWSTR name) {
        HANDLE h = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
        if (h) CloseHandle(h);
        return h != nullptr;
    }
    static std::u16string CuString(const std::u16string &path, const std::u16string &name) {
        std::u16string v;
        if (!kit::sim::GetRegString(HKEY_CURRENT_USER, path, name, &v)) return u"<none>";
        return v;
    }
    static std::u16string ModuleKey(DeviceType t = DeviceType::T9x15) {
        return kit::sim::ModuleKeyPath(kit::ids::kVendorId, kit::ids::ProductOf(t, kit::ids::Mode::Application));
    }
    static std::u16string InterfaceKey(uint8_t n, DeviceType t = DeviceType::T9x15) {
        return kit::sim::InterfaceKeyPath(kit::ids::kVendorId, kit::ids::ProductOf(t, kit::ids::Mode::Application), n);
    }

    std::string platformType_ = "Windows CE";
    std::unique_ptr<ce::system::DebugCapture> capture_;
    std::shared_ptr<AppModePersonality> pers_;
    HMODULE keep_ = nullptr;
    uint64_t handlesAtStart_ = 0;
};

}  // namespace wanbridge_e2e

// The library stand-in on its own path: "UlvoApi.dll" -> Wanbridge's QMI
// client device "QMI1:" -> the USB control pipe -> the simulated module's
// vendor service, with a module in application mode plugged into the
// platform's USB host stack and the driver attached.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "ce/debug.h"
#include "ce/kernel.h"
#include "ce/loader.h"
#include "ce/platform.h"
#include "ce/usb_bus.h"
#include "device_fixture.h"
#include "kit/device_ids.h"
#include "kit/sim/app_mode.h"
#include "kit/sim/profiles.h"
#include "kit/sim/registry_profile.h"
#include "kit/sim/ulvo_module.h"

namespace kit::sim::ulvo {
namespace {

struct Heard {
    HANDLE event = nullptr;
    std::atomic<ULONG> power{0}, removal{0}, reentered{0xFFFFFFFF};
    std::atomic<DWORD> thread{0};
    HMODULE lib = nullptr;
};
Heard *g_heard = nullptr;

void PowerHandler(ULONG mode) {
    g_heard->power = mode;
    g_heard->thread = GetCurrentThreadId();
    SetEvent(g_heard->event);
}

void RemovalHandler(ULONG code) {
    g_heard->removal = code;
    // The removal handler may call the library again from the library's thread.
    auto get = reinterpret_cast<ULONG (*)(ULONG *)>(reinterpret_cast<void (*)()>(GetProcAddressA(g_heard->lib, "GetRfSarState")));
    ULONG sar = 0;
    g_heard->reentered = get(&sar);
    SetEvent(g_heard->event);
}

class UlvoQmi1Test : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        capture_ = std::make_unique<ce::system::DebugCapture>();
        ASSERT_TRUE(kit::sim::LoadWanbridgeRegistry());
        heard_.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        g_heard = &heard_;
    }
    void TearDown() override {
        if (api_) FreeLibrary(api_);
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        if (module_) module_->WaitActions();
        g_heard = nullptr;
        CloseHandle(heard_.event);
        capture_.reset();
        DeviceTest::TearDown();
    }
    // A module with the vendor service, plugged and attached by the driver.
    void Plug() {
        pers_ = std::make_shared<AppModePersonality>();
        module_ = UlvoModule::Install(pers_->QmiPtr());
        dev_ = kit::sim::MakeAppModule(kit::ids::DeviceType::T9x15, pers_);
        ASSERT_TRUE(ce::usb::Plug(dev_));
        ASSERT_TRUE(ce::usb::WaitAttached(dev_, 120000));
        DWORD start = GetTickCount();
        while (capture_->Count(u"USBDeviceAttachThread: exit") == 0) {
            ASSERT_LT(GetTickCount() - start, 180000u);
            Sleep(5);
        }
        api_ = LoadLibraryW(u"UlvoApi.dll");
        ASSERT_NE(api_, nullptr);
        heard_.lib = api_;
    }
    template <class F>
    F Fn(const char *name) {
        auto p = GetProcAddressA(api_, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
    }

    std::unique_ptr<ce::system::DebugCapture> capture_;
    std::shared_ptr<AppModePersonality> pers_;
    std::shared_ptr<SimDevice> dev_;
    std::shared_ptr<UlvoModule> module_;
    HMODULE api_ = nullptr;
    Heard heard_;
};

TEST_F(UlvoQmi1Test, CallsIndicationsAndReconnectThroughTheDriver) {
    Plug();
    auto connect = Fn<ULONG (*)()>("DUZAZOConnect");
    ASSERT_EQ(connect(), 0u);
    // A plain call: the answer comes back through the driver.
    module_->With([](UlvoState &s) { s.rfSar = 3; });
    ULONG sar = 0;
    EXPECT_EQ(Fn<ULONG (*)(ULONG *)>("GetRfSarState")(&sar), 0u);
    EXPECT_EQ(sar, 3u);
    EXPECT_EQ(module_->CountCalls(215, kLibApi), 1u);
    // Inputs and outputs larger than one message travel in parts (staged and fetched).
    std::vector<uint8_t> entry = {1};
    for (int i = 0; i < 16; ++i) entry.push_back(uint8_t(i));
    entry.push_back(255);
    entry.insert(entry.end(), 255, 'B');
    module_->With([](UlvoState &s) {
        s.maxImages[0] = s.maxImages[1] = 60;
        for (int i = 0; i < 40; ++i) {
            StoredImage im;
            im.type = uint8_t(i % 2);
            im.slot = uint8_t(i);
            im.id.fill(uint8_t(i));
            im.build = std::string(50, char('A' + i % 26));
            s.images.push_back(im);
        }
    });
    ULONG size = 3072;
    std::vector<uint8_t> list(3072, 0);
    EXPECT_EQ(Fn<ULONG (*)(ULONG *, BYTE *)>("GetStoredImages")(&size, list.data()), 0u);
    EXPECT_EQ(size, 1u + 2 * 4 + 40 * (19 + 50));
    std::vector<uint8_t> big(3000, 0x5A);  // a request of two parts and a tail
    EXPECT_EQ(Fn<ULONG (*)(ULONG, const BYTE *)>("DeleteStoredImage")(ULONG(big.size()), big.data()), 1070u);
    EXPECT_EQ(module_->Calls().back().args[1].bytes, big);
    // An indication: the module's power change reaches the handler on the library's thread.
    EXPECT_EQ(Fn<ULONG (*)(void (*)(ULONG))>("SetPowerCallback")(PowerHandler), 0u);
    EXPECT_EQ(Fn<ULONG (*)(ULONG)>("SetPower")(1), 0u);
    ASSERT_EQ(WaitForSingleObject(heard_.event, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(heard_.power, 1u);
    EXPECT_NE(heard_.thread, GetCurrentThreadId());
    // Disconnected, the module leaves the bus and comes back; the library connects again.
    EXPECT_EQ(Fn<ULONG (*)()>("DUZAZODisconnect")(), 0u);
    ce::usb::Unplug(dev_);
    ASSERT_TRUE(ce::usb::WaitDetached(dev_, 120000));
    EXPECT_EQ(connect(), kStatusNotConnected);  // no QMI1: without the module
    ASSERT_TRUE(ce::usb::Plug(dev_));
    ASSERT_TRUE(ce::usb::WaitAttached(dev_, 120000));
    DWORD start = GetTickCount();
    while (capture_->Count(u"USBDeviceAttachThread: exit") < 2) {
        ASSERT_LT(GetTickCount() - start, 180000u);
        Sleep(5);
    }
    EXPECT_EQ(connect(), 0u);
    EXPECT_EQ(Fn<ULONG (*)(ULONG *)>("GetRfSarState")(&sar), 0u);
    EXPECT_EQ(Fn<ULONG (*)()>("DUZAZODisconnect")(), 0u);
}

// The module leaves the bus while the library is connected: the removal
// handler hears it on the library's thread and may call the library. The
// driver keeps the QMI channel's locks until QMI1: is deactivated, so the
// close of a handle still open never enters a deleted lock.
TEST_F(UlvoQmi1Test, RemovalWhileConnectedReachesTheRemovalHandler) {
    Plug();
    auto connect = Fn<ULONG (*)()>("DUZAZOConnect");
    ASSERT_EQ(connect(), 0u);
    EXPECT_EQ(Fn<ULONG (*)(void (*)(ULONG))>("ZeqSetDeviceRemovalCallback")(RemovalHandler), 0u);
    Sleep(200);  // the library's reader back in its wait for the next event
    ce::usb::Unplug(dev_);
    ASSERT_TRUE(ce::usb::WaitDetached(dev_, 120000));
    ASSERT_EQ(WaitForSingleObject(heard_.event, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(heard_.removal, kRemovalCode);
    EXPECT_TRUE(heard_.reentered == kStatusDeviceGone || heard_.reentered == kStatusNotConnected) << heard_.reentered;
    EXPECT_EQ(connect(), kStatusNotConnected);
}

}  // namespace
}  // namespace kit::sim::ulvo

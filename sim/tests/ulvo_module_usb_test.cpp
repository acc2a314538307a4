// The vendor service on a module on the bus: reset and the switch to
// boot-and-hold leave the bus and come back (application mode after a reset,
// download mode after the switch). The calls take the direct path to the
// module's QMI side.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "ce/kernel.h"
#include "kit/sim/ulvo_module.h"

namespace kit::sim::ulvo {
namespace {

class UlvoOnBusTest : public kit::sim::testing::AppModuleTest {
protected:
    void TearDown() override {
        if (api_) FreeLibrary(api_);
        if (module_) module_->WaitActions();
        if (link_) link_->Quiesce();
        AppModuleTest::TearDown();
    }
    void Start(kit::ids::DeviceType type) {
        auto dev = Plug(type);
        module_ = UlvoModule::Install(pers_->QmiPtr());
        module_->AttachDevice(dev, type);
        link_ = DirectLink::Attach(pers_->QmiPtr());
        api_ = LoadLibraryW(u"UlvoApi.dll");
        ASSERT_NE(api_, nullptr);
        ASSERT_TRUE(link_->UseFor(api_));
        auto connect = reinterpret_cast<ULONG (*)()>(reinterpret_cast<void (*)()>(GetProcAddressA(api_, "DUZAZOConnect")));
        ASSERT_EQ(connect(), 0u);
    }
    ULONG Call0(const char *name) {
        auto fn = reinterpret_cast<ULONG (*)()>(reinterpret_cast<void (*)()>(GetProcAddressA(api_, name)));
        return fn();
    }
    std::shared_ptr<UlvoModule> module_;
    std::shared_ptr<DirectLink> link_;
    HMODULE api_ = nullptr;
};

TEST_F(UlvoOnBusTest, ResetComesBackInApplicationModeAndBootSwitchInDownloadMode) {
    const auto type = kit::ids::DeviceType::T9x15;
    Start(type);
    EXPECT_EQ(Call0("ResetDevice"), 0u);
    module_->WaitActions();
    Sleep(2000);
    EXPECT_TRUE(dev_->OnBus());
    EXPECT_EQ(dev_->CurrentDescriptors().productId, kit::ids::ProductOf(type, kit::ids::Mode::Application));
    // The module came back from power-on: the old client id is gone (QMI error 0x22).
    EXPECT_EQ(Call0("SetBARMode"), 1034u);
    Call0("DUZAZODisconnect");
    ASSERT_EQ(Call0("DUZAZOConnect"), 0u);
    EXPECT_EQ(Call0("SwitchModemToBootMode"), 0u);
    module_->WaitActions();
    Sleep(2000);
    EXPECT_TRUE(dev_->OnBus());
    EXPECT_EQ(dev_->CurrentDescriptors().productId, kit::ids::ProductOf(type, kit::ids::Mode::Download));
    EXPECT_EQ(module_->State().resets, 1u);
    EXPECT_EQ(module_->State().bootSwitches, 1u);
}

}  // namespace
}  // namespace kit::sim::ulvo

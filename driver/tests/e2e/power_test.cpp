// Selective suspend and system suspend end to end: the driver loaded by the
// USB host stack against the simulated module, the AT port's data through
// the data threads while the module is suspended and resumed.
#include <cstring>

#include "ce/device_control.h"
#include "kit/sim/app_serial.h"
#include "wanbridge_fixture.h"

namespace wanbridge_e2e {
namespace {

using kit::sim::AppPort;
using kit::sim::AtFunction;

class PowerE2eTest : public WanbridgeTest {
protected:
    std::shared_ptr<SimDevice> PlugAt(DWORD idleMs) {
        EXPECT_TRUE(kit::sim::SetRegDword(HKEY_CURRENT_USER, u"Software\\Tavrel Inc\\USB", u"IdleTimeout", idleMs));
        at_ = std::make_shared<AtFunction>();
        auto p = std::make_shared<AppModePersonality>();
        p->SetFunction(3, at_);
        return PlugAndWait(DeviceType::T9x15, p);
    }
    HANDLE OpenAt() {
        HANDLE h = CreateFileW(u"ZEQ4:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        return h;
    }
    std::shared_ptr<AtFunction> at_;
};

TEST_F(PowerE2eTest, AnIdleModuleIsSuspendedAndAnOpenAndWriteBringItBack) {
    auto dev = PlugAt(3000);
    ASSERT_TRUE(WaitFor([&] { return dev->Suspended(); }, 20000));
    HANDLE h = OpenAt();
    EXPECT_FALSE(dev->Suspended());
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "AT\r", 3, &n, nullptr));
    // Within the IN thread's resume-detect pause.
    EXPECT_EQ(ReadFor(h, 2000), "AT\r\r\nOK\r\n");
    // Idle again: suspended again, and a write after that still goes through.
    ASSERT_TRUE(WaitFor([&] { return dev->Suspended(); }, 20000));
    ASSERT_TRUE(WriteFile(h, "AT\r", 3, &n, nullptr));
    EXPECT_EQ(ReadFor(h, 2000), "AT\r\r\nOK\r\n");
    CloseHandle(h);
    Unplug(dev);
}

TEST_F(PowerE2eTest, SystemSuspendHoldsTheModulesDataUntilTheResume) {
    auto dev = PlugAt(0);
    HANDLE h = OpenAt();
    ce::devices::SuspendSystem();
    EXPECT_TRUE(ce::usb::BusSuspended());
    EXPECT_TRUE(dev->BusSuspended());
    pers_->SendData(3, {'R', 'I', 'N', 'G', '\r', '\n'});
    Sleep(2000);
    EXPECT_EQ(dev->QueuedInBytes(0x83), 6u);  // held on the suspended bus
    ce::devices::ResumeSystem();
    EXPECT_FALSE(dev->BusSuspended());
    EXPECT_EQ(ReadFor(h, 3000), "RING\r\n");
    CloseHandle(h);
    Unplug(dev);
}

TEST_F(PowerE2eTest, RemoteWakeupFromSystemSuspendWakesThePlatformUnattended) {
    auto dev = PlugAt(0);
    HANDLE h = OpenAt();
    dev->SetRemoteWakeup(true);
    ce::devices::SuspendSystem();
    ASSERT_TRUE(ce::devices::IsSystemSuspended());
    pers_->SendData(3, {'R', 'I', 'N', 'G', '\r', '\n'});
    auto state = [] {
        WCHAR name[32] = {};
        DWORD flags = 0;
        GetSystemPowerState(name, 32, &flags);
        return std::u16string(name);
    };
    // Resumed, and then in the unattended state.
    ASSERT_TRUE(WaitFor([&] { return !ce::devices::IsSystemSuspended() && state() == u"unattended"; }, 5000));
    EXPECT_FALSE(dev->BusSuspended());
    EXPECT_EQ(ReadFor(h, 3000), "RING\r\n");
    CloseHandle(h);
    Unplug(dev);
}

}  // namespace
}  // namespace wanbridge_e2e

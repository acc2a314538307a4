/*
 * Puts a simulated module on the bus for as long as the object lives. The constructor builds it,
 * plugs it and polls for QMI1:, recording in ready_ whether the port opened; the destructor takes
 * it off again.
 */
#include "ulvo_app_module.h"

#include <cstdio>

#include "ce/usb_bus.h"
#include "kit/sim/app_mode.h"
#include "kit/sim/app_serial.h"
#include "kit/sim/profiles.h"
#include "kit/sim/registry_profile.h"
#include "windows.h"

namespace launcher {

UlvoAppModule::UlvoAppModule() {
    if (!kit::sim::LoadWanbridgeRegistry())
        std::fprintf(stderr, "celaunch: the registry profile %s did not load whole\n", kit::sim::WanbridgeRegistryFile());
    auto personality = std::make_shared<kit::sim::AppModePersonality>();
    personality->SetFunction(3, std::make_shared<kit::sim::AtFunction>());
    personality->SetFunction(2, std::make_shared<kit::sim::NmeaFunction>());
    // Done before the plug, so the service is in place when the bus first sees the module.
    ulvo_ = kit::sim::ulvo::UlvoModule::Install(personality->QmiPtr());
    device_ = kit::sim::MakeAppModule(kit::ids::DeviceType::T9x15, personality);
    std::printf("plugging a 9x15 module in application mode\n");
    ce::usb::Plug(device_);
    ce::usb::WaitAttached(device_, 30000);
    // Wanbridge makes QMI1:, through which the library reaches the module.
    const DWORD start = GetTickCount();
    HANDLE probe = INVALID_HANDLE_VALUE;
    while (GetTickCount() - start < 30000) {
        // Opening fails until the port exists, so it is tried every 100 ms for about 30 s.
        probe = CreateFileW(u"QMI1:", GENERIC_READ | GENERIC_WRITE, 0x00400000, nullptr, OPEN_EXISTING, 0, nullptr);
        if (probe != INVALID_HANDLE_VALUE) break;
        Sleep(100);
    }
    if (probe == INVALID_HANDLE_VALUE) {
        std::puts("QMI1: did not appear");
    } else {
        CloseHandle(probe);
        ready_ = true;
        std::puts("QMI1: ready");
    }
}

UlvoAppModule::~UlvoAppModule() {
    // device_ is released only after this body, so it outlives the wait for detaching.
    ce::usb::Unplug(device_);
    ce::usb::WaitDetached(device_, 30000);
}

}  // namespace launcher

#include "plug_demo.h"

#include "launcher_common.h"
#include "wanbridge_view.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "ce/device_control.h"
#include "ce/usb_bus.h"
#include "kit/device_ids.h"
#include "kit/sim/app_mode.h"
#include "kit/sim/download_mode.h"
#include "kit/sim/profiles.h"
#include "kit/sim/registry_profile.h"
#include "windows.h"

namespace launcher {

namespace {

void ShowDevices(const char *when) {
    auto devices = ce::devices::ListDevices();
    std::printf("stream devices %s: %zu\n", when, devices.size());
    for (auto &d : devices)
        std::printf("  %s  %s (%s)\n", Narrow(d.name).c_str(), Narrow(d.dll).c_str(), Narrow(d.activeKey).c_str());
}

}  // namespace

int RunPlug(const std::string &spec) {
    std::string typeName = spec, modeName = "app";
    if (auto colon = spec.find(':'); colon != std::string::npos) {
        typeName = spec.substr(0, colon);
        modeName = spec.substr(colon + 1);
    }
    const kit::ids::TypeIds *ids = nullptr;
    for (const auto &t : kit::ids::kTypes)
        if (typeName == t.name) ids = &t;
    if (!ids || (modeName != "app" && modeName != "download")) {
        std::fprintf(stderr, "celaunch: --plug wants TYPE[:app|download], TYPE one of 9x00 9x15 9x25 9x30 u3k u5k\n");
        return 2;
    }
    const bool download = modeName == "download";
    RegisterBootpipe();

    std::mutex outLock;
    ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) {
        std::lock_guard lk(outLock);
        PrintBusEvent(e);
    });

    ShowDevices("before plug");
    auto mode = download ? kit::ids::Mode::Download : kit::ids::Mode::Application;
    if (!download && !kit::sim::LoadWanbridgeRegistry())
        std::fprintf(stderr, "celaunch: the registry profile %s did not load whole\n", kit::sim::WanbridgeRegistryFile());
    auto dev = download ? kit::sim::MakeDownloadModule(ids->type, std::make_shared<kit::sim::DownloadModePersonality>())
                        : kit::sim::MakeAppModule(ids->type);
    std::printf("plugging a %s module in %s mode (%04X:%04X)\n", ids->name, download ? "download" : "application",
                kit::ids::kVendorId, kit::ids::ProductOf(ids->type, mode));
    std::unique_ptr<WanbridgeView> view;
    if (!download) view = std::make_unique<WanbridgeView>();
    ce::usb::Plug(dev);
    ce::usb::WaitAttached(dev, 30000);
    if (view) {
        if (!view->WaitAttached()) std::printf("the driver did not finish its attach\n");
        view->ShowAttached();
    }
    ShowDevices("while attached");
    ce::usb::Unplug(dev);
    ce::usb::WaitDetached(dev, 30000);
    if (view) view->ShowRemoved();
    ShowDevices("after removal");
    ce::usb::SetBusListener(nullptr);
    return 0;
}

}  // namespace launcher

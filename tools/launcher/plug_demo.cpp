/*
 * Plugs one simulated module, shows what the system makes of it, unplugs it and judges the
 * outcome. RunPlug counts the stream devices before the plug, while attached and after the
 * removal, while a bus listener notes which driver accepted or refused the module. In application
 * mode it also loads the Wanbridge registry profile, shows the driver and network views and can
 * type an AT command. Success takes an accepting driver and a device count that returns to its
 * starting value.
 */
#include "plug_demo.h"

#include "launcher_common.h"
#include "network_view.h"
#include "wanbridge_view.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "ce/device_control.h"
#include "ce/usb_bus.h"
#include "kit/device_ids.h"
#include "kit/sim/app_mode.h"
#include "kit/sim/app_serial.h"
#include "kit/sim/download_mode.h"
#include "kit/sim/profiles.h"
#include "kit/sim/registry_profile.h"
#include "windows.h"

namespace launcher {

namespace {

std::shared_ptr<kit::sim::AppModePersonality> AppPersonality() {
    auto p = std::make_shared<kit::sim::AppModePersonality>();
    p->SetFunction(3, std::make_shared<kit::sim::AtFunction>());
    p->SetFunction(2, std::make_shared<kit::sim::NmeaFunction>());
    return p;
}

// Returns the count as well as printing the list; RunPlug compares these counts to see whether the
// removal left devices behind.
size_t ShowDevices(const char *when) {
    auto devices = ce::devices::ListDevices();
    std::printf("stream devices %s: %zu\n", when, devices.size());
    for (auto &d : devices)
        std::printf("  %s  %s (%s)\n", Narrow(d.name).c_str(), Narrow(d.dll).c_str(), Narrow(d.activeKey).c_str());
    return devices.size();
}

// Whether the download registry key names a carrier's images for Bootpipe.
bool HasCarrierSelection() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    // With null for type, data and size the query tests only that a value exists. Both values have
    // to be there; what they hold is not looked at.
    const bool has = RegQueryValueExW(key, u"FirmwareLocation", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                     RegQueryValueExW(key, u"CarrierIndex", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return has;
}

}  // namespace

// Types one command into the AT port and prints what comes back in 500 ms.
static void TypeAtCommand(const std::string &command) {
    HANDLE h = CreateFileW(u"ZEQ4:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::printf("AT port ZEQ4: not available\n");
        return;
    }
    // The carriage return ends the command line for the AT port.
    std::string line = command + "\r";
    DWORD n = 0;
    WriteFile(h, line.data(), DWORD(line.size()), &n, nullptr);
    std::printf("AT port ZEQ4: > %s\n", command.c_str());
    std::string answer;
    const DWORD start = GetTickCount();
    // The time is checked between reads, so a read that blocks can stretch the 500 ms. A read that
    // returns nothing just goes round again; a failed one ends the loop.
    while (GetTickCount() - start < 500) {
        char buf[256];
        if (!ReadFile(h, buf, sizeof(buf), &n, nullptr)) break;
        answer.append(buf, n);
    }
    CloseHandle(h);
    std::string shown;
    // Line ends are shown as visible \r and \n, so the answer stays on one terminal line.
    for (char c : answer) shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    std::printf("AT port ZEQ4: < %s\n", shown.c_str());
}

// Returns 0 when a driver took the module and its devices went away again, 1 when either failed,
// and 2 for a bad spec.
int RunPlug(const std::string &spec, const std::string &atCommand) {
    std::string typeName = spec, modeName = "app";
    if (auto colon = spec.find(':'); colon != std::string::npos) {
        typeName = spec.substr(0, colon);
        modeName = spec.substr(colon + 1);
    }
    const kit::ids::TypeIds *ids = FindModuleType(typeName);
    if (!ids || (modeName != "app" && modeName != "download")) {
        std::fprintf(stderr, "celaunch: --plug wants TYPE[:app|download], TYPE one of 9x00 9x15 9x25 9x30 u3k u5k\n");
        return 2;
    }
    const bool download = modeName == "download";
    RegisterBootpipe();

    // Guards accepted and refused, which the bus listener writes. The listener holds all three by
    // reference, so it has to be cleared before this function returns.
    std::mutex outLock;
    std::string accepted, refused;
    ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) {
        std::lock_guard lk(outLock);
        PrintBusEvent(e);
        if (e.kind == ce::usb::BusEvent::DriverAccepted) accepted = Narrow(e.driver);
        if (e.kind == ce::usb::BusEvent::DriverRefused) refused = Narrow(e.driver);
    });

    auto mode = download ? kit::ids::Mode::Download : kit::ids::Mode::Application;
    // The profile has to be loaded before the built-in drivers, which are read from it, and both
    // before the first count. The wrapper port is then in all three counts and is not taken for a
    // device of the module.
    if (!download && !kit::sim::LoadWanbridgeRegistry())
        std::fprintf(stderr, "celaunch: the registry profile %s did not load whole\n", kit::sim::WanbridgeRegistryFile());
    // The profile's built-in drivers (the wrapper port WMP9:), as a boot with it loads them.
    if (!download) ce::devices::LoadBuiltInDrivers();
    const size_t before = ShowDevices("before plug");

    // Stays null in download mode, which is also the test for the network view further down.
    auto app = download ? nullptr : AppPersonality();
    auto dev = download ? kit::sim::MakeDownloadModule(ids->type, std::make_shared<kit::sim::DownloadModePersonality>())
                        : kit::sim::MakeAppModule(ids->type, app);
    std::printf("plugging a %s module in %s mode (%04X:%04X)\n", ids->name, download ? "download" : "application",
                kit::ids::kVendorId, kit::ids::ProductOf(ids->type, mode));
    std::unique_ptr<WanbridgeView> view;
    // Created before the plug, so that it is already in place when the driver attaches.
    if (!download) view = std::make_unique<WanbridgeView>();
    ce::usb::Plug(dev);
    ce::usb::WaitAttached(dev, 30000);
    if (view) {
        if (!view->WaitAttached()) std::printf("the driver did not finish its attach\n");
        view->ShowAttached();
    }
    const size_t attached = ShowDevices("while attached");
    // The network view and the AT command need the module attached, so both come before Unplug.
    if (app) ShowNetworkAdapter(*app);
    if (!download && !atCommand.empty()) TypeAtCommand(atCommand);
    ce::usb::Unplug(dev);
    ce::usb::WaitDetached(dev, 30000);
    if (view) view->ShowRemoved();
    const size_t after = ShowDevices("after removal");
    ce::usb::SetBusListener(nullptr);

    std::lock_guard lk(outLock);
    const char *modeText = download ? "download" : "application";
    if (accepted.empty()) {
        std::string why = refused.empty() ? "no driver took it" : refused + " refused it";
        // In download mode a missing carrier selection is added to the reason, with the command
        // that prepares one.
        if (download && !HasCarrierSelection())
            why += ": Bootpipe flashes the carrier selected in HKLM\\Software\\Tavrel Inc\\QDL (FirmwareLocation, "
                   "CarrierIndex) and there is none; celaunch --download " + std::string(ids->name) +
                   " prepares a firmware store and a selection";
        Result("plug demo: FAILURE - %s module in %s mode: %s", ids->name, modeText, why.c_str());
        return 1;
    }
    // Compared with the count before the plug, not with zero: 1 before, 4 while attached and 1
    // after means three devices of the module, all gone.
    const bool clean = after == before;
    Result("plug demo: %s - %s took the %s module in %s mode: %zu stream device(s) while attached, %s after removal",
           clean ? "SUCCESS" : "FAILURE", accepted.c_str(), ids->name, modeText, attached - before,
           clean ? "all gone" : "NOT all gone");
    return clean ? 0 : 1;
}

}  // namespace launcher

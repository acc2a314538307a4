#include "update_demo.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ce/usb_bus.h"
#include "fwstatus.h"
#include "kit/device_ids.h"
#include "kit/sim/registry_profile.h"
#include "kit/sim/serial_protocols.h"
#include "kit/sim/ulvo_module.h"
#include "launcher_common.h"
#include "modem.h"
#include "run_program.h"
#include "windows.h"

namespace launcher {

namespace {

namespace serial = kit::sim::serial;
namespace ulvo = kit::sim::ulvo;
using kit::ids::DeviceType;

constexpr uint16_t kOrdSwitchToBoot = 314, kOrdResetDevice = 166;

// An image file with the 400-byte header the module checks ("SPKG"/"FILE"
// at 268, the product at 272, the version text at 284) and `data` bytes.
std::vector<uint8_t> ImageFile(const char *type, const char *version, size_t data, uint8_t seed) {
    std::vector<uint8_t> f(400 + data, 0);
    for (size_t i = 400; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 10));
    std::memcpy(&f[268], type, 4);
    std::memcpy(&f[272], "9X15", 4);
    std::memcpy(&f[284], version, std::strlen(version));
    return f;
}

bool WriteDeviceFile(const WCHAR *path, const std::vector<uint8_t> &bytes) {
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    bool ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr) && n == bytes.size();
    CloseHandle(h);
    return ok;
}

// The module answers a QMI request with a restart into `mode`.
void RestartOn(const std::shared_ptr<ulvo::UlvoModule> &q, uint16_t ordinal,
               const std::shared_ptr<kit::sim::SerialModule> &module, serial::Mode mode) {
    ulvo::UlvoScript s = ulvo::UlvoScript::Status(ordinal, 0);
    std::weak_ptr<kit::sim::SerialModule> weak = module;
    s.fn = [weak, mode](const ulvo::CallIn &, ulvo::CallOut &) {
        if (auto m = weak.lock()) m->Restart(mode);
    };
    q->AddScript(s);
}

}  // namespace

int RunUpdateDemo(const std::string &moduleType) {
    const kit::ids::TypeIds *ids = FindModuleType(moduleType);
    if (!ids) {
        std::fprintf(stderr, "celaunch: unknown module type %s\n", moduleType.c_str());
        return 2;
    }
    const DeviceType type = ids->type;
    const bool pair = type == DeviceType::Ulvo5000 || type == DeviceType::Ulvo3000;
    kit::sim::LoadWanbridgeRegistry();

    // The images in the device's store.
    CreateDirectoryW(u"\\Images", nullptr);
    std::vector<std::pair<const WCHAR *, std::vector<uint8_t>>> files;
    std::u16string args = u"-d " + std::u16string(moduleType.begin(), moduleType.end()) + u" -fd \\Images";
    if (type == DeviceType::Ulvo3000) {
        files = {{u"amss.mbn", ImageFile("FILE", "", 1 << 20, 3)}, {u"uqcn.mbn", ImageFile("FILE", "", 96 << 10, 7)}};
        // u3k images go without a header.
        for (auto &f : files) f.second.erase(f.second.begin(), f.second.begin() + 400);
    } else if (pair) {
        files = {{u"firmware.cwe", ImageFile("SPKG", "4417093_6620518_ZQ3170_03.14.27_BOOT01_?_PRI002_PKG003", 1 << 20, 3)},
                 {u"carrier.cwe", ImageFile("FILE", "4417093_6620518_ZQ3170_03.14.27_BOOT01_ATT_PRI002_PKG003", 96 << 10, 7)}};
        args += u" -f firmware.cwe carrier.cwe";
    } else {
        files = {{u"firmware.spk", ImageFile("SPKG", "4417093_6620518_ZQ3170_03.14.27_BOOT01_?_PRI002_PKG003", 1 << 20, 3)}};
        args += u" -f firmware.spk";
    }
    if (type == DeviceType::T9x25) args += u" -r";  // its return is not awaited
    args += u" -a";
    for (auto &f : files) {
        if (!WriteDeviceFile((std::u16string(u"\\Images\\") + f.first).c_str(), f.second)) {
            Result("update FAILED (%s): the image files could not be written", ids->name);
            return 1;
        }
    }

    // The module in application mode and its vendor QMI service (the modem API
    // library's calls reach it through QMI1:); Wanbridge announces its network
    // adapter while it runs in application mode.
    auto module = kit::sim::MakeSerialModule(type, serial::Mode::Application);
    auto qmi = ulvo::UlvoModule::Install(module->Personality()->QmiPtr());
    if (pair)
        RestartOn(qmi, kOrdResetDevice, module, serial::Mode::Streaming);
    else
        RestartOn(qmi, kOrdSwitchToBoot, module, serial::Mode::BootHold);
    std::printf("module: %s in application mode; image store \\Images:", ids->name);
    for (auto &f : files) {
        std::string name;
        for (const WCHAR *c = f.first; *c; ++c) name.push_back(static_cast<char>(*c));
        std::printf(" %s (%zu bytes)", name.c_str(), f.second.size());
    }
    std::printf("\n");
    module->Device()->SetRecording(false);  // the images are compared, not the transfers
    ce::usb::Plug(module->Device());
    ce::usb::WaitAttached(module->Device(), 120000);
    Sleep(500);  // Wanbridge's attach thread publishes the ports and registers the adapter

    const int rc = RunProgram("Flashwright.exe", args).code;

    // What the module received, against the files.
    auto images = module->Images();
    std::printf("module received %zu image(s):\n", images.size());
    bool same = images.size() == files.size();
    for (size_t i = 0; i < images.size(); ++i) {
        const auto whole = images[i].Whole();
        const bool equal = i < files.size() && whole == files[i].second;
        same = same && equal;
        std::printf("  image type 0x%02X: %zu bytes, %s\n", images[i].type, whole.size(),
                    equal ? "equal to its file" : "NOT equal to its file");
    }
    std::printf("modem API calls the module answered: %zu (connects %u, image preference %zu, switch to boot "
                "mode %zu, reset %zu, update status %zu)\n",
                qmi->Calls().size(), qmi->State().connects, qmi->CountCalls(163), qmi->CountCalls(kOrdSwitchToBoot),
                qmi->CountCalls(kOrdResetDevice), qmi->CountCalls(405));
    // What was verified, type by type: the 9x25 run does not await the
    // module's return (-r); 9x00, 9x25 and u3k read no final update status
    // (9x25 reads none with or without -r). The line says what happened: the
    // updater's reason when it ended with one, the modes the module went
    // through as seen, and the status reading as the type does it.
    const std::string modes = module->ModeHistory();
    const bool left = modes.find('>') != std::string::npos;
    const bool back = left && modes.size() > 11 && modes.compare(modes.size() - 11, 11, "Application") == 0;
    const size_t statusReads = qmi->CountCalls(405);
    const bool readsStatus = type != DeviceType::T9x00 && type != DeviceType::T9x25 && type != DeviceType::Ulvo3000;
    std::printf("module: modes %s\n", modes.c_str());
    std::string checked = "Flashwright ended " + std::to_string(rc);
    if (const WCHAR *why = rc != 0 ? LookupErrorText(DWORD(rc)) : nullptr) checked += " (" + Narrow(why) + ")";
    if (images.empty())
        checked += "; no image received";
    else
        checked += "; " + std::to_string(images.size()) + " image(s) received, " +
                   (same ? "each equal to its file" : "NOT equal to the files");
    checked += back   ? "; the module came back in application mode"
               : left ? "; the module did NOT come back in application mode (modes " + modes + ")"
                      : "; the module stayed in application mode";
    if (type == DeviceType::T9x25 && left) checked += " (Flashwright does not await it here: -r)";
    checked += !readsStatus   ? "; no final update status is read for this type"
               : statusReads ? "; the final update status was read over the modem API"
                             : "; the final update status was NOT read";
    const bool ok = rc == 0 && same && (back || type == DeviceType::T9x25);
    if (!ok)
        Result("update FAILED (%s): %s", ids->name, checked.c_str());
    else
        Result("update complete (%s): %s", ids->name, checked.c_str());
    ce::usb::UnplugAll();
    kit::sim::Quiesce();
    qmi->WaitActions();
    return ok ? 0 : rc != 0 ? rc : 1;
}

}  // namespace launcher

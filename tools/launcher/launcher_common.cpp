#include "launcher_common.h"

#include <cstdio>

#include "ce/sysinfo.h"
#include "kit/device_ids.h"
#include "windows.h"

namespace launcher {

std::string Narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

void PrintBusEvent(const ce::usb::BusEvent &e) {
    static const char *const kinds[] = {"plugged", "driver accepted", "driver refused", "no driver", "unplugged",
                                        "released"};
    std::printf("USB bus: %s: %s", e.device.c_str(), kinds[e.kind]);
    if (!e.driver.empty()) std::printf(" (%s)", Narrow(e.driver).c_str());
    if (e.vendorId || e.productId) std::printf(" %04X:%04X", e.vendorId, e.productId);
    std::printf("\n");
}

const kit::ids::TypeIds *FindModuleType(std::string_view name) {
    for (const auto &t : kit::ids::kTypes)
        if (name == t.name) return &t;
    return nullptr;
}

void RegisterBootpipe() {
    for (uint16_t pid : {kit::ids::kDownloadProduct, kit::ids::kOlderDownloadProduct})
        ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(kit::ids::kVendorId, pid), u"Bootpipe", u"Bootpipe.dll");
}

void CreateDeviceFolders() {
    for (const WCHAR *folder : {u"\\Windows", u"\\My Documents", u"\\Program Files", u"\\Temp"})
        CreateDirectoryW(folder, nullptr);
}

void PrintMessageBoxes() {
    for (auto &b : ce::system::MessageBoxes())
        std::printf("message box [%s]: %s\n", Narrow(b.caption).c_str(), Narrow(b.text).c_str());
    ce::system::ClearMessageBoxes();
}

}  // namespace launcher

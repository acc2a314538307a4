#include "launcher_common.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include "ce/sysinfo.h"
#include "kit/device_ids.h"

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

std::string ModuleTypeNames() {
    std::string names;
    for (const auto &t : kit::ids::kTypes) names += (names.empty() ? "" : ", ") + std::string(t.name);
    return names;
}

namespace {
std::mutex gResultLock;
std::vector<std::string> gResults;
}  // namespace

void Result(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char buf[1024];
    std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    std::lock_guard lk(gResultLock);
    gResults.emplace_back(buf);
}

std::vector<std::string> TakeResults() {
    std::lock_guard lk(gResultLock);
    return std::exchange(gResults, {});
}

void RegisterBootpipe() {
    for (uint16_t pid : {kit::ids::kDownloadProduct, kit::ids::kOlderDownloadProduct})
        ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(kit::ids::kVendorId, pid), u"Bootpipe", u"Bootpipe.dll");
}

void PrintMessageBoxes() {
    for (auto &b : ce::system::MessageBoxes())
        std::printf("message box [%s]: %s\n", Narrow(b.caption).c_str(), Narrow(b.text).c_str());
    ce::system::ClearMessageBoxes();
}

}  // namespace launcher

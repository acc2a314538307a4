/*
 * Holds the output and lookup helpers the demos share. Bus events are formatted here and go to the
 * current sink or standard output, while result lines are collected until TakeResults hands them
 * over. The sink and the result list are process-wide, each behind its own lock.
 */
#include "launcher_common.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include "ce/sysinfo.h"
#include "kit/device_ids.h"
#include "windows.h"

namespace launcher {

std::string Narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

namespace {
// Held while the sink runs, so once SetEventSink returns the previous sink is no longer in use. A
// sink must not call SetEventSink or PrintBusEvent itself, as the lock is not recursive.
std::mutex g_sinkLock;
std::function<void(const std::string &)> g_sink;
}  // namespace

void SetEventSink(std::function<void(const std::string &)> sink) {
    std::lock_guard lk(g_sinkLock);
    g_sink = std::move(sink);
}

void PrintBusEvent(const ce::usb::BusEvent &e) {
    // Indexed by the event's kind, so the order must follow that enumeration.
    static const char *const kinds[] = {"plugged", "driver accepted", "driver refused", "no driver", "unplugged",
                                        "released"};
    std::string line = std::string("USB bus: ") + e.device + ": " + kinds[e.kind];
    if (!e.driver.empty()) line += " (" + Narrow(e.driver) + ")";
    if (e.vendorId || e.productId) {
        char ids[16];
        // A space, two four-digit ids and the colon take 10 characters plus the terminator, which
        // fits.
        std::snprintf(ids, sizeof ids, " %04X:%04X", e.vendorId, e.productId);
        line += ids;
    }
    std::lock_guard lk(g_sinkLock);
    if (g_sink)
        g_sink(line);
    else
        std::printf("%s\n", line.c_str());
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
    // Longer text is cut to 1023 characters.
    char buf[1024];
    std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    std::lock_guard lk(gResultLock);
    gResults.emplace_back(buf);
}

std::vector<std::string> TakeResults() {
    std::lock_guard lk(gResultLock);
    // Returns the lines and leaves an empty list in one step under the lock, so no line is lost or
    // handed out twice.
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

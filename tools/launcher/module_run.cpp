/*
 * Keeps a simulated serial module plugged for as long as a ModuleSession lives, and writes test
 * images onto the device. A "TYPE[:MODE]" text is parsed into a type and a start mode, from which
 * Start builds the module, plugs it and waits for ZEQ5: to be listed. The destructor reads the
 * module's counts and images, prints them, and then unplugs. The bus listener belongs to the
 * process, not to the session: Start sets it and the destructor clears it, so sessions must not
 * overlap.
 */
#include "module_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ce/device_control.h"
#include "ce/usb_bus.h"
#include "kit/device_ids.h"
#include "kit/sim/registry_profile.h"
#include "kit/sim/serial_protocols.h"
#include "launcher_common.h"
#include "windows.h"

namespace launcher {

using kit::sim::serial::Mode;

// Keeps the simulator's types out of the header; ModuleSession holds only a pointer to this.
struct ModuleSession::Impl {
    std::shared_ptr<kit::sim::SerialModule> module;
};

namespace {

bool PortListed() {
    for (auto &d : ce::devices::ListDevices())
        if (d.name == u"ZEQ5:") return true;
    return false;
}

// The outcome of parsing, good or bad: ids is null for an unknown type, and mode is null both for
// "emergency" and for an unknown name, so modeName is kept to tell those two apart.
struct ModuleSpec {
    const kit::ids::TypeIds *ids = nullptr;
    std::string modeName;
    const Mode *mode = nullptr;  // null for the emergency module
};

// "emergency" has no row because its mode depends on the module type; Start asks EmergencyMode for
// it.
constexpr struct {
    const char *name;
    Mode mode;
} kModes[] = {{"app", Mode::Application}, {"boothold", Mode::BootHold}, {"streaming", Mode::Streaming},
              {"sahara", Mode::Sahara}};

// Does not fail by itself; CheckModuleSpec judges what it returns. "9x15" gives mode app, while
// "9x15:" gives an empty mode name that matches no row.
ModuleSpec ParseSpec(const std::string &spec) {
    ModuleSpec s;
    const auto colon = spec.find(':');
    s.ids = FindModuleType(spec.substr(0, colon));
    s.modeName = colon == std::string::npos ? "app" : spec.substr(colon + 1);
    // The loop has to go by reference: the address of m.mode is kept, and it must point into the
    // static table, not into a copy that ends with the loop.
    for (const auto &m : kModes)
        if (s.modeName == m.name) s.mode = &m.mode;
    return s;
}

}  // namespace

std::string CheckModuleSpec(const std::string &spec) {
    const ModuleSpec s = ParseSpec(spec);
    if (!s.ids)
        return "unknown module type in '" + spec + "' for --module (TYPE one of " + ModuleTypeNames() + ")";
    if (!s.mode && s.modeName != "emergency")
        return "unknown mode '" + s.modeName + "' for --module (app, boothold, streaming, sahara or emergency)";
    return {};
}

std::unique_ptr<ModuleSession> ModuleSession::Start(const std::string &spec) {
    // Checked here as well, so that ids is not null below and a null mode can only mean emergency.
    if (auto bad = CheckModuleSpec(spec); !bad.empty()) {
        std::fprintf(stderr, "celaunch: %s\n", bad.c_str());
        return nullptr;
    }
    const ModuleSpec parsed = ParseSpec(spec);
    const kit::ids::TypeIds *ids = parsed.ids;
    const Mode *mode = parsed.mode;
    // A registry profile that loads only in part is reported, but does not stop the session.
    if (!kit::sim::LoadWanbridgeRegistry())
        std::fprintf(stderr, "celaunch: the registry profile %s did not load whole\n", kit::sim::WanbridgeRegistryFile());
    // Set before Plug, so that the events of the attach are printed too.
    ce::usb::SetBusListener([](const ce::usb::BusEvent &e) {
        PrintBusEvent(e);
        std::fflush(stdout);
    });
    auto impl = std::make_unique<Impl>();
    // The module counts the streamed image bytes rather than keeping them:
    // an image of gigabytes must not be held in memory.
    kit::sim::SerialModuleOptions options;
    options.type = ids->type;
    options.keepImageData = false;
    if (mode) {
        options.start = *mode;
    } else {  // the empty module, as kit::sim::MakeEmergencyModule makes it
        options.start = kit::sim::serial::EmergencyMode(ids->type);
        options.afterDmssReset = Mode::BootHold;
    }
    impl->module = kit::sim::MakeSerialModule(options);
    impl->module->Device()->SetRecording(false);  // nor are the bus transfers kept
    std::printf("plugging a %s module (%s), its diagnostic port speaks the updater's protocols\n", ids->name,
                kit::sim::serial::ModeName(impl->module->CurrentMode()));
    ce::usb::Plug(impl->module->Device());
    ce::usb::WaitAttached(impl->module->Device(), 30000);
    // The bus attach and the port's appearance in the device list are awaited separately, each for
    // up to 30 seconds. The unsigned subtraction stays right when the tick counter wraps: from
    // 0xFFFFFFF0 to 0x10 is 32 ms.
    for (DWORD start = GetTickCount(); !PortListed() && GetTickCount() - start < 30000;) Sleep(10);
    // A port that did not appear is only reported; the session is returned all the same.
    std::printf("ZEQ5: %s\n", PortListed() ? "ready" : "did not appear");
    std::fflush(stdout);
    // make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<ModuleSession>(new ModuleSession(std::move(impl)));
}

ModuleSession::ModuleSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: the report is read while the module is still plugged, and the listener is
// cleared last, so that the unplug events are still printed.
ModuleSession::~ModuleSession() {
    auto &m = *impl_->module;
    auto counts = m.Counts();
    std::printf("module: modes %s\n", m.ModeHistory().c_str());
    std::printf("module: %d requests, %d answers, %d NAKs, %d errors\n", counts.requests, counts.answers, counts.naks,
                counts.errors);
    for (auto &i : m.Images()) {
        // A streamed image's data is counted, not kept; the others' is kept.
        const uint64_t data = i.via == Mode::Streaming ? i.received : i.data.size();
        // The size shown is header plus data, so for an image streamed with a 400-byte header and
        // 1000 bytes of data it is 1400.
        std::printf("module: image via %s type 0x%02X%s%s: %llu bytes%s\n", kit::sim::serial::ModeName(i.via), i.type,
                    i.name.empty() ? "" : " ", i.name.c_str(), static_cast<unsigned long long>(i.header.size() + data),
                    i.complete ? "" : " (incomplete)");
    }
    if (auto sahara = m.SaharaImage(); !sahara.empty()) std::printf("module: Sahara image %zu bytes\n", sahara.size());
    ce::usb::UnplugAll();
    kit::sim::Quiesce();
    ce::usb::SetBusListener(nullptr);
}

std::string WriteTestImage(const std::string &name, uint32_t size) {
    if (size < kSmallestTestImage)
        return "its size " + std::to_string(size) + " is below the " + std::to_string(kSmallestTestImage) +
               "-byte header";
    if (size > kLargestTestImage)
        return "its size " + std::to_string(size) + " is above " + std::to_string(kLargestTestImage) + " bytes";
    // Widens byte by byte, which is exact for ASCII names.
    std::u16string path(name.begin(), name.end());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Read at once, before another call can change it.
        const DWORD error = GetLastError();
        const size_t slash = name.find_last_of('\\');
        // "\Images\a.bin" gives "\Images"; a name with no backslash, or only a leading one, gives
        // the root "\".
        const std::string folder = slash == std::string::npos || slash == 0 ? "\\" : name.substr(0, slash);
        if (error == ERROR_PATH_NOT_FOUND) return "the folder " + folder + " does not exist on the device";
        return "the device refused to create it (error " + std::to_string(error) + ")";
    }
    // The file a block at a time: byte i is i * 131 + (i >> 12), the image
    // type at 268.
    constexpr uint32_t kBlock = 64 * 1024;
    // At least 400 bytes after the size check above, so the four type bytes at 268 fit into the
    // first block.
    std::vector<BYTE> block(std::min(size, kBlock));
    uint32_t at = 0;
    DWORD error = 0;
    while (at < size && !error) {
        // The last block is the remainder: 100000 bytes go out as 65536 and then 34464.
        const uint32_t n = std::min(size - at, kBlock);
        // Only the low byte is kept, so a wrapping product does no harm. The shifted term moves
        // the pattern by one every 4096 bytes: byte 0 is 0, byte 4096 is 1. Without it the pattern
        // would repeat every 256 bytes.
        for (uint32_t i = 0; i < n; ++i) block[i] = BYTE((at + i) * 131 + ((at + i) >> 12));
        if (at == 0) std::memcpy(block.data() + 268, "SPKG", 4);
        DWORD written = 0;
        // Every failure has to leave error nonzero, or the loop would go on: a failed call with
        // last error 0, and a short write, both become ERROR_WRITE_FAULT.
        if (!WriteFile(h, block.data(), n, &written, nullptr))
            error = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
        else if (written != n)
            error = ERROR_WRITE_FAULT;
        else
            at += n;
    }
    // Closed before the delete below, since the file was opened without sharing and could not be
    // deleted while this handle is open.
    CloseHandle(h);
    if (error) {
        DeleteFileW(path.c_str());
        return "writing it failed after " + std::to_string(at) + " of " + std::to_string(size) + " bytes (error " +
               std::to_string(error) + ")";
    }
    std::printf("image %s: %u bytes\n", name.c_str(), size);
    return {};
}

}  // namespace launcher

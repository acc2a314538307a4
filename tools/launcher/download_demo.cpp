/*
 * Flashes a simulated module through Bootpipe and compares what arrived byte for byte.
 * PrepareStore writes generated images and the registry values that select one carrier, and hands
 * that carrier's images back as the expected content. RunDownloadDemo then registers the driver,
 * hooks up the output callbacks, plugs the module in and waits until it leaves the bus, the driver
 * gives up or two minutes pass. After taking the bus down it judges the result from the images the
 * module holds.
 */
#include "download_demo.h"

#include "carrier_world.h"
#include "launcher_common.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "ce/platform.h"
#include "ce/usb_bus.h"
#include "kit/device_ids.h"
#include "kit/sim/download_mode.h"
#include "kit/sim/profiles.h"
#include "windows.h"

namespace launcher {

namespace {

namespace dl = kit::sim::dl;

constexpr const char16_t *kQdlKey = u"Software\\Tavrel Inc\\QDL";
constexpr const char *kStoreRoot = "\\Storage\\Firmware";

// `set` is both the name of the directory below the carrier's folder and, for the selected
// carrier, the CarrierIndex value in the registry.
struct Carrier {
    const char *folder;
    int set;
    const char *name;
};
constexpr Carrier kCarriers[] = {{"ATT", 2, "AT&T"}, {"VZW", 1, "Verizon"}, {"GEN", 4, "Generic UMTS"}};
constexpr size_t kSelected = 0;

// Widens byte by byte, which is right for ASCII only; the store paths and folder names here are
// ASCII.
std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// Maps a device path into the host directory that backs the booted device: "\Storage\Firmware"
// becomes the boot root followed by "/Storage/Firmware".
std::string HostPath(const std::string &cePath) {
    std::string p = ce::CurrentBoot().root;
    for (char c : cePath) p += c == '\\' ? '/' : c;
    return p;
}

// Fills the image from a linear congruential generator, so the same size and seed give the same
// bytes on every run. Unsigned arithmetic wraps by design, and the top byte is taken because the
// low bits of such a generator repeat after short periods.
std::vector<uint8_t> SampleImage(size_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    uint32_t x = seed * 2654435761u + 7;
    for (auto &b : v) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return v;
}

// Writes through the host's file system, replacing an existing file. The directory error is not
// looked at, because a missing directory leaves the stream unopened and the result false.
bool WriteHostFile(const std::string &cePath, const void *data, size_t size) {
    std::string host = HostPath(cePath);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
    std::ofstream f(host, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char *>(data), std::streamsize(size));
    return bool(f);
}

// The firmware store and the registry values as the carrier applet leaves them.
bool PrepareStore(std::map<uint8_t, std::vector<uint8_t>> &selected) {
    // carrier.txt as the carrier applet reads it ("ATT,2,AT&T;..."), so that
    // Presetdial, run later on this device, lists these carriers.
    std::string list;
    // Gives "ATT,2,AT&T;VZW,1,Verizon;GEN,4,Generic UMTS;".
    for (const Carrier &c : kCarriers) list += CarrierListEntry(c.folder, uint32_t(c.set), c.name);
    if (!WriteHostFile(std::string(kStoreRoot) + "\\carrier.txt", list.data(), list.size())) return false;
    const struct {
        const char *file;
        uint8_t type;
        size_t size;
    } files[] = {{"amss.mbn", dl::kImageAmss, 1536 * 1024 + 123}, {"apps.mbn", dl::kImageApps, 600 * 1024 + 7},
                 {"uqcn.mbn", dl::kImageUqcn, 40 * 1024 + 1}};
    uint32_t seed = 1;
    for (size_t i = 0; i < std::size(kCarriers); ++i) {
        const Carrier &c = kCarriers[i];
        for (auto &f : files) {
            // Every file gets its own seed, and each further carrier's files are 512 bytes longer:
            // amss.mbn has 1572987 bytes for ATT and 1573499 for VZW. Images of the wrong carrier
            // therefore cannot pass the final comparison.
            auto bytes = SampleImage(f.size + i * 512, seed++);
            std::string path = std::string(kStoreRoot) + "\\" + c.folder + "\\" + std::to_string(c.set) + "\\" + f.file;
            if (!WriteHostFile(path, bytes.data(), bytes.size())) return false;
            // The bytes are moved away only after they were written; they become the reference for
            // the comparison after the flash.
            if (i == kSelected) selected[f.type] = std::move(bytes);
        }
    }
    HKEY k;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kQdlKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return false;
    std::u16string root = Wide(kStoreRoot);
    // This names the carrier's folder, "\Storage\Firmware\ATT", without the image set, which goes
    // into CarrierIndex.
    std::u16string location = root + u"\\" + Wide(kCarriers[kSelected].folder);
    DWORD index = DWORD(kCarriers[kSelected].set);
    // String sizes are in bytes and include the terminating null, as REG_SZ expects. A failed
    // write skips the rest, but the key is still closed before the result is checked.
    const bool set =
        RegSetValueExW(k, u"FwRootLocation", 0, REG_SZ, reinterpret_cast<const BYTE *>(root.c_str()),
                       DWORD((root.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS &&
        RegSetValueExW(k, u"FirmwareLocation", 0, REG_SZ, reinterpret_cast<const BYTE *>(location.c_str()),
                       DWORD((location.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS &&
        RegSetValueExW(k, u"CarrierIndex", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&index), sizeof(index)) ==
            ERROR_SUCCESS;
    RegCloseKey(k);
    if (!set) return false;
    std::printf("firmware store %s: carrier.txt, %zu carriers; selected %s (%s), image set %d\n", kStoreRoot,
                std::size(kCarriers), kCarriers[kSelected].name, Narrow(location).c_str(), int(index));
    return true;
}

// Opens the event without creating it, so asking does not change whether it exists. The zero
// timeout makes this a poll, which the wait loop below relies on.
const char *EventState(const char16_t *name) {
    HANDLE h = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
    if (!h) return "absent";
    bool set = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return set ? "set" : "clear";
}

const char *ImageName(uint8_t type) {
    return type == dl::kImageAmss ? "amss" : type == dl::kImageApps ? "apps" : type == dl::kImageUqcn ? "uqcn" : "?";
}

}  // namespace

int RunDownloadDemo(const DownloadDemoOptions &opt) {
    const kit::ids::TypeIds *ids = FindModuleType(opt.moduleType);
    if (!ids) {
        std::fprintf(stderr, "celaunch: unknown module type %s\n", opt.moduleType.c_str());
        return 2;
    }
    std::printf("== download demo: Bootpipe flashes a %s module in download mode ==\n", ids->name);

    std::map<uint8_t, std::vector<uint8_t>> expected;
    if (!PrepareStore(expected)) {
        Result("download demo: FAILURE - could not prepare the firmware store");
        return 1;
    }
    const bool older = ids->downloadProduct == kit::ids::kOlderDownloadProduct;
    // Left in, it would make the comparison fail, since both the image count and each image must
    // match.
    if (older) expected.erase(dl::kImageApps);  // the older product takes no apps image
    RegisterBootpipe();
    std::printf("USB host: Bootpipe.dll registered for %04X:%04X and %04X:%04X\n", kit::ids::kVendorId,
                kit::ids::kDownloadProduct, kit::ids::kVendorId, kit::ids::kOlderDownloadProduct);

    // The driver's debug output: its main lines (all of them with --verbose).
    std::mutex outLock;
    // The callbacks refer to outLock and opt in this stack frame, so the debug sink and the bus
    // listener are removed again before the function returns.
    ce::system::SetDebugSink([&](std::u16string_view text) {
        std::string s = Narrow(text);
        std::string line;
        // Carriage returns and outer newlines are dropped so that a message prints behind one
        // prefix; a message with nothing left is skipped.
        for (char c : s)
            if (c != '\r') line += c;
        while (!line.empty() && line.front() == '\n') line.erase(0, 1);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.empty()) return;
        bool main = line.find("Start downloading") != std::string::npos ||
                    line.find("Finish downloading") != std::string::npos ||
                    line.find("response received") != std::string::npos ||
                    line.find("retry") != std::string::npos || line.find("error") != std::string::npos ||
                    line.find("Failed") != std::string::npos || line.find("file size") != std::string::npos ||
                    line.find("Device removed") != std::string::npos || line.find("Done.") != std::string::npos ||
                    line.find("USBDeviceAttach() called") != std::string::npos;
        if (!opt.verbose && !main) return;
        // Debug lines, bus events and module progress share this lock, which keeps their lines
        // from mixing.
        std::lock_guard lk(outLock);
        std::printf("  [debug] %s\n", line.c_str());
    });
    ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) {
        std::lock_guard lk(outLock);
        PrintBusEvent(e);
    });

    auto module = std::make_shared<kit::sim::DownloadModePersonality>();
    module->SetProgress([&](uint8_t type, uint32_t got, uint32_t total) {
        static uint32_t lastStep = ~0u;
        // Progress is shown by quarters, computed in 64 bits so the product cannot overflow. An
        // apps image of 614407 bytes enters step 1 at 153602 bytes. A total of 0 counts as
        // complete.
        uint32_t step = total ? uint32_t(uint64_t(got) * 4 / total) : 4;
        if (got == total || step != lastStep) {
            // Resetting the step at the end makes the next image print its first report, even if
            // that falls into the same quarter.
            lastStep = got == total ? ~0u : step;
            std::lock_guard lk(outLock);
            std::printf("module: %s %u/%u bytes (%u%%)\n", ImageName(type), got, total,
                        total ? unsigned(uint64_t(got) * 100 / total) : 100u);
        }
    });
    auto dev = kit::sim::MakeDownloadModule(ids->type, module);
    dev->SetRecording(false);  // the module's own progress is shown, not the transfers
    auto t0 = std::chrono::steady_clock::now();
    ce::usb::Plug(dev);
    ce::usb::WaitAttached(dev, 30000);
    {
        std::lock_guard lk(outLock);
        std::printf("events while attached: BOOTPIPE_EVENT %s, ZEQ_modem_needs_shutdown %s\n",
                    EventState(u"BOOTPIPE_EVENT"), EventState(u"ZEQ_modem_needs_shutdown"));
    }

    // Wait for the module to leave the bus, or for the driver to give up.
    const DWORD start = GetTickCount();
    bool gaveUp = false;
    // A driver that gives up can leave the module on the bus, so its event is polled as well
    // rather than waiting out the full 120 seconds.
    while (dev->OnBus() && GetTickCount() - start < 120000) {
        if (!std::strcmp(EventState(u"ZEQ_modem_needs_shutdown"), "set")) {
            gaveUp = true;
            break;
        }
        Sleep(20);
    }
    // Leaving counts only if the detach also completes in time. Otherwise the module is unplugged
    // here, which does not turn `left` true, so the run still fails.
    bool left = !dev->OnBus() && ce::usb::WaitDetached(dev, 30000);
    if (!left) {
        ce::usb::Unplug(dev);
        ce::usb::WaitDetached(dev, 30000);
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("events after removal: BOOTPIPE_EVENT %s, ZEQ_modem_needs_shutdown %s\n",
                EventState(u"BOOTPIPE_EVENT"), EventState(u"ZEQ_modem_needs_shutdown"));
    ce::usb::SetBusListener(nullptr);
    ce::system::SetDebugSink(nullptr);
    ce::usb::UnplugAll();
    kit::sim::Quiesce();

    kit::sim::DownloadCounts n = module->Counts();
    std::printf("module saw: %d hello, %d open, %d write, %d done, %d done final, %d error answers\n", n.hellos,
                n.opens, n.writes, n.dones, n.finals, n.errors);
    auto got = module->Images();
    size_t bytes = 0;
    // Comparing the counts catches an image that was not expected; the loop catches one that is
    // missing or differs.
    bool same = module->Finished() && got.size() == expected.size();
    for (auto &[type, data] : expected) {
        // The count check comes first because indexing the map with an absent type would insert an
        // empty image.
        bool ok = got.count(type) && got[type] == data;
        same = same && ok;
        bytes += data.size();
        std::printf("image %s: %zu bytes, %s\n", ImageName(type), data.size(),
                    ok ? "identical on the module" : "NOT on the module");
    }
    if (same && left && !gaveUp) {
        Result("download demo: SUCCESS - %zu images (%zu bytes) flashed in %.0f ms, each identical on the module; the "
               "module left the bus",
                    expected.size(), bytes, ms);
        return 0;
    }
    // Giving up is named first, since the module may then still have been on the bus as a
    // consequence.
    Result("download demo: FAILURE - %s", gaveUp   ? "the driver gave up (ZEQ_modem_needs_shutdown set)"
                                                 : !left ? "the module never left the bus"
                                                         : "the module does not hold the selected images");
    return 1;
}

}  // namespace launcher

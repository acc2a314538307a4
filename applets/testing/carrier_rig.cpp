/*
 * Builds a firmware store on the simulated device and takes a simulated module through plug,
 * reset, download and return. Plug wires the parts together and arms a download-mode side. Once
 * that side has its images, OnBulkOut hands them to Impl::Returned, which stores them in the
 * module, switches it back to application mode, restores the library's link and arms the next
 * side. The callbacks reach the shared Impl through weak pointers, and the waiting methods poll
 * the device and Impl's linked flag, so Plug has to come before them.
 */
#include "carrier_rig.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "ce/device_control.h"
#include "ce/platform.h"
#include "ce/usb_bus.h"
#include "kit/sim/profiles.h"
#include "kit/sim/registry_profile.h"

namespace applets::rig {

namespace sim = kit::sim;

ImageId IdOf(const std::string &text) {
    ImageId id{};
    std::memcpy(id.data(), text.data(), std::min<size_t>(text.size(), 16));
    return id;
}

std::string HexOf(const ImageId &id) {
    static const char *digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : id) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// The size is a minimum, not a cut: id, length byte and build id are kept whole, so "APPS" with
// size 16 still gives 16 + 1 + 4 = 21 bytes. The filler comes from the seed alone, so equal
// arguments give equal files.
std::vector<uint8_t> ImageBytes(const ImageId &id, const std::string &build, size_t size, uint32_t seed) {
    std::vector<uint8_t> v(id.begin(), id.end());
    v.push_back(uint8_t(build.size()));
    v.insert(v.end(), build.begin(), build.end());
    uint32_t x = seed * 2654435761u + 7;
    while (v.size() < size) {
        x = x * 1664525u + 1013904223u;
        v.push_back(uint8_t(x >> 24));
    }
    return v;
}

namespace {

std::string HostPath(const std::u16string &cePath) {
    // No separator is added, so the path must begin with a backslash: "\Storage\Fw" under root
    // "/tmp/a" becomes "/tmp/a/Storage/Fw". Characters are narrowed to one char, which suits ASCII
    // names only.
    std::string p = ce::CurrentBoot().root;
    for (char16_t c : cePath) p += c == u'\\' ? '/' : char(c);
    return p;
}

// Creates the key when it is missing, so even a read leaves it behind. The caller closes the
// handle.
HKEY OpenQdl() {
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
        return nullptr;
    return k;
}

std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// The folder of an image set under its carrier's folder, named as the
// download-mode driver looks for it: the index as a signed decimal.
std::u16string SetFolder(const std::u16string &root, const CarrierImages &c) {
    return root + u"\\" + Wide(c.folder) + u"\\" + Wide(std::to_string(int32_t(c.index)));
}

}  // namespace

bool MakeDeviceFolder(const std::u16string &cePath) {
    std::error_code ec;
    std::filesystem::create_directories(HostPath(cePath), ec);
    return !ec;
}

bool WriteDeviceFile(const std::u16string &cePath, const std::vector<uint8_t> &bytes) {
    std::string host = HostPath(cePath);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
    std::ofstream f(host, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

std::vector<uint8_t> StoreFile(const std::u16string &root, const CarrierImages &c, const char *file) {
    std::string host = HostPath(SetFolder(root, c) + u"\\" + Wide(file));
    std::ifstream f(host, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool WriteStore(const std::u16string &root, const std::vector<CarrierImages> &carriers, const std::string &carrierTxt) {
    if (!WriteDeviceFile(root + u"\\carrier.txt", std::vector<uint8_t>(carrierTxt.begin(), carrierTxt.end())))
        return false;
    // Every file gets its own seed, so the fillers differ: the first carrier uses 1 to 3, the
    // second 4 to 6. A failure ends the work and leaves what was already written.
    uint32_t seed = 1;
    for (const CarrierImages &c : carriers) {
        std::u16string set = SetFolder(root, c);
        if (!WriteDeviceFile(set + u"\\amss.mbn", ImageBytes(c.modemId, c.modemBuild, c.modemSize, seed++)) ||
            !WriteDeviceFile(set + u"\\uqcn.mbn", ImageBytes(c.priId, c.priBuild, c.priSize, seed++)) ||
            !WriteDeviceFile(set + u"\\apps.mbn", ImageBytes(IdOf("APPS-" + c.folder), "APPS", c.appsSize, seed++)))
            return false;
        // Value names take the index unsigned, unlike the folder: 4294967295 ends the names here
        // but gives the folder "-1".
        std::u16string n = Wide(std::to_string(c.index));
        if (!SetQdlText(u"ModemImageID" + n, Wide(HexOf(c.modemId))) || !SetQdlText(u"ModemBuildID" + n, Wide(c.modemBuild)) ||
            !SetQdlText(u"PRIImageID" + n, Wide(HexOf(c.priId))) || !SetQdlText(u"PRIBuildID" + n, Wide(c.priBuild)))
            return false;
    }
    return true;
}

bool SetQdlText(const std::u16string &name, const std::u16string &value) {
    HKEY k = OpenQdl();
    if (!k) return false;
    // The size is in bytes and includes the closing zero: "AB" is stored as 6 bytes.
    LONG r = RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                            DWORD((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(k);
    return r == ERROR_SUCCESS;
}

bool SetQdlDword(const std::u16string &name, uint32_t value) {
    HKEY k = OpenQdl();
    if (!k) return false;
    DWORD v = value;
    LONG r = RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v);
    RegCloseKey(k);
    return r == ERROR_SUCCESS;
}

bool GetQdlText(const std::u16string &name, std::u16string *value) {
    HKEY k = OpenQdl();
    if (!k) return false;
    DWORD size = 0, type = 0;
    LONG r = RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &size);
    // The first query only gave the size in bytes. One zeroed unit more ends the text even when
    // the stored value has no closing zero: 6 bytes make a buffer of 4 units.
    std::vector<WCHAR> buf(size / sizeof(WCHAR) + 1, 0);
    if (r == ERROR_SUCCESS) r = RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(buf.data()), &size);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS) return false;
    *value = buf.data();
    return true;
}

bool GetQdlDword(const std::u16string &name, uint32_t *value) {
    HKEY k = OpenQdl();
    if (!k) return false;
    DWORD v = 0, size = sizeof v, type = 0;
    LONG r = RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(&v), &size);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS) return false;
    *value = v;
    return true;
}

void DeleteQdlValue(const std::u16string &name) {
    if (HKEY k = OpenQdl()) {
        RegDeleteValueW(k, name.c_str());
        RegCloseKey(k);
    }
}

// The download mode of the rig's module: after done final it comes back in
// application mode, holding the images it received.
class ReturningDownload : public sim::DownloadModePersonality {
public:
    ReturningDownload(sim::DownloadOptions o, std::weak_ptr<ModuleRig::Impl> rig)
        : DownloadModePersonality(o), rig_(std::move(rig)) {}
    void OnBulkOut(sim::SimDevice &dev, uint8_t endpoint, const std::vector<uint8_t> &data) override;

private:
    // Weak because Impl holds this object in download and flashed; a shared pointer back would
    // keep both alive for good.
    std::weak_ptr<ModuleRig::Impl> rig_;
    // Set before Returned is called, so bulk data arriving after the end cannot bring the module
    // back twice.
    bool returned_ = false;
};

class ModuleRig::Impl {
public:
    // Guards download and flashed, which change when a download ends while another thread may be
    // reading them.
    std::mutex m;
    std::weak_ptr<sim::AppModePersonality> app;
    std::weak_ptr<sim::ulvo::UlvoModule> ulvo;
    std::weak_ptr<sim::ulvo::DirectLink> link;
    std::atomic<bool> linked{true};
    kit::ids::DeviceType type{};
    std::shared_ptr<sim::DownloadModePersonality> download, flashed;
    std::atomic<int> returns{0};

    // Before every boot switch: a fresh download-mode side.
    void Arm(const std::shared_ptr<Impl> &self) {
        sim::DownloadOptions o;
        o.type = type;
        o.returnInApplicationMode = true;
        o.returnDelayMs = 300;
        auto d = std::make_shared<ReturningDownload>(o, self);
        {
            std::lock_guard lk(m);
            download = d;
        }
        if (auto u = ulvo.lock()) u->SetBootPersonality(d);
    }
    void Returned(sim::SimDevice &dev, const std::map<uint8_t, std::vector<uint8_t>> &images) {
        auto u = ulvo.lock();
        auto a = app.lock();
        if (!u || !a) return;
        // The module keeps the images it was given and runs them.
        u->With([&](sim::ulvo::UlvoState &s) {
            const struct {
                uint8_t dlType, type;
            } kinds[] = {{sim::dl::kImageAmss, 0}, {sim::dl::kImageUqcn, 1}};
            for (auto k : kinds) {
                auto it = images.find(k.dlType);
                // The id and the length byte need 16 + 1 = 17 bytes. A type that is missing or
                // shorter keeps its present executing entry.
                if (it == images.end() || it->second.size() < 17) continue;
                const auto &b = it->second;
                sim::ulvo::StoredImage img;
                img.type = k.type;
                std::copy(b.begin(), b.begin() + 16, img.id.begin());
                // Keeps the build id within the bytes received: a length byte of 10 in a 20-byte
                // image gives min(10, 3) = 3.
                size_t len = std::min<size_t>(b[16], b.size() - 17);
                img.build.assign(b.begin() + 17, b.begin() + 17 + long(len));
                // The position counts images of the same type only; it is not an index into
                // s.images. With stored types 0, 1, 0 and a type 0 image, a match on the last
                // entry gives 1, while no match appends the image with slot and position 2. An
                // image already held is not stored again.
                int position = -1, n = 0;
                for (auto &i : s.images)
                    if (i.type == k.type) {
                        if (i.id == img.id) position = n;
                        ++n;
                    }
                if (position < 0) {
                    img.slot = uint8_t(n);
                    s.images.push_back(img);
                    position = n;
                }
                s.executing[k.type] = uint8_t(position);
            }
            s.pendingTypes.clear();
        });
        dev.SetIdentity(sim::ModuleDescriptors(type, kit::ids::Mode::Application), a);
        if (auto l = link.lock()) l->Restore();
        linked = true;
        {
            std::lock_guard lk(m);
            // Here download is still the side that has just finished. Arm replaces it below, so
            // this copy must come first.
            flashed = download;
        }
        // Raised after flashed is set, so whoever sees the new count finds the finished side in
        // Flashed().
        ++returns;
        Arm(selfWeak.lock());
    }
    std::weak_ptr<Impl> selfWeak;
};

void ReturningDownload::OnBulkOut(sim::SimDevice &dev, uint8_t endpoint, const std::vector<uint8_t> &data) {
    DownloadModePersonality::OnBulkOut(dev, endpoint, data);
    if (!returned_ && Finished()) {
        returned_ = true;
        if (auto r = rig_.lock()) r->Returned(dev, Images());
    }
}

ModuleRig::ModuleRig() : impl_(std::make_shared<Impl>()) { impl_->selfWeak = impl_; }

ModuleRig::~ModuleRig() { Unplug(); }

bool ModuleRig::Plug(kit::ids::DeviceType type, AppDriver driver) {
    type_ = type;
    driver_ = driver;
    if (driver == AppDriver::Wanbridge && !sim::LoadWanbridgeRegistry()) return false;
    for (uint16_t pid : {kit::ids::kDownloadProduct, kit::ids::kOlderDownloadProduct})
        ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(kit::ids::kVendorId, pid), u"Bootpipe", u"Bootpipe.dll");
    app_ = std::make_shared<sim::AppModePersonality>();
    ulvo_ = sim::ulvo::UlvoModule::Install(app_->QmiPtr());
    dev_ = sim::MakeAppModule(type, app_);
    ulvo_->AttachDevice(dev_, type);
    link_ = sim::ulvo::DirectLink::Attach(app_->QmiPtr());
    api_ = LoadLibraryW(u"UlvoApi.dll");
    if (!api_ || !link_->UseFor(api_)) return false;
    // Arm reads ulvo and type from impl_, so they are set before it runs. With ulvo unset it would
    // silently skip SetBootPersonality.
    impl_->app = app_;
    impl_->ulvo = ulvo_;
    impl_->link = link_;
    impl_->type = type;
    impl_->Arm(impl_);
    // Off the bus, the library's link is gone; after a reset it is back once
    // the module is.
    std::weak_ptr<Impl> weak = impl_;
    const uint32_t back = ulvo_->State().returnDelayMs;
    ulvo_->OnAction([weak, back](const char *what) {
        auto r = weak.lock();
        if (!r) return;
        auto l = r->link.lock();
        if (!l) return;
        // The flag falls before the link goes and rises after it is restored, so
        // WaitBackInApplicationMode does not take the module as back in between.
        r->linked = false;
        l->Remove();
        // After any other action the link stays down here; Returned restores it once a download
        // has finished.
        if (std::strcmp(what, "reset") == 0) {
            Sleep(back);
            l->Restore();
            r->linked = true;
        }
    });
    // Each of the two waits has its own 60 s, so a failing Plug can take about two minutes.
    if (!ce::usb::Plug(dev_) || !ce::usb::WaitAttached(dev_, 60000)) return false;
    return WaitBackInApplicationMode(60000);
}

void ModuleRig::Unplug() {
    if (!dev_) return;
    // Running actions end first because their handler removes and restores the link. Further down,
    // UnplugAll clears the whole bus, not just this module, and resetting dev_ makes a second call
    // do nothing.
    if (ulvo_) ulvo_->WaitActions();
    if (api_) FreeLibrary(api_);
    api_ = nullptr;
    if (link_) link_->Quiesce();
    ce::usb::UnplugAll();
    sim::Quiesce();
    dev_.reset();
}

// Returned arms a new side as its last step, so after a finished download this is the unused side
// for the next one; Flashed() gives the finished one.
std::shared_ptr<sim::DownloadModePersonality> ModuleRig::Download() const {
    std::lock_guard lk(impl_->m);
    return impl_->download;
}

std::shared_ptr<sim::DownloadModePersonality> ModuleRig::Flashed() const {
    std::lock_guard lk(impl_->m);
    return impl_->flashed;
}

int ModuleRig::Returns() const { return impl_->returns.load(); }

namespace {
bool WaitUntil(uint32_t ms, const std::function<bool()> &pred) {
    DWORD start = GetTickCount();
    while (!pred()) {
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // is 32 ms. The condition is tried before the time, so a limit of 0 still checks once.
        if (GetTickCount() - start > ms) return false;
        Sleep(10);
    }
    return true;
}
}  // namespace

bool ModuleRig::WaitInDownloadMode(uint32_t ms) {
    return WaitUntil(ms, [&] {
        return dev_ && dev_->OnBus() &&
               dev_->CurrentDescriptors().productId == kit::ids::ProductOf(type_, kit::ids::Mode::Download);
    });
}

namespace {
// The device id Wanbridge publishes while it serves a module.
bool Published(uint16_t product) {
    std::u16string id;
    char want[32];
    // Four upper-case digits with leading zeros, so product 0x901 must be published as "PID_0901"
    // to match.
    std::snprintf(want, sizeof want, "VID_%04X&PID_%04X", kit::ids::kVendorId, product);
    return sim::GetRegString(HKEY_CURRENT_USER, u"Software\\Tavrel Inc", u"DeviceID", &id) &&
           id == std::u16string(want, want + std::strlen(want));
}
}  // namespace

// The product id alone would be true too early, as Returned changes the identity before it
// restores the link. The check sees only the present moment: called before a requested reset has
// begun, it succeeds at once. Watching Returns() grow shows that a download was completed.
bool ModuleRig::WaitBackInApplicationMode(uint32_t ms) {
    const uint16_t product = kit::ids::ProductOf(type_, kit::ids::Mode::Application);
    return WaitUntil(ms, [&] {
        return dev_ && dev_->OnBus() && dev_->CurrentDescriptors().productId == product && impl_->linked.load() &&
               (driver_ != AppDriver::Wanbridge || Published(product));
    });
}

}  // namespace applets::rig

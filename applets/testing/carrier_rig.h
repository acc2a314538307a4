// The world around the applets for their tests and the launcher: a firmware
// store with carriers on the device, and a simulated module in application
// mode with the library stand-in's vendor service, reached by "UlvoApi.dll"
// over the direct in-process path, that comes back in download mode when a
// reset finds images to load, takes them from Bootpipe and comes back in
// application mode holding them. While the module is off the bus the
// library's link to it is gone (its removal handler runs).
//
// Image files of the store carry their identity in their first bytes: the
// 16-byte image id, a length byte and the build id; the module reads the
// same bytes from what Bootpipe sent it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/device_ids.h"
#include "kit/sim/app_mode.h"
#include "kit/sim/download_mode.h"
#include "kit/sim/ulvo_module.h"

namespace applets::rig {

using ImageId = std::array<uint8_t, 16>;

struct CarrierImages {
    std::string folder;  // "VZ"
    uint32_t index = 0;  // image set
    std::string name;    // display name
    ImageId modemId{}, priId{};
    std::string modemBuild, priBuild;
    size_t modemSize = 64 * 1024, priSize = 8 * 1024, appsSize = 16 * 1024;
};

// An image id holding `text` (at most 16 bytes, the rest zero).
ImageId IdOf(const std::string &text);
std::string HexOf(const ImageId &id);
// The bytes of an image file: id, build-id length and text, then filler.
std::vector<uint8_t> ImageBytes(const ImageId &id, const std::string &build, size_t size, uint32_t seed);

// Writes a file below the device root (CE path), making its folders.
bool WriteDeviceFile(const std::u16string &cePath, const std::vector<uint8_t> &bytes);
bool MakeDeviceFolder(const std::u16string &cePath);
// The store under `root`: carrier.txt (`carrierTxt`), each carrier's image
// set with amss.mbn, apps.mbn and uqcn.mbn, and the ID values under the QDL key.
bool WriteStore(const std::u16string &root, const std::vector<CarrierImages> &carriers, const std::string &carrierTxt);
// What the store holds of a carrier's image files.
std::vector<uint8_t> StoreFile(const std::u16string &root, const CarrierImages &c, const char *file);

// QDL registry values.
bool SetQdlText(const std::u16string &name, const std::u16string &value);
bool SetQdlDword(const std::u16string &name, uint32_t value);
bool GetQdlText(const std::u16string &name, std::u16string *value);
bool GetQdlDword(const std::u16string &name, uint32_t *value);
void DeleteQdlValue(const std::u16string &name);

// The driver that serves the module in application mode besides the
// library's direct path: none, or Wanbridge (the module kit's registry
// loaded), which publishes the module's device id for other programs.
enum class AppDriver { None, Wanbridge };

// The module on the bus with its drivers.
class ModuleRig {
public:
    ModuleRig();
    ~ModuleRig();
    // Registers Bootpipe, loads "UlvoApi.dll" onto the module's direct path
    // and plugs the module in application mode. False when it did not come
    // (with Wanbridge: until Wanbridge has published it).
    bool Plug(kit::ids::DeviceType type = kit::ids::DeviceType::T9x15, AppDriver driver = AppDriver::None);
    void Unplug();

    std::shared_ptr<kit::sim::ulvo::UlvoModule> Ulvo() const { return ulvo_; }
    std::shared_ptr<kit::sim::SimDevice> Device() const { return dev_; }
    // The download-mode side of the last switch (null before one).
    std::shared_ptr<kit::sim::DownloadModePersonality> Download() const;
    // The download-mode side that took the last complete download (null before one).
    std::shared_ptr<kit::sim::DownloadModePersonality> Flashed() const;

    // Waits until the module is in download mode / back in application mode
    // with the library's link restored (and, with Wanbridge, published).
    bool WaitInDownloadMode(uint32_t ms);
    bool WaitBackInApplicationMode(uint32_t ms);
    int Returns() const;  // times the module came back after a download

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<kit::sim::SimDevice> dev_;
    std::shared_ptr<kit::sim::AppModePersonality> app_;
    std::shared_ptr<kit::sim::ulvo::UlvoModule> ulvo_;
    std::shared_ptr<kit::sim::ulvo::DirectLink> link_;
    HMODULE api_ = nullptr;
    kit::ids::DeviceType type_{};
    AppDriver driver_ = AppDriver::None;
};

}  // namespace applets::rig

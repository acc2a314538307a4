// USB ids of the module, shared by the drivers and the module simulator.
//
// These are ids of our own, chosen for this kit; they belong to no real
// maker. One vendor id; per device type one product id in application mode
// and one in download mode. The application-mode driver accepts the five
// application product ids; the download-mode driver treats the one older
// download product id specially.
#pragma once

#include <cstdint>

namespace kit::ids {

inline constexpr uint16_t kVendorId = 0x7A5C;

// Application mode: five product ids. The Ulvo 3000 generation is built on
// the 9x00 and reports its product id.
inline constexpr uint16_t kProduct9x00 = 0x0A00;
inline constexpr uint16_t kProduct9x15 = 0x0A15;
inline constexpr uint16_t kProduct9x25 = 0x0A25;
inline constexpr uint16_t kProduct9x30 = 0x0A30;
inline constexpr uint16_t kProductUlvo5000 = 0x0A50;
inline constexpr uint16_t kAppProductIds[5] = {kProduct9x00, kProduct9x15, kProduct9x25, kProduct9x30,
                                               kProductUlvo5000};

// Download mode: the current download product id, and the one older product
// id reported by the 9x00-based modules (9x00, Ulvo 3000).
inline constexpr uint16_t kDownloadProduct = 0x0D00;
inline constexpr uint16_t kOlderDownloadProduct = 0x0D01;

enum class DeviceType : int { T9x00 = 0, T9x15 = 1, T9x25 = 2, T9x30 = 3, Ulvo3000 = 4, Ulvo5000 = 5 };
enum class Mode : int { Application = 0, Download = 1 };

struct TypeIds {
    DeviceType type;
    const char *name;          // as the updater's command line names it
    uint16_t appProduct;
    uint16_t downloadProduct;
};

inline constexpr TypeIds kTypes[] = {
    {DeviceType::T9x00, "9x00", kProduct9x00, kOlderDownloadProduct},
    {DeviceType::T9x15, "9x15", kProduct9x15, kDownloadProduct},
    {DeviceType::T9x25, "9x25", kProduct9x25, kDownloadProduct},
    {DeviceType::T9x30, "9x30", kProduct9x30, kDownloadProduct},
    {DeviceType::Ulvo3000, "u3k", kProduct9x00, kOlderDownloadProduct},
    {DeviceType::Ulvo5000, "u5k", kProductUlvo5000, kDownloadProduct},
};

constexpr const TypeIds &IdsOf(DeviceType t) { return kTypes[static_cast<int>(t)]; }
constexpr uint16_t ProductOf(DeviceType t, Mode m) {
    return m == Mode::Application ? IdsOf(t).appProduct : IdsOf(t).downloadProduct;
}
constexpr bool IsAppProduct(uint16_t pid) {
    for (uint16_t p : kAppProductIds)
        if (p == pid) return true;
    return false;
}
// The download product id a module that runs as application product `pid`
// comes back with in download mode; 0 for an id that is not ours.
constexpr uint16_t DownloadProductOfApp(uint16_t pid) {
    for (const TypeIds &t : kTypes)
        if (t.appProduct == pid) return t.downloadProduct;
    return 0;
}

}  // namespace kit::ids

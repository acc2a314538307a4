// Presetdial, the carrier firmware applet: a plain windows program that
// lists the carriers of the firmware store, shows the current carrier, phone
// number, technology and network status, and on Switch hands the chosen
// carrier's images to the module (forced download, or image preference and a
// restart), leaving the folder and image index for the download-mode driver
// under HKLM\Software\Tavrel Inc\QDL.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace presetdial {

// Resource ids.
enum : int {
    IDS_APP_TITLE = 1,
    IDC_PRESETDIAL = 2,
    IDI_PRESETDIAL = 101,
    IDM_MENU = 102,
    IDD_ABOUTBOX = 103,
    IDD_CARRIER = 129,
    IDC_CURRENT_CARRIER = 1000,
    IDC_CARRIER_LIST = 1001,
    IDC_SWITCH = 1002,
    IDC_PHONE_NUMBER = 1003,
    IDC_TECHNOLOGY = 1004,
    IDC_NETWORK_STATUS = 1005,
    IDC_FORCE_DOWNLOAD = 1006,
    IDC_ROOT = 1007,
    IDM_FILE_EXIT = 40001,
    IDM_HELP_ABOUT = 40002,
    IDA_ACCELERATORS = 2,
};

inline constexpr const char16_t *kImagePath = u"\\Windows\\Presetdial.exe";
inline constexpr const char16_t *kQdlKey = u"Software\\Tavrel Inc\\QDL";
inline constexpr const char16_t *kDefaultRoot = u"\\IPSM\\Images\\Tavrel";
inline constexpr int kMaxCarriers = 10;
inline constexpr size_t kMaxFolderChars = 9;  // the 8-bit folder name's field holds 9 characters

// Registers the program's string table, menu, accelerators and dialogs.
void RegisterPresetdialResources();
// The program's entry (WinMain): its exit code.
int PresetdialMain(HINSTANCE instance, LPCWSTR commandLine);
// Runs the program as the emulated process \Windows\Presetdial.exe and
// waits for its end (resources registered first).
int RunPresetdial();

// ---- the texts the program reads (carrier.txt, registry, module replies) ----

// One carrier of carrier.txt, found by its folder name.
struct CarrierEntry {
    uint32_t index = 0;
    std::u16string name;  // at most 255 characters
};
enum class CarrierFind { Found, NotFound, Malformed };
// Looks for `folder` (8-bit) in the first `len` bytes of carrier.txt (a text:
// it ends at its first zero byte). At the first place it occurs: the decimal
// number after the next comma, and the text after the comma that follows,
// up to the next semicolon. Malformed: the commas or the semicolon are missing.
CarrierFind FindCarrier(const char *text, size_t len, const char *folder, CarrierEntry *out);

// 32 hexadecimal digits (either case) into the 16-byte image id; false for
// any other text.
bool ParseImageId(const char *text, size_t len, uint8_t id[16]);

// The two-entry preference request: count 2; type 0, modem id, length, build
// id; type 1, carrier configuration id, length, build id. 0 when it does not
// fit `capacity` (37 + both build-id lengths).
size_t BuildPreferenceRequest(const uint8_t modemId[16], const std::string &modemBuild, const uint8_t priId[16],
                              const std::string &priBuild, uint8_t *out, size_t capacity);

// The vendor and product id of the device id Wanbridge publishes for the
// module it serves ("VID_%4.4X&PID_%4.4X": four hexadecimal digits each,
// either case) from the first `len` characters of `text` (a text: it ends at
// its first zero). False for any other text.
bool ParseDeviceId(const char16_t *text, size_t len, uint16_t *vendor, uint16_t *product);

// The current carrier's name from the preference reply (`len` bytes
// returned): "UQSU" searched from the third byte as in a text (up to its
// first zero byte), the letter after it naming the carrier; "Unknown" when
// not found, "" for an unknown letter.
std::u16string CarrierNameFromPreference(const uint8_t *reply, size_t len);

}  // namespace presetdial

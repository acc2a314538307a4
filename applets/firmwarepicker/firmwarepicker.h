// FirmwarePicker, the image preference applet: a dialog program on the
// application framework that lists the firmware images the module stores,
// sets the preferred pair and resets the module, and reads and sets the RF
// SAR state. It imports the modem API library by ordinal when it starts.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace firmwarepicker {

enum : int {
    IDD_FIRMWAREPICKER = 102,
    IDR_MAINFRAME = 128,
    IDC_SET_PREFERENCE = 1000,
    IDC_STATUS = 1001,
    IDC_AMSS_LIST = 1002,
    IDC_UQCN_LIST = 1003,
    IDC_SAR_GET = 1005,
    IDC_SAR_SET = 1006,
    IDC_SAR = 1007,
};

inline constexpr const char16_t *kImagePath = u"\\Windows\\FirmwarePicker.exe";
inline constexpr UINT_PTR kConnectTimer = 0x9000;
inline constexpr UINT WM_DEVICE_REMOVED = WM_APP + 0x1001;
inline constexpr size_t kListSize = 3072;
inline constexpr int kMaxBlocks = 2;
inline constexpr int kMaxEntries = 50;
inline constexpr int kBuildField = 50;  // characters of the row's build-id field, terminator included

void RegisterFirmwarePickerResources();
// The program's entry: binds the library's ordinals (without them the
// program does not start: -1), then runs the application.
int FirmwarePickerMain(HINSTANCE instance, LPCWSTR commandLine);
int RunFirmwarePicker();

// Where the parts of a stored-image list stand (positions within the list).
struct ImageIndex {
    struct Block {
        size_t header = 0;  // type, maximum, executing, count
        int entries = 0;    // entries recorded (at most kMaxEntries)
        size_t entry[kMaxEntries] = {};
    };
    int blocks = 0;  // blocks recorded (at most kMaxBlocks)
    Block block[kMaxBlocks];
};
// Walks a stored-image list of `size` bytes (at most kListSize are looked
// at): a block count; per block its type, maximum, executing image and image
// count, then per image its storage index, failure count, 16-byte id,
// build-id length and build id. Blocks and entries that do not lie whole
// within the bytes, or do not fit the index, are not recorded.
void IndexStoredImageList(const uint8_t *list, size_t size, ImageIndex *index);
// The row text of an entry: the build id (at most kBuildField - 1
// characters), a space and the id as 32 upper-case hexadecimal digits.
std::u16string RowText(const uint8_t *entry);

}  // namespace firmwarepicker

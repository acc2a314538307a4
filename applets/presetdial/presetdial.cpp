// Presetdial: the main window with its command bar, the carrier dialog, the
// binding of the modem API library by name, and the switch.
#include <cstring>
#include <string>
#include <vector>

#include "ce/cmdbar.h"
#include "ce/loader.h"
#include "ce/platform.h"
#include "ce/resources.h"
#include "ce/ui.h"
#include "kit/device_ids.h"
#include "kit/image_set.h"
#include "presetdial.h"

namespace presetdial {

namespace {

// ---- the modem API library, bound by name ----
typedef ULONG (*PFN_DUZAZOConnect)();
typedef ULONG (*PFN_DUZAZODisconnect)();
typedef ULONG (*PFN_GetServingNetwork)(ULONG *regState, ULONG *csDomain, ULONG *psDomain, ULONG *ran,
                                       BYTE *radioIfCount, BYTE *radioIfs, ULONG *roaming, WORD *mcc, WORD *mnc,
                                       BYTE nameSize, CHAR *name);
typedef ULONG (*PFN_GetVoiceNumber)(BYTE voiceSize, CHAR *voice, BYTE minSize, CHAR *min);
typedef ULONG (*PFN_UpgradeFirmware2kW)(const WCHAR *folder);
typedef ULONG (*PFN_SetPower)(ULONG mode);
typedef ULONG (*PFN_SetImagesPreference)(ULONG size, const BYTE *request, ULONG force, BYTE modemIndex,
                                         ULONG *count, BYTE *types);
typedef ULONG (*PFN_GetImagesPreference)(ULONG *size, BYTE *list);

// One carrier as FillCarriers found it: its folder under the root, the image set's number and the
// name shown in the list.
struct CarrierSlot {
    WCHAR folder[256];
    DWORD imageIndex;
    WCHAR displayName[256];
};

// The program's one global object.
class CUlvo {
public:
    // The first Program::carrierCount slots are filled. The arrays have no initialisers, so
    // PresetdialMain zeroes them.
    CarrierSlot carriers[kMaxCarriers];
    // These eight pointers are either all set or all null once Bind has returned, and null again
    // after Unbind.
    PFN_DUZAZOConnect DUZAZOConnect = nullptr;
    PFN_DUZAZODisconnect DUZAZODisconnect = nullptr;
    PFN_GetServingNetwork GetServingNetwork = nullptr;
    PFN_GetVoiceNumber GetVoiceNumber = nullptr;
    PFN_UpgradeFirmware2kW UpgradeFirmware2kW = nullptr;
    PFN_SetPower SetPower = nullptr;
    PFN_SetImagesPreference SetImagesPreference = nullptr;
    PFN_GetImagesPreference GetImagesPreference = nullptr;
    HMODULE library = nullptr;

    BOOL Bind();
    void Unbind();
    bool Bound() const { return DUZAZOConnect != nullptr; }
    // The result is 0 for success or a number that ShowResult turns into its message. `carrier`
    // must be below Program::carrierCount, which OnSwitch checks first.
    DWORD DoFirmwareUpgrade(int carrier);
};

// Per-process program state (one program runs per emulated process; the
// tests run it again and again, so everything is reset at start).
struct Program {
    CUlvo ulvo;
    int carrierCount = 0;
    // Starts at the first carrier, matching the selection FillCarriers sets in the list.
    int selected = 0;
    bool starting = false;  // the carrier dialog's start handling is running
    WCHAR phoneNumber[64];
    WCHAR technology[64];
    WCHAR networkStatus[64];
    HINSTANCE instance = nullptr;
    HWND mainWindow = nullptr;
    HWND commandBar = nullptr;
};
// Points into PresetdialMain's stack frame while that runs. The window procedures use it without a
// test, so it has to be set before the first window is created and stay set until the last one is
// destroyed.
Program *gProgram = nullptr;

// Looks the export up by its narrow name and casts it to the type of `out`; an export that is
// missing leaves null there, which Bind tests for. The signature is not checked, so the typedefs
// above must match the library.
template <class T>
void Resolve(HMODULE lib, const char *name, T *out) {
    *out = reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddressA(lib, name)));
}

// All or nothing: one missing export makes the whole binding fail, so code that runs after a
// successful Bind calls the pointers without testing each.
BOOL CUlvo::Bind() {
    library = LoadLibraryW(u"UlvoApi.dll");
    if (library) {
        Resolve(library, "DUZAZOConnect", &DUZAZOConnect);
        Resolve(library, "DUZAZODisconnect", &DUZAZODisconnect);
        Resolve(library, "GetServingNetwork", &GetServingNetwork);
        Resolve(library, "GetVoiceNumber", &GetVoiceNumber);
        Resolve(library, "UpgradeFirmware2kW", &UpgradeFirmware2kW);
        Resolve(library, "SetPower", &SetPower);
        Resolve(library, "SetImagesPreference", &SetImagesPreference);
        Resolve(library, "GetImagesPreference", &GetImagesPreference);
        if (DUZAZOConnect && DUZAZODisconnect && GetServingNetwork && GetVoiceNumber && UpgradeFirmware2kW &&
            SetPower && SetImagesPreference && GetImagesPreference)
            return TRUE;
    }
    // Reached when the library did not load or lacks an export. Unbind copes with both, clearing
    // the pointers found so far and freeing the library if there is one.
    Unbind();
    return FALSE;
}

// May be called again at no cost: with `library` null the second call just clears what is clear.
// The pointers lead into the library, so none may be kept past FreeLibrary.
void CUlvo::Unbind() {
    DUZAZOConnect = nullptr;
    DUZAZODisconnect = nullptr;
    GetServingNetwork = nullptr;
    GetVoiceNumber = nullptr;
    UpgradeFirmware2kW = nullptr;
    SetPower = nullptr;
    SetImagesPreference = nullptr;
    GetImagesPreference = nullptr;
    if (library) FreeLibrary(library);
    library = nullptr;
}

// ---- registry ----

// Reads a text value into `buf` with room for `roomBytes` bytes and always
// terminates it. ERROR_SUCCESS, or the registry's error (ERROR_MORE_DATA for
// a value longer than the room).
LONG ReadText(HKEY key, LPCWSTR name, WCHAR *buf, DWORD roomBytes) {
    // Counts whole characters, so an odd room is rounded down: 255 bytes give 127 characters, 1023
    // give 511.
    DWORD chars = roomBytes / sizeof(WCHAR);
    if (chars == 0) return ERROR_INSUFFICIENT_BUFFER;
    std::memset(buf, 0, chars * sizeof(WCHAR));
    DWORD type = 0, size = roomBytes;
    LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
    if (r != ERROR_SUCCESS) {
        buf[0] = 0;
        return r;
    }
    size_t got = size / sizeof(WCHAR);
    // Registry text may be stored without a terminator, so one is set behind what was read. With
    // room for 127 characters, a value of 5 gets its zero at index 5, and one of 127 at index 126.
    buf[got < chars ? got : chars - 1] = 0;
    if (got == chars) buf[chars - 1] = 0;  // a value that filled the room has its last character dropped
    return ERROR_SUCCESS;
}

// The size is in bytes and counts the terminator: "ab" is stored as 6 bytes.
LONG WriteText(HKEY key, LPCWSTR name, LPCWSTR text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                          DWORD((lstrlenW(text) + 1) * sizeof(WCHAR)));
}

LONG WriteDword(HKEY key, LPCWSTR name, DWORD v) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v);
}

// `size` offers four bytes, so a longer value is refused with an error instead of being written
// past `v`.
LONG ReadDword(HKEY key, LPCWSTR name, DWORD *v) {
    DWORD type = 0, size = sizeof *v;
    return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(v), &size);
}

// Gives null when the key cannot be opened; otherwise the caller owns the handle and has to close
// it.
HKEY OpenQdl() {
    HKEY k = nullptr;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kQdlKey, 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS ? k : nullptr;
}

void Debug(LPCWSTR fmt, ...) {
    WCHAR line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = _vsnwprintf(line, 1023, fmt, ap);
    va_end(ap);
    // A negative count means that the text did not fit; the line is then cut to 1023 characters
    // and still terminated.
    if (n < 0) n = 1023;
    line[n] = 0;
    OutputDebugStringW(line);
}

// A bounded "%s\%s..." path: false when it does not fit.
bool FormatPath(WCHAR *out, size_t chars, LPCWSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = _vsnwprintf(out, chars - 1, fmt, ap);
    va_end(ap);
    // The text has to stay below chars - 1 characters: a buffer of 64 takes at most 62. A path
    // that is too long is emptied, not shortened, so a caller cannot go on with the path of some
    // other file.
    if (n < 0 || static_cast<size_t>(n) >= chars - 1) {
        out[0] = 0;
        return false;
    }
    out[n] = 0;
    return true;
}

// Whether the download-mode driver can open the image file at `path`: it is
// opened as the driver opens it (read access, shared read, an existing file;
// a folder does not open) and closed again.
bool ImageOpens(LPCWSTR path) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || !h) return false;
    CloseHandle(h);
    return true;
}

constexpr LPCWSTR kPrefix = u"\nCUlvo::DoFirmwareUpgrade:: ";

// ---- the switch ----

// An 8-bit text value of the registry (room for 255 bytes, terminated).
bool ReadNarrowValue(HKEY key, LPCWSTR name, std::string *out) {
    // 255 bytes hold 127 whole characters, which leaves the last of the 128 elements unused.
    WCHAR wide[128];
    LONG r = ReadText(key, name, wide, 255);
    if (r != ERROR_SUCCESS) {
        Debug(u"%sFailed to open the HKLM\\Software\\Tavrel Inc\\QDL\\%s registry key, error = %d!!!", kPrefix, name,
              int(r));
        return false;
    }
    char narrow[256] = {};
    int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, 255, nullptr, nullptr);
    // Because -1 converts the terminator too, `n` counts it and n - 1 is its place. A failed
    // conversion gives an empty text and still returns true; an empty image ID is then turned down
    // by ParseImageId.
    narrow[n > 0 ? n - 1 : 0] = 0;
    *out = narrow;
    // %S prints the narrow text through the wide format.
    Debug(u"%s%s registry key = %S!!!", kPrefix, name, narrow);
    return true;
}

// The hand-over to the download-mode driver: the carrier's folder and the
// image set, written together once the switch is going ahead. When the index
// cannot be written, the folder written before it is put back as it was
// (or removed when there was none), so that a failed hand-over leaves the
// last one whole.
bool HandOver(HKEY key, LPCWSTR location, DWORD index) {
    DWORD type = 0, size = 0;
    std::vector<BYTE> earlier;
    // Asked without a buffer, the registry reports just the type and the size, which the second
    // query uses for its room.
    bool hadEarlier = RegQueryValueExW(key, u"FirmwareLocation", nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
    if (hadEarlier) {
        earlier.resize(size);
        hadEarlier = RegQueryValueExW(key, u"FirmwareLocation", nullptr, &type, earlier.data(), &size) == ERROR_SUCCESS;
        earlier.resize(size);
    }
    LONG r = WriteText(key, u"FirmwareLocation", location);
    // The second write is tried after the first has succeeded, and its error replaces `r`. The
    // folder is put back in that case alone: when the first write fails there is no new folder to
    // undo.
    if (r == ERROR_SUCCESS && (r = WriteDword(key, u"CarrierIndex", index)) != ERROR_SUCCESS) {
        // The saved type and raw bytes go back as they were read, so the restored value does not
        // depend on being well-formed text.
        if (hadEarlier)
            RegSetValueExW(key, u"FirmwareLocation", 0, type, earlier.data(), DWORD(earlier.size()));
        else
            RegDeleteValueW(key, u"FirmwareLocation");
    }
    if (r != ERROR_SUCCESS) {
        Debug(u"%sFailed to write the firmware location and carrier index, error = %d!!!", kPrefix, int(r));
        return false;
    }
    return true;
}

// What Presetdial knows of the module that the download-mode driver will
// serve: Wanbridge publishes the vendor and product id of the module it
// serves in application mode ("DeviceID" under HKCU\Software\Tavrel Inc);
// the application product id tells whether the module comes back in download
// mode as the older product. Unknown without that value or for an id that is
// not ours.
enum class ModuleKind { Unknown, Current, Older };

// Goes from the published text to the two ids, then from the application product to its
// download-mode product. Each failure on the way ends in Unknown, which makes ImageSetLoadable try
// both products.
ModuleKind KindOfModule() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tavrel Inc", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ModuleKind::Unknown;
    WCHAR id[32];
    // ReadText zero-fills the 32 characters, so an id of 17 is followed by the zero that
    // ParseDeviceId asks for. A longer id is refused there.
    LONG r = ReadText(key, u"DeviceID", id, sizeof id);
    // Closed before the results are examined, so that no return below has to do it.
    RegCloseKey(key);
    uint16_t vendor = 0, product = 0;
    if (r != ERROR_SUCCESS || !ParseDeviceId(id, sizeof id / sizeof id[0], &vendor, &product) ||
        vendor != kit::ids::kVendorId)
        return ModuleKind::Unknown;
    switch (kit::ids::DownloadProductOfApp(product)) {
    case kit::ids::kOlderDownloadProduct: return ModuleKind::Older;
    case kit::ids::kDownloadProduct: return ModuleKind::Current;
    default: return ModuleKind::Unknown;
    }
}

// Whether the download-mode driver, serving a module of the older product or
// not, finds every file it loads of set `index` under `location` where and as
// it looks for it: in the set's folder, else in the file's fallback folder,
// each path within the driver's room.
bool SetLoadableFor(LPCWSTR location, DWORD index, bool olderProduct) {
    namespace set = kit::imageset;
    // Depends on the location alone, so it is worked out once and used for both kinds of path.
    const bool flat = set::IsFlatLocation(location);
    for (LPCWSTR file : set::kFiles) {
        // A file that this product does not load may be absent without making the set incomplete.
        if (!set::LoadsFile(file, olderProduct)) continue;
        WCHAR path[set::kPathChars];
        // From here on `fits` tells how far the search for this file got. If the set's own path is
        // too long, the fallback is not tried and the message is about length; if both paths fit
        // but neither opens, the message names the two folders.
        bool fits = set::FormatImagePath(path, location, index, file, flat);
        if (fits && ImageOpens(path)) continue;
        if (fits) fits = set::FormatFallbackPath(path, location, file, olderProduct, flat);
        if (fits && ImageOpens(path)) continue;
        if (fits)
            Debug(u"%s%s is neither in set %d nor in %s under %s!!!", kPrefix, file, int(index),
                  set::FallbackFolder(file, olderProduct), location);
        else
            Debug(u"%sThe image path for %s under %s does not fit in %d characters!!!", kPrefix, file, location,
                  int(set::kPathChars - 1));
        // One file that cannot be loaded settles the answer, so the remaining files are not looked
        // at.
        return false;
    }
    return true;
}

// Checks that the download-mode driver can load the carrier's image set from
// `location`. When the module's product is not known, a set the driver
// loads for either product is taken: a set of amss.mbn and uqcn.mbn alone
// switches.
bool ImageSetLoadable(LPCWSTR location, DWORD index) {
    // A known product is held to its own list of files, even if the other product could load the
    // set.
    switch (KindOfModule()) {
    case ModuleKind::Current: return SetLoadableFor(location, index, false);
    case ModuleKind::Older: return SetLoadableFor(location, index, true);
    case ModuleKind::Unknown: break;
    }
    Debug(u"%sThe module's product is not known: a set either product loads is taken!!!", kPrefix);
    // Each call checks a full list for one product, so the set must be complete for at least one
    // of them. Files found for one product do not fill gaps in the other's list.
    return SetLoadableFor(location, index, false) || SetLoadableFor(location, index, true);
}

// Nothing is written and the module is left alone until every check has
// passed: a failed switch keeps the last hand-over as it was.
DWORD CUlvo::DoFirmwareUpgrade(int carrier) {
    const CarrierSlot &slot = carriers[carrier];
    HKEY key = OpenQdl();
    if (!key) {
        Debug(u"%sFailed to open the HKLM\\Software\\Tavrel Inc\\QDL registry key!!!", kPrefix);
        return 9;
    }
    // Closes the key on each return below, including the early ones.
    struct Close {
        HKEY key;
        ~Close() { RegCloseKey(key); }
    } close{key};
    WCHAR root[512];
    WCHAR location[MAX_PATH], folder[MAX_PATH];
    // The root is read anew from the registry, so a root typed into the dialog since the start is
    // the one used.
    LONG r = ReadText(key, u"FwRootLocation", root, 1023);
    if (r != ERROR_SUCCESS) {
        Debug(u"%sFailed to open the HKLM\\Software\\Tavrel Inc\\QDL\\%s registry key, error = %d!!!", kPrefix,
              u"FwRootLocation", int(r));
        return 1;
    }
    // `location` is the carrier's folder, used for the checks and the hand-over; `folder` is the
    // image set inside it, passed to UpgradeFirmware2kW. Both must fit before anything is touched.
    if (!FormatPath(location, MAX_PATH, u"%s\\%s", root, slot.folder) ||
        !FormatPath(folder, MAX_PATH, kit::imageset::kSetFolderFormat, location, int(slot.imageIndex))) {
        Debug(u"%sThe image path does not fit!!!", kPrefix);
        return 1;
    }
    // Has to come before HandOver and the power calls. Result 1 is shown as "Filename/Path Not
    // Found".
    if (!ImageSetLoadable(location, slot.imageIndex)) return 1;
    DWORD force = 0;
    if ((r = ReadDword(key, u"ForceFWDownload", &force)) != ERROR_SUCCESS) {
        Debug(u"%sFailed to open the HKLM\\Software\\Tavrel Inc\\QDL\\%s registry key, error = %d!!!", kPrefix,
              u"ForceFWDownload", int(r));
        // A setting that cannot be read, or is missing, counts as a forced download, which needs
        // none of the four image values below.
        force = 1;
    }
    Debug(u"%sForceFWDownload = %d!!!", kPrefix, int(force));
    if (force) {
        // The hand-over is written first, so that the folder and index are in the registry by the
        // time the library starts the download.
        if (!HandOver(key, location, slot.imageIndex)) return 9;
        // The library's own status becomes the result. ShowResult reads it by the same table, and
        // a value above 9 is shown as an unknown error.
        return UpgradeFirmware2kW(folder);
    }
    // The order is fixed twice: position i gives result 3 + i, which picks the matching message in
    // ShowResult, and the code below takes IDs from 0 and 2 and builds from 1 and 3.
    const LPCWSTR names[4] = {u"ModemImageID", u"ModemBuildID", u"PRIImageID", u"PRIBuildID"};
    std::string values[4];
    for (int i = 0; i < 4; ++i) {
        WCHAR name[64];
        // The set's number is appended to the name: for set 2 the first value read is
        // "ModemImageID2".
        FormatPath(name, 64, u"%s%u", names[i], unsigned(slot.imageIndex));
        if (!ReadNarrowValue(key, name, &values[i])) return DWORD(3 + i);
    }
    // Comes after all four values have been read, so that a missing one returns with the earlier
    // hand-over untouched.
    if (!HandOver(key, location, slot.imageIndex)) return 9;
    uint8_t modemId[16], priId[16];
    // With 37 bytes of fixed parts, 256 leave room for 219 characters of both build texts
    // together.
    uint8_t request[256] = {};
    size_t size = 0;
    // From here on the hand-over is written, so an ID or build that cannot be used is reported and
    // skips the preference request, while the power steps below still run.
    if (!ParseImageId(values[0].data(), values[0].size(), modemId) ||
        !ParseImageId(values[2].data(), values[2].size(), priId)) {
        Debug(u"%sAn image ID is not 32 hexadecimal digits, the image preference is not set!!!", kPrefix);
    } else if ((size = BuildPreferenceRequest(modemId, values[1], priId, values[3], request, sizeof request)) == 0) {
        Debug(u"%sThe build IDs do not fit the request, the image preference is not set!!!", kPrefix);
    } else {
        ULONG count = 2;
        BYTE types[256] = {};
        // The library takes the index as one byte, so the low eight bits are passed: 258 goes in
        // as 2.
        ULONG status = SetImagesPreference(ULONG(size), request, 0, BYTE(slot.imageIndex & 0xFF), &count, types);
        if (status == 0) {
            Debug(u"%sResult: %d, Number of images need to be downloaded: %d!!!", kPrefix, int(status), int(count));
            // `count` comes back from the library, so the loop is also held to the size of
            // `types`.
            for (ULONG i = 0; i < count && i < sizeof types; ++i)
                Debug(u"%sImageType: %d needs to be downloaded!!!", kPrefix, int(types[i]));
        } else {
            Debug(u"%sThe image is already present on modem", kPrefix);
        }
    }
    // The reset is tried even when going offline failed. If both calls fail, the later result, 8,
    // is the one shown.
    DWORD result = 0;
    if (SetPower(3) != 0) {
        Debug(u"%sFailed to put the modem to offline mode!!!", kPrefix);
        result = 7;
    }
    // Leaves the module a second between going offline and being reset.
    Sleep(1000);
    if (SetPower(4) != 0) {
        Debug(u"%sFailed to reset the modem!!!", kPrefix);
        result = 8;
    }
    return result;
}

void ShowResult(HWND owner, DWORD result) {
    // Indexed by the result, so the order must follow the numbers DoFirmwareUpgrade returns: 3 to
    // 6 are the four image values, 7 and 8 the power calls, 9 the registry key.
    static const LPCWSTR kMessages[] = {
        u"Firmware will update, Application will exit",
        u"Filename/Path Not Found",
        u"Unknown Carrier",
        u"Cannot perform a carrier switch. Previous carrier ModemImageID not found",
        u"Cannot perform a carrier switch. Previous carrier ModemBuildID not found",
        u"Cannot perform a carrier switch. Previous carrier PRIImageID not found",
        u"Cannot perform a carrier switch. Previous carrier PRIBuildID not found",
        u"Failed to put the modem to offline mode",
        u"Failed to reset the modem",
        u"Failed to open the HKLM\\Software\\Tavrel Inc\\QDL registry key",
    };
    // The limit is the table's last index and has to move with it when a message is added.
    if (result <= 9) {
        MessageBoxW(owner, kMessages[result], result == 0 ? u"Note" : u"Error", MB_OK);
        return;
    }
    WCHAR text[64];
    FormatPath(text, 64, u"Unknown Error %d", int(result));
    MessageBoxW(owner, text, u"Error", MB_OK);
}

// ---- the carrier dialog ----

void CentreInOwner(HWND dlg) {
    HWND owner = GetParent(dlg);
    RECT oc{}, dr{};
    // Without an owner or its measurements the dialog stays where it is.
    if (!owner || !GetClientRect(owner, &oc) || !GetWindowRect(dlg, &dr)) return;
    LONG w = dr.right - dr.left, h = dr.bottom - dr.top;
    // Half the spare room goes on each side: 200 wide in 240 gives x = 20. A dialog of 300 would
    // give -30, which is raised to 0 below so that its top left corner is not pushed off.
    LONG x = (oc.right - oc.left - w) / 2, y = (oc.bottom - oc.top - h) / 2;
    MoveWindow(dlg, x < 0 ? 0 : x, y < 0 ? 0 : y, w, h, FALSE);
}

// Lists the root's folders and fills the carrier slots from carrier.txt.
// False when the start handling ends here (its message was shown).
bool FillCarriers(HWND dlg, const WCHAR *root) {
    Program &p = *gProgram;
    WCHAR pattern[300], listPath[300];
    WIN32_FIND_DATAW fd;
    HANDLE find = INVALID_HANDLE_VALUE;
    // An empty root is turned away first, since "\*" would list the device's top folder.
    if (root[0] && FormatPath(pattern, 300, u"%s\\*", root)) find = FindFirstFileW(pattern, &fd);
    if (find == INVALID_HANDLE_VALUE) {
        MessageBoxW(dlg, u"Failed open firmware location", u"Error", MB_OK);
        return false;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    if (FormatPath(listPath, 300, u"%s\\carrier.txt", root))
        file = CreateFileW(listPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // The search is already open at this point, so this way out has to close it as well.
    if (file == INVALID_HANDLE_VALUE) {
        FindClose(find);
        MessageBoxW(dlg, u"Could not open carrier.txt", u"Error", MB_OK);
        return false;
    }
    // The first 255 bytes of carrier.txt are used; the last element is kept for the terminator.
    char text[256] = {};
    DWORD got = 0;
    // A failed read counts as an empty text: no folder is found in it, the list stays empty and
    // the start goes on.
    if (!ReadFile(file, text, 255, &got, nullptr)) got = 0;
    text[got] = 0;
    CloseHandle(file);
    // FindFirstFileW has already delivered the first entry, so the test comes at the end.
    // `continue` goes to that test, which moves a skipped entry on to the next.
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        // A folder name that passes has room in `folder` with its terminator when it takes one
        // byte per character. A name that needs more bytes fails to convert and is skipped below.
        if (lstrlenW(fd.cFileName) > static_cast<int>(kMaxFolderChars)) {
            Debug(u"\nPresetdial:: Folder %s skipped: its name is longer than %d characters!!!", fd.cFileName,
                  int(kMaxFolderChars));
            continue;
        }
        char folder[kMaxFolderChars + 1] = {};
        int n = WideCharToMultiByte(CP_ACP, 0, fd.cFileName, -1, folder, sizeof folder, nullptr, nullptr);
        if (n <= 0) continue;
        CarrierEntry entry;
        CarrierFind found = FindCarrier(text, got, folder, &entry);
        // A folder that carrier.txt does not mention is passed over without a message.
        if (found == CarrierFind::NotFound) continue;
        if (found == CarrierFind::Malformed) {
            Debug(u"\nPresetdial:: Entry of %s in carrier.txt skipped: its commas or semicolon are missing!!!",
                  fd.cFileName);
            continue;
        }
        // Tested before the slot is taken, so `carrierCount` never goes past the array.
        if (p.carrierCount >= kMaxCarriers) {
            Debug(u"\nPresetdial:: Carrier %s skipped: the list holds %d carriers!!!", fd.cFileName, kMaxCarriers);
            continue;
        }
        // Slot and list item are added in the same step and in the same order, because the list's
        // selection is later used directly as the slot's index.
        CarrierSlot &slot = p.ulvo.carriers[p.carrierCount++];
        lstrcpynW(slot.folder, fd.cFileName, 256);
        slot.imageIndex = entry.index;
        lstrcpynW(slot.displayName, reinterpret_cast<LPCWSTR>(entry.name.c_str()), 256);
        SendDlgItemMessageW(dlg, IDC_CARRIER_LIST, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(slot.displayName));
    } while (FindNextFileW(find, &fd));
    FindClose(find);
    // A switch without a choice takes the first carrier: the list shows it from the start.
    if (p.carrierCount > 0) SendDlgItemMessageW(dlg, IDC_CARRIER_LIST, CB_SETCURSEL, 0, 0);
    return true;
}

void FillModemFields(HWND dlg) {
    Program &p = *gProgram;
    CUlvo &u = p.ulvo;
    // Phone number.
    CHAR voice[15] = {}, min[15] = {};
    // A failed call leaves its own field unfilled or marked unknown, and the later calls are still
    // made.
    if (u.GetVoiceNumber(15, voice, 15, min) == 0) {
        // The number may fill all 15 bytes without a terminator, so its length is taken within the
        // array.
        size_t n = strnlen(voice, sizeof voice);
        int w = MultiByteToWideChar(CP_ACP, 0, voice, static_cast<int>(n), p.phoneNumber, 15);
        // At most 15 characters were converted into an array of 64, so there is room for this
        // terminator. A failed conversion shows as an empty number.
        p.phoneNumber[w > 0 ? w : 0] = 0;
    } else {
        lstrcpyW(p.phoneNumber, u"Phone no. unknown");
    }
    SetDlgItemTextW(dlg, IDC_PHONE_NUMBER, p.phoneNumber);
    // Current carrier.
    BYTE pref[255] = {};
    ULONG size = sizeof pref;
    if (u.GetImagesPreference(&size, pref) == 0) {
        // `size` is set by the library, so it is held to the buffer before the reply is read.
        std::u16string name = CarrierNameFromPreference(pref, size < sizeof pref ? size : sizeof pref);
        SetDlgItemTextW(dlg, IDC_CURRENT_CARRIER, name.c_str());
    }
    // Technology and network status.
    ULONG reg = 0, cs = 0, ps = 0, ran = 0, roaming = 0;
    BYTE ifCount = 16, ifs[16] = {};
    WORD mcc = 0, mnc = 0;
    CHAR network[255] = {};
    // Without an answer the technology and network fields keep what the dialog gave them.
    if (u.GetServingNetwork(&reg, &cs, &ps, &ran, &ifCount, ifs, &roaming, &mcc, &mnc, 255, network) != 0) return;
    HKEY key = OpenQdl();
    if (!key) {
        Debug(u"Failed to open the HKLM\\SW\\ZEQ\\QDL registry key!!!");
    } else {
        DWORD index = 0;
        // The index of the last hand-over is read for the debug output alone; no field depends on
        // it.
        if (ReadDword(key, u"CarrierIndex", &index) == ERROR_SUCCESS)
            Debug(u"CarrierIndex registry key = %d", int(index));
        else
            Debug(u"Failed to open the HKLM\\SW\\ZEQ\\QDL\\CarrierIndex registry value!!!");
        RegCloseKey(key);
    }
    lstrcpyW(p.technology, ran == 1 ? u"CDMA" : ran == 2 ? u"UMTS" : u"Unknown");
    lstrcpyW(p.networkStatus, roaming == 0 ? u"Roaming" : roaming == 1 ? u"Home" : u"Unknown");
    SetDlgItemTextW(dlg, IDC_TECHNOLOGY, p.technology);
    SetDlgItemTextW(dlg, IDC_NETWORK_STATUS, p.networkStatus);
}

void InitCarrierDialog(HWND dlg) {
    Program &p = *gProgram;
    CentreInOwner(dlg);
    WCHAR root[260] = {};
    bool listable = true;
    bool ok = true;
    HKEY key = OpenQdl();
    if (key) {
        // 520 bytes are the 260 characters of `root`.
        LONG r = ReadText(key, u"FwRootLocation", root, 520);
        // A missing or empty root is replaced by the default, which is written back at once so
        // that DoFirmwareUpgrade finds it too.
        if (r == ERROR_FILE_NOT_FOUND || (r == ERROR_SUCCESS && root[0] == 0)) {
            lstrcpyW(root, kDefaultRoot);
            WriteText(key, u"FwRootLocation", root);
        } else if (r != ERROR_SUCCESS) {
            root[0] = 0;  // a value longer than any root this program writes: kept, not listed
            listable = false;
        }
        RegCloseKey(key);
    }
    HKEY key2 = OpenQdl();
    // `key` is closed by now and serves just as a sign that the first opening worked.
    if (key && key2) {
        DWORD force = 0;
        LONG r = ReadDword(key2, u"ForceFWDownload", &force);
        // The first run creates the value as 0. Without it, DoFirmwareUpgrade would take the
        // missing value for a forced download.
        if (r == ERROR_FILE_NOT_FOUND) {
            force = 0;
            r = WriteDword(key2, u"ForceFWDownload", 0);
        }
        // A setting that could be neither read nor created means that no carriers are listed, but
        // the module is still contacted below.
        if (r != ERROR_SUCCESS) ok = false;
        SendDlgItemMessageW(dlg, IDC_FORCE_DOWNLOAD, BM_SETCHECK, force ? BST_CHECKED : BST_UNCHECKED, 0);
        RegCloseKey(key2);
    } else {
        if (key2) RegCloseKey(key2);
        ok = false;
    }
    if (ok) {
        SetDlgItemTextW(dlg, IDC_ROOT, root);
        if (!listable) {
            MessageBoxW(dlg, u"Failed open firmware location", u"Error", MB_OK);
            return;
        }
        if (!FillCarriers(dlg, root)) return;
    }
    if (HKEY k = OpenQdl()) {
        // Shows the root as the registry now holds it, including a default just written. If it
        // cannot be read, ReadText leaves it empty and so is the field.
        ReadText(k, u"FwRootLocation", root, 520);
        RegCloseKey(k);
        SetDlgItemTextW(dlg, IDC_ROOT, root);
    }
    // Has to succeed before FillModemFields asks the module anything. On failure the carriers stay
    // listed, but the switch button is disabled.
    if (p.ulvo.DUZAZOConnect() != 0) {
        MessageBoxW(dlg, u"Failed to Connect to Ulvo", u"Error", MB_OK);
        EnableWindow(GetDlgItem(dlg, IDC_SWITCH), FALSE);
        return;
    }
    FillModemFields(dlg);
}

void OnSwitch(HWND dlg) {
    Program &p = *gProgram;
    DWORD result;
    // With an empty list `selected` is still 0 and `carrierCount` is 0, so the range test catches
    // that case as well.
    if (p.selected < 0 || p.selected >= p.carrierCount) {
        Debug(u"\nPresetdial:: No carrier is selected!!!");
        result = 1;
    } else {
        result = p.ulvo.DoFirmwareUpgrade(p.selected);
    }
    ShowResult(dlg, result);
    // After a failure the dialog stays open for another try. Success ends it, and the quit message
    // then ends PresetdialMain's loop.
    if (result == 0) {
        EndDialog(dlg, IDC_SWITCH);
        PostQuitMessage(0);
    }
}

BOOL CALLBACK CarrierDlgProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
    Program &p = *gProgram;
    switch (msg) {
    case WM_INITDIALOG:
        p.starting = true;  // the root field is filled from the registry, not changed by the user
        InitCarrierDialog(dlg);
        p.starting = false;
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wp)) {
        case IDC_CARRIER_LIST:
            // The choice is taken when the list closes, and also when the
            // selection changes on the closed box (the arrow keys), so that
            // the carrier shown is always the one a switch uses.
            if (HIWORD(wp) == CBN_CLOSEUP ||
                (HIWORD(wp) == CBN_SELCHANGE && !SendDlgItemMessageW(dlg, IDC_CARRIER_LIST, CB_GETDROPPEDSTATE, 0, 0))) {
                LRESULT sel = SendDlgItemMessageW(dlg, IDC_CARRIER_LIST, CB_GETCURSEL, 0, 0);
                // With nothing selected the earlier choice stands.
                if (sel != CB_ERR) p.selected = static_cast<int>(sel);
            }
            return TRUE;
        case IDC_FORCE_DOWNLOAD:
            if (HIWORD(wp) == BN_CLICKED) {
                // The box acts through the registry: DoFirmwareUpgrade reads the value again at
                // the next switch, not the control.
                if (HKEY key = OpenQdl()) {
                    bool checked = SendDlgItemMessageW(dlg, IDC_FORCE_DOWNLOAD, BM_GETCHECK, 0, 0) == BST_CHECKED;
                    WriteDword(key, u"ForceFWDownload", checked ? 1 : 0);
                    RegCloseKey(key);
                }
            }
            return TRUE;
        case IDC_ROOT:
            // Filling the field in code raises EN_CHANGE as typing does, hence the flag. Each
            // later edit stores the whole text at once; the next switch uses it, while the list
            // keeps the carriers found at the start.
            if (HIWORD(wp) == EN_CHANGE && !p.starting) {
                WCHAR text[260] = {};
                GetDlgItemTextW(dlg, IDC_ROOT, text, 260);
                if (HKEY key = OpenQdl()) {
                    WriteText(key, u"FwRootLocation", text);
                    RegCloseKey(key);
                }
            }
            return TRUE;
        case IDC_SWITCH:
            if (HIWORD(wp) == BN_CLICKED) OnSwitch(dlg);
            return TRUE;
        case IDCANCEL:
            EndDialog(dlg, IDCANCEL);
            PostQuitMessage(0);
            return TRUE;
        }
        break;
    case WM_DESTROY:
        // Disconnecting comes first, because Unbind clears the pointer and frees the code it leads
        // to. Bound is false afterwards, so a repeat does nothing.
        if (p.ulvo.Bound()) p.ulvo.DUZAZODisconnect();
        p.ulvo.Unbind();
        break;
    }
    return FALSE;
}

BOOL CALLBACK AboutDlgProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
    switch (msg) {
    case WM_INITDIALOG:
        CentreInOwner(dlg);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
            EndDialog(dlg, LOWORD(wp));
            return TRUE;
        }
        break;
    case WM_CLOSE:
        EndDialog(dlg, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

// Needs gProgram from its first message until the window is gone, since it takes the program's
// state before looking at the message.
LRESULT CALLBACK MainWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    Program &p = *gProgram;
    switch (msg) {
    case WM_CREATE:
        // WM_CREATE arrives inside CreateWindowExW, before `mainWindow` is assigned, so the bar is
        // attached to `h`. `instance` has to be set by then.
        p.commandBar = CommandBar_Create(p.instance, h, 1);
        CommandBar_InsertMenubar(p.commandBar, p.instance, IDM_MENU, 0);
        CommandBar_AddAdornments(p.commandBar, 0, 0);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wp) == IDM_HELP_ABOUT) {
            DialogBoxParamW(p.instance, MAKEINTRESOURCEW(IDD_ABOUTBOX), h, AboutDlgProc, 0);
            return 0;
        }
        break;
    case WM_DESTROY:
        CommandBar_Destroy(p.commandBar);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

}  // namespace

int PresetdialMain(HINSTANCE instance, LPCWSTR) {
    Program program;
    std::memset(program.ulvo.carriers, 0, sizeof program.ulvo.carriers);
    program.phoneNumber[0] = program.technology[0] = program.networkStatus[0] = 0;
    // RunPresetdial passes no instance, so the running module's own handle is used.
    program.instance = instance ? instance : GetModuleHandleW(nullptr);
    gProgram = &program;
    // Resets the pointer on each return. Declared after `program`, it is destroyed before it, so
    // gProgram does not outlive what it points to.
    struct Clear {
        ~Clear() { gProgram = nullptr; }
    } clear;

    WCHAR title[100] = {}, windowClass[100] = {};
    LoadStringW(program.instance, IDS_APP_TITLE, title, 100);
    LoadStringW(program.instance, IDC_PRESETDIAL, windowClass, 100);
    WNDCLASSW wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = MainWndProc;
    wc.hInstance = program.instance;
    wc.hIcon = LoadIconW(program.instance, MAKEINTRESOURCEW(IDI_PRESETDIAL));
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = windowClass;
    RegisterClassW(&wc);
    program.mainWindow = CreateWindowExW(0, windowClass, title, WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                                         CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, program.instance, nullptr);
    if (!program.mainWindow) return FALSE;
    ShowWindow(program.mainWindow, SW_SHOW);
    UpdateWindow(program.mainWindow);

    // Bound after the main window exists, so that the error has an owner, and before the dialog,
    // whose start handling calls through the pointers.
    if (!program.ulvo.Bind()) {
        MessageBoxW(program.mainWindow, u"Failed to Init UlvoAPI", u"Error", MB_OK);
        DestroyWindow(program.mainWindow);
        UnregisterClassW(windowClass, program.instance);
        return FALSE;
    }
    // Runs its own message loop and returns when the dialog ends. A successful switch or a cancel
    // has then already posted the quit message, which the loop below receives.
    DialogBoxParamW(program.instance, MAKEINTRESOURCEW(IDD_CARRIER), program.mainWindow, CarrierDlgProc, 0);

    CommandBar_Show(program.commandBar, TRUE);
    HACCEL accel = LoadAcceleratorsW(program.instance, MAKEINTRESOURCEW(IDA_ACCELERATORS));
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0)) {
        if (!TranslateAcceleratorW(msg.hwnd, accel, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // When the dialog posted the quit message, the main window still exists and is destroyed here,
    // with gProgram still set for its WM_DESTROY. When the user closed the window it is already
    // gone.
    if (IsWindow(program.mainWindow)) DestroyWindow(program.mainWindow);
    UnregisterClassW(windowClass, program.instance);
    // The code given to PostQuitMessage, carried by the quit message that ended the loop.
    return static_cast<int>(msg.wParam);
}

int RunPresetdial() {
    // Registered before the process starts, because PresetdialMain loads its title, class name,
    // icon and dialogs from these resources.
    RegisterPresetdialResources();
    return ce::RunProcess(kImagePath, u"",
                          [](const std::u16string &cmd) { return PresetdialMain(nullptr, reinterpret_cast<LPCWSTR>(cmd.c_str())); });
}

}  // namespace presetdial

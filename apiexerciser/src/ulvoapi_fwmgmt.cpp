// The category "Firmware Management": the running firmware and an image on
// storage, the image store path, an upgrade from a folder, the image
// preference, the images stored on the module (list, delete one, delete all
// of a type), a reset and the download (BAR) mode. The image lists are read
// and built by imagelists.h: IDs are exactly 32 hex digits, build IDs fit
// their records, and every count and length from the library is bounded by
// the buffer it describes.
#include <cstring>
#include <memory>
#include <new>

#include "apitest.h"
#include "categories.h"
#include "imagelists.h"
#include "ulvoapi_mgmt.h"

using namespace apx;

namespace {

// Both a buffer size and a limit: callers of ReadStored must allocate exactly this many bytes,
// because ReadStored gets a bare pointer and tells the library and the parser that this much room
// is there.
constexpr size_t kStoredListSize = 2560;
constexpr size_t kPreferenceListSize = 256;
constexpr size_t kTypesSize = 256;
// Counted in characters, not bytes; GetImageStore adds one more for the terminator.
constexpr USHORT kImageStorePathSize = 260;

// Parameter sets shared by three places: the constructor fills in the defaults, s_table holds the
// addresses, and the test functions read the values by name. They sit at file scope so that the
// addresses in the static table stay valid.
CParamList g_upgradeParams;
CParamList g_imageInfoParams;
CParamList g_preferenceParams;
CParamList g_deleteParams;
CParamList g_deleteAllParams;

int KindOf(ULONG status) { return status == 0 ? kStatusResult : kStatusError; }

// A cleared buffer, or NULL after "Failed to allocate memory".
std::unique_ptr<BYTE[]> Allocate(size_t size) {
    // The trailing () zeroes the array and nothrow turns a failed allocation into NULL instead of
    // an exception. Every caller therefore tests the pointer and returns FALSE, and the unique_ptr
    // frees the buffer on each early return.
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]());
    if (!buffer) Line(kStatusError, u"Failed to allocate memory");
    return buffer;
}

CString BuildText(const std::vector<BYTE> &build) {
    // An empty vector may return a null data(), so the empty case gets its own empty string and
    // WidenField is not called for it.
    return build.empty() ? CString() : WidenField(build.data(), build.size());
}

// The order of v is the order of the output arguments in GetFwInfo and GetImageInfoTest: ID,
// technology, carrier, region, GPS. Only the ID is printed in hex; the others go through int, so
// 0xFFFFFFFF shows as -1.
void ShowFirmware(const ULONG v[5]) {
    LineF(kStatusResult, u"FwId: 0x%x Tech: %i Carrier: %i Region: %i Gps: %i", v[0], static_cast<int>(v[1]),
          static_cast<int>(v[2]), static_cast<int>(v[3]), static_cast<int>(v[4]));
}

BOOL GetFwInfo(CParamList *) {
    Line(kStatusCall, u"FuncGetFirmwareInfo");
    // Zeroed like r below, so a field that neither library writes compares equal in the memcmp.
    ULONG v[5] = {};
    const ULONG status = GetFirmwareInfo(&v[0], &v[1], &v[2], &v[3], &v[4]);
    LineF(kStatusResult, u"Return: 0x%04x", status);
    BOOL verdict = FALSE;
    if (status == 0) {
        ShowFirmware(v);
        verdict = TRUE;
    }
    // When a reference function is found, its judgement replaces the verdict reached from the
    // status alone; without one, status 0 is enough to pass.
    if (auto ref = ReferenceFunction<PFN_GetFirmwareInfo>("GetFirmwareInfo")) {
        ULONG r[5] = {};
        const ULONG refStatus = ref(&r[0], &r[1], &r[2], &r[3], &r[4]);
        // Comparing raw bytes is exact here, since an array of ULONG has no padding. All five
        // fields are compared even when a call failed, and JudgeReference weighs the result
        // together with both statuses.
        verdict = JudgeReference(status, refStatus, std::memcmp(v, r, sizeof(v)) == 0,
                                 u"Reference returned a different status code: 0x%04x");
    }
    return verdict;
}

BOOL GetImageStore(CParamList *) {
    Line(kStatusCall, u"FuncGetImageStoreW");
    // One character more than the library is told, always the terminator.
    WCHAR path[kImageStorePathSize + 1] = {};
    const ULONG status = GetImageStoreW(kImageStorePathSize, path);
    if (status != 0) {
        LineF(kStatusError, u"GetImageInfoW failed: %d", static_cast<int>(status));
        return FALSE;
    }
    // The number in brackets is the capacity offered to the library, so it reads 260 whatever the
    // length of the path.
    LineF(kStatusResult, u"Image store path[%d]: %s", static_cast<int>(kImageStorePathSize), path);
    return TRUE;
}

BOOL Upgrade(CParamList *params) {
    // A local copy gives the call a writable, terminated buffer that lives until the function
    // returns.
    std::u16string folder(params->GetValue(u"ImagePath").GetString());
    const ULONG status = UpgradeFirmware2kW(folder.data());
    if (status != 0) {
        LineF(kStatusError, u"UpgradeFirmware2kW ERROR[%d]", static_cast<int>(status));
        return FALSE;
    }
    LineF(kStatusResult, u"UpgradeFirmware2kW Success[%d]", static_cast<int>(status));
    return TRUE;
}

BOOL GetImageInfoTest(CParamList *params) {
    std::u16string path(params->GetValue(u"ImagePath").GetString());
    Line(kStatusCall, u"FuncGetImageInfo");
    // Filled with ones so that a field the call leaves alone stands out: the ID would print as
    // 0xffffffff and the others as -1, where a zero could be mistaken for a real value.
    ULONG v[5] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    const ULONG status = GetImageInfo(path.data(), &v[0], &v[1], &v[2], &v[3], &v[4]);
    if (status != 0) {
        LineF(kStatusError, u"GetImageInfoW failed: %d", static_cast<int>(status));
        return FALSE;
    }
    ShowFirmware(v);
    return TRUE;
}

void ShowImageId(const BYTE id[kImageIdSize]) {
    // The temporary string from ImageIdText lives until the end of this statement, so the pointer
    // from GetString stays valid for the whole LineF call.
    LineF(kStatusResult, u"    ImageID: %s", ImageIdText(id).GetString());
}

// A list whose counts name more than the bytes it came in hold was shown up
// to its last whole record: say so; the test fails. (An empty list names nothing.)
BOOL CheckComplete(bool complete, LPCWSTR format, ULONG size, size_t capacity) {
    if (complete || size == 0) return TRUE;
    // The message names the bytes that could really be examined, the smaller of the two: a
    // reported size of 3000 for a 2560-byte buffer gives 2560, a size of 100 gives 100. The format
    // must hold exactly one %d.
    LineF(kStatusError, format, static_cast<int>(size < capacity ? size : capacity));
    return FALSE;
}

BOOL GetPreference(CParamList *) {
    Line(kStatusCall, u"FuncGetImagesPreference");
    auto list = Allocate(kPreferenceListSize);
    if (!list) return FALSE;
    // In and out: the capacity goes in, and the size the library reports comes back.
    // ReadImagePreferenceList gets the fixed capacity as well, as the reported size alone does not
    // bound the buffer.
    ULONG size = kPreferenceListSize;
    const ULONG status = GetImagesPreference(&size, list.get());
    LineF(KindOf(status), u"Result: %d", static_cast<int>(status));
    if (status != 0) return FALSE;
    ImagePreferenceView view;
    ReadImagePreferenceList(list.get(), size, kPreferenceListSize, &view);
    LineF(kStatusResult, u"ImageListSize (BYTES): %d, ListSize (elements): %d", static_cast<int>(size),
          static_cast<int>(view.count));
    // The loop follows the decoded entries, not the printed count, so a count larger than the data
    // cannot lead it past the list.
    for (const PreferenceEntry &e : view.entries) {
        LineF(kStatusResult, u"    ImageType: %d", static_cast<int>(e.type));
        ShowImageId(e.id);
        LineF(kStatusResult, u"    BuildIDLength: %d", static_cast<int>(e.build.size()));
        LineF(kStatusResult, u"    BuildID: %s", BuildText(e.build).GetString());
    }
    // Judged last, so that the whole entries of an incomplete list are still shown before the test
    // fails.
    return CheckComplete(view.complete, u"Image preference list incomplete: its count names more than its %d bytes hold",
                         size, kPreferenceListSize);
}

BYTE ModemIndex(const CString &value) {
    // FF anywhere in the text selects 0xFF; other text is read as decimal, so "3" gives 3 and text
    // without a leading number gives 0.
    if (value.Find(u"FF") >= 0) return 0xFF;
    return static_cast<BYTE>(wcstol(value.GetString(), nullptr, 10));
}

BOOL SetPreference(CParamList *params) {
    Line(kStatusCall, u"FuncSetImagesPreference");
    auto request = Allocate(kPreferenceRequestBuffer);
    if (!request) return FALSE;
    auto types = Allocate(kTypesSize);
    if (!types) return FALSE;
    ULONG size = 0;
    CString error;
    // The request is built and checked before the library is called, so a malformed ID or build ID
    // ends the test with the preference on the module untouched. On success size holds the length
    // of the request, which is what SetImagesPreference gets.
    if (!BuildPreferenceRequest(params->GetValue(u"Modem ImageId"), params->GetValue(u"Modem BuildId"),
                                params->GetValue(u"Pri ImageId"), params->GetValue(u"Pri BuildId"), request.get(),
                                kPreferenceRequestBuffer, &size, &error)) {
        Line(kStatusError, error);
        return FALSE;
    }
    const BYTE index = ModemIndex(params->GetValue(u"ModemIndex"));
    const ULONG force = static_cast<ULONG>(ParamDecimal(params, u"ForceDownload"));
    ULONG count = 2;
    const ULONG status = SetImagesPreference(size, request.get(), force, index, &count, types.get());
    if (status != 0) return FALSE;
    LineF(kStatusResult, u"Result: %d, Number of images need to be downloaded: %d", static_cast<int>(status),
          static_cast<int>(count));
    // The library's count is shown within the array it describes.
    const ULONG shown = count < kTypesSize ? count : static_cast<ULONG>(kTypesSize);
    // A count of 300 would be reported as 300 on the line above, while the list here ends after
    // 256 types.
    for (ULONG i = 0; i < shown; ++i)
        LineF(kStatusResult, u"    ImageType: %d need to be downloaded", static_cast<int>(types[i]));
    return TRUE;
}

// The stored images into `list` (kStoredListSize bytes); the status.
ULONG ReadStored(BYTE *list, StoredImageListView *view, ULONG *size) {
    *size = kStoredListSize;
    const ULONG status = GetStoredImages(size, list);
    // The view is filled only on status 0; on any other status it stays as the caller made it, so
    // callers test the status before using it.
    if (status == 0) ReadStoredImageList(list, *size, kStoredListSize, view);
    return status;
}

BOOL CheckStoredComplete(const StoredImageListView &view, ULONG size) {
    return CheckComplete(view.complete, u"Stored image list incomplete: its counts name more than its %d bytes hold",
                         size, kStoredListSize);
}

BOOL GetStored(CParamList *) {
    Line(kStatusCall, u"FuncGetStoredImages");
    auto list = Allocate(kStoredListSize);
    if (!list) return FALSE;
    StoredImageListView view;
    ULONG size = 0;
    if (ReadStored(list.get(), &view, &size) != 0) return FALSE;
    LineF(kStatusResult, u"ImageListSize (BYTES): %d, ListSize (elements): %d", static_cast<int>(size),
          static_cast<int>(view.blockCount));
    // Two levels: one block for each image type record, and within it the images decoded for that
    // block.
    for (const ImageTypeBlock &b : view.blocks) {
        LineF(kStatusResult, u"ImageType: %d, MaxImages: %d, ExecutingImage: %d, ImageIdSize: %d",
              static_cast<int>(b.type), static_cast<int>(b.maxImages), static_cast<int>(b.executing),
              static_cast<int>(b.count));
        for (const StoredImage &i : b.images) {
            LineF(kStatusResult, u"    StorageIndex: %d, FailureCount: %d", static_cast<int>(i.storageIndex),
                  static_cast<int>(i.failureCount));
            ShowImageId(i.id);
            LineF(kStatusResult, u"    BuildIDLength: %d", static_cast<int>(i.build.size()));
            LineF(kStatusResult, u"    BuildID: %s", BuildText(i.build).GetString());
        }
    }
    return CheckStoredComplete(view, size);
}

BOOL DeleteStored(CParamList *params) {
    Line(kStatusCall, u"FuncDeleteStoredImages");
    auto entry = Allocate(kDeleteEntryBuffer);
    if (!entry) return FALSE;
    ULONG size = 0;
    CString error;
    if (!BuildImageEntry(static_cast<BYTE>(ParamDecimal(params, u"ImageType")), params->GetValue(u"ImageId"),
                         params->GetValue(u"BuildId"), entry.get(), kDeleteEntryBuffer, &size, &error)) {
        Line(kStatusError, error);
        return FALSE;
    }
    // size is the length BuildImageEntry produced, not the capacity of the buffer.
    const ULONG status = DeleteStoredImage(size, entry.get());
    LineF(KindOf(status), u"Result: %d", static_cast<int>(status));
    return status == 0;
}

BOOL Reset(CParamList *) {
    Line(kStatusCall, u"FuncResetDevice");
    const ULONG status = ResetDevice();
    LineF(KindOf(status), u"Result: %d", static_cast<int>(status));
    // The verdict is TRUE whatever the status; a failure shows only in the kind of the line
    // printed above.
    return TRUE;
}

BOOL GetBar(CParamList *) {
    Line(kStatusCall, u"FuncGetBARMode");
    ULONG mode = 0;
    const ULONG status = GetBARMode(&mode);
    LineF(KindOf(status), u"Result: %04d", static_cast<int>(status));
    BOOL verdict = FALSE;
    if (status == 0) {
        LineF(kStatusResult, u"Download Mode: %d.", static_cast<int>(mode));
        verdict = TRUE;
    }
    if (auto ref = ReferenceFunction<PFN_GetBARMode>("GetBARMode")) {
        ULONG refMode = 0;
        const ULONG refStatus = ref(&refMode);
        // Both modes start at 0, so two calls that leave them unwritten count as matching, and the
        // judgement then rests on the statuses.
        verdict = JudgeReference(status, refStatus, refMode == mode);
    }
    return verdict;
}

BOOL SetBar(CParamList *) {
    Line(kStatusCall, u"FuncSetBARMode");
    const ULONG status = SetBARMode();
    LineF(KindOf(status), u"Result: %04d", static_cast<int>(status));
    BOOL verdict = status == 0;
    // The reference call is a second real request, made after the tested one. There is no output
    // to compare, so true is passed and only the two statuses matter.
    if (auto ref = ReferenceFunction<PFN_SetBARMode>("SetBARMode")) verdict = JudgeReference(status, ref(), true);
    return verdict;
}

bool AllZero(const BYTE id[kImageIdSize]) {
    for (size_t i = 0; i < kImageIdSize; ++i)
        if (id[i]) return false;
    return true;
}

// Deletes every stored image of one type (modem images with an all-zero ID
// stay); the deletions' statuses do not change the verdict, an incomplete
// list fails it.
BOOL DeleteAll(CParamList *params) {
    Line(kStatusCall, u"FuncDeleteAllImages");
    const BYTE wanted = static_cast<BYTE>(ParamDecimal(params, u"ImageType"));
    auto list = Allocate(kStoredListSize);
    if (!list) return FALSE;
    StoredImageListView view;
    ULONG size = 0;
    if (ReadStored(list.get(), &view, &size) != 0) return FALSE;
    // The whole entries of an incomplete list are deleted all the same.
    const BOOL complete = CheckStoredComplete(view, size);
    // The list was read once, before the first deletion, so deleting images does not disturb this
    // walk.
    for (const ImageTypeBlock &b : view.blocks) {
        // Skips on rather than stopping at the first match, so several blocks of the wanted type
        // would all be handled.
        if (b.type != wanted) continue;
        for (const StoredImage &i : b.images) {
            // Type 0 is the modem type here; for other types an all-zero ID gives no protection
            // and the image is deleted.
            if (wanted == 0 && AllZero(i.id)) continue;
            // A fresh zeroed buffer for each image, so no bytes of a longer build ID carry over
            // into the next entry. If this allocation fails, the images already deleted stay
            // deleted.
            auto entry = Allocate(kDeleteEntryBuffer);
            if (!entry) return FALSE;
            ULONG entrySize = 0;
            // An image whose build ID does not fit the entry is reported and left in place, and
            // the loop goes on; this does not change the verdict.
            if (!ImageEntryFromStored(wanted, i, entry.get(), kDeleteEntryBuffer, &entrySize)) {
                LineF(kStatusError, u"Build ID too long to delete: %d bytes (at most %d), skipped",
                      static_cast<int>(i.build.size()), static_cast<int>(kDeleteEntryBuffer - kPreferenceEntryHead));
                continue;
            }
            LineF(kStatusResult, u"Deleting : %d, Build ID: %s", static_cast<int>(wanted), BuildText(i.build).GetString());
            const ULONG status = DeleteStoredImage(entrySize, entry.get());
            LineF(KindOf(status), u"Result: %d", static_cast<int>(status));
        }
    }
    return complete;
}

}  // namespace

// Each row pairs a displayed name with its test function and parameter set. Functions listed with
// nullptr leave their parameter unnamed and must not start reading it without a set being added
// here. APX_END_OF_LIST has to stay last.
const ApiFuncEntry CUlvoApiFwMgmt::s_table[] = {
    {u"GetFirmwareInfo", GetFwInfo, nullptr},
    {u"GetImageStoreW", GetImageStore, nullptr},
    {u"UpgradeFirmware2kW", Upgrade, &g_upgradeParams},
    {u"GetImageInfo", GetImageInfoTest, &g_imageInfoParams},
    {u"GetImagesPreference", GetPreference, nullptr},
    {u"SetImagesPreference", SetPreference, &g_preferenceParams},
    {u"GetStoredImages", GetStored, nullptr},
    {u"DeleteStoredImage", DeleteStored, &g_deleteParams},
    {u"ResetDevice", Reset, nullptr},
    {u"GetBARMode", GetBar, nullptr},
    {u"SetBARMode", SetBar, nullptr},
    {u"DeleteAllImage", DeleteAll, &g_deleteAllParams},
    APX_END_OF_LIST,
};

// This category keeps the handle the others store; it does not store it itself.
CUlvoApiFwMgmt::CUlvoApiFwMgmt(HMODULE) {
    // The names must match, letter for letter, those the test functions pass to GetValue and
    // ParamDecimal. The sets are shared, so constructing another object writes these defaults
    // again.
    g_upgradeParams.SetParam(u"ImagePath", u"\\Storage Card\\Images\\Tavrel\\2");
    g_imageInfoParams.SetParam(u"ImagePath", u"\\Storage Card\\Images\\Tavrel\\2");
    g_preferenceParams.SetParam(u"ForceDownload", u"0");
    // ModemIndex turns this default into 0xFF.
    g_preferenceParams.SetParam(u"ModemIndex", u"FF");
    g_preferenceParams.SetParam(u"Modem ImageId", u"0123456789abcdef0123456789abcdef");
    g_preferenceParams.SetParam(u"Modem BuildId", u"K4810-STSUGNZ-1547");
    g_preferenceParams.SetParam(u"Pri ImageId", u"fedcba9876543210fedcba9876543210");
    g_preferenceParams.SetParam(u"Pri BuildId", u"K4810-STSUGNZ-1547");
    g_deleteParams.SetParam(u"ImageType", u"1");
    g_deleteParams.SetParam(u"ImageId", u"FEDCBA9876543210FEDCBA9876543210");
    g_deleteParams.SetParam(u"BuildId", u"K4810-STSUVH-1564");
    // With type 1 as the default, the exception for all-zero IDs in DeleteAll applies only once
    // the user enters 0.
    g_deleteAllParams.SetParam(u"ImageType", u"1");
}

APX_CATEGORY_BODIES(CUlvoApiFwMgmt, u"Firmware Management")

// The packed image lists of the firmware-management functions: readers of the
// stored image list and of the image preference list, and writers of the
// preference request and of the single entry a deletion takes.
//
// Readers never look past the size the library returned nor past the buffer:
// a list whose counts or lengths run beyond that is read up to its last whole
// record and marked incomplete. Writers clear their buffers, take an image ID
// only as exactly 32 hexadecimal digits and refuse build IDs beyond the room
// their record has.
#pragma once

#include <cstddef>
#include <vector>

#include "ce/framework.h"

namespace apx {

inline constexpr size_t kImageIdSize = 16;
inline constexpr size_t kStoredEntryHead = 19;      // storage index, failures, ID, length
inline constexpr size_t kPreferenceEntryHead = 18;  // type, ID, length
inline constexpr size_t kDeleteEntryBuffer = 64;    // a build ID of at most 46 bytes
inline constexpr size_t kPreferenceRequestBuffer = 256;  // build IDs of at most 219 bytes together

struct StoredImage {
    BYTE storageIndex = 0;
    BYTE failureCount = 0;
    BYTE id[kImageIdSize] = {};
    std::vector<BYTE> build;  // the build ID's bytes (no terminator)
};

struct ImageTypeBlock {
    BYTE type = 0;
    BYTE maxImages = 0;
    BYTE executing = 0;
    BYTE count = 0;  // as the list says
    std::vector<StoredImage> images;  // the whole entries found
};

struct StoredImageListView {
    BYTE blockCount = 0;  // as the list says
    std::vector<ImageTypeBlock> blocks;
    bool complete = false;  // every block and entry the counts name lay within the size
};

struct PreferenceEntry {
    BYTE type = 0;
    BYTE id[kImageIdSize] = {};
    std::vector<BYTE> build;
};

struct ImagePreferenceView {
    BYTE count = 0;
    std::vector<PreferenceEntry> entries;
    bool complete = false;
};

// `size` is what the library returned, `capacity` the buffer's size; the
// smaller one bounds the walk. FALSE for an empty list (no count byte).
BOOL ReadStoredImageList(const BYTE *list, size_t size, size_t capacity, StoredImageListView *out);
BOOL ReadImagePreferenceList(const BYTE *list, size_t size, size_t capacity, ImagePreferenceView *out);

// 32 hexadecimal digits (either case), nothing else, into 16 bytes.
BOOL ParseImageId(const CString &text, BYTE id[kImageIdSize]);
// 32 upper-case digits.
CString ImageIdText(const BYTE id[kImageIdSize]);
// A build ID as 8-bit text (default code page, no terminator); FALSE when it
// cannot be converted.
BOOL BuildIdBytes(const CString &text, std::vector<BYTE> *out);

// The two-entry preference request (modem image, then carrier configuration)
// into a cleared buffer of `capacity` bytes; *size is 37 + both build-ID
// lengths. FALSE with `error` set (a status line) for an ID that is not 32
// hex digits or build IDs that do not fit.
BOOL BuildPreferenceRequest(const CString &modemId, const CString &modemBuild, const CString &carrierId,
                            const CString &carrierBuild, BYTE *buffer, size_t capacity, ULONG *size, CString *error);
// One entry naming an image (for the deletion) into a cleared buffer.
BOOL BuildImageEntry(BYTE type, const CString &id, const CString &build, BYTE *buffer, size_t capacity, ULONG *size,
                     CString *error);
// The entry of a stored image of a block of type `type`: its ID, length and build ID.
BOOL ImageEntryFromStored(BYTE type, const StoredImage &image, BYTE *buffer, size_t capacity, ULONG *size);

}  // namespace apx

// The image lists (imagelists.h).
#include "imagelists.h"

#include <cstring>

#include "apilists.h"

namespace apx {

namespace {

// Turns packed image lists into views and packs image IDs and build IDs into entries. The two
// readers stay within the smaller of size and capacity and stop at the first piece that doesn't
// fit: what was read whole is kept, complete stays false, and the result is still TRUE, so callers
// have to look at complete. FALSE means there was not even a count byte. The builders clear the
// buffer and the size first, so a refusal leaves zeros, and they write through PutEntry, whose
// layout ReadImagePreferenceList reads.
size_t Bound(size_t size, size_t capacity) { return size < capacity ? size : capacity; }

bool IsHexDigit(WCHAR c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

// Writes type, ID, length and build ID at `p`; the caller checked the room.
size_t PutEntry(BYTE *p, BYTE type, const BYTE id[kImageIdSize], const std::vector<BYTE> &build) {
    p[0] = type;
    std::memcpy(p + 1, id, kImageIdSize);
    // One byte holds the length, which is why callers refuse builds over 255; 256 would be stored
    // as 0.
    p[17] = static_cast<BYTE>(build.size());
    if (!build.empty()) std::memcpy(p + kPreferenceEntryHead, build.data(), build.size());
    return kPreferenceEntryHead + build.size();
}

}  // namespace

BOOL ReadStoredImageList(const BYTE *list, size_t size, size_t capacity, StoredImageListView *out) {
    *out = StoredImageListView{};
    const size_t end = Bound(size, capacity);
    if (!list || end < 1) return FALSE;
    out->blockCount = list[0];
    size_t at = 1;
    for (BYTE b = 0; b < out->blockCount; ++b) {
        // The position can't pass the end, because each step is checked before it advances, so
        // this unsigned difference can't wrap.
        if (end - at < 4) return TRUE;
        ImageTypeBlock block;
        block.type = list[at];
        block.maxImages = list[at + 1];
        block.executing = list[at + 2];
        block.count = list[at + 3];
        at += 4;
        for (BYTE e = 0; e < block.count; ++e) {
            if (end - at < kStoredEntryHead) {
                // Keeps the cut block with the images read so far, so its count can exceed
                // images.size().
                out->blocks.push_back(std::move(block));
                return TRUE;
            }
            const size_t length = list[at + 18];
            // The head is known to fit by now, so the subtraction can't wrap. With 10 bytes left
            // after the head, a length of 10 passes and 11 ends the read.
            if (end - at - kStoredEntryHead < length) {
                out->blocks.push_back(std::move(block));
                return TRUE;
            }
            StoredImage image;
            image.storageIndex = list[at];
            image.failureCount = list[at + 1];
            std::memcpy(image.id, list + at + 2, kImageIdSize);
            image.build.assign(list + at + kStoredEntryHead, list + at + kStoredEntryHead + length);
            block.images.push_back(std::move(image));
            at += kStoredEntryHead + length;
        }
        out->blocks.push_back(std::move(block));
    }
    // Reached when the announced blocks all fitted, also for a count of 0; bytes after them are
    // ignored.
    out->complete = true;
    return TRUE;
}

BOOL ReadImagePreferenceList(const BYTE *list, size_t size, size_t capacity, ImagePreferenceView *out) {
    *out = ImagePreferenceView{};
    const size_t end = Bound(size, capacity);
    if (!list || end < 1) return FALSE;
    out->count = list[0];
    size_t at = 1;
    for (BYTE e = 0; e < out->count; ++e) {
        if (end - at < kPreferenceEntryHead) return TRUE;
        // The length follows type and ID here, at 17; stored entries have two bytes before the ID,
        // which puts theirs at 18.
        const size_t length = list[at + 17];
        if (end - at - kPreferenceEntryHead < length) return TRUE;
        PreferenceEntry entry;
        entry.type = list[at];
        std::memcpy(entry.id, list + at + 1, kImageIdSize);
        entry.build.assign(list + at + kPreferenceEntryHead, list + at + kPreferenceEntryHead + length);
        out->entries.push_back(std::move(entry));
        at += kPreferenceEntryHead + length;
    }
    out->complete = true;
    return TRUE;
}

BOOL ParseImageId(const CString &text, BYTE id[kImageIdSize]) {
    std::memset(id, 0, kImageIdSize);
    if (text.GetLength() != static_cast<int>(2 * kImageIdSize)) return FALSE;
    // Checks the whole text before converting, so a bad digit leaves the ID zeroed rather than
    // half written, and the narrowing to char below loses nothing.
    for (int i = 0; i < text.GetLength(); ++i)
        if (!IsHexDigit(text[i])) return FALSE;
    for (size_t i = 0; i < kImageIdSize; ++i)
        id[i] = HexPairToByte(static_cast<char>(text[static_cast<int>(2 * i)]),
                              static_cast<char>(text[static_cast<int>(2 * i + 1)]));
    return TRUE;
}

CString ImageIdText(const BYTE id[kImageIdSize]) {
    WCHAR text[2 * kImageIdSize + 1] = {};
    HexBytesToText(id, static_cast<int>(kImageIdSize), text);
    return CString(text);
}

BOOL BuildIdBytes(const CString &text, std::vector<BYTE> *out) {
    out->clear();
    // An empty build ID is valid and gives no bytes; it is handled here because
    // WideCharToMultiByte fails on a length of 0.
    if (text.IsEmpty()) return TRUE;
    const int need = WideCharToMultiByte(CP_ACP, 0, text.GetString(), text.GetLength(), nullptr, 0, nullptr, nullptr);
    if (need <= 0) return FALSE;
    out->resize(static_cast<size_t>(need));
    return WideCharToMultiByte(CP_ACP, 0, text.GetString(), text.GetLength(), reinterpret_cast<char *>(out->data()),
                               need, nullptr, nullptr) == need;
}

BOOL BuildPreferenceRequest(const CString &modemId, const CString &modemBuild, const CString &carrierId,
                            const CString &carrierBuild, BYTE *buffer, size_t capacity, ULONG *size, CString *error) {
    std::memset(buffer, 0, capacity);
    *size = 0;
    BYTE ids[2][kImageIdSize];
    const CString *idTexts[2] = {&modemId, &carrierId};
    for (int i = 0; i < 2; ++i)
        if (!ParseImageId(*idTexts[i], ids[i])) {
            error->Format(u"Invalid image ID (32 hexadecimal digits expected): %s", idTexts[i]->GetString());
            return FALSE;
        }
    std::vector<BYTE> builds[2];
    if (!BuildIdBytes(modemBuild, &builds[0]) || !BuildIdBytes(carrierBuild, &builds[1])) {
        *error = u"Invalid build ID";
        return FALSE;
    }
    // The two builds share what the count byte and two heads leave. If that is 40 bytes, builds of
    // 25 and 15 pass while 25 and 16 are refused.
    const size_t room = capacity > 1 + 2 * kPreferenceEntryHead ? capacity - 1 - 2 * kPreferenceEntryHead : 0;
    const size_t both = builds[0].size() + builds[1].size();
    if (both > room || builds[0].size() > 255 || builds[1].size() > 255) {
        error->Format(u"Build IDs too long: %d bytes (at most %d together)", static_cast<int>(both), static_cast<int>(room));
        return FALSE;
    }
    size_t at = 0;
    // The count byte comes first, then the modem entry as type 0 and the carrier entry as type 1.
    buffer[at++] = 2;
    at += PutEntry(buffer + at, 0, ids[0], builds[0]);
    at += PutEntry(buffer + at, 1, ids[1], builds[1]);
    *size = static_cast<ULONG>(at);
    return TRUE;
}

BOOL BuildImageEntry(BYTE type, const CString &id, const CString &build, BYTE *buffer, size_t capacity, ULONG *size,
                     CString *error) {
    std::memset(buffer, 0, capacity);
    *size = 0;
    BYTE bytes[kImageIdSize];
    if (!ParseImageId(id, bytes)) {
        error->Format(u"Invalid image ID (32 hexadecimal digits expected): %s", id.GetString());
        return FALSE;
    }
    std::vector<BYTE> b;
    if (!BuildIdBytes(build, &b)) {
        *error = u"Invalid build ID";
        return FALSE;
    }
    const size_t room = capacity > kPreferenceEntryHead ? capacity - kPreferenceEntryHead : 0;
    if (b.size() > room || b.size() > 255) {
        error->Format(u"Build ID too long: %d bytes (at most %d)", static_cast<int>(b.size()), static_cast<int>(room));
        return FALSE;
    }
    *size = static_cast<ULONG>(PutEntry(buffer, type, bytes, b));
    return TRUE;
}

// A preference entry has no place for storageIndex and failureCount, so they are dropped. The
// build is already bytes, so no text conversion can fail here.
BOOL ImageEntryFromStored(BYTE type, const StoredImage &image, BYTE *buffer, size_t capacity, ULONG *size) {
    std::memset(buffer, 0, capacity);
    *size = 0;
    // The head is tested first, so the subtraction after it can't wrap.
    if (capacity < kPreferenceEntryHead || image.build.size() > capacity - kPreferenceEntryHead ||
        image.build.size() > 255)
        return FALSE;
    *size = static_cast<ULONG>(PutEntry(buffer, type, image.id, image.build));
    return TRUE;
}

}  // namespace apx

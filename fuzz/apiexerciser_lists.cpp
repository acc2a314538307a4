// ApiExerciser's readers of the library's image lists, its writers of image
// requests from parameter text, and its conversion of parameter text to
// 8-bit buffers.
//
// Properties: the stored-image and preference readers equal an independent
// walk bounded by the smaller of the returned size and the buffer (every
// record found lies inside it; the list is complete exactly when every count
// was satisfied within it) and a complete list encodes back to the bytes it
// was read from; a request the writer accepts reads back to the IDs and build
// IDs it was given, at the size it reported, with the rest of the buffer
// cleared, and a refused one leaves the buffer cleared; a parameter converted
// to 8 bits always ends within its buffer and never writes past it.
#include <cstring>
#include <string>
#include <vector>

#include "apitest.h"
#include "imagelists.h"
#include "support.h"

FUZZ_INITIALIZE_WITH_DEVICE()

namespace {

using Bytes = std::vector<uint8_t>;

struct Walk {
    std::vector<std::vector<Bytes>> blocks;  // per block, each whole entry's bytes
    bool complete = false;
    size_t used = 0;
};

// The documented layout, walked independently.
Walk WalkStored(const Bytes &b, size_t end) {
    Walk w;
    if (end < 1) return w;
    size_t at = 1;
    for (int blk = 0; blk < b[0]; ++blk) {
        if (at + 4 > end) return w;
        const int count = b[at + 3];
        at += 4;
        w.blocks.emplace_back();
        for (int e = 0; e < count; ++e) {
            if (at + 19 > end || at + 19 + b[at + 18] > end) return w;
            const size_t len = 19u + b[at + 18];
            w.blocks.back().emplace_back(b.begin() + long(at), b.begin() + long(at + len));
            at += len;
        }
    }
    w.complete = true;
    w.used = at;
    return w;
}

void CheckStored(const Bytes &data, size_t size, size_t capacity) {
    Bytes buffer(capacity, 0);
    if (!data.empty()) std::memcpy(buffer.data(), data.data(), std::min(capacity, data.size()));
    apx::StoredImageListView view;
    const BOOL ok = apx::ReadStoredImageList(buffer.data(), size, capacity, &view);
    const size_t end = std::min(size, capacity);
    FUZZ_CHECK((ok != FALSE) == (end >= 1));
    const Walk w = WalkStored(buffer, end);
    FUZZ_CHECK(view.complete == w.complete);
    FUZZ_CHECK(view.blocks.size() == w.blocks.size());
    Bytes encoded;
    if (ok) encoded.push_back(view.blockCount);
    for (size_t i = 0; i < view.blocks.size(); ++i) {
        const auto &blk = view.blocks[i];
        FUZZ_CHECK(blk.images.size() == w.blocks[i].size());
        encoded.insert(encoded.end(), {blk.type, blk.maxImages, blk.executing, blk.count});
        for (size_t e = 0; e < blk.images.size(); ++e) {
            const auto &img = blk.images[e];
            Bytes entry{img.storageIndex, img.failureCount};
            entry.insert(entry.end(), img.id, img.id + 16);
            entry.push_back(uint8_t(img.build.size()));
            entry.insert(entry.end(), img.build.begin(), img.build.end());
            FUZZ_CHECK(entry == w.blocks[i][e]);
            encoded.insert(encoded.end(), entry.begin(), entry.end());
        }
    }
    if (view.complete) FUZZ_CHECK(encoded == Bytes(buffer.begin(), buffer.begin() + long(w.used)));
}

void CheckPreference(const Bytes &data, size_t size, size_t capacity) {
    Bytes buffer(capacity, 0);
    if (!data.empty()) std::memcpy(buffer.data(), data.data(), std::min(capacity, data.size()));
    apx::ImagePreferenceView view;
    const BOOL ok = apx::ReadImagePreferenceList(buffer.data(), size, capacity, &view);
    const size_t end = std::min(size, capacity);
    FUZZ_CHECK((ok != FALSE) == (end >= 1));
    if (!ok) return;
    size_t at = 1;
    size_t found = 0;
    bool complete = true;
    for (int e = 0; e < buffer[0]; ++e) {
        if (at + 18 > end || at + 18 + buffer[at + 17] > end) {
            complete = false;
            break;
        }
        const auto &entry = view.entries.at(found++);
        FUZZ_CHECK(entry.type == buffer[at] && std::memcmp(entry.id, &buffer[at + 1], 16) == 0);
        FUZZ_CHECK(entry.build == Bytes(buffer.begin() + long(at + 18), buffer.begin() + long(at + 18 + buffer[at + 17])));
        at += 18u + buffer[at + 17];
    }
    FUZZ_CHECK(found == view.entries.size());
    FUZZ_CHECK(complete == view.complete);
}

std::u16string TextOf(fuzz::Reader &r, size_t max) {
    std::u16string t;
    const size_t n = r.Byte() % (max + 1);
    for (size_t i = 0; i < n && !r.Empty(); ++i) {
        const uint8_t b = r.Byte();
        const char16_t c = b < 0x80 ? char16_t(b) : char16_t(r.U16());
        t.push_back(c ? c : u'0');
    }
    return t;
}

bool IsId(const std::u16string &s) {
    if (s.size() != 32) return false;
    for (char16_t c : s)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return false;
    return true;
}

void CheckRequest(fuzz::Reader &r) {
    const std::u16string ids[2] = {TextOf(r, 40), TextOf(r, 40)};
    const std::u16string builds[2] = {TextOf(r, 255), TextOf(r, 255)};
    const size_t capacity = 37 + r.Byte() % 230;
    Bytes buffer(capacity + 8, 0xCC);
    ULONG size = 0;
    CString error;
    const BOOL ok = apx::BuildPreferenceRequest(CString(ids[0]), CString(builds[0]), CString(ids[1]),
                                                CString(builds[1]), buffer.data(), capacity, &size, &error);
    for (size_t i = capacity; i < buffer.size(); ++i) FUZZ_CHECK(buffer[i] == 0xCC);
    if (!ok) {
        FUZZ_CHECK(size == 0 && !error.IsEmpty());
        for (size_t i = 0; i < capacity; ++i) FUZZ_CHECK(buffer[i] == 0);
        return;
    }
    FUZZ_CHECK(IsId(ids[0]) && IsId(ids[1]));
    FUZZ_CHECK(size <= capacity);
    apx::ImagePreferenceView view;
    FUZZ_CHECK(apx::ReadImagePreferenceList(buffer.data(), size, capacity, &view) && view.complete);
    FUZZ_CHECK(view.count == 2 && view.entries.size() == 2);
    size_t total = 1;
    for (int i = 0; i < 2; ++i) {
        BYTE id[16];
        FUZZ_CHECK(apx::ParseImageId(CString(ids[i]), id));
        FUZZ_CHECK(view.entries[size_t(i)].type == i && std::memcmp(view.entries[size_t(i)].id, id, 16) == 0);
        std::vector<BYTE> b;
        FUZZ_CHECK(apx::BuildIdBytes(CString(builds[i]), &b));
        FUZZ_CHECK(view.entries[size_t(i)].build == b);
        total += 18 + b.size();
    }
    FUZZ_CHECK(size == total);
    for (size_t i = size; i < capacity; ++i) FUZZ_CHECK(buffer[i] == 0);
}

void CheckAnsi(fuzz::Reader &r) {
    const size_t size = 1 + r.Byte() % 64;
    const std::u16string text = TextOf(r, 100);
    Bytes buffer(size + 8, 0xCC);
    const BOOL whole = apx::ParamToAnsi(CString(text), reinterpret_cast<char *>(buffer.data()), size);
    for (size_t i = size; i < buffer.size(); ++i) FUZZ_CHECK(buffer[i] == 0xCC);
    FUZZ_CHECK(buffer[size - 1] == 0);
    const size_t len = strnlen(reinterpret_cast<char *>(buffer.data()), size);
    FUZZ_CHECK(len < size);
    // Whole: exactly the text's 8-bit form; cut: a head of it that fills the room.
    const int full = text.empty() ? 0 : WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string want(size_t(full > 0 ? full : 0), '\0');
    if (full > 0) WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), want.data(), full, nullptr, nullptr);
    const std::string got(reinterpret_cast<char *>(buffer.data()), len);
    if (whole) FUZZ_CHECK(got == want);
    if (full > 0 && !whole) FUZZ_CHECK(want.compare(0, got.size(), got) == 0 && (got.size() == size - 1 || got.size() < want.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
    fuzz::Reader r(data, n);
    const uint8_t mode = r.Byte();
    if (mode % 4 == 2) {
        CheckRequest(r);
    } else if (mode % 4 == 3) {
        CheckAnsi(r);
    } else {
        const size_t size = r.U16() % 3200;
        const size_t capacity = 1 + r.U16() % 3200;
        const Bytes list = r.Bytes(r.Left());
        if (mode % 4 == 0)
            CheckStored(list, size, capacity);
        else
            CheckPreference(list, size, capacity);
    }
    fuzz::CheckPlatformHealthy();
    return 0;
}

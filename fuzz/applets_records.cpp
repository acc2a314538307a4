// The applets' readers of module records: FirmwarePicker's walk of the
// stored-image list (first byte 0, then the list; the returned size is the
// input's) and Simwarden's reading of the card status record (first byte 1).
// Properties: the walk records exactly the blocks and entries an independent
// walk finds whole within min(size, 3072) bytes, up to 2 blocks of 50
// entries, and every row text stays within the field; the card reader names
// an application only for slots 0-1 and applications 0-3, with the state and
// counts at their offsets.
#include <cstring>
#include <vector>

#include "firmwarepicker.h"
#include "simwarden.h"
#include "support.h"

FUZZ_INITIALIZE_WITH_DEVICE()

namespace {

void ImageList(const std::vector<uint8_t> &list) {
    std::vector<uint8_t> copy(list);  // exactly the bytes returned
    firmwarepicker::ImageIndex idx;
    firmwarepicker::IndexStoredImageList(copy.data(), copy.size(), &idx);
    const size_t bound = std::min<size_t>(copy.size(), firmwarepicker::kListSize);
    // Independent walk.
    int blocks = 0;
    size_t at = 1;
    bool stop = bound < 1;
    int wantBlocks = 0;
    std::vector<std::vector<size_t>> want;
    for (int b = 0; !stop && b < copy[0]; ++b) {
        if (at + 4 > bound) break;
        std::vector<size_t> entries;
        size_t header = at;
        int count = copy[at + 3];
        at += 4;
        ++blocks;
        for (int e = 0; e < count; ++e) {
            if (at + 19 > bound || at + 19 + copy[at + 18] > bound) {
                stop = true;
                break;
            }
            entries.push_back(at);
            at += 19 + copy[at + 18];
        }
        if (wantBlocks < firmwarepicker::kMaxBlocks) {
            FUZZ_CHECK(idx.block[wantBlocks].header == header);
            want.push_back(entries);
            ++wantBlocks;
        }
    }
    FUZZ_CHECK(idx.blocks == wantBlocks);
    for (int b = 0; b < idx.blocks; ++b) {
        size_t n = std::min<size_t>(want[b].size(), firmwarepicker::kMaxEntries);
        FUZZ_CHECK(size_t(idx.block[b].entries) == n);
        for (size_t e = 0; e < n; ++e) {
            FUZZ_CHECK(idx.block[b].entry[e] == want[b][e]);
            std::u16string row = firmwarepicker::RowText(&copy[want[b][e]]);
            FUZZ_CHECK(row.size() <= size_t(firmwarepicker::kBuildField - 1) + 33);
        }
    }
}

void CardRecord(const std::vector<uint8_t> &in) {
    std::vector<uint8_t> r(simwarden::kCardStatusSize, 0);
    if (!in.empty()) std::memcpy(r.data(), in.data(), std::min(in.size(), r.size()));
    // Spread the input over the record so the indexes and the application records both vary.
    if (in.size() > 8) {
        r[2] = in[0] % 4 == 0 ? 0xFF : in[0] % 3;
        r[3] = in[1] % 6;
    }
    simwarden::CardPin p = simwarden::ReadCardPin(r.data(), r.size());
    unsigned slot = r[2], app = r[3];
    bool want = !(slot == 0xFF && app == 0xFF) && slot <= 1 && app <= 3;
    FUZZ_CHECK(p.found == want);
    if (!want) return;
    const uint8_t *s = r.data() + 9 + slot * 1082;
    const uint8_t *a = s + 6 + app * 269;
    FUZZ_CHECK(p.state == (a[262] ? s[1] : a[263]));
    FUZZ_CHECK(p.pinRetries == a[264] && p.pukRetries == a[265]);
    // A short record names nothing.
    FUZZ_CHECK(!simwarden::ReadCardPin(r.data(), r.size() - 1).found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    uint8_t which = r.Byte();
    std::vector<uint8_t> rest = r.Rest();
    if (which % 2 == 0)
        ImageList(rest);
    else
        CardRecord(rest);
    return 0;
}

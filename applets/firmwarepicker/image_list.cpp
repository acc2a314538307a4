// The stored-image list as the module returns it, and the rows shown of it.
#include <cstring>

#include "firmwarepicker.h"

namespace firmwarepicker {

void IndexStoredImageList(const uint8_t *list, size_t size, ImageIndex *index) {
    *index = ImageIndex{};
    if (size > kListSize) size = kListSize;
    if (size < 1) return;
    const int blocks = list[0];
    size_t at = 1;
    for (int b = 0; b < blocks; ++b) {
        if (at + 4 > size) return;
        const size_t header = at;
        const int count = list[at + 3];
        at += 4;
        ImageIndex::Block *rec = index->blocks < kMaxBlocks ? &index->block[index->blocks++] : nullptr;
        if (rec) rec->header = header;
        for (int e = 0; e < count; ++e) {
            if (at + 19 > size) return;
            const size_t len = list[at + 18];
            if (at + 19 + len > size) return;
            if (rec && rec->entries < kMaxEntries) rec->entry[rec->entries++] = at;
            at += 19 + len;
        }
    }
}

std::u16string RowText(const uint8_t *entry) {
    // The field holds kBuildField - 1 characters and the terminator: a longer
    // build id is cut.
    const int len = entry[18] < kBuildField - 1 ? entry[18] : kBuildField - 1;
    WCHAR build[kBuildField] = {};
    int n = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char *>(entry + 19), len, build, kBuildField - 1);
    build[n > 0 ? n : 0] = 0;
    WCHAR id[33] = {};
    for (int i = 0; i < 16; ++i) _snwprintf(id + 2 * i, 3, u"%02X", entry[2 + i]);
    return std::u16string(build) + u" " + id;
}

}  // namespace firmwarepicker

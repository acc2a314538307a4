// Flashwright's Intel HEX converter of the flash programmers (HexToBin),
// fed with the text of a programmer file.
//
// Properties: the converter reads nothing past the text (the input lies in
// a buffer of exactly its size); its result equals an independent reading
// of the records: upper-case hex digits only; a record that does not parse
// is passed over; a cut-off record ends the text; data below the base are
// skipped; the first extended linear address before any data sets the base;
// a segment address record, a byte beyond the 5 MB image or an address above
// 4 GB gives no image; gaps are 0xFF; a later record overwrites an earlier
// one; no data gives no image.
#include <cstring>
#include <map>
#include <vector>

#include "image_files.h"
#include "support.h"

FUZZ_INITIALIZE_WITH_DEVICE()

namespace {

struct Expected {
    bool ok = false;
    uint64_t start = 0xFFFFFFFF, end = 0, length = 0;
    std::map<uint64_t, uint8_t> bytes;  // by offset from the base
};

int Digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `n` two-digit bytes at `p` into `out`; false when a digit is not hex.
bool Bytes(const uint8_t *p, size_t n, std::vector<int> *out) {
    out->clear();
    for (size_t i = 0; i < n; ++i) {
        int hi = Digit(p[2 * i]), lo = Digit(p[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(hi * 16 + lo);
    }
    return true;
}

Expected Read(const uint8_t *text, size_t size) {
    Expected e;
    uint64_t base = 0, upper = 0;
    bool seen = false;
    size_t pos = 0;
    while (size >= pos + 11) {
        size_t at = pos;
        while (at < size && text[at] != ':') ++at;
        if (at >= size || size - at < 11) break;
        std::vector<int> head;
        if (!Bytes(text + at + 1, 4, &head)) {
            pos = at + 1;
            continue;
        }
        const int count = head[0], type = head[3];
        const uint64_t address = uint64_t(head[1]) << 8 | uint64_t(head[2]);
        const uint64_t full = (upper << 16) + address;
        if (type > 5 || (type == 0 && full < base)) {
            pos = at + 9;
            continue;
        }
        const size_t next = at + 9 + size_t(count) * 2 + 2;
        if (next > size) break;
        std::vector<int> body;
        if (!Bytes(text + at + 9, size_t(count) + 1, &body)) {
            pos = at + 1;
            continue;
        }
        if (type == 2 || type == 3) return Expected{};
        if (type == 0) {
            if (full - base + uint64_t(count) > kHexBufferSize) return Expected{};
            if (count && full + uint64_t(count) - 1 > 0xFFFFFFFFull) return Expected{};
            for (int i = 0; i < count; ++i) e.bytes[full - base + uint64_t(i)] = uint8_t(body[size_t(i)]);
            if (count && full + uint64_t(count) - 1 > e.end) e.end = full + uint64_t(count) - 1;
            if (full < e.start) e.start = full;
            if (full - base + uint64_t(count) > e.length) e.length = full - base + uint64_t(count);
            seen = true;
        } else if (type == 4 && count == 2) {
            upper = uint64_t(body[0]) << 8 | uint64_t(body[1]);
            if (!seen && base == 0) base = (upper << 16) + address;
        }
        pos = next;
    }
    e.ok = e.length != 0;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    std::vector<char> text(data, data + size);  // exactly the input's size
    DWORD start = 0x5A5A5A5A, end = 0x5A5A5A5A, length = 0x5A5A5A5A;
    BYTE *bin = HexToBin(text.data(), text.size(), &start, &end, &length);
    const Expected e = Read(data, size);
    FUZZ_CHECK((bin != nullptr) == e.ok);
    if (bin) {
        FUZZ_CHECK(start == e.start && end == e.end && length == e.length);
        FUZZ_CHECK(length <= kHexBufferSize);
        std::vector<uint8_t> image(size_t(e.length), 0xFF);
        for (const auto &b : e.bytes) image[size_t(b.first)] = b.second;
        FUZZ_CHECK(std::memcmp(bin, image.data(), image.size()) == 0);
        LocalFree(bin);
    } else {
        FUZZ_CHECK(start == 0x5A5A5A5A && end == 0x5A5A5A5A && length == 0x5A5A5A5A);
    }
    ::fuzz::CheckPlatformHealthy();
    return 0;
}

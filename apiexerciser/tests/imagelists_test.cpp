// The image lists: readers bounded by the size returned and the buffer,
// writers that clear their buffers, refuse malformed IDs and build IDs that do
// not fit, and the sizes of the records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apx_fixture.h"
#include "imagelists.h"

namespace apxtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Sixteen consecutive byte values, so Id(0) matches the text 00 01 up to 0F and Id(0x20) the text
// 20 21 up to 2F. A run of different values shows up a shifted or swapped byte.
Bytes Id(uint8_t first) {
    Bytes id(16);
    for (int i = 0; i < 16; ++i) id[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
    return id;
}

// One stored entry: slot, failures, ID, length, build.
Bytes Stored(uint8_t slot, uint8_t failures, const Bytes &id, const std::string &build) {
    // An entry takes 19 bytes plus the build ID. The length is a single byte, so a build of more
    // than 255 characters would get a wrong length here.
    Bytes e{slot, failures};
    e.insert(e.end(), id.begin(), id.end());
    e.push_back(static_cast<uint8_t>(build.size()));
    e.insert(e.end(), build.begin(), build.end());
    return e;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ImageLists, StoredListsAreWalkedWithinTheSizeAndTheBuffer) {
    // The first five bytes are the count of blocks and the header of type 0: maximum 4, executing
    // 1, two images. With the second header the list has 1 + 4 + 25 + 19 + 4 = 53 bytes.
    const Bytes twoBlocks = Cat({{2, 0, 4, 1, 2}, Stored(0, 0, Id(0), "AMSS-1"), Stored(1, 2, Id(0x10), ""),
                                 {1, 4, 0, 0}});
    // The smaller of size and capacity ends the walk. A size of 52 cuts the second header, so that
    // block is missing altogether, while a size of 27 leaves 3 of the 6 build ID bytes, so the
    // first block stays with no image. A capacity of 30 ends just after the first image.
    struct Case {
        const char *what;
        Bytes list;
        size_t size;      // returned by the library
        size_t capacity;  // the buffer
        // False just for a list without even its count byte. A list that breaks off later is still
        // accepted, with complete false and the whole entries kept.
        bool ok;
        bool complete;
        std::vector<size_t> entriesPerBlock;
    } cases[] = {
        {"empty list", {}, 0, 2560, false, false, {}},
        {"no blocks", {0}, 1, 2560, true, true, {}},
        {"two blocks, the second empty", twoBlocks, twoBlocks.size(), 2560, true, true, {2, 0}},
        {"size one byte short", twoBlocks, twoBlocks.size() - 1, 2560, true, false, {2}},
        {"size cuts the build ID", twoBlocks, 1 + 4 + 19 + 3, 2560, true, false, {0}},
        {"buffer smaller than the size", twoBlocks, 2560, 1 + 4 + 19 + 6, true, false, {1}},
        {"block count beyond the list", Cat({{9}, {0, 4, 0, 0}}), 5, 2560, true, false, {0}},
        {"entry count beyond the list", Cat({{1, 0, 4, 0, 200}, Stored(0, 0, Id(1), "x")}), 25, 2560, true, false, {1}},
        {"build length beyond the list", Cat({{1, 0, 4, 0, 1}, Stored(0, 0, Id(1), ""), }), 24, 2560, true, true, {1}},
    };
    // 1 + 4 + 18 = 23 is the last of the 24 bytes. The table describes the list as it was with
    // length 0, so the expected results are changed along with the byte.
    cases[8].list[1 + 4 + 18] = 255;  // length byte says 255, nothing follows
    cases[8].complete = false;
    cases[8].entriesPerBlock = {0};
    for (const Case &c : cases) {
        // The list sits at the end of a heap block of exactly `capacity` bytes (ASan sees any read past it).
        std::vector<uint8_t> buffer(c.capacity, 0);
        // The empty list is left out because its data pointer may be null, which memcpy does not
        // allow even for zero bytes.
        if (!c.list.empty() && c.capacity != 0) std::memcpy(buffer.data(), c.list.data(), std::min(c.list.size(), c.capacity));
        apx::StoredImageListView view;
        EXPECT_EQ(apx::ReadStoredImageList(buffer.data(), c.size, c.capacity, &view) != FALSE, c.ok) << c.what;
        EXPECT_EQ(view.complete, c.complete) << c.what;
        std::vector<size_t> got;
        for (const auto &b : view.blocks) got.push_back(b.images.size());
        EXPECT_EQ(got, c.entriesPerBlock) << c.what;
    }
    apx::StoredImageListView view;
    // The assertion stops the test before the blocks and images are indexed.
    ASSERT_TRUE(apx::ReadStoredImageList(twoBlocks.data(), twoBlocks.size(), 2560, &view));
    EXPECT_EQ(view.blocks[0].maxImages, 4);
    EXPECT_EQ(view.blocks[0].executing, 1);
    EXPECT_EQ(view.blocks[0].images[0].build, (Bytes{'A', 'M', 'S', 'S', '-', '1'}));
    EXPECT_EQ(view.blocks[0].images[1].failureCount, 2);
    EXPECT_EQ(Narrow(apx::ImageIdText(view.blocks[0].images[0].id).Str()), "000102030405060708090A0B0C0D0E0F");
    EXPECT_EQ(view.blocks[1].type, 1);
}

TEST(ImageLists, PreferenceRepliesAreWalkedWithinTheSizeAndTheBuffer) {
    // The entries take 20 and 18 bytes, which makes 39 with the count.
    Bytes entry0 = Cat({{0}, Id(0), {2, 'a', 'b'}});
    Bytes entry1 = Cat({{1}, Id(0x20), {0}});
    const Bytes list = Cat({{2}, entry0, entry1});
    struct Case {
        // Taking one byte off either the size or the capacity loses the second entry, whose length
        // byte is the last. With 1 + 18 bytes the first entry has its length but not its two build
        // ID bytes, so it is not shown. A size of 1 still reads successfully and reports no
        // entries.
        size_t size, capacity;
        size_t entries;
        bool complete;
    } cases[] = {
        {list.size(), 256, 2, true},  {list.size() - 1, 256, 1, false}, {256, list.size() - 1, 1, false},
        {1 + 18, 256, 0, false},      {1, 256, 0, false},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> buffer(c.capacity, 0);
        std::memcpy(buffer.data(), list.data(), std::min(list.size(), c.capacity));
        apx::ImagePreferenceView view;
        ASSERT_TRUE(apx::ReadImagePreferenceList(buffer.data(), c.size, c.capacity, &view));
        EXPECT_EQ(view.entries.size(), c.entries) << c.size << "/" << c.capacity;
        EXPECT_EQ(view.complete, c.complete) << c.size << "/" << c.capacity;
    }
}

TEST(ImageLists, ImageIdsAreExactly32HexDigits) {
    // The text with the blank has 32 characters, as has the one ending in G, so a check of the
    // length alone would accept both.
    struct Case {
        const char16_t *text;
        bool ok;
    } cases[] = {
        {u"000102030405060708090A0B0C0D0E0F", true}, {u"000102030405060708090a0b0c0d0e0f", true},
        {u"000102030405060708090A0B0C0D0E0", false}, {u"000102030405060708090A0B0C0D0E0F0", false},
        {u"000102030405060708090A0B0C0D0E0G", false}, {u"", false}, {u"0001 2030405060708090A0B0C0D0E0F", false},
    };
    for (const Case &c : cases) {
        BYTE id[16];
        // The filler tells a field that was cleared from one that was never written.
        std::memset(id, 0xEE, sizeof id);
        EXPECT_EQ(apx::ParseImageId(CString(c.text), id) != FALSE, c.ok) << Narrow(c.text);
        if (c.ok) {
            EXPECT_EQ(Bytes(id, id + 16), Id(0));
        } else {
            EXPECT_EQ(Bytes(id, id + 16), Bytes(16, 0)) << "a refused ID leaves the field cleared";
        }
    }
}

TEST(ImageLists, PreferenceRequestsAreBuiltInClearedBuffersWithinTheirLimits) {
    const CString modem(u"000102030405060708090A0B0C0D0E0F"), carrier(u"202122232425262728292A2B2C2D2E2F");
    BYTE buffer[256];
    // As above, a filler other than zero makes the clearing of the unused tail visible.
    std::memset(buffer, 0xCC, sizeof buffer);
    ULONG size = 0;
    CString error;
    ASSERT_TRUE(apx::BuildPreferenceRequest(modem, CString(u'm', 18), carrier, CString(u'c', 18), buffer, sizeof buffer,
                                            &size, &error));
    // One count byte and two entries of 18 + 18 bytes.
    EXPECT_EQ(size, 73u);
    const Bytes want = Cat({{2, 0}, Id(0), {18}, Bytes(18, 'm'), {1}, Id(0x20), {18}, Bytes(18, 'c')});
    EXPECT_EQ(Bytes(buffer, buffer + size), want);
    EXPECT_EQ(Bytes(buffer + size, buffer + 256), Bytes(256 - size, 0)) << "the rest is cleared";

    // Empty build IDs leave 1 + 2 * 18 = 37 bytes. 200 + 19 characters fill the 256 bytes exactly
    // and 200 + 20 exceed them by one. A refusal must report size 0.
    struct Case {
        CString modemId, modemBuild, carrierId, carrierBuild;
        bool ok;
        ULONG size;
    } cases[] = {
        {modem, u"", carrier, u"", true, 37},
        {modem, CString(u'm', 200), carrier, CString(u'c', 19), true, 256},
        {modem, CString(u'm', 200), carrier, CString(u'c', 20), false, 0},
        {modem, CString(u'm', 256), carrier, u"", false, 0},
        {u"0102", u"", carrier, u"", false, 0},
        {modem, u"", u"zz02030405060708090A0B0C0D0E0F20", u"", false, 0},
    };
    for (const Case &c : cases) {
        std::memset(buffer, 0xCC, sizeof buffer);
        // A refused case leaves its text behind, so it is emptied here for the check below to
        // speak of this case alone.
        error.Empty();
        EXPECT_EQ(apx::BuildPreferenceRequest(c.modemId, c.modemBuild, c.carrierId, c.carrierBuild, buffer,
                                              sizeof buffer, &size, &error) != FALSE,
                  c.ok);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(error.IsEmpty(), c.ok);
        if (!c.ok) {
            // No part of a refused request may remain, not even when the first ID was valid and
            // the second was not.
            EXPECT_EQ(Bytes(buffer, buffer + 256), Bytes(256, 0));
        }
    }
}

TEST(ImageLists, DeletionEntriesTakeBuildIdsOfAtMost46Bytes) {
    BYTE buffer[64];
    ULONG size = 0;
    CString error;
    const CString id(u"000102030405060708090A0B0C0D0E0F");
    // 1 + 16 + 1 bytes come before the build ID, so 46 fill the 64 exactly. The length byte is at
    // index 17.
    ASSERT_TRUE(apx::BuildImageEntry(1, id, CString(u'b', 46), buffer, sizeof buffer, &size, &error));
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[17], 46);
    EXPECT_FALSE(apx::BuildImageEntry(1, id, CString(u'b', 47), buffer, sizeof buffer, &size, &error));
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(error.IsEmpty());
    // From a stored entry: type, ID, length and build ID; a 20-byte build makes 38 bytes.
    apx::StoredImage stored;
    // The ID and the build ID are set because the entry is made of these and the type passed in;
    // slot and failure count are not part of it.
    std::memcpy(stored.id, Id(5).data(), 16);
    stored.build.assign(20, 'q');
    ASSERT_TRUE(apx::ImageEntryFromStored(0, stored, buffer, sizeof buffer, &size));
    EXPECT_EQ(size, 38u);
    EXPECT_EQ(Bytes(buffer, buffer + 38), Cat({{0}, Id(5), {20}, Bytes(20, 'q')}));
    stored.build.assign(47, 'q');
    // There is no error argument here, so the caller learns of a build ID that does not fit from
    // the return value alone.
    EXPECT_FALSE(apx::ImageEntryFromStored(0, stored, buffer, sizeof buffer, &size));
}

}  // namespace
}  // namespace apxtest

// The byte ring and the tracked allocator.
#include <cstring>
#include <string>

#include "unit_fixture.h"

namespace wanbridge_test {
namespace {

using namespace wanbridge;

class CircularBufferTest : public DriverUnitTest {
protected:
    void SetUp() override {
        DriverUnitTest::SetUp();
        ASSERT_NE(ring_.Initialize(16, 0), nullptr);
    }
    void TearDown() override {
        ring_.Destroy();
        DriverUnitTest::TearDown();
    }
    bool EventSet() { return WaitForSingleObject(ring_.hDataEvent, 0) == WAIT_OBJECT_0; }
    std::string ReadAll(DWORD max) {
        char out[64] = {};
        DWORD n = 0;
        ring_.Read(out, max, &n);
        return std::string(out, n);
    }
    CircularBuffer ring_;
};

// One step of a table: write (w), write two pieces (t), read up to n (r),
// read with a null destination (d); what it returns and reads, and the data
// event and length after it.
struct Step {
    char op;
    const char *a;
    const char *b;
    DWORD n;
    BOOL result;
    const char *read;
    bool event;
    DWORD length;
};

TEST_F(CircularBufferTest, TableOfWritesAndReads) {
    const Step steps[] = {
        {'r', nullptr, nullptr, 4, 0, "", false, 0},                               // empty
        {'w', "0123456789ABCDEF", nullptr, 0, 1, nullptr, true, 16},              // exact fit: full
        {'w', "x", nullptr, 0, 0, nullptr, true, 16},                             // one more byte refused
        {'r', nullptr, nullptr, 10, 1, "0123456789", true, 6},
        {'w', "abcdefgh", nullptr, 0, 1, nullptr, true, 14},                      // fills the gap before the reader
        {'r', nullptr, nullptr, 64, 1, "ABCDEFabcdefgh", false, 0},               // up to the end, then from 0
        {'w', "0123456789", nullptr, 0, 1, nullptr, true, 10},                    // wraps: 8 at the end, 2 at 0
        {'d', nullptr, nullptr, 10, 1, nullptr, false, 0},                        // null destination discards
        {'t', "HEAD", "body-wraps!", 0, 1, nullptr, true, 15},                    // A fits, B wraps
        {'r', nullptr, nullptr, 64, 1, "HEADbody-wraps!", false, 0},
        {'w', "123456789", nullptr, 0, 1, nullptr, true, 9},                      // move the positions to 10
        {'d', nullptr, nullptr, 9, 1, nullptr, false, 0},
        {'t', "0123456789", "abcdef", 0, 1, nullptr, true, 16},                   // A wraps inside itself
        {'t', "", "x", 0, 0, nullptr, true, 16},                                  // full: two-piece refused
        {'r', nullptr, nullptr, 5, 1, "01234", true, 11},                         // at most the maximum
        {'r', nullptr, nullptr, 64, 1, "56789abcdef", false, 0},
    };
    int i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << i++ << " op " << s.op);
        if (s.op == 'w') {
            EXPECT_EQ(ring_.Write(s.a, DWORD(strlen(s.a))), s.result);
        } else if (s.op == 't') {
            EXPECT_EQ(ring_.WriteTwo(s.a, DWORD(strlen(s.a)), s.b, DWORD(strlen(s.b))), s.result);
        } else if (s.op == 'r') {
            char out[64] = {};
            DWORD n = 99;
            EXPECT_EQ(ring_.Read(out, s.n, &n), s.result);
            EXPECT_EQ(std::string(out, n), s.read);
        } else {
            DWORD n = 0;
            EXPECT_EQ(ring_.Read(nullptr, s.n, &n), s.result);
            EXPECT_EQ(n, s.n);
        }
        EXPECT_EQ(EventSet(), s.event);
        EXPECT_EQ(ring_.GetDataLength(), s.length);
        EXPECT_EQ(ring_.HasData(), s.length != 0);
    }
    EXPECT_EQ(log_->Count(u"***Circular buffer overflow"), 2u);
    EXPECT_EQ(log_->Count(u"total BufferLength = 1!"), 1u);
}

TEST_F(CircularBufferTest, IndicesNearTheirWrapKeepPositionsAndTheDataEvent) {
    // Start just below 2^32: the write index wraps first while data remains.
    ring_.m_nAbsoluteWriteIndex = ring_.m_nAbsoluteReadIndex = 0xFFFFFFF8u;
    ASSERT_TRUE(ring_.Write("0123456789", 10));
    EXPECT_EQ(ring_.m_nAbsoluteWriteIndex, 2u);  // wrapped
    EXPECT_EQ(ring_.GetDataLength(), 10u);
    EXPECT_EQ(ring_.GetWritePosition(), 2u);
    EXPECT_EQ(ring_.GetReadPosition(), 8u);
    EXPECT_TRUE(EventSet());
    EXPECT_EQ(ReadAll(4), "0123");
    EXPECT_TRUE(EventSet()) << "bytes remain after the write index wrapped";
    ASSERT_TRUE(ring_.Write("abcdef", 6));
    EXPECT_FALSE(ring_.Write("vwxyz", 5));  // 4 bytes free
    EXPECT_EQ(ReadAll(64), "456789abcdef");
    EXPECT_FALSE(EventSet());
    EXPECT_EQ(ring_.m_nAbsoluteReadIndex, ring_.m_nAbsoluteWriteIndex);
}

TEST_F(CircularBufferTest, ResetEmptiesWithoutTouchingTheEventAndSentinelStays) {
    ASSERT_TRUE(ring_.Write("abc", 3));
    ring_.Reset();
    EXPECT_TRUE(EventSet());  // stale: a reader finds nothing
    EXPECT_EQ(ReadAll(8), "");
    EXPECT_EQ(std::memcmp(ring_.pBuffer + 16, "END", 3), 0);
    EXPECT_EQ(log_->Count(u"\"END\" not detected"), 0u);
}

TEST_F(CircularBufferTest, UnusableWithoutItsDataAreaAndDestroyTwiceIsHarmless) {
    CircularBuffer never;
    never.Destroy();  // never initialised: nothing to delete
    ce::system::SetEmulatedMemory({64u << 20, 32u << 20, 0, 1u << 20});  // a 2 MB reservation cannot be had
    CircularBuffer starved;
    starved.Initialize(16, 1);
    EXPECT_EQ(log_->Count(u"No more memory for creating circular buffer. m_IsOutBuffer = 1"), 1u);
    EXPECT_FALSE(starved.Write("a", 1));
    DWORD n = 5;
    EXPECT_FALSE(starved.Read(nullptr, 1, &n));
    EXPECT_EQ(n, 0u);
    starved.Destroy();
    starved.Destroy();
    ce::system::SetEmulatedMemory({});
}

TEST_F(DriverUnitTest, TrackedMemoryCountsHeadersAndGoesBackToZero) {
    struct Mode {
        DWORD chunk;
        const char *name;
    };
    for (Mode m : {Mode{0x1000, "heap"}, Mode{kDefaultMaxAllocateSizePerChunk, "reserved regions"}}) {
        SCOPED_TRACE(m.name);
        gdwMaxAllocateSizePerChunk = m.chunk;
        std::vector<void *> blocks;
        // More than sixteen 2 MB regions: they live outside the 32 MB slot.
        for (DWORD i = 0; i < 24; ++i) {
            void *p = ZEQCreateMemory(100 + i);
            ASSERT_NE(p, nullptr) << i;
            EXPECT_EQ(static_cast<BYTE *>(p)[99], 0);  // zero-filled
            blocks.push_back(p);
        }
        DWORD expected = 0;
        for (DWORD i = 0; i < 24; ++i) expected += 100 + i + 4;
        EXPECT_EQ(gMemoryCounter, expected);
        for (void *p : blocks) ZEQFreeMemory(p);
        EXPECT_EQ(gMemoryCounter, 0u);
        EXPECT_EQ(ce::system::GetMemoryCounters().virtualRegions, 0u);
    }
    ZEQFreeMemory(nullptr);
    ZEQFreeMemory(reinterpret_cast<void *>(0x1008));  // no readable header
    EXPECT_EQ(log_->Count(u"Bad deref pointer"), 2u);
    EXPECT_EQ(gMemoryCounter, 0u);
    gdwMaxAllocateSizePerChunk = kDefaultMaxAllocateSizePerChunk;
}

}  // namespace
}  // namespace wanbridge_test

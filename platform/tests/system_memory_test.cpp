// Local, heap and virtual memory, the memory status and the pointer checks.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ce/platform.h"

namespace {

using ce::system::GetMemoryCounters;

// Restores the default memory configuration on both sides of each test, so that a small device set
// up by one test, even one that stops early, does not limit the next.
class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override { ce::system::SetEmulatedMemory({}); }
    void TearDown() override { ce::system::SetEmulatedMemory({}); }
};

// Reads the memory directly, so the whole range must be readable; a range that is only reserved
// would fault.
bool AllZero(const void *p, size_t n) {
    auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

TEST_F(MemoryTest, LocalAllocHonoursFlagsAndSizes) {
    struct Case {
        UINT flags;
        bool zeroed;
    } cases[] = {{LMEM_FIXED, false}, {LPTR, true}, {LHND, true}, {LMEM_MOVEABLE, false}};
    // Counters are compared with this baseline instead of with zero, because blocks from outside
    // the test may be alive.
    auto before = GetMemoryCounters();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        HLOCAL h = LocalAlloc(c.flags, 100);
        ASSERT_NE(h, nullptr);
        // The size is the one asked for, not one rounded up by the allocator.
        EXPECT_EQ(LocalSize(h), 100u);
        // Blocks without the zero flag have unspecified contents, so nothing is checked for them.
        // Reading through h works because the handle is the block's address.
        if (c.zeroed) {
            EXPECT_TRUE(AllZero(h, 100));
        }
        EXPECT_EQ(GetMemoryCounters().localBlocks, before.localBlocks + 1);
        // LocalFree returns null on success and the handle itself on failure.
        EXPECT_EQ(LocalFree(h), nullptr);
    }
    EXPECT_EQ(GetMemoryCounters().localBlocks, before.localBlocks);
    EXPECT_EQ(GetMemoryCounters().blockBytes, before.blockBytes);
}

TEST_F(MemoryTest, FailuresReturnNullAndSetTheError) {
    SetLastError(0);
    EXPECT_EQ(LocalAlloc(LMEM_FIXED, 0x7FFFFFFF), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(LocalAlloc(0x1u, 10), nullptr);  // not a valid flag
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // 1 << 40 is one terabyte. The SIZE_T cast matters: the shift would overflow an int.
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, SIZE_T(1) << 40), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

    // A small device runs out: the allocation that does not fit fails, the rest stay good.
    ce::system::SetEmulatedMemory({static_cast<uint32_t>(GetMemoryCounters().blockBytes + 4096), 32u << 20, 0});
    HLOCAL a = LocalAlloc(LPTR, 3000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(LocalAlloc(LPTR, 3000), nullptr);
    EXPECT_EQ(LocalReAlloc(a, 8000, LMEM_MOVEABLE), nullptr);
    // A failed reallocation leaves the old block alive with its old size, so it still has to be
    // freed.
    EXPECT_EQ(LocalSize(a), 3000u);
    EXPECT_EQ(LocalFree(a), nullptr);
}

TEST_F(MemoryTest, FreeingWhatIsNotALiveBlockFailsAndIsReported) {
    // The fault count is cumulative, hence the comparison against a starting value.
    uint64_t faults = ce::GetCounters().platformFaults;
    HLOCAL h = LocalAlloc(LMEM_FIXED, 8);
    ASSERT_EQ(LocalFree(h), nullptr);
    // Freeing null is a success that does nothing.
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    SetLastError(0);
    EXPECT_EQ(LocalFree(h), h);  // second free
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(LocalSize(h), 0u);
    int onStack = 0;
    EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, &onStack));
    // The second LocalFree and the HeapFree of a stack address are the two reports. Freeing null
    // and asking for the size of a dead block add none.
    EXPECT_EQ(ce::GetCounters().platformFaults, faults + 2);
}

TEST_F(MemoryTest, LocalReAllocMovesOnlyWhenAllowedAndKeepsTheData) {
    auto *p = static_cast<BYTE *>(LocalAlloc(LHND, 16));
    ASSERT_NE(p, nullptr);
    // Values 1 to 16, with no zero among them, so that lost data could not be mistaken for cleared
    // memory.
    for (int i = 0; i < 16; ++i) p[i] = static_cast<BYTE>(i + 1);

    SetLastError(0);
    // Growing without LMEM_MOVEABLE is refused, and the block keeps its 16 bytes.
    EXPECT_EQ(LocalReAlloc(p, 64, LMEM_FIXED), nullptr);  // would have to move
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(LocalSize(p), 16u);

    // The zero flag applies to the added part: bytes 0 to 15 keep their values, and 16 to 63 are
    // cleared.
    auto *q = static_cast<BYTE *>(LocalReAlloc(p, 64, LMEM_MOVEABLE | LMEM_ZEROINIT));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(LocalSize(q), 64u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], i + 1);
    EXPECT_TRUE(AllZero(q + 16, 48));
    // A move is allowed but not promised, so the old address is checked only when it differs from
    // the new one.
    if (q != p) {
        EXPECT_TRUE(IsBadReadPtr(p, 1));  // the old address is gone
    }

    // Shrinking stays in place.
    EXPECT_EQ(LocalReAlloc(q, 8, 0), q);
    EXPECT_EQ(LocalSize(q), 8u);
    EXPECT_EQ(LocalReAlloc(reinterpret_cast<HLOCAL>(0x1234), 8, LMEM_MOVEABLE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(LocalFree(q), nullptr);
}

TEST_F(MemoryTest, PrivateHeapsOwnTheirBlocks) {
    auto before = GetMemoryCounters();
    HANDLE heap = HeapCreate(0, 0, 0);
    ASSERT_NE(heap, nullptr);
    auto *z = static_cast<BYTE *>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 32));
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(AllZero(z, 32));
    EXPECT_EQ(HeapSize(heap, 0, z), 32u);
    // HeapSize reports failure as -1, since 0 could be a real size.
    EXPECT_EQ(HeapSize(GetProcessHeap(), 0, z), static_cast<SIZE_T>(-1));  // not a block of that heap
    // This growth may not move the block and is refused. z stays valid, which the next call
    // depends on.
    EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, z, 64), nullptr);
    z = static_cast<BYTE *>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, z, 64));
    ASSERT_NE(z, nullptr);
    // The first 32 bytes were zero from the allocation and have not been written since; the other
    // 32 are cleared by the reallocation.
    EXPECT_TRUE(AllZero(z, 64));
    // The pointer is not kept: this block is there for HeapDestroy to free.
    ASSERT_NE(HeapAlloc(heap, 0, 10), nullptr);
    // Two blocks count here, z and the one just made; reallocating z did not add another.
    EXPECT_EQ(GetMemoryCounters().heapBlocks, before.heapBlocks + 2);
    EXPECT_EQ(GetMemoryCounters().heaps, before.heaps + 1);

    // Destroying the heap frees what is left in it.
    EXPECT_TRUE(HeapDestroy(heap));
    EXPECT_EQ(GetMemoryCounters().heapBlocks, before.heapBlocks);
    EXPECT_EQ(GetMemoryCounters().blockBytes, before.blockBytes);
    EXPECT_TRUE(IsBadReadPtr(z, 1));
    // The handle dies with its heap, so a later allocation from it fails as an invalid handle.
    EXPECT_EQ(HeapAlloc(heap, 0, 10), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The process heap cannot be destroyed by a program.
    EXPECT_FALSE(HeapDestroy(GetProcessHeap()));
}

TEST_F(MemoryTest, VirtualReserveCommitDecommitRelease) {
    const SIZE_T page = 4096;
    auto before = GetMemoryCounters();
    // Four pages, numbered 0 to 3 in what follows. Reserving takes address space only: the
    // reserved counter grows by 4 pages and the committed one stays.
    auto *base = static_cast<BYTE *>(VirtualAlloc(nullptr, 4 * page, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(IsBadReadPtr(base, 1));  // reserved only
    EXPECT_EQ(GetMemoryCounters().virtualReserved, before.virtualReserved + 4 * page);
    EXPECT_EQ(GetMemoryCounters().virtualCommitted, before.virtualCommitted);

    // Commits pages 1 and 2, and leaves 0 and 3 reserved on either side.
    ASSERT_EQ(VirtualAlloc(base + page, 2 * page, MEM_COMMIT, PAGE_READWRITE), base + page);
    EXPECT_FALSE(IsBadWritePtr(base + page, 2 * page));
    EXPECT_TRUE(IsBadReadPtr(base + page, 3 * page));  // runs into the uncommitted last page
    EXPECT_EQ(GetMemoryCounters().virtualCommitted, before.virtualCommitted + 2 * page);
    // Marks the first byte of page 1 and the last byte of page 2, so that the later steps can tell
    // which page lost its contents.
    base[page] = 0x5A;
    base[3 * page - 1] = 0x5B;

    DWORD old = 0;
    // A size of 1 changes the whole page that holds the byte: page 2 becomes read-only, and the
    // old protection comes back through the last argument.
    ASSERT_TRUE(VirtualProtect(base + 2 * page, 1, PAGE_READONLY, &old));
    EXPECT_EQ(old, static_cast<DWORD>(PAGE_READWRITE));
    EXPECT_TRUE(IsBadWritePtr(base + 2 * page, 1));
    EXPECT_FALSE(IsBadReadPtr(base + 2 * page, page));

    // Decommit the first committed page; committing it again gives zeros.
    ASSERT_TRUE(VirtualFree(base + page, page, MEM_DECOMMIT));
    EXPECT_TRUE(IsBadReadPtr(base + page, 1));
    // One of the two committed pages is left; the reservation itself is not affected.
    EXPECT_EQ(GetMemoryCounters().virtualCommitted, before.virtualCommitted + page);
    ASSERT_EQ(VirtualAlloc(base + page, page, MEM_COMMIT, PAGE_READWRITE), base + page);
    EXPECT_EQ(base[page], 0);
    // Page 2 was not part of the decommit, so its mark is still there.
    EXPECT_EQ(base[3 * page - 1], 0x5B);

    EXPECT_FALSE(VirtualFree(base + page, 0, MEM_RELEASE));  // not the base
    EXPECT_FALSE(VirtualFree(base, page, MEM_RELEASE));      // release takes size 0
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Releasing takes the base address and size 0. It gives back the reservation together with the
    // pages still committed in it.
    ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
    EXPECT_EQ(GetMemoryCounters().virtualRegions, before.virtualRegions);
    EXPECT_EQ(GetMemoryCounters().virtualCommitted, before.virtualCommitted);
    EXPECT_EQ(GetMemoryCounters().virtualReserved, before.virtualReserved);
    EXPECT_TRUE(IsBadReadPtr(base + page, 1));

    EXPECT_EQ(VirtualAlloc(nullptr, page, MEM_COMMIT, PAGE_READWRITE), nullptr);  // nothing reserved there
    EXPECT_EQ(VirtualAlloc(nullptr, page, MEM_RESERVE, 0x3u), nullptr);          // two protections
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Both flags in one call reserve and commit together, so the page can be used at once.
    void *both = VirtualAlloc(nullptr, page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(both, nullptr);
    EXPECT_FALSE(IsBadWritePtr(both, page));
    EXPECT_TRUE(VirtualFree(both, 0, MEM_RELEASE));
}

// A reservation given back may come back to the next reservation of its
// size, and decommitted pages may stay in memory: either way a commit reads
// zeros, under any protection, and the counters see fresh memory.
TEST_F(MemoryTest, ReservationsAndPagesGivenBackAreZeroWhenCommittedAgain) {
    // 2 << 20 is 2 MB, the size from which a reservation is counted as large.
    const SIZE_T page = 4096, region = 2 << 20;
    auto before = GetMemoryCounters();
    std::vector<BYTE *> first;
    for (int i = 0; i < 3; ++i) {
        auto *r = static_cast<BYTE *>(VirtualAlloc(nullptr, region, MEM_RESERVE, PAGE_NOACCESS));
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(VirtualAlloc(r, 16 * page, MEM_COMMIT, PAGE_READWRITE), r);
        // Leaves a pattern behind, so that a page coming back without being cleared would be
        // noticed.
        std::memset(r, 0xA5, 16 * page);
        first.push_back(r);
    }
    // The first region is released with its pages already decommitted, the other two with dirty
    // pages still committed: two different states in which a region can come back.
    ASSERT_TRUE(VirtualFree(first[0], 16 * page, MEM_DECOMMIT));  // given back decommitted
    for (BYTE *r : first) ASSERT_TRUE(VirtualFree(r, 0, MEM_RELEASE));
    EXPECT_TRUE(IsBadReadPtr(first[1], 1));
    // The two counters are added up because the size of a reservation decides which of them it is
    // counted in.
    EXPECT_EQ(GetMemoryCounters().virtualReserved + GetMemoryCounters().largeReserved,
              before.virtualReserved + before.largeReserved);

    bool reused = false;
    for (int i = 0; i < 3; ++i) {
        auto *r = static_cast<BYTE *>(VirtualAlloc(nullptr, region, MEM_RESERVE, PAGE_NOACCESS));
        ASSERT_NE(r, nullptr);
        // Entries already replaced in this loop are live reservations and cannot equal r, so a
        // match means one of the released regions.
        reused = reused || std::find(first.begin(), first.end(), r) != first.end();
        EXPECT_TRUE(IsBadReadPtr(r, 1)) << "reserved only";
        // Each earlier pass committed 8 + 8 pages, so pass 2 expects 32 pages above the baseline.
        // A region that comes back must not bring its old committed pages into the count.
        EXPECT_EQ(GetMemoryCounters().virtualCommitted, before.virtualCommitted + i * 16 * page);
        ASSERT_EQ(VirtualAlloc(r, 8 * page, MEM_COMMIT, PAGE_READWRITE), r);
        EXPECT_TRUE(AllZero(r, 8 * page)) << "reservation " << i;
        // The second half is committed read-only: zeros are owed there too, although the pages
        // cannot be written through this protection.
        ASSERT_EQ(VirtualAlloc(r + 8 * page, 8 * page, MEM_COMMIT, PAGE_READONLY), r + 8 * page);
        EXPECT_TRUE(AllZero(r + 8 * page, 8 * page)) << "reservation " << i;
        EXPECT_TRUE(IsBadWritePtr(r + 8 * page, 1));
        first[i] = r;
    }
    // Guards the test itself: without a returned region, the zero checks above would be looking at
    // new memory and prove nothing.
    EXPECT_TRUE(reused) << "no reservation came back: the test no longer reaches kept regions";
    for (BYTE *r : first) ASSERT_TRUE(VirtualFree(r, 0, MEM_RELEASE));

    // Reserved and committed in one call.
    for (int i = 0; i < 2; ++i) {
        auto *r = static_cast<BYTE *>(VirtualAlloc(nullptr, region, MEM_RESERVE, PAGE_NOACCESS));
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(VirtualAlloc(r, 4 * page, MEM_COMMIT, PAGE_READWRITE), r);
        std::memset(r, 0x5A, 4 * page);
        ASSERT_TRUE(VirtualFree(r, 0, MEM_RELEASE));
        // Commits the whole 2 MB in one call, over the four dirty pages and the untouched rest
        // alike, and expects zeros throughout.
        auto *again = static_cast<BYTE *>(VirtualAlloc(nullptr, region, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(AllZero(again, region));
        ASSERT_TRUE(VirtualFree(again, 0, MEM_RELEASE));
    }

    // Decommits small and large, committed again.
    auto *r = static_cast<BYTE *>(VirtualAlloc(nullptr, region, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(r, nullptr);
    std::memset(r, 0x3C, region);
    // One page, four pages and 1 MB. Each is smaller than the region, so r[n] below is still a
    // committed byte.
    for (SIZE_T n : {page, 4 * page, SIZE_T(1) << 20}) {
        ASSERT_TRUE(VirtualFree(r, n, MEM_DECOMMIT));
        EXPECT_TRUE(IsBadReadPtr(r, 1));
        ASSERT_EQ(VirtualAlloc(r, n, MEM_COMMIT, PAGE_READWRITE), r);
        EXPECT_TRUE(AllZero(r, n)) << n;
        // The first byte after the decommitted part must keep its pattern.
        EXPECT_EQ(r[n], 0x3C);
        // Makes the range dirty again, so that the next and larger pass starts from a fully filled
        // region.
        std::memset(r, 0x3C, n);
    }
    ASSERT_TRUE(VirtualFree(r, 0, MEM_RELEASE));
    EXPECT_EQ(GetMemoryCounters().virtualCommitted, before.virtualCommitted);
}

TEST_F(MemoryTest, GlobalMemoryStatusFollowsTheAllocations) {
    // 64 MB of RAM and a 32 MB process slot; the later figures are measured against these two.
    ce::system::SetEmulatedMemory({64u << 20, 32u << 20, 0});
    MEMORYSTATUS a{};
    GlobalMemoryStatus(&a);
    EXPECT_EQ(a.dwLength, sizeof(MEMORYSTATUS));
    EXPECT_EQ(a.dwTotalPhys, 64u << 20);
    EXPECT_EQ(a.dwTotalVirtual, 32u << 20);
    // RAM in use is the bytes in blocks plus the committed pages. Reserved address space is not
    // part of it.
    EXPECT_EQ(a.dwTotalPhys - a.dwAvailPhys, GetMemoryCounters().blockBytes + GetMemoryCounters().virtualCommitted);

    HLOCAL h = LocalAlloc(LMEM_FIXED, 1 << 20);
    void *v = VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(v, nullptr);
    MEMORYSTATUS b{};
    GlobalMemoryStatus(&b);
    EXPECT_EQ(a.dwAvailPhys - b.dwAvailPhys, 1u << 20);         // the block; the reservation holds no RAM
    // 1 MB for the block and 1 MB for the reservation, which is small enough to lie in the process
    // slot.
    EXPECT_EQ(a.dwAvailVirtual - b.dwAvailVirtual, 2u << 20);   // both take address space
    ASSERT_EQ(VirtualAlloc(v, 1 << 20, MEM_COMMIT, PAGE_READWRITE), v);
    MEMORYSTATUS c{};
    GlobalMemoryStatus(&c);
    EXPECT_EQ(b.dwAvailPhys - c.dwAvailPhys, 1u << 20);
    // 2 of 64 MB is 3.125 percent, or 3 as a whole number. The check is a lower bound because
    // other blocks may add to the load.
    EXPECT_GE(c.dwMemoryLoad, 3u);  // 2 MB of 64

    LocalFree(h);
    VirtualFree(v, 0, MEM_RELEASE);
    MEMORYSTATUS d{};
    GlobalMemoryStatus(&d);
    // Freeing brings both figures back to exactly where they started.
    EXPECT_EQ(d.dwAvailPhys, a.dwAvailPhys);
    EXPECT_EQ(d.dwAvailVirtual, a.dwAvailVirtual);
}

TEST_F(MemoryTest, LargeReservationsLiveOutsideTheProcessSlot) {
    ce::system::SetEmulatedMemory({64u << 20, 32u << 20, 0});
    MEMORYSTATUS a{};
    GlobalMemoryStatus(&a);
    // Twenty 2 MB reservations (40 MB) fit although the slot holds 32 MB.
    std::vector<void *> regions;
    for (int i = 0; i < 20; ++i) {
        void *r = VirtualAlloc(nullptr, 2 << 20, MEM_RESERVE, PAGE_NOACCESS);
        ASSERT_NE(r, nullptr) << "reservation " << i << " error " << GetLastError();
        // Commits and touches a single page in each region, so that RAM use can be told apart from
        // address space.
        ASSERT_EQ(VirtualAlloc(r, 4096, MEM_COMMIT, PAGE_READWRITE), r);
        static_cast<BYTE *>(r)[0] = 1;
        regions.push_back(r);
    }
    MEMORYSTATUS b{};
    GlobalMemoryStatus(&b);
    EXPECT_EQ(b.dwAvailVirtual, a.dwAvailVirtual);  // the slot is untouched
    // Twenty pages of 4096 bytes, 81920 in total, and not the 40 MB that are reserved.
    EXPECT_EQ(a.dwAvailPhys - b.dwAvailPhys, 20u * 4096u);  // committed pages still take RAM
    // An absolute figure, not a difference: it holds only if no large reservation was alive when
    // the test began.
    EXPECT_EQ(GetMemoryCounters().largeReserved, 40ull << 20);
    // Just below the threshold a reservation is the slot's.
    void *small = VirtualAlloc(nullptr, (2 << 20) - 4096, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(small, nullptr);
    MEMORYSTATUS c{};
    GlobalMemoryStatus(&c);
    EXPECT_EQ(b.dwAvailVirtual - c.dwAvailVirtual, (2u << 20) - 4096u);
    EXPECT_TRUE(VirtualFree(small, 0, MEM_RELEASE));
    for (void *r : regions) EXPECT_TRUE(VirtualFree(r, 0, MEM_RELEASE));
    EXPECT_EQ(GetMemoryCounters().largeReserved, 0u);
    // The large area has a size of its own.
    ce::system::MemoryConfig small_area{64u << 20, 32u << 20, 0, 4u << 20};
    ce::system::SetEmulatedMemory(small_area);
    // Takes the whole large area. The next 2 MB then fail although the 32 MB slot has room: a
    // large reservation does not fall back to the slot.
    void *x = VirtualAlloc(nullptr, 4 << 20, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(x, nullptr);
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(nullptr, 2 << 20, MEM_RESERVE, PAGE_NOACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(VirtualFree(x, 0, MEM_RELEASE));
}

// Two globals that differ in const, so the checks below meet one that is readable but not writable
// and one that is both.
const char kConstText[] = "constant";
char g_writableText[] = "writable";

TEST_F(MemoryTest, PointerChecksAnswerFromKnownRanges) {
    auto *block = static_cast<BYTE *>(LocalAlloc(LPTR, 32));
    ASSERT_NE(block, nullptr);
    int local[4] = {};
    // Comes from the C++ allocator, so the platform has no record of it until the test registers
    // the range.
    int *heapInt = new int(7);

    struct Case {
        const char *what;
        const void *p;
        UINT_PTR n;
        bool readable;
        bool writable;
    } cases[] = {
        {"block", block, 32, true, true},
        {"block tail", block + 31, 1, true, true},
        {"past block end", block + 31, 2, false, false},
        {"stack", local, sizeof local, true, true},
        {"constant data", kConstText, sizeof kConstText, true, false},
        {"writable data", g_writableText, sizeof g_writableText, true, true},
        {"null", nullptr, 1, false, false},
        {"low address", reinterpret_cast<void *>(0x10), 1, false, false},
        {"memory the platform did not hand out", heapInt, sizeof(int), true, true},
        {"zero length", nullptr, 0, true, true},
    };
    // The case "past block end" starts at byte 31 of 32 and asks for 2, so its first byte is good
    // and the second is not: the whole range must count. A length of zero is good even for null.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // These functions return TRUE for bad memory, the reverse of the table's columns.
        EXPECT_EQ(IsBadReadPtr(c.p, c.n), c.readable ? FALSE : TRUE);
        EXPECT_EQ(IsBadWritePtr(const_cast<void *>(c.p), c.n), c.writable ? FALSE : TRUE);
    }

    // A range registered read-only is not writable, whatever the host says.
    ce::system::RegisterReadableRange(heapInt, sizeof(int), false);
    EXPECT_FALSE(IsBadReadPtr(heapInt, sizeof(int)));
    EXPECT_TRUE(IsBadWritePtr(heapInt, sizeof(int)));
    // Taken back before the delete, so that no record outlives the memory it describes. The host's
    // answer, writable, then applies again.
    ce::system::UnregisterReadableRange(heapInt);
    EXPECT_FALSE(IsBadWritePtr(heapInt, sizeof(int)));
    delete heapInt;

    EXPECT_FALSE(IsBadCodePtr(reinterpret_cast<FARPROC>(reinterpret_cast<void *>(&LocalAlloc))));
    // The block can be read, but it is data and not code.
    EXPECT_TRUE(IsBadCodePtr(reinterpret_cast<FARPROC>(block)));

    LocalFree(block);
    // Only the address is passed on; the freed block is not read here.
    EXPECT_TRUE(IsBadReadPtr(block, 1));
    EXPECT_TRUE(IsBadWritePtr(block, 1));
}

TEST_F(MemoryTest, StringChecksStopAtTheTerminatorOrTheEndOfKnownMemory) {
    // UINT_PTR(-1) is the largest possible limit, so the terminator alone can end the check.
    EXPECT_FALSE(IsBadStringPtrW(u"literal", UINT_PTR(-1)));
    EXPECT_FALSE(IsBadStringPtrA("literal", UINT_PTR(-1)));
    EXPECT_TRUE(IsBadStringPtrW(nullptr, 1));
    // With a limit of 0 no character is looked at, and even null passes.
    EXPECT_FALSE(IsBadStringPtrW(nullptr, 0));

    // A text that runs to the end of its block without a terminator is bad,
    // unless the check stops before the end.
    auto *w = static_cast<WCHAR *>(LocalAlloc(LMEM_FIXED, 4 * sizeof(WCHAR)));
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 4; ++i) w[i] = u'x';
    EXPECT_TRUE(IsBadStringPtrW(w, UINT_PTR(-1)));
    // The limit of 4 ends the check at the block's last character, before the missing terminator
    // matters.
    EXPECT_FALSE(IsBadStringPtrW(w, 4));
    w[3] = 0;
    EXPECT_FALSE(IsBadStringPtrW(w, UINT_PTR(-1)));
    LocalFree(w);
    // The same text with its terminator is bad once its block has been freed.
    EXPECT_TRUE(IsBadStringPtrW(w, UINT_PTR(-1)));
}

WCHAR g_globalText[] = u"global";

// Memory the platform did not hand out is answered by the host: readable
// when mapped readable, writable when mapped writable, never by touching it.
TEST_F(MemoryTest, PointerChecksAskTheHostForOtherMemory) {
    auto *newed = new WCHAR[8]{u'n', u'e', u'w', 0};
    std::u16string text(300, u'x');  // on the C library's heap
    auto *malloced = static_cast<char *>(std::malloc(64));
    // The host's page size is asked for because mmap and mprotect work in these units.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto *ro = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    auto *none = static_cast<char *>(mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Mapped here and unmapped below, to get an address that was valid a moment ago and no longer
    // is.
    auto *gone = static_cast<char *>(mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(ro, MAP_FAILED);
    ASSERT_NE(none, MAP_FAILED);
    ASSERT_NE(gone, MAP_FAILED);
    munmap(gone, page);
    struct Case {
        const char *what;
        const void *p;
        UINT_PTR n;
        bool readable;
        bool writable;
    } cases[] = {
        {"new WCHAR[]", newed, 8 * sizeof(WCHAR), true, true},
        {"u16string data", text.data(), (text.size() + 1) * sizeof(WCHAR), true, true},
        {"malloc", malloced, 64, true, true},
        {"global", g_globalText, sizeof g_globalText, true, true},
        {"read-only mapping over two pages", ro, 2 * page, true, false},
        {"inaccessible mapping", none, 1, false, false},
        {"unmapped", gone, 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both answers are taken before any is judged, because the state of the unmapped page is
        // looked at in between.
        BOOL badRead = IsBadReadPtr(c.p, c.n);
        BOOL badWrite = IsBadWritePtr(const_cast<void *>(c.p), c.n);
        unsigned char residency;
        // mincore fails for an address that is not mapped. Success means the page is in use again,
        // so the answers say nothing about unmapped memory and the case is skipped.
        if (c.p == gone && mincore(gone, page, &residency) == 0) continue;  // another thread mapped it again meanwhile
        EXPECT_EQ(badRead, c.readable ? FALSE : TRUE);
        EXPECT_EQ(badWrite, c.writable ? FALSE : TRUE);
    }
    // The text ends at index 3, well inside the eight characters allocated.
    EXPECT_FALSE(IsBadStringPtrW(newed, UINT_PTR(-1)));
    EXPECT_FALSE(IsBadStringPtrW(text.c_str(), UINT_PTR(-1)));
    EXPECT_FALSE(IsBadStringPtrW(g_globalText, UINT_PTR(-1)));
    // The contents are not initialised, so the result must not depend on them: either a zero byte
    // or the limit of 64 ends the check inside the allocation.
    EXPECT_FALSE(IsBadStringPtrA(malloced, 64));
    EXPECT_TRUE(IsBadStringPtrW(reinterpret_cast<const WCHAR *>(none), 1));
    // An unterminated text in host memory is read through the kernel, never
    // directly (AddressSanitizer builds catch a direct read past the end).
    std::unique_ptr<char[]> raw(new char[4]{'a', 'b', 'c', 'd'});
    EXPECT_FALSE(IsBadStringPtrA(raw.get(), 4));
    (void)IsBadStringPtrA(raw.get(), UINT_PTR(-1));  // whatever follows decides; it must not fault
    // A text that runs into an inaccessible page is bad; the check stops there without a fault.
    auto *edge = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(edge, MAP_FAILED);
    std::memset(edge, 'a', page);
    ASSERT_EQ(mprotect(edge + page, page, PROT_NONE), 0);
    EXPECT_TRUE(IsBadStringPtrA(edge + 10, UINT_PTR(-1)));
    EXPECT_FALSE(IsBadWritePtr(edge, page));
    // Two bytes from the last byte of the first page: one is accessible and the next is not, so
    // the range is bad for reading and for writing.
    EXPECT_TRUE(IsBadReadPtr(edge + page - 1, 2));
    EXPECT_TRUE(IsBadWritePtr(edge + page - 1, 2));
    // From offset 10, page - 10 characters end exactly at the page's last byte, so the
    // inaccessible page is not reached.
    EXPECT_FALSE(IsBadStringPtrA(edge + 10, page - 10));
    munmap(edge, 2 * page);
    munmap(ro, 2 * page);
    munmap(none, page);
    std::free(malloced);
    delete[] newed;
}

// A freed platform block stays bad even when the C library hands out
// memory of the same size again and again.
TEST_F(MemoryTest, FreedBlocksStayBadAndRangesEndWithTheirBlock) {
    // Three blocks of the same size, each ending in its own way: freed directly, destroyed with
    // its heap, and left behind by a reallocation that moves.
    auto *local = static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, 48));
    HANDLE heap = HeapCreate(0, 0, 0);
    auto *fromHeap = static_cast<BYTE *>(HeapAlloc(heap, 0, 48));
    auto *moved = static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, 48));
    ASSERT_TRUE(local && fromHeap && moved);
    LocalFree(local);
    HeapDestroy(heap);
    // The old address is expected to be bad below, so the test relies on this growth from 48 to
    // 4096 bytes moving the block.
    auto *grown = static_cast<BYTE *>(LocalReAlloc(moved, 4096, LMEM_MOVEABLE));
    ASSERT_NE(grown, nullptr);
    std::vector<std::unique_ptr<BYTE[]>> others;
    // Kept alive in the vector, so that 64 different blocks of the freed size exist at once. If
    // the old addresses had gone back to the C library, some of these would probably sit on them.
    for (int i = 0; i < 64; ++i) others.emplace_back(new BYTE[48]);
    for (const BYTE *p : {local, fromHeap, moved}) {
        EXPECT_TRUE(IsBadReadPtr(p, 1));
        EXPECT_TRUE(IsBadWritePtr(const_cast<BYTE *>(p), 1));
        EXPECT_TRUE(IsBadStringPtrA(reinterpret_cast<const char *>(p), 1));
    }
    // The new blocks must be good at the same time: remembering freed ranges must not spoil memory
    // that is in use.
    for (auto &o : others) EXPECT_FALSE(IsBadWritePtr(o.get(), 48));
    // A range or text that starts in a live block ends in it: neither the
    // allocator's slack nor the memory that follows count.
    EXPECT_FALSE(IsBadReadPtr(grown, 4096));
    // One byte more than the block holds is already too much, whatever lies behind it.
    EXPECT_TRUE(IsBadReadPtr(grown, 4097));
    for (size_t size : {size_t(24), size_t(40), size_t(4096)}) {  // with and without slack behind
        SCOPED_TRACE(size);
        auto *exact = static_cast<char *>(LocalAlloc(LMEM_FIXED, size));
        ASSERT_NE(exact, nullptr);
        // Filled without a terminator, so an unlimited string check has to run into the end of the
        // block.
        std::memset(exact, 'x', size);
        EXPECT_TRUE(IsBadReadPtr(exact, size + 1));
        // Starts on the last byte and asks for 2: the end of the block counts from any starting
        // point, not just from its first byte.
        EXPECT_TRUE(IsBadWritePtr(exact + size - 1, 2));
        EXPECT_TRUE(IsBadStringPtrA(exact, UINT_PTR(-1)));
        // A limit equal to the size stops on the block's last byte, so the missing terminator is
        // not needed.
        EXPECT_FALSE(IsBadStringPtrA(exact, size));
        LocalFree(exact);
    }
    LocalFree(grown);
}

}  // namespace

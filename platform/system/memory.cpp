// Local, heap and virtual memory over the C library and mmap, with a registry
// of live blocks that answers the pointer checks.
#include "ce/memory.h"

#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "ce/kernel.h"
#include "ce/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define CE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define CE_POISON(p, n) ((void)(p), (void)(n))
#define CE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Freed blocks are held back from the C library for a while, so the pointer
// checks keep answering "bad" for them instead of for whatever the C
// library puts at the address next. The oldest go back first.
constexpr size_t kQuarantineBlocks = 4096;
constexpr size_t kQuarantineBytes = 16u << 20;

struct Heap {
    bool process = false;
};

struct Block {
    size_t size;
    Heap *heap;
    size_t usable;  // bytes the C library gave (>= size); the rest is slack that answers "bad"
};

struct Region {
    size_t size;                  // page multiple
    std::vector<DWORD> pageProt;  // 0 = not committed, else the PAGE_* value
    bool large = false;           // lives in the large-memory area, outside the process slot
    // Pages that may still hold bytes of an earlier commit (kept in memory
    // at a decommit): they are zeroed when committed again.
    std::vector<bool> stale;
};

// Reservations given back are kept mapped (inaccessible) for the next
// reservation of the same size, with the few pages they had in use kept in
// memory too: a driver that takes and gives back a buffer region for each
// transfer or each device then costs no mapping, unmapping or first-touch
// faults of the host (a fault costs several microseconds on a virtual
// machine). Small decommits keep their pages in memory the same way; what
// was kept is zeroed when it is committed again, so a commit still sees
// zeros. Bounds: the regions kept, the bytes they hold, and the size of one
// kept range of pages.
constexpr size_t kKeptRegions = 64;
constexpr size_t kKeptRegionMax = 4u << 20;
constexpr size_t kKeptPagesMax = 256u << 10;    // a decommit or a region's pages in use
constexpr size_t kKeptBytesMax = 8u << 20;      // pages in use in all kept regions

struct KeptRegion {
    uintptr_t base;
    std::vector<bool> stale;
    size_t staleBytes;
};

// Reservations of this size and more go to the large-memory area.
constexpr size_t kLargeReservation = 2u * 1024u * 1024u;

struct ExtraRange {
    size_t size;
    bool writable;
};

struct MemState {
    std::mutex lock;
    ce::system::MemoryConfig cfg;
    Heap processHeap{true};
    std::set<Heap *> heaps;  // made by HeapCreate
    std::map<uintptr_t, Block> blocks;
    std::map<uintptr_t, Region> regions;
    std::multimap<size_t, KeptRegion> kept;  // by size
    size_t keptBytes = 0;
    std::multimap<uintptr_t, ExtraRange> extra;
    std::map<uintptr_t, size_t> quarantined;  // freed blocks not yet given back: address, usable size
    std::deque<uintptr_t> quarantineOrder;    // oldest first
    size_t quarantineBytes = 0;
    uint64_t blockBytes = 0;
    uint64_t localBlocks = 0;
    uint64_t heapBlocks = 0;
    uint64_t reserved = 0;       // in the process slot
    uint64_t largeReserved = 0;  // in the large-memory area
    uint64_t committed = 0;
};

MemState &S() {
    static MemState *s = new MemState;  // lives until exit: blocks may be freed from static destructors
    return *s;
}

size_t PageSize() {
    static const size_t ps = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return ps;
}

// ---- accounting (lock held) ----
uint64_t UsedPhys(const MemState &s) { return s.blockBytes + s.committed; }
uint64_t UsedVirtual(const MemState &s) { return s.blockBytes + s.reserved; }

bool FitsBlock(const MemState &s, uint64_t more) {
    return more <= s.cfg.totalPhys && UsedPhys(s) + more <= s.cfg.totalPhys && more <= s.cfg.totalVirtual &&
           UsedVirtual(s) + more <= s.cfg.totalVirtual;
}

void CountBlock(MemState &s, const Block &b, int sign) {
    uint64_t &n = b.heap->process ? s.localBlocks : s.heapBlocks;
    if (sign > 0) {
        ++n;
        s.blockBytes += b.size;
    } else {
        --n;
        s.blockBytes -= b.size;
    }
}

size_t UsableSize(void *p, size_t size) { return std::max(size, malloc_usable_size(p)); }

// Takes a freed block's memory out of use; lock held.
void Retire(MemState &s, uintptr_t p, size_t usable) {
    if (usable > kQuarantineBytes) {
        std::free(reinterpret_cast<void *>(p));
        return;
    }
    CE_POISON(reinterpret_cast<void *>(p), usable);
    s.quarantined[p] = usable;
    s.quarantineOrder.push_back(p);
    s.quarantineBytes += usable;
    while (s.quarantineOrder.size() > kQuarantineBlocks || s.quarantineBytes > kQuarantineBytes) {
        uintptr_t old = s.quarantineOrder.front();
        s.quarantineOrder.pop_front();
        auto it = s.quarantined.find(old);
        s.quarantineBytes -= it->second;
        CE_UNPOISON(reinterpret_cast<void *>(old), it->second);
        s.quarantined.erase(it);
        std::free(reinterpret_cast<void *>(old));
    }
}

Block *FindBlock(MemState &s, const void *p) {
    auto it = s.blocks.find(reinterpret_cast<uintptr_t>(p));
    return it == s.blocks.end() ? nullptr : &it->second;
}

void *NewBlock(Heap *heap, size_t size, bool zero) {
    MemState &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (!FitsBlock(s, size)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void *p = zero ? std::calloc(1, std::max<size_t>(size, 1)) : std::malloc(std::max<size_t>(size, 1));
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Block b{size, heap, UsableSize(p, size)};
    s.blocks.emplace(reinterpret_cast<uintptr_t>(p), b);
    CountBlock(s, b, +1);
    return p;
}

// Resizes a live block. `mayMove`: the block may change address when it grows.
void *ResizeBlock(Heap *heap, void *p, size_t size, bool mayMove, bool zero) {
    MemState &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Block *b = FindBlock(s, p);
    if (!b || b->heap != heap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    size_t old = b->size;
    if (size <= old) {
        // Shrinking always happens in place; the bytes beyond stay allocated.
        CountBlock(s, *b, -1);
        b->size = size;
        CountBlock(s, *b, +1);
        return p;
    }
    if (!mayMove) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!FitsBlock(s, size - old)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void *q = std::malloc(size);
    if (!q) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(q, p, old);
    if (zero) std::memset(static_cast<char *>(q) + old, 0, size - old);
    Block nb{size, heap, UsableSize(q, size)};
    CountBlock(s, *b, -1);
    Retire(s, reinterpret_cast<uintptr_t>(p), b->usable);
    s.blocks.erase(reinterpret_cast<uintptr_t>(p));
    s.blocks.emplace(reinterpret_cast<uintptr_t>(q), nb);
    CountBlock(s, nb, +1);
    return q;
}

bool DeleteBlock(Heap *heap, void *p) {
    MemState &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Block *b = FindBlock(s, p);
    if (!b || (heap && b->heap != heap)) return false;
    CountBlock(s, *b, -1);
    Retire(s, reinterpret_cast<uintptr_t>(p), b->usable);
    s.blocks.erase(reinterpret_cast<uintptr_t>(p));
    return true;
}

Heap *AsHeap(HANDLE h) {
    MemState &s = S();
    if (h == &s.processHeap) return &s.processHeap;
    std::lock_guard<std::mutex> g(s.lock);
    auto *heap = static_cast<Heap *>(h);
    return s.heaps.count(heap) ? heap : nullptr;
}

int ProtToMmap(DWORD prot) {
    switch (prot & 0xFFu) {
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: return PROT_NONE;
    }
}

bool ValidProt(DWORD prot) {
    DWORD base = prot & 0xFFu;
    // Exactly one base protection.
    return base != 0 && (base & (base - 1)) == 0 && (prot & ~0x3FFu) == 0;
}

bool ProtReadable(DWORD prot) {
    if (prot & PAGE_GUARD) return false;
    switch (prot & 0xFFu) {
    case PAGE_READONLY:
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return true;
    default: return false;
    }
}

bool ProtWritable(DWORD prot) {
    if (prot & PAGE_GUARD) return false;
    switch (prot & 0xFFu) {
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return true;
    default: return false;
    }
}

// Region that contains [a, a+n) wholly; lock held.
std::map<uintptr_t, Region>::iterator RegionOf(MemState &s, uintptr_t a, size_t n) {
    auto it = s.regions.upper_bound(a);
    if (it == s.regions.begin()) return s.regions.end();
    --it;
    if (a - it->first >= it->second.size || n > it->second.size - (a - it->first)) return s.regions.end();
    return it;
}

// ---- pointer checks -------------------------------------------------------
enum class Access { Read, Write, Exec };

// What one source knows about address `a`: nothing (ask the next), that it
// is bad, or that memory is good from `a` up to `end`.
struct Answer {
    enum Kind { Unknown, Bad, Good } kind = Unknown;
    uintptr_t end = 0;
    bool host = false;   // good by the host's probe only: read it through the kernel
    bool block = false;  // a platform block: a range that starts in it must end in it
};
constexpr Answer kUnknown{};
constexpr Answer kBad{Answer::Bad, 0, false, false};
Answer GoodTo(uintptr_t end, bool host = false) { return Answer{Answer::Good, end, host, false}; }

// Platform blocks: good within the requested size (a range or text that
// starts in a block must end in it); the slack behind it and freed blocks
// still held back are bad.
Answer BlockAnswer(MemState &s, uintptr_t a) {
    auto it = s.blocks.upper_bound(a);
    if (it != s.blocks.begin()) {
        --it;
        if (a - it->first < it->second.size) return Answer{Answer::Good, it->first + it->second.size, false, true};
        if (a - it->first < it->second.usable) return kBad;
    }
    auto q = s.quarantined.upper_bound(a);
    if (q != s.quarantined.begin()) {
        --q;
        if (a - q->first < q->second) return kBad;
    }
    return kUnknown;
}

bool PageGood(DWORD p, Access acc) {
    if (p == 0) return false;
    return acc == Access::Write ? ProtWritable(p) : acc == Access::Read ? ProtReadable(p) : (p & 0xF0u) != 0;
}

Answer RegionAnswer(MemState &s, uintptr_t a, Access acc) {
    auto it = RegionOf(s, a, 1);
    if (it == s.regions.end()) return kUnknown;
    const size_t ps = PageSize();
    const Region &r = it->second;
    size_t i = (a - it->first) / ps;
    if (!PageGood(r.pageProt[i], acc)) return kBad;
    while (i < r.pageProt.size() && PageGood(r.pageProt[i], acc)) ++i;
    return GoodTo(it->first + i * ps);
}

// Registered ranges (mapped views, resources): a read-only one is bad to write.
Answer ExtraAnswer(MemState &s, uintptr_t a, Access acc) {
    uintptr_t best = 0;
    bool covered = false;
    for (auto &[base, r] : s.extra) {
        if (base > a) break;
        if (a - base >= r.size) continue;
        covered = true;
        if (acc != Access::Write || r.writable) best = std::max(best, base + r.size);
    }
    if (best) return GoodTo(best);
    return covered && acc != Access::Exec ? kBad : kUnknown;
}

uintptr_t StackExtent(uintptr_t a) {
    thread_local uintptr_t lo = 0, hi = 0;
    if (hi == 0) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
                lo = reinterpret_cast<uintptr_t>(addr);
                hi = lo + size;
            }
            pthread_attr_destroy(&attr);
        }
    }
    return a >= lo && a < hi ? hi : 0;
}

struct ImageQuery {
    uintptr_t a;
    Access acc;
    Answer answer;
};

int ImageCallback(dl_phdr_info *info, size_t, void *data) {
    auto *q = static_cast<ImageQuery *>(data);
    uintptr_t relroLo = 0, relroHi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_GNU_RELRO) {
            relroLo = info->dlpi_addr + ph.p_vaddr;
            relroHi = relroLo + ph.p_memsz;
        }
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
        if (q->a < lo || q->a >= hi) continue;
        q->answer = kBad;
        switch (q->acc) {
        case Access::Read:
            if (ph.p_flags & PF_R) q->answer = GoodTo(hi);
            break;
        case Access::Exec:
            if (ph.p_flags & PF_X) q->answer = GoodTo(hi);
            break;
        case Access::Write:
            // Data made read-only after relocation is not writable.
            if (!(ph.p_flags & PF_W) || (q->a >= relroLo && q->a < relroHi)) break;
            q->answer = GoodTo(q->a < relroLo && relroLo < hi ? relroLo : hi);
            break;
        }
        return 1;
    }
    return 0;
}

Answer ImageAnswer(uintptr_t a, Access acc) {
    ImageQuery q{a, acc, kUnknown};
    dl_iterate_phdr(ImageCallback, &q);
    return q.answer;
}

// ---- the host's probe: never touches memory itself, so it cannot fault ----

// Copies [a, a+n) into `out` through the kernel; false when any of it is
// not readable. Unknown (-1) when the kernel refuses the call itself.
int KernelCopy(uintptr_t a, void *out, size_t n) {
    iovec local{out, n};
    iovec remote{reinterpret_cast<void *>(a), n};
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got == ssize_t(n)) return 1;
    if (got >= 0 || errno == EFAULT) return 0;
    return -1;
}

// The host's mapping that holds `a` (from /proc/self/maps): end and permissions.
bool HostMapping(uintptr_t a, uintptr_t *end, bool *readable, bool *writable) {
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    ::close(fd);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const char *line = text.c_str() + pos;
        char *p = nullptr;
        unsigned long lo = std::strtoul(line, &p, 16);
        if (p && *p == '-') {
            unsigned long hi = std::strtoul(p + 1, &p, 16);
            if (a >= lo && a < hi && p && p[0] == ' ' && p[1] && p[2]) {
                *end = hi;
                *readable = p[1] == 'r';
                *writable = p[2] == 'w';
                return true;
            }
        }
        pos = nl + 1;
    }
    return false;
}

// Memory the platform did not hand out (new, std::u16string, other threads'
// stacks ...): readable when the kernel can copy it, writable when the
// host maps it writable. Good ranges end at the page (read) or the mapping
// (write).
Answer HostAnswer(uintptr_t a, Access acc) {
    if (acc == Access::Exec || a < PageSize()) return kBad;
    const uintptr_t pageEnd = (a / PageSize() + 1) * PageSize();
    if (acc == Access::Read) {
        char byte;
        int r = KernelCopy(a, &byte, 1);
        if (r >= 0) return r ? GoodTo(pageEnd, true) : kBad;
    }
    uintptr_t end = 0;
    bool readable = false, writable = false;
    if (!HostMapping(a, &end, &readable, &writable)) return kBad;
    bool good = acc == Access::Read ? readable : writable && readable;
    return good ? GoodTo(end, true) : kBad;
}

Answer GoodUntil(uintptr_t a, Access acc) {
    MemState &s = S();
    {
        std::lock_guard<std::mutex> g(s.lock);
        Answer r = kUnknown;
        if (acc != Access::Exec) r = BlockAnswer(s, a);
        if (r.kind == Answer::Unknown) r = ExtraAnswer(s, a, acc);
        if (r.kind == Answer::Unknown) r = RegionAnswer(s, a, acc);
        if (r.kind != Answer::Unknown) return r;
    }
    if (acc != Access::Exec)
        if (uintptr_t end = StackExtent(a)) return GoodTo(end);
    Answer r = ImageAnswer(a, acc);
    return r.kind != Answer::Unknown ? r : HostAnswer(a, acc);
}

// True when every byte of [a, a+n) is good; adjacent good ranges join up.
bool RangeGood(const void *p, size_t n, Access acc) {
    auto a = reinterpret_cast<uintptr_t>(p);
    if (n > UINTPTR_MAX - a) return false;
    const uintptr_t last = a + n;
    while (a < last) {
        Answer r = GoodUntil(a, acc);
        if (r.kind != Answer::Good || r.end <= a) return false;
        if (r.block && r.end < last) return false;  // runs past the end of a platform block
        a = r.end;
    }
    return true;
}

template <class C>
BOOL BadString(const C *s, UINT_PTR max) {
    if (max == 0) return FALSE;
    if (!s) return TRUE;
    // Walk the text within good memory only, range by range. Memory known
    // only to the host is read through the kernel, a chunk at a time.
    uintptr_t a = reinterpret_cast<uintptr_t>(s);
    UINT_PTR i = 0;
    C chunk[512];
    while (i < max) {
        Answer r = GoodUntil(a + i * sizeof(C), Access::Read);
        if (r.kind != Answer::Good || r.end < a + (i + 1) * sizeof(C)) return TRUE;
        UINT_PTR fit = UINT_PTR((r.end - (a + i * sizeof(C))) / sizeof(C));
        UINT_PTR todo = std::min<UINT_PTR>(fit, max - i);
        if (!r.host) {
            for (UINT_PTR k = 0; k < todo; ++k, ++i)
                if (s[i] == 0) return FALSE;
            if (r.block && i < max) return TRUE;  // no terminator within the platform block
            continue;
        }
        while (todo > 0) {
            UINT_PTR n = std::min<UINT_PTR>(todo, sizeof chunk / sizeof(C));
            int copied = KernelCopy(a + i * sizeof(C), chunk, n * sizeof(C));
            if (copied == 0) return TRUE;  // unmapped meanwhile
            if (copied < 0) std::memcpy(chunk, s + i, n * sizeof(C));  // no kernel copy: the mapping vouches for it
            for (UINT_PTR k = 0; k < n; ++k)
                if (chunk[k] == 0) return FALSE;
            i += n;
            todo -= n;
        }
    }
    return FALSE;
}

}  // namespace

extern "C" {

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    if (uFlags & ~LMEM_VALID_FLAGS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return NewBlock(&S().processHeap, uBytes, (uFlags & LMEM_ZEROINIT) != 0);
}

HLOCAL LocalReAlloc(HLOCAL hMem, SIZE_T uBytes, UINT uFlags) {
    if (uFlags & ~LMEM_VALID_FLAGS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    MemState &s = S();
    if (uFlags & LMEM_MODIFY) {
        // Changes only the block's attributes, which this platform does not keep.
        std::lock_guard<std::mutex> g(s.lock);
        Block *b = FindBlock(s, hMem);
        if (!b || !b->heap->process) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        return hMem;
    }
    return ResizeBlock(&s.processHeap, hMem, uBytes, (uFlags & LMEM_MOVEABLE) != 0, (uFlags & LMEM_ZEROINIT) != 0);
}

HLOCAL LocalFree(HLOCAL hMem) {
    if (!hMem) return nullptr;
    if (!DeleteBlock(&S().processHeap, hMem)) {
        ce::ReportFault("LocalFree: not a live local block");
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    return nullptr;
}

SIZE_T LocalSize(HLOCAL hMem) {
    MemState &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Block *b = FindBlock(s, hMem);
    if (!b || !b->heap->process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return b->size;
}

HANDLE GetProcessHeap(void) { return &S().processHeap; }

HANDLE HeapCreate(DWORD, SIZE_T, SIZE_T) {
    MemState &s = S();
    auto *h = new Heap;
    std::lock_guard<std::mutex> g(s.lock);
    s.heaps.insert(h);
    return h;
}

BOOL HeapDestroy(HANDLE hHeap) {
    MemState &s = S();
    Heap *heap = AsHeap(hHeap);
    if (!heap || heap->process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(s.lock);
    for (auto it = s.blocks.begin(); it != s.blocks.end();) {
        if (it->second.heap == heap) {
            CountBlock(s, it->second, -1);
            Retire(s, it->first, it->second.usable);
            it = s.blocks.erase(it);
        } else {
            ++it;
        }
    }
    s.heaps.erase(heap);
    delete heap;
    return TRUE;
}

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    Heap *heap = AsHeap(hHeap);
    if (!heap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return NewBlock(heap, dwBytes, (dwFlags & HEAP_ZERO_MEMORY) != 0);
}

LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
    Heap *heap = AsHeap(hHeap);
    if (!heap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return ResizeBlock(heap, lpMem, dwBytes, (dwFlags & HEAP_REALLOC_IN_PLACE_ONLY) == 0,
                       (dwFlags & HEAP_ZERO_MEMORY) != 0);
}

BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    Heap *heap = AsHeap(hHeap);
    if (!heap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpMem) return TRUE;
    if (!DeleteBlock(heap, lpMem)) {
        ce::ReportFault("HeapFree: not a live block of this heap");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

SIZE_T HeapSize(HANDLE hHeap, DWORD, LPCVOID lpMem) {
    Heap *heap = AsHeap(hHeap);
    MemState &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    Block *b = heap ? FindBlock(s, lpMem) : nullptr;
    if (!b || b->heap != heap) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<SIZE_T>(-1);
    }
    return b->size;
}

namespace {

// Gives pages back to the host; they stay reserved and inaccessible.
void Discard(uintptr_t lo, size_t n) {
    mmap(reinterpret_cast<void *>(lo), n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

// Commits `count` pages from page `first` of the region at `base` with
// `protect`: what earlier commits left in them is zeroed first.
bool CommitPages(Region &r, uintptr_t base, size_t first, size_t count, DWORD protect) {
    const size_t ps = PageSize();
    void *at = reinterpret_cast<void *>(base + first * ps);
    bool stale = false;
    for (size_t i = first; i < first + count && !stale; ++i) stale = r.stale[i];
    if (stale) {
        if (mprotect(at, count * ps, PROT_READ | PROT_WRITE) != 0) return false;
        // A kept page still in memory is zeroed in place; one that is not
        // (never touched, or swapped out) is dropped, to read zeros when
        // touched: zeroing it would fault it in.
        std::vector<unsigned char> resident(count, 1);
        mincore(at, count * ps, resident.data());
        for (size_t i = first; i < first + count; ++i) {
            if (!r.stale[i]) continue;
            void *pg = reinterpret_cast<void *>(base + i * ps);
            if (resident[i - first] & 1)
                std::memset(pg, 0, ps);
            else
                madvise(pg, ps, MADV_DONTNEED);
            r.stale[i] = false;
        }
    }
    const int prot = ProtToMmap(protect);
    if ((!stale || prot != (PROT_READ | PROT_WRITE)) && mprotect(at, count * ps, prot) != 0) return false;
    for (size_t i = first; i < first + count; ++i) r.pageProt[i] = protect;
    return true;
}

// A reservation given back: kept for the next one of its size while the
// bounds allow, else unmapped. Lock held.
void KeepOrUnmap(MemState &s, uintptr_t base, const Region &r) {
    const size_t ps = PageSize();
    std::vector<bool> stale(r.stale);
    size_t staleBytes = 0;
    bool committed = false;
    for (size_t i = 0; i < stale.size(); ++i) {
        committed = committed || r.pageProt[i] != 0;
        stale[i] = stale[i] || r.pageProt[i] != 0;
        if (stale[i]) staleBytes += ps;
    }
    if (r.size > kKeptRegionMax || s.kept.size() >= kKeptRegions || staleBytes > kKeptPagesMax ||
        s.keptBytes + staleBytes > kKeptBytesMax) {
        munmap(reinterpret_cast<void *>(base), r.size);
        return;
    }
    if (committed) mprotect(reinterpret_cast<void *>(base), r.size, PROT_NONE);
    s.kept.emplace(r.size, KeptRegion{base, std::move(stale), staleBytes});
    s.keptBytes += staleBytes;
}

}  // namespace

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD type, DWORD protect) {
    MemState &s = S();
    const size_t ps = PageSize();
    type &= ~MEM_TOP_DOWN;
    if (dwSize == 0 || !ValidProt(protect) || (type & ~(MEM_COMMIT | MEM_RESERVE)) != 0 || type == 0 ||
        dwSize > SIZE_MAX - ps) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(s.lock);
    if (type & MEM_RESERVE) {
        if (lpAddress) {
            // Placing a reservation at a chosen address is not offered.
            SetLastError(ERROR_INVALID_ADDRESS);
            return nullptr;
        }
        size_t size = (dwSize + ps - 1) / ps * ps;
        uint64_t commitMore = (type & MEM_COMMIT) ? size : 0;
        const bool large = size >= kLargeReservation;
        const bool roomy = large ? s.largeReserved + size <= s.cfg.largeArea
                                 : UsedVirtual(s) + size <= s.cfg.totalVirtual;
        if (!roomy || UsedPhys(s) + commitMore > s.cfg.totalPhys) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        Region r{size, std::vector<DWORD>(size / ps, 0), large, std::vector<bool>(size / ps, false)};
        void *p = nullptr;
        if (auto k = s.kept.find(size); k != s.kept.end()) {
            p = reinterpret_cast<void *>(k->second.base);
            r.stale = std::move(k->second.stale);
            s.keptBytes -= k->second.staleBytes;
            s.kept.erase(k);
        } else {
            p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
        }
        if ((type & MEM_COMMIT) && !CommitPages(r, reinterpret_cast<uintptr_t>(p), 0, size / ps, protect)) {
            KeepOrUnmap(s, reinterpret_cast<uintptr_t>(p), r);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        s.regions.emplace(reinterpret_cast<uintptr_t>(p), std::move(r));
        (large ? s.largeReserved : s.reserved) += size;
        s.committed += commitMore;
        return p;
    }
    // Commit inside an existing reservation.
    auto a = reinterpret_cast<uintptr_t>(lpAddress);
    uintptr_t lo = a / ps * ps;
    if (a > UINTPTR_MAX - dwSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uintptr_t hi = (a + dwSize + ps - 1) / ps * ps;
    auto it = RegionOf(s, lo, hi - lo);
    if (it == s.regions.end()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    Region &r = it->second;
    size_t first = (lo - it->first) / ps, count = (hi - lo) / ps;
    uint64_t more = 0;
    for (size_t i = first; i < first + count; ++i)
        if (r.pageProt[i] == 0) more += ps;
    if (UsedPhys(s) + more > s.cfg.totalPhys) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!CommitPages(r, it->first, first, count, protect)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    s.committed += more;
    return reinterpret_cast<void *>(lo);
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
    MemState &s = S();
    const size_t ps = PageSize();
    auto a = reinterpret_cast<uintptr_t>(lpAddress);
    std::lock_guard<std::mutex> g(s.lock);
    if (dwFreeType == MEM_RELEASE) {
        auto it = s.regions.find(a);
        if (it == s.regions.end() || dwSize != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        Region &r = it->second;
        for (DWORD p : r.pageProt)
            if (p) s.committed -= ps;
        (r.large ? s.largeReserved : s.reserved) -= r.size;
        KeepOrUnmap(s, a, r);
        s.regions.erase(it);
        return TRUE;
    }
    if (dwFreeType == MEM_DECOMMIT) {
        uintptr_t lo = a / ps * ps;
        auto it0 = RegionOf(s, lo, 1);
        if (it0 == s.regions.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Size 0 decommits the whole region (the address must then be its base).
        if (dwSize == 0 && lo != it0->first) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (dwSize != 0 && a > UINTPTR_MAX - dwSize) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        uintptr_t hi = dwSize == 0 ? it0->first + it0->second.size : (a + dwSize + ps - 1) / ps * ps;
        auto it = RegionOf(s, lo, hi - lo);
        if (it == s.regions.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // The pages become inaccessible; a later commit sees zeros. A small
        // range keeps its pages (zeroed at that commit), a large one gives
        // them back.
        Region &r = it->second;
        const bool keep = hi - lo <= kKeptPagesMax;
        if (keep)
            mprotect(reinterpret_cast<void *>(lo), hi - lo, PROT_NONE);
        else
            Discard(lo, hi - lo);
        for (size_t i = (lo - it->first) / ps; i < (hi - it->first) / ps; ++i) {
            if (r.pageProt[i]) s.committed -= ps;
            r.stale[i] = keep && (r.stale[i] || r.pageProt[i] != 0);
            r.pageProt[i] = 0;
        }
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect, PDWORD lpflOldProtect) {
    MemState &s = S();
    const size_t ps = PageSize();
    auto a = reinterpret_cast<uintptr_t>(lpAddress);
    if (!ValidProt(flNewProtect) || dwSize == 0 || a > UINTPTR_MAX - dwSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(s.lock);
    uintptr_t lo = a / ps * ps, hi = (a + dwSize + ps - 1) / ps * ps;
    auto it = RegionOf(s, lo, hi - lo);
    if (it == s.regions.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Region &r = it->second;
    size_t first = (lo - it->first) / ps, last = (hi - it->first) / ps;
    for (size_t i = first; i < last; ++i) {
        if (r.pageProt[i] == 0) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
    }
    if (mprotect(reinterpret_cast<void *>(lo), hi - lo, ProtToMmap(flNewProtect)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpflOldProtect) *lpflOldProtect = r.pageProt[first];
    for (size_t i = first; i < last; ++i) r.pageProt[i] = flNewProtect;
    return TRUE;
}

void GlobalMemoryStatus(LPMEMORYSTATUS st) {
    if (!st) return;
    MemState &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    uint64_t usedPhys = std::min<uint64_t>(UsedPhys(s), s.cfg.totalPhys);
    uint64_t usedVirt = std::min<uint64_t>(UsedVirtual(s), s.cfg.totalVirtual);
    st->dwLength = sizeof(MEMORYSTATUS);
    st->dwTotalPhys = s.cfg.totalPhys;
    st->dwAvailPhys = static_cast<DWORD>(s.cfg.totalPhys - usedPhys);
    st->dwMemoryLoad = s.cfg.totalPhys ? static_cast<DWORD>(usedPhys * 100 / s.cfg.totalPhys) : 0;
    st->dwTotalPageFile = s.cfg.totalPageFile;
    st->dwAvailPageFile = s.cfg.totalPageFile;
    st->dwTotalVirtual = s.cfg.totalVirtual;
    st->dwAvailVirtual = static_cast<DWORD>(s.cfg.totalVirtual - usedVirt);
}

BOOL IsBadReadPtr(const void *lp, UINT_PTR ucb) {
    if (ucb == 0) return FALSE;
    return lp && RangeGood(lp, ucb, Access::Read) ? FALSE : TRUE;
}

BOOL IsBadWritePtr(LPVOID lp, UINT_PTR ucb) {
    if (ucb == 0) return FALSE;
    return lp && RangeGood(lp, ucb, Access::Write) ? FALSE : TRUE;
}

BOOL IsBadCodePtr(FARPROC lpfn) {
    return lpfn && RangeGood(reinterpret_cast<const void *>(lpfn), 1, Access::Exec) ? FALSE : TRUE;
}

BOOL IsBadStringPtrW(LPCWSTR lpsz, UINT_PTR ucchMax) { return BadString(lpsz, ucchMax); }
BOOL IsBadStringPtrA(LPCSTR lpsz, UINT_PTR ucchMax) { return BadString(lpsz, ucchMax); }

}  // extern "C"

namespace ce::system {

void SetEmulatedMemory(const MemoryConfig &cfg) {
    MemState &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.cfg = cfg;
}

MemoryConfig GetEmulatedMemory() {
    MemState &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.cfg;
}

MemoryCounters GetMemoryCounters() {
    MemState &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return MemoryCounters{s.localBlocks, s.heapBlocks, s.heaps.size(), s.blockBytes,
                          s.regions.size(), s.reserved, s.committed, s.largeReserved};
}

void RegisterReadableRange(const void *base, size_t size, bool writable) {
    MemState &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.extra.emplace(reinterpret_cast<uintptr_t>(base), ExtraRange{size, writable});
}

void UnregisterReadableRange(const void *base) {
    MemState &s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.extra.find(reinterpret_cast<uintptr_t>(base));
    if (it != s.extra.end()) s.extra.erase(it);
}

}  // namespace ce::system

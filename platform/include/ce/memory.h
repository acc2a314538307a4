// Memory services: local and heap blocks, virtual memory, the global memory
// status, and pointer checks.
//
// Handles and pointers: every local block is addressed by its pointer; the
// HLOCAL of a block is its address, for LMEM_MOVEABLE blocks too (movable
// blocks are used through the handle directly, as the platform's programs
// do). A movable block can move only in LocalReAlloc with LMEM_MOVEABLE in
// the flags; a block that grows always moves then, so code that keeps a stale
// address is caught early.
//
// Emulated device memory: allocations are counted against a configurable
// device (64 MB of RAM and a 32 MB process address space by default, see
// ce::system::SetEmulatedMemory). A request beyond what is left fails with
// ERROR_NOT_ENOUGH_MEMORY, and GlobalMemoryStatus reports the figures minus
// what the platform's allocators hold, so it moves with every allocation.
//
// Pointer checks (IsBadReadPtr and friends) never touch memory themselves,
// so they cannot fault. A range is good when every byte of it is good by the
// first of these that knows the byte:
//   - a live local or heap block: good within its requested size (a range or
//     text that starts in a block must end in it), bad in the allocator's
//     slack behind it; freed blocks are bad (they are held back
//     from the C library for a while: the newest 4096, up to 16 MB),
//   - virtual memory pages: by their protection (reserved only: bad),
//   - a range registered with ce::system::RegisterReadableRange (views of
//     file mappings, resources): good, but bad to write when read-only,
//   - the calling thread's stack,
//   - a loaded image segment (static data, constants, code) of the program or
//     a shared library (writable only for writable, non-relocation-read-only data),
//   - otherwise the host (new/malloc memory, std::u16string data, other
//     threads' stacks): readable when the kernel can copy it, writable when
//     the host maps it readable and writable; never executable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ce/types.h"

#ifndef ERROR_INVALID_ADDRESS
#define ERROR_INVALID_ADDRESS 487L
#endif

// ---- local memory ---------------------------------------------------------
#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_NOCOMPACT 0x0010u
#define LMEM_NODISCARD 0x0020u
#define LMEM_ZEROINIT 0x0040u
#define LMEM_MODIFY 0x0080u
#define LMEM_DISCARDABLE 0x0F00u
#define LMEM_VALID_FLAGS 0x0F72u
#define LMEM_INVALID_HANDLE 0x8000u
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define NONZEROLHND (LMEM_MOVEABLE)
#define NONZEROLPTR (LMEM_FIXED)

// ---- heaps ----------------------------------------------------------------
#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GROWABLE 0x00000002u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010u

// ---- virtual memory -------------------------------------------------------
#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_DECOMMIT 0x00004000u
#define MEM_RELEASE 0x00008000u
#define MEM_FREE 0x00010000u
#define MEM_PRIVATE 0x00020000u
#define MEM_TOP_DOWN 0x00100000u
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
#define PAGE_EXECUTE_WRITECOPY 0x80u
#define PAGE_GUARD 0x100u
#define PAGE_NOCACHE 0x200u

typedef struct _MEMORYSTATUS {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    DWORD dwTotalPhys;
    DWORD dwAvailPhys;
    DWORD dwTotalPageFile;
    DWORD dwAvailPageFile;
    DWORD dwTotalVirtual;
    DWORD dwAvailVirtual;
} MEMORYSTATUS, *LPMEMORYSTATUS;

extern "C" {

CE_API HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
CE_API HLOCAL LocalReAlloc(HLOCAL hMem, SIZE_T uBytes, UINT uFlags);
// NULL on success; the handle (and ERROR_INVALID_HANDLE) when it names no live block.
CE_API HLOCAL LocalFree(HLOCAL hMem);
// Size in bytes of a live block; 0 and ERROR_INVALID_HANDLE otherwise.
CE_API SIZE_T LocalSize(HLOCAL hMem);

CE_API HANDLE GetProcessHeap(void);
CE_API HANDLE HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize);
// Frees every block still in the heap. The process heap cannot be destroyed.
CE_API BOOL HeapDestroy(HANDLE hHeap);
CE_API LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
CE_API LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
CE_API BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
// (SIZE_T)-1 when the block is not a live block of that heap.
CE_API SIZE_T HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);

CE_API LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
CE_API BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
CE_API BOOL VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect, PDWORD lpflOldProtect);

CE_API void GlobalMemoryStatus(LPMEMORYSTATUS lpBuffer);

// Pointer checks (see the rule at the top of this header). A zero-length
// range is never bad; a null pointer with a non-zero length always is.
CE_API BOOL IsBadReadPtr(const void *lp, UINT_PTR ucb);
CE_API BOOL IsBadWritePtr(LPVOID lp, UINT_PTR ucb);
CE_API BOOL IsBadCodePtr(FARPROC lpfn);
// Checks the characters up to the terminator or ucchMax characters, whichever comes first.
CE_API BOOL IsBadStringPtrW(LPCWSTR lpsz, UINT_PTR ucchMax);
CE_API BOOL IsBadStringPtrA(LPCSTR lpsz, UINT_PTR ucchMax);

}  // extern "C"

#define IsBadStringPtr IsBadStringPtrW

namespace ce::system {

struct MemoryConfig {
    uint32_t totalPhys = 64u * 1024u * 1024u;     // device RAM
    uint32_t totalVirtual = 32u * 1024u * 1024u;  // address space of a process slot
    uint32_t totalPageFile = 0;                   // CE devices have no page file
    // Reservations of 2 MB and more live in the large-memory area shared by
    // all processes: they take no address space of the slot (their committed
    // pages still take RAM).
    uint32_t largeArea = 1024u * 1024u * 1024u;
};
// Sets the emulated device's memory figures (tests use small figures to make
// allocations fail).
CE_API void SetEmulatedMemory(const MemoryConfig &cfg);
CE_API MemoryConfig GetEmulatedMemory();

struct MemoryCounters {
    uint64_t localBlocks;       // live blocks of the process heap (LocalAlloc and HeapAlloc on it)
    uint64_t heapBlocks;        // live blocks of heaps made by HeapCreate
    uint64_t heaps;             // heaps made by HeapCreate and not destroyed
    uint64_t blockBytes;        // bytes held by all live blocks
    uint64_t virtualRegions;    // reserved regions not yet released
    uint64_t virtualReserved;   // bytes reserved in the process slot
    uint64_t virtualCommitted;  // bytes committed
    uint64_t largeReserved;     // bytes reserved in the large-memory area
};
CE_API MemoryCounters GetMemoryCounters();

// Declares [base, base+size) good for the pointer checks until it is
// unregistered (a buffer of another thread, ...). Ranges may be
// registered more than once; each registration needs its own unregistration.
CE_API void RegisterReadableRange(const void *base, size_t size, bool writable);
CE_API void UnregisterReadableRange(const void *base);

}  // namespace ce::system

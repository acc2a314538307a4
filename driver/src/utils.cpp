// The driver's small services: the byte ring, the tracked allocator, the
// registry accessors, the hex dump and the memory readings.
#include <cstring>

#include "kit/memstatus.h"
#include "wanbridge.h"

namespace wanbridge {

// Held for the whole of ZEQCreateMemory and ZEQFreeMemory, so it must be initialized before the
// first CircularBuffer::Initialize, which allocates its area through them.
CRITICAL_SECTION csMemory;
// Sum of the totals in the block headers (requested size + 4) of the blocks now allocated; changed
// only under csMemory.
DWORD gMemoryCounter;
// Selects the allocator as well as the size of a reservation: below the default, blocks come from
// the process heap; at the default or above, each gets its own virtual region. ZEQFreeMemory
// repeats the same comparison, so the value must not cross the default while a block is allocated,
// or that block would go to the wrong release call.
DWORD gdwMaxAllocateSizePerChunk = kDefaultMaxAllocateSizePerChunk;
// Last reading of GetLastFreeSize, kept to notice a change and to answer when the store cannot be
// queried.
DWORD gdwLastFreeSize;
CRITICAL_SECTION csDump;

namespace {
// Guard bytes placed right after a ring's data area. Each write that reaches the space check
// compares them, so a copy that ran past the end shows up in the log.
constexpr BYTE kSentinel[3] = {'E', 'N', 'D'};
LONG g_dumpTag;
}  // namespace

// ---- CircularBuffer ------------------------------------------------------------------

CircularBuffer::CircularBuffer()
    : hDataEvent(nullptr),
      nBufferLength(0),
      m_nAbsoluteWriteIndex(0),
      m_nAbsoluteReadIndex(0),
      csBuffer{},
      csIndex{},
      pBuffer(nullptr),
      m_IsOutBuffer(0),
      bLocksInitialized(FALSE) {}

// Returns the data event, which the ring keeps owning and closes in Destroy. A non-null handle
// does not prove that the area was allocated: without pBuffer the ring stays valid, but Read and
// Write return 0. Run Destroy before initializing again, because pBuffer and hDataEvent are
// overwritten here without being released.
HANDLE CircularBuffer::Initialize(DWORD length, DWORD isOut) {
    nBufferLength = length;
    m_nAbsoluteWriteIndex = m_nAbsoluteReadIndex = 0;
    InitializeCriticalSection(&csBuffer);
    InitializeCriticalSection(&csIndex);
    bLocksInitialized = TRUE;
    // The 4 extra bytes hold the 3-byte guard behind the area; nBufferLength leaves them out, so
    // ring positions never reach them.
    pBuffer = static_cast<BYTE *>(ZEQCreateMemory(length + 4));
    if (pBuffer)
        std::memcpy(pBuffer + length, kSentinel, 3);
    else
        NKDbgPrintfW(u"No more memory for creating circular buffer. m_IsOutBuffer = %d\r\n", isOut);
    DEBUGMSG(ZONE_FUNCTION, (u"Circular Buffer  Initialized  Length=%d\r\n", length));
    // Manual reset, initially clear: the event stays set for as long as bytes are held, and
    // UpdateEvent, not a satisfied wait, clears it.
    hDataEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_IsOutBuffer = isOut;
    return hDataEvent;
}

// Can be repeated, and run on a ring that was never initialized, since each resource is tested and
// then cleared. It takes neither lock and deletes both, so no other thread may still be using the
// ring.
void CircularBuffer::Destroy() {
    nBufferLength = 0;
    m_nAbsoluteWriteIndex = m_nAbsoluteReadIndex = 0;
    if (bLocksInitialized) {
        DeleteCriticalSection(&csBuffer);
        DeleteCriticalSection(&csIndex);
        bLocksInitialized = FALSE;
    }
    if (pBuffer) {
        ZEQFreeMemory(pBuffer);
        pBuffer = nullptr;
    }
    if (hDataEvent) {
        CloseHandle(hDataEvent);
        hDataEvent = nullptr;
    }
}

// Sets or resets the data event from the unsigned difference of the indices
// (locks held): absolute indices wrap at 2^32.
void CircularBuffer::UpdateEvent(const char16_t *who) {
    // The subtraction stays right after the write index wraps: write 4 and read 0xFFFFFFFE give 6
    // bytes held. A read index ahead of the write index gives a huge number instead (write 5, read
    // 6 gives 0xFFFFFFFF), which the first branch catches.
    DWORD held = m_nAbsoluteWriteIndex - m_nAbsoluteReadIndex;
    if (held > nBufferLength) {
        NKDbgPrintfW(u"%s: big problem. Read is faster than write!!!\r\n", who);
        ResetEvent(hDataEvent);
    } else if (held != 0) {
        SetEvent(hDataEvent);
    } else {
        ResetEvent(hDataEvent);
    }
}

// Stores both pieces or neither, and makes them visible with a single index update, so a reader
// never finds the first piece without the second. Returns 0 when the ring has no area or too
// little room; unread data is never overwritten.
BOOL CircularBuffer::WritePieces(const BYTE *a, DWORD na, const BYTE *b, DWORD nb, bool two) {
    if (!pBuffer || nBufferLength == 0) return 0;
    // csBuffer is taken before csIndex here and in the other methods that need both; a method
    // using the opposite order could deadlock against them.
    EnterCriticalSection(&csBuffer);
    EnterCriticalSection(&csIndex);
    // The indices count bytes and are reduced to a position only by the modulo, which lets a full
    // ring (difference equal to the length) be told from an empty one (difference 0). Positions
    // run on smoothly across the 2^32 wrap only if the length is a power of two.
    const DWORD w = m_nAbsoluteWriteIndex, r = m_nAbsoluteReadIndex, len = nBufferLength;
    const DWORD n = na + nb;
    DEBUGMSG(ZONE_FUNCTION,
             (u"Circular Buffer Write %d bytes, Index %d (%d), Buffer Length=%d\r\n", n, w, w % len, len));
    BOOL result = 0;
    const DWORD freeSpace = len - (w - r);
    // n < na detects a sum that overflowed 32 bits: 0xFFFFFFFF + 2 gives 1, which would otherwise
    // pass the space check.
    if (n < na || freeSpace < n) {
        if (two)
            NKDbgPrintfW(u"***Circular buffer overflow m_nAbsoluteWriteIndex = %d, nAbsoluteReadIndex = %d, total "
                         u"BufferLength = %d!***\r\n",
                         w, r, n);
        else
            NKDbgPrintfW(u"***Circular buffer overflow m_nAbsoluteWriteIndex = %d, nAbsoluteReadIndex = %d, "
                         u"nBufferLength = %d!***\r\n",
                         w, r, n);
    } else {
        // Example with length 10, write index 8, read index 3 and pieces of 1 and 3 bytes: room is
        // 2 and 5 bytes are free. The first piece goes to position 8; the second starts at offset
        // 1, so one byte goes to position 9 and two go to positions 0 and 1. The write index
        // becomes 12. When wp < rp, room equals the free space, so nothing wraps.
        const DWORD wp = w % len, rp = r % len;
        const DWORD room = wp < rp ? rp - wp : len - wp;
        // Lay the pieces down as one run that wraps once at the end of the area.
        auto put = [&](DWORD offset, const BYTE *src, DWORD count) {
            // offset counts from wp; the run wraps at `room`.
            if (count == 0) return;
            if (offset >= room) {
                std::memcpy(pBuffer + (offset - room), src, count);
            } else if (offset + count <= room) {
                std::memcpy(pBuffer + wp + offset, src, count);
            } else {
                DWORD first = room - offset;
                std::memcpy(pBuffer + wp + offset, src, first);
                std::memcpy(pBuffer, src + first, count - first);
            }
        };
        put(0, a, na);
        put(na, b, nb);
        result = 1;
    }
    // Runs after a refused write too, and only reports: the result and the indices do not depend
    // on it.
    if (std::memcmp(pBuffer + len, kSentinel, 3) != 0) {
        NKDbgPrintfW(u"***\"END\" not detected. Circular buffer overrun overflow !***\r\n");
    }
    if (result) {
        // Moved only after the bytes are in place; a refused write leaves the index, and so the
        // ring's contents, as they were.
        m_nAbsoluteWriteIndex = w + n;
        if (m_IsOutBuffer)
            DEBUGMSG(ZONE_WRITE, (u"OutBuffer add new data, wIndex = %d, rIndex = %d\r\n", m_nAbsoluteWriteIndex,
                                  m_nAbsoluteReadIndex));
    }
    UpdateEvent(u"Write");
    LeaveCriticalSection(&csBuffer);
    LeaveCriticalSection(&csIndex);
    return result;
}

BOOL CircularBuffer::Write(const void *data, DWORD count) {
    return WritePieces(static_cast<const BYTE *>(data), count, nullptr, 0, false);
}

BOOL CircularBuffer::WriteTwo(const void *first, DWORD firstCount, const void *second, DWORD secondCount) {
    return WritePieces(static_cast<const BYTE *>(first), firstCount, static_cast<const BYTE *>(second), secondCount,
                       true);
}

// Removes up to `maximum` bytes and returns 1, or returns 0 with *count at 0 when the ring is
// empty. A null destination discards the bytes: they are counted and removed but not copied.
// `count` may be null as well.
BOOL CircularBuffer::Read(void *destination, DWORD maximum, DWORD *count) {
    if (count) *count = 0;
    if (!pBuffer || nBufferLength == 0) return 0;
    EnterCriticalSection(&csBuffer);
    EnterCriticalSection(&csIndex);
    const DWORD w = m_nAbsoluteWriteIndex, r = m_nAbsoluteReadIndex, len = nBufferLength;
    // csBuffer stays held during the copy, so no Write, Read or Reset can move the indices or
    // reuse the bytes while csIndex is free.
    LeaveCriticalSection(&csIndex);
    BOOL result = 0;
    DWORD total = 0;
    if (w != r) {
        const DWORD wp = w % len, rp = r % len, available = w - r;
        BYTE *dst = static_cast<BYTE *>(destination);
        // Here the held bytes form one stretch. Otherwise they run to the end of the area and go
        // on at position 0; equal positions belong to that case, since an empty ring was excluded
        // above and they can only mean a full one.
        if (rp < wp) {
            DWORD h = available < maximum ? available : maximum;
            if (dst) std::memcpy(dst, pBuffer + rp, h);
            total = h;
        } else {
            // Example with length 10, read index 8, write index 13 and maximum 4: two bytes come
            // from positions 8 and 9, then the smaller of 2 (still wanted) and 3 (held at the
            // start) from position 0. The total is 4 and the read index becomes 12.
            DWORD h = len - rp < maximum ? len - rp : maximum;
            if (dst) std::memcpy(dst, pBuffer + rp, h);
            total = h;
            if (h < maximum) {
                DWORD second = maximum - h < wp ? maximum - h : wp;
                if (dst) std::memcpy(dst + h, pBuffer, second);
                total += second;
            }
        }
        if (count) *count = total;
        result = 1;
    }
    EnterCriticalSection(&csIndex);
    if (result) {
        m_nAbsoluteReadIndex += total;
        if (m_IsOutBuffer)
            DEBUGMSG(ZONE_WRITE, (u"OutBuffer removed data, wIndex = %d, rIndex = %d\r\n", m_nAbsoluteWriteIndex,
                                  m_nAbsoluteReadIndex));
    }
    UpdateEvent(u"Read");
    LeaveCriticalSection(&csIndex);
    LeaveCriticalSection(&csBuffer);
    return result;
}

BOOL CircularBuffer::HasData() {
    // The locks exist only between Initialize and Destroy; outside that span the ring counts as
    // empty and they must not be entered.
    if (!bLocksInitialized) return FALSE;
    EnterCriticalSection(&csBuffer);
    EnterCriticalSection(&csIndex);
    BOOL has = m_nAbsoluteWriteIndex != m_nAbsoluteReadIndex;
    LeaveCriticalSection(&csIndex);
    LeaveCriticalSection(&csBuffer);
    return has;
}

// Unread bytes at the moment of the call. With other threads reading or writing, the number can be
// out of date as soon as the locks are released.
DWORD CircularBuffer::GetDataLength() {
    if (!bLocksInitialized) return 0;
    EnterCriticalSection(&csBuffer);
    EnterCriticalSection(&csIndex);
    DWORD n = m_nAbsoluteWriteIndex - m_nAbsoluteReadIndex;
    LeaveCriticalSection(&csIndex);
    LeaveCriticalSection(&csBuffer);
    return n;
}

void CircularBuffer::Reset() {
    if (!bLocksInitialized) return;
    EnterCriticalSection(&csBuffer);
    EnterCriticalSection(&csIndex);
    m_nAbsoluteWriteIndex = m_nAbsoluteReadIndex = 0;
    LeaveCriticalSection(&csIndex);
    LeaveCriticalSection(&csBuffer);
}

// Offset of the next byte to read within the area, not the running index; a ring without a length
// gives 0, which avoids a modulo by zero.
DWORD CircularBuffer::GetReadPosition() {
    DWORD pos = nBufferLength ? m_nAbsoluteReadIndex % nBufferLength : 0;
    DEBUGMSG(ZONE_FUNCTION, (u"Circular Buffer Abs Read Index %d (%d), Buffer Length=%d\r\n", m_nAbsoluteReadIndex,
                             pos, nBufferLength));
    return pos;
}

DWORD CircularBuffer::GetWritePosition() {
    DWORD pos = nBufferLength ? m_nAbsoluteWriteIndex % nBufferLength : 0;
    DEBUGMSG(ZONE_FUNCTION, (u"Circular Buffer Abs Write Index %d (%d), Buffer Length=%d\r\n",
                             m_nAbsoluteWriteIndex, pos, nBufferLength));
    return pos;
}

DWORD CircularBuffer::GetLength() {
    DEBUGMSG(ZONE_FUNCTION, (u"Circular Buffer  Buffer Length=%d\r\n", nBufferLength));
    return nBufferLength;
}

// ---- tracked memory ------------------------------------------------------------------

// A block is the 4-byte header (the block's total: requested size + 4) right
// before the caller's bytes; the caller's address is kept 8-byte aligned, so
// 4 bytes of padding lead the header.
constexpr DWORD kLead = 4;

// Returns zeroed memory on both paths, or null. For a size of 100 the header holds 104, the block
// takes 108 bytes and the caller gets block + 8. Release it only through ZEQFreeMemory, which
// finds the block by stepping back those 8 bytes.
void *ZEQCreateMemory(DWORD size) {
    EnterCriticalSection(&csMemory);
    void *result = nullptr;
    // Keeps size + 8 from wrapping to a small number, which would produce a block far shorter than
    // the caller asked for.
    if (size <= 0xFFFFFFFFu - 4 - kLead) {
        const DWORD total = size + 4;
        const DWORD bytes = total + kLead;
        BYTE *block = nullptr;
        if (gdwMaxAllocateSizePerChunk < kDefaultMaxAllocateSizePerChunk) {
            block = static_cast<BYTE *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
        } else {
            // Reserves at least a whole chunk of address space but commits only the pages the
            // block needs; a request larger than the chunk gets a reservation of its own size.
            DWORD reserve = gdwMaxAllocateSizePerChunk > bytes ? gdwMaxAllocateSizePerChunk : bytes;
            void *region = VirtualAlloc(nullptr, reserve, MEM_RESERVE, PAGE_NOACCESS);
            if (region) {
                block = static_cast<BYTE *>(VirtualAlloc(region, bytes, MEM_COMMIT, PAGE_READWRITE));
                if (!block) {
                    // VirtualFree may replace the thread's error code, so the commit's error is
                    // put back for the failure message below.
                    DWORD e = GetLastError();
                    VirtualFree(region, 0, MEM_RELEASE);
                    SetLastError(e);
                }
            }
        }
        if (block) {
            Put32(block + kLead, total);
            gMemoryCounter += total;
            result = block + kLead + 4;
        }
    }
    if (!result) NKDbgPrintfW(u"ZEQCreateMemory fails lastError = %d\r\n", GetLastError());
    DEBUGMSG(ZONE_INFO, (u"ZEQCreateMemory bufferP = 0x%x, size = %d, tCtx = 0x%x. AB = 0x%x, gMemoryCounter = %d\r\n",
                         DWORD(reinterpret_cast<UINT_PTR>(result)), size, GetCurrentThreadId(), GetLastFreeSize(),
                         gMemoryCounter));
    LeaveCriticalSection(&csMemory);
    return result;
}

// A null or unreadable pointer is logged and ignored. Any other pointer must come from
// ZEQCreateMemory, because the 8 bytes before it are taken as padding and header.
void ZEQFreeMemory(void *p) {
    EnterCriticalSection(&csMemory);
    BYTE *block = p ? static_cast<BYTE *>(p) - 4 - kLead : nullptr;
    if (!p || IsBadReadPtr(block, 4 + kLead)) {
        NKDbgPrintfW(u"ZEQFreeMemory fails @ 0x%x. Bad deref pointer\r\n", DWORD(reinterpret_cast<UINT_PTR>(p)));
        LeaveCriticalSection(&csMemory);
        return;
    }
    // Read before the release, because the header lies inside the block and the counter still
    // needs the size afterwards.
    const DWORD size = Le32(block + kLead);
    BOOL ok;
    if (gdwMaxAllocateSizePerChunk < kDefaultMaxAllocateSizePerChunk) {
        ok = HeapFree(GetProcessHeap(), 0, block);
        if (!ok)
            NKDbgPrintfW(u"!!!ZEQFreeMemory fails to HeapFree bufferP = 0x%x, size = %d, tCtx = 0x%x. AB = 0x%x\r\n",
                         DWORD(reinterpret_cast<UINT_PTR>(block)), size, GetCurrentThreadId(), GetLastFreeSize());
    } else {
        // The header's total leaves out the leading padding, so kLead is added to cover the bytes
        // that were committed.
        ok = VirtualFree(block, size + kLead, MEM_DECOMMIT);
        if (!ok)
            NKDbgPrintfW(u"ZEQFreeMemory fails to DECOMMIT @ 0x%x\r\n", DWORD(reinterpret_cast<UINT_PTR>(block)));
        else
            ok = VirtualFree(block, 0, MEM_RELEASE);
    }
    if (ok) {
        // Reduced only after a successful release, so a block that could not be freed stays
        // counted.
        gMemoryCounter -= size;
        DEBUGMSG(ZONE_INFO,
                 (u"ZEQFreeMemory bufferP = 0x%x, size = %d, tCtx = 0x%x. AB = 0x%x, gMemoryCounter = %d\r\n",
                  DWORD(reinterpret_cast<UINT_PTR>(block)), size, GetCurrentThreadId(), GetLastFreeSize(),
                  gMemoryCounter));
    } else {
        NKDbgPrintfW(u"ZEQFreeMemory fails @ 0x%x, lastError = %d\r\n", DWORD(reinterpret_cast<UINT_PTR>(p)),
                     GetLastError());
    }
    LeaveCriticalSection(&csMemory);
}

// ---- registry ---------------------------------------------------------------------------

DWORD GetRegistryDword(HKEY root, LPCWSTR subKey, LPCWSTR name, DWORD *value) {
    HKEY key;
    DWORD ret = RegOpenKeyExW(root, subKey, 0, KEY_READ, &key);
    if (ret != ERROR_SUCCESS) return ret;
    DWORD v = 0, type = 0, cb = sizeof(v);
    ret = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &cb);
    // A value of another type or size counts as invalid data. *value is written only on success,
    // so a caller can put its default there beforehand.
    if (ret == ERROR_SUCCESS && (type != REG_DWORD || cb != sizeof(v))) ret = ERROR_INVALID_DATA;
    if (ret == ERROR_SUCCESS)
        *value = v;
    else
        DEBUGMSG(ZONE_ATTACH, (u"Fail to read from \"%s\\%s\", dwRet = %d\r\n", subKey, name, ret));
    RegCloseKey(key);
    return ret;
}

// `bytes` is the buffer's size in bytes, not characters. A key that cannot be opened gives
// ERROR_INVALID_DATA, whatever the cause, whereas GetRegistryDword passes on the error of the
// open.
DWORD GetRegistryString(HKEY root, LPCWSTR subKey, LPCWSTR name, LPWSTR buffer, DWORD bytes) {
    HKEY key;
    if (RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return ERROR_INVALID_DATA;
    DWORD type = 0, cb = bytes;
    DWORD ret = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &cb);
    // The type is known only after the query has run, so the buffer may already hold data when
    // this error is returned; use its contents only on ERROR_SUCCESS.
    if (ret == ERROR_SUCCESS && type != REG_SZ) ret = ERROR_INVALID_DATA;
    if (ret != ERROR_SUCCESS) DEBUGMSG(ZONE_ATTACH, (u"Fail to read from \"%s\\%s\", dwRet = %d\r\n", subKey, name, ret));
    RegCloseKey(key);
    return ret;
}

namespace {
// Creates the key when it does not exist, so a caller need not prepare it. Failures of the create
// and of the write are both logged and returned.
DWORD SetValue(HKEY root, LPCWSTR subKey, LPCWSTR name, DWORD type, const BYTE *data, DWORD bytes) {
    HKEY key;
    DWORD ret = RegCreateKeyExW(root, subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (ret == ERROR_SUCCESS) {
        ret = RegSetValueExW(key, name, 0, type, data, bytes);
        RegCloseKey(key);
    }
    if (ret != ERROR_SUCCESS) NKDbgPrintfW(u"Fail to write to \"%s\\%s\", dwRet = %d\r\n", subKey, name, ret);
    return ret;
}
}  // namespace

DWORD SetRegistryDword(HKEY root, LPCWSTR subKey, LPCWSTR name, DWORD value) {
    BYTE b[4];
    Put32(b, value);
    return SetValue(root, subKey, name, REG_DWORD, b, 4);
}

// `bytes` is passed to the registry unchanged: it counts bytes, and for a REG_SZ value it must
// include the terminating null.
DWORD SetRegistryString(HKEY root, LPCWSTR subKey, LPCWSTR name, LPCWSTR text, DWORD bytes) {
    return SetValue(root, subKey, name, REG_SZ, reinterpret_cast<const BYTE *>(text), bytes);
}

// Tries each name from 0x00 to 0xff instead of enumerating, so deleting cannot disturb an
// enumeration. Names that are absent simply fail to delete, and a key that cannot be opened ends
// the call quietly.
void DeletePublishedQmiVersions() {
    WCHAR path[128];
    _snwprintf(path, 128, u"%s\\%s", kMakerKey, u"ZQUlvoQMI\\Services");
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    for (int i = 0; i < 256; ++i) {
        WCHAR name[8];
        _snwprintf(name, 8, u"0x%02x", i);
        RegDeleteValueW(key, name);
    }
    RegCloseKey(key);
}

// ---- logging ------------------------------------------------------------------------------

void dumpBytesData(DWORD enable, LPCWSTR title, const BYTE *data, DWORD count) {
    if (!enable) return;
    // Held until the last row is out, so the rows of two dumps do not mix. The tag, printed on
    // each row, ties the rows of one dump together.
    EnterCriticalSection(&csDump);
    const LONG tag = InterlockedIncrement(&g_dumpTag);
    WCHAR line[1024];
    if (title)
        _snwprintf(line, 1024, u"\r\n>>%d>> %s>>%d>> Bytes=%d, UP=0x%x, AB=0x%x, TC=%d \r\n", tag, title, tag, count,
                   GetUsedPhysicalMemory(), GetLastFreeSize(), GetTickCount());
    else
        _snwprintf(line, 1024, u"\r\n>>%d>> Now dumping the buffer of length : %d Data: (UP = 0x%x, AB = 0x%x)", tag,
                   count, GetUsedPhysicalMemory(), GetLastFreeSize());
    // _snwprintf writes no terminator when the text fills the buffer, so the last element is
    // always cleared before printing.
    line[1023] = 0;
    if (count == 0 || !data) {
        NKDbgPrintfW(u"%s ... but length is 0\r\n", line);
        LeaveCriticalSection(&csDump);
        return;
    }
    NKDbgPrintfW(u"%s \r\n", line);
    // One row per 16 bytes: a count of 20 prints a row of 16 and a row of 4.
    for (DWORD at = 0; at < count; at += 16) {
        int n = _snwprintf(line, 1024, u">>%d>> [ ", tag);
        // A truncated _snwprintf returns a negative number, which would spoil the offset of the
        // next call; the tests on n stop the row before that offset is used.
        for (DWORD i = at; i < count && i < at + 16 && n > 0 && n < 1000; ++i)
            n += _snwprintf(line + n, 1024 - n, u"%02x ", data[i]);
        if (n > 0 && n < 1020) _snwprintf(line + n, 1024 - n, u"]");
        line[1023] = 0;
        NKDbgPrintfW(u"%s \r\n", line);
    }
    LeaveCriticalSection(&csDump);
}

void WanbridgeDisplayMemoryStatus() { DisplayMemoryStatus(u"Wanbridge DisplayMemoryStatus:"); }

DWORD GetUsedPhysicalMemory() {
    MEMORYSTATUS ms{};
    ms.dwLength = sizeof(ms);
    GlobalMemoryStatus(&ms);
    return DWORD(ms.dwTotalPhys - ms.dwAvailPhys);
}

DWORD GetLastFreeSize() {
    STORE_INFORMATION si{};
    // When the query fails, the previous reading is returned, which is 0 if none has succeeded
    // yet.
    if (!GetStoreInformation(&si)) return gdwLastFreeSize;
    if (si.dwFreeSize != gdwLastFreeSize) {
        DEBUGMSG(ZONE_INFO, (u"!!!gdwLastFreeSize changes at tickCount = %d\r\n", GetTickCount()));
        gdwLastFreeSize = si.dwFreeSize;
    }
    return gdwLastFreeSize;
}

void PulseDeviceResumedEvent() {
    // PulseEvent releases only threads already waiting at this moment; a thread that starts its
    // wait later does not see the resume.
    if (hDeviceResumedEvent) PulseEvent(hDeviceResumedEvent);
}

// Companion of g_IsTerminalSuspended: set while the host is awake, reset while it sleeps. It may
// be null, in which case waiters fall back to polling the flag.
HANDLE hHostAwakeEvent;

void SetTerminalSuspended(bool asleep) {
    // The flag changes before the event, so a thread woken by the event already finds it cleared
    // and does not go round its loop again.
    g_IsTerminalSuspended = asleep ? 1 : 0;
    if (hHostAwakeEvent) {
        if (asleep)
            ResetEvent(hHostAwakeEvent);
        else
            SetEvent(hHostAwakeEvent);
    }
}

// True means the host is awake and the device is not closing; false means the device is closing or
// the time ran out. With a timeout of 0 it only tests the state and does not wait.
bool WaitWhileTerminalSuspended(DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (g_IsTerminalSuspended) {
        if (IsSet(hDeviceCloseEvent)) return false;
        // Unsigned subtraction keeps the elapsed time right when the tick counter wraps.
        const DWORD elapsed = GetTickCount() - start;
        if (timeoutMs != INFINITE && elapsed >= timeoutMs) return false;
        // The event ends the wait the moment the host wakes; the bounded
        // step also covers a flag that changed without it.
        const DWORD step = timeoutMs == INFINITE || timeoutMs - elapsed > 1000 ? 1000 : timeoutMs - elapsed;
        // The close event comes first because WaitForMultipleObjects reports the lowest signalled
        // index, so closing wins when both are set.
        HANDLE w[2] = {hDeviceCloseEvent, hHostAwakeEvent};
        if (!hDeviceCloseEvent || !hHostAwakeEvent) {
            Sleep(step);
            continue;
        }
        const DWORD r = WaitForMultipleObjects(2, w, FALSE, step);
        if (r == WAIT_OBJECT_0) return false;
        // The wait ended early although the flag still says suspended, or it failed; sleeping one
        // step keeps the loop from spinning at full speed.
        if (r != WAIT_TIMEOUT && g_IsTerminalSuspended) Sleep(step);
    }
    // Checked once more because the device may have begun to close just as the host woke, or
    // without the loop having run at all.
    return !IsSet(hDeviceCloseEvent);
}

}  // namespace wanbridge

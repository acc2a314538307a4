// File mappings and their views. A mapping holds a descriptor of what it
// maps (the file, or anonymous shared memory); each view is its own shared
// Linux mapping of it, so views and ReadFile/WriteFile see the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <utility>

#include "ce/internal/modules.h"
#include "ce/internal/object.h"
#include "ce/memory.h"
#include "fs_internal.h"

namespace ce::fs {

namespace {

// Creates mapping objects over a file or anonymous memory, and maps, flushes and unmaps views of
// them. CreateFileMappingW makes or finds a MappingObject, and MapViewOfFile maps part of its
// descriptor and records the view by base address in a table guarded by ViewsLock. Each recorded
// view shares ownership of its mapping, so a view stays usable after the mapping's handle is
// closed. Unmapping takes the view out of the table first and then holds its addresses back for a
// while.
constexpr uint64_t kGranularity = 64 * 1024;

class MappingObject : public kern::Object {
public:
    MappingObject(int fd, uint64_t size, bool writable, std::shared_ptr<FileObject> file)
        : fd_(fd), size_(size), writable_(writable), file_(std::move(file)) {}
    // Gives back the count that CreateFileMappingW added for a file mapping; anonymous memory has
    // no file and no count. `file_` is released after this body, so its id is still valid for the
    // table lookup.
    ~MappingObject() override {
        if (file_) {
            std::lock_guard<std::recursive_mutex> lk(FsLock());
            auto it = OpenTable().find(file_->id());
            if (it != OpenTable().end()) --it->second.mappings;
        }
        if (fd_ >= 0) ::close(fd_);
    }
    kern::ObjectKind Kind() const override { return kern::ObjectKind::FileMapping; }
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }
    bool writable() const { return writable_; }

private:
    int fd_;
    uint64_t size_;
    bool writable_;
    std::shared_ptr<FileObject> file_;  // keeps the file open (and in use) while mapped
};

// `length` is the requested byte count, not rounded to pages; mmap and munmap round it up
// themselves.
struct View {
    std::shared_ptr<MappingObject> mapping;
    size_t length;
};

// Allocated once and never freed, like the table below, so both can still be used while the
// process is shutting down.
std::mutex &ViewsLock() {
    static auto *m = new std::mutex;
    return *m;
}

// Keyed by base address. Live views don't overlap, and the ordering lets FlushViewOfFile find the
// view around an inner address.
std::map<uintptr_t, View> &Views() {
    static auto *v = new std::map<uintptr_t, View>;
    return *v;
}

HANDLE Failed(DWORD err) {
    SetLastError(err);
    return nullptr;
}

}  // namespace

// An unmapped view keeps its addresses for a while, inaccessible: a stale
// pointer into it then reads as bad to the pointer checks instead of as
// whatever the host maps there next (as freed heap blocks are held back).
// The oldest held range goes once more than kHeldViews are held.
void HoldBackUnmappedView(void *base, size_t length) {
    constexpr size_t kHeldViews = 64;
    static std::mutex lock;
    static std::deque<std::pair<void *, size_t>> held;
    // MAP_FIXED replaces the view in one step, so the range is at no moment free for another mmap
    // to take. PROT_NONE with MAP_NORESERVE holds address space without committing memory. If the
    // replacement fails, the range is simply unmapped and not held.
    if (::mmap(base, length, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) ==
        MAP_FAILED) {
        ::munmap(base, length);
        return;
    }
    std::pair<void *, size_t> oldest{nullptr, 0};
    {
        std::lock_guard<std::mutex> lk(lock);
        held.emplace_back(base, length);
        // Each call adds one range and removes at most one, so the 65th unmapped view releases the
        // first.
        if (held.size() > kHeldViews) {
            oldest = held.front();
            held.pop_front();
        }
    }
    if (oldest.first) ::munmap(oldest.first, oldest.second);
}

void ReleaseAllViews() {
    std::map<uintptr_t, View> views;
    {
        std::lock_guard<std::mutex> lk(ViewsLock());
        // The table is emptied under the lock but the views are released outside it. Mapping
        // destructors, which may take FsLock, therefore run without ViewsLock held when the local
        // map goes away.
        views.swap(Views());
    }
    for (auto &[base, v] : views) {
        ce::system::UnregisterReadableRange(reinterpret_cast<void *>(base));
        ::munmap(reinterpret_cast<void *>(base), v.length);
    }
}

}  // namespace ce::fs

using namespace ce::fs;

extern "C" {

HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect, DWORD dwMaximumSizeHigh,
                          DWORD dwMaximumSizeLow, LPCWSTR lpName) {
    // The low byte carries the page protection; higher bits such as SEC_COMMIT are ignored.
    DWORD protect = flProtect & 0xFF;
    if (protect != PAGE_READONLY && protect != PAGE_READWRITE) return Failed(ERROR_INVALID_PARAMETER);
    bool writable = protect == PAGE_READWRITE;
    uint64_t size = (uint64_t(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
    std::shared_ptr<MappingObject> made;
    if (hFile == INVALID_HANDLE_VALUE) {
        // Anonymous memory has no file to take a size from, so zero is refused here, while for a
        // file it means the current file size.
        if (size == 0) return Failed(ERROR_INVALID_PARAMETER);
        int fd = ::memfd_create("ce-shared-memory", MFD_CLOEXEC);
        if (fd < 0) return Failed(ERROR_NOT_ENOUGH_MEMORY);
        if (::ftruncate(fd, off_t(size)) != 0) {
            ::close(fd);
            return Failed(ERROR_NOT_ENOUGH_MEMORY);
        }
        made = std::make_shared<MappingObject>(fd, size, writable, nullptr);
    } else {
        auto file = hFile ? ce::kern::LookupAs<FileObject>(hFile) : nullptr;
        if (!file) return Failed(ERROR_INVALID_HANDLE);
        // Read access is needed even for a writable mapping, since every view is mapped with
        // PROT_READ.
        if (!file->CanRead() || (writable && !file->CanWrite())) return Failed(ERROR_ACCESS_DENIED);
        struct stat st;
        if (fstat(file->fd(), &st) != 0) return Failed(ERROR_GEN_FAILURE);
        uint64_t fileSize = uint64_t(st.st_size);
        if (size == 0) {
            if (fileSize == 0) return Failed(ERROR_FILE_INVALID);
            size = fileSize;
        }
        // A writable mapping larger than its file extends the file: asking for 4096 bytes of a
        // 100-byte file makes it 4096 bytes long. A read-only mapping can't do so and is refused.
        if (size > fileSize) {
            if (!writable) return Failed(ERROR_ACCESS_DENIED);
            if (::ftruncate(file->fd(), off_t(size)) != 0) return Failed(ERROR_DISK_FULL);
        }
        // The mapping gets its own descriptor, which its destructor closes without touching the
        // one owned by the FileObject.
        int fd = ::dup(file->fd());
        if (fd < 0) return Failed(ERROR_TOO_MANY_OPEN_FILES);
        {
            std::lock_guard<std::recursive_mutex> lk(FsLock());
            // Raised before the object is built, because from then on the destructor lowers it,
            // including when the name turns out to be taken below.
            ++OpenTable()[file->id()].mappings;
        }
        made = std::make_shared<MappingObject>(fd, size, writable, std::move(file));
    }
    std::shared_ptr<MappingObject> use = made;
    bool existed = false;
    if (lpName && *lpName) {
        made->SetName(lpName);
        std::shared_ptr<ce::kern::Object> other;
        {
            // Lookup and registration happen under one hold of the kernel lock, so two threads
            // creating the same name can't both register.
            std::lock_guard<std::mutex> lk(ce::kern::KernelLock());
            other = ce::kern::FindNamed(lpName);
            if (!other) ce::kern::RegisterNamed(made);
        }
        if (other) {
            // If the name belongs to another kind of object, the cast gives null and the call
            // fails. Otherwise the caller gets the existing mapping with its own size and
            // protection, and `made` is discarded on return.
            use = std::dynamic_pointer_cast<MappingObject>(other);
            if (!use) return Failed(ERROR_INVALID_HANDLE);
            existed = true;
        }
    }
    HANDLE h = ce::kern::InsertHandle(use);
    if (!h) return nullptr;
    // The error code is set on success too, since it is how the caller tells an existing mapping
    // from a new one.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : NO_ERROR);
    return h;
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
    auto m = hFileMappingObject && hFileMappingObject != INVALID_HANDLE_VALUE
                 ? ce::kern::LookupAs<MappingObject>(hFileMappingObject)
                 : nullptr;
    if (!m) return Failed(ERROR_INVALID_HANDLE);
    // Without the FILE_MAP_WRITE bit the view is read-only, even on a writable mapping.
    bool write = dwDesiredAccess & FILE_MAP_WRITE;
    if (write && !m->writable()) return Failed(ERROR_ACCESS_DENIED);
    uint64_t offset = (uint64_t(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
    // Offsets must be multiples of 64 KiB and lie inside the mapping, which also keeps the
    // subtractions below from wrapping. With a size of 200000 and offset 65536, a zero length maps
    // the remaining 134464 bytes.
    if (offset % kGranularity || offset >= m->size()) return Failed(ERROR_INVALID_PARAMETER);
    uint64_t length = dwNumberOfBytesToMap ? uint64_t(dwNumberOfBytesToMap) : m->size() - offset;
    if (length > m->size() - offset) return Failed(ERROR_INVALID_PARAMETER);
    void *p = ::mmap(nullptr, size_t(length), PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED, m->fd(),
                     off_t(offset));
    if (p == MAP_FAILED) return Failed(ERROR_NOT_ENOUGH_MEMORY);
    {
        std::lock_guard<std::mutex> lk(ViewsLock());
        Views()[reinterpret_cast<uintptr_t>(p)] = View{m, size_t(length)};
    }
    // The pointer checks know a view as they know any block the platform gave out.
    ce::system::RegisterReadableRange(p, size_t(length), write);
    SetLastError(NO_ERROR);
    return p;
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
    View v;
    {
        std::lock_guard<std::mutex> lk(ViewsLock());
        // Needs the exact base address that MapViewOfFile returned; an address inside the view is
        // refused. Since the entry is erased under the lock, one of two threads unmapping the same
        // view gets the error.
        auto it = Views().find(reinterpret_cast<uintptr_t>(lpBaseAddress));
        if (it == Views().end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        v = std::move(it->second);
        Views().erase(it);
    }
    // The pointer checks must forget the range before its pages turn inaccessible, or they could
    // still vouch for it.
    ce::system::UnregisterReadableRange(lpBaseAddress);
    HoldBackUnmappedView(const_cast<void *>(lpBaseAddress), v.length);
    return TRUE;  // `v` lets go of the mapping outside the lock
}

BOOL FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush) {
    auto addr = reinterpret_cast<uintptr_t>(lpBaseAddress);
    // Held through msync, so the view can't be unmapped during the flush: UnmapViewOfFile needs
    // this lock to take it out of the table.
    std::lock_guard<std::mutex> lk(ViewsLock());
    // Finds the first view that starts above the address; the one before it is the sole candidate
    // to contain it. If there is none before it, the address lies below all views or the table is
    // empty.
    auto it = Views().upper_bound(addr);
    if (it == Views().begin()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    --it;
    uintptr_t base = it->first, end = base + it->second.length;
    if (addr >= end) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Zero means up to the end of the view, and a longer request is cut off there.
    uintptr_t stop = dwNumberOfBytesToFlush ? std::min<uintptr_t>(end, addr + dwNumberOfBytesToFlush) : end;
    uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    // msync needs a page-aligned start, and the base is aligned because mmap chose it. With base
    // 0x10000, address 0x11234 and 4 KiB pages, the flush starts at 0x11000, so some bytes before
    // the requested address are written too.
    uintptr_t start = addr - (addr - base) % page;
    if (::msync(reinterpret_cast<void *>(start), stop - start, MS_SYNC) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"

// Files: open with share modes and dispositions, stream calls on file and
// device handles, name operations, attributes, store information, _wfopen.
//
// The read-only attribute is the owner's write bit of the Linux file: a
// file without it is read-only on the device.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "ce/internal/modules.h"
#include "ce/internal/object.h"
#include "fs_internal.h"

namespace ce::fs {

namespace {

// Source of the ids that tell one opener of a file from another in the open table. Each successful
// open takes the next value, and the file object's destructor uses it to find its own entry among
// several with the same access and share mode.
std::atomic<uint64_t> g_nextOpener{1};

// Folders and other non-regular files never count as read-only, whatever their mode bits. A
// regular file of mode 0444 does, one of mode 0644 does not.
bool IsReadOnly(const struct stat &st) { return S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR); }

// Turns the errno of a failed Linux call into the Win32 code that callers see. It must run before
// another call can overwrite errno, which is why the failure paths evaluate it ahead of closing
// the descriptor.
DWORD ErrnoToError(int e) {
    switch (e) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EACCES: case EPERM: case EISDIR: case EINVAL: case EBUSY: return ERROR_ACCESS_DENIED;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case ENOSPC: case EDQUOT: return ERROR_DISK_FULL;
        case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG: return ERROR_INVALID_NAME;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_GEN_FAILURE;
    }
}

// Error for a name whose last component does not exist.
DWORD MissingError(const Resolved &r) { return r.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND; }

// Device and inode name the file itself, so different paths that reach one file, such as hard
// links, share a single open table entry.
FileId IdOf(const struct stat &st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

// An open asking neither read nor write access (attribute and time
// queries) is never refused by the share checks; its own share mode still
// binds the opens that follow.
bool Conflicts(const OpenEntry &e, DWORD access, DWORD share) {
    // Both masks contain GENERIC_ALL, and execute access counts as reading. OpenFile groups the
    // access bits the same way when it picks the open flags, so the two must stay in step.
    const DWORD kRead = GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE, kWrite = GENERIC_WRITE | GENERIC_ALL;
    if (!(access & (kRead | kWrite))) return false;
    // The check runs both ways against each opener: the new access must be allowed by the earlier
    // share mode, and the earlier access by the new share mode. If a file is held with
    // GENERIC_READ and FILE_SHARE_READ, a second GENERIC_WRITE open fails on the holder's missing
    // FILE_SHARE_WRITE, even if the second open shares everything.
    for (auto &o : e.openers) {
        if ((access & kRead) && !(o.share & FILE_SHARE_READ)) return true;
        if ((access & kWrite) && !(o.share & FILE_SHARE_WRITE)) return true;
        if ((o.access & kRead) && !(share & FILE_SHARE_READ)) return true;
        if ((o.access & kWrite) && !(share & FILE_SHARE_WRITE)) return true;
    }
    return false;
}

// Turns a handle into a typed object, with null standing for a handle that cannot be used; callers
// report that as ERROR_INVALID_HANDLE. The returned shared pointer keeps the object alive for the
// whole call, even if another thread closes the handle meanwhile.
template <class T>
std::shared_ptr<T> Obj(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    return kern::LookupAs<T>(h);
}

// Lets a BOOL function set the last error and leave in a single return statement.
BOOL Fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

// A C stream over a file object: the object (and so its place in the open
// table) lives until fclose.
struct CrtStream {
    std::shared_ptr<FileObject> file;
    bool append;
};

ssize_t CrtRead(void *cookie, char *buf, size_t size) {
    auto *c = static_cast<CrtStream *>(cookie);
    DWORD done = 0;
    // The stream passes a size_t but Read takes a DWORD, so a request is capped at 0x7FFFFFFF
    // bytes. A successful read of 0 bytes is how the C library learns of end of file.
    if (!c->file->Read(buf, DWORD(std::min<size_t>(size, 0x7FFFFFFF)), &done)) {
        errno = EIO;
        return -1;
    }
    return ssize_t(done);
}

ssize_t CrtWrite(void *cookie, const char *buf, size_t size) {
    auto *c = static_cast<CrtStream *>(cookie);
    // Append mode moves to the current end before each write, so data lands there even after the
    // program has seeked elsewhere or another handle has made the file longer.
    if (c->append) {
        LONG high = 0;
        c->file->Seek(0, &high, FILE_END);
    }
    DWORD done = 0;
    // When some bytes went out before the failure, the short count is returned, so the C library
    // knows how much was taken.
    if (!c->file->Write(buf, DWORD(std::min<size_t>(size, 0x7FFFFFFF)), &done) && done == 0) {
        errno = EIO;
        return -1;
    }
    return ssize_t(done);
}

int CrtSeek(void *cookie, off64_t *offset, int whence) {
    auto *c = static_cast<CrtStream *>(cookie);
    DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
    // The 64-bit offset is split into the two halves that Seek joins again. An offset of -1
    // becomes high -1 and low 0xFFFFFFFF, which Seek reads back as -1.
    LONG high = LONG(uint64_t(*offset) >> 32);
    DWORD low = c->file->Seek(LONG(uint32_t(*offset)), &high, method);
    // A low half of 0xFFFFFFFF is also a valid position, for example 4294967295, so only the last
    // error tells failure from success. Seek sets NO_ERROR when it succeeds.
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
        errno = EINVAL;
        return -1;
    }
    *offset = off64_t((uint64_t(uint32_t(high)) << 32) | low);
    return 0;
}

// Deleting the cookie drops the stream's reference to the file object. If it was the last one, the
// destructor closes the descriptor and gives up the place in the open table.
int CrtClose(void *cookie) {
    delete static_cast<CrtStream *>(cookie);
    return 0;
}

// The cookie belongs to the C stream once fopencookie succeeds, and CrtClose frees it. If
// fopencookie fails, no close callback will run, so it is deleted here, which also closes the
// file.
FILE *OpenCrtStream(std::shared_ptr<FileObject> file, bool append, const char *mode) {
    auto *c = new CrtStream{std::move(file), append};
    FILE *f = fopencookie(c, mode, cookie_io_functions_t{CrtRead, CrtWrite, CrtSeek, CrtClose});
    if (!f) {
        delete c;
        errno = ENOMEM;
    }
    return f;
}

}  // namespace

// Guards the open table and the name operations that depend on it. The mutex is recursive, so a
// thread that holds it may enter again, and it is never destroyed, so file objects released during
// process exit can still lock it.
std::recursive_mutex &FsLock() {
    static std::recursive_mutex *m = new std::recursive_mutex;
    return *m;
}

// Callers hold FsLock while they use the table or a reference into it. Like the lock, it is never
// destroyed, because file object destructors may still need it at exit.
std::map<FileId, OpenEntry> &OpenTable() {
    static auto *t = new std::map<FileId, OpenEntry>;
    return *t;
}

// Takes no lock itself; the caller holds FsLock so that the answer stays true while it acts on it.
// An entry may be present without openers when only a mapping is left, hence the test for an empty
// list.
bool IsOpen(const FileId &id) {
    auto it = OpenTable().find(id);
    return it != OpenTable().end() && !it->second.openers.empty();
}

// A mapping can outlast every handle to its file, so this is asked separately from IsOpen.
bool IsMapped(const FileId &id) {
    auto it = OpenTable().find(id);
    return it != OpenTable().end() && it->second.mappings > 0;
}

// The folder test comes first, and exactly one attribute is returned. FILE_ATTRIBUTE_NORMAL stands
// for a file with nothing else to report.
DWORD AttributesOf(const struct stat &st) {
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    return IsReadOnly(st) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

// Seconds and nanoseconds are brought to 100 ns units, then shifted from the 1970 epoch to the
// 1601 one. One second and 250 ns gives 10000002 units before the shift, as the remaining 50 ns
// are dropped.
FILETIME ToFileTime(const struct timespec &ts) {
    // 100 ns units since 1 January 1601.
    uint64_t t = uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100 + 116444736000000000ull;
    return FILETIME{DWORD(t), DWORD(t >> 32)};
}

// ---- file objects ----

FileObject::FileObject(int fd, DWORD access, FileId id, uint64_t openerId)
    : fd_(fd), access_(access), id_(id), openerId_(openerId) {}

// Gives up the share reservation first and closes the descriptor afterwards. While the descriptor
// is open the inode number cannot be reused, so no new file can meet a stale entry under the same
// id.
FileObject::~FileObject() {
    {
        std::lock_guard<std::recursive_mutex> lk(FsLock());
        auto it = OpenTable().find(id_);
        if (it != OpenTable().end()) {
            auto &v = it->second.openers;
            for (auto o = v.begin(); o != v.end(); ++o) {
                if (o->id == openerId_) {
                    v.erase(o);
                    break;
                }
            }
            // The entry stays while a mapping exists, so that IsMapped still reports the file
            // after its last handle has gone.
            if (v.empty() && it->second.mappings == 0) OpenTable().erase(it);
        }
    }
    ::close(fd_);
}

// Reads at the object's own position with pread, so the descriptor's kernel offset plays no part.
// It repeats until the buffer is full or the file ends. With 10 bytes in the file, position 8 and
// a length of 4, it returns TRUE with 2 bytes and leaves the position at 10.
BOOL FileObject::Read(void *buf, DWORD len, DWORD *done) {
    *done = 0;
    if (!CanRead()) return Fail(ERROR_ACCESS_DENIED);
    // Held for the whole transfer, so two threads that share the object cannot start from the same
    // position.
    std::lock_guard<std::mutex> lk(mu_);
    auto *p = static_cast<char *>(buf);
    while (*done < len) {
        ssize_t n = ::pread(fd_, p + *done, len - *done, off_t(pos_ + *done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Bytes that arrived before the error still count, both in the position and in the
            // caller's total.
            pos_ += *done;
            return Fail(ERROR_READ_FAULT);
        }
        if (n == 0) break;
        *done += DWORD(n);
    }
    pos_ += *done;
    return TRUE;
}

// Mirrors Read: it repeats pwrite until everything is written, and advances the position once at
// the end. Writing beyond the end of the file leaves a gap that reads as zeros.
BOOL FileObject::Write(const void *buf, DWORD len, DWORD *done) {
    *done = 0;
    if (!CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lk(mu_);
    auto *p = static_cast<const char *>(buf);
    while (*done < len) {
        ssize_t n = ::pwrite(fd_, p + *done, len - *done, off_t(pos_ + *done));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 is treated as a failure too, since repeating a write that makes no
        // progress could loop forever.
        if (n <= 0) {
            pos_ += *done;
            return Fail(n < 0 && (errno == ENOSPC || errno == EDQUOT) ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
        }
        *done += DWORD(n);
    }
    pos_ += *done;
    return TRUE;
}

DWORD FileObject::Seek(LONG distance, LONG *high, DWORD method) {
    // Without a high part the distance is a signed 32-bit value; with one, the two halves form a
    // signed 64-bit value. A distance of -1 thus means one byte back when high is null, but
    // 4294967295 bytes forward when high points to 0.
    int64_t move = high ? int64_t((uint64_t(uint32_t(*high)) << 32) | uint32_t(distance)) : int64_t(distance);
    std::lock_guard<std::mutex> lk(mu_);
    int64_t base;
    switch (method) {
        case FILE_BEGIN: base = 0; break;
        case FILE_CURRENT: base = int64_t(pos_); break;
        case FILE_END: {
            struct stat st;
            if (fstat(fd_, &st) != 0) {
                SetLastError(ERROR_GEN_FAILURE);
                return INVALID_SET_FILE_POINTER;
            }
            // The size is asked afresh, so growth through other handles is taken into account.
            base = st.st_size;
            break;
        }
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
    }
    int64_t target = base + move;
    // A caller without a high part can only receive 32 bits, so targets above 0xFFFFFFFF, the sum
    // of the two constants, are refused. The position is unchanged on every failure.
    if (target < 0 || (!high && target > 0x7FFFFFFFLL + 0x80000000LL)) {
        SetLastError(target < 0 ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    pos_ = uint64_t(target);
    if (high) *high = LONG(uint32_t(pos_ >> 32));
    // Clearing the last error is part of the result: the low half may equal
    // INVALID_SET_FILE_POINTER, and callers tell the two apart by this value.
    SetLastError(NO_ERROR);
    return DWORD(pos_);
}

// Plain files support no control codes, so each request is refused.
BOOL FileObject::IoControl(DWORD, void *, DWORD, void *, DWORD, DWORD *) { return Fail(ERROR_INVALID_FUNCTION); }

// Reports the low half of the size and, if asked, the high half. As with Seek, the low half can
// equal the failure value, so the last error is cleared on success.
DWORD FileObject::Size(DWORD *high) {
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return INVALID_FILE_SIZE;
    }
    if (high) *high = DWORD(uint64_t(st.st_size) >> 32);
    SetLastError(NO_ERROR);
    return DWORD(uint64_t(st.st_size));
}

// Cuts or extends the file to the current position, so callers seek first. An extended part reads
// as zeros.
BOOL FileObject::SetEnd() {
    if (!CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    {
        std::lock_guard<std::recursive_mutex> lk(FsLock());
        // Shrinking a mapped file would make touching pages beyond the new end raise a fault in
        // the process, so a mapped file keeps its size.
        if (IsMapped(id_)) return Fail(ERROR_USER_MAPPED_FILE);
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (::ftruncate(fd_, off_t(pos_)) != 0) return Fail(ErrnoToError(errno));
    return TRUE;
}

BOOL FileObject::Flush() {
    // An object without write access has nothing of its own to flush and reports success.
    if (CanWrite() && ::fdatasync(fd_) != 0) return Fail(ERROR_WRITE_FAULT);
    return TRUE;
}

// ---- opening ----

std::shared_ptr<FileObject> OpenFile(std::u16string_view cePath, DWORD access, DWORD share, DWORD disposition,
                                     DWORD attributes, DWORD *err, bool *existed) {
    *existed = false;
    // The five dispositions are consecutive values, so one range test covers them; 0 falls below
    // CREATE_NEW and is refused.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        *err = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // Resolve under the lock too: two opens of one new name written in
    // different letter cases must not make two files.
    std::lock_guard<std::recursive_mutex> lk(FsLock());
    Resolved r;
    if (DWORD e = Resolve(cePath, &r)) {
        *err = e;
        return nullptr;
    }
    if (r.isRoot) {
        *err = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    if (r.trailingSeparator) {  // names a folder, never a file
        *err = r.exists ? ERROR_ACCESS_DENIED : ERROR_INVALID_NAME;
        return nullptr;
    }
    if (!r.parentExists) {
        *err = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    // If neither flag ends up set, the open is only a query for attributes or times.
    bool wantRead = access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE);
    bool wantWrite = access & (GENERIC_WRITE | GENERIC_ALL);
    bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;

    struct stat st;
    // The caller learns whether the file existed even if the open fails later. CreateFileW needs
    // this to report ERROR_ALREADY_EXISTS.
    bool exists = stat(r.path.c_str(), &st) == 0;
    *existed = exists;
    if (exists && S_ISDIR(st.st_mode)) {
        *err = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    if (disposition == CREATE_NEW && exists) {
        *err = ERROR_FILE_EXISTS;
        return nullptr;
    }
    if ((disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) && !exists) {
        *err = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    // TRUNCATE_EXISTING demands write access from the caller, while CREATE_ALWAYS may empty a file
    // without it.
    if (disposition == TRUNCATE_EXISTING && !wantWrite) {
        *err = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // Tested here and not left to the kernel, which lets a root process write to a file without
    // write bits. Emptying the file counts as writing, even when only read access was asked.
    if (exists && IsReadOnly(st) && (wantWrite || truncate)) {
        *err = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // A query without read or write access still needs a descriptor for fstat, so it falls to
    // O_RDONLY.
    int flags = O_CLOEXEC | (wantRead && wantWrite ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY);
    // O_EXCL makes the open fail if another process created the name after the stat above, so a
    // file taken for new really is new. O_TRUNC is left out on purpose: the contents must survive
    // until the share checks have passed.
    if (!exists) flags |= O_CREAT | O_EXCL;
    // Used only when the file is created. A file made with mode 0444 can still be written through
    // this first descriptor, because the mode binds later opens.
    mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    int fd = ::open(r.path.c_str(), flags, mode);
    if (fd < 0) {
        *err = ErrnoToError(errno);
        return nullptr;
    }
    // The id comes from the descriptor, so it names the file that was really opened, even if the
    // path has changed since the stat.
    if (fstat(fd, &st) != 0) {
        *err = ErrnoToError(errno);
        ::close(fd);
        return nullptr;
    }
    FileId id = IdOf(st);
    auto &table = OpenTable();
    auto it = table.find(id);
    if (it != table.end()) {
        DWORD e = 0;
        if (Conflicts(it->second, access, share))
            e = ERROR_SHARING_VIOLATION;
        else if (truncate && exists && it->second.mappings > 0)
            e = ERROR_USER_MAPPED_FILE;
        if (e) {
            ::close(fd);
            // Undoes the creation, so a refused open leaves no empty file behind.
            if (!exists) ::unlink(r.path.c_str());
            *err = e;
            return nullptr;
        }
    }
    // Only now, with no conflict and no mapping in the way, may the old contents go.
    if (truncate && exists && st.st_size != 0) {
        // ftruncate needs a writable descriptor. CREATE_ALWAYS with read access alone does not
        // have one, so the file is emptied by its path.
        int rc = (flags & (O_RDWR | O_WRONLY)) ? ::ftruncate(fd, 0) : ::truncate(r.path.c_str(), 0);
        if (rc != 0) {
            *err = ErrnoToError(errno);
            ::close(fd);
            return nullptr;
        }
    }
    // Registration comes last, so none of the failure paths above has an opener to remove. From
    // here the file object owns both the descriptor and the entry.
    uint64_t opener = g_nextOpener++;
    table[id].openers.push_back({opener, access, share});
    return std::make_shared<FileObject>(fd, access, id, opener);
}

}  // namespace ce::fs

using namespace ce::fs;
using ce::kern::StreamObject;

extern "C" {

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string_view name(lpFileName);
    // Device names go to the installed hook, whose handle and last error reach the caller
    // unchanged; without a hook the device is reported as not found.
    if (IsDeviceName(name)) {
        if (auto hook = CurrentDeviceHook()) return hook(lpFileName, dwDesiredAccess, dwShareMode);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DWORD err = 0;
    bool existed = false;
    auto file = OpenFile(name, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes, &err,
                         &existed);
    if (!file) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = ce::kern::InsertHandle(file);
    // Leaving here releases the only reference to the file, which closes it and frees its share
    // reservation.
    if (!h) return INVALID_HANDLE_VALUE;
    // These two dispositions succeed whether or not the file was there, so the last error carries
    // the difference. CREATE_ALWAYS over an old file returns a valid handle together with
    // ERROR_ALREADY_EXISTS.
    bool reportExists = existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
    SetLastError(reportExists ? ERROR_ALREADY_EXISTS : NO_ERROR);
    return h;
}

// Serves any stream object, file or device, through its Read method. The count is zeroed before
// the checks, so a refused call reports 0 bytes, and a transfer that fails midway still reports
// what it moved.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    // A null buffer is accepted only for a length of 0. Overlapped requests are refused, as all
    // transfers here are synchronous.
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead)) return Fail(ERROR_INVALID_PARAMETER);
    auto s = Obj<StreamObject>(hFile);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    DWORD done = 0;
    BOOL ok = s->Read(lpBuffer, nNumberOfBytesToRead, &done);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
    return ok;
}

// Follows ReadFile in its checks and in how it reports the count, including a partial count on
// failure.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) return Fail(ERROR_INVALID_PARAMETER);
    auto s = Obj<StreamObject>(hFile);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    DWORD done = 0;
    BOOL ok = s->Write(lpBuffer, nNumberOfBytesToWrite, &done);
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
    return ok;
}

// The stream's Seek sets the last error on both outcomes for files, so callers can test it when
// the result is INVALID_SET_FILE_POINTER.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    auto s = Obj<StreamObject>(hFile);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    return s->Seek(lDistanceToMove, lpDistanceToMoveHigh, dwMoveMethod);
}

BOOL SetEndOfFile(HANDLE hFile) {
    auto s = Obj<StreamObject>(hFile);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    return s->SetEnd();
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    auto s = Obj<StreamObject>(hFile);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    return s->Size(lpFileSizeHigh);
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime) {
    // Asks for a file object and not just a stream, because the times come from a Linux
    // descriptor.
    auto f = Obj<FileObject>(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (fstat(f->fd(), &st) != 0) return Fail(ERROR_GEN_FAILURE);
    // struct stat has no creation time, so the last write time is given in its place.
    if (lpCreationTime) *lpCreationTime = ToFileTime(st.st_mtim);
    if (lpLastAccessTime) *lpLastAccessTime = ToFileTime(st.st_atim);
    if (lpLastWriteTime) *lpLastWriteTime = ToFileTime(st.st_mtim);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
    auto s = Obj<StreamObject>(hFile);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    return s->Flush();
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped) return Fail(ERROR_INVALID_PARAMETER);
    auto s = Obj<StreamObject>(hDevice);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    // The returned-size pointer reaches the stream as the caller gave it
    // (drivers tell a missing one from a present one).
    return s->IoControl(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesReturned);
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER);
    Resolved r;
    if (DWORD e = Resolve(lpFileName, &r)) return Fail(e);
    std::lock_guard<std::recursive_mutex> lk(FsLock());
    struct stat st;
    if (r.isRoot) return Fail(ERROR_ACCESS_DENIED);
    if (stat(r.path.c_str(), &st) != 0) return Fail(MissingError(r));
    // Linux decides on unlink by the folder's permissions, not the file's, so the read-only
    // attribute has to be enforced here.
    if (S_ISDIR(st.st_mode) || IsReadOnly(st)) return Fail(ERROR_ACCESS_DENIED);
    // Linux would also remove the name of an open or mapped file without complaint; the device's
    // rule is kept by asking the open table.
    if (IsOpen(IdOf(st)) || IsMapped(IdOf(st))) return Fail(ERROR_SHARING_VIOLATION);
    if (::unlink(r.path.c_str()) != 0) return Fail(ErrnoToError(errno));
    return TRUE;
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    if (!lpExistingFileName || !lpNewFileName) return Fail(ERROR_INVALID_PARAMETER);
    DWORD err = 0;
    bool existed = false;
    // The source may be open elsewhere for writing (a log being copied aside).
    auto src = OpenFile(lpExistingFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0,
                        &err, &existed);
    if (!src) return Fail(err);
    struct stat sst;
    if (fstat(src->fd(), &sst) != 0) return Fail(ERROR_GEN_FAILURE);
    // Share mode 0 keeps others out during the copy. It also stops a file being copied onto
    // itself: the source opener reads, the new open does not share reading, so Conflicts refuses
    // it before CREATE_ALWAYS can empty the file.
    auto dst = OpenFile(lpNewFileName, GENERIC_WRITE, 0, bFailIfExists ? CREATE_NEW : CREATE_ALWAYS, 0, &err,
                        &existed);
    if (!dst) return Fail(err);
    std::vector<char> buf(64 * 1024);
    for (;;) {
        DWORD got = 0, put = 0;
        // Read and Write have already set the last error, so FALSE is enough.
        if (!src->Read(buf.data(), DWORD(buf.size()), &got)) return FALSE;
        // Success with 0 bytes means the end of the source.
        if (got == 0) break;
        if (!dst->Write(buf.data(), got, &put)) return FALSE;
    }
    ::fchmod(dst->fd(), sst.st_mode & 07777);  // the copy keeps the read-only attribute
    SetLastError(NO_ERROR);
    return TRUE;
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    if (!lpExistingFileName || !lpNewFileName) return Fail(ERROR_INVALID_PARAMETER);
    // Held from resolving the names to the rename, so no open through OpenFile can slip in between
    // the checks and the move.
    std::lock_guard<std::recursive_mutex> lk(FsLock());
    Resolved from, to;
    if (DWORD e = Resolve(lpExistingFileName, &from)) return Fail(e);
    if (DWORD e = Resolve(lpNewFileName, &to)) return Fail(e);
    if (from.isRoot || to.isRoot) return Fail(ERROR_ACCESS_DENIED);
    struct stat st;
    if (stat(from.path.c_str(), &st) != 0) return Fail(MissingError(from));
    if (!to.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
    std::string target = to.path;
    // Both names resolve to the same path when they differ only in letter case. Moving Notes.txt
    // to NOTES.TXT therefore builds the target from the spelling the caller gave.
    if (to.path == from.path) {
        target = to.parent + "/" + to.lastGiven;  // a change of letter case only
    } else if (to.exists) {
        // rename would silently replace an existing file, so this has to be refused beforehand.
        return Fail(ERROR_ALREADY_EXISTS);
    }
    // Only files are looked up in the open table; OpenFile never registers a folder.
    if (!S_ISDIR(st.st_mode) && (IsOpen(IdOf(st)) || IsMapped(IdOf(st)))) return Fail(ERROR_SHARING_VIOLATION);
    // The added slashes make the comparison stop at whole names. Moving /a/b to /a/b/c matches on
    // "/a/b/" and is refused, while /a/bc gives "/a/bc" against "/a/b/" and is allowed.
    if (S_ISDIR(st.st_mode) && (target + "/").compare(0, from.path.size() + 1, from.path + "/") == 0)
        return Fail(ERROR_ACCESS_DENIED);  // into itself
    if (::rename(from.path.c_str(), target.c_str()) != 0) return Fail(ErrnoToError(errno));
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    if (!lpPathName) return Fail(ERROR_INVALID_PARAMETER);
    Resolved r;
    if (DWORD e = Resolve(lpPathName, &r)) return Fail(e);
    if (r.isRoot || r.exists) return Fail(ERROR_ALREADY_EXISTS);
    if (!r.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
    // If the name appears after the check, mkdir fails with EEXIST, which maps to the same
    // ERROR_ALREADY_EXISTS as above.
    if (::mkdir(r.path.c_str(), 0777) != 0) return Fail(ErrnoToError(errno));
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    if (!lpPathName) return Fail(ERROR_INVALID_PARAMETER);
    Resolved r;
    if (DWORD e = Resolve(lpPathName, &r)) return Fail(e);
    if (r.isRoot) return Fail(ERROR_ACCESS_DENIED);
    if (!r.exists) return Fail(MissingError(r));
    if (!S_ISDIR(r.st.st_mode)) return Fail(ERROR_DIRECTORY);
    struct stat lst;
    // rmdir does not follow links and would fail with ENOTDIR, which maps to ERROR_PATH_NOT_FOUND.
    // Testing for a link first gives the more fitting ERROR_DIRECTORY.
    if (lstat(r.path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return Fail(ERROR_DIRECTORY);
    // The folder must be empty; otherwise ENOTEMPTY comes back as ERROR_DIR_NOT_EMPTY.
    if (::rmdir(r.path.c_str()) != 0) return Fail(ErrnoToError(errno));
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    Resolved r;
    DWORD e = Resolve(lpFileName, &r);
    // An error from Resolve itself takes precedence over the one for a missing name.
    if (!e && !r.exists) e = MissingError(r);
    if (e) {
        SetLastError(e);
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(r.st);
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER);
    Resolved r;
    if (DWORD e = Resolve(lpFileName, &r)) return Fail(e);
    if (!r.exists) return Fail(MissingError(r));
    if (S_ISDIR(r.st.st_mode)) return TRUE;  // folders carry no read-only attribute here
    mode_t mode = r.st.st_mode & 07777;
    // Setting the attribute clears all three write bits, while clearing it restores only the
    // owner's. A file of mode 0666 goes to 0444 and comes back as 0644. Other attribute bits have
    // no effect.
    mode = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
    if (::chmod(r.path.c_str(), mode) != 0) return Fail(ErrnoToError(errno));
    return TRUE;
}

BOOL GetStoreInformation(LPSTORE_INFORMATION lpsi) {
    if (!lpsi) return Fail(ERROR_INVALID_PARAMETER);
    std::string root = RootPath();
    struct statvfs vfs;
    // An empty root path means there is no store to measure.
    if (root.empty() || statvfs(root.c_str(), &vfs) != 0) return Fail(ERROR_NOT_READY);
    // The structure holds 32-bit sizes, so larger values stop at the maximum instead of wrapping:
    // a store of exactly 8 GiB would otherwise show as 0.
    auto clamp = [](uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(v); };
    lpsi->dwStoreSize = clamp(uint64_t(vfs.f_blocks) * vfs.f_frsize);
    // f_bavail counts the blocks an ordinary user can still fill, leaving out those reserved for
    // root.
    lpsi->dwFreeSize = clamp(uint64_t(vfs.f_bavail) * vfs.f_frsize);
    return TRUE;
}

FILE *_wfopen(const WCHAR *filename, const WCHAR *mode) {
    if (!filename || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    std::string m;
    for (const WCHAR *p = mode; *p; ++p) {
        // Reduces the wide mode to plain characters that fopencookie understands. The text flag t
        // is accepted and dropped, so "rt+" becomes "r+"; any other letter fails with EINVAL.
        if (*p == u'r' || *p == u'w' || *p == u'a' || *p == u'+' || *p == u'b')
            m.push_back(char(*p));
        else if (*p != u't') {
            errno = EINVAL;
            return nullptr;
        }
    }
    if (m.empty() || (m[0] != 'r' && m[0] != 'w' && m[0] != 'a')) {
        errno = EINVAL;
        return nullptr;
    }
    // Devices cannot be opened as C streams; they are reached through CreateFileW.
    if (IsDeviceName(filename)) {
        errno = ENOENT;
        return nullptr;
    }
    // The C run time opens through the same path as CreateFileW: share
    // checks, the read-only attribute, mapped files. Its own share mode lets
    // others read and write (deny none).
    bool plus = m.find('+') != std::string::npos;
    DWORD access = m[0] == 'r' ? (plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ)
                               : (plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE);
    // Mode w empties an existing file, while a keeps its contents and creates the file if it is
    // missing.
    DWORD disposition = m[0] == 'r' ? OPEN_EXISTING : m[0] == 'w' ? CREATE_ALWAYS : OPEN_ALWAYS;
    DWORD err = 0;
    bool existed = false;
    auto file = OpenFile(filename, access, FILE_SHARE_READ | FILE_SHARE_WRITE, disposition, 0, &err, &existed);
    if (!file) {
        SetLastError(err);
        // errno has fewer cases than the last error, so a sharing violation and a read-only file
        // both become EACCES, while GetLastError still tells them apart.
        errno = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ENOENT
                : err == ERROR_INVALID_NAME                                ? EINVAL
                                                                           : EACCES;
        return nullptr;
    }
    // The stream takes over the only reference to the file, so fclose is what ends the open.
    return OpenCrtStream(std::move(file), m[0] == 'a', m.c_str());
}

}  // extern "C"

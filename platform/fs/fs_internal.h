// Private to the file-system module.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ce/files.h"
#include "ce/internal/stream.h"

namespace ce::fs {

// A CE path resolved against the device root.
struct Resolved {
    std::string path;          // Linux path (existing names in their own case)
    std::string parent;        // Linux path of the containing folder
    std::string lastGiven;     // last component as the caller wrote it (UTF-8)
    bool isRoot = false;       // the path names the root itself
    bool parentExists = false; // every component but the last is an existing folder
    bool exists = false;       // the last component exists
    bool trailingSeparator = false;  // the name ends in '\\' or '/' (names a folder only)
    struct stat st {};         // of the last component (following links inside the root) when it exists
};

// Resolves `cePath`; returns 0 or the error (ERROR_INVALID_NAME,
// ERROR_ACCESS_DENIED, ERROR_NOT_READY before boot). A name with a trailing
// separator names a folder: when it names an existing file the result is
// ERROR_INVALID_NAME. With `allowWild`,
// '*' and '?' may appear (in the last component only, by the caller's use).
DWORD Resolve(std::u16string_view cePath, Resolved *out, bool allowWild = false);
// Looks `name` up in Linux folder `dir` without regard to case; empty when
// absent. Entries that are links leading out of the root (or nowhere) are
// not used: `*refused` tells that such an entry was what matched.
std::string MatchEntry(const std::string &dir, const std::string &name, bool *refused);
// True when the Linux path (a link or not) leads to somewhere inside the root.
bool InsideRoot(const std::string &linuxPath);

// Attributes of a stat result as the platform reports them.
DWORD AttributesOf(const struct stat &st);
FILETIME ToFileTime(const struct timespec &ts);

// One lock for the open-file table and the name operations that consult it.
// Recursive: a file object's destructor may run while it is held.
std::recursive_mutex &FsLock();

using FileId = std::pair<uint64_t, uint64_t>;  // device, inode

struct OpenEntry {
    struct Opener {
        uint64_t id;
        DWORD access;
        DWORD share;
    };
    std::vector<Opener> openers;
    int mappings = 0;  // mapping objects on the file: no truncation while > 0
};
// FsLock held.
std::map<FileId, OpenEntry> &OpenTable();
bool IsOpen(const FileId &id);
bool IsMapped(const FileId &id);

class FileObject : public kern::StreamObject {
public:
    FileObject(int fd, DWORD access, FileId id, uint64_t openerId);
    ~FileObject() override;
    kern::ObjectKind Kind() const override { return kern::ObjectKind::File; }

    BOOL Read(void *buf, DWORD len, DWORD *done) override;
    BOOL Write(const void *buf, DWORD len, DWORD *done) override;
    DWORD Seek(LONG distance, LONG *high, DWORD method) override;
    BOOL IoControl(DWORD code, void *in, DWORD inLen, void *out, DWORD outLen, DWORD *returned) override;
    DWORD Size(DWORD *high) override;
    BOOL SetEnd() override;
    BOOL Flush() override;

    int fd() const { return fd_; }
    DWORD access() const { return access_; }
    const FileId &id() const { return id_; }
    bool CanRead() const { return access_ & (GENERIC_READ | GENERIC_ALL); }
    bool CanWrite() const { return access_ & (GENERIC_WRITE | GENERIC_ALL); }

private:
    std::mutex mu_;  // position and each read or write
    int fd_;
    DWORD access_;
    FileId id_;
    uint64_t openerId_;
    uint64_t pos_ = 0;
};

// Opens a file as CreateFileW does, without making a handle. On failure
// returns null with `*err` set; on success `*existed` tells whether the file was there.
std::shared_ptr<FileObject> OpenFile(std::u16string_view cePath, DWORD access, DWORD share, DWORD disposition,
                                     DWORD attributes, DWORD *err, bool *existed);

// The device manager's open hook (null until installed).
using DeviceOpenHookFn = HANDLE (*)(LPCWSTR name, DWORD access, DWORD share);
DeviceOpenHookFn CurrentDeviceHook();

// Releases every view still mapped (shutdown).
void ReleaseAllViews();

}  // namespace ce::fs

// Stream objects: what ReadFile, WriteFile, SetFilePointer, GetFileSize,
// SetEndOfFile, FlushFileBuffers and DeviceIoControl act on. Files derive
// from it, and so do the handles the device manager gives out for stream
// devices ("COM1:"), so both answer the same calls.
//
// Each operation sets the thread's last error itself when it fails.
// Implementations must be safe to call from several threads on one object.
#pragma once

#include "ce/internal/object.h"
#include "ce/kernel.h"

namespace ce::kern {

class StreamObject : public Object {
public:
    ObjectKind Kind() const override { return ObjectKind::Device; }

    // `*done` receives the byte count (0 on failure).
    virtual BOOL Read(void *buf, DWORD len, DWORD *done) = 0;
    virtual BOOL Write(const void *buf, DWORD len, DWORD *done) = 0;
    // SetFilePointer semantics: `high` may be null (32-bit signed distance).
    // Returns the new position's low part or INVALID_SET_FILE_POINTER.
    virtual DWORD Seek(LONG distance, LONG *high, DWORD method) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0xFFFFFFFFu;
    }
    virtual BOOL IoControl(DWORD code, void *in, DWORD inLen, void *out, DWORD outLen, DWORD *returned) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // GetFileSize semantics: low part or INVALID_FILE_SIZE with the error set.
    virtual DWORD Size(DWORD *high) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0xFFFFFFFFu;
    }
    virtual BOOL SetEnd() {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    virtual BOOL Flush() { return TRUE; }
};

}  // namespace ce::kern

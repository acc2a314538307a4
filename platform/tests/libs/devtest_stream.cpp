// Test stream driver: see devtest_stream.h.
#include "devtest_stream.h"

#include <algorithm>
#include <cstring>

#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/power.h"
#include "ce/registry.h"

// Implements the driver's entry points over two heap objects whose addresses serve as the context
// values passed between calls. TST_Init wraps the test's control in a Dev, and TST_Open adds an
// Open for each handle. TST_Write appends to that handle's buffer and sets its wake event, while
// TST_Read takes from the buffer or waits on the event. TST_Close and IOCTL_PSL_NOTIFY raise
// closing and set the same event, so blocked reads leave; TST_Close frees the Open only once busy
// is back to 0.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Open;
struct Dev {
    // Borrowed from the test and not deleted here, so it must outlive the device.
    DevTestControl *ctl;
    // Guards opens.
    std::mutex lock;
    std::vector<Open *> opens;  // freed by Deinit when still open
};

struct Open {
    Dev *dev;
    HANDLE wake;          // set by Write and Close
    LONG busy = 0;        // calls inside Read
    // Goes from 0 to 1 and is not reset; like busy it is accessed through Interlocked calls, not
    // under lock.
    LONG closing = 0;
    std::vector<BYTE> data;
    std::mutex lock;
};

DevTestCall Call(const char *fn) {
    DevTestCall c;
    c.fn = fn;
    c.process = GetCurrentProcessId();
    return c;
}

}  // namespace

EXPORT DWORD_PTR TST_Init(LPCWSTR activeKey, LPCVOID busContext) {
    auto *ctl = static_cast<DevTestControl *>(const_cast<void *>(busContext));
    // The call log lives in the control, so without one the Init fails unrecorded.
    if (!ctl) return 0;
    DevTestCall c = Call("Init");
    std::u16string k(activeKey);
    c.text.assign(k.begin(), k.end());
    HKEY hk;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKey, 0, KEY_READ, &hk) == ERROR_SUCCESS) {
        WCHAR buf[32] = {};
        DWORD cb = sizeof(buf), type = 0;
        if (RegQueryValueExW(hk, u"Name", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &cb) == ERROR_SUCCESS)
            ctl->nameSeenByInit = buf;
        RegCloseKey(hk);
    }
    // Recorded before the failInit check, so a refused Init shows in the log too.
    ctl->Add(c);
    if (ctl->failInit) {
        SetLastError(ctl->failInitError);
        return 0;
    }
    auto *d = new Dev;
    d->ctl = ctl;
    return reinterpret_cast<DWORD_PTR>(d);
}

EXPORT BOOL TST_Deinit(DWORD_PTR ctx) {
    auto *d = reinterpret_cast<Dev *>(ctx);
    d->ctl->Add(Call("Deinit"));
    for (Open *o : d->opens) {
        CloseHandle(o->wake);
        delete o;
    }
    delete d;
    return TRUE;
}

EXPORT BOOL TST_PreDeinit(DWORD_PTR ctx) {
    reinterpret_cast<Dev *>(ctx)->ctl->Add(Call("PreDeinit"));
    return TRUE;
}

EXPORT DWORD_PTR TST_Open(DWORD_PTR ctx, DWORD access, DWORD share) {
    auto *d = reinterpret_cast<Dev *>(ctx);
    DevTestCall c = Call("Open");
    c.text = std::to_string(access) + " " + std::to_string(share);
    d->ctl->Add(c);
    // Open is already logged here and OpenDone follows the gate, so a test can act while an open
    // is in progress.
    if (d->ctl->openGate) {
        WaitForSingleObject(d->ctl->openGate, INFINITE);
        d->ctl->Add(Call("OpenDone"));
    }
    auto *o = new Open;
    o->dev = d;
    // Auto-reset: a set with nobody waiting is remembered, so a write that lands between Read's
    // buffer check and its wait is not lost.
    o->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::lock_guard lk(d->lock);
    d->opens.push_back(o);
    return reinterpret_cast<DWORD_PTR>(o);
}

EXPORT BOOL TST_PreClose(DWORD_PTR h) {
    reinterpret_cast<Open *>(h)->dev->ctl->Add(Call("PreClose"));
    return TRUE;
}

// Like the real drivers: ends the waits running on the handle, then waits
// for them to leave before it frees the handle.
EXPORT BOOL TST_Close(DWORD_PTR h) {
    auto *o = reinterpret_cast<Open *>(h);
    o->dev->ctl->Add(Call("Close"));
    // Must come before SetEvent; a read woken first could still see 0, find no data and wait
    // again.
    InterlockedExchange(&o->closing, 1);
    SetEvent(o->wake);
    while (InterlockedCompareExchange(&o->busy, 0, 0) != 0) Sleep(10);
    o->dev->ctl->Add(Call("CloseDone"));
    {
        // Takes the handle off the list so that Deinit does not free it a second time.
        std::lock_guard lk(o->dev->lock);
        auto &v = o->dev->opens;
        v.erase(std::find(v.begin(), v.end(), o));
    }
    CloseHandle(o->wake);
    delete o;
    return TRUE;
}

EXPORT DWORD TST_Read(DWORD_PTR h, LPVOID buf, DWORD len) {
    auto *o = reinterpret_cast<Open *>(h);
    InterlockedIncrement(&o->busy);
    o->dev->ctl->Add(Call("Read"));
    DWORD result = 0xFFFFFFFFu;
    for (;;) {
        {
            std::lock_guard lk(o->lock);
            // Data is checked before closing, so bytes already buffered are still delivered on a
            // closing handle.
            if (!o->data.empty()) {
                // Takes at most len and keeps the rest: with 10 bytes buffered and len 4 it
                // returns 4 and leaves 6.
                DWORD n = static_cast<DWORD>(std::min<size_t>(len, o->data.size()));
                std::memcpy(buf, o->data.data(), n);
                o->data.erase(o->data.begin(), o->data.begin() + n);
                result = n;
                break;
            }
        }
        if (InterlockedCompareExchange(&o->closing, 0, 0)) {
            SetLastError(ERROR_OPERATION_ABORTED);
            break;
        }
        // May wake with nothing to read, when an earlier read took the data without waiting and
        // left the event set; the loop then waits again with a fresh 10 s.
        if (WaitForSingleObject(o->wake, 10000) != WAIT_OBJECT_0) {
            SetLastError(ERROR_TIMEOUT);
            break;
        }
    }
    o->dev->ctl->Add(Call("ReadDone"));
    // Last use of the handle: once busy reaches 0, TST_Close may free it. ReadDone is therefore
    // logged before CloseDone.
    InterlockedDecrement(&o->busy);
    return result;
}

EXPORT DWORD TST_Write(DWORD_PTR h, LPCVOID buf, DWORD len) {
    auto *o = reinterpret_cast<Open *>(h);
    DevTestCall c = Call("Write");
    c.in.assign(static_cast<const BYTE *>(buf), static_cast<const BYTE *>(buf) + len);
    o->dev->ctl->Add(c);
    {
        std::lock_guard lk(o->lock);
        o->data.insert(o->data.end(), c.in.begin(), c.in.end());
    }
    SetEvent(o->wake);
    return len;
}

EXPORT DWORD TST_Seek(DWORD_PTR h, LONG amount, WORD type) {
    auto *o = reinterpret_cast<Open *>(h);
    DevTestCall c = Call("Seek");
    c.text = std::to_string(amount) + " " + std::to_string(type);
    o->dev->ctl->Add(c);
    return static_cast<DWORD>(amount);
}

EXPORT BOOL TST_IOControl(DWORD_PTR h, DWORD code, PBYTE in, DWORD inLen, PBYTE out, DWORD outLen,
                          PDWORD returned) {
    auto *o = reinterpret_cast<Open *>(h);
    DevTestCall c = Call("IOControl");
    c.code = code;
    c.inLen = inLen;
    c.outLen = outLen;
    c.hasReturned = returned != nullptr;
    if (in && inLen) c.in.assign(in, in + inLen);
    // The requested power state arrives in the output buffer, so its first byte is what gets
    // recorded.
    if (code == IOCTL_POWER_SET && out && outLen >= 1) c.text = std::to_string(out[0]);
    o->dev->ctl->Add(c);
    if (code == IOCTL_POWER_CAPABILITIES && out && outLen >= sizeof(POWER_CAPABILITIES)) {
        std::memset(out, 0, sizeof(POWER_CAPABILITIES));
        out[0] = o->dev->ctl->deviceDx;
        if (returned) *returned = sizeof(POWER_CAPABILITIES);
        return TRUE;
    }
    if (code == IOCTL_PSL_NOTIFY) {
        // The handle's process is ending: reads blocked in the driver end now.
        InterlockedExchange(&o->closing, 1);
        SetEvent(o->wake);
        return TRUE;
    }
    // Returns before the fill below, which would overwrite the state in the output buffer.
    if (code == IOCTL_POWER_SET) return TRUE;
    // The cast wraps at a byte: index 95 gives 0xFF and index 96 gives 0x00.
    for (DWORD i = 0; out && i < outLen; ++i) out[i] = static_cast<BYTE>(0xA0 + i);
    if (returned) *returned = outLen;
    return TRUE;
}

EXPORT void TST_PowerUp(DWORD_PTR ctx) { reinterpret_cast<Dev *>(ctx)->ctl->Add(Call("PowerUp")); }
EXPORT void TST_PowerDown(DWORD_PTR ctx) { reinterpret_cast<Dev *>(ctx)->ctl->Add(Call("PowerDown")); }

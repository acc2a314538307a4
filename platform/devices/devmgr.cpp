// Device manager: activation of stream drivers from the registry, the device
// names they publish, and the handles programs open on them.
#include <algorithm>
#include <cstring>

#include "ce/device_control.h"
#include "ce/files.h"
#include "ce/internal/modules.h"
#include "ce/kernel.h"
#include "ce/loader.h"
#include "ce/platform.h"
#include "ce/registry.h"
#include "devices_internal.h"

namespace ce::devices::detail {

namespace {

constexpr GUID kStreamClass = DEVCLASS_STREAM_GUID;
constexpr GUID kPmGenericClass = PMCLASS_GENERIC_DEVICE_GUID;
const char16_t kActiveRoot[] = u"Drivers\\Active";

// The bookkeeping shared by activation, opening and process exit. The flags and counters inside a
// Device are guarded by the kernel lock instead; code here that needs both takes them one after
// the other, except where Announce brings its own lock.
struct State {
    std::mutex lock;  // short sections only; never held across driver calls
    std::vector<std::shared_ptr<Device>> devices;  // activation order, pending ones included
    std::vector<std::weak_ptr<DeviceHandle>> handles;
    std::vector<DWORD> activeNumbers;
    uint32_t nextHandle = 1;
};

// Allocated once and never freed, so it stays usable while other static objects are being
// destroyed.
State &S() {
    static auto *s = new State;
    return *s;
}

// Digits are inserted at the front, lowest first. The do-while gives "0" for zero, and minDigits
// pads with zeros: 7 with minDigits 2 becomes "07".
std::u16string Decimal(DWORD v, int minDigits = 1) {
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
        v /= 10;
    } while (v);
    while (static_cast<int>(s.size()) < minDigits) s.insert(s.begin(), u'0');
    return s;
}

// Asks for the type and size first, then reads the data. Returns false for a missing value or one
// that is not a string type.
bool ReadString(HKEY k, const char16_t *name, std::u16string *out) {
    DWORD type = 0, cb = 0;
    if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return false;
    // cb is in bytes. The two extra units leave room for an odd size: 5 bytes give 2 + 2 units,
    // which is 8 bytes.
    std::vector<char16_t> buf(cb / 2 + 2, 0);
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &cb) != ERROR_SUCCESS)
        return false;
    // The stored size may include terminators, and these are stripped so that names compare and
    // join cleanly. REG_MULTI_SZ keeps its nulls because ParseClasses splits on them.
    out->assign(buf.data(), cb / 2);
    while (!out->empty() && out->back() == 0 && type != REG_MULTI_SZ) out->pop_back();
    return true;
}

// On failure `*out` is left untouched, so the caller's default stands.
bool ReadDword(HKEY k, const char16_t *name, DWORD *out) {
    DWORD type = 0, v = 0, cb = sizeof(v);
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &cb) != ERROR_SUCCESS ||
        type != REG_DWORD || cb != sizeof(v))
        return false;
    *out = v;
    return true;
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (a "=name" after it is ignored).
bool ParseGuid(std::u16string_view s, GUID *g) {
    // The opening brace is optional, and parsing stops after the last digit, so a closing brace is
    // neither required nor checked.
    if (!s.empty() && s[0] == u'{') s.remove_prefix(1);
    const int groups[5] = {8, 4, 4, 4, 12};
    uint64_t vals[5] = {};
    size_t pos = 0;
    for (int gi = 0; gi < 5; ++gi) {
        for (int i = 0; i < groups[gi]; ++i, ++pos) {
            if (pos >= s.size()) return false;
            int d = HexDigit(s[pos]);
            if (d < 0) return false;
            // Each digit shifts the group left by four bits. The longest group has 12 digits, or
            // 48 bits, and so fits in 64.
            vals[gi] = vals[gi] << 4 | static_cast<uint64_t>(d);
        }
        if (gi < 4) {
            if (pos >= s.size() || s[pos] != u'-') return false;
            ++pos;
        }
    }
    g->Data1 = static_cast<DWORD>(vals[0]);
    g->Data2 = static_cast<WORD>(vals[1]);
    g->Data3 = static_cast<WORD>(vals[2]);
    // Data4 is a byte array in text order: the fourth group fills the first two bytes, high byte
    // first, and the last group fills the other six. For i = 0 the shift is 40, for i = 5 it is 0.
    g->Data4[0] = static_cast<BYTE>(vals[3] >> 8);
    g->Data4[1] = static_cast<BYTE>(vals[3]);
    for (int i = 0; i < 6; ++i) g->Data4[2 + i] = static_cast<BYTE>(vals[4] >> (8 * (5 - i)));
    return true;
}

// IClass: one GUID string or a list of them.
std::vector<GUID> ParseClasses(const std::u16string &v) {
    // Pieces are separated by nulls. Empty pieces and text that does not parse as a GUID are
    // skipped without failing the whole value, so the result may be empty.
    std::vector<GUID> out;
    size_t start = 0;
    while (start < v.size()) {
        size_t end = v.find(u'\0', start);
        if (end == std::u16string::npos) end = v.size();
        GUID g;
        if (end > start && ParseGuid(std::u16string_view(v).substr(start, end - start), &g)) out.push_back(g);
        start = end + 1;
    }
    return out;
}

// Looks up a driver export by its prefixed name: prefix "COM" and suffix "Read" give "COM_Read".
// The result is null when the library does not export it, which is how optional entry points are
// recognised later.
template <class F>
F Entry(HMODULE lib, const std::u16string &prefix, const char16_t *suffix) {
    std::u16string n = prefix + u"_" + suffix;
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddressW(lib, n.c_str())));
}

// Also finds devices whose Init has not returned yet, as FindByName does, so callers must check
// `active` before using the result.
std::shared_ptr<Device> FindByHandle(HANDLE h) {
    std::lock_guard lk(S().lock);
    for (auto &d : S().devices)
        if (d->handle == h) return d;
    return nullptr;
}

std::shared_ptr<Device> FindByName(std::u16string_view name) {
    std::lock_guard lk(S().lock);
    for (auto &d : S().devices)
        if (fs::EqualNoCase(d->name, name)) return d;
    return nullptr;
}

void Forget(const std::shared_ptr<Device> &dev) {
    std::lock_guard lk(S().lock);
    auto &v = S().devices;
    v.erase(std::remove(v.begin(), v.end(), dev), v.end());
}

// The registry key goes before the number is released. In the other order a new activation could
// take the number and have its fresh key deleted here.
void DeleteActiveKey(const std::shared_ptr<Device> &dev, DWORD number) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, dev->activeKey.c_str());
    std::lock_guard lk(S().lock);
    auto &n = S().activeNumbers;
    n.erase(std::remove(n.begin(), n.end(), number), n.end());
}

// Recovers the number from the last path component, so "Drivers\Active\07" gives 7. It relies on
// activeKey ending in the decimal digits that activation wrote.
DWORD ActiveNumberOf(const Device &d) {
    DWORD v = 0;
    for (size_t i = d.activeKey.rfind(u'\\') + 1; i < d.activeKey.size(); ++i) v = v * 10 + (d.activeKey[i] - u'0');
    return v;
}

// Installed as the file layer's device open hook. A name that is unknown, still in Init or already
// deactivated gives ERROR_FILE_NOT_FOUND; otherwise the driver's Open runs and the result goes
// into the calling process's handle table.
HANDLE OpenHook(LPCWSTR name, DWORD access, DWORD share) {
    std::u16string_view n(name);
    auto dev = FindByName(n);
    bool usable = false;
    if (dev) {
        std::lock_guard lk(kern::KernelLock());
        usable = dev->active;
    }
    if (!usable) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD owner = GetCurrentProcessId();
    auto h = OpenInternal(dev, access, share);
    if (!h) return INVALID_HANDLE_VALUE;
    HANDLE handle = kern::InsertHandleFor(owner, h);
    if (!handle) {
        // The driver's Open has already succeeded, so it must be balanced by a close. The
        // insertion error is saved first and restored afterwards, as Release can run driver code.
        DWORD err = GetLastError();
        h->Release();
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard lk(S().lock);
    auto &hs = S().handles;
    // Entries are weak and do not keep a handle alive. Expired ones are swept on each successful
    // open, which keeps the list from growing without limit.
    hs.erase(std::remove_if(hs.begin(), hs.end(), [](auto &w) { return w.expired(); }), hs.end());
    hs.push_back(h);
    return handle;
}

// Process end: every device handle the process still holds hears of it
// before the kernel closes it.
void OnProcessExit(DWORD pid) {
    // Strong references are collected under the lock and the drivers are called after it is
    // dropped, because State::lock must not be held across driver calls.
    std::vector<std::shared_ptr<DeviceHandle>> mine;
    {
        std::lock_guard lk(S().lock);
        for (auto &w : S().handles)
            if (auto h = w.lock(); h && h->Owner() == pid) mine.push_back(h);
    }
    for (auto &h : mine) {
        DEVICE_PSL_NOTIFY rec{};
        rec.dwSize = sizeof(rec);
        rec.dwFlags = DLL_PROCESS_EXITING;
        // The record carries the process id in hProc.
        rec.hProc = pid;
        rec.hThread = GetCurrentThreadId();
        DWORD saved = GetLastError();
        // The result is ignored: a driver without IOControl, or a device already deactivated,
        // simply fails the call. Restoring the last error hides that from the exiting thread.
        h->IoControl(IOCTL_PSL_NOTIFY, &rec, sizeof(rec), nullptr, 0, nullptr);
        SetLastError(saved);
    }
}

void DeactivateAll() {
    std::vector<std::shared_ptr<Device>> devs = ActiveDevices();
    // Reverse activation order, so a driver that came up later is stopped before the ones it may
    // depend on.
    for (auto it = devs.rbegin(); it != devs.rend(); ++it) DeactivateDevice((*it)->handle);
    std::lock_guard lk(S().lock);
    S().handles.clear();
}

void OnBoot() {
    // OnShutdown does not remove the exit hook, so this flag keeps a second boot in the same
    // process from adding it again.
    static bool exitHookAdded = false;
    if (!exitHookAdded) {
        exitHookAdded = true;
        AddProcessExitHook(OnProcessExit);
    }
    fs::SetDeviceOpenHook(OpenHook);
    // Active keys describe this boot's devices only.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kActiveRoot);
    PowerOnBoot();
    NotifyOnBoot();
    AdaptersOnBoot();
}

void OnShutdown() {
    DeactivateAll();
    fs::SetDeviceOpenHook(nullptr);
}

// Order 60 comes ahead of the 95 used for loading the built-in drivers, so stale active keys are
// gone and the open hook is set before those are activated.
kern::BootHookRegistrar g_registrar{{60, OnBoot, OnShutdown}};

}  // namespace

// Waking up does not grant the gate: several waiters may wake from one Release, so each loops and
// tests `busy_` again under the lock. The gate is not recursive; a holder that acquires it again
// waits for its own Release.
void KernelGate::Acquire() {
    for (;;) {
        {
            std::lock_guard lk(kern::KernelLock());
            if (!busy_) {
                busy_ = true;
                return;
            }
        }
        kern::WaitObject(this, INFINITE);
    }
}

// The flag is cleared and the waiters are told under one hold of the kernel lock, so a waiter
// cannot see the signal while `busy_` is still set.
void KernelGate::Release() {
    std::lock_guard lk(kern::KernelLock());
    busy_ = false;
    kern::Signalled(this);
}

// Runs when the last reference goes, open handles included, so driver code stays loaded while a
// DeviceHandle can still reach it. A failed activation frees the library itself and nulls `lib`.
Device::~Device() {
    if (lib) FreeLibrary(lib);
}

// Fails both for a handle that was already released and for a device that has been deactivated.
bool DeviceHandle::Usable() {
    std::lock_guard lk(kern::KernelLock());
    if (dev_->active && !closed_) return true;
    SetLastError(ERROR_INVALID_HANDLE_STATE);
    return false;
}

BOOL DeviceHandle::Read(void *buf, DWORD len, DWORD *done) {
    // Cleared before any check, so each failure path reports zero bytes.
    if (done) *done = 0;
    if (!Usable()) return FALSE;
    if (!dev_->fn.Read) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    DWORD r;
    {
        kern::DriverCall call;
        kern::KernelModeScope km;
        r = dev_->fn.Read(open_, buf, len);
    }
    // The driver signals failure with 0xFFFFFFFF, and the last error is left as the driver set it.
    // Any other value is the byte count, zero included.
    if (r == 0xFFFFFFFFu) return FALSE;
    if (done) *done = r;
    return TRUE;
}

BOOL DeviceHandle::Write(const void *buf, DWORD len, DWORD *done) {
    if (done) *done = 0;
    if (!Usable()) return FALSE;
    if (!dev_->fn.Write) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    DWORD r;
    {
        kern::DriverCall call;
        kern::KernelModeScope km;
        r = dev_->fn.Write(open_, buf, len);
    }
    // Same convention as Read: 0xFFFFFFFF is failure, anything else is the number of bytes
    // written.
    if (r == 0xFFFFFFFFu) return FALSE;
    if (done) *done = r;
    return TRUE;
}

DWORD DeviceHandle::Seek(LONG distance, LONG *high, DWORD method) {
    if (!Usable()) return 0xFFFFFFFFu;
    if (!dev_->fn.Seek) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0xFFFFFFFFu;
    }
    DWORD r;
    {
        kern::DriverCall call;
        kern::KernelModeScope km;
        r = dev_->fn.Seek(open_, distance, static_cast<WORD>(method));
    }
    // The driver returns a 32-bit position, so the high half is zero on success. On failure
    // `*high` is left alone.
    if (r != 0xFFFFFFFFu && high) *high = 0;
    return r;
}

BOOL DeviceHandle::IoControl(DWORD code, void *in, DWORD inLen, void *out, DWORD outLen, DWORD *returned) {
    if (!Usable()) return FALSE;
    if (!dev_->fn.IOControl) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    BOOL ok;
    {
        kern::DriverCall call;
        kern::KernelModeScope km;
        // Buffers and the driver's result pass through unchanged. `returned` may be null, as it is
        // for the process exit notice.
        ok = dev_->fn.IOControl(open_, code, static_cast<PBYTE>(in), inLen, static_cast<PBYTE>(out), outLen,
                                returned);
    }
    return ok;
}

// May be called more than once, for instance by a failed open and by the last handle closing.
// `closed_` is tested and set under the kernel lock, so one caller at most reaches the driver.
void DeviceHandle::Release() {
    kern::DriverCall call;  // outlives the closing count: a thread stops only after it is dropped
    {
        std::lock_guard lk(kern::KernelLock());
        if (closed_) return;
        closed_ = true;
        if (dev_->openHandles) --dev_->openHandles;
        // After deactivation the driver has freed its open contexts itself.
        if (!dev_->active) return;
        // Counted in the same locked section that checked `active`. DeactivateDevice clears
        // `active` under this lock, so either it sees the count and waits, or this call sees the
        // device inactive and stays out of the driver.
        ++dev_->closing;
    }
    {
        kern::KernelModeScope km;
        DWORD saved = GetLastError();
        if (dev_->fn.PreClose) dev_->fn.PreClose(open_);
        if (dev_->fn.Close) dev_->fn.Close(open_);
        SetLastError(saved);
    }
    std::lock_guard lk(kern::KernelLock());
    // Waiters are told only when both counts are zero, the same condition Device::IsSignalledFor
    // tests.
    if (--dev_->closing == 0 && dev_->opening == 0) kern::Signalled(dev_.get());
}

// Copies the list under one lock and filters it under the other, so the two are not nested. The
// result is a snapshot: a device in it may be deactivated before the caller uses it.
std::vector<std::shared_ptr<Device>> ActiveDevices() {
    std::vector<std::shared_ptr<Device>> out;
    {
        std::lock_guard lk(S().lock);
        out = S().devices;
    }
    std::lock_guard lk(kern::KernelLock());
    out.erase(std::remove_if(out.begin(), out.end(), [](auto &d) { return !d->active; }), out.end());
    return out;
}

std::shared_ptr<DeviceHandle> OpenInternal(const std::shared_ptr<Device> &dev, DWORD access, DWORD share) {
    if (!dev->fn.Open) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    // The Open counts as a call inside the driver: a deactivation that starts
    // meanwhile waits for it before Deinit frees the device context.
    kern::DriverCall call;
    {
        std::lock_guard lk(kern::KernelLock());
        if (!dev->active) {
            SetLastError(ERROR_DEVICE_REMOVED);
            return nullptr;
        }
        ++dev->opening;
    }
    DWORD_PTR ctx;
    DWORD err;
    {
        kern::KernelModeScope km;
        // Cleared so that a driver which returns no context without setting an error can be
        // recognised; that case becomes ERROR_GEN_FAILURE below.
        SetLastError(ERROR_SUCCESS);
        ctx = dev->fn.Open(dev->context, access, share);
        err = GetLastError();
    }
    bool gone;
    {
        std::lock_guard lk(kern::KernelLock());
        // The count is dropped whether or not Open succeeded, otherwise a deactivation would wait
        // forever. `gone` is read under the same lock, so it tells whether deactivation began
        // before this Open was finished.
        if (--dev->opening == 0 && dev->closing == 0) kern::Signalled(dev.get());
        if (ctx) ++dev->openHandles;
        gone = !dev->active;
    }
    if (!ctx) {
        SetLastError(err == ERROR_SUCCESS ? ERROR_GEN_FAILURE : err);
        return nullptr;
    }
    auto h = std::make_shared<DeviceHandle>(dev, ctx, GetCurrentProcessId());
    if (gone) {
        // Deactivated while it opened: the driver's Deinit, which waited
        // for this Open, drops the open context.
        h->Release();
        SetLastError(ERROR_DEVICE_REMOVED);
        return nullptr;
    }
    return h;
}

}  // namespace ce::devices::detail

using namespace ce;
using namespace ce::devices::detail;

namespace ce::devices {

// Only `openHandles` needs the kernel lock here. The other copied fields are filled in before a
// device becomes active and are not changed afterwards.
std::vector<DeviceInfo> ListDevices() {
    std::vector<DeviceInfo> out;
    for (auto &d : ActiveDevices()) {
        DeviceInfo i;
        i.name = d->name;
        i.prefix = d->prefix;
        i.index = d->index;
        i.key = d->key;
        i.activeKey = d->activeKey;
        i.dll = d->dll;
        i.handle = d->handle;
        {
            std::lock_guard lk(kern::KernelLock());
            i.openHandles = d->openHandles;
        }
        out.push_back(std::move(i));
    }
    return out;
}

}  // namespace ce::devices

extern "C" {

// Activation runs in a fixed order: read the driver's key, reserve the name and numbers, load the
// library, write the active key, call Init, then mark the device active and announce it. A failure
// after the reservation goes through `fail`, which undoes the steps already taken. On success the
// returned handle is the one DeactivateDevice takes.
CE_API HANDLE ActivateDeviceEx(LPCWSTR lpszDevKey, const REGINI *lpRegEnts, DWORD cRegEnts, LPVOID lpvParam) {
    if (!lpszDevKey || !*lpszDevKey || (cRegEnts && !lpRegEnts)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto dev = std::make_shared<Device>();
    dev->key = lpszDevKey;
    bool haveIndex = false;
    {
        HKEY k;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, lpszDevKey, 0, KEY_READ, &k) != ERROR_SUCCESS) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        // Dll and Prefix are both required. Index is optional, and its absence asks for automatic
        // numbering below.
        bool ok = ReadString(k, u"Dll", &dev->dll) && ReadString(k, u"Prefix", &dev->prefix);
        haveIndex = ReadDword(k, u"Index", &dev->index);
        std::u16string iclass;
        // Goes in first so that each device is announced as a stream device even without an IClass
        // value. A class repeated in IClass is added once.
        dev->classes.push_back(kStreamClass);
        if (ReadString(k, u"IClass", &iclass))
            for (auto &g : ParseClasses(iclass)) {
                if (IsEqualGUID(g, kPmGenericClass)) dev->powerManaged = true;
                bool dup = false;
                for (auto &c : dev->classes) dup = dup || IsEqualGUID(c, g);
                if (!dup) dev->classes.push_back(g);
            }
        RegCloseKey(k);
        // Only ASCII letters are accepted, since the prefix becomes part of both the device name
        // and the export names.
        bool prefixOk = !dev->prefix.empty();
        for (char16_t c : dev->prefix)
            prefixOk = prefixOk && ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'));
        if (!ok || !prefixOk || dev->dll.empty()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }

    // Reserve the name, the active key number and the handle.
    DWORD activeNumber = 0;
    {
        std::lock_guard lk(S().lock);
        // Must be called with State::lock held. Pending devices count as taken, so two activations
        // running at once cannot end up with the same name.
        auto taken = [&](DWORD idx) {
            std::u16string n = dev->prefix + Decimal(idx) + u":";
            for (auto &d : S().devices)
                if (fs::EqualNoCase(d->name, n)) return true;
            return false;
        };
        if (!haveIndex) {
            // Zero is tried last: with COM1: and COM2: in use the next device is COM3:, and COM0:
            // comes only after COM9:. An Index from the registry is not limited to one digit; 12
            // gives COM12:.
            const DWORD order[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
            bool found = false;
            for (DWORD i : order)
                if (!taken(i)) {
                    dev->index = i;
                    found = true;
                    break;
                }
            if (!found) {
                SetLastError(ERROR_ALREADY_EXISTS);
                return nullptr;
            }
        } else if (taken(dev->index)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return nullptr;
        }
        dev->name = dev->prefix + Decimal(dev->index) + u":";
        auto &nums = S().activeNumbers;
        // Picks the lowest free number: with 1, 2 and 4 in use it stops at 3, and the active key
        // ends in "03".
        for (activeNumber = 1; std::find(nums.begin(), nums.end(), activeNumber) != nums.end(); ++activeNumber) {
        }
        nums.push_back(activeNumber);
        dev->activeKey = std::u16string(kActiveRoot) + u"\\" + Decimal(activeNumber, 2);
        // Device handles stay below the kernel's handle range.
        dev->handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x00800000u + 4u * S().nextHandle++));
        // From here the name is reserved, but the device is still pending, so opens do not find it
        // usable until Init has succeeded.
        S().devices.push_back(dev);
    }

    // Undoes a reservation. `keyMade` says whether the active key exists: if so it is deleted
    // along with the number, otherwise only the number is released. `lib` is nulled so that the
    // destructor does not free the library a second time.
    auto fail = [&](DWORD err, bool keyMade) -> HANDLE {
        if (keyMade)
            DeleteActiveKey(dev, activeNumber);
        else {
            std::lock_guard lk(S().lock);
            auto &n = S().activeNumbers;
            n.erase(std::remove(n.begin(), n.end(), activeNumber), n.end());
        }
        Forget(dev);
        if (dev->lib) {
            FreeLibrary(dev->lib);
            dev->lib = nullptr;
        }
        SetLastError(err);
        return nullptr;
    };

    dev->lib = LoadLibraryW(dev->dll.c_str());
    if (!dev->lib) return fail(GetLastError() ? GetLastError() : ERROR_MOD_NOT_FOUND, false);
    auto &fn = dev->fn;
    fn.Init = Entry<PFN_STREAM_INIT>(dev->lib, dev->prefix, u"Init");
    fn.Deinit = Entry<PFN_STREAM_DEINIT>(dev->lib, dev->prefix, u"Deinit");
    fn.PreDeinit = Entry<PFN_STREAM_PREDEINIT>(dev->lib, dev->prefix, u"PreDeinit");
    fn.Open = Entry<PFN_STREAM_OPEN>(dev->lib, dev->prefix, u"Open");
    fn.Close = Entry<PFN_STREAM_CLOSE>(dev->lib, dev->prefix, u"Close");
    fn.PreClose = Entry<PFN_STREAM_PRECLOSE>(dev->lib, dev->prefix, u"PreClose");
    fn.Read = Entry<PFN_STREAM_READ>(dev->lib, dev->prefix, u"Read");
    fn.Write = Entry<PFN_STREAM_WRITE>(dev->lib, dev->prefix, u"Write");
    fn.Seek = Entry<PFN_STREAM_SEEK>(dev->lib, dev->prefix, u"Seek");
    fn.IOControl = Entry<PFN_STREAM_IOCONTROL>(dev->lib, dev->prefix, u"IOControl");
    fn.PowerUp = Entry<PFN_STREAM_POWER>(dev->lib, dev->prefix, u"PowerUp");
    fn.PowerDown = Entry<PFN_STREAM_POWER>(dev->lib, dev->prefix, u"PowerDown");
    // Init and Deinit are mandatory, which is why Deinit is later called without a null check. The
    // others may be missing and are tested at the point of use.
    if (!fn.Init || !fn.Deinit) return fail(ERROR_PROC_NOT_FOUND, false);

    // The active key: where the driver's Init finds its settings.
    {
        HKEY ak;
        DWORD disp = 0;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, dev->activeKey.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &ak, &disp) != ERROR_SUCCESS)
            return fail(ERROR_GEN_FAILURE, false);
        // Sizes are in bytes and include the terminator: "COM1:" is 5 characters and is stored as
        // 12 bytes.
        auto setSz = [&](const char16_t *n, const std::u16string &v) {
            RegSetValueExW(ak, n, 0, REG_SZ, reinterpret_cast<const BYTE *>(v.c_str()),
                           static_cast<DWORD>((v.size() + 1) * sizeof(char16_t)));
        };
        setSz(u"Key", dev->key);
        setSz(u"Name", dev->name);
        DWORD hnd = static_cast<DWORD>(reinterpret_cast<uintptr_t>(dev->handle));
        RegSetValueExW(ak, u"Hnd", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&hnd), sizeof(hnd));
        // The caller's entries are written last, so one named Key, Name or Hnd replaces the value
        // set above. Entries without a name are skipped.
        for (DWORD i = 0; i < cRegEnts; ++i)
            if (lpRegEnts[i].lpszVal)
                RegSetValueExW(ak, lpRegEnts[i].lpszVal, 0, lpRegEnts[i].dwType, lpRegEnts[i].pData,
                               lpRegEnts[i].dwLen);
        RegCloseKey(ak);
    }

    DWORD_PTR ctx;
    {
        kern::KernelModeScope km;
        SetLastError(ERROR_SUCCESS);
        // Init receives the path of the active key, not of the driver's own key; the latter can be
        // read from its "Key" value.
        ctx = fn.Init(dev->activeKey.c_str(), lpvParam);
    }
    if (!ctx) {
        DWORD err = GetLastError();
        return fail(err ? err : ERROR_GEN_FAILURE, true);
    }
    // Stored before `active` is set, because OpenInternal passes the context to the driver as soon
    // as it sees the device active.
    dev->context = ctx;
    Announce(dev->classes, dev->name, true, [&] {
        std::lock_guard lk(kern::KernelLock());
        dev->pending = false;
        dev->active = true;
        return true;
    });
    SetLastError(ERROR_SUCCESS);
    return dev->handle;
}

CE_API BOOL DeactivateDevice(HANDLE hDevice) {
    // The lookup alone does not decide: `mine` becomes true only for the caller that switches
    // `active` off. A second or concurrent call, or one for a device still in Init, gets
    // ERROR_INVALID_HANDLE and announces nothing.
    auto dev = FindByHandle(hDevice);
    bool mine = false;
    if (dev)
        Announce(dev->classes, dev->name, false, [&] {
            std::lock_guard lk(kern::KernelLock());
            if (dev->active) {
                dev->active = false;  // later calls on its handles fail, its name is gone for opens
                mine = true;
            }
            return mine;
        });
    if (!mine) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Opens and Closes already inside the driver finish before Deinit.
    kern::WaitObject(dev.get(), INFINITE);
    {
        kern::KernelModeScope km;
        DWORD saved = GetLastError();
        // PreDeinit, where the driver has one, comes before Deinit. The caller's last error is
        // kept across both.
        if (dev->fn.PreDeinit) dev->fn.PreDeinit(dev->context);
        dev->fn.Deinit(dev->context);
        SetLastError(saved);
    }
    // Done after Deinit, so the active key is still readable while the driver shuts down and the
    // device name cannot be reused before then. The library is not freed here; that waits for the
    // last reference to the Device.
    DeleteActiveKey(dev, ActiveNumberOf(*dev));
    Forget(dev);
    return TRUE;
}

}  // extern "C"

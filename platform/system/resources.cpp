// Version records and string tables declared by the system's modules.
#include "ce/resources.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "ce/internal/modules.h"
#include "ce/kernel.h"
#include "ce/memory.h"
#include "system_internal.h"

namespace {

using ce::system::detail::FileNamePart;

// VS_VERSIONINFO root: wLength, wValueLength, wType, "VS_VERSION_INFO\0",
// padding to a 4-byte boundary, then the VS_FIXEDFILEINFO value.
constexpr char16_t kRootKey[] = u"VS_VERSION_INFO";
// The key follows three 16-bit header words, so it starts at byte 6, and its 16 code units
// including the terminator end at byte 38.
constexpr size_t kKeyOffset = 6;
constexpr size_t kValueOffset = 40;  // 6 + 32 bytes of key, rounded up to 4
constexpr size_t kFixedSize = 13 * 4;
// 40 + 52 = 92 bytes, the one size that the size query reports, the copy demands and the header
// records.
constexpr size_t kBlockSize = kValueOffset + kFixedSize;

// Folds one code unit at a time. Registration and lookup must both go through here, or keys
// differing only in case would stop matching.
std::u16string Fold(std::u16string_view s) {
    std::u16string r(s);
    for (auto &c : r) c = ce::fs::FoldCase(c);
    return r;
}

// One mutex guards every container here. Entries in texts are never removed, so a text pointer
// stays usable after the lock is released.
struct ResState {
    std::mutex lock;
    std::map<std::u16string, ce::system::VersionInfo> versions;  // folded path or file name
    // String tables; texts are kept for the life of the process because
    // LoadStringW hands out their addresses.
    std::deque<std::u16string> texts;
    // The pointers refer to elements of texts; a deque's push_back leaves references to existing
    // elements valid, which a vector would not guarantee.
    std::map<HINSTANCE, std::map<UINT, const std::u16string *>> byHandle;
    std::map<std::u16string, std::map<UINT, const std::u16string *>> byName;  // folded file name
};

// Allocated once and never freed, so strings already handed out survive static destruction at
// exit.
ResState &R() {
    static ResState *s = new ResState;
    return *s;
}

// Copies the record while holding the lock, so callers can use it after a concurrent unregister.
// On failure *out is left untouched.
bool FindVersion(LPCWSTR file, ce::system::VersionInfo *out) {
    if (!file) return false;
    ResState &r = R();
    std::lock_guard<std::mutex> g(r.lock);
    std::u16string path(file);
    for (auto &c : path)
        if (c == u'/') c = u'\\';
    auto it = r.versions.find(Fold(path));
    // A record for the exact path wins over one registered under the bare file name.
    if (it == r.versions.end()) it = r.versions.find(Fold(FileNamePart(path)));
    if (it == r.versions.end()) return false;
    *out = it->second;
    return true;
}

// Writes the low byte first whatever the host order or alignment: 0x1234 becomes 34 12.
void Put16(BYTE *p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}

void Put32(BYTE *p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

WORD Get16(const BYTE *p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

// The caller must supply at least kBlockSize bytes. Clearing them first also zeroes the two
// padding bytes at 38 and 39.
void WriteBlock(const ce::system::VersionInfo &v, BYTE *out) {
    std::memset(out, 0, kBlockSize);
    Put16(out, kBlockSize);
    Put16(out + 2, kFixedSize);
    Put16(out + 4, 0);  // binary value
    for (size_t i = 0; i < sizeof kRootKey / sizeof kRootKey[0]; ++i) Put16(out + kKeyOffset + 2 * i, kRootKey[i]);
    const WORD *pv = v.productVersion;
    // A product version of all zeros counts as unset and takes the file version instead.
    if (!pv[0] && !pv[1] && !pv[2] && !pv[3]) pv = v.fileVersion;
    const DWORD fields[13] = {
        VS_FFI_SIGNATURE,
        VS_FFI_STRUCVERSION,
        static_cast<DWORD>(v.fileVersion[0]) << 16 | v.fileVersion[1],
        static_cast<DWORD>(v.fileVersion[2]) << 16 | v.fileVersion[3],
        static_cast<DWORD>(pv[0]) << 16 | pv[1],
        static_cast<DWORD>(pv[2]) << 16 | pv[3],
        VS_FFI_FILEFLAGSMASK,
        v.fileFlags,
        v.fileOS,
        v.fileType,
        v.fileSubtype,
        v.fileDateMS,
        v.fileDateLS,
    };
    for (size_t i = 0; i < 13; ++i) Put32(out + kValueOffset + 4 * i, fields[i]);
}

// Tries the table registered for the handle, then the one for the module's file name. An id absent
// from the first table still falls through to the second. The lock is dropped in between, so
// ModuleCePath runs without it.
const std::u16string *FindString(HINSTANCE h, UINT id) {
    ResState &r = R();
    {
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.byHandle.find(h ? h : ce::system::detail::ProcessModule());
        if (it != r.byHandle.end()) {
            auto s = it->second.find(id);
            if (s != it->second.end()) return s->second;
        }
    }
    std::u16string path;
    if (!ce::system::detail::ModuleCePath(h, &path)) return nullptr;
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.byName.find(Fold(FileNamePart(path)));
    if (it == r.byName.end()) return nullptr;
    auto s = it->second.find(id);
    return s == it->second.end() ? nullptr : s->second;
}

// The caller must hold r.lock. Registering an id again repoints the table entry, while the earlier
// text stays in texts for anyone still holding its address.
void AddStrings(ResState &r, std::map<UINT, const std::u16string *> &table, const ce::system::StringTable &strings) {
    for (const auto &[id, text] : strings) {
        r.texts.push_back(text);
        const std::u16string &kept = r.texts.back();
        // The text is the resource's own read-only memory for the pointer checks.
        ce::system::RegisterReadableRange(kept.c_str(), (kept.size() + 1) * sizeof(char16_t), false);
        table[id] = &kept;
    }
}

}  // namespace

extern "C" {

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle) *lpdwHandle = 0;
    ce::system::VersionInfo v;
    if (!FindVersion(lptstrFilename, &v)) {
        SetLastError(lptstrFilename ? ERROR_RESOURCE_DATA_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return 0;
    }
    return kBlockSize;
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    ce::system::VersionInfo v;
    if (!lpData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!FindVersion(lptstrFilename, &v)) {
        SetLastError(lptstrFilename ? ERROR_RESOURCE_DATA_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A larger buffer is accepted, but only its first 92 bytes are written.
    if (dwLen < kBlockSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    WriteBlock(v, static_cast<BYTE *>(lpData));
    return TRUE;
}

// There is no length argument, so the header and root key are checked before the block is
// accepted. The result points into the caller's block and lives only as long as that does.
BOOL VerQueryValueW(const void *pBlock, LPCWSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen) {
    if (!pBlock || !lpSubBlock || !lplpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const BYTE *b = static_cast<const BYTE *>(pBlock);
    bool rootKey = Get16(b) >= kBlockSize && Get16(b + 2) == kFixedSize;
    for (size_t i = 0; rootKey && i < sizeof kRootKey / sizeof kRootKey[0]; ++i)
        rootKey = Get16(b + kKeyOffset + 2 * i) == kRootKey[i];
    if (!rootKey) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::u16string_view sub(lpSubBlock);
    // Only the root value can be queried, as "\" or an empty string; other sub-blocks fail.
    if (sub != u"\\" && !sub.empty()) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    *lplpBuffer = const_cast<BYTE *>(b + kValueOffset);
    if (puLen) *puLen = kFixedSize;
    return TRUE;
}

// A null buffer returns the text's address as the result itself. A size of zero or less stores
// that address in the buffer and returns the length. Otherwise the text is copied, truncated if
// needed.
INT_PTR LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    const std::u16string *s = FindString(hInstance, uID);
    if (!s) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    if (!lpBuffer) return reinterpret_cast<INT_PTR>(s->c_str());
    if (cchBufferMax <= 0) {
        *reinterpret_cast<LPCWSTR *>(lpBuffer) = s->c_str();
        return static_cast<INT_PTR>(s->size());
    }
    // One unit is reserved for the terminator: "Hello" with a size of 4 gives n = 3 and "Hel". The
    // earlier test for sizes of zero or less keeps this subtraction from wrapping.
    size_t n = std::min<size_t>(s->size(), static_cast<size_t>(cchBufferMax) - 1);
    s->copy(lpBuffer, n);
    lpBuffer[n] = 0;
    return static_cast<INT_PTR>(n);
}

}  // extern "C"

namespace ce::system {

void RegisterVersionInfo(std::u16string_view file, const VersionInfo &info) {
    ResState &r = R();
    std::u16string key(file);
    // Separators are unified as in FindVersion, so either slash style reaches the same record.
    for (auto &c : key)
        if (c == u'/') c = u'\\';
    std::lock_guard<std::mutex> g(r.lock);
    r.versions[Fold(key)] = info;
}

// Removes only the exact folded key, with no fallback to the bare file name; an unknown key is a
// no-op.
void UnregisterVersionInfo(std::u16string_view file) {
    ResState &r = R();
    std::u16string key(file);
    for (auto &c : key)
        if (c == u'/') c = u'\\';
    std::lock_guard<std::mutex> g(r.lock);
    r.versions.erase(Fold(key));
}

// Any directory part is dropped, and repeated calls merge into the same table.
void RegisterStringTable(std::u16string_view moduleFileName, const StringTable &strings) {
    ResState &r = R();
    std::lock_guard<std::mutex> g(r.lock);
    AddStrings(r, r.byName[Fold(FileNamePart(moduleFileName))], strings);
}

void RegisterStringTable(HINSTANCE module, const StringTable &strings) {
    ResState &r = R();
    std::lock_guard<std::mutex> g(r.lock);
    // Null maps to the process module just as in FindString, so both sides agree on the key.
    AddStrings(r, r.byHandle[module ? module : ce::system::detail::ProcessModule()], strings);
}

}  // namespace ce::system

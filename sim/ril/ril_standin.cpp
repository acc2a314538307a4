// "RIL1:" stand-in: the radio interface layer's device as far as the module
// kit meets it. A stream driver (prefix RIL, library "KitRil.dll") that
// records every device control it gets and answers it as scripted (by
// default TRUE with the output untouched). For the NMEA settings request
// 0x8003 it also reads, during the call, the 16-bit mask whose address the
// request carries (bytes 4.., pointer-sized, little endian), as the radio
// interface layer does. Tests reach the records through the exports below
// (kit/sim/ril_standin.h wraps them).
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "windows.h"

#define EXPORT extern "C" CE_API

namespace {

struct Call {
    DWORD code;
    std::vector<BYTE> in;
    DWORD outLen;
    DWORD maskValue;  // 0x8003: the mask read through the address; else 0
    BOOL maskReadable;
};

struct Script {
    BOOL result = TRUE;
    DWORD error = 0;
    std::vector<BYTE> out;
};

std::mutex g_lock;
std::vector<Call> g_calls;
std::map<DWORD, Script> g_scripts;

}  // namespace

EXPORT DWORD_PTR RIL_Init(LPCWSTR, LPCVOID) { return 1; }
EXPORT BOOL RIL_Deinit(DWORD_PTR) { return TRUE; }
EXPORT DWORD_PTR RIL_Open(DWORD_PTR, DWORD, DWORD) { return 1; }
EXPORT BOOL RIL_Close(DWORD_PTR) { return TRUE; }

EXPORT BOOL RIL_IOControl(DWORD_PTR, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    Call c{code, {}, outSize, 0, FALSE};
    if (in && inSize) c.in.assign(in, in + inSize);
    if (code == 0x8003 && in && inSize >= 4 + sizeof(void *)) {
        UINT_PTR address = 0;
        for (size_t i = 0; i < sizeof(void *); ++i) address |= UINT_PTR(in[4 + i]) << (8 * i);
        const void *mask = reinterpret_cast<const void *>(address);
        if (mask && !IsBadReadPtr(mask, 2)) {
            WORD v;
            std::memcpy(&v, mask, 2);
            c.maskValue = v;
            c.maskReadable = TRUE;
        }
    }
    Script s;
    {
        std::lock_guard lk(g_lock);
        g_calls.push_back(std::move(c));
        auto it = g_scripts.find(code);
        if (it != g_scripts.end()) s = it->second;
    }
    if (out && !s.out.empty()) {
        const DWORD n = DWORD(s.out.size()) < outSize ? DWORD(s.out.size()) : outSize;
        std::memcpy(out, s.out.data(), n);
        if (returned) *returned = n;
    }
    if (!s.result) SetLastError(s.error);
    return s.result;
}

EXPORT void RilSimReset() {
    std::lock_guard lk(g_lock);
    g_calls.clear();
    g_scripts.clear();
}

EXPORT void RilSimScript(DWORD code, BOOL result, DWORD error, const BYTE *out, DWORD outLen) {
    std::lock_guard lk(g_lock);
    Script &s = g_scripts[code];
    s.result = result;
    s.error = error;
    s.out.assign(out, out + (out ? outLen : 0));
}

EXPORT DWORD RilSimCallCount() {
    std::lock_guard lk(g_lock);
    return DWORD(g_calls.size());
}

// Copies call `index`: its code, up to `inCap` input bytes (the full length
// in *inLen), the output size, and for 0x8003 the mask read during the call.
EXPORT BOOL RilSimGetCall(DWORD index, DWORD *code, BYTE *in, DWORD inCap, DWORD *inLen, DWORD *outLen,
                          DWORD *maskValue, BOOL *maskReadable) {
    std::lock_guard lk(g_lock);
    if (index >= g_calls.size()) return FALSE;
    const Call &c = g_calls[index];
    *code = c.code;
    *inLen = DWORD(c.in.size());
    if (in) std::memcpy(in, c.in.data(), c.in.size() < inCap ? c.in.size() : inCap);
    *outLen = c.outLen;
    *maskValue = c.maskValue;
    *maskReadable = c.maskReadable;
    return TRUE;
}

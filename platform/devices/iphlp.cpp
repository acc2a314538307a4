// IP helper: the adapter list.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "ce/device_control.h"
#include "ce/iphlp.h"
#include "devices_internal.h"

namespace ce::devices::detail {

namespace {

// adapters keeps insertion order, which is also the order GetAdaptersInfo reports. Both it and
// nextIndex are touched only with lock held.
struct State {
    std::mutex lock;
    std::vector<ce::devices::AdapterInfo> adapters;
    DWORD nextIndex = 1;
};

// Allocated once and never deleted, so it outlives static destructors that may still call in.
State &S() {
    static auto *s = new State;
    return *s;
}

// Cuts src to cap - 1 bytes and terminates it: a 16-byte field keeps at most 15. cap must be at
// least 1, or the subtraction wraps.
void CopyText(char *dst, size_t cap, const std::string &src) {
    size_t n = std::min(src.size(), cap - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

void FillAddr(IP_ADDR_STRING &a, const std::string &ip, const std::string &mask) {
    CopyText(a.IpAddress.String, sizeof(a.IpAddress.String), ip);
    CopyText(a.IpMask.String, sizeof(a.IpMask.String), mask);
}

}  // namespace

void AdaptersOnBoot() {
    std::lock_guard lk(S().lock);
    S().adapters.clear();
    S().nextIndex = 1;
}

}  // namespace ce::devices::detail

using namespace ce::devices::detail;

namespace ce::devices {

void AddAdapter(const AdapterInfo &adapter) {
    std::lock_guard lk(S().lock);
    auto &v = S().adapters;
    AdapterInfo a = adapter;
    auto it = std::find_if(v.begin(), v.end(), [&](auto &x) { return x.name == a.name; });
    // Index 0 asks for an automatic one. With nextIndex at 3 a new name gets 3, and adding that
    // name again with 0 keeps 3.
    if (a.index == 0) a.index = it != v.end() ? it->index : S().nextIndex++;
    if (it != v.end())
        *it = a;
    else
        v.push_back(a);
}

bool RemoveAdapter(const std::string &name) {
    std::lock_guard lk(S().lock);
    auto &v = S().adapters;
    auto it = std::find_if(v.begin(), v.end(), [&](auto &x) { return x.name == name; });
    if (it == v.end()) return false;
    v.erase(it);
    return true;
}

}  // namespace ce::devices

extern "C" {

CE_API DWORD GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen) {
    if (!pOutBufLen) return ERROR_INVALID_PARAMETER;
    std::lock_guard lk(S().lock);
    auto &v = S().adapters;
    // Answered before the buffer is looked at, so *pOutBufLen stays as the caller set it.
    if (v.empty()) return ERROR_NO_DATA;
    const ULONG need = static_cast<ULONG>(v.size() * sizeof(IP_ADAPTER_INFO));
    // A null or short buffer serves as the size query: only the needed length is written, and the
    // caller comes back with that much.
    if (!pAdapterInfo || *pOutBufLen < need) {
        *pOutBufLen = need;
        return ERROR_BUFFER_OVERFLOW;
    }
    // Fields not set below, such as the Next links inside the address lists, read as zero or null.
    std::memset(pAdapterInfo, 0, need);
    for (size_t i = 0; i < v.size(); ++i) {
        IP_ADAPTER_INFO &o = pAdapterInfo[i];
        const auto &a = v[i];
        // Links point into the caller's own buffer, so they hold only while it stays in place.
        o.Next = i + 1 < v.size() ? &pAdapterInfo[i + 1] : nullptr;
        o.ComboIndex = a.index;
        CopyText(o.AdapterName, sizeof(o.AdapterName), a.name);
        CopyText(o.Description, sizeof(o.Description), a.description);
        o.AddressLength = static_cast<UINT>(std::min<size_t>(a.address.size(), MAX_ADAPTER_ADDRESS_LENGTH));
        if (o.AddressLength) std::memcpy(o.Address, a.address.data(), o.AddressLength);
        o.Index = a.index;
        o.Type = a.type;
        o.DhcpEnabled = a.dhcpEnabled ? 1 : 0;
        FillAddr(o.IpAddressList, a.ipAddress, a.ipMask);
        o.CurrentIpAddress = &o.IpAddressList;
        FillAddr(o.GatewayList, a.gateway, "");
        FillAddr(o.DhcpServer, a.dhcpServer, "");
    }
    return ERROR_SUCCESS;
}

}  // extern "C"

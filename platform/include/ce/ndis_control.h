// Control side of the platform's NDIS layer: the protocol harness that binds
// to an adapter (tests, launcher, benchmarks), the adapter list, the error
// log and test hooks. Never used by driver code.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ce/devices.h"
#include "ce/ndis.h"

// Device class under which the NDIS layer announces its adapters (the power
// manager's class of NDIS miniports).
#define DEVCLASS_NDIS_MINIPORT_GUID \
    { 0x98C5250D, 0xC29A, 0x4985, { 0xAE, 0x5F, 0xAF, 0xE5, 0x36, 0x7E, 0x50, 0x06 } }

namespace ce::ndis {

// A packet with its own buffer chain. The buffers' bytes live in the object;
// a buffer may be given a null address (a malformed packet for tests).
class CE_API PacketChain {
public:
    PacketChain();
    explicit PacketChain(const std::vector<std::vector<uint8_t>> &buffers);
    // Buffers of the given lengths, filled with `fill`.
    static PacketChain OfLengths(const std::vector<UINT> &lengths, uint8_t fill = 0xCC);
    PacketChain(PacketChain &&) noexcept;
    PacketChain &operator=(PacketChain &&) noexcept;
    PacketChain(const PacketChain &) = delete;
    PacketChain &operator=(const PacketChain &) = delete;
    ~PacketChain();

    // Keeps the buffer's length but clears its address.
    void SetNullAddress(size_t index);
    PNDIS_PACKET Packet();
    size_t BufferCount() const;
    // The current bytes of buffer `index` (empty for a null address).
    std::vector<uint8_t> BufferBytes(size_t index) const;
    // The bytes of all buffers in chain order.
    std::vector<uint8_t> Bytes() const;

private:
    void Link();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One status indication as a protocol sees it; `complete` marks an
// NdisMIndicateStatusComplete (status and bytes empty).
struct StatusRecord {
    NDIS_STATUS status = 0;
    std::vector<uint8_t> buffer;
    bool complete = false;
};

// A TransferData request the harness makes inside every receive indication:
// `buffers` are the lengths of the destination packet's buffers;
// `nullBuffer` >= 0 gives that buffer a null address.
struct TransferRequest {
    UINT offset = 0;
    UINT count = 0;
    std::vector<UINT> buffers;
    int nullBuffer = -1;
};
struct TransferResult {
    NDIS_STATUS status = 0;
    UINT bytesTransferred = 0;
    std::vector<std::vector<uint8_t>> buffers;  // the destination buffers after the call
    std::vector<uint8_t> bytes;                 // their first bytesTransferred bytes in chain order
};
struct ReceiveRecord {
    std::vector<uint8_t> header;
    std::vector<uint8_t> lookahead;
    UINT packetSize = 0;
    std::vector<TransferResult> transfers;
};

struct QueryResult {
    NDIS_STATUS status = 0;
    ULONG bytesWritten = 0;
    ULONG bytesNeeded = 0;
    std::vector<uint8_t> buffer;  // the whole information buffer after the call
};
struct SetResult {
    NDIS_STATUS status = 0;
    ULONG bytesRead = 0;
    ULONG bytesNeeded = 0;
};

// The protocol side of one binding. Records run on the indicating threads;
// every wait is a kernel wait (virtual time).
class CE_API ProtocolHarness {
public:
    ProtocolHarness();
    ~ProtocolHarness();  // unbinds
    ProtocolHarness(const ProtocolHarness &) = delete;
    ProtocolHarness &operator=(const ProtocolHarness &) = delete;

    // Opens the adapter (name without regard to case). The adapter's medium
    // must be in `media`: NDIS_STATUS_SUCCESS and *selectedIndex, else
    // NDIS_STATUS_UNSUPPORTED_MEDIA; NDIS_STATUS_ADAPTER_NOT_FOUND for no such adapter.
    NDIS_STATUS Bind(const std::u16string &adapterName, const std::vector<NDIS_MEDIUM> &media,
                     UINT *selectedIndex = nullptr);
    void Unbind();
    // False once unbound (also when the adapter was deregistered).
    bool IsBound() const;

    // Sends the packet through the miniport's send handler. The result is the
    // handler's status; NDIS_STATUS_PENDING means NdisMSendComplete follows.
    // The chain must stay alive until the packet is complete.
    NDIS_STATUS Send(PacketChain &packet, UINT flags = 0);
    // Sends and waits for the completion: the final status (time-out:
    // NDIS_STATUS_PENDING; NDIS_STATUS_ADAPTER_REMOVED when the adapter was
    // halted without completing it, a fault the platform reports).
    NDIS_STATUS SendAndWait(PacketChain &packet, DWORD timeoutMs = INFINITE);
    // Completions through NdisMSendComplete so far, in order (packet, status).
    std::vector<std::pair<PNDIS_PACKET, NDIS_STATUS>> SendCompletions() const;
    bool WaitSendCompletions(size_t count, DWORD timeoutMs);

    QueryResult Query(NDIS_OID oid, ULONG bufferLength);
    SetResult Set(NDIS_OID oid, const std::vector<uint8_t> &bytes);
    // Raw forms: the pointers go to the miniport as given (null included).
    NDIS_STATUS QueryRaw(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesWritten, PULONG bytesNeeded);
    NDIS_STATUS SetRaw(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesRead, PULONG bytesNeeded);

    // Receive handling: the transfers made inside each indication, and
    // whether indications are kept (false: only counted).
    void SetTransfers(std::vector<TransferRequest> transfers);
    void SetRecordReceives(bool record);
    std::vector<ReceiveRecord> Receives() const;
    uint64_t ReceiveCount() const;
    uint64_t ReceiveBytes() const;  // header + packet size of each indication
    uint64_t ReceiveCompleteCount() const;
    bool WaitReceives(uint64_t count, DWORD timeoutMs);
    bool WaitReceiveCompletes(uint64_t count, DWORD timeoutMs);
    void ClearReceives();

    std::vector<StatusRecord> Statuses() const;
    bool WaitStatuses(size_t count, DWORD timeoutMs);
    void ClearStatuses();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// A registered adapter as the platform knows it.
struct AdapterState {
    std::u16string name;          // as registered
    std::u16string driverName;
    NDIS_MEDIUM medium = NdisMedium802_3;
    bool mediaConnected = true;   // follows the media connect/disconnect indications
    UINT checkForHangSeconds = 0;
    ULONG attributeFlags = 0;
    NDIS_INTERFACE_TYPE interfaceType = NdisInterfaceInternal;
    bool shutdownHandlerRegistered = false;
    std::vector<StatusRecord> statuses;  // every status indication, also during Initialize
};
CE_API std::vector<AdapterState> Adapters();
CE_API std::optional<AdapterState> FindAdapter(const std::u16string &name);

struct ErrorLogEntry {
    std::u16string adapter;  // the adapter's instance name
    NDIS_ERROR_CODE code = 0;
    std::vector<ULONG> values;
};
CE_API std::vector<ErrorLogEntry> ErrorLog();

// Calls the shutdown handler of every registered adapter (system shutdown).
CE_API void RunShutdownHandlers();

// Test hooks (reset at boot).
// A miniport image linked into the program: an ImagePath equal to `imageName`
// (without regard to case) runs `entry` instead of loading a library.
CE_API void RegisterBuiltinMiniport(const std::u16string &imageName, PNDIS_DRIVER_ENTRY entry);
// The medium array the next Initialize calls receive (empty: the platform's
// default, every medium in enumeration order).
CE_API void SetInitializeMedia(std::vector<NDIS_MEDIUM> media);
// NdisAllocateMemoryWithTag fails while `fail(length, tag)` answers true.
CE_API void SetAllocationFailure(std::function<bool(UINT length, ULONG tag)> fail);
// Blocks allocated with NdisAllocateMemoryWithTag and not freed.
CE_API size_t OutstandingAllocations();

}  // namespace ce::ndis

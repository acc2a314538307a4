// The radio interface layer's data side as a stand-in client of Wanbridge's
// "ZQD1:": opens the device, fetches the driver's two functions with a
// context id, hands over its four callback words, sends IP packets (from any
// number of threads), gives received packets back (or keeps them, in the
// "never return packets" mode), counts transmit completions and records the
// XON/XOFF status records. The records are the driver's own
// (wanbridge_rilndis.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "wanbridge_rilndis.h"
#include "windows.h"

namespace kit::sim {

class RilClient {
public:
    RilClient();
    ~RilClient();
    // CreateFileW on the device; false when it did not open.
    bool Open(LPCWSTR device = u"ZQD1:");
    void Close();
    HANDLE Handle() const { return h_; }
    // IOCTL_RILNDIS_GET_FN_PTR with the id; the driver's functions are kept.
    bool GetFunctions(DWORD contextId);
    // IOCTL_RILNDIS_SET_CB_FN_PTR with the client's three callbacks and
    // itself as the context (or a null context when `withContext` is false).
    // Without `withTransmitComplete` the transmit-complete word is null (the
    // control answers FALSE and the other values are in force all the same).
    bool SetCallbacks(bool withContext = true, bool withTransmitComplete = true);
    const RILNDIS_FN_PTRS &Functions() const { return fns_; }

    // Sends one IP packet, cut into buffers of the given sizes (one buffer
    // when none given). The packet record lives until its completion.
    void Send(const std::vector<uint8_t> &ip, const std::vector<DWORD> &split = {});
    // `threads` platform threads each send `perThread` packets of `size` bytes
    // (byte 1 the thread, byte 2 the packet's index), each waiting while the
    // driver's last status was XOFF; returns when all sent.
    void SendFromThreads(int threads, int perThread, size_t size);
    HANDLE FlowOnEvent() const { return flowOn_; }

    void SetNeverReturn(bool never) { neverReturn_ = never; }
    // Gives back every received packet still held.
    void ReturnHeld();

    std::vector<std::vector<uint8_t>> Received() const;
    size_t ReceivedCount() const;
    size_t Completions() const;
    size_t Held() const;
    std::vector<RILNDIS_STATUS> Statuses() const;
    // Packets sent but not completed (dropped or still queued).
    size_t Outstanding() const;
    // Called for each received packet (after it is recorded), on the driver's thread.
    void OnReceive(void (*hook)(RilClient &, const std::vector<uint8_t> &)) { hook_ = hook; }

private:
    static void TransmitComplete(PVOID context, RilNdisPacket *packet);
    static void Receiving(PVOID context, RilNdisPacket *packet);
    static void Status(PVOID context, RILNDIS_STATUS *status);

    struct Owned {
        RilNdisPacketOf<4> record;
        std::vector<uint8_t> bytes;
    };

    HANDLE h_ = INVALID_HANDLE_VALUE;
    HANDLE flowOn_ = nullptr;  // set while the flow is on (no XOFF outstanding)
    RILNDIS_FN_PTRS fns_{};
    std::atomic<bool> neverReturn_{false};
    void (*hook_)(RilClient &, const std::vector<uint8_t> &) = nullptr;
    mutable std::mutex m_;
    std::map<RilNdisPacket *, std::unique_ptr<Owned>> sent_;
    std::vector<std::vector<uint8_t>> received_;
    std::vector<RilNdisPacket *> held_;
    std::vector<RILNDIS_STATUS> statuses_;
    size_t completions_ = 0;
};

}  // namespace kit::sim

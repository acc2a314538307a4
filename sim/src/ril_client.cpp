/*
 * Acts as the client of a RIL packet driver: it opens the device, fetches the driver's functions,
 * registers static callbacks and records what they report. The order is Open, GetFunctions, then
 * SetCallbacks, because sending and returning packets both go through the fetched table. A sent
 * packet stays in sent_ until TransmitComplete erases it; a received one is copied to received_
 * and is either returned at once or parked in held_ until ReturnHeld. The mutex m_ guards these
 * records, and the event flowOn_ follows the driver's flow control.
 */
#include "kit/sim/ril_client.h"

#include <cstring>

namespace kit::sim {

// Manual-reset and signalled from the start: sending is allowed until an XOFF arrives, and one
// SetEvent releases all waiting threads.
RilClient::RilClient() : flowOn_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

RilClient::~RilClient() {
    // Goes first, while the device is still open, since it calls into the driver.
    ReturnHeld();
    // The driver calls nobody once the client is gone (sends still queued
    // complete to no one).
    if (h_ != INVALID_HANDLE_VALUE) {
        RILNDIS_CB_PTRS none{};
        DeviceIoControl(h_, IOCTL_RILNDIS_SET_CB_FN_PTR, &none, sizeof(none), nullptr, 0, nullptr, nullptr);
    }
    Close();
    if (flowOn_) CloseHandle(flowOn_);
}

bool RilClient::Open(LPCWSTR device) {
    h_ = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return h_ != INVALID_HANDLE_VALUE;
}

void RilClient::Close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
}

bool RilClient::GetFunctions(DWORD contextId) {
    BYTE in[4] = {BYTE(contextId), BYTE(contextId >> 8), BYTE(contextId >> 16), BYTE(contextId >> 24)};
    DWORD returned = 0;
    RILNDIS_FN_PTRS out{};
    if (!DeviceIoControl(h_, IOCTL_RILNDIS_GET_FN_PTR, in, sizeof(in), &out, sizeof(out), &returned, nullptr))
        return false;
    fns_ = out;
    // A table of another size counts as a failure even though the call itself succeeded.
    return returned == sizeof(out);
}

// Without the transmit-complete callback nothing erases the entries of sent_, so Outstanding keeps
// counting every packet sent.
bool RilClient::SetCallbacks(bool withContext, bool withTransmitComplete) {
    RILNDIS_CB_PTRS cb{withTransmitComplete ? TransmitComplete : nullptr, Receiving, Status,
                       withContext ? this : nullptr};
    return DeviceIoControl(h_, IOCTL_RILNDIS_SET_CB_FN_PTR, &cb, sizeof(cb), nullptr, 0, nullptr, nullptr) != FALSE;
}

void RilClient::Send(const std::vector<uint8_t> &ip, const std::vector<DWORD> &split) {
    auto owned = std::make_unique<Owned>();
    owned->bytes = ip;
    RilNdisPacketOf<4> &r = owned->record;
    r.dwContextId = 0;
    r.dwSize = sizeof(RilNdisPacket);
    // An empty split means one buffer for the whole packet. A 100-byte packet with split {20, 80}
    // gets buffers at offsets 0 and 20; entries after the fourth are dropped.
    std::vector<DWORD> sizes = split.empty() ? std::vector<DWORD>{DWORD(ip.size())} : split;
    r.cBufferCount = DWORD(sizes.size() > 4 ? 4 : sizes.size());
    DWORD at = 0;
    for (DWORD i = 0; i < r.cBufferCount; ++i) {
        r.NDISBuffer[i].pbyBytes = owned->bytes.data() + (at < owned->bytes.size() ? at : 0);
        r.NDISBuffer[i].cByteCount = sizes[i];
        at += sizes[i];
    }
    RilNdisPacket *p = r.Packet();
    {
        // Registered before the driver sees it, because the completion may arrive during the send
        // call. The lock is released by then, as TransmitComplete takes it too. Moving the
        // unique_ptr leaves the record at its address, so p stays valid.
        std::lock_guard lk(m_);
        sent_[p] = std::move(owned);
    }
    fns_.pfnNdisSendPacket(p);
}

namespace {
struct SendJob {
    RilClient *client;
    int index, count;
    size_t size;
};
DWORD SendThread(LPVOID param) {
    auto *j = static_cast<SendJob *>(param);
    for (int i = 0; i < j->count; ++i) {
        std::vector<uint8_t> ip(j->size, uint8_t(0x45));
        // Bytes 1 and 2 carry the thread index and the packet number, each modulo 256, so that
        // packets can be told apart on arrival.
        if (ip.size() > 1) ip[1] = uint8_t(j->index);
        if (ip.size() > 2) ip[2] = uint8_t(i);
        WaitForSingleObject(j->client->FlowOnEvent(), INFINITE);
        j->client->Send(ip);
    }
    return 0;
}
}  // namespace

void RilClient::SendFromThreads(int threads, int perThread, size_t size) {
    // Sized once, so the element addresses given to the threads do not move; the joins below keep
    // the vector alive until the last thread is done.
    std::vector<SendJob> jobs(static_cast<size_t>(threads));
    std::vector<HANDLE> handles;
    for (int t = 0; t < threads; ++t) {
        jobs[size_t(t)] = {this, t, perThread, size};
        handles.push_back(CreateThread(nullptr, 0, SendThread, &jobs[size_t(t)], 0, nullptr));
    }
    for (HANDLE h : handles) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
}

void RilClient::ReturnHeld() {
    std::vector<RilNdisPacket *> held;
    {
        std::lock_guard lk(m_);
        // The list is taken out under the lock and returned without it, so a callback started by
        // the driver can lock m_.
        held.swap(held_);
    }
    for (RilNdisPacket *p : held) fns_.pfnNdisReceivePacketDone(p);
}

void RilClient::TransmitComplete(PVOID context, RilNdisPacket *packet) {
    auto *self = static_cast<RilClient *>(context);
    std::lock_guard lk(self->m_);
    ++self->completions_;
    // Erasing frees the record and its bytes, so the packet must not be used afterwards.
    self->sent_.erase(packet);
}

void RilClient::Receiving(PVOID context, RilNdisPacket *packet) {
    auto *self = static_cast<RilClient *>(context);
    // Read once, so that a packet is either held or returned and never both, even if the hook
    // changes the flag.
    const bool keep = self->neverReturn_;
    std::vector<uint8_t> bytes;
    for (DWORD i = 0; i < packet->cBufferCount && i < 1; ++i)
        bytes.insert(bytes.end(), packet->NDISBuffer[i].pbyBytes,
                     packet->NDISBuffer[i].pbyBytes + packet->NDISBuffer[i].cByteCount);
    {
        std::lock_guard lk(self->m_);
        self->received_.push_back(bytes);
        if (keep) self->held_.push_back(packet);
    }
    // Runs without the lock, so the hook can call methods of the client that take it, such as
    // Send.
    if (self->hook_) self->hook_(*self, bytes);
    if (!keep) self->fns_.pfnNdisReceivePacketDone(packet);
}

void RilClient::Status(PVOID context, RILNDIS_STATUS *status) {
    auto *self = static_cast<RilClient *>(context);
    std::lock_guard lk(self->m_);
    self->statuses_.push_back(*status);
    if (status->dwFlowControl == RILNDIS_XOFF)
        ResetEvent(self->flowOn_);
    else
        SetEvent(self->flowOn_);
}

std::vector<std::vector<uint8_t>> RilClient::Received() const {
    std::lock_guard lk(m_);
    return received_;
}
size_t RilClient::ReceivedCount() const {
    std::lock_guard lk(m_);
    return received_.size();
}
size_t RilClient::Completions() const {
    std::lock_guard lk(m_);
    return completions_;
}
size_t RilClient::Held() const {
    std::lock_guard lk(m_);
    return held_.size();
}
std::vector<RILNDIS_STATUS> RilClient::Statuses() const {
    std::lock_guard lk(m_);
    return statuses_;
}
size_t RilClient::Outstanding() const {
    std::lock_guard lk(m_);
    return sent_.size();
}

}  // namespace kit::sim

// The protocol side: packets with buffer chains and the protocol harness.
#include <algorithm>
#include <cstring>

#include "ce/platform.h"
#include "ndis_internal.h"

namespace ce::ndis {

// ---- PacketChain ---------------------------------------------------------------------

struct PacketChain::Impl {
    // Lives in the heap-allocated Impl, so its address survives a move of the PacketChain. Pending
    // sends are keyed by that address.
    NDIS_PACKET packet{};
    // Linked by pointers into this vector, so Link has to run again after the buffers change.
    std::vector<NDIS_BUFFER> descriptors;
    std::vector<std::vector<uint8_t>> data;
    // Runs parallel to data: one flag for each buffer.
    std::vector<bool> nullAddress;
};

PacketChain::PacketChain() : impl_(std::make_unique<Impl>()) {}

PacketChain::PacketChain(const std::vector<std::vector<uint8_t>> &buffers) : impl_(std::make_unique<Impl>()) {
    impl_->data = buffers;
    impl_->nullAddress.assign(buffers.size(), false);
    Link();
}

// Lengths {4, 0, 2} give three buffers, the middle one empty, with 6 bytes in total.
PacketChain PacketChain::OfLengths(const std::vector<UINT> &lengths, uint8_t fill) {
    std::vector<std::vector<uint8_t>> b;
    for (UINT n : lengths) b.emplace_back(n, fill);
    return PacketChain(b);
}

// A move hands over the Impl, so the packet and its chain stay where they are.
PacketChain::PacketChain(PacketChain &&) noexcept = default;
PacketChain &PacketChain::operator=(PacketChain &&) noexcept = default;
PacketChain::~PacketChain() = default;

// Rebuilds the descriptor chain and the packet's totals from data. Buffers of 60, 0 and 40 bytes
// give a Count of 3 and a TotalLength of 100.
void PacketChain::Link() {
    auto &i = *impl_;
    // Brought to full size before any address is taken, as growing it later would break the Next
    // pointers.
    i.descriptors.assign(i.data.size(), NDIS_BUFFER{});
    for (size_t k = 0; k < i.data.size(); ++k) {
        NDIS_BUFFER &b = i.descriptors[k];
        b.Next = k + 1 < i.data.size() ? &i.descriptors[k + 1] : nullptr;
        // An empty buffer still has an address; only SetNullAddress clears it.
        static uint8_t empty;
        b.VirtualAddress = i.nullAddress[k] ? nullptr : i.data[k].empty() ? &empty : i.data[k].data();
        b.Length = static_cast<UINT>(i.data[k].size());
    }
    i.packet.Private.Head = i.descriptors.empty() ? nullptr : &i.descriptors.front();
    i.packet.Private.Tail = i.descriptors.empty() ? nullptr : &i.descriptors.back();
    i.packet.Private.Count = static_cast<UINT>(i.descriptors.size());
    i.packet.Private.PhysicalCount = i.packet.Private.Count;
    UINT total = 0;
    for (auto &d : i.data) total += static_cast<UINT>(d.size());
    i.packet.Private.TotalLength = total;
}

void PacketChain::SetNullAddress(size_t index) {
    // A bad index throws before anything is relinked. The buffer keeps its length, so the totals
    // still include it and only the address is null.
    impl_->nullAddress.at(index) = true;
    Link();
}

PNDIS_PACKET PacketChain::Packet() { return &impl_->packet; }
size_t PacketChain::BufferCount() const { return impl_->data.size(); }

std::vector<uint8_t> PacketChain::BufferBytes(size_t index) const {
    // A buffer without an address reads as empty, since the miniport was given nowhere to write.
    if (impl_->nullAddress.at(index)) return {};
    return impl_->data.at(index);
}

std::vector<uint8_t> PacketChain::Bytes() const {
    std::vector<uint8_t> out;
    for (size_t k = 0; k < impl_->data.size(); ++k) {
        auto b = BufferBytes(k);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// ---- the harness's core ---------------------------------------------------------------

using detail::Flag;

// Called with m held, which protects waiters. Each waiter then tests its own condition again.
void ProtocolHarness::Core::Notify() {
    for (auto &w : waiters) w->Set();
}

namespace {

// Waits (kernel waits) until `done` answers true under the core's lock.
template <class Pred>
bool WaitFor(ProtocolHarness::Core &c, DWORD timeoutMs, Pred done) {
    const DWORD start = GetTickCount();
    auto flag = std::make_shared<Flag>();
    std::unique_lock lk(c.m);
    for (;;) {
        // Tested before the time, so a zero timeout still succeeds if the condition already holds.
        if (done()) return true;
        DWORD wait = INFINITE;
        if (timeoutMs != INFINITE) {
            // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
            // is 0x20, or 32 ms. Measuring from the start stops repeated wake-ups from stretching
            // the timeout.
            const DWORD spent = GetTickCount() - start;
            if (spent >= timeoutMs) return false;
            wait = timeoutMs - spent;
        }
        // Reset and listed while the lock is still held, so a Notify that comes between the unlock
        // and the wait leaves the flag set and is not missed.
        flag->Reset();
        c.waiters.push_back(flag);
        lk.unlock();
        flag->Wait(wait);
        lk.lock();
        c.waiters.erase(std::find(c.waiters.begin(), c.waiters.end(), flag));
    }
}

}  // namespace

// Runs the planned transfers inside the miniport's indication, while its receive context is valid,
// then counts and perhaps records the packet. The lock is not held during transfers, as the
// miniport may call back.
void ProtocolHarness::Core::OnReceive(detail::Adapter &a, NDIS_HANDLE receiveContext, const uint8_t *header,
                                      UINT headerSize, const uint8_t *lookahead, UINT lookaheadSize,
                                      UINT packetSize) {
    std::vector<TransferRequest> plan;
    bool keep;
    {
        std::lock_guard lk(m);
        // An adapter that was unbound after the delivery took its list is ignored.
        if (!adapter) return;
        plan = transfers;
        keep = record;
    }
    std::vector<TransferResult> results;
    for (const auto &t : plan) {
        PacketChain dst = PacketChain::OfLengths(t.buffers);
        // A negative or out-of-range index means no null buffer.
        if (t.nullBuffer >= 0 && static_cast<size_t>(t.nullBuffer) < t.buffers.size()) dst.SetNullAddress(t.nullBuffer);
        TransferResult r;
        auto handler = a.driver->chars.TransferDataHandler;
        if (handler)
            r.status = handler(dst.Packet(), &r.bytesTransferred, a.Context(), receiveContext, t.offset, t.count);
        else
            r.status = NDIS_STATUS_NOT_SUPPORTED;
        // Keeps the whole of each buffer, including what lies beyond the transferred count. With
        // buffers of 10 and 20 bytes and 14 transferred, buffers holds all 30 and bytes the first
        // 14.
        for (size_t k = 0; k < dst.BufferCount(); ++k) r.buffers.push_back(dst.BufferBytes(k));
        auto all = dst.Bytes();
        all.resize(std::min<size_t>(all.size(), r.bytesTransferred));
        r.bytes = std::move(all);
        // With recording off the transfers still run, and only their results are dropped.
        if (keep) results.push_back(std::move(r));
    }
    std::lock_guard lk(m);
    receiveCount++;
    // Widened before adding, so the sum cannot wrap at 32 bits. A 14-byte header with a packet
    // size of 1500 adds 1514.
    receiveBytes += uint64_t{headerSize} + packetSize;
    // Uses the setting copied at the start, so the record agrees with the results collected even
    // if recording was switched meanwhile.
    if (keep) {
        ReceiveRecord rec;
        if (header && headerSize) rec.header.assign(header, header + headerSize);
        if (lookahead && lookaheadSize) rec.lookahead.assign(lookahead, lookahead + lookaheadSize);
        rec.packetSize = packetSize;
        rec.transfers = std::move(results);
        receives.push_back(std::move(rec));
    }
    Notify();
}

void ProtocolHarness::Core::OnReceiveComplete() {
    std::lock_guard lk(m);
    receiveCompletes++;
    Notify();
}

void ProtocolHarness::Core::OnStatus(const StatusRecord &r) {
    std::lock_guard lk(m);
    statuses.push_back(r);
    Notify();
}

void ProtocolHarness::Core::OnSendComplete(PNDIS_PACKET p, NDIS_STATUS s) {
    std::lock_guard lk(m);
    // Appended in order and left in place, because SendAndWait remembers a position in this list.
    completions.emplace_back(p, s);
    Notify();
}

void ProtocolHarness::Core::OnSendAbandoned(PNDIS_PACKET p) {
    std::lock_guard lk(m);
    // Kept apart from completions: the miniport was halted without returning the packet.
    abandoned.push_back(p);
    Notify();
}

void ProtocolHarness::Core::OnUnbound() {
    std::lock_guard lk(m);
    // Drops the reference to the adapter, so later sends and queries return NDIS_STATUS_CLOSING.
    adapter.reset();
    Notify();
}

// ---- ProtocolHarness ----------------------------------------------------------------------

ProtocolHarness::ProtocolHarness() : core_(std::make_shared<Core>()) {}

// The adapter's binding list shares ownership of the core, so without this the core would go on
// receiving.
ProtocolHarness::~ProtocolHarness() { Unbind(); }

NDIS_STATUS ProtocolHarness::Bind(const std::u16string &adapterName, const std::vector<NDIS_MEDIUM> &media,
                                  UINT *selectedIndex) {
    // An existing binding goes first, and it is not restored if the new bind fails.
    Unbind();
    auto a = detail::Registered(adapterName);
    if (!a) return NDIS_STATUS_ADAPTER_NOT_FOUND;
    auto it = std::find(media.begin(), media.end(), a->medium);
    if (it == media.end()) return NDIS_STATUS_UNSUPPORTED_MEDIA;
    // The index is into the caller's list: the adapter's medium in second place gives 1.
    if (selectedIndex) *selectedIndex = static_cast<UINT>(it - media.begin());
    {
        std::lock_guard lk(core_->m);
        // Set before the core is listed, because OnReceive ignores packets while adapter is null.
        core_->adapter = a;
    }
    detail::AddBinding(*a, core_);
    return NDIS_STATUS_SUCCESS;
}

void ProtocolHarness::Unbind() {
    std::shared_ptr<detail::Adapter> a;
    {
        std::lock_guard lk(core_->m);
        // Taken out under the core's lock, with the list changed after it, so the core's and the
        // adapter's mutexes are not nested. Pending sends stay with the adapter and can still
        // complete.
        a = std::move(core_->adapter);
        core_->adapter.reset();
    }
    if (a) detail::RemoveBinding(*a, core_.get());
}

bool ProtocolHarness::IsBound() const {
    std::lock_guard lk(core_->m);
    return core_->adapter != nullptr;
}

namespace {

std::shared_ptr<detail::Adapter> BoundAdapter(ProtocolHarness::Core &c) {
    std::lock_guard lk(c.m);
    return c.adapter;
}

}  // namespace

// NDIS_STATUS_PENDING means the result comes later through the completions, so the chain must stay
// alive until then; any other status is final.
NDIS_STATUS ProtocolHarness::Send(PacketChain &chain, UINT flags) {
    auto a = BoundAdapter(*core_);
    if (!a) return NDIS_STATUS_CLOSING;
    // Holds off Halt until the matching Leave, which the early return below needs as well.
    if (!a->calls.Enter()) return NDIS_STATUS_CLOSING;
    PNDIS_PACKET p = chain.Packet();
    bool duplicate;
    {
        std::lock_guard lk(a->m);
        // Entered before the miniport is called, because it may complete the packet inside its
        // send handler. A packet that is already there is left to its first send.
        duplicate = !a->pendingSends.emplace(p, core_).second;
    }
    if (duplicate) {
        a->calls.Leave();
        ce::ReportFault("ProtocolHarness::Send: the packet is still pending");
        return NDIS_STATUS_FAILURE;
    }
    p->Private.Owner = a.get();
    NDIS_SET_PACKET_STATUS(p, NDIS_STATUS_SUCCESS);
    const auto &chars = a->driver->chars;
    NDIS_STATUS st;
    if (chars.SendHandler) {
        st = chars.SendHandler(a->Context(), p, flags);
    } else {
        // A deserialized miniport completes every packet of SendPackets with
        // NdisMSendComplete; a serialized one leaves its status in the packet.
        bool deserialized;
        {
            std::lock_guard lk(a->m);
            deserialized = (a->attributeFlags & NDIS_ATTRIBUTE_DESERIALIZE) != 0;
        }
        // Preset so that a serialized miniport that leaves the status alone counts as pending,
        // while one that writes success ends the send at once.
        NDIS_SET_PACKET_STATUS(p, NDIS_STATUS_PENDING);
        chars.SendPacketsHandler(a->Context(), &p, 1);
        st = deserialized ? NDIS_STATUS_PENDING : NDIS_GET_PACKET_STATUS(p);
    }
    if (st != NDIS_STATUS_PENDING) {
        // Done at once: the miniport must not complete it as well.
        bool stillPending;
        {
            std::lock_guard lk(a->m);
            // Nothing left to erase means NdisMSendComplete has already taken the entry, which
            // contradicts the final status returned here.
            stillPending = a->pendingSends.erase(p) != 0;
        }
        if (!stillPending)
            ce::ReportFault("NDIS send: a packet was completed although its send did not pend");
    }
    a->calls.Leave();
    return st;
}

NDIS_STATUS ProtocolHarness::SendAndWait(PacketChain &chain, DWORD timeoutMs) {
    // Only completions after this send count: an earlier packet may have had
    // the same address.
    size_t from, abandonedFrom;
    {
        std::lock_guard lk(core_->m);
        // Taken before sending, as the completion may arrive before Send returns. With 3
        // completions on record the search starts at index 3.
        from = core_->completions.size();
        abandonedFrom = core_->abandoned.size();
    }
    const NDIS_STATUS st = Send(chain, 0);
    if (st != NDIS_STATUS_PENDING) return st;
    PNDIS_PACKET p = chain.Packet();
    NDIS_STATUS out = NDIS_STATUS_PENDING;
    // On a timeout out stays NDIS_STATUS_PENDING and the miniport still owns the packet, so the
    // chain must not be destroyed yet.
    WaitFor(*core_, timeoutMs, [&] {
        for (size_t i = from; i < core_->completions.size(); ++i)
            if (core_->completions[i].first == p) {
                out = core_->completions[i].second;
                return true;
            }
        for (size_t i = abandonedFrom; i < core_->abandoned.size(); ++i)
            if (core_->abandoned[i] == p) {
                out = NDIS_STATUS_ADAPTER_REMOVED;
                return true;
            }
        return false;
    });
    return out;
}

std::vector<std::pair<PNDIS_PACKET, NDIS_STATUS>> ProtocolHarness::SendCompletions() const {
    std::lock_guard lk(core_->m);
    return core_->completions;
}

bool ProtocolHarness::WaitSendCompletions(size_t count, DWORD timeoutMs) {
    // Counts the completions since the harness was made, not since this call.
    return WaitFor(*core_, timeoutMs, [&] { return core_->completions.size() >= count; });
}

QueryResult ProtocolHarness::Query(NDIS_OID oid, ULONG bufferLength) {
    QueryResult r;
    // At least one byte, so the miniport gets a real address even for length 0. Bytes it does not
    // write keep the fill value.
    r.buffer.assign(std::max<ULONG>(bufferLength, 1), 0xEE);
    r.status = QueryRaw(oid, r.buffer.data(), bufferLength, &r.bytesWritten, &r.bytesNeeded);
    // Cuts away the spare byte, so a query of length 0 returns an empty buffer.
    r.buffer.resize(bufferLength);
    return r;
}

SetResult ProtocolHarness::Set(NDIS_OID oid, const std::vector<uint8_t> &bytes) {
    SetResult r;
    // A private copy, because the handler takes a writable pointer and could change the caller's
    // bytes.
    std::vector<uint8_t> b(bytes);
    uint8_t empty = 0;
    r.status = SetRaw(oid, b.empty() ? &empty : b.data(), static_cast<ULONG>(bytes.size()), &r.bytesRead,
                      &r.bytesNeeded);
    return r;
}

// Passes pointers and length on unchanged, so a caller can try combinations that Query would not
// produce.
NDIS_STATUS ProtocolHarness::QueryRaw(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesWritten,
                                      PULONG bytesNeeded) {
    auto a = BoundAdapter(*core_);
    if (!a) return NDIS_STATUS_CLOSING;
    return detail::CallQuery(*a, oid, buffer, length, bytesWritten, bytesNeeded);
}

NDIS_STATUS ProtocolHarness::SetRaw(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesRead, PULONG bytesNeeded) {
    auto a = BoundAdapter(*core_);
    if (!a) return NDIS_STATUS_CLOSING;
    return detail::CallSet(*a, oid, buffer, length, bytesRead, bytesNeeded);
}

void ProtocolHarness::SetTransfers(std::vector<TransferRequest> transfers) {
    std::lock_guard lk(core_->m);
    // Applies from the next receive; one in progress works on its own copy.
    core_->transfers = std::move(transfers);
}

void ProtocolHarness::SetRecordReceives(bool record) {
    std::lock_guard lk(core_->m);
    core_->record = record;
}

std::vector<ReceiveRecord> ProtocolHarness::Receives() const {
    std::lock_guard lk(core_->m);
    return core_->receives;
}

uint64_t ProtocolHarness::ReceiveCount() const {
    std::lock_guard lk(core_->m);
    return core_->receiveCount;
}

uint64_t ProtocolHarness::ReceiveBytes() const {
    std::lock_guard lk(core_->m);
    return core_->receiveBytes;
}

uint64_t ProtocolHarness::ReceiveCompleteCount() const {
    std::lock_guard lk(core_->m);
    return core_->receiveCompletes;
}

bool ProtocolHarness::WaitReceives(uint64_t count, DWORD timeoutMs) {
    // The count runs since the last ClearReceives and goes up even with recording off.
    return WaitFor(*core_, timeoutMs, [&] { return core_->receiveCount >= count; });
}

bool ProtocolHarness::WaitReceiveCompletes(uint64_t count, DWORD timeoutMs) {
    return WaitFor(*core_, timeoutMs, [&] { return core_->receiveCompletes >= count; });
}

void ProtocolHarness::ClearReceives() {
    std::lock_guard lk(core_->m);
    core_->receives.clear();
    // Counters restart with the records, so clear before causing the traffic to be waited for, not
    // after.
    core_->receiveCount = core_->receiveBytes = core_->receiveCompletes = 0;
}

std::vector<StatusRecord> ProtocolHarness::Statuses() const {
    std::lock_guard lk(core_->m);
    return core_->statuses;
}

bool ProtocolHarness::WaitStatuses(size_t count, DWORD timeoutMs) {
    // Compares with the statuses now held, so ClearStatuses starts the count again.
    return WaitFor(*core_, timeoutMs, [&] { return core_->statuses.size() >= count; });
}

void ProtocolHarness::ClearStatuses() {
    std::lock_guard lk(core_->m);
    core_->statuses.clear();
}

}  // namespace ce::ndis

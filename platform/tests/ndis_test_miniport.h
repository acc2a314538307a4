// A loopback Ethernet miniport for the NDIS layer's tests: every frame sent
// is completed and indicated back as received by a worker thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ce/kernel.h"
#include "ce/ndis.h"
#include "ce/ndis_control.h"
#include "ce/registry.h"
#include "device_fixture.h"

namespace loopmini {

constexpr ULONG kTag = 0x504F4F4C;  // "LOOP"
constexpr NDIS_OID kOidIndicate = 0xFF000001;  // set: u32 status to indicate (with a 2-byte buffer)
constexpr NDIS_OID kOidBlock = 0xFF000002;     // query: sets queryEntered, waits for queryGate

// One per adapter instance. Initialize constructs it in memory from the layer and passes its
// address as the context that the other handlers receive; Halt destroys it. sendLock guards the
// queue and the state of sendEvent, and receiveLock guards lookahead and payloadLength.
struct Adapter {
    NDIS_HANDLE handle = nullptr;
    NDIS_SPIN_LOCK sendLock;
    PNDIS_PACKET head = nullptr;  // send queue, linked through MiniportReserved
    // Null exactly when the queue is empty; Send relies on this to decide whether a packet becomes
    // the head.
    PNDIS_PACKET tail = nullptr;
    // Stays set as long as the worker has packets to take, and is reset by the worker when it
    // empties the queue.
    NDIS_EVENT sendEvent;
    NDIS_EVENT stopEvent;
    HANDLE worker = nullptr;
    NDIS_SPIN_LOCK receiveLock;
    // Points into the worker's stack buffer, so it is only meaningful while
    // NdisMEthIndicateReceive is running.
    const uint8_t *lookahead = nullptr;  // payload of the frame being indicated
    // Length without the 14-byte header; it is the bound for the offsets TransferData accepts.
    UINT payloadLength = 0;
    // The address used when the configuration has no MACAddress of at least twelve characters.
    uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
    ULONG filter = 0;
    NDIS_MINIPORT_TIMER timer;
};

// What the tests steer and observe.
struct Control {
    // Guards the other fields, which tests and miniport threads both touch. It is not recursive,
    // so Note() must not be called with it held.
    std::mutex m;
    std::vector<std::string> calls;  // "DriverEntry", "Initialize", "Halt", "Shutdown"
    bool entryAllowed = true;
    bool registerMiniport = true;
    UCHAR major = 5, minor = 1;
    NDIS_STATUS initializeResult = NDIS_STATUS_SUCCESS;
    std::vector<NDIS_MEDIUM> mediaSeen;
    std::u16string registryPath;
    std::u16string macText;         // the "MACAddress" value read, if any
    ULONG number = 0;               // the "Number" value read as an integer
    bool numberRead = false;
    UINT lookaheadLimit = 1500;     // bytes of payload in the lookahead
    std::vector<DWORD> timerTicks;  // tick counts at which the timer function ran
    std::vector<DWORD> timerThreads;
    std::vector<PVOID> timerContexts;
    HANDLE timerGate = nullptr;     // when set, the timer function waits for it
    bool holdSends = false;         // sends stay queued (the worker is not woken)
    bool forgetQueued = false;      // Halt leaves queued sends uncompleted
    bool sendPackets = false;       // register SendPackets instead of Send
    std::function<void(NDIS_HANDLE configuration)> onConfig;  // runs inside Initialize
    // Both events belong to the test that sets them; the miniport only signals the first and waits
    // for the second.
    HANDLE queryEntered = nullptr;
    HANDLE queryGate = nullptr;
    // The adapter initialized last, and null again once that one has been halted.
    Adapter *adapter = nullptr;
    NDIS_HANDLE wrapper = nullptr;
};
// A static inside an inline function is a single object however many source files include this
// header.
inline Control &Ctl() {
    static Control c;
    return c;
}
inline void Note(const char *what) {
    std::lock_guard lk(Ctl().m);
    Ctl().calls.push_back(what);
}

// Uses the packet's MiniportReserved area as the queue's next pointer and returns a reference, so
// it can be assigned to. The link is the miniport's only between Send and the packet's completion.
inline PNDIS_PACKET &Link(PNDIS_PACKET p) { return *reinterpret_cast<PNDIS_PACKET *>(p->MiniportReserved); }

// Notes time, thread and context of each run, then optionally blocks.
inline void TimerFunction(PVOID, PVOID ctx, PVOID, PVOID) {
    HANDLE gate;
    {
        std::lock_guard lk(Ctl().m);
        Ctl().timerTicks.push_back(GetTickCount());
        Ctl().timerThreads.push_back(GetCurrentThreadId());
        Ctl().timerContexts.push_back(ctx);
        gate = Ctl().timerGate;
    }
    // Waits on a copied handle with the mutex released; otherwise a test could not read the record
    // while the function is held.
    if (gate) WaitForSingleObject(gate, INFINITE);
}

// Copies a buffer chain into one flat frame and returns its length, with 0 for failure. It fails
// if the packet is larger than cap or if a buffer with bytes in it has no address; an empty buffer
// is passed over.
inline UINT Linearize(PNDIS_PACKET p, uint8_t *frame, UINT cap) {
    PNDIS_BUFFER b;
    UINT total = 0, done = 0;
    NdisQueryPacket(p, nullptr, nullptr, &b, &total);
    if (total > cap) return 0;
    while (b) {
        PVOID va;
        UINT len;
        NdisQueryBuffer(b, &va, &len);
        if (len && !va) return 0;
        if (len) std::memcpy(frame + done, va, len);
        done += len;
        NdisGetNextBuffer(b, &b);
    }
    return done;
}

// Needs len to be at least 14, since the unsigned subtraction would wrap otherwise; Send refuses
// shorter packets.
inline void IndicateFrame(Adapter *a, const uint8_t *frame, UINT len) {
    NdisAcquireSpinLock(&a->receiveLock);
    a->lookahead = frame + 14;
    a->payloadLength = len - 14;
    // Released before the indication, because the protocol may call TransferData from within it
    // and that takes the same lock.
    NdisReleaseSpinLock(&a->receiveLock);
    UINT limit;
    {
        std::lock_guard lk(Ctl().m);
        limit = Ctl().lookaheadLimit;
    }
    // The lookahead may be shorter than the payload, while the last argument gives the full size.
    // With a limit of 32 and a frame of 114 bytes they are 32 and 100, and the protocol fetches
    // the rest with TransferData.
    NdisMEthIndicateReceive(a->handle, a, const_cast<uint8_t *>(frame), 14, const_cast<uint8_t *>(frame + 14),
                            std::min(limit, len - 14), len - 14);
    NdisMEthIndicateReceiveComplete(a->handle);
}

// Takes one packet per turn, copies it, completes the send and then indicates the copy. It ends
// when stopEvent is set and leaves anything still queued to Halt.
inline DWORD Worker(LPVOID p) {
    auto *a = static_cast<Adapter *>(p);
    // The stop event comes first because the wait reports the lowest signalled index, so a stop
    // wins over waiting packets.
    HANDLE h[2] = {a->stopEvent.hEvent, a->sendEvent.hEvent};
    for (;;) {
        if (WaitForMultipleObjects(2, h, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
        NdisAcquireSpinLock(&a->sendLock);
        PNDIS_PACKET pk = a->head;
        if (pk) a->head = Link(pk);
        // Emptying the queue and resetting the event happen under the lock that Send holds when it
        // sets the event, so a packet added meanwhile cannot lose its wake-up. If packets remain,
        // the event stays set and the next wait returns at once.
        if (!a->head) {
            a->tail = nullptr;
            NdisResetEvent(&a->sendEvent);
        }
        // Let go before the completion call, which may lead a protocol to send again and so take
        // this lock.
        NdisReleaseSpinLock(&a->sendLock);
        if (!pk) continue;
        // As large as the largest packet Send accepts.
        uint8_t frame[1514];
        const UINT len = Linearize(pk, frame, sizeof(frame));
        // After this call the packet is the protocol's again and may be reused, so the receive
        // below works from the copy alone.
        NdisMSendComplete(a->handle, pk, len ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE);
        if (len) IndicateFrame(a, frame, len);
    }
}

// Checks the forced result and the medium before it allocates, so those failures have nothing to
// undo. The worker is started last, when the adapter is fully set up.
inline NDIS_STATUS Initialize(PNDIS_STATUS openError, PUINT selected, PNDIS_MEDIUM media, UINT n, NDIS_HANDLE handle,
                              NDIS_HANDLE config) {
    Note("Initialize");
    {
        std::lock_guard lk(Ctl().m);
        Ctl().mediaSeen.assign(media, media + n);
        if (Ctl().initializeResult != NDIS_STATUS_SUCCESS) {
            *openError = NDIS_STATUS_RESOURCES;
            return Ctl().initializeResult;
        }
    }
    // Looks for 802.3 anywhere in the array; for {Wan, 802_5, 802_3} the selected index is 2.
    UINT i = 0;
    while (i < n && media[i] != NdisMedium802_3) ++i;
    if (i == n) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 1, 0x100);
        *openError = NDIS_STATUS_UNSUPPORTED_MEDIA;
        return NDIS_STATUS_OPEN_FAILED;
    }
    *selected = i;
    Adapter *a = nullptr;
    if (NdisAllocateMemoryWithTag(reinterpret_cast<PVOID *>(&a), sizeof(Adapter), kTag) != NDIS_STATUS_SUCCESS) {
        *openError = NDIS_STATUS_RESOURCES;
        return NDIS_STATUS_OPEN_FAILED;
    }
    // The memory is raw, so the object is constructed in place. This must come before the members
    // are set, as it gives them their initial values.
    new (a) Adapter;
    a->handle = handle;
    NdisAllocateSpinLock(&a->sendLock);
    NdisAllocateSpinLock(&a->receiveLock);
    NdisInitializeEvent(&a->sendEvent);
    NdisInitializeEvent(&a->stopEvent);
    NdisMInitializeTimer(&a->timer, handle, TimerFunction, a);

    NDIS_HANDLE cfg = nullptr;
    NDIS_STATUS st;
    NdisOpenConfiguration(&st, &cfg, config);
    if (st == NDIS_STATUS_SUCCESS) {
        NDIS_STRING mac = NDIS_STRING_CONST("MACAddress");
        NDIS_STRING number = NDIS_STRING_CONST("Number");
        PNDIS_CONFIGURATION_PARAMETER p = nullptr;
        NdisReadConfiguration(&st, &p, cfg, &mac, NdisParameterString);
        if (st == NDIS_STATUS_SUCCESS) {
            // Length is in bytes and the string is counted, so the text is built from the length.
            // It is copied because p is reused for the next read.
            std::u16string text(p->ParameterData.StringData.Buffer,
                                p->ParameterData.StringData.Length / sizeof(WCHAR));
            std::lock_guard lk(Ctl().m);
            Ctl().macText = text;
            // Each pair of hexadecimal digits gives one byte: in "02A0C6112233" the pair for k = 1
            // is "A0". A text of fewer than twelve characters leaves the default address.
            for (size_t k = 0; k < 6 && text.size() >= 12; ++k)
                a->mac[k] = static_cast<uint8_t>(std::stoi(std::string(text.begin() + 2 * k, text.begin() + 2 * k + 2), nullptr, 16));
        } else {
            NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_MISSING_CONFIGURATION_PARAMETER, 2, 0x10B, 7);
        }
        NdisReadConfiguration(&st, &p, cfg, &number, NdisParameterInteger);
        if (st == NDIS_STATUS_SUCCESS) {
            std::lock_guard lk(Ctl().m);
            Ctl().number = p->ParameterData.IntegerData;
            Ctl().numberRead = true;
        }
        // The hook is copied under the lock but run without it, so it may use Ctl() itself, and it
        // runs before the configuration is closed.
        std::function<void(NDIS_HANDLE)> hook;
        {
            std::lock_guard lk(Ctl().m);
            hook = Ctl().onConfig;
        }
        if (hook) hook(cfg);
        NdisCloseConfiguration(cfg);
    }
    NdisMSetAttributesEx(handle, a, 0, 0, NdisInterfaceInternal);
    // Replaces the attributes of the call before it. A deserialized miniport gets no locking from
    // NDIS around its handlers, which is why the adapter has locks of its own.
    NdisMSetAttributesEx(handle, a, 4, NDIS_ATTRIBUTE_DESERIALIZE, NdisInterfaceInternal);
    NdisMRegisterAdapterShutdownHandler(handle, a, [](PVOID) { Note("Shutdown"); });
    NdisMIndicateStatus(handle, NDIS_STATUS_MEDIA_DISCONNECT, nullptr, 0);
    NdisMIndicateStatusComplete(handle);
    a->filter = NDIS_PACKET_TYPE_DIRECTED;
    a->worker = CreateThread(nullptr, 0, Worker, a, 0, nullptr);
    std::lock_guard lk(Ctl().m);
    Ctl().adapter = a;
    return NDIS_STATUS_SUCCESS;
}

// The order matters: the timer is cancelled and the worker joined first, so that nothing else uses
// the adapter while its queue, events and memory are taken down.
inline void Halt(NDIS_HANDLE ctx) {
    Note("Halt");
    auto *a = static_cast<Adapter *>(ctx);
    BOOLEAN cancelled;
    NdisMCancelTimer(&a->timer, &cancelled);
    NdisSetEvent(&a->stopEvent);
    // From here on no worker touches the queue, and the loop below can walk it without the lock.
    WaitForSingleObject(a->worker, INFINITE);
    CloseHandle(a->worker);
    // Packets still queued are completed with failure.
    bool forget;
    {
        std::lock_guard lk(Ctl().m);
        forget = Ctl().forgetQueued;
    }
    // With forgetQueued set the loop starts at null and the packets are left as they are.
    for (PNDIS_PACKET p = forget ? nullptr : a->head; p;) {
        // Read before the completion, after which the packet and its link are no longer the
        // miniport's.
        PNDIS_PACKET next = Link(p);
        NdisMSendComplete(a->handle, p, NDIS_STATUS_FAILURE);
        p = next;
    }
    NdisMDeregisterAdapterShutdownHandler(a->handle);
    NdisFreeEvent(&a->sendEvent);
    NdisFreeEvent(&a->stopEvent);
    NdisFreeSpinLock(&a->sendLock);
    NdisFreeSpinLock(&a->receiveLock);
    {
        std::lock_guard lk(Ctl().m);
        // With two instances, halting the older one must not clear the pointer to the newer.
        if (Ctl().adapter == a) Ctl().adapter = nullptr;
    }
    // Matches the placement new in Initialize; the memory itself goes back separately, with the
    // size it was allocated with.
    a->~Adapter();
    NdisFreeMemory(a, sizeof(Adapter), 0);
}

// Accepts frames from 14 to 1514 bytes and only queues them; the result comes later from the
// worker through NdisMSendComplete. Any other length fails at once without a completion.
inline NDIS_STATUS Send(NDIS_HANDLE ctx, PNDIS_PACKET p, UINT) {
    auto *a = static_cast<Adapter *>(ctx);
    UINT total = 0;
    NdisQueryPacket(p, nullptr, nullptr, nullptr, &total);
    if (total < 14 || total > 1514) return NDIS_STATUS_FAILURE;
    NdisAcquireSpinLock(&a->sendLock);
    // A packet may be sent again after completion, so an old link must be cleared before it
    // becomes the tail.
    Link(p) = nullptr;
    if (a->tail)
        Link(a->tail) = p;
    else
        a->head = p;
    a->tail = p;
    bool hold;
    {
        // Taken while sendLock is held. Nothing in this header takes the two in the opposite
        // order, and that must stay so to avoid a deadlock.
        std::lock_guard lk(Ctl().m);
        hold = Ctl().holdSends;
    }
    // A held packet stays queued until a later send sets the event, when the worker takes them
    // all, or until Halt.
    if (!hold) NdisSetEvent(&a->sendEvent);
    NdisReleaseSpinLock(&a->sendLock);
    return NDIS_STATUS_PENDING;
}

// Copies part of the payload being indicated into the packet's buffers, in chain order. Less than
// was asked for still counts as success, and transferred tells how much it was.
inline NDIS_STATUS TransferData(PNDIS_PACKET p, PUINT transferred, NDIS_HANDLE ctx, NDIS_HANDLE, UINT offset,
                                UINT count) {
    auto *a = static_cast<Adapter *>(ctx);
    *transferred = 0;
    NdisAcquireSpinLock(&a->receiveLock);
    NDIS_STATUS st = NDIS_STATUS_SUCCESS;
    // An offset equal to the length is allowed and copies nothing; only one beyond it fails. This
    // also keeps the subtraction below from wrapping.
    if (offset > a->payloadLength) {
        st = NDIS_STATUS_FAILURE;
    } else {
        // Offset 90 and count 20 in a payload of 100 leave 10 bytes to copy.
        count = std::min(count, a->payloadLength - offset);
        PNDIS_BUFFER b;
        NdisQueryPacket(p, nullptr, nullptr, &b, nullptr);
        UINT done = 0;
        while (b && done < count) {
            PVOID va;
            UINT len;
            NdisQueryBuffer(b, &va, &len);
            // A missing address fails the whole transfer. The count goes back to 0 even if earlier
            // buffers were already filled.
            if (!va) {
                st = NDIS_STATUS_FAILURE;
                done = 0;
                break;
            }
            const UINT n = std::min(len, count - done);
            std::memcpy(va, a->lookahead + offset + done, n);
            done += n;
            NdisGetNextBuffer(b, &b);
        }
        *transferred = done;
    }
    NdisReleaseSpinLock(&a->receiveLock);
    return st;
}

inline NDIS_STATUS Query(NDIS_HANDLE ctx, NDIS_OID oid, PVOID buf, ULONG len, PULONG written, PULONG needed) {
    auto *a = static_cast<Adapter *>(ctx);
    *written = *needed = 0;
    // Shared by the plain queries: a short buffer is left untouched and the size needed is
    // reported, otherwise the value is copied and its size given as written.
    auto answer = [&](const void *v, ULONG n) {
        if (len < n) {
            *needed = n;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        std::memcpy(buf, v, n);
        *written = n;
        return NDIS_STATUS_SUCCESS;
    };
    static const char kDescription[] = "Loopback Adapter";
    switch (oid) {
    case OID_802_3_CURRENT_ADDRESS:
        return answer(a->mac, 6);
    case OID_GEN_VENDOR_DESCRIPTION:
        // The size includes the terminating zero, so 17 bytes for 16 characters.
        return answer(kDescription, sizeof(kDescription));
    case OID_GEN_CURRENT_PACKET_FILTER:
        return answer(&a->filter, 4);
    case kOidBlock: {
        HANDLE entered, gate;
        {
            std::lock_guard lk(Ctl().m);
            entered = Ctl().queryEntered;
            gate = Ctl().queryGate;
        }
        // The handles were copied and the mutex released, since the test reads the call list while
        // the query is held here.
        SetEvent(entered);
        WaitForSingleObject(gate, INFINITE);
        // Noted before returning, so the list shows whether Halt waited for this call.
        Note("QueryDone");
        return NDIS_STATUS_SUCCESS;
    }
    default:
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}

inline NDIS_STATUS SetInfo(NDIS_HANDLE ctx, NDIS_OID oid, PVOID buf, ULONG len, PULONG read, PULONG needed) {
    auto *a = static_cast<Adapter *>(ctx);
    *read = *needed = 0;
    // Tested before the OID, so a short buffer gives the length error even for an OID that is not
    // supported.
    if (len < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG v;
    std::memcpy(&v, buf, 4);
    *read = 4;
    switch (oid) {
    case OID_GEN_CURRENT_PACKET_FILTER:
        a->filter = v;
        return NDIS_STATUS_SUCCESS;
    case kOidIndicate: {
        uint8_t extra[2] = {0xAB, 0xCD};
        // Indicated from inside the set call, so the protocol's status handler can run before the
        // set returns.
        NdisMIndicateStatus(a->handle, static_cast<NDIS_STATUS>(v), extra, sizeof(extra));
        NdisMIndicateStatusComplete(a->handle);
        return NDIS_STATUS_SUCCESS;
    }
    default:
        *read = 0;
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}

inline NDIS_STATUS Reset(PBOOLEAN addressing, NDIS_HANDLE) {
    *addressing = FALSE;
    return NDIS_STATUS_SUCCESS;
}

// Registers the miniport, with failures at each stage that the control record can bring about. A
// refusal comes before the wrapper exists and so needs no cleanup.
inline NDIS_STATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    Note("DriverEntry");
    {
        std::lock_guard lk(Ctl().m);
        Ctl().registryPath.assign(path->Buffer, path->Length / sizeof(WCHAR));
        if (!Ctl().entryAllowed) return NDIS_STATUS_FAILURE;
    }
    NDIS_HANDLE wrapper = nullptr;
    NdisInitializeWrapper(&wrapper, driver, path, nullptr);
    if (!wrapper) return NDIS_STATUS_FAILURE;
    NDIS_MINIPORT_CHARACTERISTICS c;
    // Handlers that are not assigned below must be null.
    NdisZeroMemory(&c, sizeof(c));
    {
        std::lock_guard lk(Ctl().m);
        c.MajorNdisVersion = Ctl().major;
        c.MinorNdisVersion = Ctl().minor;
        Ctl().wrapper = wrapper;
        // Reports success with a wrapper but no miniport, a state the caller has to detect by
        // itself.
        if (!Ctl().registerMiniport) return NDIS_STATUS_SUCCESS;
    }
    c.CheckForHangHandler = [](NDIS_HANDLE) -> BOOLEAN { return FALSE; };
    c.HaltHandler = Halt;
    c.InitializeHandler = Initialize;
    c.QueryInformationHandler = Query;
    c.ResetHandler = Reset;
    c.SendHandler = Send;
    {
        std::lock_guard lk(Ctl().m);
        if (Ctl().sendPackets) {
            // Deserialized: every packet is completed through NdisMSendComplete.
            c.SendHandler = nullptr;
            // The handler has no return value, so a packet that Send refuses is completed here,
            // while a pending one is left to the worker.
            c.SendPacketsHandler = [](NDIS_HANDLE ctx, PPNDIS_PACKET packets, UINT n) {
                for (UINT i = 0; i < n; ++i) {
                    const NDIS_STATUS st = Send(ctx, packets[i], 0);
                    if (st != NDIS_STATUS_PENDING) NdisMSendComplete(static_cast<Adapter *>(ctx)->handle, packets[i], st);
                }
            };
        }
    }
    c.SetInformationHandler = SetInfo;
    c.TransferDataHandler = TransferData;
    c.AdapterShutdownHandler = [](PVOID) { Note("Shutdown"); };
    const NDIS_STATUS st = NdisMRegisterMiniport(wrapper, &c, sizeof(c));
    if (st != NDIS_STATUS_SUCCESS) {
        // A failed registration, such as one with major version 4, must give the wrapper back
        // before the error is returned.
        NdisTerminateWrapper(wrapper, nullptr);
        return st;
    }
    return NDIS_STATUS_SUCCESS;
}

// Creates the key if needed and stores the value with its terminator, so "4711" takes (4 + 1) * 2
// = 10 bytes. It returns void because ASSERT_EQ can only be used in such a function.
inline void SetString(const std::u16string &key, const std::u16string &name, const std::u16string &value) {
    HKEY k;
    DWORD disp;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, 0, nullptr, &k, &disp), ERROR_SUCCESS);
    RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(k);
}

// A device with the loopback miniport installed as "LoopMini" (image
// "LoopMini.dll"), with the control record reset.
class NdisTest : public ce::testing::DeviceTest {
protected:
    // The control record outlives each test, so a field added to Control and changed by a test
    // needs a reset here, or its value carries over to the next one.
    void SetUp() override {
        DeviceTest::SetUp();
        {
        auto &c = Ctl();
        std::lock_guard lk(c.m);
        c.calls.clear();
        c.entryAllowed = true;
        c.registerMiniport = true;
        c.major = 5;
        c.minor = 1;
        c.initializeResult = NDIS_STATUS_SUCCESS;
        c.mediaSeen.clear();
        c.registryPath.clear();
        c.macText.clear();
        c.number = 0;
        c.numberRead = false;
        c.lookaheadLimit = 1500;
        c.timerTicks.clear();
        c.timerThreads.clear();
        c.timerContexts.clear();
        c.timerGate = nullptr;
        c.holdSends = c.forgetQueued = c.sendPackets = false;
        c.onConfig = nullptr;
        c.queryEntered = c.queryGate = nullptr;
        c.adapter = nullptr;
        }
        ce::ndis::RegisterBuiltinMiniport(u"LoopMini.dll", DriverEntry);
        // Ties the driver name to the image registered on the line above; Register uses that
        // driver name by default.
        SetString(u"Comm\\LoopMini", u"ImagePath", u"LoopMini.dll");
    }
    // Returns a copy, so the caller can examine it while miniport threads go on noting calls.
    std::vector<std::string> Calls() {
        std::lock_guard lk(Ctl().m);
        return Ctl().calls;
    }
    NDIS_STATUS Register(const std::u16string &instance, const std::u16string &driver = u"LoopMini") {
        // Not a status the tests expect, so a call that fails to store its result is noticed.
        NDIS_STATUS st = 0x12345;
        NdisRegisterAdapter(&st, driver.c_str(), instance.c_str());
        return st;
    }
    NDIS_STATUS Deregister(const std::u16string &instance) {
        NDIS_STATUS st = 0x12345;
        NdisDeregisterAdapter(&st, instance.c_str());
        return st;
    }
    // The pointer is good only until Halt frees the adapter. With several instances it is the one
    // initialized last.
    Adapter *Mini() {
        std::lock_guard lk(Ctl().m);
        return Ctl().adapter;
    }
};

}  // namespace loopmini

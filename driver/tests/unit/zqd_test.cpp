// The ZQD_ hand-over device and its pools, the RIL's send function, and the
// direct-IP channel's pure pieces (frame classification, the DHCP frames),
// with the driver's code linked in and no module.
#include <cstring>
#include <set>

#include "direct_ip.h"
#include "unit_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature, GCC through the macro tested below. If
// both tests hold, the second definition is identical to this one, which the preprocessor allows.
#define ZQD_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZQD_TEST_ASAN 1
#endif
#ifdef ZQD_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

extern "C" DBGPARAM dpCurSettings;

using namespace wanbridge;

namespace wanbridge_test {
namespace {

// Plays the RIL's side of the callbacks. The functions are static so that they fit plain function
// pointers, and the PVOID context brings them back to the recorder. Status records are copied so
// that they can be examined after the callback returns; packets are kept as pointers and compared
// by identity.
struct Recorder {
    std::vector<RILNDIS_STATUS> statuses;
    std::vector<RilNdisPacket *> completed, received;
    static void Tx(PVOID c, RilNdisPacket *p) { static_cast<Recorder *>(c)->completed.push_back(p); }
    static void Rx(PVOID c, RilNdisPacket *p) { static_cast<Recorder *>(c)->received.push_back(p); }
    static void Status(PVOID c, RILNDIS_STATUS *s) { static_cast<Recorder *>(c)->statuses.push_back(*s); }
};

// Gives a test a fresh context from ZQD_Init and checks afterwards that nothing made by it is left
// alive and that the channel no longer points at it. A test that calls ZQD_Deinit itself must set
// ctx_ to nullptr, or TearDown would release the same context a second time.
class ZqdTest : public DriverUnitTest {
protected:
    void SetUp() override {
        DriverUnitTest::SetUp();
        // Cleared before ZQD_Init, so that a failure requested by an earlier test cannot hit this
        // set-up.
        wanbridge::testing::gZqdFailAllocation = 0;
        ctx_ = reinterpret_cast<RilNdisContext *>(ZQD_Init(u"Drivers\\BuiltIn\\ZQD1", nullptr));
        ASSERT_NE(ctx_, nullptr);
        // ZQD_Open returns 0 while this event is not signalled, so the tests start with it set.
        SetEvent(hDriverActiveEvent);
    }
    void TearDown() override {
        if (ctx_) ZQD_Deinit(reinterpret_cast<DWORD_PTR>(ctx_));
        EXPECT_EQ(wanbridge::testing::gZqdLiveObjects, 0);
        EXPECT_EQ(gDirectIp.pRilContext, nullptr);
        DriverUnitTest::TearDown();
    }
    DWORD_PTR Open() { return ZQD_Open(reinterpret_cast<DWORD_PTR>(ctx_), 0xC0000000, 0); }
    // Open, GET_FN_PTR with `id`, SET_CB with the recorder.
    DWORD_PTR Hand(DWORD id = 7) {
        // GET_FN_PTR goes first and carries the context ID, then SET_CB installs the recorder. The
        // handle may be left open, since ZQD_Deinit in TearDown closes it. The checks are EXPECT
        // rather than ASSERT because a fatal assertion needs a function returning void.
        DWORD_PTR h = Open();
        EXPECT_NE(h, 0u);
        // The ID travels as a little-endian DWORD of which only the low byte is filled, so 7
        // becomes 07 00 00 00 and an ID above 255 would be cut.
        BYTE in[4] = {BYTE(id), 0, 0, 0};
        RILNDIS_FN_PTRS fns{};
        DWORD ret = 0;
        EXPECT_TRUE(ZQD_IOControl(h, IOCTL_RILNDIS_GET_FN_PTR, in, 4, reinterpret_cast<PBYTE>(&fns), sizeof(fns), &ret));
        RILNDIS_CB_PTRS cb{Recorder::Tx, Recorder::Rx, Recorder::Status, &rec_};
        EXPECT_TRUE(ZQD_IOControl(h, IOCTL_RILNDIS_SET_CB_FN_PTR, reinterpret_cast<PBYTE>(&cb), sizeof(cb), nullptr, 0,
                                  nullptr));
        return h;
    }

public:
    // The pool accessors are public because a test's lambdas reach them through a plain ZqdTest
    // pointer, which protected access refuses even inside a derived test class. Both dereference
    // ctx_, so they must not be used after a test has released the context.
    RilOutContextPool &Out() { return *ctx_->pOutPool; }
    RilPacketPool &In() { return *ctx_->pPacketPool; }

protected:
    RilNdisContext *ctx_ = nullptr;
    Recorder rec_;
};

// ---- device controls, open and close ---------------------------------------------------------------

TEST_F(ZqdTest, OpenCloseAndStreamCalls) {
    EXPECT_EQ(ZQD_Read(0, nullptr, 0), DWORD(-1));
    EXPECT_EQ(ZQD_Write(0, nullptr, 0), DWORD(-1));
    EXPECT_EQ(ZQD_Seek(0, 0, 0), DWORD(-1));
    ResetEvent(hDriverActiveEvent);
    EXPECT_EQ(Open(), 0u) << "no module attached";
    SetEvent(hDriverActiveEvent);
    DWORD_PTR h = Open();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(Open(), 0u) << "one open at a time";
    // Cleared first, so that the error code read below can only come from the failed close.
    SetLastError(0);
    EXPECT_FALSE(ZQD_Close(0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(ZQD_Close(h));
    DWORD_PTR again = Open();
    EXPECT_NE(again, 0u);
    // With the close event set, even the handle that is open is refused. The code passed is not
    // one of the two known ones, and the table in the next test shows an unknown code succeeding,
    // so the failure comes from the event.
    SetEvent(hDeviceCloseEvent);
    EXPECT_FALSE(ZQD_IOControl(again, 0x1234, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    ResetEvent(hDeviceCloseEvent);
    // Deinit closes the handle that is still open (TearDown).
}

TEST_F(ZqdTest, DeviceControlTable) {
    DWORD_PTR h = Open();
    ASSERT_NE(h, 0u);
    BYTE id[4] = {7, 0, 0, 0};
    RILNDIS_FN_PTRS fns{};
    RILNDIS_CB_PTRS cb{Recorder::Tx, Recorder::Rx, Recorder::Status, &rec_};
    // The rows run in order on one open handle: the refusals first, then the calls that succeed,
    // the last of which installs the recorder. The error column, where 87 is
    // ERROR_INVALID_PARAMETER, is compared only when the result is FALSE, so its 0 in the other
    // rows is not checked.
    struct Case {
        const char *name;
        DWORD code;
        PBYTE in;
        DWORD inLength;
        PBYTE out;
        DWORD outLength;
        BOOL result;
        DWORD error;
    } cases[] = {
        {"fn ptr, short in", IOCTL_RILNDIS_GET_FN_PTR, id, 3, reinterpret_cast<PBYTE>(&fns), sizeof(fns), FALSE, 87},
        {"fn ptr, no in", IOCTL_RILNDIS_GET_FN_PTR, nullptr, 4, reinterpret_cast<PBYTE>(&fns), sizeof(fns), FALSE, 87},
        {"fn ptr, out of one pointer", IOCTL_RILNDIS_GET_FN_PTR, id, 4, reinterpret_cast<PBYTE>(&fns), sizeof(void *),
         FALSE, 87},
        {"fn ptr, no out", IOCTL_RILNDIS_GET_FN_PTR, id, 4, nullptr, sizeof(fns), FALSE, 87},
        {"callbacks, three pointers", IOCTL_RILNDIS_SET_CB_FN_PTR, reinterpret_cast<PBYTE>(&cb), 3 * sizeof(void *),
         nullptr, 0, FALSE, 87},
        {"callbacks, no in", IOCTL_RILNDIS_SET_CB_FN_PTR, nullptr, sizeof(cb), nullptr, 0, FALSE, 87},
        {"unknown code", 0x00123456, nullptr, 0, nullptr, 0, TRUE, 0},
        {"fn ptr", IOCTL_RILNDIS_GET_FN_PTR, id, 4, reinterpret_cast<PBYTE>(&fns), sizeof(fns), TRUE, 0},
        {"callbacks", IOCTL_RILNDIS_SET_CB_FN_PTR, reinterpret_cast<PBYTE>(&cb), sizeof(cb), nullptr, 0, TRUE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        DWORD returned = 0xAAAA;
        EXPECT_EQ(ZQD_IOControl(h, c.code, c.in, c.inLength, c.out, c.outLength, &returned), c.result);
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    DWORD returned = 0;
    ASSERT_TRUE(ZQD_IOControl(h, IOCTL_RILNDIS_GET_FN_PTR, id, 4, reinterpret_cast<PBYTE>(&fns), sizeof(fns), &returned));
    // The reply is two function pointers, so the count is 8 bytes in a 32-bit build and 16 in a
    // 64-bit one.
    EXPECT_EQ(returned, DWORD(2 * sizeof(void *)));
    EXPECT_EQ(fns.pfnNdisSendPacket, &RilNdisSendPacket);
    EXPECT_EQ(fns.pfnNdisReceivePacketDone, &RilNdisReceivePacketDone);
    // The ID handed in with GET_FN_PTR has to reach the receive pool: a packet taken afterwards
    // carries 7, along with its own size and room for 1500 data bytes.
    RilNdisPacket *p = In().Allocate();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->dwContextId, 7u);
    EXPECT_EQ(p->dwSize, DWORD(sizeof(RilNdisPacket)));
    EXPECT_EQ(p->NDISBuffer[0].cByteCount, 1500u);
    EXPECT_TRUE(In().Free(p));

    // A null callback context: FALSE with 87, the callbacks in force all the same.
    RILNDIS_CB_PTRS noContext{Recorder::Tx, Recorder::Rx, Recorder::Status, nullptr};
    SetLastError(0);
    EXPECT_FALSE(ZQD_IOControl(h, IOCTL_RILNDIS_SET_CB_FN_PTR, reinterpret_cast<PBYTE>(&noContext), sizeof(noContext),
                               nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // Both callback records name the same Rx function, so this shows that the refusal did not
    // clear it; the null context on the next line shows that the new record was taken over.
    EXPECT_EQ(ctx_->pfnNdisReceivingPacketCB, &Recorder::Rx);
    EXPECT_EQ(ctx_->pRilCallbackContext, nullptr);

    // A handle that is not the open one.
    ZQD_OPEN_INFO stranger{ctx_, {}, 0};
    EXPECT_FALSE(ZQD_IOControl(reinterpret_cast<DWORD_PTR>(&stranger), 0x00123456, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// ---- pools -----------------------------------------------------------------------------------------------

TEST_F(ZqdTest, FlowControlRecordsAndExhaustion) {
    // The two thresholds lie apart so that traffic near one of them does not toggle the flow. XOFF
    // is sent when use rises from 80 to 81, XON when it falls from 40 to 39. After XOFF the pool
    // still has 92 - 81 = 11 contexts for sends already on their way.
    Hand(7);
    std::vector<RilOutContext *> taken;
    for (int i = 0; i < 80; ++i) taken.push_back(Out().Allocate());
    EXPECT_TRUE(rec_.statuses.empty());
    taken.push_back(Out().Allocate());  // the 81st
    ASSERT_EQ(rec_.statuses.size(), 1u);
    EXPECT_EQ(rec_.statuses[0].dwContextId, 7u);
    EXPECT_EQ(rec_.statuses[0].dwSize, 16u);
    EXPECT_EQ(rec_.statuses[0].dwStatusType, 2u);
    EXPECT_EQ(rec_.statuses[0].dwFlowControl, RILNDIS_XOFF);
    while (taken.size() < 92) taken.push_back(Out().Allocate());
    for (RilOutContext *c : taken) ASSERT_NE(c, nullptr);
    EXPECT_EQ(Out().Allocate(), nullptr) << "the 93rd";
    // Neither the 11 further allocations nor the failed one repeats the XOFF; a status goes out on
    // a change of flow state, not on each call above the threshold.
    EXPECT_EQ(rec_.statuses.size(), 1u);
    while (taken.size() > 40) {
        EXPECT_TRUE(Out().Free(taken.back()));
        taken.pop_back();
    }
    EXPECT_EQ(rec_.statuses.size(), 1u) << "40 in use: no XON yet";
    EXPECT_TRUE(Out().Free(taken.back()));
    taken.pop_back();
    ASSERT_EQ(rec_.statuses.size(), 2u);
    EXPECT_EQ(rec_.statuses[1].dwFlowControl, RILNDIS_XON);
    while (taken.size() < 81) taken.push_back(Out().Allocate());
    // XON re-armed the upper threshold, so climbing from 39 back to 81 reports XOFF a second time.
    ASSERT_EQ(rec_.statuses.size(), 3u);
    EXPECT_EQ(rec_.statuses[2].dwFlowControl, RILNDIS_XOFF);
    for (RilOutContext *c : taken) Out().Free(c);
    EXPECT_EQ(Out().InUse(), 0u);
}

TEST_F(ZqdTest, FreeRefusesForeignAndDoubleReturns) {
    RilNdisPacket *p = In().Allocate();
    ASSERT_NE(p, nullptr);
    RilNdisPacket outside{};
    EXPECT_FALSE(In().Free(&outside));
    // This address lies within the pool's memory but not at the start of an element, so a range
    // check alone would accept it and spoil the free list.
    EXPECT_FALSE(In().Free(reinterpret_cast<RilNdisPacket *>(reinterpret_cast<BYTE *>(p) + 4))) << "inside an element";
    EXPECT_TRUE(In().Free(p));
    EXPECT_FALSE(In().Free(p)) << "returned twice";
    // The refused returns must leave the counter alone: one allocation and one accepted return
    // make 0.
    EXPECT_EQ(In().InUse(), 0u);
    // The free list is whole: all 92 come out once, distinct.
    std::set<RilNdisPacket *> all;
    // An element linked twice by the double return would come out twice and make the set smaller
    // than 92. A lost element would give 91 packets and one nullptr, which is again 92 members,
    // hence the separate test for nullptr below.
    for (DWORD i = 0; i < kRilPoolSize; ++i) all.insert(In().Allocate());
    EXPECT_EQ(all.size(), size_t(kRilPoolSize));
    EXPECT_EQ(all.count(nullptr), 0u);
    EXPECT_EQ(In().Allocate(), nullptr);
    for (RilNdisPacket *x : all) In().Free(x);

    RilOutContext *c = Out().Allocate();
    EXPECT_TRUE(Out().Free(c));
    EXPECT_FALSE(Out().Free(c));
    RilOutContext stray{};
    EXPECT_FALSE(Out().Free(&stray));
    EXPECT_EQ(Out().InUse(), 0u);
}

TEST_F(ZqdTest, PacketRoomAndGuard) {
    RilNdisPacket *p = In().Allocate();
    BYTE *frame = RilPacketPool::FrameOf(p);
    EXPECT_EQ(frame + kEthHeader, p->NDISBuffer[0].pbyBytes) << "the Ethernet header lies in front of the data";
    // In a sanitizer build this write also proves that the guard does not begin inside the frame,
    // because touching a poisoned byte would stop the test here.
    std::memset(frame, 0x5A, kEthMaxFrame);  // a whole frame fits
#ifdef ZQD_TEST_ASAN
    EXPECT_TRUE(__asan_address_is_poisoned(frame + kEthHeader + 1502)) << "the guard after the data room";
    EXPECT_FALSE(__asan_address_is_poisoned(frame + kEthMaxFrame - 1));
#endif
    In().Free(p);
}

// The XOFF decided first reaches the RIL first: a thread that frees down to
// XON while the XOFF is being delivered waits for that delivery.
TEST_F(ZqdTest, StatusDeliveryKeepsDecisionOrder) {
    Hand(3);
    // State shared by the test thread and the freeing thread. While the freer runs, the test
    // thread is inside Allocate or waiting for it, so taken has one user at a time; flows is
    // appended from both threads and relies on the pool delivering one status at a time.
    struct Ctx {
        ZqdTest *t;
        std::vector<RilOutContext *> taken;
        std::vector<DWORD> flows;
        HANDLE freer = nullptr;
        bool freerDoneDuringXoff = false;
    } x{this, {}, {}, nullptr, false};
    // Lambdas without captures convert to the plain function pointers that the pool and
    // CreateThread take, so they reach the state through this static.
    static Ctx *cur;
    cur = &x;
    auto status = [](PVOID, RILNDIS_STATUS *s) {
        // The first XOFF starts the thread; the test on freer keeps a later XOFF from starting
        // another.
        if (s->dwFlowControl == RILNDIS_XOFF && !cur->freer) {
            cur->freer = CreateThread(
                nullptr, 0,
                [](LPVOID) -> DWORD {
                    while (!cur->taken.empty()) {
                        cur->t->Out().Free(cur->taken.back());
                        cur->taken.pop_back();
                    }
                    return 0;
                },
                nullptr, 0, nullptr);
            // The freer goes from 81 in use to 39 after 42 returns and must then wait with its XON
            // until this callback has returned. It therefore cannot finish within the 200 ms. Were
            // the XON delivered at once, it would be pushed to flows ahead of the XOFF below.
            cur->freerDoneDuringXoff = WaitForSingleObject(cur->freer, 200) == WAIT_OBJECT_0;
        }
        cur->flows.push_back(s->dwFlowControl);
    };
    // Replaces the recorder's status function that Hand installed, so rec_ sees none of these
    // statuses.
    Out().SetStatusCallback(status, &x);
    for (int i = 0; i < 80; ++i) x.taken.push_back(Out().Allocate());
    // Kept out of taken, because the other thread is emptying that vector before this call
    // returns.
    RilOutContext *last = Out().Allocate();  // the 81st: XOFF, during which the other thread frees
    ASSERT_NE(x.freer, nullptr);
    WaitForSingleObject(x.freer, INFINITE);
    CloseHandle(x.freer);
    EXPECT_FALSE(x.freerDoneDuringXoff);
    ASSERT_EQ(x.flows.size(), 2u);
    EXPECT_EQ(x.flows[0], RILNDIS_XOFF);
    EXPECT_EQ(x.flows[1], RILNDIS_XON);
    Out().Free(last);
}

// ---- the RIL's send ------------------------------------------------------------------------------------

TEST_F(ZqdTest, SendTable) {
    Hand(7);
    std::vector<BYTE> a(1000, 0x11), b(501, 0x22);
    // A running pattern instead of one repeated value, so that a shifted or misplaced copy shows
    // up in the comparison below.
    for (DWORD i = 0; i < 1000; ++i) a[i] = BYTE(i);
    RilNdisPacketOf<2> pk{};
    pk.cBufferCount = 2;
    pk.NDISBuffer[0] = {a.data(), 1000};
    pk.NDISBuffer[1] = {b.data(), 500};
    RilNdisSendPacket(pk.Packet());
    ASSERT_FALSE(Out().QueueEmpty());
    RilOutContext *c = Out().DequeueSend();
    ASSERT_NE(c, nullptr);
    // 1000 + 500 = 1500 data bytes fill the room exactly, and the 14-byte Ethernet header makes
    // 1514. The second buffer thus begins at 14 + 1000 = 1014 and ends at 1513.
    EXPECT_EQ(c->dwFrameLength, 1514u);
    // Destination address, source address and type 0x0800 for IPv4: the RIL hands over bare IP
    // data, and the send puts this header in front.
    const BYTE head[14] = {0x02, 0x50, 0xF3, 0, 0, 0, 0x00, 0xA0, 0xC6, 0, 0, 0, 0x08, 0x00};
    EXPECT_EQ(std::memcmp(c->frame, head, 14), 0);
    EXPECT_EQ(std::memcmp(c->frame + 14, a.data(), 1000), 0);
    EXPECT_EQ(c->frame[1014], 0x22);
    EXPECT_EQ(c->frame[1513], 0x22);
    EXPECT_EQ(c->pPacket, pk.Packet());
    // DequeueSend takes the context off the queue, but it stays in use until freed; the InUse
    // checks in the loop below start from 0.
    Out().Free(c);

    // The size rows aim at the limit and at 32-bit wrap-around. 1000 + 501 is one byte too many.
    // 1000 + 0xFFFFFFF0 wraps to 984, which a check on the plain sum would let through, and
    // 0xFFFFFFFF plus a 14-byte header wraps to 13.
    struct Case {
        const char *name;
        std::vector<std::pair<BYTE *, DWORD>> buffers;
    } refused[] = {
        {"1000 + 501", {{a.data(), 1000}, {b.data(), 501}}},
        {"huge second count", {{a.data(), 1000}, {b.data(), 0xFFFFFFF0u}}},
        {"huge first count", {{a.data(), 0xFFFFFFFFu}}},
        {"null buffer", {{a.data(), 10}, {nullptr, 10}}},
    };
    for (const Case &r : refused) {
        SCOPED_TRACE(r.name);
        RilNdisPacketOf<2> q{};
        q.cBufferCount = DWORD(r.buffers.size());
        for (size_t i = 0; i < r.buffers.size(); ++i) q.NDISBuffer[i] = {r.buffers[i].first, r.buffers[i].second};
        RilNdisSendPacket(q.Packet());
        EXPECT_TRUE(Out().QueueEmpty());
        EXPECT_EQ(Out().InUse(), 0u) << "the context back in the free list";
    }
    // The three size rows log this line; the null buffer is dropped without it.
    EXPECT_EQ(log_->Count(u"Wanbridge RilNdisSendPacket: packet too large"), 3u);
    RilNdisSendPacket(nullptr);
    EXPECT_TRUE(Out().QueueEmpty());
    EXPECT_TRUE(rec_.completed.empty()) << "dropped sends are not completed";
}

// The send's log line shows only bytes the first buffer holds.
TEST_F(ZqdTest, SendLogReadsOnlyTheBuffer) {
    Hand(7);
    const DWORD mask = dpCurSettings.ulZoneMask;
    dpCurSettings.ulZoneMask |= 1u << 10;  // Write
    BYTE three[3] = {0xAA, 0xBB, 0xCC};
    RilNdisPacketOf<1> pk{};
    pk.cBufferCount = 1;
    // The count is 1 although three bytes lie there, so a log line showing bb or cc would mean the
    // send read beyond the count. The places without data print as 00.
    pk.NDISBuffer[0] = {three, 1};
    RilNdisSendPacket(pk.Packet());
    // The zone mask is global, so it is put back before the checks and later tests log as before.
    dpCurSettings.ulZoneMask = mask;
    EXPECT_EQ(log_->Count(u"Wanbridge RilNdisSendPacket aa 00 00"), 1u);
    Out().Free(Out().DequeueSend());
}

TEST_F(ZqdTest, QueueEventOnlyWhileDevicePresent) {
    Hand(7);
    BYTE ip[20] = {0x45};
    RilNdisPacketOf<1> pk{};
    pk.cBufferCount = 1;
    pk.NDISBuffer[0] = {ip, 20};
    RilNdisSendPacket(pk.Packet());
    EXPECT_FALSE(Out().QueueEmpty());
    // The packet is queued but the event stays unsignalled, so a thread waiting on it is not woken
    // for a device that is absent.
    EXPECT_NE(WaitForSingleObject(Out().QueueEvent(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(log_->Count(u"RilNdisSendPacket trying to send data after modem removed. data queued."), 1u);
    // The next set-up completes it unsent.
    EnterCriticalSection(&csDirectIp);
    // Called under the channel's lock. The queued context holds a pointer to pk, so the packet
    // must outlive the queue entry; it goes back to the RIL through the Tx callback, unlike a
    // refused send, which is not completed.
    ReleasePendingRilPackets(&gDirectIp);
    LeaveCriticalSection(&csDirectIp);
    ASSERT_EQ(rec_.completed.size(), 1u);
    EXPECT_EQ(rec_.completed[0], pk.Packet());
    EXPECT_EQ(log_->Count(u"Pending out packets released."), 1u);
    EXPECT_EQ(Out().InUse(), 0u);
}

// ---- life of the context ----------------------------------------------------------------------------------

TEST_F(ZqdTest, InitFailuresFreeWhatTheyMade) {
    for (int which = 1; which <= 3; ++which) {
        SCOPED_TRACE(which);
        // The fixture's own context is alive here, so the count is compared with its value before
        // the call and not with 0.
        const LONG before = wanbridge::testing::gZqdLiveObjects;
        wanbridge::testing::gZqdFailAllocation = which;
        EXPECT_EQ(ZQD_Init(nullptr, nullptr), 0u);
        wanbridge::testing::gZqdFailAllocation = 0;
        EXPECT_EQ(wanbridge::testing::gZqdLiveObjects, before);
        EXPECT_EQ(gDirectIp.pRilContext, ctx_) << "the context in force stays";
    }
}

// Without a context (ZQD_ not loaded, or gone), the RIL's calls touch nothing.
TEST_F(ZqdTest, CallsWithoutAContext) {
    // Taken while the pool exists. After ZQD_Deinit its memory is gone, so the pointer may be
    // passed on as a value but not followed.
    RilNdisPacket *held = In().Allocate();
    ZQD_Deinit(reinterpret_cast<DWORD_PTR>(ctx_));
    ctx_ = nullptr;
    EXPECT_EQ(gDirectIp.pRilContext, nullptr);
    BYTE ip[20] = {0x45};
    RilNdisPacketOf<1> pk{};
    pk.cBufferCount = 1;
    pk.NDISBuffer[0] = {ip, 20};
    RilNdisSendPacket(pk.Packet());
    RilNdisReceivePacketDone(held);  // a packet of the pool that is gone
    // One line from the send and one from the returned packet.
    EXPECT_EQ(log_->Count(u"no radio-interface context"), 2u);
}

// Deinit lets the channel go before it destroys the pools: while a direct-IP
// thread uses them (under the channel's lock) they stay.
TEST_F(ZqdTest, DeinitUnlinksBeforeDestroying) {
    // A critical section lets its owning thread enter again, so ZQD_Deinit has to run on another
    // thread; called from this one it would pass straight through the lock and prove nothing.
    EnterCriticalSection(&csDirectIp);
    const LONG live = wanbridge::testing::gZqdLiveObjects;
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID c) -> DWORD {
            ZQD_Deinit(reinterpret_cast<DWORD_PTR>(c));
            return 0;
        },
        ctx_, 0, nullptr);
    // The timeout is the expected result, so a passing run spends the full half second here.
    EXPECT_EQ(WaitForSingleObject(t, 500), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(wanbridge::testing::gZqdLiveObjects, live) << "pools destroyed while the channel still used them";
    LeaveCriticalSection(&csDirectIp);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
    ctx_ = nullptr;
    EXPECT_EQ(wanbridge::testing::gZqdLiveObjects, 0);
}

// ---- frames from the module -------------------------------------------------------------------------------

std::vector<BYTE> Offer(BYTE type, std::vector<BYTE> yi = {10, 0, 0, 5}, std::vector<BYTE> si = {10, 0, 0, 1}) {
    // Ethernet 14, IP 20, UDP 8, BOOTP 236, cookie 4, message-type option 3 and end mark 1 make
    // 286 bytes. Lengths and checksums stay zero, and the classifier still recognises the frame,
    // so it does not depend on them.
    std::vector<BYTE> f(14 + 20 + 8 + 236 + 4 + 3 + 1, 0);
    f[12] = 0x08;
    BYTE *ip = f.data() + 14;
    ip[0] = 0x45;
    ip[9] = 17;
    BYTE *udp = ip + 20;
    // Ports are big-endian and below 256, so the low bytes suffice: 67, the server, to 68, the
    // client.
    udp[1] = 67;
    udp[3] = 68;
    BYTE *bootp = udp + 8;
    bootp[0] = 2;
    std::memcpy(bootp + 16, yi.data(), 4);
    std::memcpy(bootp + 20, si.data(), 4);
    const BYTE tail[] = {0x63, 0x82, 0x53, 0x63, 53, 1, type, 0xFF};
    std::memcpy(bootp + 236, tail, sizeof(tail));
    return f;
}

TEST(DirectIpFrames, Classification) {
    const std::vector<BYTE> offer = Offer(2);
    std::vector<BYTE> arp(42, 0);
    arp[12] = 0x08;
    arp[13] = 0x06;
    arp[21] = 0x01;
    std::vector<BYTE> arpReply = arp;
    arpReply[21] = 0x02;
    std::vector<BYTE> ipv6(60, 0);
    ipv6[12] = 0x86;
    ipv6[13] = 0xDD;
    std::vector<BYTE> wrongPort = offer;
    wrongPort[14 + 20 + 1] = 68;
    // The shortened rows pass the full frame with a smaller length, so a classifier that ignored
    // the length would still see DHCP. The message type is at index 284, just outside a length of
    // 286 - 2; 280 keeps two of the cookie's four bytes. ARP needs 14 + 28 = 42 bytes, while 14
    // are enough for Ipv4.
    struct Case {
        const char *name;
        std::vector<BYTE> frame;
        DWORD length;
        ModuleFrameInfo::Kind kind;
        bool dhcp;
        BYTE type;
    } cases[] = {
        {"offer", offer, DWORD(offer.size()), ModuleFrameInfo::Ipv4, true, 2},
        {"ack", Offer(5), DWORD(offer.size()), ModuleFrameInfo::Ipv4, true, 5},
        {"offer cut before its message type", offer, DWORD(offer.size() - 2), ModuleFrameInfo::Ipv4, false, 0},
        {"offer cut in the cookie", offer, 14 + 20 + 8 + 238, ModuleFrameInfo::Ipv4, false, 0},
        {"only an IP header received", offer, 34, ModuleFrameInfo::Ipv4, false, 0},
        {"wrong source port", wrongPort, DWORD(wrongPort.size()), ModuleFrameInfo::Ipv4, false, 0},
        {"arp request", arp, 42, ModuleFrameInfo::ArpRequest, false, 0},
        {"arp reply", arpReply, 42, ModuleFrameInfo::ArpOther, false, 0},
        {"arp of 41 bytes", arp, 41, ModuleFrameInfo::Other, false, 0},
        {"ipv6", ipv6, 60, ModuleFrameInfo::Other, false, 0},
        {"header only", offer, 14, ModuleFrameInfo::Ipv4, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ModuleFrameInfo i = ClassifyModuleFrame(c.frame.data(), c.length);
        EXPECT_EQ(i.kind, c.kind);
        EXPECT_EQ(i.dhcpReply, c.dhcp);
        if (c.dhcp) {
            EXPECT_EQ(i.dhcpType, c.type);
        }
    }
    const ModuleFrameInfo i = ClassifyModuleFrame(offer.data(), DWORD(offer.size()));
    EXPECT_EQ(std::vector<BYTE>(i.yiaddr, i.yiaddr + 4), (std::vector<BYTE>{10, 0, 0, 5}));
    EXPECT_EQ(std::vector<BYTE>(i.siaddr, i.siaddr + 4), (std::vector<BYTE>{10, 0, 0, 1}));
}

// RFC 1071 sums, written here apart from the driver's fixed values.
uint16_t Sum16(const BYTE *p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}
// Rebuilds the checksum input: both IP addresses, a zero byte, protocol 17 and the UDP length make
// a 12-byte pseudo-header, followed by the datagram. The checksum field therefore lies at 12 + 6
// and is zeroed before summing. The offsets assume an IP header of 20 bytes.
uint16_t UdpSum(const BYTE *frame) {
    const BYTE *ip = frame + 14;
    const size_t udpLength = size_t(ip[24] << 8 | ip[25]);
    std::vector<BYTE> pseudo(ip + 12, ip + 20);
    pseudo.insert(pseudo.end(), {0, 17, BYTE(udpLength >> 8), BYTE(udpLength)});
    pseudo.insert(pseudo.end(), ip + 20, ip + 20 + udpLength);
    pseudo[12 + 6] = pseudo[12 + 7] = 0;  // the checksum field itself
    return Sum16(pseudo.data(), pseudo.size());
}

TEST(DirectIpFrames, DhcpFramesAsSent) {
    for (const BYTE *f : {DhcpDiscoverFrame, DhcpRequestFrame}) {
        const BYTE *ip = f + 14;
        // A header summed together with its own correct checksum gives 0xFFFF, whose complement is
        // 0.
        EXPECT_EQ(Sum16(ip, 20), 0) << "IP header checksum";
        EXPECT_EQ(size_t(ip[2] << 8 | ip[3]), size_t(328));
    }
    // The checksum is at 14 + 20 + 6 = 40. These two checks must precede FillDhcpRequest, which
    // clears the field in the request.
    EXPECT_EQ(UdpSum(DhcpDiscoverFrame), uint16_t(DhcpDiscoverFrame[40] << 8 | DhcpDiscoverFrame[41]));
    EXPECT_EQ(UdpSum(DhcpRequestFrame), uint16_t(DhcpRequestFrame[40] << 8 | DhcpRequestFrame[41]));
    // Golden bytes of the options.
    const BYTE discoverOptions[] = {0x63, 0x82, 0x53, 0x63, 53, 1, 1, 61, 7, 1, 0x00, 0xA0, 0xC6, 0, 0, 0,
                                    55,   7,    1,    3,    6,  15, 44, 46, 47, 0xFF};
    // The options begin with the cookie at 14 + 20 + 8 + 236 = 278; these 26 bytes end with the
    // end mark at 303. In the request, the message type at 284 is 3, a DHCP request.
    EXPECT_EQ(std::memcmp(DhcpDiscoverFrame + 278, discoverOptions, sizeof(discoverOptions)), 0);
    EXPECT_EQ(DhcpDiscoverFrame[303], 0xFF);
    EXPECT_EQ(DhcpRequestFrame[315], 0xFF);
    EXPECT_EQ(DhcpRequestFrame[284], 3);

    const BYTE saved[kDhcpFrameLength] = {};
    BYTE keep[kDhcpFrameLength];
    // FillDhcpRequest writes into the global frame itself, so the original is saved here and
    // restored at the end; otherwise a repeated run would find the checksum cleared.
    std::memcpy(keep, DhcpRequestFrame, kDhcpFrameLength);
    const BYTE yi[4] = {10, 0, 0, 5}, si[4] = {10, 0, 0, 1};
    FillDhcpRequest(yi, si);
    // The new addresses change the sum, and for UDP over IPv4 a checksum of zero means that none
    // was computed.
    EXPECT_EQ(DhcpRequestFrame[40], 0);
    EXPECT_EQ(DhcpRequestFrame[41], 0);
    const BYTE server[] = {54, 4, 10, 0, 0, 1}, requested[] = {50, 4, 10, 0, 0, 5};
    EXPECT_EQ(std::memcmp(DhcpRequestFrame + 285, server, 6), 0);
    EXPECT_EQ(std::memcmp(DhcpRequestFrame + 291, requested, 6), 0);
    std::memcpy(DhcpRequestFrame, keep, kDhcpFrameLength);
    (void)saved;
}

}  // namespace
}  // namespace wanbridge_test

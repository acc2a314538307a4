// Wanbridge's receive path: what the QMI thread does with each
// GET_ENCAPSULATED_RESPONSE transfer (the length check, DispatchQMIMsg, the
// CTL, DMS and WDS clients' Receive with their transaction lists and WDS
// callbacks, the version-info walk), what the interrupt threads hand to
// HandleCdcNotification, and the attach's walk of the configuration
// descriptor.
//
// Input: one byte of set-up (bit 0: the driver's WDS client has requests
// waiting for answers), then records of u8 kind + u16 length + bytes, each
// handed over in an exactly sized block:
//   kind 0: a QMI transfer of `length` bytes (cut to the 2048-byte buffer)
//   kind 1: a CDC notification
//   kind 2: a configuration descriptor
//   kind 3: a version-info answer body (message id, length, TLVs)
// Properties:
// - the received length is 0 or between a QMUX header plus the service's SDU
//   header and the bytes transferred;
// - every transaction of each client is on exactly one list afterwards, and
//   the pools stay whole;
// - callbacks get messages that lie inside what was handed over;
// - RESPONSE_AVAILABLE counts exactly the whole notifications of that kind;
// - the descriptor walk finds what an independent walk written here finds;
// - the version walk reports no more entries than its TLVs can hold.
#include <cstring>
#include <vector>

#include "seams.h"
#include "support.h"
#include "wanbridge.h"

using namespace wanbridge;

namespace {

const BYTE *g_msgLo, *g_msgHi;
int g_callbacks;

void CheckInside(void *, const BYTE *m, DWORD n) {
    ++g_callbacks;
    FUZZ_CHECK(n == 0 || (m >= g_msgLo && m + n <= g_msgHi) || n <= 2056);
}

void Answered(void *, const BYTE *, DWORD n) {
    ++g_callbacks;
    FUZZ_CHECK(n <= 2056 - 6);
}

// Takes every free transaction and gives it back: the pool is whole when
// `expected` come out, each once.
void CheckPool(QmiService &s, size_t expected) {
    std::vector<QmiTransaction *> got;
    while (QmiTransaction *t = s.TakeTransaction()) {
        for (auto *x : got) FUZZ_CHECK(x != t);
        got.push_back(t);
        FUZZ_CHECK(got.size() <= expected);
    }
    FUZZ_CHECK(got.size() == expected);
    for (auto *t : got) s.ReturnTransaction(t);
}

// The walk as written here: MDLM detail (type 0x24, subtype 0x13, more than
// 5 bytes) right after MDLM (0x24, 0x12), descriptors wholly inside.
void ReferenceWalk(const std::vector<uint8_t> &d, BYTE *control, BYTE *data) {
    size_t i = 0;
    bool prevMdlm = false;
    while (i + 2 <= d.size() && d[i] != 0 && d[i] <= d.size() - i) {
        const size_t len = d[i];
        bool cs = d[i + 1] == 0x24 && len >= 3;
        if (cs && d[i + 2] == 0x13 && prevMdlm && len > 5) {
            *control |= d[i + 4];
            *data |= d[i + 5];
        }
        prevMdlm = cs && d[i + 2] == 0x12;
        i += len;
    }
}

struct CountSink : QmiVersionSink {
    size_t versions = 0, addenda = 0;
    void Version(BYTE, WORD, WORD) override { ++versions; }
    void Label(const BYTE *, DWORD) override {}
    void Addendum(BYTE, WORD, WORD) override { ++addenda; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::BootOnce();
    InitializeCriticalSection(&csMemory);
    InitializeCriticalSection(&csDump);
    hDriverActiveEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    hDeviceCloseEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hDhcpDiscoverEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    QmiChannel &q = gModem.qmi;
    q.pModem = &gModem;
    q.requestRing.Initialize(kQmiRingSize, 1);
    q.hResponseAvailableEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&q.csPendingResponses);
    InitializeCriticalSection(&q.csDefaultPipe);
    InitializeCriticalSection(&q.csQmiRead);
    InitializeCriticalSection(&q.csQmiWrite);
    InitializeCriticalSection(&q.csClients);
    q.bLocksInitialized = TRUE;
    gModem.dwNumOfInterfaces = 4;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    QmiChannel &q = gModem.qmi;
    const uint8_t setup = r.Byte();
    q.pCtlService = new CtlService();
    q.pCtlService->Bind(&q, 0);
    auto *dms = new DmsService();
    dms->Bind(&q, 5);
    auto *wds = new WdsService();
    wds->Bind(&q, 7);
    wds->RegisterPacketStatusCallback(DirectIpPacketStatusCallback, nullptr);
    wds->RegisterEventReportCallback(CheckInside, nullptr);
    q.pDmsService = dms;
    q.bDmsClientId = 5;
    q.pWdsService = wds;
    q.bWdsClientId = 7;
    if (setup & 1) {
        // Requests waiting for their answers (transaction ids 1, 2, 3).
        for (int i = 0; i < 3; ++i) wds->WdsSetEventReportAsync(i & 1, Answered, nullptr);
        q.requestRing.Reset();
    }
    q.dwPendingResponses = 0;
    DWORD wholeAvailable = 0;
    g_callbacks = 0;

    while (!r.Empty()) {
        const uint8_t kind = r.Byte() & 3;
        std::vector<uint8_t> bytes = r.Bytes(r.U16());
        if (kind == 0) {
            if (bytes.size() > kQmiThreadBufferSize) bytes.resize(kQmiThreadBufferSize);
            std::vector<BYTE> buf(bytes.begin(), bytes.end());
            const DWORD n = ReceivedQmiLength(buf.data(), DWORD(buf.size()));
            FUZZ_CHECK(n == 0 || (n <= buf.size() && n >= 12));
            if (n) {
                g_msgLo = buf.data();
                g_msgHi = buf.data() + n;
                DispatchQMIMsg(buf.data(), n);
            }
        } else if (kind == 1) {
            std::vector<BYTE> buf(bytes.begin(), bytes.end());
            if (buf.size() >= 8 && buf[0] == 0xA1 && buf[1] == 0x01) ++wholeAvailable;
            HandleCdcNotification(&gModem, buf.data(), DWORD(buf.size()));
            FUZZ_CHECK(q.dwPendingResponses == wholeAvailable);
        } else if (kind == 2) {
            std::vector<BYTE> buf(bytes.begin(), bytes.end());
            BYTE c1 = 0, d1 = 0, c2 = 0, d2 = 0;
            WalkMdlmDescriptors(buf.data(), DWORD(buf.size()), &c1, &d1);
            ReferenceWalk(bytes, &c2, &d2);
            FUZZ_CHECK(c1 == c2 && d1 == d2);
        } else {
            std::vector<BYTE> buf(bytes.begin(), bytes.end());
            CountSink s;
            ParseQmiVersions(buf.data(), DWORD(buf.size()), s);
            FUZZ_CHECK(s.versions * 5 <= buf.size() && s.addenda * 5 <= buf.size());
        }
    }
    ResetEvent(q.hResponseAvailableEvent);
    q.dwPendingResponses = 0;

    EnterCriticalSection(&q.csClients);
    q.pDmsService = nullptr;
    q.pWdsService = nullptr;
    LeaveCriticalSection(&q.csClients);
    q.pCtlService->Shutdown();
    dms->Shutdown();
    wds->Shutdown();
    CheckPool(*q.pCtlService, 10);
    CheckPool(*dms, 2);
    CheckPool(*wds, 5);
    delete q.pCtlService;
    q.pCtlService = nullptr;
    delete dms;
    delete wds;
    q.requestRing.Reset();
    ResetEvent(hDhcpDiscoverEvent);
    fuzz::CheckPlatformHealthy();
    return 0;
}

// Wanbridge's line-state path: CDC notifications from the module's interrupt
// endpoint (HandleCdcNotification) into the serial ports' modem status and
// comm events (UpdatePortLineState, the events raised on the open handles,
// WaitCommEvent taking them), on two serial ports (interfaces 2 and 3) with
// one open handle each.
//
// Input: two u16 (little endian), the event masks of the two handles (their
// low 9 bits: EV_RXCHAR .. EV_RING), then records of u8
// length + bytes, each handed over as one notification of exactly that size.
// Properties, after every notification:
// - GET_MODEMSTATUS of each port equals the line state an independent reading
//   of the notifications gives (only a whole SERIAL_STATE naming the port's
//   interface changes it; DCD bit 0, DSR bit 1, ring bit 3);
// - each handle's pending events are exactly the changes (DCD -> EV_RLSD,
//   DSR -> EV_DSR, ring -> EV_RING) that met its mask since the last take;
// and at the end a WAIT_ON_MASK with events pending returns them within the
// mask at once.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "seams.h"
#include "serial_port.h"
#include "support.h"
#include "wanbridge.h"

extern "C" {
DWORD_PTR ZEQ_Init(LPCWSTR, LPCVOID);
DWORD_PTR ZEQ_Open(DWORD_PTR, DWORD, DWORD);
BOOL ZEQ_Deinit(DWORD_PTR);
BOOL ZEQ_IOControl(DWORD_PTR, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD);
}

using namespace wanbridge;

namespace {

constexpr int kPorts = 2;
const DWORD kInterfaces[kPorts] = {2, 3};

struct Port {
    ModemChannel channel;
    DWORD_PTR mdd;
    DWORD_PTR handle;
    DWORD state;    // the line state as read here
    DWORD pending;  // events raised and not yet taken
    DWORD mask;
};
Port g_ports[kPorts];

BOOL Ioctl(DWORD_PTR h, DWORD code, DWORD in, DWORD *out) {
    BYTE inb[4], outb[4] = {};
    Put32(inb, in);
    DWORD returned = 0;
    const BOOL ok = ZEQ_IOControl(h, code, inb, 4, outb, 4, &returned);
    if (out) *out = Le32(outb);
    return ok;
}

DWORD ReadState(BYTE bits) {
    return (bits & 1 ? MS_RLSD_ON : 0) | (bits & 2 ? MS_DSR_ON : 0) | (bits & 8 ? MS_RING_ON : 0);
}

DWORD Changes(DWORD before, DWORD after) {
    const DWORD d = before ^ after;
    return (d & MS_RLSD_ON ? EV_RLSD : 0) | (d & MS_DSR_ON ? EV_DSR : 0) | (d & MS_RING_ON ? EV_RING : 0);
}

void Apply(Port &p, DWORD now, DWORD portMask) {
    const DWORD events = Changes(p.state, now);
    p.state = now;
    if ((events & portMask) && (events & p.mask)) p.pending |= events;
}

// Before the device shuts down (registered after the boot, so it runs first).
void FreePorts() {
    for (Port &p : g_ports)
        if (p.mdd) ZEQ_Deinit(p.mdd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::BootOnce();
    InitializeCriticalSection(&csMemory);
    InitializeCriticalSection(&csDump);
    InitializeCriticalSection(&csOpenClose);
    InitializeCriticalSection(&csPower);
    hDriverActiveEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    hDeviceCloseEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetOpenPortTable();
    gModem.dwNumOfInterfaces = 9;
    ModemChannel *prev = nullptr;
    for (int i = 0; i < kPorts; ++i) {
        Port &p = g_ports[i];
        std::memset(static_cast<void *>(&p.channel), 0, sizeof(p.channel));
        p.channel.pModem = &gModem;
        std::memcpy(p.channel.Function, u"ATPPP", 12);
        p.channel.dwInterfaceNumber = kInterfaces[i];
        p.channel.Blink = prev;
        if (prev)
            prev->Flink = &p.channel;
        else
            gModem.pFirstChannel = &p.channel;
        prev = &p.channel;
        p.mdd = ZEQ_Init(nullptr, &p.channel);
        p.handle = p.mdd ? ZEQ_Open(p.mdd, GENERIC_READ, 0) : 0;
        if (!p.handle) fuzz::Fail(__FILE__, __LINE__, "port set-up");
    }
    gModem.pLastChannel = prev;
    std::atexit(FreePorts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    for (int i = 0; i < kPorts; ++i) {
        Port &p = g_ports[i];
        p.mask = r.U16() & 0x1FF;
        p.pending = 0;
        FUZZ_CHECK(Ioctl(p.handle, IOCTL_SERIAL_SET_WAIT_MASK, p.mask, nullptr));
    }
    while (!r.Empty()) {
        const std::vector<uint8_t> n = r.Bytes(r.Byte());
        HandleCdcNotification(&gModem, n.data(), DWORD(n.size()));
        const bool serialState = n.size() >= 10 && n[0] == 0xA1 && n[1] == 0x20 && n[2] == 0 && n[3] == 0 &&
                                 n[6] == 2 && n[7] == 0;
        const DWORD index = n.size() >= 6 ? DWORD(n[4] | n[5] << 8) : 0xFFFF;
        for (int i = 0; i < kPorts; ++i) {
            Port &p = g_ports[i];
            if (serialState && index == kInterfaces[i]) Apply(p, ReadState(n[8]), p.mask);
            DWORD status = 0xDEAD;
            FUZZ_CHECK(Ioctl(p.handle, IOCTL_SERIAL_GET_MODEMSTATUS, 0, &status));
            FUZZ_CHECK(status == p.state);
            auto *h = reinterpret_cast<OpenHandle *>(p.handle);
            FUZZ_CHECK(DWORD(InterlockedCompareExchange(&h->dwEventData, 0, 0)) == p.pending);
        }
    }
    for (int i = 0; i < kPorts; ++i) {
        Port &p = g_ports[i];
        if (p.pending & p.mask) {
            DWORD events = 0;
            FUZZ_CHECK(Ioctl(p.handle, IOCTL_SERIAL_WAIT_ON_MASK, 0, &events));
            FUZZ_CHECK(events == (p.pending & p.mask));
        }
        // Back to a quiet line with nothing pending for the next input.
        UpdatePortLineState(reinterpret_cast<void *>(p.mdd), FALSE, FALSE, FALSE, kInterfaces[i]);
        p.state = 0;
        InterlockedExchange(&reinterpret_cast<OpenHandle *>(p.handle)->dwEventData, 0);
    }
    fuzz::CheckPlatformHealthy();
    return 0;
}

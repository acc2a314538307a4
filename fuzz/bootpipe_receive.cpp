// Bootpipe's receive path: what its bulk-in thread does with each IN transfer
// from the module (ParseAndAddToReadQueue, then the answer handling).
//
// The first byte sets the download state the driver is in, whether the module
// is the older product and how many retries are used up; then follow the IN
// transfers (u16 length + bytes each, at most the thread's 4096-byte buffer),
// each handed over in an exactly sized block. An independent unframer (flags,
// escapes, bit-by-bit frame check written here) judges each transfer.
// Properties:
// - a transfer it rejects changes nothing: state, state-change event, retry
//   count, abort and shut-down events;
// - an accepted answer with a command the protocol does not know changes
//   nothing either;
// - the state only ever moves to a download state, and only with the
//   state-change event; the retry count grows by at most one per answer;
// - the answers whose meaning does not depend on the product move the
//   state as the protocol says (Hello answer in Hello, write answers).
#include <cstring>
#include <memory>
#include <vector>

#include "bootpipe.h"
#include "support.h"

using namespace bootpipe;

namespace {

uint16_t BitwiseFcsRegister(const std::vector<uint8_t> &d) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : d) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return crc;
}

// The content between the flags with escapes undone and the check verified
// (command, fields; check bytes removed). Empty when the frame is rejected.
std::vector<uint8_t> Unframe(const std::vector<uint8_t> &t) {
    if (t.size() < 2 || t.front() != 0x7E || t.back() != 0x7E) return {};
    std::vector<uint8_t> inner;
    for (size_t i = 1; i + 1 < t.size(); ++i) {
        uint8_t b = t[i];
        if (b == 0x7D) {
            if (i + 2 >= t.size()) return {};
            b = uint8_t(t[++i] ^ 0x20);
        }
        inner.push_back(b);
    }
    if (inner.size() < 3 || BitwiseFcsRegister(inner) != 0xF0B8) return {};
    inner.resize(inner.size() - 2);
    return inner;
}

QdlChannel g_channel;

bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::BootOnce();
    hDriverActiveEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    hDeviceCloseEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hSendAbortEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hShutdownEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hShutdownRequestEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gQdlDevice.hStateChangeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_channel.pDevice = &gQdlDevice;
    g_channel.pNext = g_channel.pPrev = &g_channel;
    gQdlDevice.pChannels = &g_channel;
    gQdlDevice.dwInterfaceCount = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    const uint8_t setup = r.Byte();
    SetState(DWORD(setup & 0x0F) % (STATE_DONE_FINAL + 1));
    bOlderProduct = (setup & 0x10) ? TRUE : FALSE;
    dwMaximumRetries = kDefaultMaximumRetries;
    dwRetryCount = (setup & 0x60) == 0x60 ? dwMaximumRetries : (setup & 0x60) ? dwMaximumRetries - 1 : 0;
    ResetEvent(hSendAbortEvent);
    ResetEvent(hShutdownEvent);
    ResetEvent(gQdlDevice.hStateChangeEvent);

    for (const auto &t : fuzz::Chunks(r, kInBufferSize, 32)) {
        if (t.empty()) continue;  // the thread passes on transfers with bytes only
        const DWORD state = GetState();
        const DWORD retries = dwRetryCount;
        const bool shutdownBefore = Signalled(hShutdownEvent);

        std::unique_ptr<BYTE[]> block(new BYTE[t.size()]);
        std::memcpy(block.get(), t.data(), t.size());
        ParseAndAddToReadQueue(block.get(), DWORD(t.size()), &g_channel);

        const DWORD now = GetState();
        const bool changed = Signalled(gQdlDevice.hStateChangeEvent);
        const bool aborted = Signalled(hSendAbortEvent);
        const bool shutdown = Signalled(hShutdownEvent);
        ResetEvent(hSendAbortEvent);

        const std::vector<uint8_t> body = Unframe(t);
        const bool known = !body.empty() && (body[0] == 0x02 || body[0] == 0x0D || body[0] == 0x26 ||
                                             body[0] == 0x28 || body[0] == 0x2A);
        if (!known) {
            FUZZ_CHECK(now == state);
            FUZZ_CHECK(!changed);
            FUZZ_CHECK(dwRetryCount == retries);
            FUZZ_CHECK(!aborted);
            FUZZ_CHECK(shutdown == shutdownBefore);
            continue;
        }
        FUZZ_CHECK(now <= STATE_DONE_FINAL);
        if (now != state) FUZZ_CHECK(changed);
        FUZZ_CHECK(dwRetryCount == retries || dwRetryCount == retries + 1);
        const uint8_t cmd = body[0];
        if (cmd == 0x02) FUZZ_CHECK(now == (state == STATE_HELLO ? STATE_OPEN_AMSS : state));
        if (cmd == 0x28) {
            DWORD expect = state;
            if (state == STATE_WRITE_AMSS) expect = bOlderProduct ? STATE_OPEN_UQCN : STATE_OPEN_APPS;
            if (state == STATE_WRITE_APPS) expect = STATE_OPEN_UQCN;
            if (state == STATE_WRITE_UQCN) expect = STATE_DONE;
            FUZZ_CHECK(now == expect);
        }
        if (cmd == 0x0D) FUZZ_CHECK(now == (retries < dwMaximumRetries ? STATE_HELLO : state));
    }
    fuzz::CheckPlatformHealthy();
    return 0;
}

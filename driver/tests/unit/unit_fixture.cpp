/*
 * Runs the driver's QMI code against an in-memory USB function table whose transfers finish inside
 * the call that issues them. SetUp publishes the fake through FakeUsb::Current before the module
 * state is prepared, since the table's plain functions reach the fixture's queues only that way. A
 * test starts the channel, waits for requests, then queues an answer and raises the notification
 * that leads the driver to read it. The mutex guards the queues and records shared with the
 * driver's threads.
 */
#include "unit_fixture.h"

#include <algorithm>
#include <cstring>

#include "data_path.h"
#include "wanbridge_rig.h"

namespace wanbridge_test {

using namespace wanbridge;

// The length field leaves out the first six bytes: without extra TLVs the 13-byte message stores
// 7, and FromModule wraps it into 19 bytes. `tlvs` must already be encoded.
V CtlAnswer(uint8_t tid, uint16_t msg, uint16_t result, uint16_t error, const V &tlvs) {
    V sdu = {1, tid, uint8_t(msg), uint8_t(msg >> 8), 0, 0, 2, 4, 0, uint8_t(result), uint8_t(result >> 8),
             uint8_t(error), uint8_t(error >> 8)};
    sdu.insert(sdu.end(), tlvs.begin(), tlvs.end());
    uint16_t len = uint16_t(sdu.size() - 6);
    sdu[4] = uint8_t(len);
    sdu[5] = uint8_t(len >> 8);
    return FromModule(0, 0, sdu);
}

HANDLE Async(std::function<void()> f) {
    // The heap copy outlives this call and the new thread deletes it; whatever `f` captures by
    // reference must live until the thread ends.
    auto *p = new std::function<void()>(std::move(f));
    return CreateThread(
        nullptr, 0,
        [](LPVOID a) -> DWORD {
            auto *fn = static_cast<std::function<void()> *>(a);
            (*fn)();
            delete fn;
            return 0;
        },
        p, 0, nullptr);
}

FakeUsb *FakeUsb::Current;

namespace {

USB_TRANSFER IssueVendor(USB_HANDLE, LPTRANSFER_NOTIFY_ROUTINE fn, LPVOID param, DWORD flags,
                         LPCUSB_DEVICE_REQUEST setup, LPVOID buffer, ULONG) {
    FakeUsb &u = *FakeUsb::Current;
    auto t = std::make_unique<FakeUsb::Transfer>();
    const auto *s = reinterpret_cast<const uint8_t *>(setup);
    std::memcpy(t->setup, s, 8);
    const bool in = (flags & USB_IN_TRANSFER) != 0;
    {
        std::lock_guard lk(u.m);
        V rec(s, s + 8);
        if (!in && buffer) rec.insert(rec.end(), static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + setup->wLength);
        u.setups.push_back(rec);
        if (in && setup->bRequest == 0x01 && setup->bmRequestType == 0xA1) {
            if (!u.responses.empty()) {
                V r = u.responses.front();
                u.responses.pop_front();
                // The reported count may differ from the data: a 19-byte answer with a queued
                // length of 40 and wLength 64 reports 40 but copies 19. Lengths go to answers in
                // the order they are read.
                DWORD n = u.responseLengths.empty() ? DWORD(r.size()) : u.responseLengths.front();
                if (!u.responseLengths.empty()) u.responseLengths.pop_front();
                if (n > setup->wLength) n = setup->wLength;
                if (!r.empty()) std::memcpy(buffer, r.data(), r.size() < n ? r.size() : n);
                t->bytes = n;
            }
        } else {
            // Other requests report full success at wLength, even without a prepared answer.
            t->bytes = setup->wLength;
            auto a = u.vendorAnswers.find(setup->bRequest);
            if (in && setup->bmRequestType == 0xC0 && a != u.vendorAnswers.end() && buffer)
                std::memcpy(buffer, a->second.data(), std::min<size_t>(a->second.size(), setup->wLength));
        }
    }
    FakeUsb::Transfer *raw = t.get();
    {
        std::lock_guard lk(u.m);
        u.transfers.push_back(std::move(t));
    }
    // Called with the mutex released, because a callback that issues another transfer would lock
    // it again and deadlock.
    if (fn) fn(param);
    return reinterpret_cast<USB_TRANSFER>(raw);
}
BOOL IsComplete(USB_TRANSFER) { return TRUE; }
BOOL Status(USB_TRANSFER h, LPDWORD bytes, LPDWORD error) {
    auto *t = reinterpret_cast<FakeUsb::Transfer *>(h);
    if (bytes) *bytes = t->bytes;
    if (error) *error = t->status;
    return TRUE;
}
BOOL Abort(USB_TRANSFER, DWORD) { return TRUE; }
// The record stays in `transfers`, so the handle remains valid after closing.
BOOL Close(USB_TRANSFER) { return TRUE; }
BOOL ResetDefault(USB_HANDLE) { return TRUE; }

}  // namespace

FakeUsb::FakeUsb() {
    funcs.dwCount = sizeof(funcs);
    funcs.lpIssueVendorTransfer = IssueVendor;
    funcs.lpIsTransferComplete = IsComplete;
    funcs.lpGetTransferStatus = Status;
    funcs.lpAbortTransfer = Abort;
    funcs.lpCloseTransfer = Close;
    funcs.lpResetDefaultPipe = ResetDefault;
}

std::vector<V> FakeUsb::SentQmi() {
    std::lock_guard lk(m);
    std::vector<V> out;
    for (auto &s : setups)
        if (s[0] == 0x21 && s[1] == 0x00) out.emplace_back(s.begin() + 8, s.end());
    return out;
}

void DriverUnitTest::SetUp() {
    DeviceTest::SetUp();
    log_ = std::make_unique<ce::system::DebugCapture>();
    FakeUsb::Current = &usb_;
    wanbridge::rig::PrepareModuleState(reinterpret_cast<USB_HANDLE>(1), &usb_.funcs);
}

void DriverUnitTest::TearDown() {
    if (channel_) {
        SetEvent(hDeviceCloseEvent);
        gModem.bQmiChannelEnabled = 1;
        CleanupQMIChannel();
        // The driver's removal releases them once QMI1: is deactivated.
        ReleaseQMIChannelLocks();
    }
    // Checked after the channel's cleanup; as an EXPECT it lets the rest of the teardown run.
    EXPECT_EQ(gMemoryCounter, 0u) << "tracked bytes left";
    wanbridge::rig::ReleaseModuleState();
    FakeUsb::Current = nullptr;
    log_.reset();
    DeviceTest::TearDown();
}

void DriverUnitTest::StartChannel(DWORD interfaceNumber) {
    ASSERT_TRUE(InitializeQMIChannel(interfaceNumber));
    // Reached only on success, so TearDown skips channel cleanup after a failed start.
    channel_ = true;
    SetEvent(hDriverActiveEvent);
}

void DriverUnitTest::Answer(const V &message, DWORD transferred) {
    {
        std::lock_guard lk(usb_.m);
        usb_.responses.push_back(message);
        if (transferred != DWORD(-1)) usb_.responseLengths.push_back(transferred);
    }
    // Interface 8 matches StartChannel's default. The answer is already queued and the lock
    // released, as handling may read at once.
    const V note = Bytes({0xA1, 0x01, 0, 0, 8, 0, 0, 0});
    HandleCdcNotification(&gModem, note.data(), DWORD(note.size()));
}

bool DriverUnitTest::WaitFor(const std::function<bool()> &pred, DWORD ms) {
    DWORD start = GetTickCount();
    while (!pred()) {
        // Unsigned subtraction keeps the elapsed time right when the tick count wraps.
        if (GetTickCount() - start > ms) return false;
        Sleep(1);
    }
    return true;
}

bool DriverUnitTest::WaitSent(size_t n, DWORD ms) {
    // Counts every request since the fixture was built, not since the last wait.
    return WaitFor([&] { return usb_.SentQmi().size() >= n; }, ms);
}

}  // namespace wanbridge_test

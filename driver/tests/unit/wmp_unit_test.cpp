// The wrapper port's pieces on their own: capture records (golden bytes), the
// registry key text of a device, and the power monitor fed by power
// notifications.
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

#include "ce/device_control.h"
#include "ce/platform.h"
#include "wmp_port.h"
#include "unit_fixture.h"

extern "C" {
// The port's entry points, called directly: the value WMP_Init returns is the context for WMP_Open
// and WMP_Deinit.
DWORD_PTR WMP_Init(LPCWSTR, LPCVOID);
BOOL WMP_Deinit(DWORD_PTR);
DWORD_PTR WMP_Open(DWORD_PTR, DWORD, DWORD);
}

namespace wanbridge_test {
namespace {

using namespace wanbridge;

// Polls until `pred` holds, testing it before the clock, so a condition already true returns
// without sleeping.
bool WaitFor(const std::function<bool()> &pred, DWORD ms = 60000) {
    const DWORD start = GetTickCount();
    while (!pred()) {
        if (GetTickCount() - start > ms) return false;
        Sleep(5);
    }
    return true;
}

// Needs only the device and a debug log, not the fake USB table. The log starts after the device
// is up and goes before it is torn down; the tests count its messages to see which path the code
// took.
class WmpUnitTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        log_ = std::make_unique<ce::system::DebugCapture>();
    }
    void TearDown() override {
        log_.reset();
        DeviceTest::TearDown();
    }
    // A file that cannot be opened gives an empty vector, which the caller's size check then
    // reports.
    V File(const char *cePath) const {
        std::ifstream f(HostPath(cePath), std::ios::binary);
        return V(std::istreambuf_iterator<char>(f), {});
    }
    // Stores exactly the bytes given, so the caller decides whether the string has a terminator. A
    // failed ASSERT leaves only this helper, not the test.
    static void SetSz(LPCWSTR key, LPCWSTR name, const V &bytes) {
        HKEY k;
        DWORD disp;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
                  ERROR_SUCCESS);
        RegSetValueExW(k, name, 0, REG_SZ, bytes.data(), DWORD(bytes.size()));
        RegCloseKey(k);
    }
    static void SetDword(LPCWSTR key, LPCWSTR name, DWORD v) {
        HKEY k;
        DWORD disp;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
                  ERROR_SUCCESS);
        RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof(v));
        RegCloseKey(k);
    }
    std::unique_ptr<ce::system::DebugCapture> log_;
};

// UTF-16 little-endian bytes of `s`; leaving out the terminator makes a REG_SZ value that ends
// without one.
V Text(const std::u16string &s, bool terminator) {
    V b;
    for (char16_t c : s) {
        b.push_back(uint8_t(c));
        b.push_back(uint8_t(c >> 8));
    }
    if (terminator) b.insert(b.end(), {0, 0});
    return b;
}

TEST_F(WmpUnitTest, CaptureRecordsAreBigEndianAndLongBlocksSplit) {
    ce::SetWallClock(2020, 1, 1, 0, 0, 1, 250);  // 0x5E0BE101, tenths 2
    {
        // The inner scope destroys the capture before the file is read back.
        PPP4cap cap(7);
        ASSERT_TRUE(cap.IsOpen());
        cap.WriteTime(0);
        // The argument is added in seconds: 86400 is 0x15180, so 0x5E0BE101 becomes 0x5E0D3281 in
        // the second record.
        cap.WriteTime(86400);
        const BYTE three[3] = {'a', 'b', 'c'};
        cap.WriteData(kWmpCaptureWrite, three, 3);
        std::vector<BYTE> big(70000);
        // Since 7 is odd, each run of 256 bytes holds every value once, so a lost or repeated byte
        // at the split shows up.
        for (size_t i = 0; i < big.size(); ++i) big[i] = BYTE(i * 7);
        cap.WriteData(kWmpCaptureRead, big.data(), DWORD(big.size()));
    }
    const V f = File("\\SS_LogPort7.bin");
    V expect = {0x07, 0x5E, 0x0B, 0xE1, 0x01, 0x07, 0x5E, 0x0D, 0x32, 0x81,
                0x07, 0x5E, 0x0B, 0xE1, 0x01, 0x06, 0x02, 0x01, 0x00, 0x03, 'a', 'b', 'c'};
    // 70000 bytes: 65535 in the first record, 4465 in the second.
    const V head = {0x07, 0x5E, 0x0B, 0xE1, 0x01, 0x06, 0x02, 0x02};
    expect.insert(expect.end(), head.begin(), head.end());
    expect.insert(expect.end(), {0xFF, 0xFF});
    for (size_t i = 0; i < 65535; ++i) expect.push_back(uint8_t(i * 7));
    expect.insert(expect.end(), head.begin(), head.end());
    // 0x1171 is 4465, the rest after 65535 bytes. The pattern goes on from index 65535, so this
    // record's data starts with 249, not 0.
    expect.insert(expect.end(), {0x11, 0x71});
    for (size_t i = 65535; i < 70000; ++i) expect.push_back(uint8_t(i * 7));
    // 23 bytes of short records, two 10-byte headers and 70000 data bytes make 70043.
    ASSERT_EQ(f.size(), expect.size());
    EXPECT_TRUE(f == expect);
}

// A "Key" text that fills all 600 bytes has no terminator: the device does
// not take it (nor read past it).
TEST_F(WmpUnitTest, AKeyTextWithoutRoomForItsTerminatorIsRefused) {
    // 300 characters in three components (a name has at most 255).
    const std::u16string longKey = std::u16string(100, u'K') + u"\\" + std::u16string(99, u'K') + u"\\" +
                                   std::u16string(99, u'K');
    ASSERT_EQ(longKey.size(), 300u);
    // The key exists with valid indexes, so the refusal can only come from the text's length and
    // not from a missing key.
    SetDword(longKey.c_str(), u"ZEQIndex", 4);
    SetDword(longKey.c_str(), u"Index", 9);
    SetSz(u"Drivers\\Active\\77", u"Key", Text(longKey, false));
    DWORD_PTR d = WMP_Init(u"Drivers\\Active\\77", nullptr);
    ASSERT_NE(d, 0u);
    // 234 is ERROR_MORE_DATA. WMP_Init still returns a context; the failure shows later, when
    // WMP_Open finds both port indexes at -1 and returns 0.
    EXPECT_EQ(log_->Count(u"Fail to read theBuiltInKeyPath from Drivers\\Active\\77, error = 234"), 1u);
    EXPECT_EQ(log_->Count(u"theBuiltInKeyPath = KKKK"), 0u);
    EXPECT_EQ(log_->Count(u"Port index is"), 0u);
    EXPECT_EQ(WMP_Open(d, GENERIC_READ, 0), 0u);
    EXPECT_EQ(log_->Count(u"CommDevice::Open failed bcos m_dwWMPPortIndex == -1, m_dwZEQPortIndex = -1"), 1u);
    EXPECT_TRUE(WMP_Deinit(d));
    // One character less fits.
    const std::u16string fits = longKey.substr(1);
    SetDword(fits.c_str(), u"ZEQIndex", 4);
    SetDword(fits.c_str(), u"Index", 9);
    SetSz(u"Drivers\\Active\\78", u"Key", Text(fits, true));
    d = WMP_Init(u"Drivers\\Active\\78", nullptr);
    EXPECT_EQ(log_->Count(u"Port index is [WMP = 9, ZEQ = 4]"), 1u);
    EXPECT_TRUE(WMP_Deinit(d));
}

// Calls made by the monitor, in order, as (in, justResumed) pairs. The lock is needed because the
// test polls while the monitor may be adding entries.
struct Notifications {
    std::mutex m;
    std::vector<std::pair<BOOL, BOOL>> calls;
    size_t Size() {
        std::lock_guard lk(m);
        return calls.size();
    }
    std::pair<BOOL, BOOL> At(size_t i) {
        std::lock_guard lk(m);
        return calls.at(i);
    }
};

BOOL RecordNotify(BOOL in, BOOL justResumed, void *context) {
    auto *n = static_cast<Notifications *>(context);
    std::lock_guard lk(n->m);
    n->calls.push_back({in, justResumed});
    return TRUE;
}

// Without an external resume event the monitor takes PBT_RESUME from its own
// power-notification queue; a removal notice within 30 s of it is a removal
// around a resume, and the module's return reports it in again.
TEST_F(WmpUnitTest, MonitorTakesResumesFromPowerNotifications) {
    // Manual-reset and initially set, so the module counts as present when the monitor starts;
    // resetting and setting it later plays the module leaving and returning.
    HANDLE presence = CreateEventW(nullptr, TRUE, TRUE, u"activelow_zeqmdmreset_signal");
    Notifications calls;
    auto *monitor = new CEPowerControl(RecordNotify, TRUE, nullptr, &calls);
    ASSERT_NE(monitor->m_hReadQ, nullptr);
    // Waits for the initial arrival report, which takes entry 0; the removal is then entry 1 and
    // the return entry 2.
    ASSERT_TRUE(WaitFor([&] { return log_->Count(u"CEPowerControl:Thread begin: Notify Device IN") == 1; }));
    ce::devices::SuspendSystem();
    ce::devices::ResumeSystem();
    // The resume must be seen before the removal notice, or the removal would not be marked as
    // following a resume.
    ASSERT_TRUE(WaitFor([&] { return log_->Count(u"PBT_RESUME, tickCount") == 1; }));
    EXPECT_GE(log_->Count(u"Processing power notifications"), 1u);
    // Cleared before the notice, so the module is already absent when the monitor handles it.
    ResetEvent(presence);
    monitor->RemovalNotice();
    ASSERT_TRUE(WaitFor([&] { return calls.Size() == 2; }));
    EXPECT_EQ(calls.At(1), std::make_pair(BOOL(FALSE), BOOL(TRUE)));
    SetEvent(presence);
    ASSERT_TRUE(WaitFor([&] { return calls.Size() == 3; }));
    EXPECT_EQ(calls.At(2).first, TRUE);
    // Deleted while `calls` and the event still exist. The exit message is checked without
    // waiting, so it must be logged by the time the destructor returns.
    delete monitor;
    EXPECT_EQ(log_->Count(u"CEPowerControl:MonitorSystemPowerState exit!"), 1u);
    CloseHandle(presence);
}

}  // namespace
}  // namespace wanbridge_test

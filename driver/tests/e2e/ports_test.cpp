// The stream devices through the device manager and the comm API against the
// simulated module: the AT port's echo, the updater's use of ZEQ5:, QMI1:.
#include <cstring>

#include "kit/sim/app_serial.h"
#include "wanbridge_fixture.h"

namespace wanbridge_e2e {
namespace {

using kit::sim::AppPort;
using kit::sim::AtFunction;

TEST_F(WanbridgeTest, AtPortEchoesAndAnswersOk) {
    auto at = std::make_shared<AtFunction>();
    auto p = std::make_shared<AppModePersonality>();
    p->SetFunction(3, at);
    auto dev = PlugAndWait(DeviceType::T9x15, p);
    HANDLE h = CreateFileW(u"ZEQ4:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Set before the write, because WaitCommEvent reports just the events in the mask.
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "AT\r", 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    DWORD ev = 0;
    ASSERT_TRUE(WaitCommEvent(h, &ev, nullptr));
    EXPECT_EQ(ev, DWORD(EV_RXCHAR));
    std::string got = ReadFor(h, 500);
    // The first three characters are the echo of the bytes written, the other six the module's
    // answer.
    EXPECT_EQ(got, "AT\r\r\nOK\r\n");
    // Carrier detect: raised by the module, dropped after the host clears DTR.
    ASSERT_TRUE(SetCommMask(h, EV_RLSD));
    // Index 3 is the function `at` was set on above, so the carrier change comes from the port
    // that the open handle reads.
    AppPort port(*p, *dev, 3);
    at->SetCarrier(port, true);
    ASSERT_TRUE(WaitCommEvent(h, &ev, nullptr));
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(h, &status));
    EXPECT_EQ(status, DWORD(MS_RLSD_ON | MS_DSR_ON));
    ASSERT_TRUE(EscapeCommFunction(h, CLRDTR));
    // No SetCarrier(false) is made: clearing DTR alone has to bring the carrier down. EV_RLSD
    // marks a change in either direction, so the status read after it shows which one it was.
    ASSERT_TRUE(WaitCommEvent(h, &ev, nullptr));
    EXPECT_EQ(ev, DWORD(EV_RLSD));
    ASSERT_TRUE(GetCommModemStatus(h, &status));
    EXPECT_EQ(status, DWORD(MS_DSR_ON));
    CloseHandle(h);
    Unplug(dev);
}

TEST_F(WanbridgeTest, UpdaterContractOnZeq5) {
    auto dev = PlugAndWait();
    HANDLE h = CreateFileW(u"ZEQ5:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Five different values, so a field that is lost or swapped on the way shows in the memcmp.
    COMMTIMEOUTS t = {1, 2, 3, 4, 5}, tb = {};
    ASSERT_TRUE(SetCommTimeouts(h, &t));
    ASSERT_TRUE(GetCommTimeouts(h, &tb));
    EXPECT_EQ(std::memcmp(&t, &tb, sizeof(t)), 0);
    DCB dcb = {};
    ASSERT_TRUE(GetCommState(h, &dcb));
    EXPECT_EQ(dcb.BaudRate, 115200u);
    dcb.BaudRate = 921600;
    ASSERT_TRUE(SetCommState(h, &dcb));
    DCB back = {};
    ASSERT_TRUE(GetCommState(h, &back));
    EXPECT_EQ(back.BaudRate, 921600u);
    char buf[16];
    // Starts at 99 so that the 0 expected below proves the call stored a count.
    DWORD n = 99;
    const DWORD start = GetTickCount();
    // Nothing was sent, so the read ends by its total timeout: 2 ms for each of 16 bytes plus 3 ms
    // is 35 ms. Running out of time counts as success with 0 bytes, and the limit of 60 leaves 25
    // ms for scheduling.
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_LE(GetTickCount() - start, 60u);
    CloseHandle(h);
    Unplug(dev);
}

TEST_F(WanbridgeTest, QmiDeviceIsListedAndAnswers) {
    auto dev = PlugAndWait();
    HANDLE h = CreateFileW(u"QMI1:", GENERIC_READ | GENERIC_WRITE, 0x20000000, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    // DMS get manufacturer.
    const BYTE sdu[] = {0x00, 0x07, 0x00, 0x21, 0x00, 0x00, 0x00};
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, sdu, sizeof(sdu), &n, nullptr));
    // The reported count is larger than the caller's buffer: 7 bytes given, 13 reported. Comparing
    // it for equality with the length passed in would fail.
    EXPECT_EQ(n, sizeof(sdu) + 6);
    DWORD ev = 0;
    ASSERT_TRUE(WaitCommEvent(h, &ev, nullptr));
    BYTE buf[256];
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    ASSERT_GE(n, 7u);
    EXPECT_EQ(buf[0], 0x02);  // response
    // The second and fourth bytes repeat those of the request, 0x07 and 0x21, which ties the
    // answer to it.
    EXPECT_EQ(buf[1], 0x07);
    EXPECT_EQ(buf[3], 0x21);
    CloseHandle(h);
    Unplug(dev);
}

}  // namespace
}  // namespace wanbridge_e2e

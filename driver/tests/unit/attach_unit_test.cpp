// Settings, the descriptor walk, the vendor requests and the attach's own
// paths, on the fake USB stack.
#include <cstring>

#include "ce/registry.h"
#include "unit_fixture.h"

// The tables feed plain values to the path, power and descriptor helpers, while the fixture tests
// read what the driver leaves behind: setup packets in usb_.setups, lines in log_ and its own
// globals. For an attach, usb_.funcs is pointed at GetInfo and GetDesc, which answer from the
// fixture's FakeModule through g_module, and gpfnCreateThread can be swapped to make a thread fail
// to start. The tests call the attach and the removal directly, as the system would. The driver's
// state is global and outlives a test, so SetUp, TearDown and some test bodies put gModem,
// csMemory, the thread pointer and events back.
extern "C" BOOL USBDeviceAttach(USB_HANDLE, LPCUSB_FUNCS, LPCUSB_INTERFACE, LPCWSTR, LPBOOL, LPCUSB_DRIVER_SETTINGS,
                                DWORD);

namespace wanbridge {
// The driver starts its attach threads through this pointer, which lets a test refuse one of them.
// A replacement stays in force until AttachUnitTest::TearDown puts CreateThread back.
extern HANDLE (*gpfnCreateThread)(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
}

namespace wanbridge_test {
namespace {

using namespace wanbridge;

TEST(SettingsTable, ModuleSettingPath) {
    struct Case {
        DWORD v, p, dc, dsc, dp, ic, isc, ip;
        const char16_t *path;
    };
    const DWORD N = USB_NO_INFO;
    // Ids and numbers are printed in decimal, so 0x7A5C and 0x0A15 give 31324_2581. A
    // configuration or interface triple made of USB_NO_INFO becomes Default, each on its own: the
    // second row has a default configuration but the interface part 255_255_255.
    const Case cases[] = {
        {0x7A5C, 0x0A15, N, N, N, N, N, N, u"Software\\Tavrel Inc\\USB\\31324_2581\\Default\\Default"},
        {0x7A5C, 0x0A15, N, N, N, 255, 255, 255, u"Software\\Tavrel Inc\\USB\\31324_2581\\Default\\255_255_255"},
        {1, 2, 2, 0, 0, 10, 0, 0, u"Software\\Tavrel Inc\\USB\\1_2\\2_0_0\\10_0_0"},
    };
    for (const Case &c : cases) {
        USB_DRIVER_SETTINGS s{sizeof(s), c.v, c.p, N, c.dc, c.dsc, c.dp, c.ic, c.isc, c.ip};
        WCHAR out[128];
        BuildModuleSettingPath(out, 128, &s);
        EXPECT_EQ(std::u16string(out), c.path);
    }
    // Cut to 128 characters with the terminator.
    USB_DRIVER_SETTINGS big{sizeof(big), 0xFFFFFFF0, 0xFFFFFFF1, N, 0x7FFFFFF0, 0x7FFFFFF1, 0x7FFFFFF2,
                            0x7FFFFFF3, 0x7FFFFFF4, 0x7FFFFFF5};
    // The fixed prefix takes 24 characters and the two ten-digit ids with their underscore 21
    // more, so the path passes 39 characters before the configuration part even begins. It has to
    // stop at 39 to leave room for the terminator.
    WCHAR small[40];
    BuildModuleSettingPath(small, 40, &big);
    EXPECT_EQ(std::u16string(small).size(), 39u);
}

TEST(SettingsTable, IdleTimeoutNormalisation) {
    struct Case {
        DWORD idle;
        bool idleFound;
        DWORD interval;
        bool intervalFound;
        DWORD outIdle, outInterval;
    };
    // An idle time that is missing or below 200 turns the feature off (0), and one from 200 up is
    // raised to at least 3000. If that is not above the interval, it becomes ten times the
    // interval: 3000 with 5000 gives 50000, and the equal pair 3000 and 3000 gives 30000. A
    // missing interval becomes 500, while one that is found but too small is raised to 100, as 50
    // is.
    const Case cases[] = {
        {0, false, 0, false, 0, 500},     {150, true, 0, false, 0, 500},    {199, true, 500, true, 0, 500},
        {200, true, 500, true, 3000, 500}, {1000, true, 500, true, 3000, 500}, {3000, true, 5000, true, 50000, 5000},
        {3000, true, 3000, true, 30000, 3000}, {4000, true, 50, true, 4000, 100}, {5000, true, 0, false, 5000, 500},
    };
    for (const Case &c : cases) {
        // Neither 7 is an expected result, so an output the function failed to write shows up as a
        // mismatch.
        DWORD idle = 7, interval = 7;
        NormalisePowerSettings(c.idle, c.idleFound, c.interval, c.intervalFound, &idle, &interval);
        EXPECT_EQ(idle, c.outIdle) << c.idle << "/" << c.interval;
        EXPECT_EQ(interval, c.outInterval) << c.idle << "/" << c.interval;
    }
}

TEST(DescriptorWalk, MdlmDetailCountsOnlyRightAfterMdlmAndNeverReadsPastTheEnd) {
    const V cfg = {9, 2, 0, 0, 1, 1, 0, 0xA0, 250};
    const V itf = {9, 4, 8, 0, 3, 0xFF, 0xFF, 0xFF, 0};
    const V mdlm = {5, 0x24, 0x12, 0, 1};
    // Byte 4 of a detail descriptor goes to control and byte 5 to data. Byte 3 differs between the
    // two samples, and both count.
    const V detailTlp = {6, 0x24, 0x13, 0, 0x01, 0x04};
    const V detailOther = {6, 0x24, 0x13, 7, 0x10, 0x20};
    const V ep = {7, 5, 0x89, 3, 64, 0, 9};
    auto join = [](std::initializer_list<V> parts) {
        V v;
        for (auto &p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    struct Case {
        const char *what;
        V bytes;
        BYTE control, data;
        size_t length = 0;  // bytes handed over (0: all)
    };
    V trunc = join({cfg, itf, mdlm, detailTlp});
    trunc.resize(trunc.size() - 2);  // the detail descriptor cut short
    V overlong = join({cfg, itf, mdlm, {6, 0x24, 0x13, 0, 1}});  // claims 6, holds 5
    // The two pairs give 0x01 | 0x10 = 0x11 and 0x04 | 0x20 = 0x24. A detail that is too short,
    // cut off or separated from its MDLM adds nothing, not even the control byte it does hold. A
    // zero length has to end the walk, since stepping by it would never advance. The last row
    // hands over 26 bytes, of which the detail, starting at 23, has only 3; its other bytes are in
    // memory, so only the zero results prove that the length was respected.
    const Case cases[] = {
        {"detail after MDLM", join({cfg, itf, mdlm, detailTlp, ep}), 0x01, 0x04},
        {"two pairs OR together", join({cfg, itf, mdlm, detailTlp, mdlm, detailOther}), 0x11, 0x24},
        {"detail not right after MDLM", join({cfg, itf, mdlm, ep, detailTlp}), 0, 0},
        {"detail of 5 bytes", join({cfg, itf, mdlm, {5, 0x24, 0x13, 0, 1}}), 0, 0},
        {"truncated detail", trunc, 0, 0},
        {"descriptor running past the end", overlong, 0, 0},
        {"zero length ends the walk", join({cfg, {0, 0}, mdlm, detailTlp}), 0, 0},
        {"lone byte", V{9}, 0, 0},
        {"pair beyond the bytes transferred", join({cfg, itf, mdlm, detailTlp}), 0, 0, 9 + 9 + 5 + 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> exact(c.bytes.begin(), c.bytes.end());  // a read past it trips the sanitizer
        // The expected zeros in the rejecting rows rely on this start value as well as on the walk
        // leaving it alone.
        BYTE control = 0, data = 0;
        WalkMdlmDescriptors(exact.data(), DWORD(c.length ? c.length : exact.size()), &control, &data);
        EXPECT_EQ(control, c.control);
        EXPECT_EQ(data, c.data);
    }
}

class VendorTest : public DriverUnitTest {};

TEST_F(VendorTest, VendorRequestsAsSetupPacketsAndTheModeCodeMapping) {
    struct Case {
        std::function<BOOL()> call;
        V setup;
        BOOL result;
    };
    // The nine values travel as 16-bit words, low byte first, which makes the 18 bytes after the
    // setup packet. The last one shows the cut to 16 bits: 0x10009 is sent as 9, 0.
    DWORD params[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0x10009};
    WORD nmea = 0;
    const Case cases[] = {
        {[] { return UsbVendorCommand1(); }, Bytes({0x40, 1, 0, 0, 0, 0, 0, 0}), TRUE},
        {[&] { return UsbSendVendorParameters(params); },
         Bytes({0xC0, 2, 0, 0, 0, 0, 18, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0}), TRUE},
        {[&] { return UsbGetNmeaMode(&nmea); }, Bytes({0xC0, 8, 0, 0, 0, 0, 2, 0}), TRUE},
        {[] { return UsbSetNmeaMode(3); }, Bytes({0x40, 7, 3, 0, 0, 0, 0, 0}), TRUE},
    };
    for (const Case &c : cases) {
        // Each case must send exactly one request, so the packets of the case before are dropped
        // first.
        usb_.setups.clear();
        EXPECT_EQ(c.call(), c.result);
        ASSERT_EQ(usb_.setups.size(), 1u);
        EXPECT_EQ(usb_.setups[0], c.setup);
    }
}

TEST_F(VendorTest, ModeCodeAnswersMapAndAnUnknownOneLeavesTheValue) {
    struct Case {
        WORD answer;
        BOOL result;
        DWORD mode;
    };
    // The mapping is not in numeric order: answers 0, 1, 2 and 3 become modes 1, 3, 4 and 2. For
    // the unknown answer 5 the call fails and the caller's 77 must survive.
    const Case cases[] = {{0, TRUE, 1}, {1, TRUE, 3}, {2, TRUE, 4}, {3, TRUE, 2}, {5, FALSE, 77}};
    for (const Case &c : cases) {
        // The index is the request number, the second byte of the setup packet checked below; the
        // answer is a 16-bit word with its low byte first.
        usb_.vendorAnswers[3] = Bytes({c.answer, 0});
        usb_.setups.clear();
        DWORD mode = 77;
        EXPECT_EQ(UsbGetModeCode(&mode), c.result) << c.answer;
        EXPECT_EQ(mode, c.mode) << c.answer;
        EXPECT_EQ(usb_.setups.at(0), Bytes({0xC0, 3, 0, 0, 0, 0, 2, 0}));
    }
}

TEST_F(VendorTest, HostSleepRequestOnlyOnAChangeOfState) {
    // Starting as suspended makes the first HOST_SLEEP_NONE a real change, so it is sent and
    // clears the flag. The same call again succeeds without a packet, which is why the count stays
    // at 1.
    g_IsTerminalSuspended = 1;
    EXPECT_TRUE(UsbSetHostSleepPowerState(HOST_SLEEP_NONE));
    ASSERT_EQ(usb_.setups.size(), 1u);
    EXPECT_EQ(usb_.setups[0], Bytes({0x40, 9, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(g_IsTerminalSuspended, 0u);
    EXPECT_TRUE(UsbSetHostSleepPowerState(HOST_SLEEP_NONE));  // not suspended: nothing sent
    EXPECT_EQ(usb_.setups.size(), 1u);
    EXPECT_TRUE(UsbSetHostSleepPowerState(HOST_SLEEP_TOTALLY));
    EXPECT_EQ(usb_.setups.back(), Bytes({0x40, 9, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(log_->Count(u"UsbSetHostSleepPowerState SLEEP = 1 [NONE = 0, TOTALLY = 1], succeeded = 1"), 1u);
}

TEST_F(VendorTest, QmiFilterCountAboveFifteenStoresFifteen) {
    wcscpy(gSettingsPath, u"Software\\Tavrel Inc\\USB");
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, gSettingsPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    // The registry offers more filters than are kept. Values 0x100 to 0x10E, from QmiFilter0 to
    // QmiFilter14, are stored, and the log must not mention QmiFilter15, the first one beyond the
    // limit.
    DWORD count = 20;
    RegSetValueExW(k, u"QmiFilterCnt", 0, REG_DWORD, reinterpret_cast<BYTE *>(&count), 4);
    for (DWORD i = 0; i < 20; ++i) {
        WCHAR name[16];
        _snwprintf(name, 16, u"QmiFilter%d", i);
        DWORD v = 0x100 + i;
        RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4);
    }
    RegCloseKey(k);
    ReadQmiFilters();
    EXPECT_EQ(gQmiFilterCnt, 15u);
    EXPECT_EQ(gQmiFilter[14], 0x10Eu);
    EXPECT_EQ(log_->Count(u"QmiFilter15"), 0u);
    EXPECT_EQ(log_->Count(u"QmiFilterCnt 20 is more than 15, using 15."), 1u);
}

// ---- the attach on the fake stack ---------------------------------------------------

// The device records of the module: one vendor interface with a bulk pair
// and a second one with an interrupt endpoint.
struct FakeModule {
    USB_ENDPOINT eps[3];
    USB_INTERFACE itfs[2];
    USB_CONFIGURATION config{};
    USB_DEVICE device{};
    V configBytes;
    // The records point at each other inside this object: interfaces at eps, the configuration at
    // itfs, the device at config. A copy would still point into the original, so the object is
    // used in place and must outlive the attach that reads it.
    FakeModule() {
        std::memset(eps, 0, sizeof(eps));
        std::memset(itfs, 0, sizeof(itfs));
        eps[0].Descriptor = {7, 5, 0x81, 2, 512, 0};
        eps[1].Descriptor = {7, 5, 0x01, 2, 512, 0};
        eps[2].Descriptor = {7, 5, 0x89, 3, 64, 9};
        itfs[0].Descriptor = {9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0};
        itfs[0].lpEndpoints = eps;
        itfs[1].Descriptor = {9, 4, 8, 0, 1, 0xFF, 0xFF, 0xFF, 0};
        itfs[1].lpEndpoints = eps + 2;
        // The raw form of the configuration, 9 + 9 + 7 + 7 + 9 = 41 bytes. The 41 in its header is
        // written by hand while the record below takes the size of the vector, so adding a
        // descriptor means changing that byte too.
        configBytes = Bytes({9, 2, 41, 0, 2, 1, 0, 0xA0, 250, 9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0, 7, 5, 0x81, 2, 0, 2,
                             0, 7, 5, 1, 2, 0, 2, 0, 9, 4, 8, 0, 1, 0xFF, 0xFF, 0xFF, 0});
        config.Descriptor = {9, 2, WORD(configBytes.size()), 2, 1, 0, 0xA0, 250};
        config.dwNumInterfaces = 2;
        config.lpInterfaces = itfs;
        device.Descriptor.idVendor = 0x7A5C;
        device.Descriptor.idProduct = 0x0A15;
        device.lpActiveConfig = &config;
    }
};
// The stack's callbacks are plain functions without a context of their own, so they reach the
// current fixture's module through this pointer. SetUp must set it before any attach.
FakeModule *g_module;

LPCUSB_DEVICE GetInfo(USB_HANDLE) { return &g_module->device; }
// Answers whatever descriptor is asked for with the configuration bytes, cut to the caller's
// length, and has the transfer finished on return without calling the notify routine. The one
// static transfer is reused, so a second request overwrites the result of the first.
USB_TRANSFER GetDesc(USB_HANDLE, LPTRANSFER_NOTIFY_ROUTINE, LPVOID, DWORD, UCHAR, UCHAR, WORD, WORD len, LPVOID buf) {
    static FakeUsb::Transfer t;
    t.bytes = std::min<DWORD>(len, DWORD(g_module->configBytes.size()));
    std::memcpy(buf, g_module->configBytes.data(), t.bytes);
    t.status = 0;
    return reinterpret_cast<USB_TRANSFER>(&t);
}
// Stands in for both registering and unregistering. It drops the routine, so no removal ever
// arrives by itself and a test has to call USBDeviceNotifications.
BOOL RegisterNotify(USB_HANDLE, LPDEVICE_NOTIFY_ROUTINE, LPVOID) { return TRUE; }

class AttachUnitTest : public DriverUnitTest {
protected:
    void SetUp() override {
        DriverUnitTest::SetUp();
        g_module = &module_;
        usb_.funcs.lpGetDeviceInfo = GetInfo;
        usb_.funcs.lpGetDescriptor = GetDesc;
        usb_.funcs.lpRegisterNotificationRoutine = RegisterNotify;
        usb_.funcs.lpUnRegisterNotificationRoutine = RegisterNotify;
        // A handle left here would make the attach compare the new device with an old module
        // instead of starting afresh.
        gModem.hDevice = nullptr;
        DeleteCriticalSection(&csMemory);  // the attach makes its own
        wcscpy(gSettingsPath, u"Software\\Tavrel Inc\\USB");
        DWORD ndis = 1;
        HKEY k;
        RegCreateKeyExW(HKEY_CURRENT_USER, gSettingsPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        RegSetValueExW(k, u"UseNdisConfiguration", 0, REG_DWORD, reinterpret_cast<BYTE *>(&ndis), 4);
        RegCloseKey(k);
    }
    // Undoes SetUp in time for the base class: csMemory is initialised again before
    // DriverUnitTest::TearDown runs. This happens unconditionally, so a test must end with the
    // attach's own critical section already deleted.
    void TearDown() override {
        gpfnCreateThread = CreateThread;
        InitializeCriticalSection(&csMemory);
        DriverUnitTest::TearDown();
    }
    BOOL Attach(USB_HANDLE h, BOOL *accept) {
        return USBDeviceAttach(h, &usb_.funcs, nullptr, u"Wanbridge", accept, &settings_, 0);
    }
    FakeModule module_;
    USB_DRIVER_SETTINGS settings_{sizeof(USB_DRIVER_SETTINGS), 0x7A5C, 0x0A15, USB_NO_INFO, USB_NO_INFO, USB_NO_INFO,
                                  USB_NO_INFO, USB_NO_INFO, USB_NO_INFO, USB_NO_INFO};
};

int g_threadsToFail;
// Counts down and refuses only the call that reaches zero. With 2, the first call leaves 1 and
// goes through, the second fails, and the third goes to -1 and goes through again.
HANDLE FailNth(LPSECURITY_ATTRIBUTES sa, DWORD st, LPTHREAD_START_ROUTINE fn, LPVOID p, DWORD f, LPDWORD id) {
    if (--g_threadsToFail == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return CreateThread(sa, st, fn, p, f, id);
}

TEST_F(AttachUnitTest, AFailedAttachThreadUndoesTheAttachAndRefuses) {
    g_threadsToFail = 2;  // the QMI thread starts, the attach thread does not
    gpfnCreateThread = FailNth;
    BOOL accept = TRUE;
    EXPECT_FALSE(Attach(reinterpret_cast<USB_HANDLE>(7), &accept));
    EXPECT_FALSE(accept);
    EXPECT_EQ(log_->Count(u"Failed to create the attach thread"), 1u);
    EXPECT_EQ(log_->Count(u"gMemoryCounter = 0 bytes"), 1u);
    EXPECT_EQ(gModem.hDevice, nullptr);
    EXPECT_EQ(gModem.pFirstChannel, nullptr);
    // The next attach is not taken for "a further interface" of nothing.
    EXPECT_EQ(log_->Count(u"returns AcceptControl right away"), 0u);
    // No thread at all: the QMI channel's partial set-up is undone and it is
    // marked off, then the attach is undone.
    gpfnCreateThread = [](LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD) -> HANDLE {
        return nullptr;
    };
    accept = TRUE;
    EXPECT_FALSE(Attach(reinterpret_cast<USB_HANDLE>(8), &accept));
    EXPECT_EQ(log_->Count(u"returns AcceptControl right away"), 0u);
    EXPECT_EQ(log_->Count(u"Failed to initialize QMI channel"), 1u);
    // The log is not cleared between the two attaches, so counts add up: the second line here
    // belongs to the second attach.
    EXPECT_EQ(log_->Count(u"gMemoryCounter = 0 bytes"), 2u);
    EXPECT_EQ(log_->Count(u"+CleanupQMIChannel"), 1u);  // only the first attach had a channel to clean
    EXPECT_EQ(gModem.bQmiChannelEnabled, 0u);
}

int g_infoCalls;
// Gives the device information to the first call, made within USBDeviceAttach, and nothing after
// that. The attach therefore still succeeds, and the failure is met later on the attach thread.
LPCUSB_DEVICE InfoOnce(USB_HANDLE) { return ++g_infoCalls == 1 ? &g_module->device : nullptr; }

TEST_F(AttachUnitTest, TheAttachThreadEndsWhenItsDeviceInformationIsGone) {
    g_infoCalls = 0;
    usb_.funcs.lpGetDeviceInfo = InfoOnce;
    BOOL accept = FALSE;
    ASSERT_TRUE(Attach(reinterpret_cast<USB_HANDLE>(5), &accept));
    ASSERT_TRUE(WaitFor([&] { return log_->Count(u"GetDeviceInfo failed, attach ends") == 1; }));
    // The removal cleans up what the attach built.
    USBDeviceNotifications(&gModem, USB_CLOSE_DEVICE, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(log_->Count(u"gMemoryCounter = 0 bytes"), 1u);
    EXPECT_EQ(gModem.hDevice, nullptr);
}

TEST_F(AttachUnitTest, AFurtherInterfaceOfTheAttachedModuleIsTakenAtOnce) {
    gModem.hDevice = reinterpret_cast<USB_HANDLE>(9);
    SetEvent(hDriverActiveEvent);  // the attach thread already runs
    // The wait is measured on the driver's clock and compared for equality, so even one
    // millisecond spent waiting fails the test.
    const uint64_t before = ce::NowMs();
    BOOL accept = FALSE;
    EXPECT_TRUE(Attach(reinterpret_cast<USB_HANDLE>(9), &accept));
    EXPECT_TRUE(accept);
    EXPECT_EQ(ce::NowMs(), before) << "waited for the module's own attach";
    EXPECT_EQ(log_->Count(u"returns AcceptControl right away"), 1u);
    // The handle and the event were set by hand and no removal runs here, so both are put back for
    // the tests that follow.
    gModem.hDevice = nullptr;
    ResetEvent(hDriverActiveEvent);
}

}  // namespace
}  // namespace wanbridge_test

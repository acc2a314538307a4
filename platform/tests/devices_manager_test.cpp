// Device manager: activation life cycle, device handles, process-exit notice.
#include <gtest/gtest.h>

#include <functional>

#include "ce/device_control.h"
#include "ce/internal/object.h"
#include "ce/loader.h"
#include "ce/platform.h"
#include "devices_test_util.h"

using namespace devtest;

namespace {

// Follows one device through activation, use by a program and deactivation. The driver's call log
// is cleared between the stages, so each list of names holds the calls of one stage only.
TEST_F(DevicesTest, ActivationPublishesNameActiveKeyAndCallsEntryPoints) {
    HANDLE dev = Activate();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(ctl.Names(), std::vector<std::string>{"Init"});
    const std::u16string active = u"Drivers\\Active\\01";
    // Init is handed the path of the active key, not that of the key the driver was activated
    // from.
    EXPECT_EQ(ctl.Calls()[0].text, "Drivers\\Active\\01");
    EXPECT_EQ(ctl.nameSeenByInit, u"TST3:");  // the active key is complete before Init
    EXPECT_EQ(ReadSz(active, u"Key"), kKey);
    EXPECT_EQ(ReadSz(active, u"Name"), u"TST3:");
    auto list = ce::devices::ListDevices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, u"TST3:");
    EXPECT_EQ(list[0].handle, dev);
    EXPECT_EQ(list[0].activeKey, active);

    ctl.Clear();
    // The lower-case name has to find TST3:, as device names are matched without regard to case.
    HANDLE h = Open(u"tst3:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "abc");
    EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_CURRENT), 5u);
    EXPECT_TRUE(CloseHandle(h));
    auto calls = ctl.Calls();
    std::vector<std::string> names;
    for (auto &c : calls) names.push_back(c.fn);
    // ReadDone and CloseDone mark the end of the driver's own Read and Close, which lets other
    // tests see what ran in between. One CloseHandle reaches the driver twice, as PreClose and
    // then Close.
    EXPECT_EQ(names, (std::vector<std::string>{"Open", "Write", "Read", "ReadDone", "Seek", "PreClose", "Close",
                                               "CloseDone"}));
    // The access bits and the share mode arrive unchanged; 3 is FILE_SHARE_READ (1) plus
    // FILE_SHARE_WRITE (2).
    EXPECT_EQ(calls[0].text, std::to_string(GENERIC_READ | GENERIC_WRITE) + " 3");
    // The distance 5 and the move method FILE_CURRENT, which is 1.
    EXPECT_EQ(calls[4].text, "5 1");

    ctl.Clear();
    ASSERT_TRUE(DeactivateDevice(dev));
    EXPECT_EQ(ctl.Names(), (std::vector<std::string>{"PreDeinit", "Deinit"}));
    EXPECT_FALSE(KeyExists(active));
    EXPECT_TRUE(ce::devices::ListDevices().empty());
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The handle went with the device, so a second deactivation has to fail.
    EXPECT_FALSE(DeactivateDevice(dev));
}

TEST_F(DevicesTest, FailedActivationLeavesNothingBehind) {
    // Each key has one fault: no library name, no prefix, a library that does not exist, a prefix
    // without entry points in the library, and index 3, whose name TST3: the first device already
    // holds. The key Missing, tried further down, is never made.
    MakeKey(u"Drivers\\Test\\NoDll", u"", u"TST", 4);
    MakeKey(u"Drivers\\Test\\NoPrefix", u"devtest_stream.dll", u"", 4);
    MakeKey(u"Drivers\\Test\\NoLib", u"nosuchdriver.dll", u"TST", 4);
    MakeKey(u"Drivers\\Test\\NoEntries", u"devtest_stream.dll", u"ZZZ", 4);
    MakeKey(u"Drivers\\Test\\SameName", u"devtest_stream.dll", u"TST", 3);
    // A working device takes active key 01 and stays throughout, so a failed attempt that left
    // something behind would show up as key 02, a second device or one more module.
    HANDLE first = Activate();
    ASSERT_NE(first, nullptr);
    // Taken after the first activation, so that its library is already counted.
    const size_t modules = ce::system::LoadedModuleCount();
    ctl.Clear();

    MakeKey(u"Drivers\\Test\\Fails", u"devtest_stream.dll", u"TST", 7);
    struct Case {
        const char16_t *key;
        bool failInit;
    } cases[] = {{u"Drivers\\Test\\Missing", false},  {u"Drivers\\Test\\NoDll", false},
                 {u"Drivers\\Test\\NoPrefix", false}, {u"Drivers\\Test\\NoLib", false},
                 {u"Drivers\\Test\\NoEntries", false}, {u"Drivers\\Test\\SameName", false},
                 {u"Drivers\\Test\\Fails", true}};
    for (auto &c : cases) {
        // The plain narrowing of each character is enough here because the key names are ASCII.
        SCOPED_TRACE(std::string(c.key, c.key + std::char_traits<char16_t>::length(c.key)));
        ctl.failInit = c.failInit;
        ctl.failInitError = ERROR_NOT_READY;
        // Cleared so that the error seen below can only come from this attempt.
        SetLastError(0);
        EXPECT_EQ(Activate(c.key), nullptr);
        EXPECT_NE(GetLastError(), 0u);
        if (c.failInit) {
            // The error that Init set reaches the caller of the activation; the clean-up after the
            // failure must not overwrite it.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
        }
        EXPECT_FALSE(KeyExists(u"Drivers\\Active\\02"));
        EXPECT_EQ(ce::devices::ListDevices().size(), 1u);
        EXPECT_EQ(ce::system::LoadedModuleCount(), modules);
        EXPECT_EQ(Open(u"TST7:"), INVALID_HANDLE_VALUE);
    }
    // Only the failing Init reached the driver, and nothing else of it.
    EXPECT_EQ(ctl.Names(), std::vector<std::string>{"Init"});

    // The name and the active key number are free again.
    ctl.failInit = false;
    // The key that just failed now works and gets number 02: the seven failures used up neither a
    // number nor the name TST7:.
    HANDLE second = Activate(u"Drivers\\Test\\Fails");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ReadSz(u"Drivers\\Active\\02", u"Name"), u"TST7:");
    EXPECT_TRUE(DeactivateDevice(second));
    EXPECT_TRUE(DeactivateDevice(first));
}

// A read blocked in the driver does not hold up Close: the driver's Close
// ends it and waits for it, as on the platform.
DWORD BlockedReader(LPVOID p) {
    auto *args = static_cast<std::pair<HANDLE, DWORD> *>(p);
    char buf[4];
    DWORD n = 0;
    BOOL ok = ReadFile(args->first, buf, sizeof(buf), &n, nullptr);
    // The last error belongs to the thread, so it has to be picked up here; the test's thread
    // could not read it later.
    args->second = ok ? 0 : GetLastError();
    return 0;
}

TEST_F(DevicesTest, CloseRunsWhileReadIsBlockedInTheDriver) {
    HANDLE dev = Activate();
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The reader writes its result here, so the pair has to outlive the thread; the test reads it
    // only after the wait.
    std::pair<HANDLE, DWORD> args{h, 0};
    const DWORD start = GetTickCount();
    HANDLE t = CreateThread(nullptr, 0, BlockedReader, &args, 0, nullptr);
    while (ctl.Names().back() != "Read") Sleep(1);
    // The loop above has seen the reader enter the driver, so the log from here on shows what the
    // close sets off.
    ctl.Clear();
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(WaitForSingleObject(t, 1000), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_EQ(args.second, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_LT(GetTickCount() - start, 1000u);  // not the driver's 10 s read limit
    // ReadDone between Close and CloseDone shows that the driver's Close waited for the read to
    // leave before it returned.
    EXPECT_EQ(ctl.Names(), (std::vector<std::string>{"PreClose", "Close", "ReadDone", "CloseDone"}));
    DeactivateDevice(dev);
}

TEST_F(DevicesTest, HandlesOfADeactivatedDeviceFailWithInvalidHandleState) {
    HANDLE dev = Activate();
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(DeactivateDevice(dev));
    ctl.Clear();
    char buf[4];
    // Starts at 7 so that the zero expected below proves that the failed read writes the count.
    DWORD n = 7;
    EXPECT_FALSE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE_STATE));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE_STATE));
    // Device controls fail like reads and writes; the code is IOCTL_SERIAL_GET_DCB.
    EXPECT_FALSE(DeviceIoControl(h, 0x001B0050, nullptr, 0, buf, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE_STATE));
    // The program still owns its handle after the device is gone and can close it without an
    // error.
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(ctl.Names().empty());  // the driver freed its handles in Deinit
}

// An Open still inside the driver holds up the deactivation's Deinit (which
// frees what Open works on); the open then fails and Close is never called.
TEST_F(DevicesTest, DeactivationWaitsForAnOpenInsideTheDriver) {
    HANDLE dev = Activate();
    // While this event is unset the driver's Open stays inside the driver. It is a manual-reset
    // event, so once set it remains open.
    ctl.openGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Opener {
        HANDLE h = nullptr;
        DWORD err = 0;
    } opener;
    // The opener has to be inside the driver before the second thread starts; otherwise the
    // deactivation could finish first and the open would merely find no device.
    HANDLE t1 = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *o = static_cast<Opener *>(p);
            o->h = CreateFileW(u"TST3:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            o->err = GetLastError();
            return 0;
        },
        &opener, 0, nullptr);
    while (ctl.Names().back() != "Open") Sleep(1);
    HANDLE t2 = CreateThread(
        nullptr, 0, [](LPVOID d) -> DWORD { return DeactivateDevice(static_cast<HANDLE>(d)) ? 0 : 1; }, dev, 0,
        nullptr);
    // Here the timeout is the wanted result: the deactivation is still waiting after 50 ms.
    EXPECT_EQ(WaitForSingleObject(t2, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(ctl.Names().back(), "Open");  // no PreDeinit / Deinit under the running Open
    SetEvent(ctl.openGate);
    ASSERT_EQ(WaitForSingleObject(t1, 1000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(t2, 1000), WAIT_OBJECT_0);
    DWORD rc = 1;
    GetExitCodeThread(t2, &rc);
    // The thread returns 0 only when DeactivateDevice succeeded, so the wait delayed the
    // deactivation without making it fail.
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(opener.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(opener.err, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    // OpenDone comes before PreDeinit, and there is no PreClose or Close, since the caller never
    // got a handle.
    EXPECT_EQ(ctl.Names(), (std::vector<std::string>{"Init", "Open", "OpenDone", "PreDeinit", "Deinit"}));
    CloseHandle(t1);
    CloseHandle(t2);
    // Closed last, when both threads have ended and no Open can be waiting on it.
    CloseHandle(ctl.openGate);
}

// A program that ends with a device handle open has it closed by the platform. The driver first
// gets IOCTL_PSL_NOTIFY, while the handle is still valid, so that it can let go of calls of the
// ending process.
TEST_F(DevicesTest, ProcessEndSendsPslNotifyBeforeClose) {
    HANDLE dev = Activate();
    DWORD pid = 0, tid = 0;
    uint64_t handlesInProcess = 0;
    ce::RunProcess(u"\\Windows\\app.exe", u"", [&](const std::u16string &) {
        pid = GetCurrentProcessId();
        tid = GetCurrentThreadId();
        HANDLE h = Open();
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        // The event the driver made in Open belongs to the platform.
        handlesInProcess = ce::OpenHandlesOf(pid);
        return 0;  // leaves the handle open
    });
    // Just the device handle itself; an event charged to the program would make it 2.
    EXPECT_EQ(handlesInProcess, 1u);
    auto calls = ctl.Calls();
    // Init is entry 0, from the activation; the program's own calls start at entry 1.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[1].fn, "Open");
    // Although the program made the call, the driver's Open runs as the kernel process, which is
    // why the handles it makes there are not the program's.
    EXPECT_EQ(calls[1].process, ce::kern::kKernelProcessId);
    EXPECT_EQ(calls[2].fn, "IOControl");
    EXPECT_EQ(calls[2].code, 0x010303FFu);
    // The notice is four DWORDs: its own size of 16, the value 4, then the process and thread that
    // are ending.
    EXPECT_EQ(calls[2].in, LE32({16, 4, pid, tid}));
    EXPECT_EQ(calls[3].fn, "PreClose");
    EXPECT_EQ(calls[4].fn, "Close");
    DeactivateDevice(dev);
}

// The comm API reaches the driver as the serial device controls, with the
// structures' bytes as the platform lays them out.
TEST_F(DevicesTest, CommApiArrivesAsSerialDeviceControls) {
    HANDLE dev = Activate();
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    // 9600 is 0x2580, stored as 0x80, 0x25. The flag word is fBinary (0x1) plus DTR enable (1 <<
    // 4) plus RTS enable (1 << 12), 0x1011, stored as 0x11, 0x10. ByteSize 8 is at offset 18, and
    // the two flow-control characters are at 21 and 22.
    const std::vector<BYTE> dcbBytes = {0x1C, 0, 0, 0, 0x80, 0x25, 0, 0, 0x11, 0x10, 0, 0, 0, 0,
                                        0,    0, 0, 0, 8,    0,    0, 0x11, 0x13, 0, 0, 0, 0, 0};
    COMMTIMEOUTS to{1, 0, 0, 0, 0};
    DWORD word = 0;
    COMMPROP prop{};
    COMSTAT stat{};
    DWORD errors = 0;

    // A row gives the call, the control code it must become, the exact input bytes and the size of
    // the output buffer. The order matters: the driver's answers overwrite dcb and to, so each Set
    // row has to run before the Get row that shares its structure.
    struct Case {
        const char *what;
        std::function<BOOL()> call;
        DWORD code;
        std::vector<BYTE> in;
        DWORD outLen;
    } cases[] = {
        {"SetCommState", [&] { return SetCommState(h, &dcb); }, 0x001B0054, dcbBytes, 0},
        {"GetCommState", [&] { return GetCommState(h, &dcb); }, 0x001B0050, {}, 28},
        {"SetCommTimeouts", [&] { return SetCommTimeouts(h, &to); }, 0x001B003C, LE32({1, 0, 0, 0, 0}), 0},
        {"GetCommTimeouts", [&] { return GetCommTimeouts(h, &to); }, 0x001B0040, {}, 20},
        {"SetCommMask", [&] { return SetCommMask(h, EV_RXCHAR | EV_RLSD); }, 0x001B0028, LE32({0x21}), 0},
        {"GetCommMask", [&] { return GetCommMask(h, &word); }, 0x001B0024, {}, 4},
        {"WaitCommEvent", [&] { return WaitCommEvent(h, &word, nullptr); }, 0x001B002C, {}, 4},
        {"GetCommModemStatus", [&] { return GetCommModemStatus(h, &word); }, 0x001B0034, {}, 4},
        {"PurgeComm", [&] { return PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR); }, 0x001B0044, LE32({0x0C}), 0},
        {"ClearCommError", [&] { return ClearCommError(h, &errors, &stat); }, 0x001B0030, {}, 16},
        {"GetCommProperties", [&] { return GetCommProperties(h, &prop); }, 0x001B0038, {}, 64},
        {"SetupComm", [&] { return SetupComm(h, 4096, 2048); }, 0x001B0048, LE32({4096, 2048}), 0},
        {"TransmitCommChar", [&] { return TransmitCommChar(h, 'Z'); }, 0x001B004C, {0x5A}, 0},
        {"SETXOFF", [&] { return EscapeCommFunction(h, SETXOFF); }, 0x001B001C, {}, 0},
        {"SETXON", [&] { return EscapeCommFunction(h, SETXON); }, 0x001B0020, {}, 0},
        {"SETRTS", [&] { return EscapeCommFunction(h, SETRTS); }, 0x001B0014, {}, 0},
        {"CLRRTS", [&] { return EscapeCommFunction(h, CLRRTS); }, 0x001B0018, {}, 0},
        {"SETDTR", [&] { return EscapeCommFunction(h, SETDTR); }, 0x001B000C, {}, 0},
        {"CLRDTR", [&] { return EscapeCommFunction(h, CLRDTR); }, 0x001B0010, {}, 0},
        {"SETBREAK", [&] { return EscapeCommFunction(h, SETBREAK); }, 0x001B0004, {}, 0},
        {"CLRBREAK", [&] { return EscapeCommFunction(h, CLRBREAK); }, 0x001B0008, {}, 0},
        {"SETIR", [&] { return EscapeCommFunction(h, SETIR); }, 0x001B0058, {}, 0},
        {"CLRIR", [&] { return EscapeCommFunction(h, CLRIR); }, 0x001B005C, {}, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ctl.Clear();
        EXPECT_TRUE(c.call());
        auto calls = ctl.Calls();
        // One API call has to become exactly one device control, with no extra query before or
        // after it.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, c.code);
        EXPECT_EQ(calls[0].in, c.in);
        EXPECT_EQ(calls[0].inLen, c.in.size());
        EXPECT_EQ(calls[0].outLen, c.outLen);
    }
    // What the driver answered lands in the caller's structures.
    EXPECT_EQ(dcb.DCBlength, 0xA3A2A1A0u);
    // The driver fills its answer with rising bytes from 0xA0, so a value tells which offset it
    // was taken from. The first DWORD reads 0xA3A2A1A0. cbInQue is at offset 8 of the 16-byte
    // status, after the error word and the COMSTAT flags, and reads 0xABAAA9A8.
    EXPECT_EQ(errors, 0xA3A2A1A0u);
    EXPECT_EQ(stat.cbInQue, 0xABAAA9A8u);
    EXPECT_EQ(prop.wPacketLength, 0xA1A0u);

    ctl.Clear();
    // No escape function with a control code above has this number, so the call is refused before
    // it gets to the driver.
    EXPECT_FALSE(EscapeCommFunction(h, 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(ctl.Names().empty());
    CloseHandle(h);
    DeactivateDevice(dev);
}

}  // namespace

namespace {

// Built-in drivers: activated in their Order (keys without one last, equal
// orders by name), each once, a refusing one leaving the others alone; at
// boot from the registry file as well.
class BuiltInDrivers : public ce::testing::DeviceTest {
protected:
    // With a registry file named, the keys a test makes are saved at shutdown and can be read by a
    // second boot on the same root.
    void Configure(ce::BootOptions &o) override { o.registryFile = "registry.txt"; }
    // A negative order leaves the Order value out altogether, which is not the same as order 0.
    // The index becomes the digit of the device name, so index 3 gives BLT3:.
    static void Key(const std::u16string &name, long order, DWORD index, bool refuse = false) {
        const std::u16string key = u"Drivers\\BuiltIn\\" + name;
        MakeKey(key, u"devtest_builtin.dll", u"BLT", index);
        HKEY k;
        // A failed assertion returns from this helper only; the test is marked as failed but goes
        // on.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
        if (order >= 0) {
            DWORD o = DWORD(order);
            RegSetValueExW(k, u"Order", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&o), sizeof(o));
        }
        if (refuse) {
            DWORD one = 1;
            RegSetValueExW(k, u"Refuse", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof(one));
        }
        RegCloseKey(k);
    }
    // The trace has one line for each Init in the order they ran, refused ones included, so it
    // shows attempts where Names shows the devices that came of them.
    static std::u16string Inits() { return ReadSz(u"Drivers\\BuiltInTrace", u"Inits"); }
    static std::vector<std::u16string> Names() {
        std::vector<std::u16string> v;
        for (auto &d : ce::devices::ListDevices()) v.push_back(d.name);
        return v;
    }
};

TEST_F(BuiltInDrivers, ActivatedInTheirOrderOnce) {
    // The keys are made out of order, so that neither creation order nor plain name order gives
    // the expected result: First (10), Refusing (15), AlsoSecond and Second (both 20, by name),
    // then Last, which has no order.
    Key(u"Last", -1, 1);
    Key(u"Second", 20, 2);
    Key(u"First", 10, 3);
    Key(u"AlsoSecond", 20, 4);
    Key(u"Refusing", 15, 5, true);
    // Five keys less the one that refuses.
    EXPECT_EQ(ce::devices::LoadBuiltInDrivers(), 4u);
    EXPECT_EQ(Inits(),
              u"Drivers\\BuiltIn\\First\nDrivers\\BuiltIn\\Refusing\nDrivers\\BuiltIn\\AlsoSecond\n"
              u"Drivers\\BuiltIn\\Second\nDrivers\\BuiltIn\\Last\n");
    // The digits are the indexes given above, in the order of activation; BLT5: is absent because
    // its driver refused.
    EXPECT_EQ(Names(), (std::vector<std::u16string>{u"BLT3:", u"BLT4:", u"BLT2:", u"BLT1:"}));
    HANDLE h = CreateFileW(u"BLT2:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Keys already active are left alone; the refusing one is tried again.
    EXPECT_EQ(ce::devices::LoadBuiltInDrivers(), 0u);
    EXPECT_EQ(Names().size(), 4u);
}

TEST_F(BuiltInDrivers, LoadedAtBootFromTheRegistryFile) {
    Key(u"Boot", 1, 7);
    // The copy keeps the same root and registry file for the second boot, which therefore finds
    // the key saved by the first.
    const ce::BootOptions o = ce::CurrentBoot();
    ce::Shutdown();  // saves the registry file
    ce::Boot(o);
    // Nothing in the test loads the drivers by hand, so the device can only come from the boot
    // itself.
    EXPECT_EQ(Names(), std::vector<std::u16string>{u"BLT7:"});
}

}  // namespace

// Message queues, power manager and device notifications.
#include <gtest/gtest.h>

#include "ce/device_control.h"
#include "devices_test_util.h"

using namespace devtest;

namespace {

// The options are filled by position: size, flags, message limit, bytes per message, read or write
// end. A null name makes an unnamed queue. The result goes back unchecked, so callers test it for
// null and close it with CloseMsgQueue.
HANDLE Queue(const char16_t *name, bool read, DWORD maxMessages, DWORD cbMax, DWORD flags = 0) {
    MSGQUEUEOPTIONS o{sizeof(o), flags, maxMessages, cbMax, read ? TRUE : FALSE};
    return CreateMsgQueue(name, &o);
}

// Takes one message and trims the buffer to the length received. A failed read gives an empty
// vector, which the tests take as "nothing queued". With the default time-out of 0 it does not
// wait. The 1024 bytes exceed the largest message limit used here, 64.
std::vector<BYTE> ReadOne(HANDLE q, DWORD timeout = 0) {
    std::vector<BYTE> buf(1024);
    DWORD n = 0, flags = 0;
    if (!ReadMsgQueue(q, buf.data(), static_cast<DWORD>(buf.size()), &n, timeout, &flags)) return {};
    buf.resize(n);
    return buf;
}

class DevicesQueue : public DevicesTest {};

TEST_F(DevicesQueue, ReadWaitsForMessagesOnTheVirtualClock) {
    HANDLE r = Queue(u"q", true, 2, 8);
    ASSERT_NE(r, nullptr);
    // The limits given here, 0 messages of 1 byte, have no effect on the queue that already
    // exists: GetMsgQueueInfo below still reports 2 and 8.
    HANDLE w = Queue(u"q", false, 0, 1);  // opens the existing queue
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    char buf[8];
    DWORD n = 0, flags = 0;
    // The elapsed time is compared for equality, not within a tolerance. That works because waits
    // advance the virtual clock by exactly their time-out.
    DWORD t0 = GetTickCount();
    EXPECT_FALSE(ReadMsgQueue(r, buf, sizeof(buf), &n, 500, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(GetTickCount() - t0, 500u);
    EXPECT_EQ(WaitForSingleObject(r, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // A message too large for the queue, and one too large for the reader's buffer.
    EXPECT_FALSE(WriteMsgQueue(w, (void *)"123456789", 9, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(WriteMsgQueue(w, (void *)"abcdef", 6, 0, MSGQUEUE_MSGALERT));
    EXPECT_EQ(WaitForSingleObject(r, 0), WAIT_OBJECT_0);
    // The failed read still sets n to the 6 bytes needed and leaves the message queued, so a
    // caller can retry with a larger buffer.
    EXPECT_FALSE(ReadMsgQueue(r, buf, 4, &n, 0, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(n, 6u);
    ASSERT_TRUE(ReadMsgQueue(r, buf, sizeof(buf), &n, 0, &flags));  // still there
    EXPECT_EQ(std::string(buf, n), "abcdef");
    EXPECT_EQ(flags, MSGQUEUE_MSGALERT);
    // Taking the only message makes the read handle unsignalled again.
    EXPECT_EQ(WaitForSingleObject(r, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // A full queue makes the writer wait up to its time-out.
    ASSERT_TRUE(WriteMsgQueue(w, (void *)"1", 1, 0, 0));
    // This second message reaches the limit of 2, so the third write has to wait its full 200 ms.
    ASSERT_TRUE(WriteMsgQueue(w, (void *)"2", 1, 0, 0));
    t0 = GetTickCount();
    EXPECT_FALSE(WriteMsgQueue(w, (void *)"3", 1, 200, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(GetTickCount() - t0, 200u);

    MSGQUEUEINFO info{};
    // The structure's size has to be set before the call.
    info.dwSize = sizeof(info);
    ASSERT_TRUE(GetMsgQueueInfo(r, &info));
    EXPECT_EQ(info.dwCurrentMessages, 2u);
    EXPECT_EQ(info.dwMaxMessages, 2u);
    EXPECT_EQ(info.cbMaxMessage, 8u);
    EXPECT_EQ(info.wNumReaders, 1u);
    EXPECT_EQ(info.wNumWriters, 1u);

    // Without a reader, writes fail unless the queue allows it.
    EXPECT_TRUE(CloseMsgQueue(r));
    // Messages "1" and "2" were not read, yet the error names the missing reader and not a
    // time-out on a full queue.
    EXPECT_FALSE(WriteMsgQueue(w, (void *)"4", 1, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    CloseMsgQueue(w);
}

// Shared with the waiting thread by pointer. The test fills the two handles, the thread fills
// result and at. The struct has to outlive the thread, and the outputs are read only after the
// thread has ended.
struct WaitArgs {
    HANDLE q;
    HANDLE other;
    DWORD result = 0;
    DWORD at = 0;
};

DWORD WaitBoth(LPVOID p) {
    auto *a = static_cast<WaitArgs *>(p);
    // The queue is at index 1, so a result of WAIT_OBJECT_0 + 1 shows that the message ended the
    // wait, not the event.
    HANDLE hs[2] = {a->other, a->q};
    a->result = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
    // The tick is taken inside the thread, so time that passes before the main thread looks at it
    // does not count.
    a->at = GetTickCount();
    return 0;
}

TEST_F(DevicesQueue, QueueHandleWakesAMultipleWaitWhenAMessageArrives) {
    HANDLE r = Queue(nullptr, true, 0, 16);
    MSGQUEUEOPTIONS o{sizeof(o), 0, 0, 16, FALSE};
    // An unnamed queue cannot be opened by name, so the write end is made from the read handle.
    HANDLE w = OpenMsgQueue(GetCurrentProcess(), r, &o);
    ASSERT_NE(w, nullptr);
    // This event is not set anywhere in the test, which leaves the queue as the only thing that
    // can end the wait.
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitArgs a{r, ev};
    const DWORD t0 = GetTickCount();
    HANDLE t = CreateThread(nullptr, 0, WaitBoth, &a, 0, nullptr);
    // Lets the thread reach its wait before the write. The 300 ms are also the time expected in
    // a.at - t0.
    Sleep(300);
    ASSERT_TRUE(WriteMsgQueue(w, (void *)"x", 1, 0, 0));
    ASSERT_EQ(WaitForSingleObject(t, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(a.result, WAIT_OBJECT_0 + 1);
    EXPECT_EQ(a.at - t0, 300u);
    CloseHandle(t);
    CloseHandle(ev);
    CloseMsgQueue(w);
    CloseMsgQueue(r);
}

class DevicesPower : public DevicesTest {};

TEST_F(DevicesPower, SuspendAndResumeReachDriversAndListeners) {
    // The power class in IClass is what sets this device, TST4, apart from the plain TST3.
    MakeKey(u"Drivers\\Test\\Pm", u"devtest_stream.dll", u"TST", 4, PMCLASS_GENERIC_DEVICE);
    DevTestControl plain;  // TST3: is not power-managed
    // A separate control object keeps the calls to TST3 apart from those to TST4, which the
    // Activate helper records in ctl.
    HANDLE d3 = ActivateDeviceEx(kKey, nullptr, 0, &plain);
    HANDLE d4 = Activate(u"Drivers\\Test\\Pm");
    ASSERT_TRUE(d3 && d4);
    HANDLE q = Queue(nullptr, true, 8, 64);
    HANDLE reg = RequestPowerNotifications(q, PBT_TRANSITION | PBT_RESUME);
    ASSERT_NE(reg, nullptr);
    std::vector<std::string> bus;
    // The hook holds a reference to the local vector, so it has to be cleared before the test
    // returns.
    ce::devices::SetBusPowerHook([&](bool s) { bus.push_back(s ? "suspend" : "resume"); });
    // Activation has already recorded calls. Clearing both logs makes the indexes below start at
    // the suspend itself.
    plain.Clear();
    ctl.Clear();

    ce::devices::SuspendSystem();
    EXPECT_TRUE(ce::devices::IsSystemSuspended());
    EXPECT_EQ(plain.Names(), std::vector<std::string>{"PowerDown"});
    auto calls = ctl.Calls();
    // The order matters: the device is opened, asked for its capabilities, set to D3 and closed
    // again, and PowerDown comes last. A driver could not handle the power request after it was
    // powered down.
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[0].fn + " " + calls[0].text, "Open 0 0");
    EXPECT_EQ(calls[1].code, static_cast<DWORD>(IOCTL_POWER_CAPABILITIES));
    EXPECT_EQ(calls[1].outLen, 48u);
    EXPECT_EQ(calls[2].code, static_cast<DWORD>(IOCTL_POWER_SET));
    EXPECT_EQ(calls[2].text, "3");  // D3, the first byte of the output buffer
    EXPECT_EQ(calls[3].fn, "PreClose");
    EXPECT_EQ(calls[6].fn, "PowerDown");
    EXPECT_EQ(bus, std::vector<std::string>{"suspend"});
    WCHAR name[16];
    DWORD flags = 0;
    ASSERT_EQ(GetSystemPowerState(name, 16, &flags), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(std::u16string(name), u"suspend");
    EXPECT_EQ(flags, POWER_STATE_SUSPEND);

    plain.Clear();
    ctl.Clear();
    ce::devices::ResumeSystem();
    EXPECT_EQ(bus, (std::vector<std::string>{"suspend", "resume"}));
    EXPECT_EQ(plain.Names(), std::vector<std::string>{"PowerUp"});
    calls = ctl.Calls();
    // On resume the order is reversed: PowerUp comes first, and the request for D0 follows.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].fn, "PowerUp");
    EXPECT_EQ(calls[2].code, static_cast<DWORD>(IOCTL_POWER_SET));  // capabilities are asked once
    EXPECT_EQ(calls[2].text, "0");

    // POWER_BROADCAST records, byte by byte.
    std::vector<BYTE> suspendRec = LE32({PBT_TRANSITION, POWER_STATE_SUSPEND, 16});
    auto nameBytes = Utf16Bytes(u"suspend");
    suspendRec.insert(suspendRec.end(), nameBytes.begin(), nameBytes.end());
    EXPECT_EQ(ReadOne(q), suspendRec);
    // A resume record carries no state name: its length is 0, and four zero bytes stand where the
    // name would begin, 16 bytes in all.
    EXPECT_EQ(ReadOne(q), LE32({PBT_RESUME, 0, 0, 0}));
    // "on" with its terminator takes 3 * 2 = 6 bytes.
    std::vector<BYTE> onRec = LE32({PBT_TRANSITION, POWER_STATE_ON, 6});
    nameBytes = Utf16Bytes(u"on");
    onRec.insert(onRec.end(), nameBytes.begin(), nameBytes.end());
    EXPECT_EQ(ReadOne(q), onRec);
    EXPECT_TRUE(ReadOne(q).empty());

    EXPECT_EQ(StopPowerNotifications(reg), static_cast<DWORD>(ERROR_SUCCESS));
    // From here on the local vector is no longer referenced. The second suspend and resume then
    // show that a stopped request puts nothing in the queue.
    ce::devices::SetBusPowerHook({});
    ce::devices::SuspendSystem();
    ce::devices::ResumeSystem();
    EXPECT_TRUE(ReadOne(q).empty());
    CloseMsgQueue(q);
    DeactivateDevice(d4);
    DeactivateDevice(d3);
}

TEST_F(DevicesPower, SystemPowerStateByNameAndFlags) {
    HANDLE q = Queue(nullptr, true, 8, 64);
    HANDLE reg = RequestPowerNotifications(q, PBT_RESUME);  // transitions not asked for
    // The name is matched without regard to case and is read back in lower case.
    ASSERT_EQ(SetSystemPowerState(u"Unattended", 0, 0), static_cast<DWORD>(ERROR_SUCCESS));
    WCHAR name[16];
    DWORD flags = 0;
    ASSERT_EQ(GetSystemPowerState(name, 16, &flags), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(std::u16string(name), u"unattended");
    EXPECT_EQ(flags, POWER_STATE_UNATTENDED);
    // "unattended" needs 11 characters with its terminator, so 5 are too few.
    EXPECT_EQ(GetSystemPowerState(name, 5, &flags), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // With a null name the state is chosen by the flags.
    EXPECT_EQ(SetSystemPowerState(nullptr, POWER_STATE_ON, POWER_FORCE), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(GetSystemPowerState(name, 16, &flags), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(std::u16string(name), u"on");
    EXPECT_EQ(SetSystemPowerState(u"nosuchstate", 0, 0), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Two state changes succeeded above, but this request asked for resume messages only.
    EXPECT_TRUE(ReadOne(q).empty());
    StopPowerNotifications(reg);
    CloseMsgQueue(q);
}

class DevicesNotify : public DevicesTest {};

TEST_F(DevicesNotify, ExistingDevicesAnnouncedThenArrivalsAndRemovals) {
    const GUID kNet = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    HANDLE dev = Activate();
    // Announced before either request exists, so it reaches only a request that asks for the
    // devices already present.
    ce::devices::AnnounceDevice(kNet, u"ZQUlvoUSBNDIS1", true);
    HANDLE q = Queue(nullptr, true, 16, 64);
    // A null class matches devices of every class, and TRUE queues those already present at once.
    HANDLE all = RequestDeviceNotifications(nullptr, q, TRUE);
    ASSERT_NE(all, nullptr);
    HANDLE qNet = Queue(nullptr, true, 16, 64);
    HANDLE net = RequestDeviceNotifications(&kNet, qNet, FALSE);
    ASSERT_NE(net, nullptr);

    // DEVDETAIL: class, reserved, attached, name bytes, name.
    std::vector<BYTE> rec = {0x98, 0xba, 0xa6, 0xf8, 0x7a, 0x08, 0xac, 0x43,
                             0xa9, 0xd8, 0xb7, 0xf1, 0x3c, 0x5b, 0xae, 0x31};
    // The name length is (5 + 1) * 2 = 12 bytes. The whole record is 16 + 12 + 12 = 40 bytes.
    auto tail = LE32({0, 1, 12});
    rec.insert(rec.end(), tail.begin(), tail.end());
    auto nm = Utf16Bytes(u"TST3:");
    rec.insert(rec.end(), nm.begin(), nm.end());
    EXPECT_EQ(ReadOne(q), rec);
    auto adapter = ReadOne(q);
    // The header takes 16 + 3 * 4 = 28 bytes, and the 14-character name with its terminator takes
    // 30.
    ASSERT_EQ(adapter.size(), 28u + 30u);
    // The GUID's first field is stored low byte first, so 0x12345678 begins with 0x78.
    EXPECT_EQ(adapter[0], 0x78);
    EXPECT_TRUE(ReadOne(q).empty());
    EXPECT_TRUE(ReadOne(qNet).empty());  // fAll FALSE: nothing announced at once

    // A removal; a name longer than the queue's messages allow is cut.
    ASSERT_TRUE(DeactivateDevice(dev));
    // The attached field follows the 16-byte class and the 4-byte reserved field. Its low byte is
    // the one at offset 20.
    rec[20] = 0;  // fAttached FALSE
    EXPECT_EQ(ReadOne(q), rec);
    ce::devices::AnnounceDevice(kNet, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ", true);
    auto cut = ReadOne(q);
    // The queue's limit of 64 bytes less the 28-byte header leaves 36 for the name, or 18
    // characters. The last of them is the terminator at offset 62, and the 17th letter, Q, is at
    // 60.
    ASSERT_EQ(cut.size(), 64u);
    EXPECT_EQ(cut[24], 36);  // 17 characters and the terminator
    EXPECT_EQ(cut[62], 0);
    EXPECT_EQ(cut[60], 'Q');
    // The removal of TST3 did not reach this queue, as its class differs: the first record read is
    // the 64-byte one for the network class.
    EXPECT_EQ(ReadOne(qNet).size(), 64u);

    EXPECT_TRUE(StopDeviceNotifications(all));
    ce::devices::AnnounceDevice(kNet, u"ZQUlvoUSBNDIS1", false);
    EXPECT_TRUE(ReadOne(q).empty());
    // The network request is still active and gets the removal: 28 + 30 = 58 bytes.
    EXPECT_EQ(ReadOne(qNet).size(), 58u);
    StopDeviceNotifications(net);
    CloseMsgQueue(q);
    CloseMsgQueue(qNet);
}

}  // namespace

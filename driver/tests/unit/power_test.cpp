// Selective suspend: the activity thread's table without threads, the stack
// calls, the resume wait, the idle check, and the activity thread on virtual
// time against the simulated module.
#include <cstring>
#include <string>

#include "data_fixture.h"
#include "serial_port.h"

namespace wanbridge_test {
namespace {

using namespace wanbridge;
using kit::sim::EthernetFrame;
using kit::sim::Fault;

// Calls DecideActivityStep directly, so each row fixes one decision: wake reason, D-state and the
// resume and suspend events in, one step out. The idle timeout branches on the D-state: D0
// suspends through the idle check, D2 and D3 only mark the port, D1 and D4 do nothing.
TEST(ActivityTable, Steps) {
    using W = ActivityWake;
    using S = ActivityStep;
    struct Case {
        bool suspended;
        W wake;
        DWORD dx;
        bool resumeSet, suspendSet;
        S step;
    };
    // The pairs that differ in one input show the rule. A suspend in D0 with a resume also set
    // gives SuspendWhenIdle, while the same wake without the resume, or in D2 with it, gives
    // AcceptSuspend. When suspended, a resume wake counts only while the suspend event is still
    // set; with it clear the port is AlreadyResumed.
    const Case cases[] = {
        {false, W::Close, 0, false, false, S::End},
        {true, W::Close, 2, true, true, S::End},
        {false, W::Activity, 0, false, false, S::Rewait},
        {false, W::Timeout, 0, false, false, S::IdleSuspend},
        {false, W::Timeout, 1, false, false, S::Nothing},
        {false, W::Timeout, 2, false, false, S::MarkSuspendedD2},
        {false, W::Timeout, 3, false, false, S::MarkSuspendedD3},
        {false, W::Timeout, 4, false, false, S::Nothing},
        {false, W::Suspend, 0, true, true, S::SuspendWhenIdle},
        {false, W::Suspend, 0, false, true, S::AcceptSuspend},
        {false, W::Suspend, 2, true, true, S::AcceptSuspend},
        {false, W::Suspend, 3, false, true, S::AcceptSuspend},
        {false, W::Other, 0, false, false, S::Rewait},
        {true, W::Resume, 0, true, true, S::ResumeInterface},
        {true, W::Resume, 2, true, false, S::AlreadyResumed},
        {true, W::RemoteWakeup, 0, false, true, S::Rewait},
        {true, W::Other, 0, false, true, S::Rewait},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DecideActivityStep(c.suspended, c.wake, c.dx, c.resumeSet, c.suspendSet), c.step)
            << c.suspended << " " << int(c.wake) << " D" << c.dx;
}

// The first two rows are the ones that ask: the unattended flag alone or the name alone is enough.
// Each later row breaks one condition: platform on, state not read, saving in D2 off, a D-state
// other than 2, or a request already made.
TEST(ActivityTable, FullPowerRequest) {
    struct Case {
        DWORD dx, saveInD2;
        bool read;
        DWORD flags;
        const char16_t *name;
        bool requested, want;
    };
    const Case cases[] = {
        {2, 1, true, POWER_STATE_UNATTENDED, u"x", false, true},
        {2, 1, true, 0, u"Unattended", false, true},
        {2, 1, true, POWER_STATE_ON, u"on", false, false},
        {2, 1, false, POWER_STATE_UNATTENDED, u"unattended", false, false},
        {2, 0, true, POWER_STATE_UNATTENDED, u"unattended", false, false},
        {0, 1, true, POWER_STATE_UNATTENDED, u"unattended", false, false},
        {3, 1, true, POWER_STATE_UNATTENDED, u"unattended", false, false},
        {2, 1, true, POWER_STATE_UNATTENDED, u"unattended", true, false},  // once per wake
    };
    for (const Case &c : cases)
        EXPECT_EQ(WantsFullPowerRequest(c.dx, c.saveInD2, c.read, c.flags, c.name, c.requested), c.want)
            << c.dx << " " << c.flags;
}

class PowerTest : public DataTest {
protected:
    // Finds an interface by its bInterfaceNumber, which need not equal its index in the array. The
    // result points into the stack's active configuration and is not owned by the caller.
    LPCUSB_INTERFACE Interface(uint8_t n) {
        LPCUSB_CONFIGURATION cfg = st_->funcs->lpGetDeviceInfo(st_->device)->lpActiveConfig;
        for (DWORD i = 0; i < cfg->dwNumInterfaces; ++i)
            if (cfg->lpInterfaces[i].Descriptor.bInterfaceNumber == n) return &cfg->lpInterfaces[i];
        // A null result is also what the tests use for "no alternate interface", so a number the
        // device lacks would turn a switch test into a test without an alternate.
        return nullptr;
    }
    std::vector<kit::sim::PowerCall> Calls() { return dev_->PowerCalls(); }
    // The network channel with the test adapter, its IN thread, the activity thread.
    ModemChannel *Running(DWORD idleMs = 3000) {
        // The idle time is in milliseconds. Tests that use 3000 sleep 3500 to be past the first
        // idle suspend.
        PowerOn(idleMs);
        ModemChannel *c = AddChannel(8, u"PDP");
        BindAdapterContext(adapter_.get());
        StartIn(c);
        StartActivity();
        return c;
    }
};

// The first argument permits the call, the second chooses suspend or resume, the third optionally
// receives the state asked for. The first failed stack call moves the driver to the alternate
// interface; after that, or after a success, the number stays until gInterfaceSwitch is set again.
TEST_F(PowerTest, ZEQUSBPowerControlResultsAndTheInterfaceSwitchedOnce) {
    // 7 is neither 0 nor 1, so a state that was left alone can be told from one that was written.
    DWORD state = 7;
    EXPECT_FALSE(ZEQUSBPowerControl(FALSE, TRUE, &state));
    EXPECT_EQ(state, 7u);
    EXPECT_EQ(Logged(u"+ZEQUSBPowerControl (0,1)"), 1u);
    EXPECT_EQ(Logged(u"-ZEQUSBPowerControl (0,1)"), 1u);
    EXPECT_TRUE(Calls().empty());

    // The suspend goes to interface 3 and fails, and the number then becomes 8. The same call does
    // not try again on 8: it returns FALSE, and the next call uses the new number.
    gModem.bSuspendInterfaceNumber = 3;
    gModem.pAlternateInterface = Interface(8);
    dev_->AddFault(Fault::FailSuspendOn(3));
    EXPECT_FALSE(ZEQUSBPowerControl(TRUE, TRUE, &state));
    EXPECT_EQ(state, 1u);  // set whatever the result
    EXPECT_EQ(gModem.bSuspendInterfaceNumber, 8);
    EXPECT_EQ(Logged(u"SuspendDevice: Switch from oldInterfaceNumber = 3 to newInterfaceNumber = 8"), 1u);
    // The failure line names 8 although the stack call went to 3, because the number is switched
    // before the line is written.
    EXPECT_EQ(Logged(u"ZEQUSBPowerControl failed to Set bSuspend = 1 at bInterfaceNumber = 8"), 1u);
    // A second failure does not switch back.
    gModem.pAlternateInterface = Interface(3);
    // The failing call is now a resume and the alternate is 3, yet the number stays 8: the one
    // switch was spent on the failed suspend, whichever direction fails next.
    dev_->AddFault(Fault::FailResumeOn(8));
    state = 7;
    EXPECT_FALSE(ZEQUSBPowerControl(TRUE, FALSE, &state));
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(gModem.bSuspendInterfaceNumber, 8);
    EXPECT_EQ(Logged(u"Switch from"), 1u);
    EXPECT_TRUE(ZEQUSBPowerControl(TRUE, TRUE, nullptr));
    EXPECT_TRUE(ZEQUSBPowerControl(TRUE, FALSE, nullptr));
    EXPECT_EQ(Logged(u"SupendDevice returns OK, on Interface Number = 8"), 1u);
    EXPECT_EQ(Logged(u"ResumeDevice returns OK, on Interface Number = 8"), 1u);
    // Each entry is suspend or resume, interface number and success. The refused first call leaves
    // no entry, and each fault fails a single call, so the last two calls on 8 succeed.
    const std::vector<std::tuple<bool, int, bool>> expected = {
        {true, 3, false}, {false, 8, false}, {true, 8, true}, {false, 8, true}};
    std::vector<std::tuple<bool, int, bool>> got;
    for (auto &c : Calls()) got.emplace_back(c.suspend, c.interfaceNumber, c.ok);
    EXPECT_EQ(got, expected);

    // After an attach, with no alternate interface, a failure keeps the number.
    gInterfaceSwitch = 1;
    // The switch is armed but has nowhere to go. It still runs and logs a change from 8 to 8.
    gModem.pAlternateInterface = nullptr;
    dev_->AddFault(Fault::FailSuspend());
    EXPECT_FALSE(ZEQUSBPowerControl(TRUE, TRUE, nullptr));
    EXPECT_EQ(gModem.bSuspendInterfaceNumber, 8);
    EXPECT_EQ(Logged(u"SuspendDevice: Switch from oldInterfaceNumber = 8 to newInterfaceNumber = 8"), 1u);
    // A success first: a later failure switches nothing.
    gInterfaceSwitch = 1;
    gModem.pAlternateInterface = Interface(3);
    // The success spends the armed switch, so the failure below keeps 8 even though interface 3 is
    // on offer.
    EXPECT_TRUE(ZEQUSBPowerControl(TRUE, FALSE, nullptr));
    dev_->AddFault(Fault::FailSuspend());
    EXPECT_FALSE(ZEQUSBPowerControl(TRUE, TRUE, nullptr));
    EXPECT_EQ(gModem.bSuspendInterfaceNumber, 8);
}

// With the two entries absent from the function table, both directions return FALSE with a log
// line of their own instead of calling through null. The state is still written: 0 after the
// resume.
TEST_F(PowerTest, ZEQUSBPowerControlWithoutTheStacksPowerCalls) {
    spy_.withPower = false;
    spy_.Install(st_->funcs);
    DWORD state = 7;
    EXPECT_FALSE(ZEQUSBPowerControl(TRUE, TRUE, &state));
    EXPECT_FALSE(ZEQUSBPowerControl(TRUE, FALSE, &state));
    EXPECT_EQ(Logged(u"gModem.lpUSBDIFuncs->lpSuspendDevice is NULL"), 1u);
    EXPECT_EQ(Logged(u"gModem.lpUSBDIFuncs->lpResumeDevice is NULL"), 1u);
    EXPECT_EQ(state, 0u);
}

// No activity thread is started here, so nobody carries out a resume and a suspended port stays
// suspended for the whole wait. On virtual time the elapsed milliseconds can be compared exactly.
TEST_F(PowerTest, EnsurePortResumedTable) {
    struct Case {
        const char *what;
        DWORD idle;
        bool suspended, closed;
        DWORD timeout;
        BOOL result;
        size_t stillLines;
        DWORD elapsed;
        const char16_t *timeoutLine;
    };
    // The wait goes in steps of 100 ms: 1000 ms give 10 "still suspended" lines and then the
    // timeout line. A timeout of 50 holds no whole step, so the call fails at once even on an
    // awake port. An idle time of 0 returns TRUE without looking at the suspend event, and a
    // removed module returns FALSE without a timeout line.
    const Case cases[] = {
        {"selective suspend off", 0, true, false, 1000, TRUE, 0, 0, nullptr},
        {"module gone", 3000, false, true, 1000, FALSE, 0, 0, nullptr},
        {"awake", 3000, false, false, 1000, TRUE, 0, 0, nullptr},
        {"stays suspended", 3000, true, false, 1000, FALSE, 10, 1000, u"EnsurePortResumed timeout (= 1000)"},
        {"below 100 ms while awake", 3000, false, false, 50, FALSE, 0, 0, u"EnsurePortResumed timeout (= 50)"},
    };
    for (const Case &c : cases) {
        // The line counts below are per row, so the log must start empty.
        log_->Clear();
        PowerOn(c.idle);
        if (c.suspended) SetEvent(hUSBSuspendEvent);
        if (c.closed) SetEvent(hDeviceCloseEvent);
        const DWORD t0 = GetTickCount();
        EXPECT_EQ(EnsurePortResumed(c.timeout), c.result) << c.what;
        EXPECT_EQ(GetTickCount() - t0, c.elapsed) << c.what;
        EXPECT_EQ(Logged(u"EnsurePortResumed: USB port still suspended"), c.stillLines) << c.what;
        if (c.timeoutLine) {
            EXPECT_EQ(Logged(c.timeoutLine), 1u) << c.what;
        }
        // Leaves the shared events reset for the next row. The awake row, for one, needs
        // hUSBSuspendEvent clear to return after 0 ms.
        ResetEvent(hUSBSuspendEvent);
        ResetEvent(hDeviceCloseEvent);
        ResetEvent(hUSBResumeEvent);
    }
}

// Makes the device busy through one source at a time and checks that this source alone is
// reported. No QMI thread runs: the test creates the channel's events and ring itself and
// therefore releases them at the end.
TEST_F(PowerTest, HWIsDeviceBusyTable) {
    QmiChannel &q = gModem.qmi;
    gModem.bQmiChannelEnabled = 1;
    q.hResponseAvailableEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    q.hTransferEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(q.requestRing.Initialize(4096, 1));
    ModemChannel *c = AddChannel(8, u"PDP");
    BindAdapterContext(adapter_.get());
    // "on" makes one source busy and "off" must undo it completely, because the device has to read
    // as idle again before the next row.
    struct Case {
        const char *what;
        std::function<void()> on, off;
        const char16_t *line;
    };
    BYTE one = 1;
    const Case cases[] = {
        {"QMI response available", [&] { SetEvent(q.hResponseAvailableEvent); },
         [&] { ResetEvent(q.hResponseAvailableEvent); }, u"QMI channel receiving busy at 0."},
        {"QMI control transfer", [&] { SetEvent(q.hTransferEvent); }, [&] { ResetEvent(q.hTransferEvent); },
         u"QMI channel receiving busy at 1."},
        {"QMI request waiting", [&] { q.requestRing.Write(&one, 1); }, [&] { q.requestRing.Reset(); },
         u"QMI channel sending busy."},
        {"bulk IN transfer event", [&] { SetEvent(c->m_hBulkInPipeDataEvent); },
         [&] { ResetEvent(c->m_hBulkInPipeDataEvent); }, u"channel 8 busy (bulk IN transfer)"},
        {"interrupt transfer event", [&] { SetEvent(c->hInterruptPipeDataEvent); },
         [&] { ResetEvent(c->hInterruptPipeDataEvent); }, u"channel 8 busy (interrupt transfer)"},
        {"packets in the adapter's send queue", [&] { adapter_->Queue(EthernetFrame(60, 1)); },
         [&] {
             // No OUT thread runs to take the packet, so the row empties the queue itself. Queue
             // and event change together under the adapter's lock, so that they agree.
             std::lock_guard lk(adapter_->m);
             adapter_->queue.clear();
             ResetEvent(adapter_->queueEvent);
         },
         u"channel 8 busy (send queue)"},
    };
    // The idle baseline: without it, a source that is busy from the start would make the rows pass
    // for the wrong reason.
    EXPECT_FALSE(HWIsDeviceBusy(&gModem));
    for (const Case &k : cases) {
        log_->Clear();
        k.on();
        EXPECT_TRUE(HWIsDeviceBusy(&gModem)) << k.what;
        EXPECT_EQ(Logged(k.line), 1u) << k.what;
        k.off();
        EXPECT_FALSE(HWIsDeviceBusy(&gModem)) << k.what;
    }
    // The queue of an unbound adapter (the miniport's halt) does not count.
    adapter_->Queue(EthernetFrame(60, 1));
    BindAdapterContext(nullptr);
    EXPECT_FALSE(HWIsDeviceBusy(&gModem));
    q.requestRing.Destroy();
    CloseAndClear(&q.hResponseAvailableEvent);
    CloseAndClear(&q.hTransferEvent);
    gModem.bQmiChannelEnabled = 0;
}

// The idle check as the activity thread makes it: under csPower.
DWORD BusyCheckUnderPower(LPVOID) {
    EnterCriticalSection(&csPower);
    const BOOL busy = HWIsDeviceBusy(&gModem);
    LeaveCriticalSection(&csPower);
    // The answer leaves as the thread's exit code, which the test reads with GetExitCodeThread.
    return busy;
}

TEST_F(PowerTest, TheBusyCheckReadsTheSendQueueWithoutTheSendLock) {
    AddChannel(8, u"PDP");
    BindAdapterContext(adapter_.get());
    adapter_->Queue(EthernetFrame(60, 1));
    // A send in flight holds the send lock for its whole transfer.
    EnterCriticalSection(&csAdapterTx);
    // The check needs a thread of its own. A critical section lets its owner enter again, so on
    // this thread a wrong use of the send lock would go unnoticed.
    HANDLE check = CreateThread(nullptr, 0, BusyCheckUnderPower, nullptr, 0, nullptr);
    // The result is kept and judged only after the lock is released. A check that did block can
    // then finish, and a failed assertion does not leave the test holding csAdapterTx.
    const DWORD waited = WaitForSingleObject(check, 2000);
    LeaveCriticalSection(&csAdapterTx);
    ASSERT_EQ(WaitForSingleObject(check, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the check waited for the send lock";
    DWORD busy = 0;
    GetExitCodeThread(check, &busy);
    // Not blocking is not enough: the check must also have seen the queued packet and not skipped
    // the queue because the lock was taken.
    EXPECT_EQ(busy, DWORD(TRUE));
    CloseHandle(check);
}

// Holds the network OUT thread where it found packets waiting, before it
// resumes the port, until the gate opens or the module goes.
HANDLE g_sendGate, g_sendHeld;
void HoldTheSendBeforeItsResume(DataPathPoint point, ModemChannel *) {
    if (point != DataPathPoint::SendResume) return;
    // Both events are manual-reset. Once the gate is open, later sends pass straight through, and
    // g_sendHeld stays set after the first one.
    SetEvent(g_sendHeld);
    HANDLE w[2] = {g_sendGate, hDeviceCloseEvent};
    WaitForMultipleObjects(2, w, FALSE, INFINITE);
}

class SendHeldTest : public PowerTest {
protected:
    void SetUp() override {
        PowerTest::SetUp();
        // The events are created before a test installs the hook, since the OUT thread uses them
        // as soon as it finds a packet.
        g_sendGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_sendHeld = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        // The removal lets a held thread go (a deadlocked pair too: the
        // held thread then finds the module gone and does not resume).
        Remove();
        // Closed only after the removal, because until then a held thread may still be waiting on
        // the gate.
        CloseHandle(g_sendGate);
        CloseHandle(g_sendHeld);
        PowerTest::TearDown();
    }
};

// The two threads would deadlock if the idle check held csPower while waiting for the send thread,
// and that thread needed csPower for its resume. Holding the send at exactly this point makes the
// overlap certain and not a matter of timing.
TEST_F(SendHeldTest, TheIdleCheckAndASendAboutToResumeThePortDoNotWaitForEachOther) {
    PowerOn(3000);
    ModemChannel *c = AddChannel(8, u"PDP");
    BindAdapterContext(adapter_.get());
    // Set before the OUT thread starts, so that even its first send stops at the hook.
    gDataPathTestHook = HoldTheSendBeforeItsResume;
    StartOut(c, true);
    StartActivity();
    const Bytes f = EthernetFrame(100, 2);
    adapter_->Queue(f);
    ASSERT_EQ(WaitForSingleObject(g_sendHeld, 1000), WAIT_OBJECT_0);
    // The idle time runs out while the send thread is held: the check ends
    // (the packet waits: busy) and leaves csPower.
    ASSERT_TRUE(WaitFor([&] { return Logged(u"HWIsDeviceBusy: channel 8 busy (send queue)") >= 1; }, 10000))
        << "the idle check waits for the send thread";
    // The gate opens only after the busy line was seen, which shows that the check finished while
    // the send was still held.
    SetEvent(g_sendGate);
    ASSERT_TRUE(WaitFor([&] { return adapter_->Completed() >= 1; }, 5000)) << "the send waits for the idle check";
    std::lock_guard lk(adapter_->m);
    EXPECT_EQ(adapter_->completed[0], std::make_pair(f, TRUE));
}

TEST_F(PowerTest, TheFirstPacketAfterAnIdleSuspendResumesThePortAndGoesOut) {
    // Both lock paths in one run (a ThreadSanitizer build checks their
    // order): the idle check under csPower reading the send queue, then a
    // send that resumes the port and takes the send lock.
    PowerOn(3000);
    ModemChannel *c = AddChannel(8, u"PDP");
    BindAdapterContext(adapter_.get());
    StartOut(c, true);
    StartActivity();
    Sleep(3500);
    ASSERT_EQ(spy_.suspendCalls.load(), 1);
    ASSERT_TRUE(dev_->Suspended());
    const Bytes f = EthernetFrame(100, 3);
    adapter_->Queue(f);
    ASSERT_TRUE(WaitFor([&] { return adapter_->Completed() >= 1; }, 5000));
    // One resume for one packet: the send itself wakes the port, with no EnsurePortResumed call
    // from the test.
    EXPECT_EQ(spy_.resumeCalls.load(), 1);
    ASSERT_TRUE(WaitFor([&] { return net_->ReceivedCount() >= 1; }, 5000));
    EXPECT_EQ(net_->Received(), std::vector<Bytes>{f});
    std::lock_guard lk(adapter_->m);
    EXPECT_EQ(adapter_->completed[0], std::make_pair(f, TRUE));
}

// HWIsDeviceBusy counts hTransferEvent as activity, so an event left set by a failed transfer
// would keep the port from being suspended when idle.
TEST_F(PowerTest, AFailedQmiTransferDoesNotLeaveTheChannelBusy) {
    ASSERT_TRUE(InitializeQMIChannel(8));
    gModem.bQmiChannelEnabled = 1;
    SetEvent(hDriverActiveEvent);
    // 0x21 with request 0x00 is SEND_ENCAPSULATED_COMMAND, the control transfer that carries a QMI
    // request. The stall makes the send fail before any answer can come.
    dev_->AddFault(Fault::FailRequest(0x21, 0x00, USB_STALL_ERROR));
    // The length field leaves out the first byte, so a length of 11 means 12 bytes in the ring.
    const Bytes request = {1, 0x0B, 0, 0, 0, 0, 0, 1, 0x22, 0, 0, 0};  // CTL get client id, length 11
    ASSERT_TRUE(gModem.qmi.requestRing.Write(request.data(), DWORD(request.size())));
    ASSERT_TRUE(WaitFor([&] { return Logged(u"QMIThread: Transfer status error") >= 1; }));
    // The log line can appear before the thread has cleaned up after the error. The pause lets it
    // get past that point before the event is read.
    Sleep(50);
    EXPECT_FALSE(IsSet(gModem.qmi.hTransferEvent));
    EXPECT_FALSE(IsQmiChannelBusy());
}

// ---- the activity thread on virtual time -----------------------------------------------------

TEST_F(PowerTest, NeverSuspendsWhileTrafficFlowsAndSuspendsOnceWhenIdle) {
    ModemChannel *c = Running(3000);
    // Twenty reports one second apart cover 20 s, far more than the idle time of 3 s. No suspend
    // may follow, because each report starts the idle time anew.
    for (int i = 0; i < 20; ++i) {
        ReportActivity();
        Sleep(1000);
    }
    EXPECT_EQ(spy_.suspendCalls.load(), 0);
    Sleep(3500);
    EXPECT_EQ(spy_.suspendCalls.load(), 1);
    EXPECT_TRUE(dev_->Suspended());
    EXPECT_TRUE(IsSet(hUSBSuspendEvent));
    // Several more idle times pass while the port is asleep. They must lead neither to a second
    // suspend nor to a resume.
    Sleep(20000);
    EXPECT_EQ(spy_.suspendCalls.load(), 1);
    EXPECT_EQ(spy_.resumeCalls.load(), 0);
    // The suspend pulsed hDeviceResumedEvent: the IN thread gave up its transfer.
    EXPECT_EQ(Logged(u": Read Abort***, wait result = 2"), 1u);
    (void)c;
}

TEST_F(PowerTest, ASuspendedPortResumesWithinASecondOnDemandAndDataFlows) {
    Running(3000);
    Sleep(3500);
    ASSERT_TRUE(dev_->Suspended());
    const DWORD t0 = GetTickCount();
    // The same call on a suspended port runs into its timeout in EnsurePortResumedTable. Here the
    // activity thread is running and carries out the resume, so the call returns TRUE before the
    // second is up.
    EXPECT_TRUE(EnsurePortResumed(1000));
    EXPECT_LT(GetTickCount() - t0, 1000u);
    EXPECT_EQ(spy_.resumeCalls.load(), 1);
    EXPECT_FALSE(dev_->Suspended());
    const Bytes f = EthernetFrame(200, 3);
    pers_->SendData(8, f);
    ASSERT_TRUE(WaitFor([&] { return adapter_->Indicated() >= 1; }, 5000));
}

TEST_F(PowerTest, TheModuleWakesTheBusWithRemoteWakeup) {
    Running(3000);
    // Enabled before the idle time runs out, so that the device already has it when it is
    // suspended.
    dev_->SetRemoteWakeup(true);
    Sleep(3500);
    ASSERT_TRUE(dev_->Suspended());
    const Bytes f = EthernetFrame(200, 3);
    const DWORD t0 = GetTickCount();
    pers_->SendData(8, f);
    ASSERT_TRUE(WaitFor([&] { return adapter_->Indicated() >= 1; }, 5000));
    EXPECT_LT(GetTickCount() - t0, 1000u);
    // The wakeup comes from the device, but the driver still makes one resume call of its own and
    // clears its suspend event.
    EXPECT_EQ(spy_.resumeCalls.load(), 1);
    EXPECT_FALSE(IsSet(hUSBSuspendEvent));
}

TEST_F(PowerTest, ALateSuspendNotificationLeavesThePortAsleep) {
    // The notification comes 200 ms after the suspend call: the port is
    // marked inactive before the driver knows that notifications come.
    dev_->SetPowerNotify(kit::sim::PowerNotify::Later, 200);
    Running(3000);
    Sleep(3500);
    ASSERT_EQ(spy_.suspendCalls.load(), 1);
    // The idle suspend comes at about 3000 ms and its notification at about 3200, before this wait
    // begins. If the late notification were taken for a remote wakeup, the port would resume and
    // suspend again and again during these 30 s.
    Sleep(30000);
    EXPECT_FALSE(IsSet(hPortRemoteWakeup));
    EXPECT_EQ(spy_.suspendCalls.load(), 1);
    EXPECT_EQ(spy_.resumeCalls.load(), 0);
    EXPECT_LE(Logged(u"ActivityThread Unblock because"), 1u);
}

TEST_F(PowerTest, IdleInD3MarksThePortSuspendedWithoutAStackCall) {
    // Set before the thread starts, so its first idle timeout already finds D3 and takes the
    // MarkSuspendedD3 step of the table.
    gDevicePwrState = 3;
    Running(3000);
    Sleep(5000);
    EXPECT_EQ(spy_.suspendCalls.load(), 0);
    EXPECT_TRUE(IsSet(hUSBSuspendEvent));
    EXPECT_TRUE(Calls().empty());
}

TEST_F(PowerTest, RemovalWhileSuspendedEndsTheActivityThreadThroughItsWait) {
    Running(3000);
    Sleep(3500);
    ASSERT_TRUE(dev_->Suspended());
    Remove();
    // No such line means the thread left its wait because of the removal, and the removal did not
    // have to give up on it.
    EXPECT_EQ(Logged(u"hActivityThread exit timeout"), 0u);
    // The power operations after the removal touch nothing (their lock
    // outlives the module).
    ReportActivity();
    SetDeviceStateActive(FALSE);
    SetDeviceStateInActive(TRUE);
    const DWORD t0 = GetTickCount();
    // Returns in the same tick despite the 1000 ms allowed: the idle time is 0 after the removal,
    // the case in which the call does not wait.
    EnsurePortResumed(1000);
    EXPECT_EQ(GetTickCount(), t0);
    EXPECT_EQ(gdwIdleTimeout, 0u);
}

TEST_F(PowerTest, WaitingForABusyDeviceToSuspendPausesAndGivesWayToRemoval) {
    ModemChannel *c = AddChannel(8, u"PDP");
    PowerOn(3000);
    StartActivity();
    SetEvent(c->m_hBulkInPipeDataEvent);  // busy for good
    Sleep(100);
    // A resume is pending when the suspend event arrives.
    SetDeviceStateActive(FALSE);
    // With both events set in D0 the thread takes the SuspendWhenIdle step. It keeps asking
    // whether the device is idle, which the bulk IN event prevents here.
    SetDeviceStateInActive(FALSE);
    Sleep(2000);
    const size_t checks = Logged(u"channel 8 busy (bulk IN transfer)");
    // 10 to 25 checks in 2000 ms mean one every 80 to 200 ms. More would be a loop without a
    // pause, and fewer would react slowly once the device is idle.
    EXPECT_GE(checks, 10u);
    EXPECT_LE(checks, 25u);
    EXPECT_EQ(spy_.suspendCalls.load(), 0);
    const DWORD t0 = GetTickCount();
    Remove();
    EXPECT_LT(GetTickCount() - t0, 1000u);
}

// 99 is no D-state, so a notice that never came cannot pass for a recorded D2.
DWORD g_stateAtSuspendNotice = 99;
BOOL RecordStateAtSuspend(LPVOID p, DWORD code, LPDWORD *a, LPDWORD *b, LPDWORD *c, LPDWORD *d) {
    if (code == USB_SUSPENDED_DEVICE) g_stateAtSuspendNotice = gDevicePwrState;
    // The notice still goes on to the driver's own handler, so the recording does not change how
    // the suspend proceeds.
    return USBDeviceNotifications(p, code, a, b, c, d);
}

// The activity thread chooses its step by gDevicePwrState. If the suspend arrived while the state
// was still 0, a pending resume would send it to SuspendWhenIdle instead of AcceptSuspend, so the
// state has to be written first.
TEST_F(PowerTest, TheSerialPortsD2RequestSetsTheStateBeforeItSuspends) {
    {
        std::lock_guard lk(st_->m);
        st_->forwardPower = RecordStateAtSuspend;
    }
    PowerOn(3000);
    gOpenedPortCnt = 2;  // the power manager's handle and another
    gQmiFilteringSupport = 0;
    g_stateAtSuspendNotice = 99;
    // The requested state is a four-byte little-endian value, here 2 for D2.
    BYTE d2[4] = {2, 0, 0, 0};
    DWORD returned = 0;
    EXPECT_TRUE(HandlePowerIoctl(nullptr, IOCTL_POWER_SET, d2, 4, &returned, true));
    EXPECT_EQ(spy_.suspendCalls.load(), 1);
    // What the activity thread reads when the suspend reaches it.
    EXPECT_EQ(g_stateAtSuspendNotice, 2u);
    EXPECT_EQ(gDevicePwrState, 2u);
    gOpenedPortCnt = 0;
}

// The platform keeps returning to unattended (a device that wakes it, not a user).
struct StayUnattended {
    HANDLE queue = nullptr, notes = nullptr, stop = nullptr, thread = nullptr;
    StayUnattended() {
        // Opens the read end, with no limit on the number of messages and at most 256 bytes in
        // each, the size of the buffer in Main.
        MSGQUEUEOPTIONS o{sizeof(o), 0, 0, 256, TRUE};
        queue = CreateMsgQueue(nullptr, &o);
        notes = RequestPowerNotifications(queue, PBT_TRANSITION);
        stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread = CreateThread(nullptr, 0, Main, this, 0, nullptr);
    }
    ~StayUnattended() {
        // The thread is stopped and joined before its queue and events are closed, since it waits
        // on both handles.
        SetEvent(stop);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        StopPowerNotifications(notes);
        CloseMsgQueue(queue);
        CloseHandle(stop);
    }
    static DWORD Main(LPVOID p) {
        auto *s = static_cast<StayUnattended *>(p);
        for (;;) {
            // The stop event comes first because the wait reports the lowest signalled index, so a
            // steady flow of notifications cannot delay the end.
            HANDLE w[2] = {s->stop, s->queue};
            if (WaitForMultipleObjects(2, w, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
            BYTE buf[256];
            DWORD got = 0, flags = 0;
            if (!ReadMsgQueue(s->queue, buf, sizeof(buf), &got, 0, &flags)) continue;
            // Message and Flags are the first two DWORDs, so 8 bytes must have arrived before
            // Flags is read. Only a change to "on" is answered, so the thread's own change to
            // unattended does not set it off again.
            if (got >= 8 && (reinterpret_cast<POWER_BROADCAST *>(buf)->Flags & POWER_STATE_ON))
                SetSystemPowerState(u"unattended", 0, 0);
        }
    }
};

TEST_F(PowerTest, AWakeInD2UnattendedAsksForFullPowerOncePerWake) {
    // Without this the first request would leave the platform on, and that alone would rule out a
    // second one. Pulled back to unattended each time, only the once-per-wake rule keeps the count
    // at 1.
    StayUnattended platform;
    ASSERT_EQ(SetSystemPowerState(u"unattended", 0, 0), DWORD(ERROR_SUCCESS));
    gDevicePwrState = 2;
    Running(3000);
    Sleep(100);
    // The D2 request marks the port suspended.
    SetDeviceStateInActive(FALSE);
    Sleep(100);
    // The module wakes the bus; the resume fails four times (500 ms apart).
    dev_->AddFault(Fault::FailResume().Times(4));
    SetDeviceStateActive(FALSE);
    // Four failed resumes and the fifth that succeeds, about 2 s in all. Each retry belongs to the
    // same wake and must not ask again.
    ASSERT_TRUE(WaitFor([&] { return spy_.resumeCalls.load() >= 5; }));
    // Leaves time for an unwanted second request to show up before the lines are counted.
    Sleep(1000);
    EXPECT_EQ(Logged(u"Help OS to get back to D0 state"), 1u);
    EXPECT_EQ(Logged(u"Helping OS result = 0"), 1u);
    // The next wake asks again.
    SetDeviceStateInActive(FALSE);
    Sleep(100);
    SetDeviceStateActive(FALSE);
    // The log was not cleared, so the second wake brings the count to 2. Going inactive and active
    // again is what starts a new wake.
    ASSERT_TRUE(WaitFor([&] { return Logged(u"Helping OS result = 0") >= 2; }));
}

}  // namespace
}  // namespace wanbridge_test

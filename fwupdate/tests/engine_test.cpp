// The engine: the probe order of the mode check, the device events, the reset
// timer on the window thread, and whole runs with a scripted backend.
#include <condition_variable>

#include "ce/debug.h"
#include "ce/device_control.h"
#include "fw_fixture.h"

using namespace fwtest;

namespace {

const GUID kStreamClass = DEVCLASS_STREAM_GUID;

class EngineTest : public FwTest {
protected:
    void SetUp() override {
        FwTest::SetUp();
        InitUpdateInfo(&info_);
        info_.dwTimeout = 300000;
        StrCopyW(info_.szFile1, u"fw.spk", static_cast<size_t>(520));
        modem_.SetBackend(&backend_);
    }
    void TearDown() override {
        if (threads_) StopEngine();
        FwTest::TearDown();
    }

    // Engine threads up, the worker leaving the state alone.
    void StartEngine(DWORD state, DWORD previous, bool started = true) {
        modem_.AttachRequest(&info_, started);
        modem_.m_bDispatch.store(false);
        modem_.m_dwPrimaryError.store(0);
        modem_.m_bDeviceRemoved.store(false);
        ASSERT_TRUE(modem_.Initialize());
        threads_ = true;
        modem_.OverrideState(state, previous);
    }
    void StopEngine() {
        modem_.DeInit();
        threads_ = false;
    }
    void Deliver(const std::u16string &name, bool attached) {
        auto rec = DevRecord(name, attached);
        SendMessageW(modem_.Window(), WM_DEVICE_CHANGE_CE, reinterpret_cast<WPARAM>(rec.data()),
                     static_cast<LPARAM>(rec.size()));
    }

    UpdateInfo info_;
    CModem modem_;
    bool threads_ = false;
};

// ---- the mode check's probes ---------------------------------------------------------------

struct ProbeCase {
    const char *what;
    DWORD op, type, prev;
    bool ssdp;
    bool port;
    bool adapter;
    std::map<DWORD, DWORD> answers;
    std::vector<DWORD> probes;
    DWORD result;
    DWORD state;  // state after the check
};

TEST_F(EngineTest, CheckModemModeProbeOrder) {
    const std::vector<ProbeCase> cases = {
        {"normal start, DM answers", 0, 1, 0, false, true, false, {{PROTO_DM, 0}}, {PROTO_DM}, 0, 3},
        {"normal start, nothing answers", 0, 1, 0, false, true, false, {}, {PROTO_DM, PROTO_DMSS, PROTO_SSDP, PROTO_HIP},
         65, 1},
        {"already streaming", 0, 1, 0, false, true, false, {{PROTO_SSDP, 0}}, {PROTO_DM, PROTO_DMSS, PROTO_SSDP}, 0, 5},
        {"HIP module", 0, 1, 0, false, true, false, {{PROTO_HIP, 0}}, {PROTO_DM, PROTO_DMSS, PROTO_SSDP, PROTO_HIP}, 69,
         1},
        {"-ssdp: SSDP only", 0, 1, 0, true, true, false, {{PROTO_DM, 0}}, {PROTO_SSDP}, 65, 1},
        {"-ssdp, module seen by its adapter", 0, 1, 0, true, false, true, {}, {PROTO_SSDP}, 0, 3},
        {"adapter only", 0, 1, 0, false, false, true, {}, {PROTO_DM, PROTO_DMSS, PROTO_SSDP, PROTO_HIP}, 0, 3},
        {"after the switch: DMSS", 0, 1, 3, false, true, false, {{PROTO_DMSS, 0}}, {PROTO_DMSS}, 0, 4},
        {"after the switch: SSDP", 0, 1, 17, false, true, false, {{PROTO_SSDP, 0}}, {PROTO_DMSS, PROTO_SSDP}, 0, 5},
        {"after DMSS switch", 0, 1, 4, false, true, false, {{PROTO_SSDP, 0}}, {PROTO_SSDP}, 0, 5},
        {"normal, previous 6: no probe", 0, 1, 6, false, true, false, {{PROTO_SSDP, 0}}, {}, 3, 1},
        {"u3k: SSDP then DM", 0, 4, 0, false, true, false, {{PROTO_DM, 0}}, {PROTO_SSDP, PROTO_DM}, 0, 3},
        {"emergency 9x15 start: DMSS", 1, 1, 0, false, true, false, {{PROTO_DMSS, 0}}, {PROTO_DMSS}, 0, 6},
        {"emergency 9x25 start: Sahara", 1, 2, 0, false, true, false, {{PROTO_SAHARA, 0}}, {PROTO_SAHARA}, 0, 7},
        {"emergency after the programmer: SDP", 1, 1, 8, false, true, false, {{PROTO_SDP, 0}}, {PROTO_SDP}, 0, 9},
        {"erase after the programmer: SDP", 2, 0, 7, false, true, false, {{PROTO_SDP, 0}}, {PROTO_SDP}, 0, 9},
        // Kept: emergency with previous state 1 probes nothing.
        {"emergency, previous 1: no probe", 1, 1, 1, false, true, false, {{PROTO_SDP, 0}}, {}, 3, 1},
        {"no port, no adapter", 0, 1, 0, false, false, false, {}, {}, 5, 1},
    };
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedBackend backend;
        if (c.port) backend.ports.insert(u"ZEQ5:");
        backend.answers = c.answers;
        CModem modem;
        modem.SetBackend(&backend);
        UpdateInfo info;
        InitUpdateInfo(&info);
        info.dwOperation = c.op;
        info.dwDeviceType = c.type;
        info.bStartWithSsdp = c.ssdp ? 1 : 0;
        modem.AttachRequest(&info, true);
        modem.OverrideState(1, c.prev);
        if (c.adapter) {
            ce::devices::AdapterInfo a;
            a.name = "ZQULVOUSBNDIS1";
            ce::devices::AddAdapter(a);
        }
        EXPECT_EQ(modem.CheckModemMode(), c.result);
        EXPECT_EQ(backend.Probes(), c.probes);
        EXPECT_EQ(modem.GetState(), c.state);
        if (c.adapter) ce::devices::RemoveAdapter("ZQULVOUSBNDIS1");
    }
}

TEST_F(EngineTest, CheckModemModeWaitsForTheSwitchedModule) {
    modem_.AttachRequest(&info_, true);
    modem_.OverrideState(1, 3);
    modem_.m_bSwitchedToDownload.store(true);
    // No port yet: keep waiting.
    EXPECT_EQ(modem_.CheckModemMode(), 0u);
    // A port that answers neither DMSS nor SSDP yet: keep waiting too.
    backend_.ports.insert(u"ZEQ5:");
    EXPECT_EQ(modem_.CheckModemMode(), 0u);
    EXPECT_EQ(modem_.GetState(), 1u);
}

TEST_F(EngineTest, ResetOnlyRuns) {
    info_.bResetOnly = 1;
    modem_.AttachRequest(&info_, true);
    // Kept: nothing answers a reset command and there is no library: success without a command.
    backend_.answers = {{PROTO_SSDP, 0}};
    backend_.ports.insert(u"ZEQ5:");
    modem_.OverrideState(1, 0);
    EXPECT_EQ(modem_.CheckModemMode(), 0u);
    EXPECT_EQ(modem_.GetState(), 19u);
    EXPECT_TRUE(backend_.Calls().empty());
    // DM answers: the reset command goes out with the reset flag already set.
    CModem modem;
    modem.SetBackend(&backend_);
    backend_.answers = {{PROTO_DM, 0}};
    modem.AttachRequest(&info_, true);
    modem.OverrideState(1, 0);
    EXPECT_EQ(modem.CheckModemMode(), 0u);
    EXPECT_TRUE(modem.m_bDeviceReset.load());
    EXPECT_EQ(backend_.Calls(), (std::vector<std::string>{"DmReset", "Shutdown DM"}));
}

// A list that changed between the size query and the fetch is no adapter,
// whatever the buffer holds.
TEST_F(EngineTest, AdapterListThatCannotBeReadIsNoAdapter) {
    struct Backend : ScriptedBackend {
        int calls = 0;
        DWORD GetAdapters(IP_ADAPTER_INFO *buffer, ULONG *size) override {
            ++calls;
            if (!buffer) {
                *size = sizeof(IP_ADAPTER_INFO);
                return ERROR_BUFFER_OVERFLOW;
            }
            std::memset(buffer, 0, *size);
            std::strcpy(buffer->AdapterName, "ZQULVOUSBNDIS1");  // stale bytes of a list that grew
            *size = 2 * sizeof(IP_ADAPTER_INFO);
            return ERROR_BUFFER_OVERFLOW;
        }
    } backend;
    modem_.SetBackend(&backend);
    EXPECT_EQ(modem_.FindNetworkAdapter(), 107u);
    EXPECT_EQ(backend.calls, 2);
    EXPECT_FALSE(modem_.m_bAdapterPresent.load());
    // The platform's own list: found by its exact name.
    modem_.SetBackend(&backend_);
    ce::devices::AdapterInfo a;
    a.name = "ZQULVOUSBNDIS1";
    ce::devices::AddAdapter(a);
    EXPECT_EQ(modem_.FindNetworkAdapter(), 0u);
    EXPECT_TRUE(modem_.m_bAdapterPresent.load());
    ce::devices::RemoveAdapter("ZQULVOUSBNDIS1");
    // Kept: the flag stays once set; without port or adapter the check still
    // goes on to the switch (which then fails with its own code).
    modem_.AttachRequest(&info_, true);
    modem_.OverrideState(1, 0);
    EXPECT_EQ(modem_.CheckModemMode(), 0u);
    EXPECT_EQ(modem_.GetState(), 3u);
}

// Kept: -p names no port for the discovery, which always looks for ZEQ5:.
TEST_F(EngineTest, DiscoveryIgnoresThePortOption) {
    StrCopyW(info_.szPort, u"COM12", static_cast<size_t>(8));
    backend_.ports = {u"COM12", u"ZEQ5:"};
    backend_.answers = {{PROTO_DM, 0}};
    modem_.AttachRequest(&info_, true);
    modem_.OverrideState(1, 0);
    EXPECT_EQ(modem_.CheckModemMode(), 0u);
    EXPECT_EQ(modem_.m_DeviceList, (std::list<std::u16string>{u"ZEQ5:"}));
    EXPECT_EQ(Narrow(modem_.m_szModemPort), "ZEQ5:");
}

// Kept: with -ignswto the DM switch goes out without a response wait and a
// time-out counts as success.
TEST_F(EngineTest, IgnoreSwitchTimeOut) {
    modem_.AttachRequest(&info_, true);
    modem_.SetModemPort(u"ZEQ5:");
    backend_.dmSwitchResult = 65;
    modem_.OverrideState(3, 1);
    EXPECT_EQ(modem_.SwitchToDmssDownloadMode(), 65u);
    info_.bIgnoreSwitchTimeout = 1;
    EXPECT_EQ(modem_.SwitchToDmssDownloadMode(), 0u);
    EXPECT_TRUE(modem_.m_bDeviceReset.load());
    EXPECT_EQ(backend_.Calls(), (std::vector<std::string>{"DmSwitch 1000", "DmSwitch 0", "Shutdown DM"}));
    // No DM port: 204 from the missing library stands.
    modem_.SetModemPort(u"");
    EXPECT_EQ(modem_.SwitchToDmssDownloadMode(), 204u);
}

// The emergency download's last reset is expected: its removal must not fail the run.
TEST_F(EngineTest, ResetDeviceSetsTheResetFlagBeforeItSends) {
    bool flagAtSend = false;
    struct Backend : ScriptedBackend {
        CModem *modem = nullptr;
        bool *flag = nullptr;
        DWORD SdpResetDevice() override {
            *flag = modem->m_bDeviceReset.load();
            return 0;
        }
    } backend;
    backend.modem = &modem_;
    backend.flag = &flagAtSend;
    modem_.SetBackend(&backend);
    info_.dwOperation = OP_EMERGENCY;
    info_.dwDeviceType = DEV_9X00;
    modem_.AttachRequest(&info_, true);
    modem_.OverrideState(17, 16);
    EXPECT_EQ(modem_.ResetDevice(), 0u);
    EXPECT_TRUE(flagAtSend);
    EXPECT_EQ(modem_.GetState(), 19u);
    // A 9x15 emergency download with a package image waits in 17 for the module.
    CModem modem;
    backend.modem = &modem;
    modem.SetBackend(&backend);
    info_.dwDeviceType = DEV_9X15;
    modem.AttachRequest(&info_, true);
    modem.OverrideState(17, 16);
    EXPECT_EQ(modem.ResetDevice(), 0u);
    EXPECT_EQ(modem.GetState(), 17u);
}

TEST_F(EngineTest, FinalStatesAreSticky) {
    modem_.AttachRequest(&info_, true);
    for (DWORD final : {19u, 20u}) {
        modem_.OverrideState(final, 5);
        modem_.m_dwPrimaryError.store(0);
        modem_.SetState(1);
        EXPECT_EQ(modem_.GetState(), final);
        modem_.SignalDeviceRemoval();
        EXPECT_EQ(modem_.GetState(), final);
        EXPECT_EQ(modem_.m_dwPrimaryError.load(), 0u);
        EXPECT_FALSE(modem_.IsDeviceRemoved());
    }
    modem_.OverrideState(6, 1);
    modem_.SignalDeviceRemoval();
    EXPECT_EQ(modem_.GetState(), 20u);
    EXPECT_EQ(modem_.m_dwPrimaryError.load(), 4u);
    EXPECT_TRUE(modem_.IsDeviceRemoved());
}

// A removal (window thread) that comes while a state change (worker) is
// between its check and its write waits for the write: the failure state it
// sets then stays, and a success state just written is not left.
struct RemovalRace {
    CModem modem;
    std::mutex m;
    std::condition_variable cv;
    bool waits = false, removed = false, started = false;
    HANDLE remover = nullptr;

    static DWORD WINAPI Remove(LPVOID p) {
        auto *race = static_cast<RemovalRace *>(p);
        race->modem.SignalDeviceRemoval();
        race->Note(&RemovalRace::removed);
        return 0;
    }
    void Note(bool RemovalRace::*flag) {
        std::lock_guard lk(m);
        this->*flag = true;
        cv.notify_all();
    }
    // The removal starts inside the change and runs until it waits for the lock or ends.
    void Arm() {
        modem.StateLock().onContended = [this] { Note(&RemovalRace::waits); };
        modem.m_onStateDecided = [this] {
            if (started) return;
            started = true;
            remover = CreateThread(nullptr, 0, Remove, this, 0, nullptr);
            std::unique_lock lk(m);
            cv.wait(lk, [this] { return waits || removed; });
        };
    }
};

TEST_F(EngineTest, RemovalDuringAStateChangeKeepsTheFinalState) {
    struct Case {
        DWORD from, to;
        DWORD state, primary;  // afterwards
    };
    const Case cases[] = {{5, 6, 20, 4}, {18, 19, 19, 0}};
    for (const Case &c : cases) {
        RemovalRace race;
        race.modem.AttachRequest(&info_, true);
        race.modem.OverrideState(c.from, 1);
        race.Arm();
        race.modem.SetState(c.to);
        ASSERT_NE(race.remover, nullptr);
        EXPECT_EQ(WaitForSingleObject(race.remover, INFINITE), WAIT_OBJECT_0);
        CloseHandle(race.remover);
        EXPECT_EQ(race.modem.GetState(), c.state) << c.from << " -> " << c.to;
        EXPECT_EQ(race.modem.m_dwPrimaryError.load(), c.primary) << c.from << " -> " << c.to;
    }
}

// ---- device events ----------------------------------------------------------------------------

struct EventCase {
    const char *what;
    DWORD type, op, state;
    bool files, imageSent, resetFlag, finalCheck, started;
    const char16_t *name;
    bool attached;
    DWORD newState;
    DWORD timerMs;  // reset timer running afterwards (0: none)
    DWORD primary;
    DWORD newOp;
};

TEST_F(EngineTest, ProcessDeviceChangeTable) {
    const char16_t *A = u"ZQULVOUSBNDIS1";
    const char16_t *S = u"ZEQ5:";
    const std::vector<EventCase> cases = {
        // what                              type op st files sent reset check start name attached -> st timer prim op
        {"adapter, 17, 9x00", 0, 1, 17, true, false, true, true, true, A, true, 19, 0, 0, 1},
        {"adapter, 17, 9x15 owes the package", 1, 1, 17, true, false, true, true, true, A, true, 1, 0, 0, 0},
        {"adapter, 17, 9x30 owes the package", 3, 1, 17, true, false, true, true, true, A, true, 1, 0, 0, 0},
        {"adapter, 5 after the image, 9x15", 1, 0, 5, true, true, true, true, true, A, true, 18, 0, 0, 0},
        {"adapter, 5 after the image, 9x25", 2, 0, 5, true, true, true, true, true, A, true, 19, 0, 0, 0},
        {"adapter, 5 after the image, -nsc", 1, 0, 5, true, true, true, false, true, A, true, 19, 0, 0, 0},
        {"adapter, 5 after the image, u3k", 4, 0, 5, true, true, true, true, true, A, true, 19, 0, 0, 0},
        {"adapter, 5 before the image", 1, 0, 5, true, false, true, true, true, A, true, 5, 0, 0, 0},
        {"adapter, 3 nothing to download, u5k", 5, 0, 3, false, false, true, true, true, A, true, 18, 0, 0, 0},
        {"adapter, 3 with files", 1, 0, 3, true, false, true, true, true, A, true, 3, 0, 0, 0},
        {"adapter, 6", 1, 0, 6, true, false, true, true, true, A, true, 6, 0, 0, 0},
        {"adapter removed", 1, 0, 17, true, false, true, true, true, A, false, 17, 0, 0, 0},
        {"serial removed, 6, no reset", 1, 0, 6, true, false, false, true, true, S, false, 20, 0, 4, 0},
        {"serial removed, 6, reset", 1, 0, 6, true, false, true, true, true, S, false, 6, 0, 0, 0},
        {"serial removed, 3", 1, 0, 3, true, false, false, true, true, S, false, 3, 60000, 0, 0},
        {"serial removed, 5", 1, 0, 5, true, false, false, true, true, S, false, 5, 240000, 0, 0},
        {"serial removed, 3, nothing to download", 5, 0, 3, false, false, false, true, true, S, false, 3, 240000, 0, 0},
        {"serial removed, 17, 9x15 emergency", 1, 1, 17, true, false, true, true, true, S, false, 17, 240000, 0, 1},
        {"serial removed, 17, 9x00 emergency", 0, 1, 17, true, false, true, true, true, S, false, 17, 60000, 0, 1},
        {"serial removed, 19", 1, 0, 19, true, false, false, true, true, S, false, 19, 0, 0, 0},
        {"serial removed, u3k", 4, 0, 6, true, false, false, true, true, S, false, 6, 0, 0, 0},
        {"serial arrived, 3", 1, 0, 3, true, false, true, true, true, S, true, 1, 0, 0, 0},
        {"serial arrived, 17, 9x25 emergency", 2, 1, 17, true, false, true, true, true, S, true, 1, 0, 0, 0},
        {"serial arrived, 17, 9x00 emergency", 0, 1, 17, true, false, true, true, true, S, true, 1, 0, 0, 1},
        {"serial arrived, 5 before the image", 0, 0, 5, true, false, true, true, true, S, true, 5, 0, 0, 0},
        {"serial arrived, after the image", 0, 0, 5, true, true, true, true, true, S, true, 5, 0, 0, 0},
        {"serial arrived, 18, nothing to download", 5, 0, 18, false, false, true, true, true, S, true, 18, 0, 0, 0},
        {"serial arrived, 6", 1, 0, 6, true, false, true, true, true, S, true, 1, 0, 0, 0},
        {"serial arrived, not started", 1, 0, 0, true, false, false, true, false, S, true, 0, 0, 0, 0},
        {"serial arrived, u3k started", 4, 0, 0, true, false, false, true, true, S, true, 1, 0, 0, 0},
        {"serial arrived, u3k in 5", 4, 0, 5, true, false, false, true, true, S, true, 5, 0, 0, 0},
        {"serial arrived, other port", 1, 0, 3, true, false, true, true, true, u"ZEQ50:", true, 3, 0, 0, 0},
        {"other device", 1, 0, 3, true, false, true, true, true, u"COM1:", true, 3, 0, 0, 0},
    };
    for (const EventCase &c : cases) {
        SCOPED_TRACE(c.what);
        InitUpdateInfo(&info_);
        info_.dwDeviceType = c.type;
        info_.dwOperation = c.op;
        info_.bDownloadFile1 = info_.bDownloadFile2 = c.files ? 1 : 0;
        info_.bFinalStatusCheck = c.finalCheck ? 1 : 0;
        StrCopyW(info_.szFile1, c.files ? u"fw.spk" : u"", static_cast<size_t>(520));
        StrCopyW(info_.szPort, u"COM3", static_cast<size_t>(8));
        StartEngine(c.state, 1, c.started);
        modem_.m_bImageSent.store(c.imageSent);
        modem_.m_bDeviceReset.store(c.resetFlag);
        modem_.SetModemPort(u"ZEQ5:");
        Deliver(c.name, c.attached);
        EXPECT_EQ(modem_.GetState(), c.newState);
        EXPECT_EQ(modem_.m_dwResetTimerMs.load(), c.timerMs);
        EXPECT_EQ(modem_.m_dwPrimaryError.load(), c.primary);
        EXPECT_EQ(info_.dwOperation, c.newOp);
        if (c.newState == 1 && (c.state == 3 || c.state == 17) && std::u16string(c.name) == S) {
            EXPECT_FALSE(modem_.m_bDeviceReset.load());
            EXPECT_EQ(Narrow(info_.szPort), "") << "a COM port is cleared when the mode is checked again";
        }
        StopEngine();
    }
}

// The timer is killed by the arrival that ends the wait, also when the
// arrival itself is ignored.
TEST_F(EngineTest, ResetTimerKilledByArrivals) {
    InitUpdateInfo(&info_);
    info_.dwDeviceType = DEV_9X00;
    StartEngine(5, 4);
    modem_.SetModemPort(u"ZEQ5:");
    Deliver(u"ZEQ5:", false);
    EXPECT_EQ(modem_.m_dwResetTimerMs.load(), 240000u);
    modem_.m_bImageSent.store(true);
    Deliver(u"ZEQ5:", true);  // ignored after the image, but the wait is over
    EXPECT_EQ(modem_.m_uResetTimer.load(), 0u);
    Sleep(300000);
    EXPECT_EQ(modem_.GetState(), 5u) << "no expiry after the module came back";

    modem_.OverrideState(3, 1);
    modem_.m_bImageSent.store(false);
    Deliver(u"ZEQ5:", false);
    EXPECT_EQ(modem_.m_dwResetTimerMs.load(), 60000u);
    info_.bDownloadFile1 = info_.bDownloadFile2 = 0;
    modem_.OverrideState(3, 1);
    Deliver(u"ZQULVOUSBNDIS1", true);
    EXPECT_EQ(modem_.m_uResetTimer.load(), 0u);
    EXPECT_EQ(modem_.GetState(), 19u);
}

// A hidden window, its message loop and a timer on virtual time: the module
// stays away longer than the reset timer.
TEST_F(EngineTest, ResetTimerExpiresOnVirtualTime) {
    StartEngine(3, 1);
    modem_.SetModemPort(u"ZEQ5:");
    const uint64_t start = ce::NowMs();
    Deliver(u"ZEQ5:", false);
    EXPECT_EQ(modem_.m_dwResetTimerMs.load(), 60000u);
    Sleep(59000);
    EXPECT_EQ(modem_.GetState(), 3u);
    Sleep(2000);
    EXPECT_EQ(modem_.GetState(), 20u);
    EXPECT_EQ(modem_.m_dwPrimaryError.load(), 4u);
    EXPECT_TRUE(modem_.IsDeviceRemoved());
    // Killed on expiry: it does not fire again.
    EXPECT_EQ(modem_.m_uResetTimer.load(), 0u);
    EXPECT_LT(ce::NowMs() - start, 62000u);
}

TEST_F(EngineTest, NotificationNamesAreBoundedByTheRecord) {
    StartEngine(3, 1);
    // A record whose name runs to the end of the 64-byte buffer without a
    // terminator and claims more than it holds.
    std::vector<BYTE> rec(64, 0);
    auto *d = reinterpret_cast<DEVDETAIL *>(rec.data());
    d->fAttached = TRUE;
    d->cbName = 4000;
    const size_t header = offsetof(DEVDETAIL, szName);
    for (size_t i = header; i + 1 < rec.size(); i += 2) {
        rec[i] = 'Z';
        rec[i + 1] = 0;
    }
    std::vector<BYTE> exact(rec.begin(), rec.end());
    SendMessageW(modem_.Window(), WM_DEVICE_CHANGE_CE, reinterpret_cast<WPARAM>(exact.data()), 64);
    // A record cut shorter than its header is dropped.
    SendMessageW(modem_.Window(), WM_DEVICE_CHANGE_CE, reinterpret_cast<WPARAM>(exact.data()), 10);
    // A name cut by the record length: "ZEQ5:" delivered as "ZEQ5" is not the port.
    auto cut = DevRecord(u"ZEQ5:", true);
    SendMessageW(modem_.Window(), WM_DEVICE_CHANGE_CE, reinterpret_cast<WPARAM>(cut.data()),
                 static_cast<LPARAM>(header + 8));
    EXPECT_EQ(modem_.GetState(), 3u);
}

// ---- whole runs ----------------------------------------------------------------------------------

class RunTest : public EngineTest {
protected:
    struct RunArgs {
        CModem *modem;
        UpdateInfo *info;
        bool finalCheck;
        DWORD result;
    };
    static DWORD WINAPI RunThread(LPVOID p) {
        auto *a = static_cast<RunArgs *>(p);
        a->result = a->modem->FwDownload(a->info, a->finalCheck);
        return 0;
    }
    HANDLE StartRun() {
        args_ = {&modem_, &info_, true, 0xFFFFFFFF};
        return CreateThread(nullptr, 0, RunThread, &args_, 0, nullptr);
    }
    DWORD Finish(HANDLE h) {
        EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
        CloseHandle(h);
        return args_.result;
    }
    static void Announce(const std::u16string &name, bool attached) {
        ce::devices::AnnounceDevice(kStreamClass, name, attached);
    }
    RunArgs args_{};
};

// Application mode to streaming download and the final status check, driven
// by the module's departures and returns.
TEST_F(RunTest, NormalUpdateEndToEnd) {
    backend_.ports.insert(u"ZEQ5:");
    // DM first at the start, DMSS after the switch, SSDP after the DMSS switch.
    backend_.answers = {{PROTO_DM, 0}, {PROTO_DMSS, 0}, {PROTO_SSDP, 0}};
    backend_.wrapperLoads = true;
    std::vector<DWORD> flowStates;
    backend_.flow = [&](CModem &m, DWORD state) -> DWORD {
        flowStates.push_back(state);
        if (state == 5) {
            m.m_bImageSent.store(true);
            // The module flashes and comes back in application mode.
            Announce(u"ZEQ5:", false);
            Announce(u"ZQULVOUSBNDIS1", true);
        }
        return 0;
    };
    HANDLE h = StartRun();
    // The module goes to boot-and-hold: it leaves and returns.
    for (;;) {
        auto calls = backend_.Calls();
        if (std::find(calls.begin(), calls.end(), "QmiSwitch") != calls.end()) break;
        Sleep(10);
    }
    EXPECT_EQ(modem_.GetState(), 3u);
    Announce(u"ZEQ5:", false);
    Sleep(1000);
    Announce(u"ZEQ5:", true);
    EXPECT_EQ(Finish(h), 0u);
    EXPECT_EQ(modem_.GetState(), 19u);
    EXPECT_EQ(flowStates, (std::vector<DWORD>{5, 18}));
    DWORD ss = 0;
    EXPECT_TRUE(ReadRegDword(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\services\\zqcustcfg\\serialdrv",
                             u"USBSSDisable", &ss));
    EXPECT_EQ(ss, 0u);
}

// The platform announces a port that exists when the device monitor starts;
// that is no arrival of the run, so the run's first check probes as a start
// does (emergency: DMSS) instead of being restarted as a re-check (no probe).
TEST_F(RunTest, PortPresentAtTheStartIsNoArrival) {
    info_.dwOperation = OP_EMERGENCY;
    backend_.ports.insert(u"ZEQ5:");
    backend_.answers = {{PROTO_DMSS, 0}};
    backend_.flow = [&](CModem &m, DWORD state) -> DWORD {
        if (state == 6) m.SetState(19);
        return 0;
    };
    Announce(u"ZEQ5:", true);
    HANDLE h = StartRun();
    EXPECT_EQ(Finish(h), 0u);
    EXPECT_EQ(backend_.Probes(), (std::vector<DWORD>{PROTO_DMSS}));
    Announce(u"ZEQ5:", false);
}

// A module that drops off and returns during the download does not turn the
// failed download into a success.
TEST_F(RunTest, ReturnDuringTheDownloadKeepsTheFailure) {
    info_.dwDeviceType = DEV_9X00;
    info_.bFinalStatusCheck = 0;
    backend_.ports.insert(u"ZEQ5:");
    backend_.answers = {{PROTO_SSDP, 0}};
    backend_.flow = [&](CModem &, DWORD state) -> DWORD {
        if (state != 5) return 0;
        Announce(u"ZEQ5:", false);
        Announce(u"ZEQ5:", true);
        Sleep(1000);  // the window thread handles both meanwhile
        return 54;
    };
    HANDLE h = StartRun();
    EXPECT_EQ(Finish(h), 77u);
    EXPECT_EQ(modem_.GetState(), 20u);
    EXPECT_EQ(modem_.m_dwSecondaryError.load(), 54u);
}

// The adapter's return late in state 5 leads to the final status check, not past it.
TEST_F(RunTest, LateAdapterArrivalStillChecksTheStatus) {
    backend_.ports.insert(u"ZEQ5:");
    backend_.answers = {{PROTO_SSDP, 0}};
    std::vector<DWORD> flowStates;
    backend_.flow = [&](CModem &m, DWORD state) -> DWORD {
        flowStates.push_back(state);
        if (state == 5) {
            m.m_bImageSent.store(true);
            Announce(u"ZQULVOUSBNDIS1", true);
            Sleep(1000);
        }
        return 0;
    };
    HANDLE h = StartRun();
    EXPECT_EQ(Finish(h), 0u);
    EXPECT_EQ(flowStates, (std::vector<DWORD>{5, 18}));
}

// A download that fails after the module's final return is still a failure
// of the download stage.
TEST_F(RunTest, FailureAfterTheFinalReturnStaysAFailure) {
    info_.dwDeviceType = DEV_9X00;
    backend_.ports.insert(u"ZEQ5:");
    backend_.answers = {{PROTO_SSDP, 0}};
    backend_.flow = [&](CModem &m, DWORD state) -> DWORD {
        if (state != 5) return 0;
        m.m_bImageSent.store(true);
        Announce(u"ZQULVOUSBNDIS1", true);  // 9x00: the run would be done
        Sleep(1000);
        return 56;
    };
    HANDLE h = StartRun();
    EXPECT_EQ(Finish(h), 77u);
    EXPECT_EQ(modem_.GetState(), 19u) << "the final states stay as they were reached";
}

TEST_F(RunTest, StatusCheckResults) {
    for (DWORD statusResult : {205u, 207u}) {
        SCOPED_TRACE(statusResult);
        CModem modem;
        modem.SetBackend(&backend_);
        backend_.ports = {u"ZEQ5:"};
        backend_.answers = {{PROTO_SSDP, 0}};
        backend_.flow = [&](CModem &m, DWORD state) -> DWORD {
            if (state == 5) {
                m.m_bImageSent.store(true);
                m.SetState(18);
                return 0;
            }
            return state == 18 ? statusResult : 0;
        };
        DWORD r = modem.FwDownload(&info_, true);
        EXPECT_EQ(r, statusResult == 205 ? 0u : 84u);
        EXPECT_EQ(modem.GetState(), statusResult == 205 ? 19u : 20u);
    }
}

// The report and the log tell a device error code only when the failed
// normal update handed on a status word that the module sent with its
// answer; after any other failure (no module, a failed answer without the
// word, the final status check, the run's time-out, an emergency run) the
// line is left out and dwDeviceError stays 0.
TEST_F(RunTest, OnlyAStatusWordTheModuleSentIsReported) {
    using Flow = std::function<DWORD(CModem &, DWORD)>;
    // State 5 fails with `secondary`, after an answer with or without the word.
    auto streamingFails = [](bool received, DWORD status, DWORD secondary) -> Flow {
        return [=](CModem &m, DWORD state) -> DWORD {
            if (state != 5) return 0;
            m.KeepDeviceStatus(received, status);
            return secondary;
        };
    };
    // The image is sent; the final status check ends with `secondary`.
    auto statusCheck = [](DWORD secondary) -> Flow {
        return [=](CModem &m, DWORD state) -> DWORD {
            if (state != 5) return state == 18 ? secondary : 0;
            m.m_bImageSent.store(true);
            m.SetState(18);
            return 0;
        };
    };
    struct Case {
        const char *what;
        DWORD operation;
        bool port;
        Flow flow;
        DWORD timeout;
        DWORD result;
        const char *device;  // the line; nullptr: none
        DWORD code;
    };
    const Case cases[] = {
        {"open refused with the module's word", OP_NORMAL, true, streamingFails(true, 2, 53), 300000, 77,
         "Device error code: 0x2 - Image type not supported.", 2},
        {"done refused with a word its table lacks", OP_NORMAL, true, streamingFails(true, 4, 55), 300000, 77,
         "Device error code: 0x4 - Unknown device error code.", 4},
        {"open failed without the word", OP_NORMAL, true, streamingFails(false, 0xB44C, 53), 300000, 77, nullptr, 0},
        {"no module", OP_NORMAL, false, nullptr, 300000, 82, nullptr, 0},
        {"final status check failed", OP_NORMAL, true, statusCheck(84), 300000, 84, nullptr, 0},
        {"final status: the update failed", OP_NORMAL, true, statusCheck(207), 300000, 84, nullptr, 0},
        {"the module's word, then the run's time-out", OP_NORMAL, true,
         [](CModem &m, DWORD state) -> DWORD {
             if (state != 5) return 0;
             m.KeepDeviceStatus(true, 2);
             m.InterruptibleSleep(10 * 60 * 1000);
             return 54;
         },
         5000, 67, nullptr, 0},
        {"emergency run whose normal update got the module's word", OP_EMERGENCY, true,
         [](CModem &m, DWORD state) -> DWORD {
             if (state != 6) return 0;
             m.KeepDeviceStatus(true, 2);
             return 53;
         },
         300000, 78, nullptr, 0},
    };
    ce::system::DebugCapture log;
    TbdSetSwitch(TBDS_OutputToFile, false);
    TbdSetSwitch(TBDS_OutputToDebug, true);
    ASSERT_TRUE(TbdInitialize(nullptr, u"Fwp", 0, true));
    TbdSetTraceLevel(0, 0);
    for (int c = 0; c < TBDCT_LAST; ++c) TbdSetClassEnable(c, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InitUpdateInfo(&info_);
        info_.dwOperation = c.operation;
        info_.dwTimeout = c.timeout;
        StrCopyW(info_.szFile1, u"fw.spk", static_cast<size_t>(520));
        backend_.ports.clear();
        if (c.port) backend_.ports.insert(u"ZEQ5:");
        backend_.answers = {{PROTO_SSDP, 0}, {PROTO_DMSS, 0}};
        backend_.flow = c.flow;
        log.Clear();
        ClearConsole();
        const DWORD result = StartFwDownload(&info_, true);
        EXPECT_EQ(result, c.result);
        PrintFinalReport(result, info_);
        const std::string console = Console(), logged = Narrow(log.All());
        EXPECT_NE(console.find("Firmware download failed."), std::string::npos) << console;
        if (c.device) {
            EXPECT_NE(console.find(c.device), std::string::npos) << console;
            EXPECT_NE(logged.find(c.device), std::string::npos) << logged;
        } else {
            EXPECT_EQ(console.find("Device error code"), std::string::npos) << console;
            EXPECT_EQ(logged.find("Device error code"), std::string::npos) << logged;
        }
        EXPECT_EQ(info_.dwDeviceError, c.code);
    }
}

// The run's time-out stops a worker that waits inside a protocol: the stop
// is cooperative and the protocols go down only after the worker ended, then
// the library, then the transactions.
TEST_F(RunTest, TimeOutStopsTheWorkerBeforeTheProtocols) {
    backend_.ports.insert(u"ZEQ5:");
    backend_.answers = {{PROTO_SSDP, 0}};
    backend_.wrapperLoads = true;
    bool interrupted = false;
    backend_.flow = [&](CModem &m, DWORD) -> DWORD {
        interrupted = !m.InterruptibleSleep(10 * 60 * 1000);
        return 58;
    };
    const uint64_t start = ce::NowMs();
    g_Modem.SetBackend(&backend_);
    EXPECT_EQ(StartFwDownload(&info_, true), 67u);
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(ce::NowMs() - start < 301000, true);
    auto calls = backend_.Calls();
    std::vector<std::string> expected = {"Shutdown HIP",      "Shutdown DM",     "Shutdown DMSS download",
                                         "Shutdown SDP",      "Shutdown SSDP",   "Shutdown Sahara",
                                         "WrapperDeInit",     "WrapperDelete",   "FreeTransactions"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(ce::GetCounters().forcedTerminations, 0u);
}

TEST_F(RunTest, StartFailures) {
    g_Modem.SetBackend(&backend_);
    backend_.slotOk = false;
    EXPECT_EQ(StartFwDownload(&info_, true), 83u);
    backend_.slotOk = true;
    EXPECT_EQ(StartFwDownload(nullptr, true), 2u);
    info_.dwOperation = 7;
    EXPECT_EQ(StartFwDownload(&info_, true), 2u);
    // u3k with -q: 201/204 at once.
    info_.dwOperation = 0;
    info_.dwDeviceType = DEV_U3K;
    info_.bResetBeforeDownload = 0;
    EXPECT_EQ(StartFwDownload(&info_, true), 201u);
    DWORD secondary = 0;
    GetErrorText(1, &secondary);
    EXPECT_EQ(secondary, 204u);
    // u3k without the library: the same.
    info_.bResetBeforeDownload = 1;
    EXPECT_EQ(StartFwDownload(&info_, true), 201u);
    // A wrapper that cannot be allocated: the run goes on without it.
    backend_.wrapperCreates = false;
    info_.dwDeviceType = DEV_9X15;
    EXPECT_EQ(StartFwDownload(&info_, true), 82u);
}

// Kept: the sticky adapter flag; no port and no adapter is 82 (secondary 5),
// nothing answering on a port is 82 too (only the secondary differs).
TEST_F(RunTest, NoModuleAndTimeOut) {
    g_Modem.SetBackend(&backend_);
    EXPECT_EQ(StartFwDownload(&info_, true), 82u);
    DWORD secondary = 0;
    GetErrorText(1, &secondary);
    EXPECT_EQ(secondary, 5u);
    // Switched u5k waiting silently for its download port: the run's time-out.
    info_.dwDeviceType = DEV_U5K;
    ce::devices::AdapterInfo a;
    a.name = "ZQULVOUSBNDIS1";
    ce::devices::AddAdapter(a);
    backend_.wrapperLoads = true;
    const uint64_t start = ce::NowMs();
    EXPECT_EQ(StartFwDownload(&info_, true), 67u);
    EXPECT_GE(ce::NowMs() - start, 300000u);
    ce::devices::RemoveAdapter("ZQULVOUSBNDIS1");
}

}  // namespace

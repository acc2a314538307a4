// The resilient wrapper port WMP9: (a built-in device wrapping the AT/PPP
// port ZEQ4:) through the device manager against the simulated module: the
// imposed DCB, the capture file, the module's drop-off and return around a
// system suspend and resume, a removal for good, and failures that are no
// removal.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kit/sim/app_serial.h"
#include "wanbridge_fixture.h"

namespace wanbridge_e2e {
namespace {

using kit::sim::AtFunction;

// Counts the pulses of a named event on a platform thread of its own.
class PulseCounter {
public:
    explicit PulseCounter(LPCWSTR name)
        : event_(CreateEventW(nullptr, TRUE, FALSE, name)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        thread_ = CreateThread(
            nullptr, 0,
            [](LPVOID self) -> DWORD {
                auto *c = static_cast<PulseCounter *>(self);
                HANDLE waits[2] = {c->stop_, c->event_};
                while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
                    ++c->count_;
                    // A pulse leaves the event reset; a set event is no pulse.
                    while (WaitForSingleObject(c->event_, 0) == WAIT_OBJECT_0) Sleep(1);
                }
                return 0;
            },
            this, 0, nullptr);
    }
    ~PulseCounter() {
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(stop_);
        CloseHandle(event_);
    }
    int Count() const { return count_; }
    bool Waiting() const { return ce::WaitersOn(event_) > 0; }

private:
    HANDLE event_, stop_, thread_;
    std::atomic<int> count_{0};
};

// Runs WaitCommEvent on a thread of its own.
struct Waiter {
    explicit Waiter(HANDLE h) : h(h) {
        thread = CreateThread(
            nullptr, 0,
            [](LPVOID self) -> DWORD {
                auto *w = static_cast<Waiter *>(self);
                DWORD ev = 0;
                const BOOL ok = WaitCommEvent(w->h, &ev, nullptr);
                w->error = ok ? 0 : GetLastError();
                w->events = ev;
                w->result = ok;
                return 0;
            },
            this, 0, nullptr);
    }
    ~Waiter() { Join(); }
    bool Join(DWORD ms = 120000) {
        if (!thread) return true;
        if (WaitForSingleObject(thread, ms) != WAIT_OBJECT_0) return false;
        CloseHandle(thread);
        thread = nullptr;
        return true;
    }
    HANDLE h;
    HANDLE thread;
    std::atomic<int> result{-1};
    std::atomic<DWORD> events{0}, error{0};
};

class WmpTest : public WanbridgeTest {
protected:
    void SetUp() override {
        WanbridgeTest::SetUp();
        ASSERT_EQ(ce::devices::LoadBuiltInDrivers(), 2u);  // WMP9: and ZQD1:
    }
    void TearDown() override {
        waiter_.reset();
        ejected_.reset();
        if (HasFailure() && std::getenv("WMP_TEST_LOG")) {
            const std::u16string all = Log();
            std::fprintf(stderr, "%s\n", std::string(all.begin(), all.end()).c_str());
        }
        WanbridgeTest::TearDown();
    }
    std::shared_ptr<kit::sim::SimDevice> PlugAt() {
        at_ = std::make_shared<AtFunction>();
        auto p = std::make_shared<AppModePersonality>();
        p->SetFunction(3, at_);
        const size_t attaches = Logged(u"USBDeviceAttachThread: exit");
        auto dev = Plug(DeviceType::T9x15, p);
        EXPECT_TRUE(WaitFor([&] { return Logged(u"USBDeviceAttachThread: exit") > attaches; }));
        return dev;
    }
    static HANDLE OpenWmp() {
        return CreateFileW(u"WMP9:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    static DWORD OpenHandlesOf(const std::u16string &name) {
        for (auto &d : ce::devices::ListDevices())
            if (d.name == name) return d.openHandles;
        return DWORD(-1);
    }
    static bool Listed(const std::u16string &name) { return OpenHandlesOf(name) != DWORD(-1); }
    static std::string ReadFor(HANDLE h, DWORD ms, size_t want = 0) {
        std::string got;
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < ms && (want == 0 || got.size() < want)) {
            char buf[256];
            DWORD n = 0;
            if (!ReadFile(h, buf, sizeof(buf), &n, nullptr)) break;
            got.append(buf, n);
        }
        return got;
    }
    // The first open's monitor has reported the module in (its re-open ran).
    bool MonitorSettled(size_t readiness = 1) {
        return WaitFor([&] { return Logged(u"WMP9 communication readiness = 1") >= readiness; });
    }
    void SetWmp(const char16_t *name, DWORD v) {
        ASSERT_TRUE(kit::sim::SetRegDword(HKEY_LOCAL_MACHINE, kit::sim::kWmpKeyPath, name, v));
    }
    std::vector<uint8_t> CaptureFile() const {
        std::ifstream f(HostPath("\\SS_LogPort9.bin"), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

    // Opens the port with EV_RXCHAR, counts KX_EJECTED pulses and leaves a
    // WaitCommEvent pending on it.
    void OpenWithPendingWait(HANDLE *h) {
        *h = OpenWmp();
        ASSERT_NE(*h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(MonitorSettled());
        ASSERT_TRUE(SetCommMask(*h, EV_RXCHAR));
        ejected_ = std::make_unique<PulseCounter>(u"KX_EJECTED");
        ASSERT_TRUE(WaitFor([&] { return ejected_->Waiting(); }));
        waiter_ = std::make_unique<Waiter>(*h);
        Sleep(100);  // the waiter is inside its wait
    }

    std::shared_ptr<AtFunction> at_;
    std::unique_ptr<PulseCounter> ejected_;
    std::unique_ptr<Waiter> waiter_;
};

DWORD Be32(const std::vector<uint8_t> &b, size_t at) {
    return DWORD(b[at]) << 24 | DWORD(b[at + 1]) << 16 | DWORD(b[at + 2]) << 8 | b[at + 3];
}

TEST_F(WmpTest, LoadedAtBootAndImposesItsDcbOnOneSharedZeqOpen) {
    // A built-in device: there before any module.
    EXPECT_TRUE(Listed(u"WMP9:"));
    EXPECT_FALSE(Listed(u"ZEQ4:"));
    auto dev = PlugAt();
    HANDLE a = OpenWmp();
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(MonitorSettled());
    EXPECT_EQ(OpenHandlesOf(u"ZEQ4:"), 1u);
    // Whatever the caller asks, the ZEQ port gets the imposed DCB.
    DCB dcb = {};
    ASSERT_TRUE(GetCommState(a, &dcb));
    EXPECT_EQ(dcb.BaudRate, 115000u);
    EXPECT_EQ(DcbFlags(dcb), 0x5011u);
    dcb.BaudRate = 9600;
    SetDcbFlags(dcb, 0x11);
    dcb.XonChar = 0x11;
    ASSERT_TRUE(SetCommState(a, &dcb));
    DCB back = {};
    ASSERT_TRUE(GetCommState(a, &back));
    EXPECT_EQ(back.BaudRate, 115000u);
    EXPECT_EQ(DcbFlags(back), 0x5011u);
    EXPECT_EQ(back.ByteSize, 8);
    EXPECT_EQ(back.XonChar, 0);
    EXPECT_EQ(back.XoffChar, 0);
    // A second open shares the port; the bytes go through.
    HANDLE b = OpenWmp();
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenHandlesOf(u"ZEQ4:"), 1u);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(b, "AT\r", 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(ReadFor(a, 2000, 9), "AT\r\r\nOK\r\n");
    SetLastError(0);
    EXPECT_EQ(SetFilePointer(a, 0, nullptr, FILE_CURRENT), DWORD(-1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SEEK_ON_DEVICE));
    // The first close closes it for both.
    CloseHandle(a);
    EXPECT_EQ(OpenHandlesOf(u"ZEQ4:"), 0u);
    SetLastError(0);
    EXPECT_FALSE(WriteFile(b, "AT\r", 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(b);
    EXPECT_EQ(Logged(u"Pulse EjectCardEvent"), 0u);
    Unplug(dev);
    EXPECT_TRUE(Listed(u"WMP9:"));
}

TEST_F(WmpTest, CaptureFileHoldsTimeAndDataRecords) {
    SetWmp(u"SS_Log", 2);
    auto dev = PlugAt();
    ce::SetWallClock(2020, 1, 1, 0, 0, 0, 300);
    const DWORD base = 1577836800;  // 0x5E0BE100
    HANDLE h = OpenWmp();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(MonitorSettled());
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "AT\r", 3, &n, nullptr));
    const std::string answer = ReadFor(h, 2000, 9);
    EXPECT_EQ(answer, "AT\r\r\nOK\r\n");
    CloseHandle(h);
    const std::vector<uint8_t> f = CaptureFile();
    // The time record of the creation, the monitor's first re-open (a day
    // later), then the 3 bytes written.
    ASSERT_GE(f.size(), 5u + 5u + 14u);
    EXPECT_EQ(f[0], 0x07);
    const DWORD t0 = Be32(f, 1);
    EXPECT_GE(t0, base);
    EXPECT_LT(t0, base + 5);
    EXPECT_EQ(f[5], 0x07);
    EXPECT_GE(Be32(f, 6), t0 + 86400);
    EXPECT_LT(Be32(f, 6), t0 + 86400 + 5);
    const std::vector<uint8_t> head(f.begin() + 10, f.begin() + 10 + 5);
    EXPECT_EQ(head[0], 0x07);
    EXPECT_GE(Be32(head, 1), t0);
    EXPECT_EQ(f[15], 0x06);
    EXPECT_LE(f[16], 9);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 17, f.begin() + 23),
              (std::vector<uint8_t>{0x01, 0x00, 0x03, 'A', 'T', '\r'}));
    // What was read follows as records of direction 2.
    std::string read;
    for (size_t at = 23; at + 10 <= f.size();) {
        ASSERT_EQ(f[at], 0x07);
        ASSERT_EQ(f[at + 5], 0x06);
        EXPECT_EQ(f[at + 7], 0x02);
        const size_t len = size_t(f[at + 8]) << 8 | f[at + 9];
        ASSERT_LE(at + 10 + len, f.size());
        read.append(f.begin() + at + 10, f.begin() + at + 10 + len);
        at += 10 + len;
    }
    EXPECT_EQ(read, answer);
    Unplug(dev);
}

// A system suspend during which the module leaves the bus, and a resume after
// which it comes back: the port closes silently and re-opens with the
// caller's mask; a pending wait carries on and nothing pulses KX_EJECTED but
// the driver's own removal.
TEST_F(WmpTest, ResumeWithTheModuleBackReopensWithoutAPulse) {
    auto dev = PlugAt();
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_NO_FATAL_FAILURE(OpenWithPendingWait(&h));
    PulseCounter &ejected = *ejected_;
    Waiter &waiter = *waiter_;

    ce::devices::SuspendSystem();
    ce::usb::Unplug(dev);
    ce::devices::ResumeSystem();
    const DWORD resumed = GetTickCount();
    ASSERT_TRUE(ce::usb::WaitDetached(dev, 120000));
    ASSERT_TRUE(WaitFor([&] { return Logged(u"WMP9 is NOT ready to communicate, isJustResumed = 1") > 0; }));
    EXPECT_EQ(waiter.result, -1);  // still held
    auto back = PlugAt();
    ASSERT_TRUE(MonitorSettled(2));
    EXPECT_LT(GetTickCount() - resumed, 20000u);
    EXPECT_EQ(OpenHandlesOf(u"ZEQ4:"), 1u);
    // The wait goes on on the new port with the caller's mask.
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "AT\r", 3, &n, nullptr));
    ASSERT_TRUE(waiter.Join());
    EXPECT_EQ(waiter.result, TRUE);
    EXPECT_EQ(waiter.events, DWORD(EV_RXCHAR));
    EXPECT_EQ(ReadFor(h, 2000, 9), "AT\r\r\nOK\r\n");
    EXPECT_EQ(Logged(u"Pulse EjectCardEvent"), 0u);
    EXPECT_EQ(ejected.Count(), 1);  // the driver's removal only
    CloseHandle(h);
    Unplug(back);
}

// A resume with the module still on the bus: the first call after it finds
// the port's resume unsettled, the monitor fakes the removal and arrival
// (a silent close and a re-open), and the call goes on.
TEST_F(WmpTest, ResumeWithTheModuleStayingReopensOnTheNextCall) {
    auto dev = PlugAt();
    HANDLE h = OpenWmp();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(MonitorSettled());
    ce::devices::SuspendSystem();
    ce::devices::ResumeSystem();
    DWORD n = 0;
    const DWORD start = GetTickCount();
    ASSERT_TRUE(WriteFile(h, "AT\r", 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_LT(GetTickCount() - start, 5000u);
    EXPECT_EQ(Logged(u"WMP9 m_hDeviceJustResumedEvent still set! for CommDevice::Write. Keep waiting."), 1u);
    EXPECT_EQ(Logged(u"Couldn't see device removal on PBT_RESUME. Fake the device removal and arrival"), 1u);
    EXPECT_EQ(Logged(u"Close WMP9, bSilent = 1"), 1u);
    EXPECT_EQ(Logged(u"WMP9 communication readiness = 1"), 2u);
    EXPECT_EQ(ReadFor(h, 2000, 9), "AT\r\r\nOK\r\n");
    EXPECT_EQ(Logged(u"Pulse EjectCardEvent"), 0u);
    CloseHandle(h);
    Unplug(dev);
}

// A module that does not come back within 20 s of the resume: the held call
// gives up (14 passes of about a second), then the monitor closes the port
// for good, so later calls fail at once with ERROR_INVALID_HANDLE instead of
// being held again.
TEST_F(WmpTest, ModuleNotBackWithin20sAfterAResumeClosesThePort) {
    auto dev = PlugAt();
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_NO_FATAL_FAILURE(OpenWithPendingWait(&h));
    ce::devices::SuspendSystem();
    ce::usb::Unplug(dev);
    ce::devices::ResumeSystem();
    const DWORD resumed = GetTickCount();
    ASSERT_TRUE(ce::usb::WaitDetached(dev, 120000));
    ASSERT_TRUE(waiter_->Join());
    EXPECT_EQ(waiter_->result, FALSE);
    EXPECT_EQ(Logged(u"WMP9 m_hDeviceJustResumedEvent still set! for CommDevice::IoControl. Giveup."), 1u);
    ASSERT_TRUE(WaitFor([&] { return Logged(u"Close WMP9, bSilent = 0") == 1; }));
    EXPECT_GE(GetTickCount() - resumed, 20000u);
    EXPECT_EQ(Logged(u"port removed but couldn't detect port arrival. Notify power down"), 1u);
    EXPECT_EQ(Logged(u"WMP9 is NOT ready to communicate, isJustResumed = 0"), 1u);
    ASSERT_TRUE(WaitFor([&] { return Logged(u"WMP9 closed!") == 2; }));
    Sleep(2500);  // the close's pause
    DWORD n = 0;
    const DWORD start = GetTickCount();
    SetLastError(0);
    EXPECT_FALSE(WriteFile(h, "AT\r", 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_LT(GetTickCount() - start, 100u);
    EXPECT_EQ(Logged(u"Pulse EjectCardEvent"), 0u);  // the port was closed already
    CloseHandle(h);
}

// A removal no resume explains (within the first 30 s after boot: no resume
// was ever seen, which is not one 0 ms ago) closes the port for good and
// pulses KX_EJECTED; the port stays closed when the module comes back.
TEST_F(WmpTest, RemovalWithoutResumePulsesEjectedAndClosesThePort) {
    auto dev = PlugAt();
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_NO_FATAL_FAILURE(OpenWithPendingWait(&h));
    PulseCounter &ejected = *ejected_;
    Waiter &waiter = *waiter_;
    ASSERT_LT(GetTickCount(), 30000u);
    Unplug(dev);
    ASSERT_TRUE(waiter.Join());
    EXPECT_EQ(waiter.result, FALSE);
    EXPECT_EQ(waiter.error, DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(Logged(u"Pulse EjectCardEvent"), 1u);
    EXPECT_EQ(Logged(u"Don't fake InsertCardEvent since DevicePresence not signaled"), 1u);
    EXPECT_EQ(ejected.Count(), 2);  // the driver's and the port's
    DWORD n = 0;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(h, "AT\r", 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    auto back = PlugAt();
    // (The close of port 9 re-opens the port to drop DTR while the module
    // returns; then the monitor's re-open is refused.)
    ASSERT_TRUE(WaitFor([&] { return Logged(u"Fail ReOpen WMP9 because m_bGoOnOverSuspend = FALSE") > 0; }));
    Sleep(3000);
    EXPECT_EQ(OpenHandlesOf(u"ZEQ4:"), 0u);
    EXPECT_EQ(Logged(u"Fail ReOpen WMP9 because m_bGoOnOverSuspend = FALSE"), 1u);
    // Closing and opening again serves the caller anew.
    CloseHandle(h);
    h = OpenWmp();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(h, "AT\r", 3, &n, nullptr));
    EXPECT_EQ(ReadFor(h, 2000, 9), "AT\r\r\nOK\r\n");
    CloseHandle(h);
    Unplug(back);
}

// Closing port 9 drops DTR and waits for carrier detect to go: at once when
// the module ends its data call, else 6 checks 700 ms apart (3.5 s), then the
// close's 2 s pause.
TEST_F(WmpTest, ClosingPort9WaitsForCarrierDetectToGo) {
    for (bool modemEndsCall : {true, false}) {
        SCOPED_TRACE(modemEndsCall);
        auto p = std::make_shared<AppModePersonality>();
        auto at = std::make_shared<AtFunction>();
        if (modemEndsCall)
            p->SetFunction(3, at);
        else
            p->SetFunction(3, std::make_shared<kit::sim::SinkFunction>());
        const size_t attaches = Logged(u"USBDeviceAttachThread: exit");
        auto dev = Plug(DeviceType::T9x15, p);
        ASSERT_TRUE(WaitFor([&] { return Logged(u"USBDeviceAttachThread: exit") > attaches; }));
        HANDLE h = OpenWmp();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(MonitorSettled(modemEndsCall ? 1 : 2));
        if (modemEndsCall) {
            kit::sim::AppPort port(*p, *dev, 3);
            at->SetCarrier(port, true);
        } else {
            p->SendSerialState(3, kit::sim::kSerialDcd | kit::sim::kSerialDsr);
        }
        DWORD status = 0;
        ASSERT_TRUE(WaitFor([&] { return GetCommModemStatus(h, &status) && (status & MS_RLSD_ON); }));
        const size_t gaveUp = Logged(u"Modem still in a data call (dwMdmStatus = 0xa0). Give up!");
        const DWORD start = GetTickCount();
        CloseHandle(h);
        const DWORD took = GetTickCount() - start;
        if (modemEndsCall) {
            EXPECT_GE(took, 2000u);
            EXPECT_LT(took, 2500u);
            EXPECT_EQ(Logged(u"Modem still in a data call (dwMdmStatus = 0xa0). Give up!"), gaveUp);
        } else {
            EXPECT_GE(took, 5500u);
            EXPECT_LT(took, 6000u);
            EXPECT_EQ(Logged(u"Modem still in a data call (dwMdmStatus = 0xa0). Give up!"), gaveUp + 1);
        }
        Unplug(dev);
    }
}

// A wait that fails for its own reasons (no mask: 87) is no removal.
TEST_F(WmpTest, AFailedWaitWithoutAMaskIsNoRemoval) {
    auto dev = PlugAt();
    HANDLE h = OpenWmp();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(MonitorSettled());
    DWORD ev = 0;
    SetLastError(0);
    EXPECT_FALSE(WaitCommEvent(h, &ev, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    Sleep(5000);
    EXPECT_EQ(Logged(u"Pulse EjectCardEvent"), 0u);
    EXPECT_EQ(Logged(u"CardRemovedNotify"), 0u);
    EXPECT_EQ(OpenHandlesOf(u"ZEQ4:"), 1u);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "AT\r", 3, &n, nullptr));
    EXPECT_EQ(ReadFor(h, 2000, 9), "AT\r\r\nOK\r\n");
    CloseHandle(h);
    Unplug(dev);
}

// A first open that finds no ZEQ port leaves neither monitor nor capture file
// behind: nothing opens the port in the background when the module arrives.
TEST_F(WmpTest, AFailedFirstOpenLeavesNothingRunning) {
    SetWmp(u"SS_Log", 2);
    const DWORD start = GetTickCount();
    EXPECT_EQ(OpenWmp(), INVALID_HANDLE_VALUE);
    EXPECT_GE(GetTickCount() - start, 2000u);
    EXPECT_EQ(Logged(u"WMP9 Open err = 2, retryCnt = 3"), 1u);
    // The capture file is closed again (it can be deleted).
    EXPECT_TRUE(DeleteFileW(u"\\SS_LogPort9.bin"));
    auto dev = PlugAt();
    Sleep(5000);
    EXPECT_EQ(OpenHandlesOf(u"ZEQ4:"), 0u);
    EXPECT_EQ(Logged(u"WMP9 is ready to communicate"), 0u);
    // A later open works.
    HANDLE h = OpenWmp();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenHandlesOf(u"ZEQ4:"), 1u);
    CloseHandle(h);
    Unplug(dev);
}

// The SS_Log trace names bytes 5 to 7 only where the block has them.
TEST_F(WmpTest, TraceOfAShortBlockReadsNothingBeyondIt) {
    SetWmp(u"SS_Log", 1);
    auto dev = PlugAt();
    HANDLE h = OpenWmp();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const char block[8] = {'A', 'T', '\r', 0, 0, char(0xCC), char(0xDD), char(0xEE)};
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, block, 3, &n, nullptr));
    EXPECT_EQ(Logged(u"WMP9 Writefile (b[5,6,7] = 0x0 0x0 0x0)"), 1u);
    EXPECT_EQ(Logged(u"(b[5,6,7] = 0xcc"), 0u);
    CloseHandle(h);
    Unplug(dev);
}

}  // namespace
}  // namespace wanbridge_e2e

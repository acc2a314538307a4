// Bootpipe against a module that answers with errors, broken frames or
// nothing, loses transfers or leaves the bus in the middle.
#include "bootpipe_fixture.h"

#include <mutex>
#include <string>

#include "ce/platform.h"

namespace bootpipe_test {
namespace {

class BootpipeErrorTest : public BootpipeTest {
protected:
    void SetUp() override {
        BootpipeTest::SetUp();
        store_ = MakeImageSet("\\Storage\\Fw\\ATT", "2", 150000, 3000, 2000);
        SelectCarrier(u"\\Storage\\Fw\\ATT", 2);
    }
    void ExpectImagesIdentical(const DownloadModePersonality &p) {
        auto images = p.Images();
        EXPECT_EQ(images[dl::kImageAmss], store_.amss);
        EXPECT_EQ(images[dl::kImageApps], store_.apps);
        EXPECT_EQ(images[dl::kImageUqcn], store_.uqcn);
    }
    Store store_;
};

TEST_F(BootpipeErrorTest, ErrorsRestartFromHelloUntilTheRetriesRunOut) {
    struct Case {
        const char *name;
        int maximumRetries;  // -1: value missing (default 10)
        std::vector<DownloadRule> rules;
        int hellos;
        bool givesUp;
    } cases[] = {
        {"two time-outs in the amss data", -1,
         {DownloadRule::ErrorAfterBytes(dl::kImageAmss, 70000).Times(2)}, 3, false},
        {"bad CRC on the uqcn open", -1, {DownloadRule::ErrorOn(dl::kOpenUnframed, dl::kErrBadCrc, dl::kImageUqcn)}, 2,
         false},
        {"no retries at all", 0, {DownloadRule::ErrorOn(dl::kOpenUnframed, dl::kErrInvalidLength)}, 1, true},
        {"two retries, every Hello fails", 2, {DownloadRule::ErrorOn(dl::kHello, dl::kErrTimeout).Times(-1)}, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        capture_->Clear();
        if (c.maximumRetries >= 0) SetRegDword(u"MaximumRetries", DWORD(c.maximumRetries));
        auto p = std::make_shared<DownloadModePersonality>();
        for (auto &r : c.rules) p->AddRule(r);
        auto dev = Plug(DeviceType::T9x15, p);
        if (!c.givesUp) {
            ASSERT_TRUE(WaitGone(dev));
            EXPECT_TRUE(p->Finished());
            ExpectImagesIdentical(*p);
            EXPECT_EQ(Logged(u"Maximum retries unspecified, use default max 10 retries."), 1u);
        } else {
            ASSERT_TRUE(WaitFor([] { return EventSet(u"ZEQ_modem_needs_shutdown"); }));
            EXPECT_EQ(Logged(u"BOOTPIPE HandleErrorResponse: No more firmware download retries as it hits the maximum"),
                      1u);
            // Given up: the driver idles and the module stays on the bus.
            Sleep(30000);
            EXPECT_TRUE(dev->OnBus());
            EXPECT_FALSE(p->Finished());
            ce::usb::Unplug(dev);
            ASSERT_TRUE(WaitGone(dev));
        }
        EXPECT_EQ(p->Counts().hellos, c.hellos);
        EXPECT_EQ(Logged(u"BOOTPIPE HandleErrorResponse: Firmware download retry #"), size_t(c.hellos - 1));
        EXPECT_FALSE(EventExists(u"ZEQ_modem_needs_shutdown"));
        HKEY k;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL", 0, KEY_ALL_ACCESS, &k), 0);
        RegDeleteValueW(k, u"MaximumRetries");
        RegCloseKey(k);
    }
}

TEST_F(BootpipeErrorTest, DoneWithABadStatusSendsEveryImageAgain) {
    auto p = std::make_shared<DownloadModePersonality>();
    p->AddRule(DownloadRule::StatusOn(dl::kDone, 2));
    // The second done answer's reason text runs up to the check bytes with no terminator.
    DownloadRule unterminated = DownloadRule::On(dl::kDone, DownloadRule::Do::Raw);
    unterminated.raw = dl::Frame(dl::kDoneResponse, {0x02, 0x00, 'n', 'o', ' ', 'e', 'n', 'd'});
    p->AddRule(unterminated);
    auto dev = Plug(DeviceType::T9x15, p);
    ASSERT_TRUE(WaitGone(dev));
    EXPECT_TRUE(p->Finished());
    EXPECT_EQ(p->Counts().writes, 9);
    EXPECT_EQ(p->Counts().dones, 3);
    ExpectImagesIdentical(*p);
    EXPECT_EQ(Logged(u"BOOTPIPE ProcessPacket: done response error: 2, image type: 0, reason: "), 2u);
    EXPECT_EQ(Logged(u"BOOTPIPE ProcessPacket: done response error: 2, image type: 0, reason: no end.\r\n"), 1u);
    EXPECT_EQ(Logged(u"Firmware download retry #2."), 1u);
}

TEST_F(BootpipeErrorTest, RetriesCountAcrossModulesWhileTheDriverStaysLoaded) {
    KeepDriverLoaded();
    SetRegDword(u"MaximumRetries", 1);
    // The first module uses the one retry ...
    auto p1 = std::make_shared<DownloadModePersonality>();
    p1->AddRule(DownloadRule::ErrorOn(dl::kHello, dl::kErrTimeout));
    auto d1 = Plug(DeviceType::T9x15, p1);
    ASSERT_TRUE(WaitGone(d1));
    EXPECT_TRUE(p1->Finished());
    EXPECT_EQ(Logged(u"Firmware download retry #1."), 1u);
    // ... so the next module's first error gives up at once.
    auto p2 = std::make_shared<DownloadModePersonality>();
    p2->AddRule(DownloadRule::ErrorOn(dl::kHello, dl::kErrTimeout));
    auto d2 = Plug(DeviceType::T9x15, p2);
    ASSERT_TRUE(WaitFor([] { return EventSet(u"ZEQ_modem_needs_shutdown"); }));
    EXPECT_EQ(Logged(u"No more firmware download retries as it hits the maximum 1 times."), 1u);
    EXPECT_EQ(p2->Counts().hellos, 1);
    ce::usb::Unplug(d2);
    ASSERT_TRUE(WaitGone(d2));
}

TEST_F(BootpipeErrorTest, MalformedAndOutOfStateAnswersAreDropped) {
    // Frames sent ahead of the real answers; each must change nothing.
    V bad = dl::FrameWithBadCheck(dl::kOpenResponse, {0, 0, 1, 0, 0, 0, 0});
    V noClosingFlag = dl::Frame(dl::kOpenResponse, {0, 0, 1, 0, 0, 0, 0});
    noClosingFlag.pop_back();
    V danglingEscape = Bytes({0x7E, 0x26, 0x00, 0x7D, 0x7E});
    auto p = std::make_shared<DownloadModePersonality>();
    p->AddRule(DownloadRule::On(dl::kOpenUnframed, DownloadRule::Do::Normal, dl::kImageAmss)
                   .Before(bad)
                   .Before(noClosingFlag)
                   .Before(Bytes({0x7E}))
                   .Before(Bytes({0x7E, 0x7E}))
                   .Before(danglingEscape));
    // A Hello answer while the apps open is outstanding (state 3).
    p->AddRule(DownloadRule::On(dl::kOpenUnframed, DownloadRule::Do::Normal, dl::kImageApps)
                   .Before(dl::Frame(dl::kHelloResponse, {})));
    // A Hello answer whose check bytes arrive escaped (payload 01: check 7E 2D).
    DownloadRule escaped = DownloadRule::On(dl::kHello, DownloadRule::Do::Raw);
    escaped.raw = dl::Frame(dl::kHelloResponse, {0x01});
    ASSERT_EQ(escaped.raw, Bytes({0x7E, 0x02, 0x01, 0x7D, 0x5E, 0x2D, 0x7E}));
    p->AddRule(escaped);
    auto dev = Plug(DeviceType::T9x15, p);
    ASSERT_TRUE(WaitGone(dev));
    EXPECT_TRUE(p->Finished());
    EXPECT_EQ(p->Counts().hellos, 1);
    ExpectImagesIdentical(*p);
    EXPECT_EQ(Logged(u"BOOTPIPE ParseAndAddToReadQueue: Frame header is missing in the response packet."), 1u);
    EXPECT_EQ(Logged(u"Packet CRC verification failure for command 0x26."), 2u);  // bad check, dangling escape
    EXPECT_EQ(Logged(u"Packet CRC verification failure for command 0x"), 4u);    // + "7E" and "7E 7E"
    EXPECT_EQ(Logged(u"BOOTPIPE ProcessPacket: Hello response doens't match the current state (3)."), 1u);
}

TEST_F(BootpipeErrorTest, FailedTransferStopsTheImageAndTheModulesTimeoutRestartsIt) {
    auto p = std::make_shared<DownloadModePersonality>();
    // The 4th OUT transfer is the first amss chunk: it fails on the bus.
    auto dev = kit::sim::MakeDownloadModule(DeviceType::T9x15, p);
    dev->AddFault(kit::sim::Fault::FailEndpoint(0x01, USB_DEVICE_NOT_RESPONDING_ERROR).Skip(3));
    ASSERT_TRUE(ce::usb::Plug(dev));
    ASSERT_TRUE(WaitFor([&] { return Logged(u"BOOTPIPE SendData: Previous transfer failed") == 1; }));
    EXPECT_EQ(Logged(u"***BOOTPIPE TransmitBytes: Transfer status error = 00000005***"), 1u);
    // The module times out waiting for the data; the retry goes through the same bulk-out thread.
    p->ReportError(*dev, dl::kErrTimeout);
    ASSERT_TRUE(WaitGone(dev));
    EXPECT_TRUE(p->Finished());
    EXPECT_EQ(p->Counts().hellos, 2);
    ExpectImagesIdentical(*p);
}

TEST_F(BootpipeErrorTest, RequestWaitsUntilTheChunkInFlightWasSent) {
    // The second amss chunk (6th OUT transfer) is held 5 s on the bus; the
    // module reports a time-out meanwhile. The restart's Hello must not be
    // built into the buffer that chunk is still being sent from.
    auto p = std::make_shared<DownloadModePersonality>();
    auto dev = kit::sim::MakeDownloadModule(DeviceType::T9x15, p);
    dev->AddFault(kit::sim::Fault::Delay(0x01, 5000).Skip(4));
    ASSERT_TRUE(ce::usb::Plug(dev));
    ASSERT_TRUE(WaitFor([&] { return Outs(*dev).size() >= 4; }));
    Sleep(100);
    p->ReportError(*dev, dl::kErrTimeout);
    ASSERT_TRUE(WaitGone(dev));
    EXPECT_TRUE(p->Finished());
    auto outs = Outs(*dev);
    ASSERT_GT(outs.size(), 5u);
    V second(store_.amss.begin() + 0xFFFF, store_.amss.begin() + 2 * 0xFFFF);
    EXPECT_EQ(outs[4], second);
    ExpectImagesIdentical(*p);
}

TEST_F(BootpipeErrorTest, SilentModuleKeepsTheDriverWaitingUntilRemoval) {
    auto p = std::make_shared<DownloadModePersonality>();
    p->AddRule(DownloadRule::On(dl::kHello, DownloadRule::Do::Silence));
    auto dev = Plug(DeviceType::T9x15, p);
    Sleep(60000);
    EXPECT_EQ(p->Counts().hellos, 1);
    EXPECT_TRUE(EventSet(u"BOOTPIPE_EVENT"));
    EXPECT_FALSE(EventSet(u"ZEQ_modem_needs_shutdown"));
    ce::usb::Unplug(dev);
    ASSERT_TRUE(WaitGone(dev));
    EXPECT_FALSE(EventExists(u"BOOTPIPE_EVENT"));
    EXPECT_EQ(Logged(u"BOOTPIPE StateMachineThread: State machine exits due to the device removal."), 1u);
}

TEST_F(BootpipeErrorTest, RemovalDuringAnImageLeavesNothingBehind) {
    KeepDriverLoaded();
    ce::usb::UnplugAll();
    const uint64_t handles = ce::GetCounters().openHandles;
    const auto mem = ce::system::GetMemoryCounters();
    auto p = std::make_shared<DownloadModePersonality>();
    p->AddRule(DownloadRule::PullAfterBytes(dl::kImageAmss, 0xFFFF));
    auto dev = Plug(DeviceType::T9x15, p);
    ASSERT_TRUE(WaitGone(dev));
    EXPECT_FALSE(p->Finished());
    ce::usb::UnplugAll();
    kit::sim::Quiesce();
    EXPECT_EQ(ce::GetCounters().openHandles, handles);
    const auto after = ce::system::GetMemoryCounters();
    EXPECT_EQ(after.virtualRegions, mem.virtualRegions);
    EXPECT_EQ(after.localBlocks, mem.localBlocks);
    EXPECT_EQ(ce::GetCounters().liveThreads, 0u);
    EXPECT_EQ(Logged(u"pChannel->m_pBuffer freed."), 1u);
    EXPECT_EQ(Logged(u"BOOTPIPE BulkOutThread: Channel #0 exits, tickCount"), 1u);
    EXPECT_EQ(Logged(u"BOOTPIPE BulkInThread: Channel #0 exits, tickCount"), 1u);
    EXPECT_FALSE(EventExists(u"BOOTPIPE_EVENT"));

    // The driver takes the next module as if nothing had happened.
    auto p2 = std::make_shared<DownloadModePersonality>();
    auto d2 = Plug(DeviceType::T9x15, p2);
    ASSERT_TRUE(WaitGone(d2));
    EXPECT_TRUE(p2->Finished());
    ExpectImagesIdentical(*p2);
}

TEST_F(BootpipeErrorTest, SecondModuleIsRefusedWhileTheFirstIsServedAndTheFirstCarriesOn) {
    auto p1 = std::make_shared<DownloadModePersonality>();
    p1->AddRule(DownloadRule::On(dl::kHello, DownloadRule::Do::Silence));
    auto d1 = Plug(DeviceType::T9x15, p1);

    std::vector<ce::usb::BusEvent> events;
    std::mutex m;
    ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) {
        std::lock_guard lk(m);
        events.push_back(e);
    });
    // The second attach reads a new limit; the first instance keeps its own.
    SetRegDword(u"MaximumRetries", 0);
    auto p2 = std::make_shared<DownloadModePersonality>();
    auto d2 = std::make_shared<SimDevice>("second module",
                                          kit::sim::ModuleDescriptors(DeviceType::T9x25, kit::ids::Mode::Download), p2);
    const DWORD start = GetTickCount();
    ASSERT_TRUE(ce::usb::Plug(d2));
    ASSERT_TRUE(ce::usb::WaitAttached(d2, 60000));
    EXPECT_GE(GetTickCount() - start, 10000u);
    ce::usb::SetBusListener(nullptr);
    EXPECT_EQ(Logged(u"BOOTPIPE USBDeviceAttach: Failed because previous driver instance is still loaded"), 1u);
    {
        std::lock_guard lk(m);
        bool refused = false;
        for (auto &e : events) refused = refused || (e.device == "second module" && e.kind == ce::usb::BusEvent::DriverRefused);
        EXPECT_TRUE(refused);
    }
    EXPECT_EQ(p2->Counts().hellos, 0);
    EXPECT_TRUE(EventSet(u"BOOTPIPE_EVENT"));

    // The first module's instance still owns its events: the retry runs and finishes.
    p1->ReportError(*d1, dl::kErrTimeout);
    ASSERT_TRUE(WaitGone(d1));
    EXPECT_TRUE(p1->Finished());
    ExpectImagesIdentical(*p1);
    EXPECT_FALSE(EventExists(u"BOOTPIPE_EVENT"));
    ce::usb::Unplug(d2);
}

// Records whether the bus saw a driver refuse the named device.
class RefusalWatch {
public:
    explicit RefusalWatch(std::string device) : device_(std::move(device)) {
        ce::usb::SetBusListener([this](const ce::usb::BusEvent &e) {
            std::lock_guard lk(m_);
            if (e.device == device_ && e.kind == ce::usb::BusEvent::DriverRefused) refused_ = true;
            if (e.device == device_ && e.kind == ce::usb::BusEvent::DriverAccepted) accepted_ = true;
        });
    }
    ~RefusalWatch() { ce::usb::SetBusListener(nullptr); }
    bool Refused() {
        std::lock_guard lk(m_);
        return refused_ && !accepted_;
    }

private:
    std::string device_;
    std::mutex m_;
    bool refused_ = false, accepted_ = false;
};

TEST_F(BootpipeErrorTest, InterfaceWithoutABulkInEndpointIsRefused) {
    auto desc = kit::sim::ModuleDescriptors(DeviceType::T9x15, kit::ids::Mode::Download);
    auto &eps = desc.interfaces[0].endpoints;
    std::erase_if(eps, [](const kit::sim::EndpointSpec &e) { return (e.address & 0x80) != 0; });
    RefusalWatch watch("no in endpoint");
    auto p = std::make_shared<DownloadModePersonality>();
    auto dev = std::make_shared<SimDevice>("no in endpoint", desc, p);
    ASSERT_TRUE(ce::usb::Plug(dev));
    ASSERT_TRUE(ce::usb::WaitAttached(dev, 60000));
    EXPECT_TRUE(watch.Refused());
    EXPECT_EQ(Logged(u"BOOTPIPE USBDeviceAttach: Interface 0 has no bulk in endpoint."), 1u);
    EXPECT_EQ(Logged(u"Failed to open EndPoint"), 0u);
    EXPECT_EQ(p->Counts().hellos, 0);
    EXPECT_FALSE(EventExists(u"BOOTPIPE_EVENT"));
    ce::usb::Unplug(dev);
    ASSERT_TRUE(ce::usb::WaitDetached(dev, 60000));
    EXPECT_EQ(Logged(u"Device removed."), 0u);
}

TEST_F(BootpipeErrorTest, PipeThatCannotBeOpenedFailsTheAttach) {
    // The second module's attach waits for the first instance; meanwhile the
    // second module leaves the bus, so its pipes cannot be opened.
    auto p1 = std::make_shared<DownloadModePersonality>();
    p1->AddRule(DownloadRule::On(dl::kHello, DownloadRule::Do::Silence));
    auto d1 = Plug(DeviceType::T9x15, p1);
    RefusalWatch watch("gone module");
    auto p2 = std::make_shared<DownloadModePersonality>();
    auto d2 = std::make_shared<SimDevice>("gone module",
                                          kit::sim::ModuleDescriptors(DeviceType::T9x15, kit::ids::Mode::Download), p2);
    ASSERT_TRUE(ce::usb::Plug(d2));
    Sleep(1500);
    ce::usb::Unplug(d2);
    ce::usb::Unplug(d1);
    ASSERT_TRUE(WaitGone(d1));
    ASSERT_TRUE(ce::usb::WaitDetached(d2, 60000));
    EXPECT_EQ(Logged(u"BOOTPIPE OpenOutModemBulkPipe11: Failed to open EndPoint #1 out pipe, GLE = "), 1u);
    EXPECT_EQ(Logged(u"BOOTPIPE USBDeviceAttach: Failed to open output pipe"), 1u);
    EXPECT_TRUE(watch.Refused());
    EXPECT_EQ(Logged(u"BOOTPIPE USBDeviceNotifications: Device removed."), 1u);  // the first module only
    EXPECT_EQ(p2->Counts().hellos, 0);
    EXPECT_FALSE(EventExists(u"BOOTPIPE_EVENT"));
}

// Counts the driver's lines as they are written (on the writing thread) and
// wakes Wait once more than `bound` lines containing `part` came, or a line
// containing `end`: a thread that spins wakes it in real time, long before
// the virtual clock could move.
class LineBound {
public:
    LineBound(std::u16string part, size_t bound, std::u16string end = {})
        : part_(std::move(part)), end_(std::move(end)), bound_(bound) {
        wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ce::system::SetDebugSink([this](std::u16string_view text) {
            std::lock_guard lk(m_);
            texts_.emplace_back(text);
            if (text.find(part_) != std::u16string_view::npos && ++count_ > bound_) SetEvent(wake_);
            if (!end_.empty() && text.find(end_) != std::u16string_view::npos) SetEvent(wake_);
        });
    }
    ~LineBound() {
        ce::system::SetDebugSink({});
        CloseHandle(wake_);
    }
    // True when woken within `ms` (virtual time).
    bool Wait(DWORD ms) { return WaitForSingleObject(wake_, ms) == WAIT_OBJECT_0; }
    bool Passed() {
        std::lock_guard lk(m_);
        return count_ > bound_;
    }
    size_t Count() {
        std::lock_guard lk(m_);
        return count_;
    }
    size_t Logged(std::u16string_view part) {
        std::lock_guard lk(m_);
        size_t n = 0;
        for (auto &t : texts_) n += t.find(part) != std::u16string::npos;
        return n;
    }

private:
    std::u16string part_, end_;
    size_t bound_;
    HANDLE wake_;
    std::mutex m_;
    size_t count_ = 0;
    std::vector<std::u16string> texts_;
};

TEST_F(BootpipeErrorTest, HaltedInEndpointPausesResetsThePipeAndKeepsTheLogBounded) {
    // Each failed transfer writes three lines and pauses a second; every third
    // resets the pipe (one more line). A minute holds about 60 failures.
    LineBound lines(u"BOOTPIPE BulkInThread:", 250);
    auto p = std::make_shared<DownloadModePersonality>();
    auto dev = kit::sim::MakeDownloadModule(DeviceType::T9x15, p);
    dev->AddFault(kit::sim::Fault::StallEndpoint(0x81).Times(-1));  // halts again after every reset
    ASSERT_TRUE(ce::usb::Plug(dev));
    const DWORD start = GetTickCount();
    EXPECT_FALSE(lines.Wait(60000)) << lines.Count() << " lines";
    EXPECT_GE(GetTickCount() - start, 60000u);
    const size_t failures = lines.Logged(u"Get transfer status error in bulk in thread, dwStatus: 4.");
    EXPECT_GE(failures, 55u);
    EXPECT_LE(failures, 61u);
    EXPECT_EQ(lines.Logged(u"BOOTPIPE BulkInThread: Reset of the in pipe of channel #0 after "), failures / 3);
    EXPECT_EQ(lines.Logged(u"BOOTPIPE BulkInThread: Reset of the in pipe of channel #0 after 3 failed transfers done."),
              1u);
    EXPECT_EQ(p->Counts().hellos, 1);
    // The removal ends the pause at once: no forced end, nothing left running.
    ce::usb::Unplug(dev);
    ASSERT_TRUE(WaitGone(dev));
    EXPECT_EQ(lines.Logged(u"BOOTPIPE BulkInThread: Channel #0 exits, tickCount"), 1u);
    EXPECT_EQ(lines.Logged(u"exits timeout"), 0u);
}

TEST_F(BootpipeErrorTest, InEndpointHaltedOnceIsResetAndTheDownloadCarriesOn) {
    LineBound lines(u"BOOTPIPE BulkInThread:", 50, u"BOOTPIPE USBDeviceNotifications: Device Removed @ tc");
    auto p = std::make_shared<DownloadModePersonality>();
    auto dev = kit::sim::MakeDownloadModule(DeviceType::T9x15, p);
    dev->AddFault(kit::sim::Fault::StallEndpoint(0x81));  // stays halted until the pipe is reset
    const DWORD start = GetTickCount();
    ASSERT_TRUE(ce::usb::Plug(dev));
    ASSERT_TRUE(lines.Wait(120000));
    EXPECT_FALSE(lines.Passed()) << lines.Count() << " lines";
    if (lines.Passed()) ce::usb::Unplug(dev);
    ASSERT_TRUE(WaitGone(dev));
    EXPECT_TRUE(p->Finished());
    ExpectImagesIdentical(*p);
    EXPECT_EQ(lines.Logged(u"Get transfer status error in bulk in thread, dwStatus: 4."), 3u);
    EXPECT_EQ(lines.Logged(u"BOOTPIPE BulkInThread: Reset of the in pipe of channel #0 after 3 failed transfers done."),
              1u);
    EXPECT_GE(GetTickCount() - start, 3000u);  // three pauses
}

TEST_F(BootpipeErrorTest, InterfaceWithoutABulkInEndpointBesideTheDownloadInterfaceIsLeftUnused) {
    auto desc = kit::sim::ModuleDescriptors(DeviceType::T9x15, kit::ids::Mode::Download);
    kit::sim::InterfaceSpec second;
    second.number = 1;
    second.endpoints = {kit::sim::BulkOut(0x02)};
    desc.interfaces.push_back(second);
    auto p = std::make_shared<DownloadModePersonality>();
    auto dev = std::make_shared<SimDevice>("two interfaces", desc, p);
    ASSERT_TRUE(ce::usb::Plug(dev));
    ASSERT_TRUE(WaitGone(dev));
    EXPECT_TRUE(p->Finished());
    ExpectImagesIdentical(*p);
    EXPECT_EQ(Logged(u"BOOTPIPE USBDeviceAttach: Interface 1 has no bulk in endpoint, interface not used."), 1u);
    EXPECT_EQ(Logged(u"Bulkout thread priority is set to"), 1u);  // the download interface's only
    for (auto &r : dev->Records()) EXPECT_NE(r.endpoint, 0x02);
}

TEST_F(BootpipeErrorTest, GiveUpDecidedWhileTheModuleIsRemovedStillReachesTheNamedEvent) {
    // A program watches the give-up event.
    HANDLE watched = CreateEventW(nullptr, TRUE, FALSE, u"ZEQ_modem_needs_shutdown");
    ASSERT_NE(watched, nullptr);
    DWORD seen = WAIT_FAILED;
    struct Watch {
        HANDLE event;
        DWORD *seen;
    } watch{watched, &seen};
    HANDLE watcher = CreateThread(
        nullptr, 0,
        [](LPVOID arg) -> DWORD {
            auto *w = static_cast<Watch *>(arg);
            *w->seen = WaitForSingleObject(w->event, 60000);
            return 0;
        },
        &watch, 0, nullptr);
    ASSERT_NE(watcher, nullptr);

    SetRegDword(u"MaximumRetries", 0);
    auto p = std::make_shared<DownloadModePersonality>();
    p->AddRule(DownloadRule::ErrorOn(dl::kHello, dl::kErrTimeout));
    auto dev = Plug(DeviceType::T9x15, p);
    // The error is in; the bulk-in thread pauses 500 ms before it decides. The module goes meanwhile.
    ASSERT_TRUE(WaitFor([&] { return Logged(u"Target time out error received") == 1; }));
    ce::usb::Unplug(dev);
    ASSERT_TRUE(WaitGone(dev));
    EXPECT_EQ(Logged(u"BOOTPIPE HandleErrorResponse: Signal shut dowm modem event."), 1u);
    ASSERT_EQ(WaitForSingleObject(watcher, 120000), WAIT_OBJECT_0);
    CloseHandle(watcher);
    EXPECT_EQ(seen, WAIT_OBJECT_0);
    // The removal reset the event after the decision.
    EXPECT_EQ(WaitForSingleObject(watched, 0), WAIT_TIMEOUT);
    CloseHandle(watched);
}

TEST_F(BootpipeErrorTest, DoneAnswerIsTakenInAnyState) {
    struct Case {
        const char *name;
        uint8_t request;  // the request whose answer is replaced by a done answer
        int image;
        V answer;
        int hellos;
    } cases[] = {
        // Success while the Hello is outstanding (state 0): done final goes out at once.
        {"success in state 0", dl::kHello, -1, dl::Frame(dl::kDoneResponse, {0x00, 0x00, 0x05, 0x00}), 1},
        // An error status while the amss open is outstanding (state 1): restart from Hello.
        {"error in state 1", dl::kOpenUnframed, dl::kImageAmss,
         dl::Frame(dl::kDoneResponse, {0x02, 0x05, 'x', 0x00}), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        capture_->Clear();
        auto p = std::make_shared<DownloadModePersonality>();
        DownloadRule r = DownloadRule::On(c.request, DownloadRule::Do::Raw, c.image);
        r.raw = c.answer;
        p->AddRule(r);
        auto dev = Plug(DeviceType::T9x15, p);
        ASSERT_TRUE(WaitGone(dev));
        EXPECT_TRUE(p->Finished());
        EXPECT_EQ(p->Counts().hellos, c.hellos);
        if (c.hellos == 1) {
            EXPECT_EQ(p->Counts().opens, 0);
            EXPECT_EQ(Logged(u"BOOTPIPE ProcessPacket: done response received, ec = 0."), 1u);
        } else {
            EXPECT_EQ(Logged(u"BOOTPIPE ProcessPacket: done response error: 2, image type: 5, reason: x."), 1u);
            EXPECT_EQ(Logged(u"BOOTPIPE HandleErrorResponse: Firmware download retry #1."), 1u);
            ExpectImagesIdentical(*p);
        }
    }
}

}  // namespace
}  // namespace bootpipe_test

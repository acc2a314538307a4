// The updater's serial protocols end to end: the program as a user runs it
// (RunFlashwright) on the device, Wanbridge's ZEQ5: and the simulated module
// through the USB host stack, on virtual time. The module moves between its
// modes (application, boot-and-hold, streaming, fast download, Sahara) and
// re-enumerates where the real one does; what it received is compared byte
// for byte with what was sent. Its fault scripts reach the updater's error
// paths.
//
// The download steps here are the test's own (FlowBackend): each runs the
// protocol requests of its state in order and returns the protocol's result
// unchanged, with the images held in memory or in a device file.
#include <cstring>
#include <memory>

#include "ce/debug.h"
#include "ce/device_control.h"
#include "ce/usb_bus.h"
#include "fw_fixture.h"
#include "kit/sim/registry_profile.h"
#include "kit/sim/serial_protocols.h"
#include "protocol_backend.h"

using namespace fwtest;
using kit::ids::DeviceType;
using kit::sim::SerialModule;
using kit::sim::SerialModuleOptions;
using kit::sim::SerialRule;
using Mode = kit::sim::serial::Mode;
using Bytes = std::vector<BYTE>;

namespace {

Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = BYTE(x >> 16);
    }
    return b;
}

// The records of the port calls, passed on to the platform's port.
class RecordingSerial : public CSerialApi {
public:
    std::atomic<DWORD> setBaud{0};     // the baud rate the updater set
    std::atomic<DWORD> storedBaud{0};  // what the port answered afterwards
    BOOL SetState(HANDLE h, DCB *dcb) override {
        setBaud.store(dcb->BaudRate);
        BOOL ok = CSerialApi::SetState(h, dcb);
        DCB back = {};
        back.DCBlength = sizeof back;
        if (ok && GetState(h, &back)) storedBaud.store(back.BaudRate);
        return ok;
    }
};

// The download steps (states 5 to 15) on the protocol objects; the modem API
// library is absent, so the engine switches and resets over DM.
class FlowBackend : public CProtocolBackend {
public:
    Bytes programmer;               // DMSS programmer at kBase, or the Sahara image
    Bytes partitionTable;
    std::map<std::string, Bytes> bootImages;  // by partition name
    static constexpr DWORD kBase = 0x00200000;
    std::vector<DWORD> states;

    bool WrapperCreate() override { return false; }

    DWORD RunFlowState(CModem &m, DWORD state) override {
        states.push_back(state);
        UpdateInfo *ui = m.GetUpdateInfo();
        const DWORD type = ui->dwDeviceType;
        const bool sahara = type == DEV_9X25 || type == DEV_9X30;
        switch (state) {
        case 5: return Streaming(m, ui);
        case 6: {
            DWORD rc = m_DmssDl.GetParameters(&params_);
            if (rc == 0) m.SetState(7);
            return rc;
        }
        case 7: {
            DWORD rc = 0;
            if (sahara) {
                rc = m_Sahara.TransferImage(13, programmer.data(), DWORD(programmer.size()));
                if (rc == 0) {
                    m_Sahara.Shutdown();
                    m.SetState(1);
                }
                return rc;
            }
            for (size_t at = 0; at < programmer.size() && rc == 0;) {
                Write32Request w;
                w.address = DWORD(kBase + at);
                w.length = WORD(std::min<size_t>(params_.maxWriteSize, programmer.size() - at));
                w.data = programmer.data() + at;
                rc = m_DmssDl.Write32(&w);
                at += w.length;
            }
            if (rc == 0) m.SetState(8);
            return rc;
        }
        case 8: {
            DWORD rc = m_DmssDl.Go(kBase);
            if (rc == 0) {
                m_DmssDl.Shutdown();
                m.SetState(1);
            }
            return rc;
        }
        case 9: {
            DWORD rc = m_Sdp.SetSecurityMode(1);
            SdpPartitionRequest p;
            p.tableLength = DWORD(partitionTable.size());
            p.table = partitionTable.data();
            if (rc == 0) rc = m_Sdp.SendPartitionTable(&p);
            if (rc == 0) m.SetState(13);
            return rc;
        }
        case 13:
        case 14:
        case 15: {
            static const char *const names[] = {"0:SBL1", "0:SBL2", "0:RPM"};
            DWORD rc = BootImage(names[state - 13]);
            if (rc != 0) return rc;
            if (state == 15 || (state == 13 && sahara)) {
                m.m_bDeviceReset.store(true);
                m.SetState(17);
            } else {
                m.SetState(state + 1);
            }
            return 0;
        }
        default: return 57;
        }
    }

private:
    // One image from its device file: open with the first 400 bytes, the
    // rest as unframed data, done, done final.
    DWORD Streaming(CModem &m, UpdateInfo *ui) {
        HANDLE f = CreateFileW(ui->szFile1, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) return 100;
        OpenUnframedRequest open;
        open.imageSize = GetFileSize(f, nullptr);
        open.headerLength = 400;
        DWORD got = 0;
        ReadFile(f, open.header, 400, &got, nullptr);
        OpenUnframedResponse opened;
        DWORD rc = m_Ssdp.OpenUnframedData(&open, &opened);
        if (rc == 0) {
            Bytes work(CSsdpProtocol::kChunk);
            UnframedWriteResult written;
            rc = m_Ssdp.UnframedWriteData(f, work.data(), open.imageSize - 400, &written);
        }
        CloseHandle(f);
        DoneTransferResponse done;
        if (rc == 0) rc = m_Ssdp.DoneTransfer(&done);
        if (rc == 0) rc = m_Ssdp.DoneFinal();
        if (rc == 0) {
            m.m_bImageSent.store(true);
            m.m_bDeviceReset.store(true);
            m.SetState(19);
        }
        return rc;
    }

    DWORD BootImage(const char *name) {
        const Bytes &data = bootImages[name];
        SdpOpenImageRequest open;
        open.imageType = 14;
        open.nameLength = DWORD(strlen(name));
        open.name = name;
        DWORD rc = m_Sdp.OpenMultiImages(&open);
        for (size_t at = 0; rc == 0 && at < data.size(); at += 1024) {
            SdpStreamWriteRequest w;
            w.offset = DWORD(at);
            w.length = DWORD(std::min<size_t>(1024, data.size() - at));
            w.data = data.data() + at;
            rc = m_Sdp.StreamWrite(&w);
        }
        if (rc == 0) rc = m_Sdp.CloseImage();
        return rc;
    }

    DmssParameters params_;
};

class ProtocolE2eTest : public FwTest {
protected:
    void SetUp() override {
        FwTest::SetUp();
        ASSERT_TRUE(kit::sim::LoadWanbridgeRegistry());
        // One log file for the whole run (the Sahara data is dumped to it).
        HKEY h = nullptr;
        DWORD disp = 0;
        RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\ToolBoxDebug\\PXN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                        &disp);
        DWORD size = 64 * 1024 * 1024;
        RegSetValueExW(h, u"MaxLogSize", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&size), sizeof size);
        RegCloseKey(h);
        SetSerialApi(&serial_);
        g_Modem.SetBackend(&flows_);
        SetImageHooks({nullptr, [](UpdateInfo *) -> DWORD { return 0; }});
        flows_.programmer = Pattern(5000, 1);
        flows_.partitionTable = Pattern(300, 2);
        flows_.bootImages["0:SBL1"] = Pattern(2500, 3);
        flows_.bootImages["0:SBL2"] = Pattern(1024, 4);
        flows_.bootImages["0:RPM"] = Pattern(700, 5);
    }
    void TearDown() override {
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        SetSerialApi(nullptr);
        FwTest::TearDown();
    }

    // Plugs the module and waits until Wanbridge offers ZEQ5:.
    void Plug(std::shared_ptr<SerialModule> m) {
        module_ = std::move(m);
        ASSERT_TRUE(ce::usb::Plug(module_->Device()));
        ASSERT_TRUE(ce::usb::WaitAttached(module_->Device(), 60000));
        ASSERT_TRUE(WaitForPort());
        if (module_->CurrentMode() == kit::sim::serial::Mode::Application) {
            ASSERT_TRUE(WaitForNetworkAdapter());
        }
    }
    static bool WaitForPort() {
        for (DWORD start = GetTickCount(); GetTickCount() - start < 60000; Sleep(10))
            for (auto &d : ce::devices::ListDevices())
                if (d.name == u"ZEQ5:") return true;
        return false;
    }
    static void WriteDeviceFile(const WCHAR *path, const Bytes &bytes) {
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr));
        CloseHandle(h);
    }
    // A firmware file: a 400-byte header (image type "SPKG" at 268), then data.
    static Bytes Image(size_t data) {
        Bytes b = Pattern(400 + data, 9);
        std::memcpy(b.data() + 268, "SPKG", 4);
        return b;
    }
    int Run(const std::u16string &args) { return RunFlashwright(args); }
    std::string Log() { return ReadDeviceFile(u"\\Windows\\pxn.txt"); }
    DWORD Secondary() {
        DWORD s = 0;
        GetErrorText(0, &s);
        return s;
    }
    int CountRequests(Mode mode, uint32_t code) {
        int n = 0;
        for (auto &r : module_->Requests())
            if (r.mode == mode && r.code == code) ++n;
        return n;
    }

    RecordingSerial serial_;
    FlowBackend flows_;
    std::shared_ptr<SerialModule> module_;
};

TEST_F(ProtocolE2eTest, NormalUpdateFromApplicationModeOverDmDmssAndSsdp) {
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, Mode::Application));
    const Bytes file = Image(3 * 65536 + 123);
    WriteDeviceFile(u"\\fw.cwe", file);
    EXPECT_EQ(Run(u"-d 9x15 -f \\fw.cwe -baud 921600 -r -a"), 0) << Console();
    // The download switch and done final re-enumerate; the switch to streaming does not.
    EXPECT_EQ(module_->ModeHistory(), "Application=>BootHold>Streaming=>Application");
    auto images = module_->Images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].via, Mode::Streaming);
    EXPECT_TRUE(images[0].complete);
    EXPECT_EQ(images[0].type, 0x80);
    EXPECT_TRUE(images[0].Whole() == file);
    EXPECT_EQ(CountRequests(Mode::Application, 0x3A), 1);
    EXPECT_EQ(CountRequests(Mode::BootHold, 0x70), 1);
    EXPECT_EQ(CountRequests(Mode::Streaming, 0x2D), 1);
    // The request's speed went to the port, which kept it.
    EXPECT_EQ(serial_.setBaud.load(), 921600u);
    EXPECT_EQ(serial_.storedBaud.load(), 921600u);
    EXPECT_EQ(Value(kFwDownloadKey, u"BytesDownloaded"), DWORD(file.size() - 400));
    std::string log = Log();
    EXPECT_NE(log.find("Device DM APP version: ZQ_M7_K4_2C"), std::string::npos);
    EXPECT_NE(log.find("Device DMSS software version: SIMBOOT 1.00"), std::string::npos);
    EXPECT_NE(log.find("Successfully switched device to DMSS download mode via DM command"), std::string::npos);
    EXPECT_EQ(flows_.states, (std::vector<DWORD>{5}));
}

TEST_F(ProtocolE2eTest, StreamingModuleFoundWithSsdpOnly) {
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, Mode::Streaming));
    const Bytes file = Image(65536);
    WriteDeviceFile(u"\\fw.cwe", file);
    EXPECT_EQ(Run(u"-d 9x15 -f \\fw.cwe -ssdp -r -a"), 0) << Console();
    auto images = module_->Images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0].Whole() == file);
    // Nothing but the streaming download was spoken.
    for (auto &r : module_->Requests()) EXPECT_EQ(r.mode, Mode::Streaming);
}

TEST_F(ProtocolE2eTest, StreamedPiecesFindTheDiagnosticPortsSendBufferEmpty) {
    // The diagnostic port sleeps 100 ms on a write that finds bytes still in
    // its send buffer; the updater waits for the port to pass each piece on
    // before it writes the next, so no piece of the image meets that sleep.
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, Mode::Streaming));
    const Bytes file = Image(6 * 65536 + 77);
    WriteDeviceFile(u"\\fw.cwe", file);
    ce::system::DebugCapture debug;
    EXPECT_EQ(Run(u"-d 9x15 -f \\fw.cwe -ssdp -r -a"), 0) << Console();
    auto images = module_->Images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0].Whole() == file);
    EXPECT_EQ(debug.Count(u"Wait for DM empty buffer"), 0u);
}

TEST_F(ProtocolE2eTest, EmergencyDownloadOverDmssAndSdp) {
    Plug(kit::sim::MakeEmergencyModule(DeviceType::T9x15));
    EXPECT_EQ(Run(u"-o emergency -d 9x15 -fd \\em -a"), 0) << Console();
    uint32_t base = 0;
    Bytes programmer = module_->Programmer(&base);
    EXPECT_EQ(base, FlowBackend::kBase);
    EXPECT_TRUE(programmer == flows_.programmer);
    EXPECT_EQ(module_->GoAddress(), FlowBackend::kBase);
    // 5000 bytes in blocks of the module's maximum write size (1024).
    EXPECT_EQ(CountRequests(Mode::BootHold, 0x0F), 5);
    EXPECT_EQ(module_->SecurityMode(), 1);
    EXPECT_TRUE(module_->PartitionTable() == flows_.partitionTable);
    std::map<std::string, Bytes> got;
    for (auto &i : module_->Images())
        if (i.via == Mode::FastDownload && i.complete) got[i.name] = i.data;
    EXPECT_TRUE(got == flows_.bootImages);
    EXPECT_EQ(CountRequests(Mode::FastDownload, 0x0B), 1);  // the engine's reset
    EXPECT_EQ(flows_.states, (std::vector<DWORD>{6, 7, 8, 9, 13, 14, 15}));
}

TEST_F(ProtocolE2eTest, EmergencyDownloadOverSaharaAndSdp) {
    flows_.programmer = Pattern(0x5123, 7);
    Plug(kit::sim::MakeEmergencyModule(DeviceType::T9x25, uint32_t(flows_.programmer.size())));
    EXPECT_EQ(Run(u"-o emergency -d 9x25 -fd \\em -a"), 0) << Console();
    EXPECT_TRUE(module_->SaharaImage() == flows_.programmer);
    EXPECT_EQ(CountRequests(Mode::Sahara, 5), 1);  // done
    EXPECT_TRUE(module_->PartitionTable() == flows_.partitionTable);
    bool sbl1 = false;
    for (auto &i : module_->Images())
        if (i.via == Mode::FastDownload && i.name == "0:SBL1") sbl1 = i.complete && i.data == flows_.bootImages["0:SBL1"];
    EXPECT_TRUE(sbl1);
    EXPECT_EQ(flows_.states, (std::vector<DWORD>{7, 9, 13}));
}

// The engine's own backend (no test steps): the mode check tries DM, DMSS
// download, SSDP and HIP on ZEQ5:, and HIP answers.
TEST_F(ProtocolE2eTest, HipModuleIsNotSupported) {
    g_Modem.SetBackend(nullptr);
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, Mode::Hip));
    EXPECT_EQ(Run(u"-d 9x15 -f \\fw.cwe -r -a"), 82) << Console();
    EXPECT_EQ(Secondary(), 69u);
    EXPECT_EQ(CountRequests(Mode::Hip, 0x03), 1);
}

TEST_F(ProtocolE2eTest, ResetOnlyOverDmOrDmss) {
    struct {
        Mode start;
        uint32_t code;
    } const cases[] = {{Mode::Application, 0x29}, {Mode::BootHold, 0x0A}};
    for (auto &c : cases) {
        SerialModuleOptions o;
        o.start = c.start;
        o.afterDmssReset = Mode::Application;
        Plug(kit::sim::MakeSerialModule(o));
        EXPECT_EQ(Run(u"-reset -d 9x15 -a"), 0) << Console();
        EXPECT_EQ(CountRequests(c.start, c.code), 1);
        EXPECT_EQ(module_->ModeHistory(), std::string(kit::sim::serial::ModeName(c.start)) + "=>Application");
        // The run ends once the reset is sent; the module returns 200 ms later.
        // It is unplugged only once it is back: unplugged while away (the
        // driver's detach of the network adapter takes 500 ms), it would come
        // back on its own after the unplug.
        for (DWORD start = GetTickCount(); !module_->Device()->OnBus() && GetTickCount() - start < 60000;) Sleep(10);
        ASSERT_TRUE(module_->Device()->OnBus());
        ASSERT_TRUE(ce::usb::WaitAttached(module_->Device(), 60000));
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
    }
}

// ---- the module's fault scripts against the updater's error paths -------------------------

struct FaultCase {
    const char *name;
    DeviceType type;
    Mode start;  // Application: a normal update; BootHold/Sahara: an emergency download
    std::vector<SerialRule> rules;
    int result;         // the run's result (the engine's primary error)
    DWORD secondary;    // what the protocol returned
    std::string logged;  // a line the log must hold (empty for none)
    uint16_t maxWriteSize = 0x400;
    std::string doneText;
};

std::ostream &operator<<(std::ostream &os, const FaultCase &c) { return os << c.name; }

SerialRule Times(SerialRule r, int n) { return r.Times(n); }

const FaultCase kFaults[] = {
    {"DmSwitchSilent", DeviceType::T9x15, Mode::Application, {Times(SerialRule::Silence(Mode::Application, 0x3A), 2)},
     51, 65, "Failed to switch modem to DMSS download mode"},
    // The module switches without leaving the bus: the engine waits for its
    // return until the run's time-out.
    {"DmSwitchWithoutReenumeration", DeviceType::T9x15, Mode::Application,
     {SerialRule::SwitchTo(Mode::Application, 0x3A, Mode::BootHold, false)}, 67, 0,
     "Successfully switched device to DMSS download mode via DM command"},
    {"DmssWriteNakedTwice", DeviceType::T9x15, Mode::BootHold, {Times(SerialRule::Nak(Mode::BootHold, 0x0F, 3), 2)},
     79, 73, "NAK received with reason code: 0x3"},
    {"DmssMaxWriteSizeZero", DeviceType::T9x15, Mode::BootHold, {}, 78, 68, "", 0},
    {"DmssParametersWrongCode", DeviceType::T9x15, Mode::BootHold,
     {SerialRule::WrongCode(Mode::BootHold, 0x07, 0x09)}, 78, 68, ""},
    {"DmssGoNaked", DeviceType::T9x15, Mode::BootHold, {Times(SerialRule::Nak(Mode::BootHold, 0x05, 2), 2)}, 80, 73,
     "NAK received with reason code: 0x2"},
    {"DmssRemovedDuringWrite", DeviceType::T9x15, Mode::BootHold, {SerialRule::PullAt(Mode::BootHold, 0x0F)}, 79, 60,
     "Will signal device removal as device reset flag is false and current state is 7"},
    {"SsdpOpenStatus3", DeviceType::T9x15, Mode::Application, {SerialRule::Status(Mode::Streaming, 0x25, 3)}, 77, 68,
     "Open unframed response error: 0x3"},
    {"SsdpOpenNotNeeded", DeviceType::T9x15, Mode::Application, {SerialRule::Status(Mode::Streaming, 0x25, 7)}, 77,
     30, ""},
    {"SsdpWriteStatus1", DeviceType::T9x15, Mode::Application, {SerialRule::Status(Mode::Streaming, 0x27, 1)}, 77, 68,
     "Unframed write response error: 0x1"},
    {"SsdpDoneStatus2", DeviceType::T9x15, Mode::Application, {SerialRule::Status(Mode::Streaming, 0x29, 2)}, 77, 68,
     "Error description: flash write failed", 0x400, "flash write failed"},
    {"SsdpErrorText", DeviceType::T9x15, Mode::Application,
     {SerialRule::ErrorText(Mode::Streaming, 0x25, 5, "image refused")}, 77, 68,
     "Received error message: image refused"},
    // A text above 511 characters is cut there.
    {"SsdpErrorTextTooLong", DeviceType::T9x15, Mode::Application,
     {SerialRule::ErrorText(Mode::Streaming, 0x25, 5, std::string(600, 'E'))}, 77, 68,
     "Received error message: " + std::string(511, 'E') + "\r"},
    {"SsdpRemovedAtDone", DeviceType::T9x15, Mode::Application, {SerialRule::PullAt(Mode::Streaming, 0x29)}, 77, 65,
     "SSDP ReadFile failed: "},
    {"SdpStreamWriteLogMessage", DeviceType::T9x15, Mode::BootHold,
     {SerialRule::LogText(Mode::FastDownload, 0x07, "flash busy")}, 79, 68, "Received log message: flash busy"},
    {"SdpCloseSilent", DeviceType::T9x15, Mode::BootHold, {Times(SerialRule::Silence(Mode::FastDownload, 0x15), 2)},
     79, 65, "Timeout while waiting for SDP protocol response"},
    {"SaharaWrongImage", DeviceType::T9x25, Mode::Sahara, {SerialRule::Status(Mode::Sahara, 3, 7)}, 79, 86, ""},
    {"SaharaEndOfImageStatus1", DeviceType::T9x25, Mode::Sahara, {SerialRule::Status(Mode::Sahara, 4, 1)}, 79, 68,
     ""},
};

class ProtocolFaultTest : public ProtocolE2eTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ProtocolFaultTest, ReachesTheErrorPath) {
    const FaultCase &c = GetParam();
    SerialModuleOptions o;
    o.type = c.type;
    o.start = c.start;
    o.maxWriteSize = c.maxWriteSize;
    o.doneText = c.doneText;
    o.afterDmssReset = c.start;
    o.saharaImageSize = uint32_t(flows_.programmer.size());
    auto m = kit::sim::MakeSerialModule(o);
    for (const SerialRule &r : c.rules) m->AddRule(r);
    Plug(m);
    WriteDeviceFile(u"\\fw.cwe", Image(70000));
    const bool emergency = c.start != Mode::Application;
    const std::u16string type = c.type == DeviceType::T9x25 ? u"9x25" : u"9x15";
    const std::u16string args =
        emergency ? u"-o emergency -d " + type + u" -fd \\em -a" : u"-d " + type + u" -f \\fw.cwe -r -a";
    EXPECT_EQ(Run(args), c.result) << Console();
    EXPECT_EQ(Secondary(), c.secondary);
    const std::string log = Log();
    if (!c.logged.empty()) {
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
    }
    // These flows hand the engine no status word of the module: whatever
    // failed, the run has no device error code to tell.
    EXPECT_EQ(Console().find("Device error code"), std::string::npos) << Console();
    EXPECT_EQ(log.find("Device error code"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Faults, ProtocolFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

}  // namespace

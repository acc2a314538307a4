// Whole runs of Flashwright against the simulated module through Wanbridge:
// the module's serial protocols on ZEQ5:, the modem API library on QMI1:,
// Wanbridge's network adapter telling the module's return in application mode.
#include <atomic>
#include <regex>

#include "ce/device_control.h"
#include "ce/loader.h"
#include "ce/usb_bus.h"
#include "flows.h"
#include "image_files.h"
#include "image_fixture.h"
#include "kit/sim/registry_profile.h"
#include "kit/sim/serial_protocols.h"
#include "kit/sim/ulvo_module.h"

using namespace fwtest;
using kit::ids::DeviceType;
using kit::sim::SerialModule;
using kit::sim::SerialRule;
namespace serial = kit::sim::serial;
namespace ulvo = kit::sim::ulvo;

namespace {

// Ordinals of the modem library's calls. A test uses the same number twice: in a script that fixes
// how the module answers the call, and in CountCalls to prove that the updater made it, made it
// once, or left it alone.
constexpr uint16_t kOrdBoot = 314, kOrdStatus = 405, kOrdReset = 166, kOrdSetPref = 163, kOrdWwanConnect = 401;

// Base of the whole-run tests. A test writes image files, plugs a simulated module, scripts its
// answers, starts the updater and then compares what the module received with the files. Serial
// rules go onto the module before Plug, while library scripts go to ulvo_, which Plug replaces,
// and so must be added after it.
class FlowE2eTest : public FwTest {
protected:
    // The registry has to load before the test goes on, hence the ASSERT. \img is made here
    // because most tests write their images there without creating it; tests that use another
    // folder make it themselves.
    void SetUp() override {
        FwTest::SetUp();
        ASSERT_TRUE(kit::sim::LoadWanbridgeRegistry());
        InstallFlashwrightParts();
        CreateDirectoryW(u"\\img", nullptr);
    }
    // The module is unplugged and the simulation brought to rest first, then scripted actions such
    // as a restart are waited for, and the base class cleans up last. ulvo_ is null in a test that
    // stopped before its first Plug.
    void TearDown() override {
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        if (ulvo_) ulvo_->WaitActions();
        FwTest::TearDown();
    }

    // May be called again within a test, once per case. module_ and ulvo_ then refer to the newest
    // module, so whatever an assertion needs from the earlier one has to be read before the next
    // call.
    void Plug(std::shared_ptr<SerialModule> module) {
        module_ = module;
        ulvo_ = ulvo::UlvoModule::Install(module->Personality()->QmiPtr());
        ASSERT_TRUE(ce::usb::Plug(module->Device()));
        ASSERT_TRUE(ce::usb::WaitAttached(module->Device(), 120000));
        // In application mode the driver's attach ends with the network
        // adapter: the module is up as a user would find it.
        if (module->CurrentMode() == serial::Mode::Application) {
            // Only application mode brings up the adapter. A module plugged in streaming or
            // emergency mode skips this wait, which would otherwise have nothing to end it.
            ASSERT_TRUE(WaitForNetworkAdapter());
        }
    }
    // The plugged module answers the library's call `ordinal` with a restart into `mode`.
    void RestartOn(uint16_t ordinal, serial::Mode mode) {
        // Status 0 makes the call succeed for the library, and the function attached below adds
        // the restart as its side effect. The updater therefore sees a call that went well,
        // followed by a module that leaves and comes back in `mode`.
        ulvo::UlvoScript call = ulvo::UlvoScript::Status(ordinal, 0);
        // A weak pointer keeps the script from holding the module alive. If the module is gone by
        // the time the call comes in, the lock fails and no restart happens.
        std::weak_ptr<SerialModule> weak = module_;
        call.fn = [weak, mode](const ulvo::CallIn &, ulvo::CallOut &) {
            if (auto m = weak.lock()) m->Restart(mode);
        };
        ulvo_->AddScript(call);
    }
    // The library's reset: a restart into streaming download mode.
    void RestartIntoStreamingOnReset() { RestartOn(kOrdReset, serial::Mode::Streaming); }
    // Adds -a to the command line, so the argument strings in the tests leave it out. The returned
    // value is the updater's exit code, which the tests compare directly.
    int Run(const std::u16string &args) { return RunFlashwright(args + u" -a"); }
    std::string Log() { return ReadDeviceFile(u"\\Windows\\pxn.txt"); }
    // The file from offset `from` to its end. The tests pass 400 to drop the CWE header, because
    // the module keeps header and data apart. `from` must not exceed the file's size.
    static std::vector<uint8_t> FileBytes(const std::vector<uint8_t> &file, size_t from) {
        return std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(from), file.end());
    }

    // The module of the latest Plug and the library side that was installed on it. Both stay
    // readable after the module is unplugged, which the library test relies on for its last check.
    std::shared_ptr<SerialModule> module_;
    std::shared_ptr<ulvo::UlvoModule> ulvo_;
};

}  // namespace

// The longest path of a normal update: application mode, boot and hold, streaming, download, reset
// and the final status check. The refused library call forces the fallback, and the exit code 0
// shows that the refusal alone does not fail the run.
TEST_F(FlowE2eTest, Normal9x15FromApplicationModeWithTheStatusCheck) {
    const auto image = CweFile("SPKG", "9X15", CweVersion("03.14.27", "?"), 65536);
    ASSERT_TRUE(WriteBytes(u"\\img\\fw.spk", image));
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Application));
    // The module refuses the switch over QMI: the updater takes the DM command.
    ulvo_->AddScript(ulvo::UlvoScript::Status(kOrdBoot, 1071));
    const int rc = Run(u"-d 9x15 -fd \\img -f fw.spk");
    const std::string log = Log();
    EXPECT_EQ(rc, 0) << Console() << log;
    auto images = module_->Images();
    ASSERT_EQ(images.size(), 1u);
    // Header and data reach the module separately. The two comparisons together cover the file
    // without gap or overlap: the first 400 bytes as header and everything after them as data.
    EXPECT_EQ(images[0].data, FileBytes(image, 400));
    EXPECT_EQ(images[0].header, std::vector<uint8_t>(image.begin(), image.begin() + 400));
    // Exactly one call shows that the updater tried the library, got 1071 and did not repeat the
    // request before it took the other way.
    EXPECT_EQ(ulvo_->CountCalls(kOrdBoot), 1u);
    EXPECT_EQ(ulvo_->CountCalls(kOrdStatus), 1u);
    EXPECT_EQ(Value(kFwDownloadKey, u"FileCount"), 1u);
    EXPECT_EQ(Value(kFwDownloadKey, u"State"), 10u);
    EXPECT_NE(log.find("Final update status: SUCCESSFUL"), std::string::npos) << log;
    // The statuses in the order the flow reports them.
    size_t at = 0;
    for (const char *status : {"Checking modem mode", "Switching device to boot & hold mode",
                               "Switching device to streaming mode", "Verifying image file", "Downloading firmware",
                               "Resetting device", "Final Firmware update succeeded."}) {
        // Each search starts where the previous status was found, so a status printed too early is
        // not accepted. Once one is missing, `at` is npos and the remaining searches fail as well;
        // the first failure reported is the one to look at.
        at = Console().find(status, at);
        EXPECT_NE(at, std::string::npos) << status << "\n" << Console();
    }
}

namespace {

// Test bytes that can be computed again from size and seed. Without the i >> 8 term the sequence
// would repeat every 256 bytes, and a block written at the wrong place could pass unnoticed. With
// seed 1, byte 0 is 1, byte 1 is 8 and byte 256 is 2 instead of 1 again.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// Intel HEX of `bin` placed at `base`: an extended linear address record
// per 64 KB, data records of 16 bytes, the end record.
std::string Hex(const std::vector<uint8_t> &bin, uint32_t base) {
    std::string out;
    for (size_t off = 0; off < bin.size(); off += 16) {
        const uint32_t address = base + static_cast<uint32_t>(off);
        // A data record holds only the low 16 bits of its address, so the high half must be
        // announced first and again at each 64 KB border. Addresses advance by 16, so one record
        // per 64 KB has low bits below 16: from base 0x00800000, offset 65536 gives 0x00810000 and
        // announces 0x0081. This needs a base that is a multiple of 16.
        if (off == 0 || (address & 0xFFFF) < 16)
            out += HexRecord(0, 4, {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16)});
        // The last record may be short: 5000 bytes make 312 records of 16 bytes and one of 8. For
        // an empty `bin` the loop does not run and the end record alone is returned.
        const size_t n = std::min<size_t>(16, bin.size() - off);
        out += HexRecord(static_cast<uint16_t>(address & 0xFFFF), 0,
                         std::vector<uint8_t>(bin.begin() + static_cast<std::ptrdiff_t>(off),
                                              bin.begin() + static_cast<std::ptrdiff_t>(off + n)));
    }
    return out + ":00000001FF\r\n";
}

// What WriteEmergencySet put on the device, kept so that a test can compare it with what the
// module received. `base` matters only for a HEX programmer, as a raw file carries no address.
struct EmergencySet {
    std::vector<uint8_t> programmer;  // binary (HEX types converted from it)
    uint32_t base = 0x00800000;
    std::map<std::u16string, std::vector<uint8_t>> files;
};

// Writes the emergency files of `names` (and the programmer under its name) into `folder`.
EmergencySet WriteEmergencySet(const std::u16string &folder, const char16_t *programmer, size_t programmerSize,
                               std::vector<const char16_t *> names) {
    EmergencySet set;
    set.programmer = Pattern(programmerSize, 0x21);
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::u16string prog = programmer;
    // The name decides the format: a name ending in lower-case .hex is written as HEX text at
    // set.base, anything else as raw bytes. set.programmer holds the binary either way, so
    // comparisons do not depend on the format.
    if (prog.size() > 4 && prog.substr(prog.size() - 4) == u".hex")
        WriteText((folder + u"\\" + prog).c_str(), Hex(set.programmer, set.base));
    else
        WriteBytes((folder + u"\\" + prog).c_str(), set.programmer);
    uint8_t seed = 1;
    for (const char16_t *name : names) {
        // The seed follows the position in `names`, which makes the files differ in content and
        // mostly in size, so that an image sent in place of another shows up. The second name, for
        // example, gets 2 as seed and 2520 bytes, while partition.mbn has 200 bytes wherever it
        // stands. The conversion to a string makes this a comparison of text and not of pointers.
        auto bytes = Pattern(name == std::u16string(u"partition.mbn") ? 200 : 2500 + seed * 10, seed);
        WriteBytes((folder + u"\\" + name).c_str(), bytes);
        set.files[name] = bytes;
        ++seed;
    }
    return set;
}

// Finds the first image that came over fast download with this type and name; type and name
// together tell the target. An empty result means that none came, which tests use to prove that a
// file was left out. A name looked up in EmergencySet::files must be one that was written, because
// the map yields an equally empty vector for an unknown name.
std::vector<uint8_t> SdpImage(const std::vector<kit::sim::ReceivedImage> &images, uint8_t type, const std::string &name) {
    for (const auto &i : images)
        if (i.via == serial::Mode::FastDownload && i.type == type && i.name == name) return i.data;
    return {};
}

}  // namespace

TEST_F(FlowE2eTest, NormalUpdateChunksOfOneBlockAndOneByteMore) {
    // The two sizes lie on both sides of a block border: 65536 bytes fill one block of 64 KB
    // exactly, and 65537 leave a single byte for a second one. An error in the chunk arithmetic
    // would lose or add bytes at just this point.
    for (size_t data : {size_t(65536), size_t(65537)}) {
        // CweFile's last argument is not the file size: the file comes out 368 bytes larger, and
        // 400 of its bytes are header. For 65536 data bytes the argument is 65568 and the file has
        // 65936 bytes. The ASSERT below guards this arithmetic, since the test would otherwise
        // miss the border without notice.
        const auto image = CweFile("SPKG", "9X15", CweVersion("03.14.27", "?"), data + 400 - 368);
        ASSERT_EQ(image.size(), data + 400);
        ASSERT_TRUE(WriteBytes(u"\\img\\fw.spk", image));
        Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Streaming));
        EXPECT_EQ(Run(u"-d 9x15 -fd \\img -f fw.spk -r"), 0) << Console();
        auto images = module_->Images();
        ASSERT_EQ(images.size(), 1u) << data;
        EXPECT_TRUE(images[0].complete);
        // The size announced to the module is that of the whole file, header included, although
        // only the bytes after the header are compared as data.
        EXPECT_EQ(images[0].announced, image.size());
        EXPECT_EQ(images[0].data, FileBytes(image, 400)) << data;
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
    }
}

// An open answered with status 7 is no failure: the updater goes on with the next file and still
// ends with 0. The rule applies once, so the second image's open is answered normally and its data
// arrives.
TEST_F(FlowE2eTest, StatusSevenSkipsAnImageAndTheRegistryTellsTheRun) {
    const auto fw = CweFile("SPKG", "9X15", CweVersion("V1", "?"), 3000);
    const auto cfg = CweFile("FILE", "9X15", CweVersion("V1", "ATT"), 2000);
    WriteBytes(u"\\img\\fw.cwe", fw);
    WriteBytes(u"\\img\\cfg.cwe", cfg);
    auto module = kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Streaming);
    // The module has the first image already: its open is answered with status 7.
    module->AddRule(SerialRule::Status(serial::Mode::Streaming, 0x25, 7).Times(1));
    Plug(module);
    EXPECT_EQ(Run(u"-d 9x15 -fd \\img -f fw.cwe cfg.cwe"), 0) << Console();
    auto images = module_->Images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].data, FileBytes(cfg, 400));
    // FileCount is 2 although only one image was written, so it includes the skipped file. A
    // change that counts written images only would break this expectation.
    EXPECT_EQ(Value(kFwDownloadKey, u"FileCount"), 2u);
    EXPECT_EQ(Value(kFwDownloadKey, u"State"), 10u);
    EXPECT_NE(Value(kFwDownloadKey, u"DownloadTime"), 0xDEADBEEFu);
    EXPECT_NE(Log().find("Image already on the device"), std::string::npos);
}

// On the 9x00 the programmer arrives first and is started, then security mode, partition table and
// boot images follow over fast download. The folder also holds sbl1.mbn, which belongs to no step
// of this device type, so the last check expects it not to be sent.
TEST_F(FlowE2eTest, Emergency9x00OverDmssAndFastDownload) {
    auto set = WriteEmergencySet(u"\\emg", u"ENPRG9x00.hex", 12000,
                                 {u"partition.mbn", u"dbl.mbn", u"fsbl.mbn", u"osbl.mbn", u"sbl1.mbn"});
    Plug(kit::sim::MakeEmergencyModule(DeviceType::T9x00));
    EXPECT_EQ(Run(u"-o emergency -d 9x00 -fd \\emg"), 0) << Console();
    // The programmer's first 8 KB are not sent; what follows goes to its start address.
    uint32_t base = 0;
    auto memory = module_->Programmer(&base);
    EXPECT_EQ(base, set.base);
    // Of the 12000 bytes the first 8192 are left out and 3808 remain. They are expected at
    // set.base itself and not at set.base + 8192, and the start address checked next is the same.
    EXPECT_EQ(memory, std::vector<uint8_t>(set.programmer.begin() + 8192, set.programmer.end()));
    EXPECT_EQ(module_->GoAddress(), set.base);
    EXPECT_EQ(module_->SecurityMode(), 1);
    EXPECT_EQ(module_->PartitionTable(), set.files[u"partition.mbn"]);
    auto images = module_->Images();
    // The three boot images are told apart by type alone and carry an empty name: 15 for dbl, 17
    // for fsbl and 16 for osbl. The 9x15 sends its images differently, all as type 14 with a
    // partition name.
    EXPECT_EQ(SdpImage(images, 15, ""), set.files[u"dbl.mbn"]);
    EXPECT_EQ(SdpImage(images, 17, ""), set.files[u"fsbl.mbn"]);
    EXPECT_EQ(SdpImage(images, 16, ""), set.files[u"osbl.mbn"]);
    EXPECT_TRUE(SdpImage(images, 14, "0:SBL1").empty());
}

TEST_F(FlowE2eTest, EmergencyProgrammerTooShortFor9x00) {
    // 8192 bytes is the largest programmer that still leaves nothing to send once the first 8 KB
    // are dropped. The run must end with 79 and detail 71, and the start address remains 0 because
    // no programmer was started.
    WriteEmergencySet(u"\\emg", u"ENPRG9x00.hex", 8192, {u"partition.mbn"});
    Plug(kit::sim::MakeEmergencyModule(DeviceType::T9x00));
    EXPECT_EQ(Run(u"-o emergency -d 9x00 -fd \\emg"), 79) << Console();
    EXPECT_NE(Console().find("Secondary error code: 71"), std::string::npos) << Console();
    EXPECT_EQ(module_->GoAddress(), 0u);
}

// One command does two jobs on the same module: the fast download of the boot images, then the
// normal update of the package in streaming mode. Unlike the 9x00, the 9x15 receives its
// programmer whole, and dbl.mbn stays in the folder unsent.
TEST_F(FlowE2eTest, Emergency9x15ThenTheNormalUpdate) {
    auto set = WriteEmergencySet(u"\\emg", u"ENPRG9x15.hex", 5000,
                                 {u"partition.mbn", u"sbl1.mbn", u"sbl2.mbn", u"rpm.mbn", u"dbl.mbn"});
    const auto image = CweFile("SPKG", "9X15", CweVersion("V1", "?"), 4000);
    WriteBytes(u"\\emg\\fw.spk", image);
    Plug(kit::sim::MakeEmergencyModule(DeviceType::T9x15));
    EXPECT_EQ(Run(u"-o emergency -d 9x15 -fd \\emg -f fw.spk"), 0) << Console() << Log();
    uint32_t base = 0;
    EXPECT_EQ(module_->Programmer(&base), set.programmer);
    auto images = module_->Images();
    EXPECT_EQ(SdpImage(images, 14, "0:SBL1"), set.files[u"sbl1.mbn"]);
    EXPECT_EQ(SdpImage(images, 14, "0:SBL2"), set.files[u"sbl2.mbn"]);
    EXPECT_EQ(SdpImage(images, 14, "0:RPM"), set.files[u"rpm.mbn"]);
    EXPECT_TRUE(SdpImage(images, 15, "").empty());
    bool streamed = false;
    // Looks only at images that came through streaming mode. Each match overwrites the flag, so
    // the last one decides; with the single package of this run that is the package itself.
    for (const auto &i : images)
        if (i.via == serial::Mode::Streaming) streamed = i.data == FileBytes(image, 400);
    EXPECT_TRUE(streamed);
    EXPECT_EQ(ulvo_->CountCalls(kOrdStatus), 1u);
}

// The emergency run hands no status word to the report: a refused open of
// the package image's normal update shows the module's word nowhere, and no
// "0x0 - Successful." in its place.
TEST_F(FlowE2eTest, EmergencyFailuresShowNoDeviceStatus) {
    WriteEmergencySet(u"\\emg", u"ENPRG9x15.hex", 5000, {u"partition.mbn", u"sbl1.mbn", u"sbl2.mbn", u"rpm.mbn", u"dbl.mbn"});
    WriteBytes(u"\\emg\\fw.spk", CweFile("SPKG", "9X15", CweVersion("V1", "?"), 4000));
    auto module = kit::sim::MakeEmergencyModule(DeviceType::T9x15);
    // The rule has no limit on its use, so a repeated open would be refused as well. It concerns
    // streaming mode only and leaves the emergency part before it undisturbed.
    module->AddRule(SerialRule::Status(serial::Mode::Streaming, 0x25, 2));
    Plug(module);
    EXPECT_EQ(Run(u"-o emergency -d 9x15 -fd \\emg -f fw.spk"), 77) << Console();
    EXPECT_NE(Console().find("Secondary error code: 53"), std::string::npos) << Console();
    EXPECT_EQ(Console().find("Device error code"), std::string::npos) << Console();
    EXPECT_EQ(Log().find("Device error code"), std::string::npos) << Log();
    ce::usb::UnplugAll();
    kit::sim::Quiesce();

    // The second half reuses \emg, where the 9x15 files still lie. The programmer for the 9x00 has
    // its own name, and its 8192 bytes make the run fail before the module could send any status.
    WriteEmergencySet(u"\\emg", u"ENPRG9x00.hex", 8192, {u"partition.mbn"});
    Plug(kit::sim::MakeEmergencyModule(DeviceType::T9x00));
    ClearConsole();
    EXPECT_EQ(Run(u"-o emergency -d 9x00 -fd \\emg"), 79) << Console();
    EXPECT_EQ(Console().find("Device error code"), std::string::npos) << Console();
}

// Starts the engine through StartFwDownload instead of a command line, inside a process of the
// updater's image. Of the boot files only sbl2_eraseflash.mbn may be sent, under the partition
// name 0:SBL2; sbl1.mbn and rpm.mbn are there to prove that they are left out.
TEST_F(FlowE2eTest, Erase9x15) {
    auto set = WriteEmergencySet(u"\\emg", u"NPRG9x15.hex", 3000,
                                 {u"partition.mbn", u"sbl1.mbn", u"sbl2_eraseflash.mbn", u"rpm.mbn"});
    Plug(kit::sim::MakeEmergencyModule(DeviceType::T9x15));
    // The start value is no success code, so the check after the process fails if the function
    // inside was never reached or never returned.
    DWORD rc = 0xFFFF;
    ce::RunProcess(kFlashwrightImage, u"", [&](const std::u16string &) {
        UpdateInfo info;
        InitUpdateInfo(&info);
        info.dwOperation = OP_ERASE;
        info.dwDeviceType = DEV_9X15;
        StrCopyW(info.szFolder, u"\\emg", static_cast<size_t>(260));
        info.dwTimeout = 300000;
        rc = StartFwDownload(&info, true);
        return 0;
    });
    EXPECT_EQ(rc, 0u);
    auto images = module_->Images();
    EXPECT_EQ(SdpImage(images, 14, "0:SBL2"), set.files[u"sbl2_eraseflash.mbn"]);
    EXPECT_TRUE(SdpImage(images, 14, "0:SBL1").empty());
    EXPECT_TRUE(SdpImage(images, 14, "0:RPM").empty());
    EXPECT_EQ(module_->Programmer(), set.programmer);
}

TEST_F(FlowE2eTest, Emergency9x25And9x30OverSahara) {
    // One device type with the programmer name it looks for. The names do not simply follow the
    // type: the 9x30 takes ENPRG9x35.mbn.
    struct Case {
        DeviceType type;
        const char16_t *programmer, *args;
    };
    const Case cases[] = {{DeviceType::T9x25, u"ENPRG9x25.mbn", u"-o emergency -d 9x25 -fd \\emg"},
                          {DeviceType::T9x30, u"ENPRG9x35.mbn", u"-o emergency -d 9x30 -fd \\emg"}};
    for (const Case &c : cases) {
        // These programmers are .mbn files and so are written raw, and the module must receive
        // them whole, without the 8 KB cut of the 9x00. The 0x9000 is 36864 bytes, the same figure
        // that the module is created with below.
        auto set = WriteEmergencySet(u"\\emg", c.programmer, 0x9000, {u"partition.mbn", u"sbl1.mbn", u"sbl2.mbn"});
        Plug(kit::sim::MakeEmergencyModule(c.type, 0x9000));
        EXPECT_EQ(Run(c.args), 0) << Console() << Log();
        EXPECT_EQ(module_->SaharaImage(), set.programmer);
        auto images = module_->Images();
        EXPECT_EQ(SdpImage(images, 14, "0:SBL1"), set.files[u"sbl1.mbn"]);
        EXPECT_TRUE(SdpImage(images, 14, "0:SBL2").empty());
        EXPECT_EQ(module_->PartitionTable(), set.files[u"partition.mbn"]);
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
    }
}

// A failed open, write or done shows the status word the module sent with
// its answer, even one its table does not know. Without one (no answer, an
// error message, an answer to another request) the run tells no device
// status: the line is left out of the report and the log, the code stays 0.
TEST_F(FlowE2eTest, StreamingFailuresCarryTheModulesStatusWord) {
    // One way for the module to fail in the middle of a run. `secondary` depends on the step that
    // failed, 53 for the open, 54 for the write and 55 for the done, while `device` and `code`
    // depend on whether a status word came with the answer.
    struct Case {
        const char *what;
        SerialRule rule;
        const char *secondary;
        const char *device;  // the whole line; nullptr: none
        DWORD code;
    };
    // Long enough for the write to reach the module in several pieces.
    const auto image = CweFile("SPKG", "9X15", CweVersion("V1", "?"), 200000);
    const auto data = static_cast<uint32_t>(image.size() - 400);  // the bytes after the header
    // Requests 0x25, 0x27 and 0x29 are the open, the write and the done. The same status word has
    // a different text for each step: 2 is an unsupported image type for an open and a flash write
    // failure for a done. Both cases must stay, or a mix-up of the tables would not show.
    const Case cases[] = {
        {"open refused", SerialRule::Status(serial::Mode::Streaming, 0x25, 2), "Secondary error code: 53",
         "Device error code: 0x2 - Image type not supported.", 2},
        {"write refused", SerialRule::Status(serial::Mode::Streaming, 0x27, 1), "Secondary error code: 54",
         "Device error code: 0x1 - Data CRC check failed.", 1},
        {"done refused", SerialRule::Status(serial::Mode::Streaming, 0x29, 2), "Secondary error code: 55",
         "Device error code: 0x2 - Flash write failure.", 2},
        {"done refused with a status its table lacks", SerialRule::Status(serial::Mode::Streaming, 0x29, 4),
         "Secondary error code: 55", "Device error code: 0x4 - Unknown device error code.", 4},
        {"no answer to the open", SerialRule::Silence(serial::Mode::Streaming, 0x25), "Secondary error code: 53",
         nullptr, 0},
        {"an error message for the open",
         SerialRule::ErrorText(serial::Mode::Streaming, 0x25, 3, "Invalid length"), "Secondary error code: 53",
         nullptr, 0},
        {"the open answered as a done", SerialRule::WrongCode(serial::Mode::Streaming, 0x25, 0x2A),
         "Secondary error code: 53", nullptr, 0},
        {"no answer to the write", SerialRule::AfterBytes(serial::Mode::Streaming, data / 2, SerialRule::Do::Silence),
         "Secondary error code: 54", nullptr, 0},
        {"an error message during the write",
         SerialRule::AfterBytes(serial::Mode::Streaming, data / 2, SerialRule::Do::Error, 0x0B),
         "Secondary error code: 54", nullptr, 0},
        {"no answer to the done", SerialRule::Silence(serial::Mode::Streaming, 0x29), "Secondary error code: 55",
         nullptr, 0},
        {"an error message for the done", SerialRule::ErrorText(serial::Mode::Streaming, 0x29, 0x0B, "Flash failed"),
         "Secondary error code: 55", nullptr, 0},
    };
    WriteBytes(u"\\img\\fw.spk", image);
    for (const Case &c : cases) {
        auto module = kit::sim::MakeSerialModule(DeviceType::T9x25, serial::Mode::Streaming);
        // The rule is in place before the module is plugged, so it already holds when the updater
        // sends its first request.
        module->AddRule(c.rule);
        Plug(module);
        ClearConsole();
        EXPECT_EQ(Run(u"-d 9x25 -fd \\img -f fw.spk -r"), 77) << c.what << Console();
        const std::string console = Console(), log = Log();
        EXPECT_NE(console.find("Firmware download failed."), std::string::npos) << c.what << console;
        EXPECT_NE(console.find(c.secondary), std::string::npos) << c.what << console;
        EXPECT_NE(log.find(c.secondary), std::string::npos) << c.what << log;
        if (c.device) {
            EXPECT_NE(console.find(c.device), std::string::npos) << c.what << console;
            EXPECT_NE(log.find(c.device), std::string::npos) << c.what << log;
        } else {
            EXPECT_EQ(console.find("Device error code"), std::string::npos) << c.what << console;
            // Earlier cases did leave a device error line, so this check also proves that each run
            // begins its log afresh. The console does not clear itself between cases, hence the
            // ClearConsole before the run.
            EXPECT_EQ(log.find("Device error code"), std::string::npos) << c.what << log;
        }
        // The code lives in the global engine object and outlasts a run. The cases expecting 0
        // come after ones that left 1, 2 or 4, which shows that a new run resets it.
        EXPECT_EQ(g_Modem.m_dwDeviceErrorCode.load(), c.code) << c.what;
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
    }
}

// Whatever the status check gives, it hands the report no status word of
// the module: no device error line, not even for a failed check or update.
TEST_F(FlowE2eTest, FinalStatusTable) {
    // One outcome of the status check after a download that itself went well. `variant` names
    // another build of the library to use, or is null for the usual one; `script` prepares the
    // module once it is plugged.
    struct Case {
        const char *what;
        const char16_t *variant;
        std::function<void(ulvo::UlvoModule &)> script;
        int rc;
        const char *console;
    };
    // An unknown result and a check that module or library cannot do leave the run successful. A
    // reported failure and a check that could not connect both end with 84 and differ in the
    // secondary code, 207 against 84.
    const Case cases[] = {
        {"unknown counts as success", nullptr, [](ulvo::UlvoModule &m) { m.With([](ulvo::UlvoState &s) { s.updateResult = 0xFFFFFFFF; }); },
         0, "Final Firmware update succeeded."},
        {"not supported by the module", nullptr,
         [](ulvo::UlvoModule &m) { m.AddScript(ulvo::UlvoScript::Status(kOrdStatus, 1071)); }, 0,
         "device does not support checking"},
        {"not in the library", u"ulvoapi_nooptional.dll", [](ulvo::UlvoModule &) {}, 0,
         "UlvoApi does not support this"},
        {"failed update", nullptr, [](ulvo::UlvoModule &m) { m.With([](ulvo::UlvoState &s) { s.updateResult = 9; }); },
         84, "Secondary error code: 207"},
        {"no connection for the check", nullptr,
         [](ulvo::UlvoModule &m) { m.AddScript(ulvo::UlvoScript::Status(kOrdWwanConnect, 3)); }, 84,
         "Secondary error code: 84"},
    };
    WriteBytes(u"\\img\\fw.spk", CweFile("SPKG", "9X15", CweVersion("V1", "?"), 3000));
    for (const Case &c : cases) {
        if (c.variant) {
            // The variant is loaded only to learn its path, which is then registered under the
            // name the updater loads. The handle is released before the run, so that the test
            // itself holds no reference to the library.
            HMODULE v = LoadLibraryW(c.variant);
            ASSERT_NE(v, nullptr);
            ce::system::RegisterLibrary(u"UlvoApi.dll", ce::system::ModuleLinuxPath(v));
            FreeLibrary(v);
        }
        Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Streaming));
        // Has to follow Plug, because ulvo_ belongs to the module that was just plugged.
        c.script(*ulvo_);
        ClearConsole();
        EXPECT_EQ(Run(u"-d 9x15 -fd \\img -f fw.spk"), c.rc) << c.what << Console();
        EXPECT_NE(Console().find(c.console), std::string::npos) << c.what << Console();
        EXPECT_EQ(Console().find("Device error code"), std::string::npos) << c.what << Console();
        EXPECT_EQ(Log().find("Device error code"), std::string::npos) << c.what << Log();
        // State is 10 in the failing cases too, the same as after a full success. It tells that
        // the download came to its end and not whether the final status was good.
        EXPECT_EQ(Value(kFwDownloadKey, u"State"), 10u) << c.what;
        // Done in each pass, also where nothing was registered, so that the next case starts with
        // the usual library again.
        ce::system::UnregisterLibrary(u"UlvoApi.dll");
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
    }
}

// The u5k is switched by an image preference followed by a reset, and not by the boot call of the
// 9x15. The scripted reset brings the module back in streaming mode, where both images must arrive
// in the order of the command line.
TEST_F(FlowE2eTest, U5kByImagePreference) {
    const auto fw = CweFile("SPKG", "9X15", CweVersion("V9", "?"), 3000);
    const auto cfg = CweFile("FILE", "9X15", CweVersion("V9", "ATT"), 1500);
    WriteBytes(u"\\img\\fw.cwe", fw);
    WriteBytes(u"\\img\\cfg.cwe", cfg);
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Application));
    // The module takes the preference and resets into streaming download mode.
    RestartIntoStreamingOnReset();
    EXPECT_EQ(Run(u"-d u5k -fd \\img -f fw.cwe cfg.cwe"), 0) << Console() << Log();
    auto images = module_->Images();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].data, FileBytes(fw, 400));
    EXPECT_EQ(images[1].data, FileBytes(cfg, 400));
    // One preference call covers both images; a second one would mean that the updater set it per
    // file.
    EXPECT_EQ(ulvo_->CountCalls(kOrdSetPref), 1u);
    EXPECT_EQ(ulvo_->CountCalls(kOrdStatus), 1u);
    EXPECT_EQ(ulvo_->State().preference.at(0), 2);
}

TEST_F(FlowE2eTest, U3kByImagePreferenceTellsImagesByFileName) {
    // The folder's own name holds "amss": the kind of each image comes from its file name.
    CreateDirectoryW(u"\\amss_old", nullptr);
    // These files have no CWE header, so further down the received data is compared with the whole
    // file and nothing is cut off.
    const auto amss = Pattern(5000, 3), uqcn = Pattern(700, 9);
    WriteBytes(u"\\amss_old\\amss.mbn", amss);
    WriteBytes(u"\\amss_old\\uqcn.mbn", uqcn);
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Application));
    RestartIntoStreamingOnReset();
    EXPECT_EQ(Run(u"-d u3k -fd \\amss_old"), 0) << Console() << Log();
    auto images = module_->Images();
    ASSERT_EQ(images.size(), 2u);
    // The types 5 and 13 are derived from the names amss.mbn and uqcn.mbn. If the whole path were
    // searched, the second image would match "amss" through its folder and be sent with the wrong
    // type.
    EXPECT_EQ(images[0].type, 5);
    EXPECT_EQ(images[0].data, amss);
    EXPECT_EQ(images[1].type, 13);
    EXPECT_EQ(images[1].data, uqcn);
}

// The library lets go of the resetting module slowly: the module has left
// and is back in streaming download mode before the reset call returns. The
// run goes on with it meanwhile; a status word that the module sends with a
// refused open in that time stays for the report.
TEST_F(FlowE2eTest, U3kModuleBackBeforeTheLibraryCallReturns) {
    // `beforeReturn` is the proof of overlap: a log line that can only come from the returned
    // module and must stand before the line that ends the library's reset call.
    struct Case {
        const char *what;
        std::vector<SerialRule> rules;
        int rc;
        const char *device;  // the device error line; nullptr: none
        DWORD code;
        const char *beforeReturn;  // logged before the reset call returned
    };
    const Case cases[] = {
        {"the images written", {}, 0, nullptr, 0, "Serial device ZEQ5: arrived"},
        {"the open refused", {SerialRule::Status(serial::Mode::Streaming, 0x25, 2)}, 77,
         "Device error code: 0x2 - Image type not supported.", 2, "Open unframed response error: 0x2"},
    };
    CreateDirectoryW(u"\\u3k", nullptr);
    const auto amss = Pattern(3000, 5), uqcn = Pattern(600, 11);
    WriteBytes(u"\\u3k\\amss.mbn", amss);
    WriteBytes(u"\\u3k\\uqcn.mbn", uqcn);
    HMODULE api = LoadLibraryW(u"UlvoApi.dll");
    ASSERT_NE(api, nullptr);
    // A control function of the simulated library that sets how long it takes to let go of a
    // module. The pointer leads into the library, so `api` is released only after the last use,
    // behind the loop.
    auto linger = reinterpret_cast<void (*)(DWORD)>(GetProcAddressA(api, "UlvoSimSetDisconnectDelay"));
    ASSERT_NE(linger, nullptr);
    for (const Case &c : cases) {
        auto module = kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Application);
        for (const SerialRule &r : c.rules) module->AddRule(r);
        Plug(module);
        RestartIntoStreamingOnReset();
        linger(20000);
        ClearConsole();
        const int rc = Run(u"-d u3k -fd \\u3k -timeout 2");
        // Set back to 0 straight after the run, before any assertion can leave the test, so that
        // the delay does not carry over to unplugging or to later tests.
        linger(0);
        const std::string console = Console(), log = Log();
        EXPECT_EQ(rc, c.rc) << c.what << console << log;
        const size_t back = log.find(c.beforeReturn), returned = log.find("- CUlvoApiWrapper::ResetUlvoToQdlMode");
        // Checked first because the comparison below would accept anything if `returned` were
        // npos. A missing first line needs no check of its own: `back` is then npos, the largest
        // value, and the comparison fails.
        ASSERT_NE(returned, std::string::npos) << c.what << log;
        EXPECT_LT(back, returned) << c.what << log;
        if (c.device) {
            EXPECT_NE(console.find(c.device), std::string::npos) << c.what << console;
            EXPECT_NE(log.find(c.device), std::string::npos) << c.what << log;
        } else {
            auto images = module_->Images();
            ASSERT_EQ(images.size(), 2u) << log;
            EXPECT_EQ(images[0].data, amss);
            EXPECT_EQ(images[1].data, uqcn);
        }
        EXPECT_EQ(g_Modem.m_dwDeviceErrorCode.load(), c.code) << c.what;
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
    }
    FreeLibrary(api);
}

// Two files share the name and differ in size and version, so the received data tells which one
// was read. Falling back to the program's folder would send the shorter decoy and break the
// comparison.
TEST_F(FlowE2eTest, FolderOptionChoosesTheImageOfA9x25NormalRun) {
    // A same-named file in the program's folder is not the one the user named.
    const auto decoy = CweFile("SPKG", "9X15", CweVersion("OLD", "?"), 1000);
    const auto image = CweFile("SPKG", "9X15", CweVersion("NEW", "?"), 1200);
    WriteBytes(u"\\Windows\\fw.spk", decoy);
    WriteBytes(u"\\img\\fw.spk", image);
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x25, serial::Mode::Streaming));
    EXPECT_EQ(Run(u"-d 9x25 -fd \\img -f fw.spk -r"), 0) << Console();
    auto images = module_->Images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].data, FileBytes(image, 400));
}

TEST_F(FlowE2eTest, ImageShorterThanItsHeader) {
    // 399 bytes is the largest file that is still too short for the 400-byte header. The run must
    // end with detail 111 and the module must have received no image.
    WriteBytes(u"\\img\\fw.spk", Pattern(399, 1));
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x25, serial::Mode::Streaming));
    EXPECT_EQ(Run(u"-d 9x25 -fd \\img -f fw.spk -r"), 77) << Console();
    EXPECT_NE(Console().find("Secondary error code: 111"), std::string::npos) << Console();
    EXPECT_TRUE(module_->Images().empty());
}

// Images the flow could not write end the run before the module is switched:
// it stays in application mode, with the errors the flow would have given. The
// check takes no more than the module: the CWE image type in capitals only, no
// empty u3k image. Nothing of the module is reported, as it was never asked.
TEST_F(FlowE2eTest, UnwritableImagesLeaveTheModuleInApplicationMode) {
    // Files to write, the command line and the expected secondary code. `files` holds full paths
    // because the last case puts its images in the program's folder.
    struct Case {
        const char *what;
        std::vector<std::pair<const char16_t *, std::vector<uint8_t>>> files;
        const char16_t *args;
        const char *secondary;
    };
    const auto good = CweFile("SPKG", "9X15", CweVersion("V1", "?"), 2000);
    const char16_t *const k9x15 = u"-d 9x15 -fd \\img -f fw.cwe";
    const char16_t *const kU5k = u"-d u5k -fd \\img -f fw.cwe cfg.cwe";
    const Case cases[] = {
        {"empty", {{u"\\img\\fw.cwe", {}}}, k9x15, "Secondary error code: 111"},
        {"shorter than its header", {{u"\\img\\fw.cwe", Pattern(300, 1)}}, k9x15, "Secondary error code: 111"},
        {"no CWE image type", {{u"\\img\\fw.cwe", CweFile("XXXX", "9X15", CweVersion("V1", "?"), 2000)}}, k9x15,
         "Secondary error code: 53"},
        {"CWE image type in lower case", {{u"\\img\\fw.cwe", CweFile("spkg", "9X15", CweVersion("V1", "?"), 2000)}}, k9x15,
         "Secondary error code: 53"},
        {"u5k carrier image with no CWE image type",
         {{u"\\img\\fw.cwe", good}, {u"\\img\\cfg.cwe", CweFile("ABCD", "9X15", CweVersion("V1", "ATT"), 1000)}}, kU5k,
         "Secondary error code: 53"},
        {"u5k carrier image typed in mixed case",
         {{u"\\img\\fw.cwe", good}, {u"\\img\\cfg.cwe", CweFile("File", "9X15", CweVersion("V1", "ATT"), 1000)}}, kU5k,
         "Secondary error code: 53"},
        {"empty u3k configuration image", {{u"\\img\\amss.mbn", Pattern(3000, 5)}, {u"\\img\\uqcn.mbn", {}}},
         u"-d u3k -fd \\img", "Secondary error code: 53"},
        // An empty -fd leaves the u3k names as given, in the program's folder.
        {"u3k images their names do not type",
         {{u"\\Windows\\fw.mbn", Pattern(3000, 5)}, {u"\\Windows\\cfg.mbn", Pattern(500, 6)}},
         u"-d u3k -fd -f fw.mbn cfg.mbn", "Secondary error code: 53"},
    };
    for (const Case &c : cases) {
        for (const auto &[path, bytes] : c.files) WriteBytes(path, bytes);
        Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Application));
        // Both ways of leaving application mode are armed, the reset and the boot call. A run that
        // switched the module by mistake would therefore really move it, and the mode history
        // would show it.
        RestartIntoStreamingOnReset();
        RestartOn(kOrdBoot, serial::Mode::BootHold);
        ClearConsole();
        EXPECT_EQ(Run(c.args), 77) << c.what << Console();
        const std::string console = Console(), log = Log();
        EXPECT_NE(console.find("Primary error code: 77"), std::string::npos) << c.what << console;
        EXPECT_NE(console.find(c.secondary), std::string::npos) << c.what << console;
        EXPECT_EQ(console.find("Device error code"), std::string::npos) << c.what << console;
        EXPECT_NE(log.find("Secondary error code: "), std::string::npos) << c.what << log;
        EXPECT_EQ(log.find("Device error code"), std::string::npos) << c.what << log;
        // The history holds every mode the module has been in, so the single word proves that it
        // never left, not merely that it is back. The call counts below add that no switch was
        // even requested.
        EXPECT_EQ(module_->ModeHistory(), "Application") << c.what;
        EXPECT_EQ(ulvo_->CountCalls(kOrdBoot) + ulvo_->CountCalls(kOrdSetPref) + ulvo_->CountCalls(kOrdReset), 0u)
            << c.what;
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
    }
}

namespace {

// The program's flows with a call made inside the image check, before it
// reads the files.
class CheckSeamBackend : public CFlashwrightBackend {
public:
    // Runs before the real check and in the same thread, so the check waits until it returns. That
    // gives a test a fixed moment inside the check; while it is empty, the backend behaves as the
    // program's own.
    std::function<void()> insideCheck;
    DWORD CheckImages(CModem &m, DWORD state) override {
        if (insideCheck) insideCheck();
        return CFlashwrightBackend::CheckImages(m, state);
    }
};

// The serial port's notifications as the engine's window has handled them
// (true: arrival), in order.
class SerialEventsHandled {
public:
    // The event resets itself with each wait and starts unset. The handler stored in the global
    // engine object captures `this`, so only one such object can listen at a time, and it must
    // live as long as a run may report events.
    SerialEventsHandled() : changed_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        g_Modem.m_onDeviceEventHandled = [this](const DEVDETAIL *d, DWORD) {
            // Lets only names that begin with ZEQ5 through, since the other devices of the module
            // arrive and leave as well and would spoil the order of the list.
            if (!d || std::u16string(d->szName).rfind(u"ZEQ5", 0) != 0) return;
            {
                // The inner block gives the lock back before the event is set, so that the waiting
                // thread does not wake up only to wait for the lock.
                std::lock_guard lk(lock_);
                seen_.push_back(d->fAttached != FALSE);
            }
            SetEvent(changed_);
        };
    }
    ~SerialEventsHandled() {
        // The handler goes first: closing the handle before would leave a handler that could still
        // signal it.
        g_Modem.m_onDeviceEventHandled = nullptr;
        CloseHandle(changed_);
    }
    // The number of events so far. Taken before an unplug, it is the mark from which
    // WaitRemovalThenArrival looks, so that older events do not count.
    size_t Count() {
        std::lock_guard lk(lock_);
        return seen_.size();
    }
    // Waits until a removal and then an arrival were handled after the first `from`.
    bool WaitRemovalThenArrival(size_t from) {
        // The list is searched before each wait and each time from the mark. Events handled before
        // the call are found at once, and two signals that merged into one lose nothing. The 120
        // seconds apply to each wait and start again with every event.
        for (;;) {
            {
                std::lock_guard lk(lock_);
                bool removed = false;
                for (size_t i = from; i < seen_.size(); ++i) {
                    // Only an arrival after a removal counts. With arrival, removal, arrival in
                    // the list and `from` at 0, the first is passed over, the second sets the flag
                    // and the third ends the wait.
                    if (!seen_[i]) removed = true;
                    else if (removed) return true;
                }
            }
            if (WaitForSingleObject(changed_, 120000) != WAIT_OBJECT_0) return false;
        }
    }

private:
    HANDLE changed_;
    std::mutex lock_;
    std::vector<bool> seen_;
};

}  // namespace

// The module re-plugged while the images are checked: its arrival starts no
// mode check, so the refused images leave it in the mode it is in and the
// check's own errors stand.
TEST_F(FlowE2eTest, ArrivalDuringTheImageCheckLeavesTheModuleAlone) {
    // Module and files are given as functions because each case needs a new module and writes its
    // files only when its turn comes.
    struct Case {
        const char *what;
        std::function<std::shared_ptr<SerialModule>()> module;
        std::function<void()> files;
        const char16_t *args;
        const char *secondary;
    };
    const Case cases[] = {
        {"9x15 image of 300 bytes",
         [] { return kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Application); },
         [] { WriteBytes(u"\\img\\fw.cwe", Pattern(300, 1)); }, u"-d 9x15 -fd \\img -f fw.cwe",
         "Secondary error code: 111"},
        {"empty u3k configuration image",
         [] { return kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Application); },
         [] {
             WriteBytes(u"\\img\\amss.mbn", Pattern(3000, 5));
             WriteBytes(u"\\img\\uqcn.mbn", {});
         },
         u"-d u3k -fd \\img", "Secondary error code: 53"},
        {"emergency 9x15 with a package image typed in lower case",
         [] { return kit::sim::MakeEmergencyModule(DeviceType::T9x15, 0x9000); },
         [] {
             WriteEmergencySet(u"\\img", u"ENPRG9x15.hex", 5000, {u"partition.mbn", u"sbl1.mbn", u"sbl2.mbn", u"rpm.mbn"});
             WriteBytes(u"\\img\\fw.spk", CweFile("spkg", "9X15", CweVersion("V1", "?"), 4000));
         },
         u"-o emergency -d 9x15 -fd \\img -f fw.spk", "Secondary error code: 53"},
    };
    for (const Case &c : cases) {
        c.files();
        Plug(c.module());
        RestartIntoStreamingOnReset();
        RestartOn(kOrdBoot, serial::Mode::BootHold);
        // Taken after plugging as the value to compare with, because the emergency case does not
        // start in application mode and so has a different history.
        const std::string modes = module_->ModeHistory();
        SerialEventsHandled events;
        CheckSeamBackend backend;
        // The engine keeps only the address, and the backend lives for one pass of the loop. It is
        // therefore taken out again right after the run, before the object goes.
        g_Modem.SetBackend(&backend);
        // No state that the check below accepts, so that the test fails if the hook never ran.
        DWORD stateAfterArrival = 0xFFFF;
        bool replugged = false;
        backend.insideCheck = [&] {
            // The re-plug happens once, even if the images are checked again in the same run. A
            // failed attempt leaves the flag false and may be repeated.
            if (replugged) return;
            const size_t from = events.Count();
            auto device = module_->Device();
            // Each step waits for the one before: gone, detached, plugged, attached, and at last
            // both events handled by the engine's window. Without the last wait the state below
            // could be read before the engine had seen the arrival at all, and the check would
            // prove nothing.
            replugged = ce::usb::Unplug(device) && ce::usb::WaitDetached(device, 120000) && ce::usb::Plug(device) &&
                        ce::usb::WaitAttached(device, 120000) && events.WaitRemovalThenArrival(from);
            stateAfterArrival = g_Modem.GetState();
        };
        ClearConsole();
        const int rc = Run(c.args);
        g_Modem.SetBackend(nullptr);
        EXPECT_TRUE(replugged) << c.what << Log();
        // The engine took no arrival while the images were checked.
        EXPECT_EQ(stateAfterArrival, 0u) << c.what << Log();
        EXPECT_EQ(rc, 77) << c.what << Console();
        EXPECT_NE(Console().find(c.secondary), std::string::npos) << c.what << Console();
        EXPECT_EQ(Console().find("Device error code"), std::string::npos) << c.what << Console();
        EXPECT_EQ(module_->ModeHistory(), modes) << c.what << Log();
        EXPECT_TRUE(module_->Requests().empty()) << c.what;
        EXPECT_EQ(ulvo_->CountCalls(kOrdBoot) + ulvo_->CountCalls(kOrdSetPref) + ulvo_->CountCalls(kOrdReset), 0u)
            << c.what;
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
    }
}

// An emergency folder without a usable flash programmer, or a package image
// that the normal update after it could not write, ends the run before the
// module is spoken to.
TEST_F(FlowE2eTest, EmergencyWithoutAUsableProgrammerLeavesTheModuleAlone) {
    // `rc` differs between the cases: 79 stands for an emergency run without a usable programmer,
    // 77 for a package image that the following update could not write.
    struct Case {
        const char *what;
        DeviceType type;
        const char *args;
        std::function<void()> files;
        int rc;
        const char *secondary;
    };
    // Code 70 is a programmer file that is not there, 71 one that is there but yields nothing to
    // send: HEX text with only its end record, or 8 KB of which the 9x00 drops all.
    const Case cases[] = {
        {"no programmer", DeviceType::T9x00, "-o emergency -d 9x00 -fd \\emg",
         [] { WriteBytes(u"\\emg\\partition.mbn", Pattern(200, 1)); }, 79, "Secondary error code: 70"},
        {"HEX without data", DeviceType::T9x15, "-o emergency -d 9x15 -fd \\emg",
         [] { WriteText(u"\\emg\\ENPRG9x15.hex", ":00000001FF\r\n"); }, 79, "Secondary error code: 71"},
        {"9x00 programmer of 8 KB", DeviceType::T9x00, "-o emergency -d 9x00 -fd \\emg",
         [] { WriteEmergencySet(u"\\emg", u"ENPRG9x00.hex", 8192, {u"partition.mbn"}); }, 79,
         "Secondary error code: 71"},
        {"no Sahara programmer", DeviceType::T9x25, "-o emergency -d 9x25 -fd \\emg",
         [] { WriteBytes(u"\\emg\\partition.mbn", Pattern(200, 1)); }, 79, "Secondary error code: 70"},
        {"package image typed in lower case", DeviceType::T9x15, "-o emergency -d 9x15 -fd \\emg -f fw.spk",
         [] {
             WriteEmergencySet(u"\\emg", u"ENPRG9x15.hex", 5000, {u"partition.mbn", u"sbl1.mbn", u"sbl2.mbn", u"rpm.mbn"});
             WriteBytes(u"\\emg\\fw.spk", CweFile("spkg", "9X15", CweVersion("V1", "?"), 4000));
         },
         77, "Secondary error code: 53"},
    };
    for (const Case &c : cases) {
        // Needed ahead of the files, since some cases write straight into the folder without
        // WriteEmergencySet, which would create it. In later passes the folder exists already and
        // the call changes nothing.
        CreateDirectoryW(u"\\emg", nullptr);
        c.files();
        Plug(kit::sim::MakeEmergencyModule(c.type, 0x9000));
        ClearConsole();
        const std::string args = c.args;
        // Widens the text character by character, which is right for plain ASCII arguments like
        // these and for nothing else.
        EXPECT_EQ(Run(std::u16string(args.begin(), args.end())), c.rc) << c.what << Console();
        EXPECT_NE(Console().find(c.secondary), std::string::npos) << c.what << Console();
        EXPECT_EQ(Console().find("Device error code"), std::string::npos) << c.what << Console();
        EXPECT_TRUE(module_->Requests().empty()) << c.what;
        ce::usb::UnplugAll();
        kit::sim::Quiesce();
        // The folder is shared by the cases, so a programmer left behind could turn a later "not
        // there" into something else. Deleting a file that this case did not write fails without
        // effect.
        for (const char16_t *name : {u"\\emg\\partition.mbn", u"\\emg\\ENPRG9x15.hex", u"\\emg\\ENPRG9x00.hex"})
            DeleteFileW(name);
    }
}

TEST_F(FlowE2eTest, FailedFinalStatusIsNotTakenForAnUnsupportedRequest) {
    // The refused QMI switch leaves 1071 as the library's last error; the
    // status the module reports afterwards decides alone.
    const auto image = CweFile("SPKG", "9X15", CweVersion("V1", "?"), 1000);
    WriteBytes(u"\\img\\fw.spk", image);
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Application));
    ulvo_->AddScript(ulvo::UlvoScript::Status(kOrdBoot, 1071));
    // Result 5 has to give 84 with detail 207. If the stale 1071 were read in its place, the run
    // would pass for one whose module cannot do the check and end with 0.
    ulvo_->With([](ulvo::UlvoState &s) { s.updateResult = 5; });
    EXPECT_EQ(Run(u"-d 9x15 -fd \\img -f fw.spk"), 84) << Console();
    EXPECT_NE(Console().find("Secondary error code: 207"), std::string::npos) << Console();
}

TEST_F(FlowE2eTest, RunTimeOutWhileTheModuleDoesNotReturn) {
    // Without the adapter the updater is never told that the module is back after its reset, so
    // only the time-out can end the run, with 67. The module starts in streaming mode because Plug
    // would wait for the adapter in application mode.
    WithoutNetworkAdapter();
    WriteBytes(u"\\img\\fw.spk", CweFile("SPKG", "9X15", CweVersion("V1", "?"), 1000));
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Streaming));
    EXPECT_EQ(Run(u"-d 9x15 -fd \\img -f fw.spk -timeout 5"), 67) << Console();
}

TEST_F(FlowE2eTest, RunTimeOutEndsTheStatusCheckConnectLoop) {
    // Retry setting 0 lets the status check connect for ever; the run's
    // time-out stops the worker before the library is unloaded.
    WriteBytes(u"\\img\\fw.spk", CweFile("SPKG", "9X15", CweVersion("V1", "?"), 1000));
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Streaming));
    // Every connect for the check fails with 3. With the default retry setting the same answer
    // ends in 84, as the status table test shows; here only the time-out stops it. More than 100
    // calls prove that the loop was really running until then.
    ulvo_->AddScript(ulvo::UlvoScript::Status(kOrdWwanConnect, 3));
    EXPECT_EQ(Run(u"-d 9x15 -fd \\img -f fw.spk -timeout 5 -connectretry 0"), 67) << Console();
    EXPECT_GT(ulvo_->CountCalls(kOrdWwanConnect), 100u);
}

TEST_F(FlowE2eTest, SecondInstanceAndResetOnly) {
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Application));
    // The test holds the updater's instance mutex and so plays the part of a first instance. The
    // run must give up with 6; closing the handle removes the name, and the same command then
    // works.
    HANDLE other = CreateMutexW(nullptr, TRUE, kInstanceMutexName);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Run(u"-d 9x15 -reset"), 6) << Console();
    CloseHandle(other);
    EXPECT_EQ(Run(u"-d 9x15 -reset"), 0) << Console();
    // One reset over both runs: the refused one did not reach the module.
    EXPECT_EQ(ulvo_->CountCalls(kOrdReset), 1u);
    EXPECT_EQ(ulvo_->State().resets, 1u);
}

TEST_F(FlowE2eTest, LibraryOverQmi1ToTheModuleAndBack) {
    // The stand-in library takes its default transport: Wanbridge's QMI1:.
    Plug(kit::sim::MakeSerialModule(DeviceType::T9x15, serial::Mode::Application));
    ulvo_->With([](ulvo::UlvoState &s) {
        // Fills the module with 40 images, alternating between two types, each with a 50-character
        // build text. That is meant to make the list too long for one message, and it gives a size
        // that can be calculated below.
        s.maxImages[0] = s.maxImages[1] = 60;
        for (int i = 0; i < 40; ++i) {
            ulvo::StoredImage im;
            im.type = static_cast<uint8_t>(i % 2);
            im.slot = static_cast<uint8_t>(i);
            im.id.fill(static_cast<uint8_t>(i));
            im.build = std::string(50, static_cast<char>('A' + i % 26));
            s.images.push_back(im);
        }
    });
    HMODULE api = LoadLibraryW(u"UlvoApi.dll");
    ASSERT_NE(api, nullptr);
    // Looks a function up as a plain pointer, which each line below casts to its true signature.
    // These signatures must match the library's exports, as the compiler cannot check them.
    auto fn = [api](const char *name) { return reinterpret_cast<void (*)()>(GetProcAddressA(api, name)); };
    auto connect = reinterpret_cast<ULONG (*)()>(fn("DUZAZOConnect"));
    auto disconnect = reinterpret_cast<ULONG (*)()>(fn("DUZAZODisconnect"));
    auto stored = reinterpret_cast<ULONG (*)(ULONG *, BYTE *)>(fn("GetStoredImages"));
    auto status = reinterpret_cast<ULONG (*)(ULONG *, BYTE *, ULONG *, BYTE *, char *, WORD *, char *)>(
        fn("ZeqGetFwUpdateStatus"));
    // QMI1: comes once Wanbridge's attach thread has loaded it.
    ULONG connected = 3;
    // The driver loads in its own thread, so the first connects may fail. Up to 100 tries with 100
    // ms between them allow for about ten seconds before the ASSERT gives up.
    for (int i = 0; i < 100 && connected != 0; ++i) {
        connected = connect();
        if (connected) Sleep(100);
    }
    ASSERT_EQ(connected, 0u);
    // A list larger than one QMI1: message travels in parts.
    ULONG size = 3072;
    // `size` goes in as the room in the buffer and comes back as the bytes used, so both must
    // start with the same figure.
    std::vector<BYTE> list(3072, 0);
    EXPECT_EQ(stored(&size, list.data()), 0u);
    // One byte for the number of types, 4 bytes for each of the 2 types, and 19 fixed bytes plus
    // 50 of text for each of the 40 images: 1 + 8 + 2760 = 2769, which fits into the 3072 bytes
    // offered.
    EXPECT_EQ(size, 1u + 2 * 4 + 40 * (19 + 50));
    EXPECT_EQ(list[0], 2);
    ULONG result = 0, ref = 0;
    BYTE type = 0, refSize = 16;
    WORD logSize = 256;
    char refText[16] = {}, logText[256] = {};
    EXPECT_EQ(status(&result, &type, &ref, &refSize, refText, &logSize, logText), 0u);
    EXPECT_EQ(result, 1u);
    // refSize came back as the length of the text, so the string is built from it and does not
    // depend on a closing zero.
    EXPECT_EQ(std::string(refText, refSize), "SIM-REF");
    // The module goes away: calls fail, and a new connect finds no module.
    ce::usb::UnplugAll();
    kit::sim::Quiesce();
    // The connection is still open on the library's side, but its module is gone, so the call has
    // to report an error and not the old list. After the disconnect a new connect gives 3, the
    // code for no module.
    EXPECT_NE(stored(&size, list.data()), 0u);
    disconnect();
    EXPECT_EQ(connect(), 3u);
    FreeLibrary(api);
    EXPECT_GE(ulvo_->State().connects, 1u);
}

// Where Bootpipe finds the images, and what a failed lookup does to the attach.
#include "bootpipe_fixture.h"

#include "ce/platform.h"

namespace bootpipe_test {
namespace {

// Each case places one image set and checks which path the lookup settles on. A numbered set comes
// from CarrierIndex; without one, the 9x15 falls back to "UMTS" and the 9x00 to "6". Under
// `\Windows` the set name is a file prefix ("3_amss.mbn"), elsewhere it is a subfolder. The
// expected log text has the location in lower case but keeps "UMTS" as it is.
TEST_F(BootpipeTest, FindsImagesInEachStoreLayoutAndFallbackFolder) {
    struct Case {
        const char *name;
        std::u16string location;
        DWORD index;
        DeviceType type;
        std::string folder, set, sep;  // where the files are
        const char16_t *amssPath;      // as logged
    } cases[] = {
        {"windows", u"\\Windows", 3, DeviceType::T9x15, "\\Windows", "3", "_", u"\\windows\\3_amss.mbn"},
        {"windows fallback", u"\\Windows", 3, DeviceType::T9x15, "\\Windows", "UMTS", "_",
         u"\\windows\\UMTS_amss.mbn"},
        {"numbered folder", u"\\Storage\\Fw\\ATT", 2, DeviceType::T9x15, "\\Storage\\Fw\\ATT", "2", "\\",
         u"\\storage\\fw\\att\\2\\amss.mbn"},
        {"fallback folder", u"\\Storage\\Fw\\ATT", 2, DeviceType::T9x15, "\\Storage\\Fw\\ATT", "UMTS", "\\",
         u"\\storage\\fw\\att\\UMTS\\amss.mbn"},
        {"older product fallback", u"\\Storage\\Fw\\ATT", 2, DeviceType::T9x00, "\\Storage\\Fw\\ATT", "6", "\\",
         u"\\storage\\fw\\att\\6\\amss.mbn"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        capture_->Clear();
        // Both trees are emptied so that an earlier case cannot satisfy a later one: the first
        // case's `3_amss.mbn` would otherwise be found before the "UMTS" fallback of the second.
        std::filesystem::remove_all(HostPath("\\Windows"));
        std::filesystem::remove_all(HostPath("\\Storage"));
        // The 9x00 case has no apps.mbn, and its download must still finish.
        Store s = MakeImageSet(c.folder, c.set, 1500, c.type == DeviceType::T9x00 ? 0 : 800, 600, c.sep.c_str());
        SelectCarrier(c.location, c.index);
        auto p = std::make_shared<DownloadModePersonality>();
        auto dev = Plug(c.type, p);
        ASSERT_TRUE(WaitGone(dev));
        EXPECT_TRUE(p->Finished());
        EXPECT_EQ(p->Images()[dl::kImageAmss], s.amss);
        EXPECT_EQ(p->Images()[dl::kImageUqcn], s.uqcn);
        EXPECT_EQ(Logged(std::u16string(c.amssPath) + u" file size: 1500."), 1u);
    }
}

TEST_F(BootpipeTest, MissingImageRefusesTheModuleOrAsksForAShutdown) {
    // With the library held, its module-wide values survive from one module to the next, so the
    // second attach shows whether the first failure left anything behind in them.
    KeepDriverLoaded();
    MakeImageSet("\\Storage\\Fw\\ATT", "2", 1500, 800, 0);  // no uqcn.mbn anywhere
    SelectCarrier(u"\\Storage\\Fw\\ATT", 2);
    ce::usb::UnplugAll();
    // The baselines are taken after the driver is loaded and the bus is empty, so later
    // differences come from the attaches alone.
    const uint64_t handles = ce::GetCounters().openHandles;
    const auto mem = ce::system::GetMemoryCounters();

    // FailurePrompt 1 (default): the module is refused, nothing is left behind.
    auto p1 = std::make_shared<DownloadModePersonality>();
    auto d1 = Plug(DeviceType::T9x15, p1);
    // The message names the "UMTS" path because that fallback is the last place tried after folder
    // "2".
    EXPECT_EQ(Logged(u"BOOTPIPE GetUlvoFirmware: Failed to open uqcn at \\storage\\fw\\att\\UMTS\\uqcn.mbn."), 1u);
    // The pause gives a download thread, had one been started, time to send a hello before the
    // count is checked.
    Sleep(1000);
    EXPECT_EQ(p1->Counts().hellos, 0);
    EXPECT_FALSE(EventExists(u"BOOTPIPE_EVENT"));
    // Memory is compared while the module is still plugged in, so the refused attach itself must
    // have released it, not the later detach.
    EXPECT_EQ(ce::system::GetMemoryCounters().localBlocks, mem.localBlocks);
    EXPECT_EQ(ce::system::GetMemoryCounters().virtualRegions, mem.virtualRegions);
    // A refused module does not leave the bus by itself, so it is unplugged before WaitGone;
    // otherwise that wait would run into its timeout.
    ce::usb::Unplug(d1);
    ASSERT_TRUE(WaitGone(d1));
    ce::usb::UnplugAll();
    kit::sim::Quiesce();
    EXPECT_EQ(ce::GetCounters().openHandles, handles);

    // The next module, with the image in place, is served (not waved through).
    Store s = MakeImageSet("\\Storage\\Fw\\ATT", "2", 1500, 800, 600);
    auto p2 = std::make_shared<DownloadModePersonality>();
    auto d2 = Plug(DeviceType::T9x15, p2);
    ASSERT_TRUE(WaitGone(d2));
    EXPECT_TRUE(p2->Finished());
    // The log is not cleared in this test, so the count covers the refused attach as well as this
    // one.
    EXPECT_EQ(Logged(u"Returns AcceptControl right away!"), 0u);

    // FailurePrompt 0: the module is kept and a shutdown is asked for at once.
    std::filesystem::remove(HostPath("\\Storage\\Fw\\ATT\\2\\uqcn.mbn"));
    SetRegDword(u"FailurePrompt", 0);
    auto p3 = std::make_shared<DownloadModePersonality>();
    auto d3 = Plug(DeviceType::T9x15, p3);
    // The signal comes from the state machine thread, not from the attach call, so it has to be
    // waited for.
    ASSERT_TRUE(WaitFor([] { return EventSet(u"ZEQ_modem_needs_shutdown"); }));
    // A count of 1 over the whole log also shows that the first failure, with the default
    // FailurePrompt, asked for no shutdown.
    EXPECT_EQ(Logged(u"BOOTPIPE StateMachineThread: Signal shut down modem event."), 1u);
    EXPECT_TRUE(EventSet(u"BOOTPIPE_EVENT"));
    EXPECT_EQ(p3->Counts().hellos, 0);
    ce::usb::Unplug(d3);
    ASSERT_TRUE(WaitGone(d3));
    // The library is still loaded here, so the event has to disappear with the detach and not with
    // an unload.
    EXPECT_FALSE(EventExists(u"BOOTPIPE_EVENT"));
    (void)s;
}

// For the 120-character location, `\2\amss.mbn` adds 11 characters, giving 131, which is over the
// limit of 127. Both lengths must end in the same message and leave no event behind.
TEST_F(BootpipeTest, OverlongLocationFailsTheLookupSafely) {
    // 128 characters fill the 256 bytes read, with no terminator in the value;
    // 120 characters fit but the image paths built from them do not.
    for (size_t len : {128u, 120u}) {
        SCOPED_TRACE(len);
        capture_->Clear();
        std::u16string loc = u"\\";
        while (loc.size() < len) loc += u'a';
        // The explicit byte count, 256 or 240, stores the value without its terminator in both
        // rounds.
        SetRegString(u"FirmwareLocation", loc, DWORD(len * sizeof(WCHAR)));
        SetRegDword(u"CarrierIndex", 2);
        auto p = std::make_shared<DownloadModePersonality>();
        auto dev = Plug(DeviceType::T9x15, p);
        EXPECT_EQ(Logged(u"BOOTPIPE GetUlvoFirmware: Image path for amss.mbn does not fit in 127 characters."), 1u);
        EXPECT_FALSE(EventExists(u"BOOTPIPE_EVENT"));
        ce::usb::Unplug(dev);
        ASSERT_TRUE(WaitGone(dev));
    }
}

TEST_F(BootpipeTest, RegistryValuesAreReadWhateverTheirType) {
    Store s = MakeImageSet("\\Storage\\Fw\\ATT", "2", 1500, 800, 600);
    const std::u16string loc = u"\\Storage\\Fw\\ATT";
    const BYTE index2[] = {2, 0, 0, 0};
    // The value is still 2 in little-endian order, so a refusal can only come from the length of 8
    // bytes.
    const BYTE index2Long[] = {2, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char *name;
        DWORD locationType;
        DWORD indexType;
        const BYTE *index;
        DWORD indexBytes;
        bool flashed;
    } cases[] = {
        {"REG_EXPAND_SZ location", REG_EXPAND_SZ, REG_DWORD, index2, 4, true},
        {"4-byte REG_BINARY index", REG_SZ, REG_BINARY, index2, 4, true},
        {"8-byte index does not fit in 4 bytes", REG_SZ, REG_BINARY, index2Long, 8, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        capture_->Clear();
        // Passing 0 as the size makes SetRegString count the terminator, so the location differs
        // between cases in its type alone.
        SetRegString(u"FirmwareLocation", loc, 0, c.locationType);
        SetRegValue(u"CarrierIndex", c.indexType, c.index, c.indexBytes);
        auto p = std::make_shared<DownloadModePersonality>();
        auto dev = Plug(DeviceType::T9x15, p);
        if (c.flashed) {
            ASSERT_TRUE(WaitGone(dev));
            EXPECT_TRUE(p->Finished());
            EXPECT_EQ(p->Images()[dl::kImageAmss], s.amss);
            EXPECT_EQ(Logged(u"\\storage\\fw\\att\\2\\amss.mbn file size: 1500."), 1u);
        } else {
            EXPECT_EQ(Logged(u"BOOTPIPE GetUlvoFirmware: Failed to read carrier index from the registry."), 1u);
            EXPECT_EQ(p->Counts().hellos, 0);
            ce::usb::Unplug(dev);
            ASSERT_TRUE(WaitGone(dev));
        }
    }
    // The DWORD settings too: a 4-byte REG_BINARY MaximumRetries of 0 gives up at the first error.
    capture_->Clear();
    // The last case left an 8-byte index that fails the lookup. A valid one is needed again for
    // the attach to get as far as the hello.
    SetRegValue(u"CarrierIndex", REG_DWORD, index2, 4);
    const BYTE zero[] = {0, 0, 0, 0};
    SetRegValue(u"MaximumRetries", REG_BINARY, zero, 4);
    auto p = std::make_shared<DownloadModePersonality>();
    // The module answers the hello with an error, and with no retries allowed that one error leads
    // to the shutdown event.
    p->AddRule(DownloadRule::ErrorOn(dl::kHello, dl::kErrTimeout));
    auto dev = Plug(DeviceType::T9x15, p);
    ASSERT_TRUE(WaitFor([] { return EventSet(u"ZEQ_modem_needs_shutdown"); }));
    EXPECT_EQ(Logged(u"BOOTPIPE USBDeviceAttach: Maximum retry setting from registry: 0."), 1u);
    ce::usb::Unplug(dev);
    ASSERT_TRUE(WaitGone(dev));
}

// The second size guards against looking at the low 32 bits alone: 4 GB + 1000 would then pass as
// a 1000-byte image, and exactly 4 GB as an empty one.
TEST_F(BootpipeTest, ImageOf4GBOrMoreIsRefused) {
    // Sparse files: the sizes cost no disk space and no time.
    constexpr uint64_t k4G = uint64_t(1) << 32;
    struct Case {
        const char *name;
        uint64_t size;
        bool fallback;  // a usable amss.mbn in the fallback folder
    } cases[] = {
        {"exactly 4 GB", k4G, false},
        {"4 GB and 1000 bytes", k4G + 1000, false},
        {"too large, the fallback folder's image is used", k4G + 1000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        capture_->Clear();
        std::filesystem::remove_all(HostPath("\\Storage"));
        // Size 0 leaves amss.mbn out of the set, because the oversized file is made by the next
        // two statements.
        Store s = MakeImageSet("\\Storage\\Fw\\ATT", "2", 0, 800, 600);
        // The file must exist before resize_file can extend it.
        WriteFile("\\Storage\\Fw\\ATT\\2\\amss.mbn", {});
        std::filesystem::resize_file(HostPath("\\Storage\\Fw\\ATT\\2\\amss.mbn"), c.size);
        // Seed 9 differs from the seeds used for the set, so the comparison below identifies this
        // image.
        std::vector<uint8_t> fallback = SampleImage(1500, 9);
        if (c.fallback) WriteFile("\\Storage\\Fw\\ATT\\UMTS\\amss.mbn", fallback);
        SelectCarrier(u"\\Storage\\Fw\\ATT", 2);
        auto p = std::make_shared<DownloadModePersonality>();
        auto dev = Plug(DeviceType::T9x15, p);
        EXPECT_EQ(Logged(u"BOOTPIPE GetFWFile: \\storage\\fw\\att\\2\\amss.mbn is 4 GB or larger and cannot be "
                         u"downloaded."),
                  1u);
        if (c.fallback) {
            ASSERT_TRUE(WaitGone(dev));
            EXPECT_TRUE(p->Finished());
            // The fallback works per image: amss comes from "UMTS" while apps and uqcn exist in
            // folder "2" alone, and the download still finishes.
            EXPECT_EQ(p->Images()[dl::kImageAmss], fallback);
        } else {
            EXPECT_EQ(Logged(u"BOOTPIPE GetUlvoFirmware: Failed to open amss at \\storage\\fw\\att\\UMTS\\amss.mbn."),
                      1u);
            Sleep(1000);
            EXPECT_EQ(p->Counts().hellos, 0);
            EXPECT_FALSE(EventExists(u"BOOTPIPE_EVENT"));
            ce::usb::Unplug(dev);
            ASSERT_TRUE(WaitGone(dev));
        }
        (void)s;
    }
    // One byte less is the largest size the open request carries.
    capture_->Clear();
    std::filesystem::remove_all(HostPath("\\Storage"));
    MakeImageSet("\\Storage\\Fw\\ATT", "2", 0, 800, 600);
    WriteFile("\\Storage\\Fw\\ATT\\2\\amss.mbn", {});
    std::filesystem::resize_file(HostPath("\\Storage\\Fw\\ATT\\2\\amss.mbn"), k4G - 1);
    auto p = std::make_shared<DownloadModePersonality>();
    // The module never answers the open request, so the test ends there instead of transferring
    // almost 4 GB.
    p->AddRule(DownloadRule::On(dl::kOpenUnframed, DownloadRule::Do::Silence));
    auto dev = Plug(DeviceType::T9x15, p);
    ASSERT_TRUE(WaitFor([&] { return p->Counts().opens == 1; }));
    // The size 0xFFFFFFFF is logged as a signed 32-bit number, hence -1.
    EXPECT_EQ(Logged(u"\\storage\\fw\\att\\2\\amss.mbn file size: -1."), 1u);
    auto outs = Outs(*dev);
    // The open request is the second transfer. This check also guards the indexing below, where
    // bytes 3 to 6 carry the 32-bit image size.
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(V(outs[1].begin() + 3, outs[1].begin() + 7), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    ce::usb::Unplug(dev);
    ASSERT_TRUE(WaitGone(dev));
}

}  // namespace
}  // namespace bootpipe_test

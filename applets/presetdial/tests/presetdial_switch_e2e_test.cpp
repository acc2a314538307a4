// End to end: Presetdial switches the carrier; the module restarts in
// download mode; Bootpipe, loaded by the USB host stack, flashes the chosen
// carrier's images from the firmware store; the module comes back in
// application mode running them, and Presetdial shows the new carrier.
#include <mutex>

#include "ce/usb_bus.h"
#include "presetdial_fixture.h"

namespace presetdial_test {
namespace {

namespace dl = kit::sim::dl;
using Texts = std::vector<std::u16string>;

class PresetdialSwitchTest : public PresetdialTest {
protected:
    // The module runs carrier A's images.
    void RunCarrierA() {
        const CarrierImages a = CarrierA();
        rig_.Ulvo()->With([&a](kit::sim::ulvo::UlvoState &s) {
            s.images.clear();
            s.images.push_back({0, 0, 0, a.modemId, a.modemBuild});
            s.images.push_back({1, 0, 0, a.priId, a.priBuild});
            s.executing[0] = s.executing[1] = 0;
            s.preference = {2, 0};
            s.preference.insert(s.preference.end(), a.modemId.begin(), a.modemId.end());
            s.preference.push_back(0);
        });
    }
    // Starts Presetdial, chooses "Carrier B" and presses Switch; the dialog
    // stays open when the switch failed.
    Driver SwitchToB() {
        Start();
        Driver d = Dialog();
        auto rows = d.Items(IDC_CARRIER_LIST);
        int row = int(std::find(rows.begin(), rows.end(), u"Carrier B") - rows.begin());
        EXPECT_LT(row, int(rows.size()));
        EXPECT_TRUE(d.ChooseComboItem(IDC_CARRIER_LIST, row));
        EXPECT_TRUE(d.Click(IDC_SWITCH));
        return d;
    }
    // Waits for the module's `n`th return from download mode and checks that
    // Bootpipe flashed carrier `b`'s image set from the store under `root`.
    void ExpectFlashed(int n, const std::u16string &root, const CarrierImages &b) {
        const DWORD start = GetTickCount();
        while (rig_.Returns() < n && GetTickCount() - start < 300000) Sleep(50);
        ASSERT_EQ(rig_.Returns(), n);
        ASSERT_TRUE(rig_.WaitBackInApplicationMode(30000));
        auto flashed = rig_.Flashed();
        ASSERT_NE(flashed, nullptr);
        EXPECT_TRUE(flashed->Finished());
        auto images = flashed->Images();
        EXPECT_EQ(images[dl::kImageAmss], applets::rig::StoreFile(root, b, "amss.mbn"));
        EXPECT_EQ(images[dl::kImageApps], applets::rig::StoreFile(root, b, "apps.mbn"));
        EXPECT_EQ(images[dl::kImageUqcn], applets::rig::StoreFile(root, b, "uqcn.mbn"));
    }
};

// A root of `chars` characters made of folders the host can hold.
std::u16string RootOf(size_t chars) {
    std::u16string root;
    while (root.size() < chars) {
        root += u"\\";
        root.append(std::min<size_t>(chars - root.size(), 100), u'r');
    }
    return root;
}

TEST_F(PresetdialSwitchTest, CarrierSwitchFlashesTheChosenCarrierThroughBootpipe) {
    StoreAB();
    std::mutex lock;
    std::vector<std::string> bus;
    ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) {
        std::lock_guard lk(lock);
        if (e.kind == ce::usb::BusEvent::DriverAccepted) bus.push_back(Narrow(e.driver));
    });
    RunCarrierA();
    SwitchToB();
    EXPECT_EQ(Finish(), 0u);
    EXPECT_EQ(Boxes(), (std::vector<std::u16string>{u"Note: Firmware will update, Application will exit"}));

    // Download mode, Bootpipe, and back.
    ExpectFlashed(1, kRoot, CarrierB());
    ce::usb::SetBusListener(nullptr);
    {
        std::lock_guard lk(lock);
        EXPECT_NE(std::find(bus.begin(), bus.end(), "Bootpipe"), bus.end());
    }
    EXPECT_GT(capture_->Count(u"BOOTPIPE"), 0u);

    // The module runs carrier B's images now: Presetdial shows it.
    auto state = rig_.Ulvo()->State();
    ASSERT_EQ(state.images.size(), 4u);
    EXPECT_EQ(state.executing[0], 1);
    EXPECT_EQ(state.executing[1], 1);
    EXPECT_EQ(state.images[2].id, CarrierB().modemId);
    EXPECT_EQ(state.images[3].id, CarrierB().priId);
    ce::system::ClearMessageBoxes();
    Start();
    Driver d = Dialog();
    EXPECT_EQ(d.Text(IDC_CURRENT_CARRIER), u"Verizon");
    EXPECT_TRUE(Boxes().empty());
    d.Click(IDCANCEL);
    EXPECT_EQ(Finish(), 0u);
}

// The image paths Bootpipe builds hold at most 127 characters; the path of
// carrier B's amss.mbn (VZ, set 5) is 14 characters longer than the root.
// Sets at the limits go through Bootpipe; the hand-over names them as
// Bootpipe looks for them.
TEST_F(PresetdialSwitchTest, ImageSetsAtBootpipesLimitsAreFlashed) {
    const struct {
        const char *what;
        size_t rootChars;
        uint32_t index;
    } cases[] = {
        {"amss path of 127 characters", 113, 5},
        {"index of 2^31", 0, 0x80000000u},
    };
    int returns = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string root = c.rootChars ? RootOf(c.rootChars) : std::u16string(kRoot);
        CarrierImages b = CarrierB();
        b.index = c.index;
        ASSERT_TRUE(applets::rig::WriteStore(root, {CarrierA(), b},
                                             "ATT,3,Carrier A;VZ," + std::to_string(c.index) + ",Carrier B;"));
        ASSERT_TRUE(applets::rig::SetQdlText(u"FwRootLocation", root));
        ce::system::ClearMessageBoxes();
        RunCarrierA();
        SwitchToB();
        EXPECT_EQ(Finish(), 0u);
        EXPECT_EQ(Boxes(), (Texts{u"Note: Firmware will update, Application will exit"}));
        ExpectFlashed(++returns, root, b);
        std::u16string location;
        uint32_t index = 0;
        EXPECT_TRUE(applets::rig::GetQdlText(u"FirmwareLocation", &location));
        EXPECT_TRUE(applets::rig::GetQdlDword(u"CarrierIndex", &index));
        EXPECT_EQ(location, root + u"\\VZ");
        EXPECT_EQ(index, c.index);
    }
}

// A set Bootpipe could not load, or a switch that stops at a check: nothing
// is handed over, the module is not touched, and the earlier hand-over
// stays as it was.
TEST_F(PresetdialSwitchTest, ASwitchThatFailsACheckLeavesTheModuleAndTheHandOverAlone) {
    const std::u16string earlier = u"\\IPSM\\Images\\Tavrel\\ATT";
    const struct {
        const char *what;
        size_t rootChars;
        const char *missingFile;
        const char16_t *missingValue;
        const char16_t *box;
    } cases[] = {
        {"amss path of 128 characters", 114, nullptr, nullptr, u"Error: Filename/Path Not Found"},
        {"root of 257 characters", 257, nullptr, nullptr, u"Error: Filename/Path Not Found"},
        {"apps.mbn missing", 0, "apps.mbn", nullptr, u"Error: Filename/Path Not Found"},
        {"uqcn.mbn missing", 0, "uqcn.mbn", nullptr, u"Error: Filename/Path Not Found"},
        {"build id missing", 0, nullptr, u"PRIBuildID5",
         u"Error: Cannot perform a carrier switch. Previous carrier PRIBuildID not found"},
    };
    RunCarrierA();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string root = c.rootChars ? RootOf(c.rootChars) : std::u16string(kRoot);
        ASSERT_TRUE(applets::rig::WriteStore(root, {CarrierA(), CarrierB()}, "ATT,3,Carrier A;VZ,5,Carrier B;"));
        if (c.missingFile) {
            std::string host = HostPath("\\IPSM\\Images\\Tavrel\\VZ\\5\\" + std::string(c.missingFile));
            ASSERT_EQ(std::remove(host.c_str()), 0);
        }
        if (c.missingValue) applets::rig::DeleteQdlValue(c.missingValue);
        ASSERT_TRUE(applets::rig::SetQdlText(u"FwRootLocation", root));
        ASSERT_TRUE(applets::rig::SetQdlText(u"FirmwareLocation", earlier));
        ASSERT_TRUE(applets::rig::SetQdlDword(u"CarrierIndex", 3));
        ce::system::ClearMessageBoxes();
        rig_.Ulvo()->ClearCalls();
        Driver d = SwitchToB();
        EXPECT_EQ(Boxes(), (Texts{c.box}));
        EXPECT_EQ(Calls(163), 0u);  // no preference
        EXPECT_EQ(Calls(120), 0u);  // no restart
        std::u16string location;
        uint32_t index = 0;
        EXPECT_TRUE(applets::rig::GetQdlText(u"FirmwareLocation", &location));
        EXPECT_TRUE(applets::rig::GetQdlDword(u"CarrierIndex", &index));
        EXPECT_EQ(location, earlier);
        EXPECT_EQ(index, 3u);
        d.Click(IDCANCEL);
        EXPECT_EQ(Finish(), 0u);
    }
    EXPECT_EQ(rig_.Returns(), 0);
    EXPECT_EQ(rig_.Flashed(), nullptr);
}

// A root the start cannot read is left in the registry as it is: filling the
// root field at start is not a change by the user.
TEST_F(PresetdialSwitchTest, ARootTheStartCannotReadIsKept) {
    StoreAB();
    for (size_t chars : {260u, 400u}) {
        const std::u16string root = RootOf(chars);
        ASSERT_TRUE(applets::rig::SetQdlText(u"FwRootLocation", root));
        ce::system::ClearMessageBoxes();
        Start();
        Driver d = Dialog();
        EXPECT_EQ(Boxes(), (Texts{u"Error: Failed open firmware location"}));
        d.Click(IDCANCEL);
        EXPECT_EQ(Finish(), 0u);
        std::u16string now;
        ASSERT_TRUE(applets::rig::GetQdlText(u"FwRootLocation", &now));
        EXPECT_EQ(now, root);
    }
}

}  // namespace
}  // namespace presetdial_test

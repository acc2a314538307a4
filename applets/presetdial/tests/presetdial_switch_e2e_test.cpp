// End to end: Presetdial switches the carrier; the module restarts in
// download mode; Bootpipe, loaded by the USB host stack, flashes the chosen
// carrier's images from the firmware store; the module comes back in
// application mode running them, and Presetdial shows the new carrier.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "ce/registry.h"
#include "ce/usb_bus.h"
#include "presetdial_fixture.h"

namespace presetdial_test {
namespace {

namespace dl = kit::sim::dl;
using Texts = std::vector<std::u16string>;
using Images = std::map<uint8_t, std::vector<uint8_t>>;
using applets::rig::AppDriver;
using kit::ids::DeviceType;

class PresetdialSwitchTest : public PresetdialTest {
protected:
    // A 9x15 module, served in application mode by Wanbridge as on a device.
    bool PlugModule() override { return rig_.Plug(DeviceType::T9x15, AppDriver::Wanbridge); }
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
        ExpectFlashed(n, Images{{dl::kImageAmss, applets::rig::StoreFile(root, b, "amss.mbn")},
                                {dl::kImageApps, applets::rig::StoreFile(root, b, "apps.mbn")},
                                {dl::kImageUqcn, applets::rig::StoreFile(root, b, "uqcn.mbn")}});
    }
    // The same with the images the module must have been given.
    void ExpectFlashed(int n, const Images &want) {
        const DWORD start = GetTickCount();
        while (rig_.Returns() < n && GetTickCount() - start < 300000) Sleep(50);
        ASSERT_EQ(rig_.Returns(), n);
        ASSERT_TRUE(rig_.WaitBackInApplicationMode(30000));
        auto flashed = rig_.Flashed();
        ASSERT_NE(flashed, nullptr);
        EXPECT_TRUE(flashed->Finished());
        EXPECT_EQ(flashed->Images(), want);
    }
    // The hand-over before the switch: carrier A's.
    static constexpr const char16_t *kEarlierLocation = u"\\IPSM\\Images\\Tavrel\\ATT";
    // Switches to carrier B over the earlier hand-over; the switch must fail
    // with `box`, ask the module for nothing (no preference, no restart, no
    // forced download) and leave the earlier hand-over whole. `beforeSwitch`
    // runs once the earlier hand-over is in place. Leaves the dialog with Cancel.
    void SwitchToBRefused(const char16_t *box, const std::function<void()> &beforeSwitch = {}) {
        ASSERT_TRUE(applets::rig::SetQdlText(u"FirmwareLocation", kEarlierLocation));
        ASSERT_TRUE(applets::rig::SetQdlDword(u"CarrierIndex", 3));
        if (beforeSwitch) beforeSwitch();
        ce::system::ClearMessageBoxes();
        rig_.Ulvo()->ClearCalls();
        Driver d = SwitchToB();
        EXPECT_EQ(Boxes(), (Texts{box}));
        EXPECT_EQ(Calls(163), 0u);  // SetImagesPreference
        EXPECT_EQ(Calls(120), 0u);  // SetPower
        EXPECT_EQ(Calls(147), 0u);  // UpgradeFirmware2kW
        std::u16string location;
        uint32_t index = 0;
        EXPECT_TRUE(applets::rig::GetQdlText(u"FirmwareLocation", &location));
        EXPECT_TRUE(applets::rig::GetQdlDword(u"CarrierIndex", &index));
        EXPECT_EQ(location, kEarlierLocation);
        EXPECT_EQ(index, 3u);
        d.Click(IDCANCEL);
        EXPECT_EQ(Finish(), 0u);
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
        SwitchToBRefused(c.box);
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

// A hand-over that cannot be written ends the switch with result 9: the
// module is asked for nothing, and the earlier hand-over stays whole (a
// folder written before the index failed is put back).
TEST_F(PresetdialSwitchTest, AHandOverThatCannotBeWrittenEndsTheSwitch) {
    const struct {
        const char *what;
        const char16_t *refused;
        DWORD force;
    } cases[] = {
        {"FirmwareLocation refused", u"FirmwareLocation", 0},
        {"CarrierIndex refused", u"CarrierIndex", 0},
        {"FirmwareLocation refused, forced download", u"FirmwareLocation", 1},
        {"CarrierIndex refused, forced download", u"CarrierIndex", 1},
    };
    StoreAB();
    RunCarrierA();
    auto lower = [](std::u16string_view v) {
        std::u16string t(v);
        for (auto &c : t) c = c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
        return t;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(applets::rig::SetQdlDword(u"ForceFWDownload", c.force));
        const std::u16string refused = lower(c.refused);
        SwitchToBRefused(u"Error: Failed to open the HKLM\\Software\\Tavrel Inc\\QDL registry key", [&] {
            ce::registry::SetWriteFailure([&](HKEY root, std::u16string_view key, std::u16string_view name) -> LONG {
                return root == HKEY_LOCAL_MACHINE && lower(key) == u"software\\tavrel inc\\qdl" &&
                               lower(name) == refused
                           ? ERROR_WRITE_FAULT
                           : ERROR_SUCCESS;
            });
        });
        ce::registry::SetWriteFailure(nullptr);
    }
    EXPECT_EQ(rig_.Returns(), 0);
    EXPECT_EQ(rig_.Flashed(), nullptr);
}

// Where the files of carrier B's set (VZ, set 5) lie.
enum class Place { Set, Umts, Six, Nowhere };
struct Layout {
    Place amss, apps, uqcn;
};

// A module of a product, the store laid out for it, and what Presetdial and
// Bootpipe make of it.
struct ProductCase {
    const char *name;
    DeviceType type;
    AppDriver driver;  // Wanbridge: Presetdial can tell the product
    Layout layout;
    bool flashed;  // else refused with "Filename/Path Not Found"
    // A device id left under HKCU\Software\Tavrel Inc (nullptr: none but
    // the one Wanbridge publishes).
    const char16_t *deviceId = nullptr;
};

void PrintTo(const ProductCase &c, std::ostream *os) { *os << c.name; }

class PresetdialProductTest : public PresetdialSwitchTest, public ::testing::WithParamInterface<ProductCase> {
protected:
    bool PlugModule() override { return rig_.Plug(GetParam().type, GetParam().driver); }
};

// Bootpipe looks for each file it loads in the set's folder, then in the
// carrier's fallback folder ("UMTS"; "6" for the older product's amss.mbn and
// uqcn.mbn), and loads no apps.mbn into the older product. Presetdial takes
// a set exactly when Bootpipe will load it into the module; where it cannot
// tell the product, a set that Bootpipe loads for either product.
TEST_P(PresetdialProductTest, ASetIsTakenWhenBootpipeLoadsItForTheModule) {
    const ProductCase &c = GetParam();
    if (c.deviceId) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Tavrel Inc", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &k, nullptr),
                  ERROR_SUCCESS);
        const std::u16string id = c.deviceId;
        EXPECT_EQ(RegSetValueExW(k, u"DeviceID", 0, REG_SZ, reinterpret_cast<const BYTE *>(id.c_str()),
                                 DWORD((id.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    StoreAB();
    const CarrierImages b = CarrierB();
    const std::string carrier = "\\IPSM\\Images\\Tavrel\\VZ\\";
    const struct {
        const char *file;
        Place place;
        uint8_t image;
    } files[] = {{"amss.mbn", c.layout.amss, dl::kImageAmss},
                 {"apps.mbn", c.layout.apps, dl::kImageApps},
                 {"uqcn.mbn", c.layout.uqcn, dl::kImageUqcn}};
    Images want;
    for (const auto &f : files) {
        const std::string from = HostPath(carrier + "5\\" + f.file);
        const std::vector<uint8_t> bytes = applets::rig::StoreFile(kRoot, b, f.file);
        if (f.place != Place::Nowhere && (c.type != DeviceType::T9x00 || f.image != dl::kImageApps))
            want[f.image] = bytes;
        std::error_code ec;
        if (f.place == Place::Nowhere) {
            ASSERT_TRUE(std::filesystem::remove(from, ec));
        } else if (f.place != Place::Set) {
            const std::string folder = HostPath(carrier + (f.place == Place::Umts ? "UMTS" : "6"));
            std::filesystem::create_directories(folder, ec);
            std::filesystem::rename(from, folder + "/" + f.file, ec);
            ASSERT_FALSE(ec) << ec.message();
        }
    }
    RunCarrierA();
    if (!c.flashed) {
        SwitchToBRefused(u"Error: Filename/Path Not Found");
        EXPECT_EQ(rig_.Returns(), 0);
        EXPECT_EQ(rig_.Flashed(), nullptr);
        return;
    }
    SwitchToB();
    EXPECT_EQ(Finish(), 0u);
    EXPECT_EQ(Boxes(), (Texts{u"Note: Firmware will update, Application will exit"}));
    ExpectFlashed(1, want);
    std::u16string location;
    uint32_t index = 0;
    EXPECT_TRUE(applets::rig::GetQdlText(u"FirmwareLocation", &location));
    EXPECT_TRUE(applets::rig::GetQdlDword(u"CarrierIndex", &index));
    EXPECT_EQ(location, std::u16string(kRoot) + u"\\VZ");
    EXPECT_EQ(index, 5u);
}

constexpr DeviceType kOlder = DeviceType::T9x00, k9x15 = DeviceType::T9x15;
constexpr AppDriver kKnown = AppDriver::Wanbridge, kUnknown = AppDriver::None;
constexpr Place S = Place::Set, U = Place::Umts, Six = Place::Six, None = Place::Nowhere;

INSTANTIATE_TEST_SUITE_P(
    Layouts, PresetdialProductTest,
    ::testing::Values(
        // Taken and flashed.
        ProductCase{"OlderProductWithTheStoresLayout", kOlder, kKnown, {S, None, S}, true},
        ProductCase{"OlderProductNotKnownWithTheStoresLayout", kOlder, kUnknown, {S, None, S}, true},
        ProductCase{"OlderProductWithAmssAndUqcnInFolder6", kOlder, kKnown, {Six, None, Six}, true},
        ProductCase{"Product9x15WithAppsInUmts", k9x15, kKnown, {S, U, S}, true},
        ProductCase{"Product9x15NotKnownWithAppsInUmts", k9x15, kUnknown, {S, U, S}, true},
        ProductCase{"Product9x15WithAmssAndUqcnInUmts", k9x15, kKnown, {U, S, U}, true},
        // Another maker's id with the older product's number tells nothing:
        // the set the 9x15 loads (the older product would not) is taken.
        ProductCase{"AnotherMakersIdNotKnown", k9x15, kUnknown, {U, S, U}, true, u"VID_1234&PID_0A00"},
        // A file missing from both folders: refused, nothing handed over.
        ProductCase{"Product9x15WithoutApps", k9x15, kKnown, {S, None, S}, false},
        ProductCase{"Product9x15WithUqcnInFolder6Only", k9x15, kKnown, {S, S, Six}, false},
        ProductCase{"OlderProductWithUqcnInUmtsOnly", kOlder, kKnown, {S, S, U}, false},
        ProductCase{"OlderProductWithoutAmss", kOlder, kKnown, {None, S, S}, false},
        ProductCase{"ProductNotKnownWithoutUqcn", k9x15, kUnknown, {S, S, None}, false}),
    [](const ::testing::TestParamInfo<ProductCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace presetdial_test

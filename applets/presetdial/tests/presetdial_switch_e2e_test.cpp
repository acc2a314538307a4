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

TEST_F(PresetdialTest, CarrierSwitchFlashesTheChosenCarrierThroughBootpipe) {
    StoreAB();
    std::mutex lock;
    std::vector<std::string> bus;
    ce::usb::SetBusListener([&](const ce::usb::BusEvent &e) {
        std::lock_guard lk(lock);
        if (e.kind == ce::usb::BusEvent::DriverAccepted) bus.push_back(Narrow(e.driver));
    });
    // The module runs carrier A's images.
    const CarrierImages a = CarrierA();
    rig_.Ulvo()->With([&a](kit::sim::ulvo::UlvoState &s) {
        s.images.clear();
        s.images.push_back({0, 0, 0, a.modemId, a.modemBuild});
        s.images.push_back({1, 0, 0, a.priId, a.priBuild});
        s.preference = {2, 0};
        s.preference.insert(s.preference.end(), a.modemId.begin(), a.modemId.end());
        s.preference.push_back(0);
    });
    Start();
    Driver d = Dialog();
    auto rows = d.Items(IDC_CARRIER_LIST);
    int row = int(std::find(rows.begin(), rows.end(), u"Carrier B") - rows.begin());
    ASSERT_LT(row, int(rows.size()));
    ASSERT_TRUE(d.ChooseComboItem(IDC_CARRIER_LIST, row));
    ASSERT_TRUE(d.Click(IDC_SWITCH));
    EXPECT_EQ(Finish(), 0u);
    EXPECT_EQ(Boxes(), (std::vector<std::u16string>{u"Note: Firmware will update, Application will exit"}));

    // Download mode, Bootpipe, and back.
    const DWORD start = GetTickCount();
    while (rig_.Returns() < 1 && GetTickCount() - start < 300000) Sleep(50);
    ASSERT_EQ(rig_.Returns(), 1);
    ASSERT_TRUE(rig_.WaitBackInApplicationMode(30000));
    ce::usb::SetBusListener(nullptr);
    {
        std::lock_guard lk(lock);
        EXPECT_NE(std::find(bus.begin(), bus.end(), "Bootpipe"), bus.end());
    }
    auto flashed = rig_.Flashed();
    ASSERT_NE(flashed, nullptr);
    EXPECT_TRUE(flashed->Finished());
    auto images = flashed->Images();
    EXPECT_EQ(images[dl::kImageAmss], applets::rig::StoreFile(kRoot, CarrierB(), "amss.mbn"));
    EXPECT_EQ(images[dl::kImageApps], applets::rig::StoreFile(kRoot, CarrierB(), "apps.mbn"));
    EXPECT_EQ(images[dl::kImageUqcn], applets::rig::StoreFile(kRoot, CarrierB(), "uqcn.mbn"));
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
    d = Dialog();
    EXPECT_EQ(d.Text(IDC_CURRENT_CARRIER), u"Verizon");
    EXPECT_TRUE(Boxes().empty());
    d.Click(IDCANCEL);
    EXPECT_EQ(Finish(), 0u);
}

}  // namespace
}  // namespace presetdial_test

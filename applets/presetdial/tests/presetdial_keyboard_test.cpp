// Presetdial worked by keyboard alone, through the live view's keys at 80 x
// 24 as a person presses them: Tab to "Select New Carrier", choose a carrier
// with the keys of a drop-down list, Enter (the default button, Switch). The
// hand-over to the download-mode driver names the carrier the dialog shows,
// whichever way it was chosen.
#include <ostream>
#include <string>
#include <vector>

#include "ce/liveview.h"
#include "presetdial_fixture.h"

namespace presetdial_test {
namespace {

using ce::ui::LiveView;
using Key = LiveView::Key;

struct Choice {
    const char *name;
    std::vector<Key> keys;  // with the focus on the closed list
    const char16_t *shown;
    const char16_t *location;
    uint32_t index;
};

void PrintTo(const Choice &c, std::ostream *os) { *os << c.name; }

class KeyboardChoice : public PresetdialTest, public ::testing::WithParamInterface<Choice> {
protected:
    void SetUp() override {
        PresetdialTest::SetUp();
        ce::ui::SetDialogRoom(80, 24 - LiveView::kFooterRows);
    }
    void TearDown() override {
        PresetdialTest::TearDown();
        ce::ui::SetDialogRoom(0, 0);
    }
    std::string Hint() { return view_.Frame(80, 24).back(); }
    LiveView view_;
};

TEST_P(KeyboardChoice, TheSwitchHandsOverTheCarrierShown) {
    const Choice &c = GetParam();
    StoreAB();
    Start();
    Driver d = Dialog();
    HWND list = d.Item(IDC_CARRIER_LIST);
    for (int i = 0; i < 8 && d.FocusWindow() != list; ++i) {
        view_.Press(Key::Tab);
        d.Sync();
    }
    ASSERT_EQ(d.FocusWindow(), list);
    EXPECT_EQ(Hint(), "Tab: next  F4/Alt+Down: open list  arrows: choose  Enter/Esc  PgUp/PgDn: scroll");
    for (Key k : c.keys) {
        view_.Press(k);
        d.Sync();
        if (SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0))
            EXPECT_EQ(Hint(), "arrows: move  Enter: choose  Esc: close list  PgUp/PgDn: scroll");
    }
    ASSERT_FALSE(SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0));
    EXPECT_EQ(d.Text(IDC_CARRIER_LIST), c.shown);

    // Enter on the closed list is the dialog's default button: Switch.
    view_.Press(Key::Enter);
    EXPECT_EQ(Finish(), 0u);
    EXPECT_EQ(Boxes(), (std::vector<std::u16string>{u"Note: Firmware will update, Application will exit"}));
    std::u16string location;
    ASSERT_TRUE(applets::rig::GetQdlText(u"FirmwareLocation", &location));
    EXPECT_EQ(location, c.location);
    uint32_t index = 0;
    ASSERT_TRUE(applets::rig::GetQdlDword(u"CarrierIndex", &index));
    EXPECT_EQ(index, c.index);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyboardChoice,
    ::testing::Values(
        // The arrows on the closed list change the selection there and then.
        Choice{"ArrowsOnTheClosedList", {Key::Down, Key::Down}, u"Carrier B", u"\\IPSM\\Images\\Tavrel\\VZ", 5},
        Choice{"ArrowsBackOnTheClosedList", {Key::Down, Key::Down, Key::Up}, u"Carrier A",
               u"\\IPSM\\Images\\Tavrel\\ATT", 3},
        // F4 opens the list, the arrows move in it, Enter chooses and closes it.
        Choice{"F4ThenEnter", {Key::F4, Key::Down, Key::Down, Key::Enter}, u"Carrier B",
               u"\\IPSM\\Images\\Tavrel\\VZ", 5},
        // Alt+Down opens it and closes it with the highlighted carrier.
        Choice{"AltDownTwice", {Key::AltDown, Key::Down, Key::Down, Key::AltDown}, u"Carrier B",
               u"\\IPSM\\Images\\Tavrel\\VZ", 5},
        // Esc closes the open list and keeps what the closed list had.
        Choice{"EscKeepsTheChoice", {Key::Down, Key::Down, Key::AltDown, Key::Up, Key::Escape}, u"Carrier B",
               u"\\IPSM\\Images\\Tavrel\\VZ", 5}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace presetdial_test

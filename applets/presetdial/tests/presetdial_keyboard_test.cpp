// Presetdial worked by keyboard alone, through the live view's keys at 80 x
// 24 as a person presses them: Tab to "Select New Carrier", choose a carrier
// with the keys of a drop-down list, Enter (the default button, Switch). The
// hand-over to the download-mode driver names the carrier the dialog shows,
// whichever way it was chosen: with the view's keys, or with the bytes the
// terminal sends (escape sequences in their CSI and SS3 forms, Alt+F, a
// typed letter). Enter on the Force Download check box is Switch too.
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
    const char *bytes = "";  // then these from the terminal
};

void PrintTo(const Choice &c, std::ostream *os) { *os << c.name; }

class Keyboard : public PresetdialTest {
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
    // The terminal's bytes, then nothing more within the delay.
    void Input(const Driver &d, const char *bytes) {
        view_.Input(bytes);
        view_.InputPause();
        d.Sync();
    }
    // Tab (from the terminal) until `id` has the focus.
    bool TabTo(const Driver &d, int id) {
        for (int i = 0; i < 8 && d.FocusWindow() != d.Item(id); ++i) Input(d, "\t");
        return d.FocusWindow() == d.Item(id);
    }
    // Switch answered: the program ended, the hand-over names the carrier.
    void ExpectHandOver(const char16_t *location, uint32_t index) {
        EXPECT_EQ(Finish(), 0u);
        EXPECT_EQ(Boxes(), (std::vector<std::u16string>{u"Note: Firmware will update, Application will exit"}));
        std::u16string got;
        ASSERT_TRUE(applets::rig::GetQdlText(u"FirmwareLocation", &got));
        EXPECT_EQ(got, location);
        uint32_t carrier = 0;
        ASSERT_TRUE(applets::rig::GetQdlDword(u"CarrierIndex", &carrier));
        EXPECT_EQ(carrier, index);
    }
    LiveView view_;
};

class KeyboardChoice : public Keyboard, public ::testing::WithParamInterface<Choice> {};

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
    Input(d, c.bytes);
    ASSERT_FALSE(SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0));
    EXPECT_EQ(d.Text(IDC_CARRIER_LIST), c.shown);

    // Enter on the closed list is the dialog's default button: Switch.
    view_.Press(Key::Enter);
    ExpectHandOver(c.location, c.index);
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
               u"\\IPSM\\Images\\Tavrel\\VZ", 5},
        // The terminal's arrows in both forms, on the closed list.
        Choice{"CsiArrows", {}, u"Carrier B", u"\\IPSM\\Images\\Tavrel\\VZ", 5, "\x1b[B\x1b[B"},
        Choice{"Ss3Arrows", {}, u"Carrier A", u"\\IPSM\\Images\\Tavrel\\ATT", 3, "\x1bOB\x1bOB\x1bOA"},
        // F4 (SS3) opens the list, CSI arrows move in it, Enter chooses what it shows.
        Choice{"CsiArrowsOnTheOpenList", {}, u"Carrier B", u"\\IPSM\\Images\\Tavrel\\VZ", 5,
               "\x1bOS\x1b[B\x1b[B\r"},
        // Alt+Down as xterm sends it, both ways.
        Choice{"XtermAltDown", {}, u"Carrier B", u"\\IPSM\\Images\\Tavrel\\VZ", 5,
               "\x1b[1;3B\x1b[B\x1b[B\x1b[1;3B"},
        // Alt+F neither cancels the dialog nor touches the list, closed or open.
        Choice{"AltFDoesNothing", {}, u"Carrier B", u"\\IPSM\\Images\\Tavrel\\VZ", 5,
               "\x1b" "f" "\x1b[B\x1bOS\x1b" "f" "\x1b[B\r"},
        // A letter goes to the next carrier that begins with it.
        Choice{"TypedLetter", {}, u"Carrier B", u"\\IPSM\\Images\\Tavrel\\VZ", 5, "cC"}),
    [](const auto &info) { return std::string(info.param.name); });

// Shift+Tab goes back where Tab came from; Enter on the check box is the
// default button (Switch), the box keeps its tick; Alt+F at the start leaves
// the dialog open.
TEST_F(Keyboard, ShiftTabGoesBackAndEnterOnTheCheckBoxPressesSwitch) {
    StoreAB();
    Start();
    Driver d = Dialog();
    Input(d, "\x1b" "f");
    ASSERT_TRUE(TabTo(d, IDC_CARRIER_LIST));
    Input(d, "\x1b[B\x1b[B");
    EXPECT_EQ(d.Text(IDC_CARRIER_LIST), u"Carrier B");
    Input(d, "\t");
    EXPECT_NE(d.FocusWindow(), d.Item(IDC_CARRIER_LIST));
    Input(d, "\x1b[Z");
    EXPECT_EQ(d.FocusWindow(), d.Item(IDC_CARRIER_LIST));

    ASSERT_TRUE(TabTo(d, IDC_FORCE_DOWNLOAD));
    view_.Input("\r");
    ExpectHandOver(u"\\IPSM\\Images\\Tavrel\\VZ", 5);
    uint32_t forced = 1;
    ASSERT_TRUE(applets::rig::GetQdlDword(u"ForceFWDownload", &forced));
    EXPECT_EQ(forced, 0u) << "Enter does not tick the box";
}

}  // namespace
}  // namespace presetdial_test

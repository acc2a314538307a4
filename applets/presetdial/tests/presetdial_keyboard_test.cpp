// Presetdial worked by keyboard alone, through the live view's keys at 80 x
// 24 as a person presses them: Tab to "Select New Carrier", choose a carrier
// with the keys of a drop-down list, Enter (the default button, Switch). The
// hand-over to the download-mode driver names the carrier the dialog shows,
// whichever way it was chosen: with the view's keys, or with the bytes the
// terminal sends (escape sequences in their CSI and SS3 forms, Alt+F, a
// typed letter). Enter on the Force Download check box is Switch too. The screen: the dialog over the main window
// it belongs to, whole, with the carrier a switch takes shown from the
// start; Tab in the dialog's order; the open list over the controls below.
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

std::string Join(const std::vector<std::string> &lines) {
    std::string out;
    for (auto &l : lines) out += l + "\n";
    return out;
}

// The live view on a terminal of `cols` x `rows`.
class OnTerminal : public PresetdialTest {
protected:
    void SetUp() override {
        PresetdialTest::SetUp();
        ce::ui::SetDialogRoom(cols_, rows_ - LiveView::kFooterRows);
    }
    void TearDown() override {
        PresetdialTest::TearDown();
        ce::ui::SetDialogRoom(0, 0);
    }
    std::vector<std::string> Screen() { return view_.Frame(cols_, rows_); }
    std::string Hint() { return Screen().back(); }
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
    int cols_ = 80, rows_ = 24;
    LiveView view_;
};

class KeyboardChoice : public OnTerminal, public ::testing::WithParamInterface<Choice> {};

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
    EXPECT_EQ(Hint(), "Tab: next control  F4/Alt+Down: open list  arrows: choose  Enter/Esc");
    for (Key k : c.keys) {
        view_.Press(k);
        d.Sync();
        if (SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0)) {
            EXPECT_EQ(Hint(), "arrows: move  Enter: choose  Esc: close list");
        }
    }
    Input(d, c.bytes);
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
        // A letter goes to the next carrier that begins with it, round to
        // the top after the last (the first carrier is shown at the start).
        Choice{"TypedLetter", {}, u"Carrier B", u"\\IPSM\\Images\\Tavrel\\VZ", 5, "cCc"}),
    [](const auto &info) { return std::string(info.param.name); });

struct Size {
    int cols, rows;
};

class StartScreen : public OnTerminal, public ::testing::WithParamInterface<Size> {
protected:
    void SetUp() override {
        cols_ = GetParam().cols;
        rows_ = GetParam().rows;
        OnTerminal::SetUp();
    }
};

// The dialog is drawn over the main window it belongs to, whole from the top
// of the screen; the list shows the carrier a switch takes without a
// choice (the first) and has the focus; Enter switches to that carrier.
TEST_P(StartScreen, TheDialogIsWholeAndShowsTheCarrierASwitchTakes) {
    StoreAB();
    Start();
    Driver d = Dialog();
    const std::vector<std::string> screen = Screen();
    const std::string text = Join(screen);
    ASSERT_LE(static_cast<int>(screen.size()), rows_) << text;
    EXPECT_EQ(screen.front().rfind("+- Presetdial ---", 0), 0u) << text;
    EXPECT_EQ(static_cast<int>(screen.front().size()), cols_) << "the dialog's caption first\n" << text;
    EXPECT_FALSE(text.find(" lines below ----") != std::string::npos || text.find(" lines above ----") != std::string::npos)
        << text;
    EXPECT_NE(text.find("[<Switch>]"), std::string::npos) << text;
    std::string row;
    for (auto &l : screen)
        if (l.find("Select New Carrier") != std::string::npos) row = l;
    EXPECT_NE(row.find("*[Carrier A "), std::string::npos) << text;
    EXPECT_EQ(d.Text(IDC_CARRIER_LIST), u"Carrier A");

    view_.Press(Key::Enter);
    EXPECT_EQ(Finish(), 0u);
    std::u16string location;
    ASSERT_TRUE(applets::rig::GetQdlText(u"FirmwareLocation", &location));
    EXPECT_EQ(location, u"\\IPSM\\Images\\Tavrel\\ATT");
}

INSTANTIATE_TEST_SUITE_P(Terminals, StartScreen, ::testing::Values(Size{80, 24}, Size{100, 30}),
                         [](const auto &info) {
                             return std::to_string(info.param.cols) + "x" + std::to_string(info.param.rows);
                         });

// Tab runs in the dialog's order: the carrier list, Force Download, the
// root, Switch, Cancel. The open list lies over the controls below it.
TEST_F(OnTerminal, TabFollowsTheDialogAndTheOpenListLiesOverTheControlsBelow) {
    StoreAB();
    Start();
    Driver d = Dialog();
    std::vector<HWND> order = {d.FocusWindow()};
    for (int i = 0; i < 5; ++i) {
        view_.Press(Key::Tab);
        d.Sync();
        order.push_back(d.FocusWindow());
    }
    EXPECT_EQ(order, (std::vector<HWND>{d.Item(IDC_CARRIER_LIST), d.Item(IDC_FORCE_DOWNLOAD), d.Item(IDC_ROOT),
                                        d.Item(IDC_SWITCH), d.Item(IDCANCEL), d.Item(IDC_CARRIER_LIST)}));
    view_.Press(Key::F4);
    d.Sync();
    const std::vector<std::string> screen = Screen();
    ASSERT_GE(screen.size(), 13u);
    EXPECT_EQ(Join(std::vector<std::string>(screen.begin() + 8, screen.begin() + 13)),
              "| Select New Carrier             *[Carrier A                             v]    |\n"
              "|                                 +---------------------------------------+    |\n"
              "| [ ] Force Download              >Carrier A                              |    |\n"
              "|                                 |Carrier B                              |    |\n"
              "| [\\IPSM\\Images\\Tavrel            +---------------------------------------+    |\n")
        << Join(screen);
    view_.Press(Key::Escape);
    view_.Press(Key::Escape);
    EXPECT_EQ(Finish(), 0u);
}

// Shift+Tab goes back where Tab came from; Enter on the check box is the
// default button (Switch), the box keeps its tick; Alt+F at the start leaves
// the dialog open.
TEST_F(OnTerminal, ShiftTabGoesBackAndEnterOnTheCheckBoxPressesSwitch) {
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

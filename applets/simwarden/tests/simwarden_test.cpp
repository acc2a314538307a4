// Simwarden driven through its dialog against the simulated module's PIN
// state machine and the library stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carrier_rig.h"
#include "ce/framework.h"
#include "ce/platform.h"
#include "ce/sysinfo.h"
#include "ce/ui.h"
#include "ce/ui_driver.h"
#include "device_fixture.h"
#include "simwarden.h"

namespace {

using namespace simwarden;
using ce::ui::Driver;
using kit::sim::ulvo::UlvoScript;
using Texts = std::vector<std::u16string>;

// Runs the applet as an emulated process against a simulated module and checks its screens, its
// message boxes and the request bytes that reach the module. A test prepares the card with SetCard
// or a scripted record, calls Start, gets a Driver from Window, works the controls, closes the
// dialog and calls Finish for the exit code. One process runs at a time, held in process_, and
// Finish must come before the next Start. Message boxes gather in a list outside the fixture,
// which Boxes reads and empties.
class SimwardenTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ce::system::ClearMessageBoxes();
        // Needed here because Start calls SimwardenMain directly and so bypasses RunSimwarden,
        // which normally registers the templates.
        RegisterSimwardenResources();
        ASSERT_TRUE(rig_.Plug());
    }
    void TearDown() override {
        // Waits for a process a failed test left behind while the module is still plugged; the
        // screen settings are put back afterwards, since they outlive the fixture.
        if (process_) Finish();
        rig_.Unplug();
        ce::fw::SetResolutionAware(false);
        ce::ui::SetScreenSize(240, 320);
        DeviceTest::TearDown();
    }
    void Start() {
        process_ = ce::StartProcess(kImagePath, u"", [](const std::u16string &) { return SimwardenMain(nullptr, u""); });
        ASSERT_NE(process_, nullptr);
    }
    // With connect false the driver comes back before the first connection attempt, so the
    // not-connected screen can be checked.
    Driver Window(bool connect = true) {
        HWND top = Driver::WaitForWindow(u"Simwarden");
        EXPECT_NE(top, nullptr);
        Driver d(top);
        d.Sync();
        if (connect) {
            // The dialog's timer first fires after 1000 ms; 1100 ms waits past it, and the Sync
            // lets the dialog finish handling it.
            Sleep(1100);
            d.Sync();
        }
        return d;
    }
    // Only waits, it does not close anything: the test must already have dismissed the dialog.
    // Clearing process_ keeps TearDown from waiting a second time.
    DWORD Finish() {
        EXPECT_EQ(WaitForSingleObject(process_, 600000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        process_ = nullptr;
        return code;
    }
    // Empties the list as it reads, so each comparison sees only the boxes shown since the
    // previous call.
    Texts Boxes() {
        Texts out;
        for (auto &b : ce::system::MessageBoxes()) out.push_back(b.text);
        ce::system::ClearMessageBoxes();
        return out;
    }
    // Does not clear the field first; the tests rely on the dialog emptying its fields after a
    // request.
    void Enter(const Driver &d, int id, std::u16string_view text) {
        ASSERT_TRUE(d.Focus(id));
        d.Type(text);
    }
    // The visible fields and buttons, for the screens of the state table.
    std::string Screen(const Driver &d) {
        std::string s;
        // One digit per control in this order: "110010" means first label, first field and action
        // button visible, the rest hidden.
        for (int id : {IDC_FIRST_LABEL, IDC_FIRST, IDC_SECOND_LABEL, IDC_SECOND, IDC_ACTION, IDC_CHANGE})
            s += d.Visible(id) ? "1" : "0";
        return s;
    }
    // Takes effect in the applet at its next RefreshPinState, so the tests call it before Start.
    void SetCard(uint8_t state, uint8_t pinRetries = 3, uint8_t pukRetries = 10) {
        rig_.Ulvo()->With([&](kit::sim::ulvo::UlvoState &s) {
            s.pinState = state;
            s.pinRetries = pinRetries;
            s.pukRetries = pukRetries;
        });
    }

    // The module restarts (as after SetPower(4)): it leaves the bus for a moment.
    void SetPower4(const Driver &d) {
        HMODULE api = LoadLibraryW(u"UlvoApi.dll");
        auto setPower = reinterpret_cast<ULONG (*)(ULONG)>(reinterpret_cast<void (*)()>(GetProcAddressA(api, "SetPower")));
        setPower(4);
        FreeLibrary(api);
        // Gives the removal time to reach the dialog as a posted message before the Sync.
        Sleep(200);
        d.Sync();
    }

    applets::rig::ModuleRig rig_;
    HANDLE process_ = nullptr;
};

TEST_F(SimwardenTest, ScreensFollowThePinState) {
    Start();
    Driver d = Window(false);
    EXPECT_EQ(d.Text(IDC_STATE), u"Unknown");
    EXPECT_EQ(d.Text(IDC_MESSAGE), u"Phone is not connected.");
    EXPECT_EQ(Screen(d), "000000");
    EXPECT_FALSE(d.Visible(IDC_REFRESH));
    d.Press(VK_ESCAPE);
    EXPECT_EQ(Finish(), 0u);
    // One row per screen of RefreshPinState. The label is null where the first field is hidden.
    // State 3 gives "110111", the second field without its label.
    const struct {
        uint8_t state;
        const char16_t *text, *message, *action, *firstLabel;
        const char *screen;
    } cases[] = {
        {0, u"Unknown", u"SIM card unknown", u"Dismiss", nullptr, "000010"},
        {1, u"Pin Locked", u"Please input your PIN code. Retry chance:3", u"Verify", u"PIN", "110010"},
        {2, u"Verified", u"You can disable SIM lock with the PIN code. Retry chance:3", u"Disable", u"PIN", "111111"},
        {3, u"Disabled", u"You can enable SIM lock with the PIN code. Retry chance:3", u"Enable", u"PIN", "110111"},
        {4, u"Blocked", u"You can unblock the SIM card with the PUK code. Retry chance:10", u"Unblock", u"PUK", "111110"},
        {5, u"Permanently blocked",
         u"Your SIM card is permanently blocked. Please contact customer service to replace the SIM card", u"Dismiss",
         nullptr, "000010"},
        // Above 5: the screen of state 5 with the "Unknown" text.
        {9, u"Unknown", u"Your SIM card is permanently blocked. Please contact customer service to replace the SIM card",
         u"Dismiss", nullptr, "000010"},
    };
    // A new process for each row, because the applet reads the card after connecting and would
    // otherwise keep the earlier screen.
    for (auto &c : cases) {
        SetCard(c.state);
        Start();
        d = Window();
        EXPECT_EQ(d.Text(IDC_STATE), c.text) << int(c.state);
        EXPECT_EQ(d.Text(IDC_MESSAGE), c.message) << int(c.state);
        EXPECT_EQ(d.Text(IDC_ACTION), c.action) << int(c.state);
        if (c.firstLabel) {
            EXPECT_EQ(d.Text(IDC_FIRST_LABEL), c.firstLabel);
        }
        EXPECT_EQ(Screen(d), c.screen) << int(c.state);
        // The same condition as in OnAction: in these states the action button is Dismiss and ends
        // the program by itself.
        if (c.state == 0 || c.state >= 5) {
            ASSERT_TRUE(d.Click(IDC_ACTION));  // Dismiss closes the program
        } else {
            d.Press(VK_ESCAPE);
        }
        EXPECT_EQ(Finish(), 0u);
    }
}

TEST_F(SimwardenTest, VerifyWrongThenRightClosesTheProgram) {
    Start();
    Driver d = Window();
    Enter(d, IDC_FIRST, u"1111");
    ASSERT_TRUE(d.Click(IDC_ACTION));
    EXPECT_EQ(Boxes(), (Texts{u"Incorrect PIN"}));
    EXPECT_EQ(d.Text(IDC_FIRST), u"");
    // The count fell from 3 to 2. It comes from the record read again after the failure, since
    // OnAction does not use the returned retries for this request.
    EXPECT_EQ(d.Text(IDC_MESSAGE), u"Please input your PIN code. Retry chance:2");
    Enter(d, IDC_FIRST, u"1234");
    ASSERT_TRUE(d.Click(IDC_ACTION));
    EXPECT_EQ(Finish(), 0u);
    // Read directly rather than through Boxes, because the caption and the icon are checked as
    // well as the text.
    auto boxes = ce::system::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"PIN verified correcly.");
    EXPECT_EQ(boxes[0].caption, u"Simwarden");
    EXPECT_EQ(boxes[0].type & MB_ICONMASK, MB_ICONINFORMATION);
    EXPECT_EQ(rig_.Ulvo()->State().pinState, 2);
    // The request: PIN id 1, length, the PIN bytes.
    std::vector<kit::sim::ulvo::CallIn> verify;
    // Ordinal 318 is bound to VerifyCardPIN. Two calls are expected, the wrong PIN and then the
    // right one, so index 1 is the accepted request.
    for (auto &c : rig_.Ulvo()->Calls())
        if (c.ordinal == 318) verify.push_back(c);
    ASSERT_EQ(verify.size(), 2u);
    EXPECT_EQ(verify[1].args[0].bytes, (std::vector<uint8_t>{1, 0}));
    // 1 + 1 + 255 = 257 bytes; those after the four digits must stay zero.
    std::vector<uint8_t> want(257, 0);
    want[0] = 1;
    want[1] = 4;
    want[2] = '1', want[3] = '2', want[4] = '3', want[5] = '4';
    EXPECT_EQ(verify[1].args[1].bytes, want);
}

TEST_F(SimwardenTest, DisableEnableChangeAndTheBlockedPaths) {
    // State 2 offers both Disable and Change PIN, so a single run can walk through all the paths
    // below.
    SetCard(2);
    Start();
    Driver d = Window();
    // Disable with a wrong PIN: the formatted box with the status and the counts.
    Enter(d, IDC_FIRST, u"9999");
    ASSERT_TRUE(d.Click(IDC_ACTION));
    // 1012 is the status the simulated call returns. The counts are the two retries bytes: PIN 3
    // less one, PUK still 10.
    EXPECT_EQ(Boxes(), (Texts{u"Incorrect PIN, error code: 1012, retry count:2, 10"}));
    Enter(d, IDC_FIRST, u"1234");
    ASSERT_TRUE(d.Click(IDC_ACTION));
    EXPECT_EQ(Boxes(), (Texts{u"PIN lock disabled successfully"}));
    EXPECT_EQ(d.Text(IDC_STATE), u"Disabled");
    // The same button now enables: the refresh after the last request moved the dialog to state 3.
    Enter(d, IDC_FIRST, u"1234");
    ASSERT_TRUE(d.Click(IDC_ACTION));
    EXPECT_EQ(Boxes(), (Texts{u"PIN lock enabled successfully"}));
    EXPECT_EQ(d.Text(IDC_STATE), u"Verified");
    // Change: wrong old PIN, then right.
    Enter(d, IDC_FIRST, u"0000");
    Enter(d, IDC_SECOND, u"5678");
    ASSERT_TRUE(d.Click(IDC_CHANGE));
    // The count is 2 once more, not 1, so the correct PINs in between had restored it to 3.
    EXPECT_EQ(Boxes(), (Texts{u"Incorrect PIN. Error code 1012 Retry chance:2, 10"}));
    Enter(d, IDC_FIRST, u"1234");
    Enter(d, IDC_SECOND, u"5678");
    ASSERT_TRUE(d.Click(IDC_CHANGE));
    EXPECT_EQ(Boxes(), (Texts{u"PIN changed successfully"}));
    EXPECT_EQ(rig_.Ulvo()->State().pin, "5678");
    EXPECT_EQ(d.Text(IDC_FIRST), u"");
    EXPECT_EQ(d.Text(IDC_SECOND), u"");
    // Three wrong PINs block it; a wrong PUK shows only "Incorrect PUK"; the right one unblocks.
    for (int i = 0; i < 3; ++i) {
        // The PIN is 5678 by now, so 1111 fails each time and the count goes 3, 2, 1, 0.
        Enter(d, IDC_FIRST, u"1111");
        ASSERT_TRUE(d.Click(IDC_ACTION));
    }
    // Drops the three failure boxes so that the next comparison starts with an empty list.
    Boxes();
    EXPECT_EQ(d.Text(IDC_STATE), u"Blocked");
    EXPECT_EQ(d.Text(IDC_FIRST_LABEL), u"PUK");
    EXPECT_FALSE(d.Visible(IDC_CHANGE));
    Enter(d, IDC_FIRST, u"00000000");
    Enter(d, IDC_SECOND, u"4321");
    ASSERT_TRUE(d.Click(IDC_ACTION));
    EXPECT_EQ(Boxes(), (Texts{u"Incorrect PUK"}));
    // Only the PUK count shows in this state, and the wrong PUK took it from 10 to 9.
    EXPECT_EQ(d.Text(IDC_MESSAGE), u"You can unblock the SIM card with the PUK code. Retry chance:9");
    Enter(d, IDC_FIRST, u"12345678");
    Enter(d, IDC_SECOND, u"4321");
    ASSERT_TRUE(d.Click(IDC_ACTION));
    EXPECT_EQ(Boxes(), (Texts{u"PIN unblocked successfully"}));
    EXPECT_EQ(d.Text(IDC_STATE), u"Verified");
    // The new PIN came from the second field, which proves that the pair at offset 257 of the
    // request was read.
    EXPECT_EQ(rig_.Ulvo()->State().pin, "4321");
    d.Press(VK_ESCAPE);
    EXPECT_EQ(Finish(), 0u);
    // The universal PIN: the state comes from the slot, the count from the application.
    SetCard(3, 2);
    // Replaces the record of ordinal 317. r[2] and r[3] stay 0, so ReadCardPin selects slot 0,
    // starting at r[9], and application 0, starting at r[15].
    rig_.Ulvo()->AddScript(UlvoScript{317, 0, 0, -1, {}, [](const kit::sim::ulvo::CallIn &, kit::sim::ulvo::CallOut &o) {
                                          std::vector<uint8_t> r(2173, 0);
                                          r[9 + 1] = 1;                // slot 0: universal PIN locked
                                          r[9 + 6 + 262] = 1;          // application 0 uses it
                                          // The application's own state, Disabled. With the flag
                                          // at r[277] set, ReadCardPin takes r[10] instead, so the
                                          // screen has to say "Pin Locked".
                                          r[9 + 6 + 263] = 3;
                                          r[9 + 6 + 264] = 2;
                                          o.Bytes(1, r);
                                      }});
    Start();
    d = Window();
    EXPECT_EQ(d.Text(IDC_STATE), u"Pin Locked");
    EXPECT_EQ(d.Text(IDC_MESSAGE), u"Please input your PIN code. Retry chance:2");
    d.Press(VK_ESCAPE);
    Finish();
}

TEST_F(SimwardenTest, NoRuimApplicationOrModeIsNotInRuimMode) {
    // Each row breaks one condition and keeps the others valid: index 0xFFFF, slot 2 above the
    // limit of 1, application 4 above 3, mode 0, and a failing status.
    struct Case {
        uint8_t slot, app, mode;
        uint32_t status;
    } cases[] = {{0xFF, 0xFF, 1, 0}, {2, 0, 1, 0}, {0, 4, 1, 0}, {0, 0, 0, 0}, {0, 0, 1, 1003}};
    for (auto &c : cases) {
        // Removes the previous row's script so that only the current record answers.
        rig_.Ulvo()->ClearScripts();
        rig_.Ulvo()->With([&](kit::sim::ulvo::UlvoState &s) { s.ruimMode = c.mode; });
        rig_.Ulvo()->AddScript(UlvoScript{317, 0, 0, -1, {}, [c](const kit::sim::ulvo::CallIn &, kit::sim::ulvo::CallOut &o) {
                                              std::vector<uint8_t> r(2173, 0);
                                              r[2] = c.slot;
                                              r[3] = c.app;
                                              // A usable state for slot 0 and application 0: if
                                              // the mode or status check were dropped, the screen
                                              // would show "Pin Locked" and the test would fail.
                                              r[9 + 6 + 263] = 1;
                                              o.status = c.status;
                                              o.Bytes(1, r);
                                          }});
        Start();
        Driver d = Window();
        EXPECT_EQ(d.Text(IDC_STATE), u"Unknown");
        EXPECT_EQ(d.Text(IDC_MESSAGE), u"Phone is not in RUIM mode.") << int(c.slot) << " " << int(c.app) << " " << int(c.mode);
        EXPECT_FALSE(d.Visible(IDC_ACTION));
        d.Press(VK_ESCAPE);
        EXPECT_EQ(Finish(), 0u);
    }
}

TEST_F(SimwardenTest, LongPinsAreBoundedToTheFieldAndRemovalGoesBackToNotConnected) {
    Start();
    Driver d = Window();
    ASSERT_TRUE(d.Focus(IDC_FIRST));
    // The field takes 255 characters.
    std::u16string many(300, u'7');
    d.Type(many);
    EXPECT_EQ(d.Text(IDC_FIRST).size(), 255u);
    // Setting the text directly gets round the limit on typed input, so here PinBytes has to cut
    // 400 characters to 255.
    SendMessageW(d.Item(IDC_FIRST), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(std::u16string(400, u'8').c_str()));
    ASSERT_TRUE(d.Click(IDC_ACTION));
    std::vector<kit::sim::ulvo::CallIn> verify;
    for (auto &c : rig_.Ulvo()->Calls())
        if (c.ordinal == 318) verify.push_back(c);
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(verify[0].args[1].bytes.size(), 257u);
    EXPECT_EQ(verify[0].args[1].bytes[1], 255);  // the length byte does not wrap
    // The PIN starts at index 2, so its 255th byte is at 256, the last of the request.
    EXPECT_EQ(verify[0].args[1].bytes[256], '8');
    Boxes();
    // The module goes away: the not-connected screen, and a new attempt every second.
    rig_.Ulvo()->With([](kit::sim::ulvo::UlvoState &s) { s.returnDelayMs = 300; });
    // The return delay of 300 set above outlasts the 200 ms wait in SetPower4, so the checks that
    // follow see the module still away.
    SetPower4(d);
    EXPECT_EQ(d.Text(IDC_MESSAGE), u"Phone is not connected.");
    EXPECT_FALSE(d.Visible(IDC_ACTION));
    Enter(d, IDC_FIRST, u"1234");
    // With the action button hidden, typing a PIN must not lead to a request or a message box.
    EXPECT_TRUE(Boxes().empty());
    rig_.Ulvo()->WaitActions();
    ASSERT_TRUE(rig_.WaitBackInApplicationMode(30000));
    // The dialog retries every 1000 ms, so two seconds cover at least one attempt after the module
    // is back.
    Sleep(2000);
    d.Sync();
    // Shows that the retry connected and read the card again without a restart of the program.
    EXPECT_EQ(d.Text(IDC_STATE), u"Pin Locked");
    d.Press(VK_ESCAPE);
    EXPECT_EQ(Finish(), 0u);
}

TEST_F(SimwardenTest, ShellOrdinalNineAndTheRelayoutOnTurning) {
    // The test's own reference keeps the library loaded after the applet frees its handle, so the
    // call counter can be compared across the run.
    HMODULE shell = LoadLibraryW(u"aygshell.dll");
    ASSERT_NE(shell, nullptr);
    auto calls = reinterpret_cast<long (*)()>(reinterpret_cast<void (*)()>(GetProcAddressA(shell, "ShellExtraControlsCalls")));
    ASSERT_NE(calls, nullptr);
    const long before = calls();
    ce::fw::SetResolutionAware(true);
    Start();
    Driver d = Window();
    // InitInstance calls ordinal 9 once per run, hence exactly one more.
    EXPECT_EQ(calls(), before + 1);
    RECT upright{};
    GetWindowRect(d.Item(IDC_ACTION), &upright);
    // Landscape: template 103 names none of the controls, so nothing moves.
    ce::ui::SetScreenSize(320, 240);
    // The screen size is changed before the message because OnSize asks the system metrics and
    // ignores the message's dimensions when it picks a template.
    SendMessageW(d.Top(), WM_SIZE, 0, MAKELPARAM(320, 240));
    RECT wide{};
    GetWindowRect(d.Item(IDC_ACTION), &wide);
    EXPECT_EQ(wide.left, upright.left);
    // Upright again: template 102's places.
    MoveWindow(d.Item(IDC_ACTION), 0, 0, 10, 10, TRUE);
    // The button was just moved to the corner, so finding it at its old left edge and width shows
    // that the relayout put it back.
    ce::ui::SetScreenSize(240, 320);
    SendMessageW(d.Top(), WM_SIZE, 0, MAKELPARAM(240, 320));
    RECT back{};
    GetWindowRect(d.Item(IDC_ACTION), &back);
    EXPECT_EQ(back.left, upright.left);
    EXPECT_EQ(back.right - back.left, upright.right - upright.left);
    d.Press(VK_ESCAPE);
    EXPECT_EQ(Finish(), 0u);
    FreeLibrary(shell);
}

}  // namespace

// The live view's keys on a terminal of 80 x 24, pressed as a person presses
// them (LiveView::Press, the window's thread then takes them) and read back
// as the view draws them (LiveView::Frame): the drop-down list's keyboard and
// the key hint while it has the focus, a message box shown over its owner
// and answered with its buttons' keys while the program waits, and PgUp/PgDn
// scrolling a dialog that has nothing to focus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ce/commctrl.h"
#include "ce/liveview.h"
#include "ce/sysinfo.h"
#include "ce/ui.h"
#include "ce/ui_driver.h"
#include "device_fixture.h"
#include "windows.h"

namespace {

using ce::testing::DeviceTest;
using ce::ui::LiveView;
using Key = LiveView::Key;
using Lines = std::vector<std::string>;

constexpr int kCols = 80, kRows = 24;

std::string Join(const Lines &lines) {
    std::string out;
    for (auto &l : lines) out += l + "\n";
    return out;
}

bool Has(const Lines &screen, const std::string &text) { return Join(screen).find(text) != std::string::npos; }

// Pumps the test thread's queue as a dialog's message loop does.
void Pump(HWND dlg) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        if (!IsDialogMessageW(dlg, &m)) DispatchMessageW(&m);
}

// A visible dialog of the calling thread from a table.
HWND MakeDialog(const char16_t *caption, short cx, short cy, std::vector<ce::ui::DialogItem> items, DLGPROC proc) {
    ce::ui::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
    t.cx = cx;
    t.cy = cy;
    t.caption = caption;
    t.items = std::move(items);
    return ce::ui::CreateDialogFromTemplate(nullptr, t, nullptr, proc, 0);
}

class LiveKeys : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // As the live view's Start does for a terminal of 80 x 24.
        ce::ui::SetDialogRoom(kCols, kRows - LiveView::kFooterRows);
    }
    void TearDown() override {
        if (IsWindow(dlg_)) DestroyWindow(dlg_);
        LiveView::ShowMessageBoxes(false);
        ce::ui::SetDialogRoom(0, 0);
        DeviceTest::TearDown();
    }
    Lines Screen() {
        Lines lines = view_.Frame(kCols, kRows);
        EXPECT_LE(static_cast<int>(lines.size()), kRows);
        for (auto &l : lines) EXPECT_LE(static_cast<int>(l.size()), kCols) << l;
        return lines;
    }
    LiveView view_;
    HWND dlg_ = nullptr;
};

// ---- the drop-down list ----

std::vector<std::string> g_notes;

BOOL CALLBACK ComboProc(HWND, UINT m, WPARAM wp, LPARAM) {
    if (m == WM_INITDIALOG) return TRUE;
    if (m != WM_COMMAND) return FALSE;
    if (LOWORD(wp) == IDOK) g_notes.push_back("IDOK");
    if (LOWORD(wp) == IDCANCEL) g_notes.push_back("IDCANCEL");
    if (LOWORD(wp) != 5) return TRUE;
    switch (HIWORD(wp)) {
    case CBN_SELCHANGE: g_notes.push_back("SELCHANGE"); break;
    case CBN_DROPDOWN: g_notes.push_back("DROPDOWN"); break;
    case CBN_CLOSEUP: g_notes.push_back("CLOSEUP"); break;
    case CBN_SELENDOK: g_notes.push_back("SELENDOK"); break;
    case CBN_SELENDCANCEL: g_notes.push_back("SELENDCANCEL"); break;
    default: break;
    }
    return TRUE;
}

TEST_F(LiveKeys, DropDownListTakesTheKeysOfTheRealPlatformAndTheHintNamesThem) {
    dlg_ = MakeDialog(u"Carriers", 120, 64,
                      {{u"COMBOBOX", u"", 5, 4, 8, 100, 40, CBS_DROPDOWNLIST | WS_TABSTOP | WS_VISIBLE},
                       {u"BUTTON", u"Switch", IDOK, 4, 48, 40, 12, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE}},
                      ComboProc);
    ASSERT_NE(dlg_, nullptr);
    HWND combo = GetDlgItem(dlg_, 5);
    for (const char16_t *item : {u"Carrier A", u"Carrier B", u"Carrier C"})
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    ASSERT_EQ(GetFocus(), combo);
    Lines screen = Screen();
    EXPECT_EQ(screen.back(), "Tab: next control  F4/Alt+Down: open list  arrows: choose  Enter/Esc");
    EXPECT_FALSE(Has(screen, "Space")) << "Space does nothing on a drop-down list";

    struct Step {
        Key key;
        std::vector<std::string> notes;
        int selection;
        bool open;
    } const steps[] = {
        // The closed list: the arrows change the selection at once.
        {Key::Down, {"SELCHANGE"}, 0, false},
        {Key::Down, {"SELCHANGE"}, 1, false},
        {Key::Up, {"SELCHANGE"}, 0, false},
        // F4 opens it; the arrows move in the open list only; Enter chooses.
        {Key::F4, {"DROPDOWN"}, 0, true},
        {Key::Down, {}, 0, true},
        {Key::Down, {}, 0, true},
        {Key::Enter, {"SELENDOK", "CLOSEUP", "SELCHANGE"}, 2, false},
        // Alt+Down opens it; Esc closes it unchanged.
        {Key::AltDown, {"DROPDOWN"}, 2, true},
        {Key::Up, {}, 2, true},
        {Key::Escape, {"SELENDCANCEL", "CLOSEUP"}, 2, false},
        // Alt+Down (and F4) close an open list with its highlighted item.
        {Key::AltDown, {"DROPDOWN"}, 2, true},
        {Key::Up, {}, 2, true},
        {Key::AltDown, {"SELENDOK", "CLOSEUP", "SELCHANGE"}, 1, false},
        {Key::F4, {"DROPDOWN"}, 1, true},
        {Key::F4, {"SELENDOK", "CLOSEUP"}, 1, false},
        // Enter on the closed list is the dialog's: its default button.
        {Key::Enter, {"IDOK"}, 1, false},
    };
    int n = 0;
    for (const Step &s : steps) {
        g_notes.clear();
        view_.Press(s.key);
        Pump(dlg_);
        ++n;
        EXPECT_EQ(g_notes, s.notes) << "step " << n;
        EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), s.selection) << "step " << n;
        EXPECT_EQ(SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0) != 0, s.open) << "step " << n;
        if (n == 5) {
            // The open list marks the highlighted item; the box still shows the selection.
            screen = Screen();
            EXPECT_TRUE(Has(screen, "*[Carrier A ")) << Join(screen);
            EXPECT_TRUE(Has(screen, ">Carrier B ")) << Join(screen);
            EXPECT_EQ(screen.back(), "arrows: move  Enter: choose  Esc: close list");
        }
    }
}

// The carriers' dialog as the drop-down tests use it.
HWND CarriersDialog(std::vector<const char16_t *> items) {
    HWND dlg = MakeDialog(u"Carriers", 120, 64,
                          {{u"COMBOBOX", u"", 5, 4, 8, 100, 40, CBS_DROPDOWNLIST | WS_TABSTOP | WS_VISIBLE},
                           {u"BUTTON", u"Switch", IDOK, 4, 48, 40, 12, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE}},
                          ComboProc);
    for (const char16_t *item : items) SendDlgItemMessageW(dlg, 5, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    return dlg;
}

// A step of the terminal: its bytes (nullptr: nothing more came within the
// delay), then what the dialog noted and where the list stands.
struct ByteStep {
    const char *bytes;
    std::vector<std::string> notes;
    int selection;
    bool open;
};

void RunByteSteps(LiveView &view, HWND dlg, const std::vector<ByteStep> &steps) {
    HWND combo = GetDlgItem(dlg, 5);
    int n = 0;
    for (const ByteStep &s : steps) {
        g_notes.clear();
        if (s.bytes)
            view.Input(s.bytes);
        else
            view.InputPause();
        Pump(dlg);
        ++n;
        EXPECT_EQ(g_notes, s.notes) << "step " << n;
        EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), s.selection) << "step " << n;
        EXPECT_EQ(SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0) != 0, s.open) << "step " << n;
        ASSERT_TRUE(IsWindow(dlg)) << "step " << n;
    }
}

TEST_F(LiveKeys, TheTerminalsSequencesAreTheirKeysAndOnlyALoneEscIsEsc) {
    dlg_ = CarriersDialog({u"Carrier A", u"Carrier B", u"Carrier C"});
    ASSERT_NE(dlg_, nullptr);
    RunByteSteps(view_, dlg_,
                 {
                     // Alt+F and a key the view does not know (F5) do nothing.
                     {"\x1b" "f", {}, -1, false},
                     {"\x1b[15~", {}, -1, false},
                     // CSI and SS3 arrows on the closed list.
                     {"\x1b[B", {"SELCHANGE"}, 0, false},
                     {"\x1bOB", {"SELCHANGE"}, 1, false},
                     // F4 as SS3 opens it; a CSI arrow moves in it; Enter chooses.
                     {"\x1bOS", {"DROPDOWN"}, 1, true},
                     {"\x1b[B", {}, 1, true},
                     {"\r", {"SELENDOK", "CLOSEUP", "SELCHANGE"}, 2, false},
                     // Alt+Down as xterm sends it; an Alt+letter leaves the open list as it is.
                     {"\x1b[1;3B", {"DROPDOWN"}, 2, true},
                     {"\x1b[A", {}, 2, true},
                     {"\x1b" "f", {}, 2, true},
                     {"\x1b\x1b[B", {"SELENDOK", "CLOSEUP", "SELCHANGE"}, 1, false},
                     // A lone Esc is Esc once nothing followed it: it closes the open list, then cancels.
                     {"\x1bOS", {"DROPDOWN"}, 1, true},
                     {"\x1b", {}, 1, true},
                     {nullptr, {"SELENDCANCEL", "CLOSEUP"}, 1, false},
                     {"\x1b", {}, 1, false},
                     {nullptr, {"IDCANCEL"}, 1, false},
                 });
}

TEST_F(LiveKeys, ALetterTypedOnTheDropDownListGoesToTheNextItemThatBeginsWithIt) {
    dlg_ = CarriersDialog({u"Alpha", u"bravo", u"Bravo Two", u"Charlie", u"2 Delta"});
    ASSERT_NE(dlg_, nullptr);
    RunByteSteps(view_, dlg_,
                 {
                     // The closed list: the selection changes at once, either case, cycling.
                     {"b", {"SELCHANGE"}, 1, false},
                     {"B", {"SELCHANGE"}, 2, false},
                     {"b", {"SELCHANGE"}, 1, false},
                     {"c", {"SELCHANGE"}, 3, false},
                     {"c", {}, 3, false},  // the only one: no change
                     {"x", {}, 3, false},
                     {" ", {}, 3, false},
                     {"2", {"SELCHANGE"}, 4, false},
                     // The open list: the highlight moves as with the arrows; Enter chooses it.
                     {"\x1bOS", {"DROPDOWN"}, 4, true},
                     {"a", {}, 4, true},
                     {"\r", {"SELENDOK", "CLOSEUP", "SELCHANGE"}, 0, false},
                     {"\x1bOS", {"DROPDOWN"}, 0, true},
                     {"B", {}, 0, true},
                     {"b", {}, 0, true},
                     {"\x1b", {}, 0, true},
                     {nullptr, {"SELENDCANCEL", "CLOSEUP"}, 0, false},
                     {"\x1bOS", {"DROPDOWN"}, 0, true},
                     {"b", {}, 0, true},
                     {"b", {}, 0, true},
                     {"\r", {"SELENDOK", "CLOSEUP", "SELCHANGE"}, 2, false},
                 });
}

// ---- Shift+Tab and Enter on a check box ----

BOOL CALLBACK FormProc(HWND, UINT m, WPARAM wp, LPARAM) {
    if (m == WM_INITDIALOG) return TRUE;
    if (m != WM_COMMAND || HIWORD(wp) != BN_CLICKED) return FALSE;
    g_notes.push_back("clicked " + std::to_string(LOWORD(wp)));
    return TRUE;
}

TEST_F(LiveKeys, ShiftTabMovesBackAndEnterOnACheckBoxPressesTheDefaultButton) {
    dlg_ = MakeDialog(u"Form", 160, 64,
                      {{u"EDIT", u"", 10, 4, 4, 100, 12, WS_BORDER | WS_TABSTOP | WS_VISIBLE},
                       {u"BUTTON", u"Force", 11, 4, 20, 100, 10, BS_AUTOCHECKBOX | WS_TABSTOP | WS_VISIBLE},
                       {u"BUTTON", u"Switch", 12, 4, 40, 40, 12, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE},
                       {u"BUTTON", u"Cancel", IDCANCEL, 60, 40, 40, 12, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE}},
                      FormProc);
    ASSERT_NE(dlg_, nullptr);
    HWND edit = GetDlgItem(dlg_, 10), check = GetDlgItem(dlg_, 11), sw = GetDlgItem(dlg_, 12),
         cancel = GetDlgItem(dlg_, IDCANCEL);
    ASSERT_EQ(GetFocus(), edit);
    struct Step {
        const char *bytes;  // nullptr: Key::BackTab pressed
        HWND focus;
    } const steps[] = {
        {"\t", check}, {"\x1b[Z", edit}, {nullptr, cancel}, {"\x1b[Z", sw},
        {"\t", cancel}, {"\x1b[Z", sw},  {"\x1b[Z", check},
    };
    int n = 0;
    for (const Step &s : steps) {
        if (s.bytes)
            view_.Input(s.bytes);
        else
            view_.Press(Key::BackTab);
        Pump(dlg_);
        ++n;
        EXPECT_EQ(GetFocus(), s.focus) << "step " << n;
        EXPECT_GE(GetKeyState(VK_SHIFT), 0) << "Shift is let go with the key, step " << n;
    }
    ASSERT_EQ(GetFocus(), check);

    // Enter on the check box is the dialog's: its default button. Space ticks it.
    g_notes.clear();
    view_.Input("\r");
    Pump(dlg_);
    EXPECT_EQ(g_notes, std::vector<std::string>{"clicked 12"});
    EXPECT_EQ(SendMessageW(check, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    g_notes.clear();
    view_.Input(" ");
    Pump(dlg_);
    EXPECT_EQ(g_notes, std::vector<std::string>{"clicked 11"});
    EXPECT_EQ(SendMessageW(check, BM_GETCHECK, 0, 0), BST_CHECKED);
    // On a push button Enter is that button's.
    SetFocus(cancel);
    g_notes.clear();
    view_.Input("\r");
    Pump(dlg_);
    EXPECT_EQ(g_notes, std::vector<std::string>{"clicked 2"});
}

// ---- message boxes ----

struct Program {
    HWND owner = nullptr;
    std::atomic<int> answers[2] = {0, 0};
    std::atomic<bool> done{false};
    HWND focusBefore = nullptr, focusAfter = nullptr;
};

BOOL CALLBACK OwnerProc(HWND, UINT m, WPARAM, LPARAM) { return m == WM_INITDIALOG; }

// A program's thread: its dialog, then two boxes over it, one after the other.
DWORD WINAPI ShowBoxes(LPVOID p) {
    auto *prog = static_cast<Program *>(p);
    HWND dlg = MakeDialog(u"Simwarden", 200, 120,
                          {{u"EDIT", u"", 10, 8, 16, 120, 12, WS_BORDER | WS_TABSTOP | WS_VISIBLE},
                           {u"BUTTON", u"Verify", 11, 8, 40, 40, 12, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE}},
                          OwnerProc);
    prog->owner = dlg;
    SetFocus(GetDlgItem(dlg, 11));
    prog->focusBefore = GetFocus();
    prog->answers[0] = MessageBoxW(GetDlgItem(dlg, 11),
                                   u"Incorrect PIN, error code: 1012, retry count:2, 10. The card is blocked after "
                                   u"the third wrong PIN; the PUK unblocks it.",
                                   u"Simwarden", MB_OKCANCEL | MB_ICONSTOP);
    prog->answers[1] = MessageBoxW(dlg, u"Change the PIN now?", u"Simwarden", MB_YESNO | MB_DEFBUTTON2);
    prog->focusAfter = GetFocus();
    prog->done = true;
    DestroyWindow(dlg);
    return 0;
}

// The box on the screen, once the program's thread shows it.
HWND WaitForBox() {
    for (int i = 0; i < 5000; ++i) {
        HWND w = LiveView::ActiveWindow();
        if (w && ce::ui::IsMessageBox(w)) return w;
        Sleep(1);
    }
    return nullptr;
}

TEST_F(LiveKeys, MessageBoxesShowOverTheirOwnerAndTheProgramWaitsForTheAnswer) {
    LiveView::ShowMessageBoxes(true);
    ce::system::ClearMessageBoxes();
    Program prog;
    HANDLE thread = CreateThread(nullptr, 0, ShowBoxes, &prog, 0, nullptr);
    ASSERT_NE(thread, nullptr);

    HWND box = WaitForBox();
    ASSERT_NE(box, nullptr);
    ce::ui::Driver d(box);
    ASSERT_TRUE(d.Sync());
    Lines screen = Screen();
    const std::string text = Join(screen);
    // Over the owner: its caption above the box, its frame on both sides.
    EXPECT_EQ(screen.front().rfind("+- Simwarden ---", 0), 0u) << text;
    EXPECT_NE(text.find("+- Simwarden ---", text.find("+- Simwarden ---") + 1), std::string::npos) << text;
    // The whole text, wrapped, and the buttons, the first one focused.
    for (const char *part : {"Incorrect PIN, error code: 1012, retry count:2, 10. The card",
                             "is blocked after the third wrong PIN; the PUK unblocks it.", "*[<OK>]", "[ Cancel ]"})
        EXPECT_TRUE(Has(screen, part)) << part << "\n" << text;
    EXPECT_EQ(screen.back(), "Tab/arrows: next button  Enter/Space: answer  Esc: close box");
    EXPECT_FALSE(IsWindowEnabled(prog.owner)) << "modal: the owner waits";
    EXPECT_EQ(prog.answers[0].load(), 0) << "the program waits for the answer";

    view_.Press(Key::Right);
    ASSERT_TRUE(d.Sync());
    EXPECT_TRUE(Has(Screen(), "*[ Cancel ]")) << Join(Screen());
    EXPECT_EQ(prog.answers[0].load(), 0);
    view_.Press(Key::Enter);

    // The second box: No is its default; Esc does not answer a Yes/No box.
    HWND second = nullptr;
    for (int i = 0; i < 5000 && (!second || second == box); ++i) {
        second = WaitForBox();
        if (second == box) Sleep(1);
    }
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, box);
    EXPECT_EQ(prog.answers[0].load(), IDCANCEL);
    ce::ui::Driver d2(second);
    ASSERT_TRUE(d2.Sync());
    screen = Screen();
    EXPECT_TRUE(Has(screen, "| Change the PIN now? ")) << Join(screen);
    EXPECT_TRUE(Has(screen, "[ Yes ] *[<No>]")) << Join(screen);
    EXPECT_EQ(screen.back(), "Tab/arrows: next button  Enter/Space: answer");
    view_.Press(Key::Escape);
    ASSERT_TRUE(d2.Sync());
    EXPECT_TRUE(IsWindow(second));
    view_.Press(Key::Tab);
    ASSERT_TRUE(d2.Sync());
    EXPECT_TRUE(Has(Screen(), "*[ Yes ]")) << Join(Screen());
    view_.Press(Key::Space);

    ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(prog.answers[1].load(), IDYES);
    EXPECT_EQ(prog.focusAfter, prog.focusBefore) << "the focus goes back where it was";
    auto boxes = ce::system::MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].answer, IDCANCEL);
    EXPECT_EQ(boxes[1].text, u"Change the PIN now?");
    EXPECT_EQ(boxes[1].answer, IDYES);
}

// Without the live view's boxes a box is answered at once, as the tests and --auto runs have it.
TEST_F(LiveKeys, WithoutTheLiveViewBoxesAreAnsweredAtOnce) {
    ce::system::ClearMessageBoxes();
    EXPECT_EQ(MessageBoxW(nullptr, u"Failed to Connect to Ulvo", u"Error", MB_OK), IDOK);
    EXPECT_EQ(MessageBoxW(nullptr, u"Overwrite?", u"Question", MB_YESNO), IDYES);
    EXPECT_TRUE(ce::ui::TopLevelWindows(false).empty());
    EXPECT_EQ(ce::system::MessageBoxes().size(), 2u);
}

// ---- scrolling a dialog with nothing to focus ----

// Like a progress dialog with a line of text per step: a status text on
// each of 24 rows, a progress bar under them and a disabled Close, taller
// than the terminal even with its rows pressed together (each control keeps
// a row of its own).
HWND MakeTallDialog() {
    std::vector<ce::ui::DialogItem> items;
    for (short i = 0; i < 24; ++i)
        items.push_back({u"STATIC", i == 0 ? u"Checking modem mode ..." : u"Step", -1, 4, short(8 * i), 200, 8,
                         SS_LEFT | WS_VISIBLE});
    items.push_back({u"msctls_progress32", u"", 1002, 4, 196, 200, 8, WS_BORDER | WS_VISIBLE});
    items.push_back(
        {u"BUTTON", u"Close", 1000, 88, 208, 50, 8, BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED | WS_VISIBLE});
    return MakeDialog(u"PXN", 228, 220, std::move(items), OwnerProc);
}

TEST_F(LiveKeys, PageKeysScrollTheScreenWhateverHasTheFocus) {
    dlg_ = MakeTallDialog();
    ASSERT_NE(dlg_, nullptr);
    SendDlgItemMessageW(dlg_, 1002, PBM_SETPOS, 40, 0);
    ASSERT_EQ(GetFocus(), nullptr);

    Lines screen = Screen();
    EXPECT_TRUE(Has(screen, "Checking modem mode ...")) << Join(screen);
    EXPECT_FALSE(Has(screen, "[####")) << "the progress bar is below the screen\n" << Join(screen);
    EXPECT_TRUE(Has(screen, " lines below ----")) << Join(screen);
    EXPECT_EQ(screen.back(), "Tab: next control  arrows: move  Space: press  Enter/Esc  PgUp/PgDn: scroll");

    view_.Press(Key::PageDown);
    screen = Screen();
    EXPECT_TRUE(Has(screen, "[####")) << Join(screen);
    EXPECT_TRUE(Has(screen, "( Close )")) << Join(screen);
    EXPECT_TRUE(Has(screen, " lines above ----")) << Join(screen);
    EXPECT_FALSE(Has(screen, " lines below ----")) << "at the end\n" << Join(screen);
    view_.Press(Key::PageDown);  // stays at the end
    EXPECT_EQ(Screen(), screen);

    view_.Press(Key::PageUp);
    screen = Screen();
    EXPECT_FALSE(Has(screen, "[####")) << Join(screen);
    EXPECT_TRUE(Has(screen, "+- PXN ---")) << "back at the top\n" << Join(screen);

    // On a terminal the dialog fits, the page keys are not named.
    EXPECT_EQ(view_.Frame(160, 60).back(), "Tab: next control  arrows: move  Space: press/tick/edit cell  Enter/Esc: dialog keys");
}

// ---- once no window is shown ----

BOOL CALLBACK CloseOnCommand(HWND h, UINT m, WPARAM, LPARAM) {
    if (m == WM_COMMAND) DestroyWindow(h);
    return m == WM_INITDIALOG || m == WM_COMMAND;
}

// Esc closed the program's only window and its run goes on: no key reaches
// a program any more, the hint names only Ctrl-C.
TEST_F(LiveKeys, WithNoWindowShownTheHintNamesOnlyWhatStillWorks) {
    dlg_ = MakeDialog(u"PXN", 120, 40,
                      {{u"BUTTON", u"Close", 1000, 4, 16, 40, 12, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE}},
                      CloseOnCommand);
    ASSERT_NE(dlg_, nullptr);
    EXPECT_EQ(Screen().back(), "Tab: next control  arrows: move  Space: press/tick/edit cell  Enter/Esc");
    view_.Press(Key::Escape);
    Pump(dlg_);
    ASSERT_FALSE(IsWindow(dlg_));
    EXPECT_EQ(view_.Frame(kCols, kRows, "USB bus: module 9x15: released"),
              (Lines{"(no window shown)", "USB bus: module 9x15: released", "Ctrl-C: end the run"}));
}

// ---- the terminal the view leaves behind ----

// What a VT100 of 80 x 24 shows of the bytes written to it, for the
// sequences ncurses writes to one (cursor moves, erasing, the scrolling
// region, a line feed at its bottom scrolls); other sequences are skipped.
class Vt100 {
public:
    void Feed(const std::string &bytes) {
        for (char ch : bytes) Put(static_cast<unsigned char>(ch));
    }
    Lines Shown() const {
        Lines out;
        for (std::string l : rows_) {
            l.erase(l.find_last_not_of(' ') + 1);
            out.push_back(l);
        }
        return out;
    }

private:
    static constexpr int kW = kCols, kH = kRows;
    void Put(unsigned char c) {
        switch (state_) {
        case State::Esc:
            state_ = State::Text;
            if (c == '[') {
                state_ = State::Csi;
                params_.clear();
            } else if (c == '(' || c == ')') {
                state_ = State::Charset;
            } else if (c == '7') {
                saved_[0] = x_, saved_[1] = y_;
            } else if (c == '8') {
                x_ = saved_[0], y_ = saved_[1], wrap_ = false;
            } else if (c == 'D' || c == 'E') {
                if (c == 'E') x_ = 0;
                LineFeed();
            } else if (c == 'M') {
                ReverseIndex();
            }
            return;
        case State::Charset: state_ = State::Text; return;
        case State::Csi:
            if (c >= 0x40 && c <= 0x7E) {
                state_ = State::Text;
                Csi(c);
            } else {
                params_ += static_cast<char>(c);
            }
            return;
        case State::Text: break;
        }
        if (c == 0x1B) {
            state_ = State::Esc;
        } else if (c == '\r') {
            x_ = 0, wrap_ = false;
        } else if (c == '\n') {
            LineFeed();
        } else if (c == '\b') {
            x_ = std::max(0, x_ - 1), wrap_ = false;
        } else if (c == '\t') {
            x_ = std::min(kW - 1, (x_ / 8 + 1) * 8);
        } else if (c >= 0x20 && c < 0x7F) {
            if (wrap_) {
                x_ = 0, wrap_ = false;
                LineFeed();
            }
            rows_[y_][x_] = static_cast<char>(c);
            if (x_ == kW - 1)
                wrap_ = true;
            else
                ++x_;
        }
    }
    void LineFeed() {
        wrap_ = false;
        if (y_ == bottom_) {
            rows_.erase(rows_.begin() + top_);
            rows_.insert(rows_.begin() + bottom_, std::string(kW, ' '));
        } else if (y_ < kH - 1) {
            ++y_;
        }
    }
    void ReverseIndex() {
        wrap_ = false;
        if (y_ == top_) {
            rows_.erase(rows_.begin() + bottom_);
            rows_.insert(rows_.begin() + top_, std::string(kW, ' '));
        } else if (y_ > 0) {
            --y_;
        }
    }
    void Csi(unsigned char final) {
        std::vector<int> p;
        if (!params_.empty() && params_[0] == '?') return;  // modes
        size_t at = 0;
        while (at <= params_.size()) {
            size_t end = params_.find(';', at);
            if (end == std::string::npos) end = params_.size();
            p.push_back(end > at ? atoi(params_.substr(at, end - at).c_str()) : 0);
            at = end + 1;
        }
        auto arg = [&](size_t i, int dflt) { return i < p.size() && p[i] > 0 ? p[i] : dflt; };
        const int n = arg(0, 1);
        wrap_ = false;
        switch (final) {
        case 'A': y_ = std::max(0, y_ - n); break;
        case 'B': y_ = std::min(kH - 1, y_ + n); break;
        case 'C': x_ = std::min(kW - 1, x_ + n); break;
        case 'D': x_ = std::max(0, x_ - n); break;
        case 'H':
        case 'f':
            y_ = std::clamp(arg(0, 1) - 1, 0, kH - 1);
            x_ = std::clamp(arg(1, 1) - 1, 0, kW - 1);
            break;
        case 'J':
        case 'K': {
            const int mode = p.empty() ? 0 : p[0];
            const bool screen = final == 'J';
            for (int y = screen ? 0 : y_; y <= (screen ? kH - 1 : y_); ++y)
                for (int x = 0; x < kW; ++x) {
                    const bool after = y > y_ || (y == y_ && x >= x_), before = y < y_ || (y == y_ && x <= x_);
                    if (mode == 2 || (mode == 0 && after) || (mode == 1 && before)) rows_[y][x] = ' ';
                }
            break;
        }
        case 'r':
            top_ = std::clamp(arg(0, 1) - 1, 0, kH - 1);
            bottom_ = std::clamp(arg(1, kH) - 1, top_, kH - 1);
            x_ = y_ = 0;
            break;
        default: break;  // attributes and the like
        }
    }
    enum class State { Text, Esc, Csi, Charset } state_ = State::Text;
    std::string params_;
    Lines rows_ = Lines(kH, std::string(kW, ' '));
    int x_ = 0, y_ = 0, top_ = 0, bottom_ = kH - 1;
    int saved_[2] = {0, 0};
    bool wrap_ = false;
};

// The view on a pseudo-terminal of 80 x 24 as a VT100 (a terminal without
// an alternate screen: what the view drew stays), with a screen full to
// its last line, the key hint: once the view stopped, the launcher's last
// line ("<program> ended: N") starts on a clean line and no key hint is
// left.
TEST_F(LiveKeys, WhatIsWrittenAfterTheViewStartsOnACleanLine) {
    dlg_ = MakeTallDialog();
    ASSERT_NE(dlg_, nullptr);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    winsize ws{};
    ws.ws_row = kRows;
    ws.ws_col = kCols;
    ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    FILE *in = fdopen(slave, "r");
    FILE *out = fdopen(dup(slave), "w");
    ASSERT_TRUE(in && out);
    unsetenv("LINES");  // the terminal's size is its own
    unsetenv("COLUMNS");

    Vt100 vt;
    std::string written;
    // Reads what the view wrote until `done` (10 s at most).
    auto readUntil = [&](auto done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end) {
            pollfd pfd{master, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) continue;
            written.append(buf, static_cast<size_t>(n));
            vt.Feed(std::string(buf, static_cast<size_t>(n)));
        }
    };
    const std::string hint = "Tab: next control  arrows: move  Space: press  Enter/Esc  PgUp/PgDn: scroll";
    LiveView view;
    LiveView::Options opts;
    opts.refreshMs = 5;
    opts.keyboard = false;
    opts.in = in;
    opts.out = out;
    opts.terminalType = "vt100";
    ASSERT_TRUE(view.Start(opts));
    readUntil([&] { return vt.Shown().back() == hint; });
    EXPECT_EQ(vt.Shown().back(), hint) << Join(vt.Shown());
    view.Stop();
    // As the launcher writes its last line once the view stopped.
    std::fputs("Presetdial ended: 0\n", out);
    std::fflush(out);
    readUntil([&] { return written.find("ended: 0\r\n") != std::string::npos; });
    const Lines shown = vt.Shown();
    EXPECT_EQ(shown[kRows - 2], "Presetdial ended: 0") << Join(shown);
    EXPECT_FALSE(Has(shown, "Tab: next")) << Join(shown);
    std::fclose(in);
    std::fclose(out);
    close(master);
}

}  // namespace

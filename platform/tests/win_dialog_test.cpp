// Dialogs from template tables: control state, the dialog keyboard
// (IsDialogMessageW with Enter, Esc, Tab, typing), cross-thread updates, and
// the text rendering (golden text).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ce/platform.h"
#include "ce/ui.h"
#include "device_fixture.h"
#include "windows.h"

namespace {

using ce::testing::DeviceTest;
using DialogPrograms = DeviceTest;

// A progress dialog: caption, read-only edit, list box, progress bar, a
// disabled push button.
ce::ui::DialogTemplate ProgressTemplate() {
    // Returned by value, so a test can append an item to its own copy without touching the table
    // that the fixture registered. Positions and sizes are dialog units: 4 across and 8 down make
    // one text cell, so 228 x 214 is drawn as 57 columns and 27 rows.
    ce::ui::DialogTemplate t;
    t.style = DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_VISIBLE;
    t.cx = 228;
    t.cy = 214;
    t.caption = u"PXN";
    t.font = u"MS Shell Dlg";
    t.pointSize = 8;
    // Table order is the tab order, so edit 1003 gets the first focus although its id is the
    // highest. The progress bar has no WS_TABSTOP and the button starts disabled, which leaves Tab
    // only the edit and the list box until a test enables the button.
    t.items = {
        {u"EDIT", u"", 1003, 7, 14, 214, 14, ES_AUTOHSCROLL | ES_READONLY | WS_BORDER | WS_VISIBLE | WS_TABSTOP},
        {u"LISTBOX", u"", 1001, 7, 32, 214, 137, LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_BORDER | WS_VSCROLL | WS_VISIBLE | WS_TABSTOP},
        {u"msctls_progress32", u"", 1002, 7, 174, 214, 14, WS_BORDER | WS_VISIBLE},
        {u"BUTTON", u"Close", 1000, 88, 192, 50, 14, BS_PUSHBUTTON | WS_DISABLED | WS_VISIBLE | WS_TABSTOP},
    };
    return t;
}

// One WM_COMMAND split up: id is the low word of wParam, code the high word. Commands made by
// Enter or Esc carry code 0, the same value as BN_CLICKED.
struct Command {
    int id;
    int code;
};
// Global because the dialog procedure is a plain callback and is given no pointer to the fixture.
// Commands are kept in the order of arrival, and the tests index into them.
std::vector<Command> g_commands;
bool g_closeOnCommand = false;

// TRUE means the message was handled here, FALSE leaves it to the dialog manager. The end of a
// dialog runs in a chain: WM_CLOSE destroys the window, the resulting WM_DESTROY posts the quit
// message, and that ends the loop.
BOOL CALLBACK TestDialogProc(HWND h, UINT m, WPARAM wp, LPARAM) {
    switch (m) {
    case WM_INITDIALOG:
        // TRUE asks the dialog manager to give the focus to the first tab stop; the focus checks
        // at the start of the tests rely on it.
        return TRUE;
    case WM_COMMAND:
        // Focus notifications come with every SetFocus or Tab into or out of the edit. Recording
        // them would shift the exact counts and indexes that the keyboard tests assert.
        if (HIWORD(wp) == EN_SETFOCUS || HIWORD(wp) == EN_KILLFOCUS) return TRUE;
        g_commands.push_back({LOWORD(wp), HIWORD(wp)});
        // Posted, not sent: the dialog is destroyed on a later turn of the loop, after the control
        // that raised this command has returned from its own handling.
        if (g_closeOnCommand && HIWORD(wp) == 0) PostMessageW(h, WM_CLOSE, 0, 0);
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(h);
        return TRUE;
    case WM_DESTROY:
        PostQuitMessage(0);
        return TRUE;
    }
    return FALSE;
}

// Gives each test a fresh dialog made from template 102 on the test's own thread. That thread must
// also pump the messages, because a window's queue belongs to the thread that created it.
class Dialogs : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // The globals outlive a test, so they are reset before the dialog exists and can raise its
        // first commands.
        g_commands.clear();
        g_closeOnCommand = false;
        InitCommonControls();
        // The cast selects the overload keyed by module handle; another one takes a program's file
        // name. The null handle and the id 102 must match the CreateDialogParamW call below.
        ce::ui::RegisterDialogTemplate(static_cast<HINSTANCE>(nullptr), 102, ProgressTemplate());
        dlg_ = CreateDialogParamW(nullptr, MAKEINTRESOURCE(102), nullptr, TestDialogProc, 0);
        ASSERT_NE(dlg_, nullptr);
    }
    void TearDown() override {
        // Some tests close the dialog themselves, and after a failed SetUp the handle is null.
        if (IsWindow(dlg_)) DestroyWindow(dlg_);
        MSG m;
        // Must come after DestroyWindow: WM_DESTROY posts a quit message, and if it stayed queued
        // it would end the loop of the next test on this thread.
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
        DeviceTest::TearDown();
    }
    // Handles what is queued the way a modeless dialog's loop does.
    void Pump() {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) {
                // Remembered in the fixture because PM_REMOVE has already taken the quit message
                // off the queue, where the test could no longer see it.
                quit_ = true;
                break;
            }
            // IsDialogMessageW turns Tab, Enter, Esc and arrows into focus moves and commands, and
            // itself dispatches what it accepts. Dispatching such a message again would deliver it
            // twice.
            if (!IsDialogMessageW(dlg_, &m)) DispatchMessageW(&m);
        }
    }
    std::u16string Text(int id) {
        // Holds 255 characters and the terminator; longer text would come back cut.
        WCHAR buf[256];
        GetDlgItemTextW(dlg_, id, buf, 256);
        return buf;
    }
    HWND dlg_ = nullptr;
    bool quit_ = false;
};

TEST_F(Dialogs, ControlsFromTheTableHoldTheirState) {
    EXPECT_TRUE(IsWindowVisible(dlg_));
    for (int id : {1000, 1001, 1002, 1003}) EXPECT_NE(GetDlgItem(dlg_, id), nullptr) << id;
    EXPECT_EQ(GetDlgItem(dlg_, 999), nullptr);
    EXPECT_EQ(GetDlgCtrlID(GetDlgItem(dlg_, 1002)), 1002);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dlg_, 1000)));
    EXPECT_EQ(GetFocus(), GetDlgItem(dlg_, 1003)) << "the first tab stop takes the focus";

    EXPECT_TRUE(SetDlgItemTextW(dlg_, 1003, u"Firmware update incomplete"));
    EXPECT_EQ(Text(1003), u"Firmware update incomplete");
    // The edit notifies its parent by a direct send while the text is being set, so the command is
    // already recorded without a call to Pump.
    EXPECT_EQ(g_commands.back().id, 1003);
    EXPECT_EQ(g_commands.back().code, EN_CHANGE);

    EXPECT_EQ(SendDlgItemMessageW(dlg_, 1001, LB_ADDSTRING, 0, (LPARAM)u"Checking modem mode ..."), 0);
    EXPECT_EQ(SendDlgItemMessageW(dlg_, 1001, LB_ADDSTRING, 0, (LPARAM)u"Resetting device ..."), 1);
    // Inserting at index 1 moves "Resetting device ..." from 1 to 2, which is where the next read
    // looks for it.
    EXPECT_EQ(SendDlgItemMessageW(dlg_, 1001, LB_INSERTSTRING, 1, (LPARAM)u"between"), 1);
    EXPECT_EQ(SendDlgItemMessageW(dlg_, 1001, LB_GETCOUNT, 0, 0), 3);
    // LB_GETTEXT is given no buffer size, so the buffer must be large enough beforehand. The
    // result 20 counts the characters without the terminator, so 21 are written.
    WCHAR line[64];
    EXPECT_EQ(SendDlgItemMessageW(dlg_, 1001, LB_GETTEXT, 2, (LPARAM)line), 20);
    EXPECT_EQ(std::u16string(line), u"Resetting device ...");
    EXPECT_EQ(SendDlgItemMessageW(dlg_, 1001, LB_GETTEXTLEN, 5, 0), LB_ERR);
    // The result is the number of lines left, not an index: 3 - 1 = 2.
    EXPECT_EQ(SendDlgItemMessageW(dlg_, 1001, LB_DELETESTRING, 1, 0), 2);
    EXPECT_EQ(SendDlgItemMessageW(dlg_, 1001, LB_GETCURSEL, 0, 0), LB_ERR);
    EXPECT_EQ(SendDlgItemMessageW(dlg_, 1001, LB_SETCURSEL, 1, 0), 1);
    EXPECT_EQ(SendDlgItemMessageW(dlg_, 1001, LB_SETITEMDATA, 1, 77), LB_OKAY);
    EXPECT_EQ(SendDlgItemMessageW(dlg_, 1001, LB_GETITEMDATA, 1, 0), 77);

    // The progress bar: previous values come back, the position stays in range.
    HWND bar = GetDlgItem(dlg_, 1002);
    // The answer is the range before the call, which for a new bar is 0 to 100, packed with the
    // low limit in the low word.
    EXPECT_EQ(SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100)), MAKELRESULT(0, 100));
    EXPECT_EQ(SendMessageW(bar, PBM_SETPOS, 40, 0), 0);
    // 250 is cut to the upper limit 100, while the result is still the earlier position, 40.
    EXPECT_EQ(SendMessageW(bar, PBM_SETPOS, 250, 0), 40);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 100);
    // Narrowing the range also pulls the position in: 100 becomes 50.
    EXPECT_EQ(SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 50)), MAKELRESULT(0, 100));
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 50);
    PBRANGE r{};
    // TRUE selects the low limit as the return value; the structure receives both limits either
    // way.
    EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, TRUE, (LPARAM)&r), 0);
    EXPECT_EQ(r.iHigh, 50);
    SendMessageW(bar, PBM_SETPOS, 0, 0);
    SendMessageW(bar, PBM_SETSTEP, 20, 0);
    SendMessageW(bar, PBM_STEPIT, 0, 0);
    // From 0, one step of 20 gives 20. The delta of 5 returns that old position and leaves 25,
    // still below the limit of 50.
    EXPECT_EQ(SendMessageW(bar, PBM_DELTAPOS, 5, 0), 20);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 25);

    // EnableWindow returns the earlier state, nonzero if the window was disabled, and not whether
    // the call succeeded.
    EXPECT_TRUE(EnableWindow(GetDlgItem(dlg_, 1000), TRUE)) << "it was disabled";
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dlg_, 1000)));
    EXPECT_TRUE(SetWindowPos(dlg_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_TRUE(GetWindowLongW(dlg_, GWL_EXSTYLE) & WS_EX_TOPMOST);
    RECT rc;
    GetClientRect(dlg_, &rc);
    // Four horizontal units make one average character, here 8 pixels wide: 228 * 8 / 4 = 456.
    EXPECT_EQ(rc.right, 456) << "228 dialog units";
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_PROGRESS_CLASS};
    EXPECT_TRUE(InitCommonControlsEx(&icc));
    // The size field tells the callee which structure it was given; 4 covers only the size field
    // itself, so the call is refused.
    icc.dwSize = 4;
    EXPECT_FALSE(InitCommonControlsEx(&icc));
}

TEST_F(Dialogs, RenderingIsTheWindowStateAsText) {
    SendDlgItemMessageW(dlg_, 1002, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    SendDlgItemMessageW(dlg_, 1002, PBM_SETPOS, 0, 0);
    SetDlgItemTextW(dlg_, 1003, u"Firmware update incomplete");
    const std::string start = ce::ui::RenderWindow(dlg_);
    // Cells of 8 x 16 pixels: the edit at dialog units 7,14 is column 1 + 2, row 1 + 2.
    EXPECT_EQ(start,
              "+- PXN ---------------------------------------------------+\n"
              "|                                                         |\n"
              "|                                                         |\n"
              "| *[Firmware update incomplete                         ]  |\n"
              "|                                                         |\n"
              "|  +---------------------------------------------------+  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  |                                                   |  |\n"
              "|  +---------------------------------------------------+  |\n"
              "|                                                         |\n"
              "|  [...................................................]  |\n"
              "|                                                         |\n"
              "|                        ( Close )                        |\n"
              "|                                                         |\n"
              "|                                                         |\n"
              "+---------------------------------------------------------+\n");
    EXPECT_EQ(ce::ui::RenderWindow(dlg_), start) << "a pure function of the state";

    // The '&' in the second line is drawn as it stands in a list box, while in a button's label it
    // marks the access key and is left out.
    const char16_t *lines[] = {u"Checking modem mode ...", u"Switching device to boot & hold mode ...",
                               u"Downloading firmware ..."};
    for (auto *l : lines) SendDlgItemMessageW(dlg_, 1001, LB_ADDSTRING, 0, (LPARAM)l);
    SendDlgItemMessageW(dlg_, 1002, PBM_SETPOS, 50, 0);
    SetDlgItemTextW(dlg_, 1003, u"Firmware download successful");
    // Enabling comes before SetFocus because a disabled window cannot take the focus. The face
    // changes from ( Close ) to [ Close ], with '*' marking the focus.
    EnableWindow(GetDlgItem(dlg_, 1000), TRUE);
    SetFocus(GetDlgItem(dlg_, 1000));
    const std::string done = ce::ui::RenderWindow(dlg_);
    EXPECT_NE(done.find("|  [Firmware download successful                       ]  |\n"), std::string::npos) << done;
    EXPECT_NE(done.find("|  |Checking modem mode ...                            |  |\n"
                        "|  |Switching device to boot & hold mode ...           |  |\n"
                        "|  |Downloading firmware ...                           |  |\n"
                        "|  |                                                   |  |\n"),
              std::string::npos)
        << done;
    // The bar has 51 cells between its brackets; 50 of 100 is 25.5 cells, rounded down to 25.
    EXPECT_NE(done.find("|  [#########################..........................]  |\n"), std::string::npos) << done;
    EXPECT_NE(done.find("|                       *[ Close ]                        |\n"), std::string::npos) << done;

    // More lines than rows: the top index stays, 'v' tells there is more; the selection moves the view.
    for (int i = 0; i < 20; ++i) SendDlgItemMessageW(dlg_, 1001, LB_ADDSTRING, 0, (LPARAM)u"line");
    // 3 + 20 lines make 22 the last index. The box has 15 rows, so the view moves just far enough
    // to show it: 22 - 15 + 1 = 8 becomes the top index.
    SendDlgItemMessageW(dlg_, 1001, LB_SETCURSEL, 22, 0);
    const std::string scrolled = ce::ui::RenderWindow(dlg_);
    // '^' at the right edge of the first row means lines are hidden above. On the last row '>'
    // replaces the left border for the selection, and the plain right border says nothing follows.
    EXPECT_NE(scrolled.find("|  |line                                               ^  |\n"), std::string::npos) << scrolled;
    EXPECT_NE(scrolled.find("|  >line                                               |  |\n"
                            "|  +---------------------------------------------------+  |\n"),
              std::string::npos)
        << scrolled;
    EXPECT_EQ(SendDlgItemMessageW(dlg_, 1001, LB_GETTOPINDEX, 0, 0), 8);

    // The argument true limits the list to visible windows.
    EXPECT_EQ(ce::ui::TopLevelWindows(true), std::vector<HWND>{dlg_});
    EXPECT_EQ(ce::ui::RenderScreen(), scrolled);
    ShowWindow(dlg_, SW_HIDE);
    EXPECT_EQ(ce::ui::RenderScreen(), "");
    EXPECT_EQ(ce::ui::RenderWindow(nullptr), "");
}

TEST_F(Dialogs, EnterAndEscapeBecomeCommandsThroughIsDialogMessage) {
    // No default button, Close disabled: Enter is IDOK.
    ASSERT_TRUE(ce::ui::PressKey(dlg_, VK_RETURN));
    // PressKey only queues the key; the command appears once Pump has passed it through
    // IsDialogMessageW.
    Pump();
    ASSERT_EQ(g_commands.size(), 1u);
    EXPECT_EQ(g_commands[0].id, IDOK);
    EXPECT_EQ(g_commands[0].code, BN_CLICKED);

    ce::ui::PressKey(dlg_, VK_ESCAPE);
    Pump();
    ASSERT_EQ(g_commands.size(), 2u);
    EXPECT_EQ(g_commands[1].id, IDCANCEL);

    // The focused push button answers Enter and the space bar.
    HWND close = GetDlgItem(dlg_, 1000);
    EnableWindow(close, TRUE);
    SetFocus(close);
    ce::ui::PressKey(dlg_, VK_RETURN);
    ce::ui::TypeChar(dlg_, u' ');
    Pump();
    ASSERT_EQ(g_commands.size(), 4u);
    EXPECT_EQ(g_commands[2].id, 1000);
    EXPECT_EQ(g_commands[3].id, 1000);

    // A default push button takes Enter from other controls.
    SendMessageW(close, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
    // The dialog procedure returns FALSE for DM_GETDEFID, so the dialog manager answers: the
    // button's id in the low word, DC_HASDEFID in the high word.
    EXPECT_EQ(SendMessageW(dlg_, DM_GETDEFID, 0, 0), MAKELRESULT(1000, DC_HASDEFID));
    SetFocus(GetDlgItem(dlg_, 1001));
    ce::ui::PressKey(dlg_, VK_RETURN);
    Pump();
    ASSERT_EQ(g_commands.size(), 5u);
    EXPECT_EQ(g_commands[4].id, 1000);

    // A command with code 0 closing the dialog ends its loop.
    g_closeOnCommand = true;
    // One Pump is enough: Enter clicks button 1000, the command posts WM_CLOSE, closing posts the
    // quit message, and the loop keeps peeking until it meets that.
    ce::ui::PressKey(dlg_, VK_RETURN);
    Pump();
    EXPECT_TRUE(quit_);
    EXPECT_FALSE(IsWindow(dlg_));
    EXPECT_FALSE(ce::ui::PressKey(dlg_, VK_RETURN));
}

TEST_F(Dialogs, TabArrowsAndTypingReachTheControls) {
    HWND edit = GetDlgItem(dlg_, 1003);
    HWND list = GetDlgItem(dlg_, 1001);
    EXPECT_EQ(GetFocus(), edit);
    ce::ui::PressKey(dlg_, VK_TAB);
    Pump();
    EXPECT_EQ(GetFocus(), list) << "the disabled button and the progress bar are no tab stops";
    ce::ui::PressKey(dlg_, VK_TAB);
    Pump();
    EXPECT_EQ(GetFocus(), edit);

    // The read-only edit takes no typing; a writable one does.
    ce::ui::TypeChar(dlg_, u'x');
    Pump();
    EXPECT_EQ(Text(1003), u"");
    SendMessageW(edit, EM_SETREADONLY, FALSE, 0);
    for (char16_t c : std::u16string(u"ab")) ce::ui::TypeChar(dlg_, c);
    // Typing "ab", deleting the 'b' and typing 'c' must leave "ac", which also shows that the
    // queued keys are handled in order.
    ce::ui::PressKey(dlg_, VK_BACK);
    ce::ui::TypeChar(dlg_, u'c');
    Pump();
    EXPECT_EQ(Text(1003), u"ac");

    for (auto *l : {u"one", u"two", u"three"}) SendMessageW(list, LB_ADDSTRING, 0, (LPARAM)l);
    SetFocus(list);
    // The typing above recorded EN_CHANGE commands; clearing them lets the count below cover the
    // list box alone.
    g_commands.clear();
    // With nothing selected, the first Down selects index 0, the second 1, and Up goes back to 0:
    // three changes, so three notifications.
    ce::ui::PressKey(dlg_, VK_DOWN);
    ce::ui::PressKey(dlg_, VK_DOWN);
    ce::ui::PressKey(dlg_, VK_UP);
    Pump();
    EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), 0);
    ASSERT_EQ(g_commands.size(), 3u);
    EXPECT_EQ(g_commands[0].id, 1001);
    EXPECT_EQ(g_commands[0].code, LBN_SELCHANGE);
}

// The reports of a worker: synchronous sends into the dialog while its thread runs the loop.
DWORD Reporter(LPVOID p) {
    HWND dlg = static_cast<HWND>(p);
    for (int i = 0; i < 3; ++i) {
        WCHAR line[32];
        swprintf(line, 32, u"step %d", i);
        // A send returns only after the dialog's thread has handled it, so the buffer on this
        // thread's stack is still valid while the list box reads it.
        SendDlgItemMessageW(dlg, 1001, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
        // Can be posted because it carries only a number and no pointer. The positions are 30, 60
        // and 90.
        PostMessageW(GetDlgItem(dlg, 1002), PBM_SETPOS, (i + 1) * 30, 0);
        Sleep(1000);
    }
    SetDlgItemTextW(dlg, 1003, u"done");
    EnableWindow(GetDlgItem(dlg, 1000), TRUE);
    // Comes last, since each call before it needs the window; the sends have been completed by
    // now.
    PostMessageW(dlg, WM_CLOSE, 0, 0);
    return 0;
}

TEST_F(Dialogs, AnotherThreadFillsTheDialogWhileItsLoopRuns) {
    HANDLE t = CreateThread(nullptr, 0, Reporter, dlg_, 0, nullptr);
    const DWORD t0 = GetTickCount();
    MSG m;
    // Zero is the quit message and -1 an error; both end the loop.
    while (GetMessageW(&m, nullptr, 0, 0) > 0)
        if (!IsDialogMessageW(dlg_, &m)) DispatchMessageW(&m);
    // Equality holds because the clock is virtual and advances by the worker's three sleeps of
    // 1000 only.
    EXPECT_EQ(GetTickCount() - t0, 3000u);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_FALSE(IsWindow(dlg_));
    EXPECT_TRUE(ce::ui::TopLevelWindows(false).empty());
}

TEST_F(Dialogs, UnknownTemplateOrClassFails) {
    // Clears any older error code, so the value checked below comes from this call.
    SetLastError(0);
    EXPECT_EQ(CreateDialogParamW(nullptr, MAKEINTRESOURCE(555), nullptr, TestDialogProc, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    ce::ui::DialogTemplate t = ProgressTemplate();
    // The unknown class is last in the table, so the failure comes after the controls before it
    // and the creation has something to undo.
    t.items.push_back({u"NoSuchControl", u"", 5, 0, 0, 10, 10, WS_VISIBLE});
    // The fixture's own dialog is still open, so the check compares counts instead of expecting
    // none.
    size_t before = ce::ui::TopLevelWindows(false).size();
    EXPECT_EQ(ce::ui::CreateDialogFromTemplate(nullptr, t, nullptr, TestDialogProc, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
    EXPECT_EQ(ce::ui::TopLevelWindows(false).size(), before) << "the half-made dialog is gone";
}

}  // namespace

namespace {

// A program's dialog, found by the program's file name, and its windows
// gone with the program's threads.
TEST_F(DialogPrograms, TemplatesByProgramNameAndWindowsEndWithTheProgram) {
    ce::ui::RegisterDialogTemplate(u"Flashwright.exe", 102, ProgressTemplate());
    int rc = ce::RunProcess(u"\\Windows\\Flashwright.exe", u"", [](const std::u16string &) {
        // The null argument yields the running program's module, which leads to the template
        // registered under its file name without the folder.
        HWND d = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCE(102), nullptr, TestDialogProc, 0);
        if (!d) return 1;
        // The exit code tells the failures apart: 1 for no dialog, 2 for a wrong list of visible
        // windows.
        return ce::ui::TopLevelWindows(true) == std::vector<HWND>{d} ? 0 : 2;  // left open on purpose
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ce::ui::TopLevelWindows(false).empty());
    EXPECT_EQ(ce::ui::RenderScreen(), "");
}

}  // namespace

namespace {

using RenderFaces = DeviceTest;

// Each control's face in its states, on a small dialog (golden text).
TEST_F(RenderFaces, ControlStatesAsText) {
    ce::ui::DialogTemplate t;
    // Without WS_VISIBLE the dialog stays hidden, yet RenderWindow draws it when asked for it
    // directly.
    t.style = WS_POPUP | WS_CAPTION;
    t.cx = 80;  // 20 columns
    t.cy = 64;  // 8 rows
    t.caption = u"Faces";
    t.items = {
        {u"EDIT", u"0123456789abcdef", 1, 4, 0, 40, 8, ES_AUTOHSCROLL | WS_VISIBLE},
        {u"EDIT", u"off", 2, 44, 0, 32, 8, WS_DISABLED | WS_VISIBLE},
        {u"EDIT", u"pin", 3, 4, 8, 24, 8, ES_PASSWORD | WS_VISIBLE},
        {u"LISTBOX", u"", 4, 4, 16, 40, 24, WS_DISABLED | WS_VISIBLE},
        {u"msctls_progress32", u"", 5, 4, 40, 72, 8, WS_VISIBLE},
        {u"BUTTON", u"&OK", IDOK, 4, 48, 32, 8, BS_DEFPUSHBUTTON | WS_VISIBLE},
        {u"BUTTON", u"Hidden", 7, 40, 48, 32, 8, BS_PUSHBUTTON},
    };
    HWND d = ce::ui::CreateDialogFromTemplate(nullptr, t, nullptr, TestDialogProc, 0);
    ASSERT_NE(d, nullptr);
    SendDlgItemMessageW(d, 4, LB_ADDSTRING, 0, (LPARAM)u"a long list line");
    // Limits are passed as two whole parameters, low then high. Position 2000 is (2000 - 1000) /
    // 2000 = one half, so 8 of the 16 cells are filled.
    SendDlgItemMessageW(d, 5, PBM_SETRANGE32, 1000, 3000);
    SendDlgItemMessageW(d, 5, PBM_SETPOS, 2000, 0);
    // With no focus, no control gets the '*' mark in the expected text.
    SetFocus(nullptr);
    EXPECT_FALSE(IsWindowVisible(d));
    // 80 x 64 dialog units: 20 x 8 cells. Edit 1 (x 4..44: cells 1..11) shows
    // the end of its text; edit 2 is disabled; the password edit (cells 1..7)
    // shows stars; the disabled list box has '.' corners and cuts its line;
    // the 32-bit range is half full; the default button is centred in its
    // 8 cells; the hidden button is not drawn.
    EXPECT_EQ(ce::ui::RenderWindow(d),
              "+- Faces ------------+\n"
              "| [89abcdef](off   ) |\n"
              "| [*** ]             |\n"
              "| .--------.         |\n"
              "| |a long l|         |\n"
              "| .--------.         |\n"
              "| [########........] |\n"
              "|  [<OK>]            |\n"
              "|                    |\n"
              "+--------------------+\n");
    // This fixture has no TearDown of its own for the dialog, so the test destroys it.
    DestroyWindow(d);
}

}  // namespace

// The application framework driven as a person would through the UI driver:
// the modal loop and EndDialog, message-map routing (reflection first),
// dialog data exchange, the list view, the tree with check boxes, the
// in-place editor's life cycle, timers, message boxes and the rendering.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ce/framework.h"
#include "ce/platform.h"
#include "ce/ui.h"
#include "ce/ui_driver.h"
#include "device_fixture.h"
#include "fw_demo.h"

namespace {

using namespace fwdemo;
using ce::ui::Driver;
using Strings = std::vector<std::string>;

class Framework : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        Log().Take();
        CDemoDlg::endInInit = false;
        CDemoDlg::timer = false;
        CDemoDlg::endEditAnswer = 0;
        CCellList::info = CellInfo{};
        CCellList::passClickOn = true;
        RegisterDemo();
    }
    void TearDown() override {
        ce::system::SetMessageBoxResponder({});
        DeviceTest::TearDown();
    }
    // Runs the demo program; its exit code is the dialog's result.
    void Start(const char16_t *appName = u"Demo App") {
        process_ = ce::StartProcess(u"\\Windows\\FwDemo.exe", u"", [appName](const std::u16string &) {
            CDemoApp app(appName);
            AfxWinMain(nullptr, u"");
            return static_cast<int>(app.result);
        });
        ASSERT_NE(process_, nullptr);
    }
    Driver Window() {
        HWND top = Driver::WaitForWindow(u"Demo");
        EXPECT_NE(top, nullptr);
        Driver d(top);
        d.Sync();
        Log().Take();
        return d;
    }
    // Waits for the program's end; its exit code.
    DWORD Finish() {
        EXPECT_EQ(WaitForSingleObject(process_, 60000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        process_ = nullptr;
        return code;
    }
    // Ends the dialog through the caption's OK button.
    void Close(const Driver &d) {
        ASSERT_TRUE(d.CaptionOk());
        EXPECT_EQ(Finish(), static_cast<DWORD>(IDOK));
    }
    HANDLE process_ = nullptr;
};


TEST_F(Framework, TheModalDialogEndsThroughTheCaptionOkButton) {
    Start();
    Driver d = Window();
    EXPECT_NE(d.Render().find("[OK]"), std::string::npos);
    // Data exchange bound every member to its control.
    EXPECT_TRUE(CWnd::FromHandle(d.Item(IDC_PARAMS)) != nullptr);
    EXPECT_TRUE(CWnd::FromHandle(d.Item(IDC_PARAMS))->IsKindOf(RUNTIME_CLASS(CListCtrl)));
    EXPECT_TRUE(CWnd::FromHandle(d.Item(IDC_TREE))->IsKindOf(RUNTIME_CLASS(CTreeCtrl)));
    EXPECT_FALSE(CWnd::FromHandle(d.Item(IDC_TREE))->IsKindOf(RUNTIME_CLASS(CListCtrl)));
    EXPECT_NE(SendMessageW(d.Top(), WM_GETICON, ICON_BIG, 0), 0);
    ASSERT_TRUE(d.CaptionOk());
    EXPECT_EQ(Finish(), static_cast<DWORD>(IDOK));
    EXPECT_EQ(Log().Take(), (Strings{"ok", "destroy", "modal 1"}));
    // The objects let go of their windows with them.
    EXPECT_TRUE(ce::ui::TopLevelWindows(false).empty());
}

TEST_F(Framework, EnterIsOkEscapeIsCancelAndEndDialogInInitEndsAtOnce) {
    struct Case {
        UINT key;
        DWORD result;
        const char *handler;
    } cases[] = {{VK_ESCAPE, IDCANCEL, "cancel"}, {VK_RETURN, IDOK, "ok"}};
    for (const Case &c : cases) {
        Start();
        Driver d = Window();
        ASSERT_TRUE(d.Focus(IDC_TREE));
        d.Press(c.key);
        EXPECT_EQ(Finish(), c.result);
        EXPECT_EQ(Log().Take(), (Strings{c.handler, "destroy", "modal " + std::to_string(c.result)}));
    }
    CDemoDlg::endInInit = true;
    Start();
    EXPECT_EQ(Finish(), 7u);
    EXPECT_EQ(Log().Take(), (Strings{"init", "destroy", "modal 7"}));
}

TEST_F(Framework, ReflectedNotificationsComeFirstAndPrivateMessagesReachTheirHandler) {
    Start();
    Driver d = Window();
    // The list sees its click first, opens an editor and lets the click go on;
    // the dialog opens the value's editor, which closes the first one.
    ASSERT_TRUE(d.ClickCell(IDC_PARAMS, 1, 0));
    EXPECT_EQ(Log().Take(), (Strings{"reflect click 1 0", "dialog click 1 0", "editor deleted"}));
    EXPECT_EQ(CCellEdit::Alive(), 1);
    d.Focus(IDC_TREE);
    EXPECT_EQ(Log().Take(), (Strings{"editor deleted"}));
    // A reflected handler that keeps the notification: the dialog never sees it.
    CCellList::passClickOn = false;
    d.ClickCell(IDC_PARAMS, 0, 1);
    EXPECT_EQ(Log().Take(), (Strings{"reflect click 0 1"}));
    d.Focus(IDC_TREE);
    Log().Take();
    // Private messages, posted and sent from another thread.
    PostMessageW(d.Top(), WM_DEMO_DONE, 5, 0);
    d.Sync();
    EXPECT_EQ(SendMessageW(d.Top(), WM_DEMO_DONE, 6, 0), 42);
    EXPECT_EQ(Log().Take(), (Strings{"done 5", "done 6"}));
    // Button clicks are commands of the dialog; a disabled button takes no click.
    ce::system::SetMessageBoxResponder([](HWND, std::u16string_view, std::u16string_view, UINT) { return IDOK; });
    EXPECT_FALSE(d.Click(IDC_CANCEL));
    EXPECT_TRUE(Log().Take().empty());
    d.Click(IDC_EXECUTE);
    EXPECT_EQ(Log().Take(), (Strings{"execute", "answer 1"}));
    d.Click(IDC_CANCEL);
    EXPECT_EQ(Log().Take(), (Strings{"cancel button"}));
    Close(d);
}

TEST_F(Framework, TreeCheckBoxesChangeAfterTheClickAndSpaceTicksTheSelection) {
    Start();
    Driver d = Window();
    // On the check box: the handler hit-tests the click's position and still
    // sees the old mark; the box changes after it.
    ASSERT_TRUE(d.TickTreeItem(IDC_TREE, u"Alpha"));
    EXPECT_EQ(Log().Take(), (Strings{"treeclick Alpha flags 64 checked 0"}));
    EXPECT_TRUE(d.Checked(IDC_TREE, u"Alpha"));
    EXPECT_TRUE(d.Checked(IDC_TREE, u"Alpha/One"));
    EXPECT_TRUE(d.Checked(IDC_TREE, u"Alpha/Two"));
    EXPECT_FALSE(d.Checked(IDC_TREE, u"Beta"));
    // On the label: a selection (by mouse), no check mark.
    ASSERT_TRUE(d.ClickTreeItem(IDC_TREE, u"Beta"));
    EXPECT_EQ(Log().Take(), (Strings{"sel Beta action 1", "treeclick Beta flags 4 checked 0"}));
    EXPECT_FALSE(d.Checked(IDC_TREE, u"Beta"));
    EXPECT_EQ(d.SelectedTreeItem(IDC_TREE), u"Beta");
    // The keyboard: the parent hears the key first, then the tree acts.
    d.Press(VK_DOWN);
    EXPECT_EQ(Log().Take(), (Strings{"treekey 40 checked 0", "sel Three action 2"}));
    d.Press(VK_SPACE);
    EXPECT_EQ(Log().Take(), (Strings{"treekey 32 checked 0"}));
    EXPECT_TRUE(d.Checked(IDC_TREE, u"Beta/Three"));
    d.Press(VK_SPACE);
    EXPECT_FALSE(d.Checked(IDC_TREE, u"Beta/Three"));
    // Up from the first child reaches its category; single expand closed Alpha.
    d.Press(VK_UP);
    EXPECT_EQ(d.SelectedTreeItem(IDC_TREE), u"Beta");
    d.Press(VK_UP);
    EXPECT_EQ(d.SelectedTreeItem(IDC_TREE), u"Alpha");
    Close(d);
}

LRESULT Send(HWND h, UINT m, WPARAM wp = 0, LPARAM lp = 0) { return SendMessageW(h, m, wp, lp); }

TEST_F(Framework, ListViewKeepsRowsColumnsMarksAndRectangles) {
    Start();
    Driver d = Window();
    HWND status = d.Item(IDC_STATUS);
    HWND params = d.Item(IDC_PARAMS);
    // Header: one item per column, even when it is not shown.
    EXPECT_EQ(Send(reinterpret_cast<HWND>(Send(status, LVM_GETHEADER)), HDM_GETITEMCOUNT), 3);
    EXPECT_EQ(Send(params, LVM_GETEXTENDEDLISTVIEWSTYLE), static_cast<LRESULT>(LVS_EX_FULLROWSELECT));
    // Rows and fitting: six lines in a list that shows three.
    for (int i = 0; i < 6; ++i) {
        std::u16string time = u"t" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        LVITEMW it{};
        it.mask = LVIF_TEXT;
        it.iItem = i;
        it.pszText = time.data();
        EXPECT_EQ(Send(status, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it)), i);
        std::u16string msg = u"line" + std::u16string(static_cast<size_t>(i), u'+');
        it.iSubItem = 2;
        it.pszText = msg.data();
        Send(status, LVM_SETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&it));
    }
    Send(status, LVM_SETCOLUMNWIDTH, 2, MAKELPARAM(LVSCW_AUTOSIZE, 0));
    EXPECT_EQ(Send(status, LVM_GETCOLUMNWIDTH, 2), 9 * 8 + 8);  // "line+++++"
    EXPECT_EQ(Send(status, LVM_GETCOUNTPERPAGE), 3);
    Send(status, LVM_ENSUREVISIBLE, 5, FALSE);
    EXPECT_EQ(Send(status, LVM_GETTOPINDEX), 3);
    Send(status, LVM_DELETEITEM, 0);
    EXPECT_EQ(d.Rows(IDC_STATUS), 5);
    EXPECT_EQ(d.Cell(IDC_STATUS, 0, 2), u"line+");
    EXPECT_EQ(Send(status, LVM_GETTOPINDEX), 2);
    // Sub-item rectangles below the header row: column 0's bounds are the whole row.
    struct RectCase {
        int row, col, kind;
        RECT want;
    } rects[] = {
        {1, 1, LVIR_BOUNDS, {80, 32, 200, 48}},
        {1, 0, LVIR_BOUNDS, {0, 32, 200, 48}},
        {1, 0, LVIR_LABEL, {0, 32, 80, 48}},
        {0, 1, LVIR_LABEL, {80, 16, 200, 32}},
    };
    for (const auto &c : rects) {
        RECT r{c.kind, c.col, 0, 0};
        ASSERT_TRUE(Send(params, LVM_GETSUBITEMRECT, static_cast<WPARAM>(c.row), reinterpret_cast<LPARAM>(&r)));
        EXPECT_EQ(std::vector<LONG>({r.left, r.top, r.right, r.bottom}),
                  std::vector<LONG>({c.want.left, c.want.top, c.want.right, c.want.bottom}))
            << c.row << "," << c.col;
    }
    RECT bad{LVIR_BOUNDS, 1, 0, 0};
    EXPECT_FALSE(Send(params, LVM_GETSUBITEMRECT, 2, reinterpret_cast<LPARAM>(&bad)));
    // A click sets the selection mark; a click below the last row opens nothing.
    d.ClickCell(IDC_PARAMS, 1, 0);
    EXPECT_EQ(Send(params, LVM_GETSELECTIONMARK), 1);
    EXPECT_EQ(Send(params, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
    d.Focus(IDC_TREE);
    Log().Take();
    d.ClickAt(IDC_PARAMS, POINT{20, 16 * 4 + 4});
    EXPECT_EQ(Log().Take(), (Strings{"reflect click -1 0", "dialog click -1 0"}));
    EXPECT_EQ(CCellEdit::Alive(), 0);
    // Item data stays with its row.
    LVITEMW data{};
    data.mask = LVIF_PARAM;
    data.iItem = 1;
    data.lParam = 0x1234;
    Send(params, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&data));
    data.lParam = 0;
    Send(params, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&data));
    EXPECT_EQ(data.lParam, 0x1234);
    Close(d);
}

TEST_F(Framework, InPlaceEditorCommitsOnEnterOrFocusLossAndDeletesItself) {
    Start();
    Driver d = Window();
    ASSERT_TRUE(d.ClickCell(IDC_PARAMS, 0, 0));
    // The editor has the focus, knows its run-time class and sits on the value.
    CWnd *editor = CWnd::FromHandle(d.FocusWindow());
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->IsKindOf(RUNTIME_CLASS(CCellEdit)));
    EXPECT_TRUE(editor->IsKindOf(RUNTIME_CLASS(CEdit)));
    EXPECT_STREQ(editor->GetRuntimeClass()->m_lpszClassName, "CCellEdit");
    Log().Take();
    // Enter commits: the dialog gets the end-of-edit record, the editor goes.
    d.Type(u"56");
    d.Press(VK_RETURN);
    EXPECT_EQ(Log().Take(), (Strings{"endedit 0 1 mask 5 id 4 '123456' len 6", "editor deleted"}));
    EXPECT_EQ(d.Cell(IDC_PARAMS, 0, 1), u"123456");
    EXPECT_EQ(CCellEdit::Alive(), 0);
    EXPECT_EQ(d.FocusWindow(), d.Item(IDC_PARAMS));
    // A click elsewhere in the list commits and opens the next editor.
    d.ClickCell(IDC_PARAMS, 1, 1);
    Log().Take();
    d.Type(u"x");
    d.ClickCell(IDC_PARAMS, 0, 1);
    Strings log = Log().Take();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "endedit 1 1 mask 5 id 4 'modemx' len 6");
    EXPECT_EQ(d.Cell(IDC_PARAMS, 1, 1), u"modemx");
    EXPECT_EQ(CCellEdit::Alive(), 1);
    // Scrolling the list commits too.
    d.Type(u"8");
    ASSERT_TRUE(d.Scroll(IDC_PARAMS, SB_LINEDOWN));
    EXPECT_EQ(Log().Take(), (Strings{"endedit 0 1 mask 5 id 4 '1234568' len 7", "editor deleted"}));
    SendMessageW(d.Item(IDC_PARAMS), LVM_SETITEMTEXTW, 0, [] {
        static LVITEMW it{};
        it.iSubItem = 1;
        it.pszText = const_cast<LPWSTR>(u"123456");
        return reinterpret_cast<LPARAM>(&it);
    }());
    d.ClickCell(IDC_PARAMS, 0, 1);
    Log().Take();
    // Escape after typing: nothing sent, the value stays, the dialog stays.
    d.Type(u"9");
    d.Press(VK_ESCAPE);
    EXPECT_EQ(Log().Take(), (Strings{"editor deleted"}));
    EXPECT_EQ(d.Cell(IDC_PARAMS, 0, 1), u"123456");
    // Enter without typing: nothing sent.
    d.ClickCell(IDC_PARAMS, 0, 1);
    Log().Take();
    d.Press(VK_RETURN);
    EXPECT_EQ(Log().Take(), (Strings{"editor deleted"}));
    // A nonzero answer keeps the editor open with the focus.
    CDemoDlg::endEditAnswer = 1;
    d.ClickCell(IDC_PARAMS, 0, 1);
    HWND open = d.FocusWindow();
    d.Type(u"7");
    d.Press(VK_RETURN);
    EXPECT_EQ(Log().Take(), (Strings{"reflect click 0 1", "dialog click 0 1", "editor deleted",
                                     "endedit 0 1 mask 5 id 4 '1234567' len 7"}));
    EXPECT_EQ(d.FocusWindow(), open);
    EXPECT_EQ(CCellEdit::Alive(), 1);
    CDemoDlg::endEditAnswer = 0;
    d.Focus(IDC_TREE);
    EXPECT_EQ(Log().Take(), (Strings{"endedit 0 1 mask 5 id 4 '1234567' len 7", "editor deleted"}));
    EXPECT_EQ(CCellEdit::Alive(), 0);
    Close(d);
}

TEST_F(Framework, EditStylesLimitAndHideWhatTheyShould) {
    CCellList::info.password = true;
    CCellList::info.digitsOnly = true;
    CCellList::info.textLimit = 3;
    Start();
    Driver d = Window();
    // The PIN field: digits only, four at most, shown as stars.
    d.Focus(IDC_PIN);
    d.Type(u"12a345");
    EXPECT_EQ(d.Text(IDC_PIN), u"1234");
    EXPECT_NE(d.Render().find("[****"), std::string::npos);
    // The editor takes its styles and limit from the cell's description.
    d.ClickCell(IDC_PARAMS, 1, 1);
    HWND editor = d.FocusWindow();
    DWORD style = static_cast<DWORD>(GetWindowLongW(editor, GWL_STYLE));
    EXPECT_EQ(style & (ES_PASSWORD | ES_NUMBER), ES_PASSWORD | ES_NUMBER);
    EXPECT_EQ(SendMessageW(editor, EM_GETLIMITTEXT, 0, 0), 3);
    d.Press(VK_ESCAPE);
    // A read-only cell opens no editor.
    CCellList::info.readOnly = true;
    d.ClickCell(IDC_PARAMS, 1, 1);
    EXPECT_EQ(CCellEdit::Alive(), 0);
    EXPECT_EQ(d.FocusWindow(), d.Item(IDC_PARAMS));
    // A check box changes on a click.
    d.Click(IDC_CHECK);
    EXPECT_EQ(SendMessageW(d.Item(IDC_CHECK), BM_GETCHECK, 0, 0), BST_CHECKED);
    Close(d);
}

TEST_F(Framework, WindowTimersRunOnThePlatformClock) {
    CDemoDlg::timer = true;
    Start();
    Driver d = Window();
    DWORD start = GetTickCount();
    Sleep(3500);  // virtual time
    Strings log = Log().Take();
    ASSERT_EQ(log.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(log[i].rfind("timer 5120 at ", 0), 0u) << log[i];
    DWORD first = static_cast<DWORD>(std::stoul(log[0].substr(14)));
    DWORD third = static_cast<DWORD>(std::stoul(log[2].substr(14)));
    EXPECT_EQ(third - first, 2000u);
    EXPECT_LE(first - start, 1000u);
    Close(d);
}

TEST_F(Framework, MessageBoxesAreCaptionedWithTheApplicationTitle) {
    std::vector<std::u16string> captions;
    ce::system::SetMessageBoxResponder([&](HWND, std::u16string_view, std::u16string_view caption, UINT) {
        captions.emplace_back(caption);
        return IDCANCEL;
    });
    ce::system::ClearMessageBoxes();
    struct Case {
        const char16_t *name;
        std::u16string caption;
    } cases[] = {{u"Demo App", u"Demo App"}, {nullptr, u"FwDemo"}};
    for (const Case &c : cases) {
        Start(c.name);
        Driver d = Window();
        d.Click(IDC_EXECUTE);
        EXPECT_EQ(Log().Take(), (Strings{"execute", "answer 2"}));
        EXPECT_TRUE(d.Enabled(IDC_CANCEL));
        EXPECT_EQ(d.Cell(IDC_STATUS, 0, 1), u"**");
        EXPECT_EQ(d.Cell(IDC_STATUS, 0, 2), u"Ticked:");
        auto boxes = ce::system::MessageBoxes();
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().caption, c.caption);
        EXPECT_EQ(boxes.back().text, u"Run the tests?");
        EXPECT_EQ(boxes.back().owner, d.Top());
        Close(d);
    }
}

TEST_F(Framework, RenderingShowsListsTreesEditorsAndTheCaptionOk) {
    Start();
    Driver d = Window();
    HWND status = d.Item(IDC_STATUS);
    const char16_t *lines[] = {u"Initializing", u"Ready"};
    for (int i = 0; i < 2; ++i) {
        LVITEMW it{};
        it.mask = LVIF_TEXT;
        it.iItem = i;
        it.pszText = const_cast<LPWSTR>(u"12:00:00.000");
        Send(status, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it));
        it.iSubItem = 1;
        it.pszText = const_cast<LPWSTR>(i ? u"**" : u"");
        Send(status, LVM_SETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&it));
        it.iSubItem = 2;
        it.pszText = const_cast<LPWSTR>(lines[i]);
        Send(status, LVM_SETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&it));
    }
    d.TickTreeItem(IDC_TREE, u"Alpha");
    d.ClickTreeItem(IDC_TREE, u"Alpha");
    d.Focus(IDC_PIN);
    d.Type(u"12");
    d.ClickCell(IDC_PARAMS, 1, 1);
    d.Type(u"!");
    const char *golden =
        "+- Demo -----------------------------[OK]+\n"
        "|+------------++------------------------+|\n"
        "|>-[x] Alpha  ||   Initializing         ||\n"
        "||   [x] One  ||** Ready                ||\n"
        "||   [x] Two  ||                        ||\n"
        "||+[ ] Beta   |+------------------------+|\n"
        "||            |+------------------------+|\n"
        "||            ||Parameter Value         ||\n"
        "|+------------+|Pin       1234          ||\n"
        "|[**          ]>Name     *[modem!       ||\n"
        "|PIN 1:        +------------------------+|\n"
        "|[ ] Compare                             |\n"
        "|                [ Execute ]   ( Cancel )|\n"
        "|                                        |\n"
        "|                                        |\n"
        "+----------------------------------------+\n";
    EXPECT_EQ(d.Render(), golden) << d.Render();
    d.Press(VK_ESCAPE);
    Close(d);
}

TEST_F(Framework, StringsFormatAndFilesReadWhole) {
    CString s;
    s.Format(u"%s: %04d %4d %d %I64d", u"Return", 7, 12, -3, static_cast<long long>(1) << 40);
    EXPECT_EQ(s, CString(u"Return: 0007   12 -3 1099511627776"));
    EXPECT_EQ(s.Left(6), CString(u"Return"));
    EXPECT_EQ(s.Mid(8, 4), CString(u"0007"));
    EXPECT_EQ(s.Find(u'7'), 11);
    EXPECT_EQ(s.Find(u"12"), 15);
    CString t(u"  ab ");
    EXPECT_EQ(t.Trim(), CString(u"ab"));
    LPWSTR buf = t.GetBuffer(10);
    buf[0] = u'x';
    buf[1] = 0;
    t.ReleaseBuffer();
    EXPECT_EQ(t, CString(u"x"));
    // A long text is formatted whole.
    CString longText;
    longText.Format(u"%s", std::u16string(5000, u'a').c_str());
    EXPECT_EQ(longText.GetLength(), 5000);

    std::string bytes(70000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    {
        CFile out;
        ASSERT_TRUE(out.Open(u"\\prl.bin", CFile::modeCreate | CFile::modeWrite));
        ASSERT_TRUE(out.Write(bytes.data(), static_cast<UINT>(bytes.size())));
    }
    CFile in;
    CFileException err;
    EXPECT_FALSE(in.Open(u"\\missing.bin", CFile::modeRead, &err));
    EXPECT_EQ(err.m_lOsError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(in.Open(u"\\prl.bin", CFile::modeRead));
    ASSERT_EQ(in.GetLength(), bytes.size());
    std::string back(bytes.size(), '\0');
    EXPECT_EQ(in.Read(back.data(), static_cast<UINT>(back.size())), bytes.size());
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(in.Read(back.data(), 1), 0u);
}

}  // namespace

namespace {

TEST_F(Framework, RelayoutMovesOnlyTheControlsTheTemplateNames) {
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 240);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 320);
    ce::ui::SetScreenSize(320, 240);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 320);
    ce::ui::SetScreenSize(240, 320);

    ce::ui::DialogTemplate landscape;
    landscape.cx = 210;
    landscape.cy = 129;
    landscape.items = {{u"STATIC", u"", IDC_LABEL, 100, 4, 40, 8, WS_VISIBLE}, {u"STATIC", u"", 200, 0, 0, 8, 8, 0}};
    ce::ui::RegisterDialogTemplate(nullptr, 103, landscape);
    HWND dlg = ce::ui::CreateDialogFromTemplate(nullptr, DemoTemplate(), nullptr, nullptr, 0);
    ASSERT_NE(dlg, nullptr);
    RECT pinBefore{}, pinAfter{}, label{};
    GetWindowRect(GetDlgItem(dlg, IDC_PIN), &pinBefore);
    EXPECT_TRUE(ce::ui::RelayoutDialog(nullptr, dlg, 103));
    GetWindowRect(GetDlgItem(dlg, IDC_PIN), &pinAfter);
    GetWindowRect(GetDlgItem(dlg, IDC_LABEL), &label);
    EXPECT_EQ(std::vector<LONG>({label.left, label.top, label.right, label.bottom}),
              std::vector<LONG>({200, 8, 280, 24}));
    EXPECT_EQ(pinAfter.left, pinBefore.left);
    EXPECT_EQ(pinAfter.top, pinBefore.top);
    EXPECT_EQ(GetDlgItem(dlg, 200), nullptr);
    EXPECT_FALSE(ce::ui::RelayoutDialog(nullptr, dlg, 999));
    DestroyWindow(dlg);
}

}  // namespace

// The rendering for a person at a terminal: the focus mark of framed
// controls, whole button faces, wrapped static texts, dialogs laid out for
// the terminal's room, and the live view's screen (scrolling marks, the
// selected row whole, event lines, the key hint fitted to the width).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ce/commctrl.h"
#include "ce/liveview.h"
#include "ce/ui.h"
#include "device_fixture.h"
#include "windows.h"

namespace {

using ce::testing::DeviceTest;

BOOL CALLBACK Proc(HWND h, UINT m, WPARAM, LPARAM) {
    if (m == WM_INITDIALOG) return TRUE;
    if (m == WM_CLOSE) DestroyWindow(h);
    return FALSE;
}

// A tree and a list view side by side, a static two lines tall,
// a wide and a narrow button.
ce::ui::DialogTemplate Bench() {
    ce::ui::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
    t.exStyle = WS_EX_CAPTIONOKBTN;
    t.cx = 120;  // 30 columns
    t.cy = 80;   // 10 rows
    t.caption = u"Bench";
    t.items = {
        // The list view comes first: the tree's frame, drawn after it, takes the cell before it.
        {WC_LISTVIEWW, u"", 2, 47, 0, 73, 40, LVS_REPORT | LVS_NOCOLUMNHEADER | WS_BORDER | WS_TABSTOP | WS_VISIBLE},
        {WC_TREEVIEWW, u"", 1, 0, 0, 48, 40, TVS_CHECKBOXES | WS_BORDER | WS_TABSTOP | WS_VISIBLE},
        {u"STATIC", u"The card asks for its PIN first", 3, 0, 40, 64, 16, SS_LEFT | WS_VISIBLE},
        {u"BUTTON", u"Execute", 4, 0, 64, 88, 8, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE},
        {u"BUTTON", u"Cancel", 5, 92, 64, 28, 8, BS_PUSHBUTTON | WS_DISABLED | WS_VISIBLE},
    };
    return t;
}

class Terminal : public DeviceTest {
protected:
    void TearDown() override {
        if (IsWindow(dlg_)) DestroyWindow(dlg_);
        ce::ui::SetDialogRoom(0, 0);
        DeviceTest::TearDown();
    }
    void Make() {
        dlg_ = ce::ui::CreateDialogFromTemplate(nullptr, Bench(), nullptr, Proc, 0);
        ASSERT_NE(dlg_, nullptr);
        HWND tree = GetDlgItem(dlg_, 1);
        TVINSERTSTRUCTW ins{};
        ins.hInsertAfter = TVI_LAST;
        ins.item.mask = TVIF_TEXT;
        ins.item.pszText = const_cast<LPWSTR>(u"Specific Absorption Rate");
        item_ = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins)));
        HWND list = GetDlgItem(dlg_, 2);
        LVCOLUMNW col{};
        col.mask = LVCF_WIDTH;
        col.cx = 400;
        SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&col));
        LVITEMW it{};
        it.mask = LVIF_TEXT;
        it.pszText = const_cast<LPWSTR>(u"Reference returned a different status code: 1071");
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it));
    }
    HWND dlg_ = nullptr;
    HTREEITEM item_ = nullptr;
};

// The default layout (no room): the list view that has the focus marks its
// frame's corner although the tree's frame is drawn over its left column;
// the static wraps; Cancel, narrower than "( Cancel )", is drawn whole
// inside the frame.
TEST_F(Terminal, FocusMarkOnFramedControlsWholeButtonsAndWrappedStatics) {
    Make();
    SetFocus(GetDlgItem(dlg_, 2));
    EXPECT_EQ(ce::ui::RenderWindow(dlg_),
              "+- Bench ------------------[OK]+\n"
              "|+----------+*----------------+|\n"
              "|| [ ] Speci||Reference retur ||\n"
              "||          ||                ||\n"
              "||          ||                ||\n"
              "|+----------++----------------+|\n"
              "|The card asks                 |\n"
              "|for its PIN                   |\n"
              "|                              |\n"
              "|     [ Execute ]      (Cancel)|\n"
              "|                              |\n"
              "+------------------------------+\n");
}

// Faces of push buttons by the cells they have: inner spaces go first, the
// brackets and the label never.
TEST_F(Terminal, ButtonFacesByWidth) {
    struct Case {
        const char16_t *label;
        DWORD style;
        short cx;  // dialog units, 4 a cell
        const char *line;
    } const cases[] = {
        {u"Close", BS_PUSHBUTTON, 40, "|[ Close ] "},
        {u"Close", BS_PUSHBUTTON, 28, "|[Close]   "},
        {u"Close", BS_PUSHBUTTON | WS_DISABLED, 28, "|(Close)   "},
        {u"OK", BS_DEFPUSHBUTTON, 8, "|[<OK>]    "},
        {u"Cancel", BS_PUSHBUTTON, 12, "|[Cancel]  "},
    };
    for (const Case &c : cases) {
        ce::ui::DialogTemplate t;
        t.style = WS_POPUP;
        t.cx = 40;
        t.cy = 8;
        t.items = {{u"BUTTON", c.label, 1, 0, 0, c.cx, 8, c.style | WS_VISIBLE}};
        HWND d = ce::ui::CreateDialogFromTemplate(nullptr, t, nullptr, Proc, 0);
        ASSERT_NE(d, nullptr);
        SetFocus(nullptr);
        const std::string r = ce::ui::RenderWindow(d);
        const size_t nl = r.find('\n');
        EXPECT_EQ(r.substr(nl + 1, 11), c.line) << r;
        DestroyWindow(d);
    }
}

// A room larger than the dialog scales its units up (whole cells, keeping
// what touches touching); a smaller one leaves it as it is.
TEST_F(Terminal, DialogsFillTheRoomNeverLess) {
    Make();
    const std::string plain = ce::ui::RenderWindow(dlg_);
    DestroyWindow(dlg_);
    ce::ui::SetDialogRoom(20, 6);
    Make();
    EXPECT_EQ(ce::ui::RenderWindow(dlg_), plain);
    DestroyWindow(dlg_);

    ce::ui::SetDialogRoom(62, 22);
    Make();
    SetFocus(GetDlgItem(dlg_, 4));
    const std::string big = ce::ui::RenderWindow(dlg_);
    EXPECT_EQ(big,
              "+- Bench ------------------------------------------------[OK]+\n"
              "|+----------------------++----------------------------------+|\n"
              "|| [ ] Specific Absorpti||Reference returned a different st ||\n"
              "||                      ||                                  ||\n"
              "||                      ||                                  ||\n"
              "||                      ||                                  ||\n"
              "||                      ||                                  ||\n"
              "||                      ||                                  ||\n"
              "||                      ||                                  ||\n"
              "||                      ||                                  ||\n"
              "|+----------------------++----------------------------------+|\n"
              "|The card asks for its PIN first                             |\n"
              "|                                                            |\n"
              "|                                                            |\n"
              "|                                                            |\n"
              "|                                                            |\n"
              "|                                                            |\n"
              "|               *[ Execute ]                     ( Cancel )  |\n"
              "|                                                            |\n"
              "|                                                            |\n"
              "|                                                            |\n"
              "+------------------------------------------------------------+\n");
    // The template's relayout keeps the scale.
    RECT before, after;
    GetWindowRect(GetDlgItem(dlg_, 5), &before);
    ce::ui::DialogTemplate t = Bench();
    ce::ui::RegisterDialogTemplate(GetModuleHandleW(nullptr), 77, t);
    ASSERT_TRUE(ce::ui::RelayoutDialog(GetModuleHandleW(nullptr), dlg_, 77));
    GetWindowRect(GetDlgItem(dlg_, 5), &after);
    EXPECT_EQ(std::vector<LONG>({before.left, before.top, before.right, before.bottom}),
              std::vector<LONG>({after.left, after.top, after.right, after.bottom}));
}

// A room lower than the dialog presses its rows together when every control
// keeps rows of its own (the rows of their edges stay apart and in order), a
// static text all its lines and a list three rows; else the dialog stays as
// it is.
TEST_F(Terminal, TallDialogsArePressedIntoTheRoomWhenTheirControlsKeepTheirRows) {
    // A list, a progress bar and a button, each two rows or more: 14 rows.
    ce::ui::DialogTemplate steps;
    steps.style = WS_POPUP | WS_CAPTION;
    steps.cx = 120;
    steps.cy = 112;
    steps.caption = u"Steps";
    steps.items = {{u"LISTBOX", u"", 1, 0, 0, 120, 80, WS_BORDER | WS_VISIBLE},
                   {u"msctls_progress32", u"", 2, 0, 80, 120, 14, WS_BORDER | WS_VISIBLE},
                   {u"BUTTON", u"Close", 3, 40, 96, 40, 14, BS_PUSHBUTTON | WS_VISIBLE}};
    auto render = [&](int rows) {
        ce::ui::SetDialogRoom(32, rows);
        HWND d = ce::ui::CreateDialogFromTemplate(nullptr, steps, nullptr, Proc, 0);
        for (const char16_t *line : {u"Checking modem mode ...", u"Downloading firmware ..."})
            SendDlgItemMessageW(d, 1, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
        SendDlgItemMessageW(d, 2, PBM_SETPOS, 50, 0);
        const std::string r = ce::ui::RenderWindow(d);
        DestroyWindow(d);
        return r;
    };
    const std::string plain = render(0);
    EXPECT_EQ(render(12), "+- Steps ----------------------+\n"
                          "|+----------------------------+|\n"
                          "||Checking modem mode ...     ||\n"
                          "||Downloading firmware ...    ||\n"
                          "||                            ||\n"
                          "||                            ||\n"
                          "||                            ||\n"
                          "|+----------------------------+|\n"
                          "|[##############..............]|\n"
                          "|          [ Close ]           |\n"
                          "|                              |\n"
                          "+------------------------------+\n");
    EXPECT_EQ(render(6), plain) << "the list would keep no line of its own";

    // The static's two lines would become one.
    Make();
    const std::string bench = ce::ui::RenderWindow(dlg_);
    DestroyWindow(dlg_);
    ce::ui::SetDialogRoom(32, 9);
    Make();
    EXPECT_EQ(ce::ui::RenderWindow(dlg_), bench);
}

// The live view's screen on a terminal too small for the dialog: scrolled to
// the focused control with marks for what is cut, the selected row whole,
// the event line and the key hint, all within the terminal.
TEST_F(Terminal, LiveScreenScrollsToTheFocusAndKeepsTextsWhole) {
    Make();
    ShowWindow(dlg_, SW_SHOW);
    SendDlgItemMessageW(dlg_, 1, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item_));
    SetFocus(GetDlgItem(dlg_, 1));
    auto screen = ce::ui::LiveView::Screen(32, 9, "USB bus: module 9x15: released");
    EXPECT_EQ(screen, (std::vector<std::string>{
                          "+- Bench ------------------[OK]+",
                          "|*----------++----------------+|",
                          "|> [ ] Speci||Reference retur ||",
                          "||          ||                ||",
                          "||          ||                ||",
                          "---- v 7 lines below ----",
                          "USB bus: module 9x15: released",
                          "> [ ] Specific Absorption Rate",
                          "PgUp/PgDn  F10: caption OK",
                      }));
    SetFocus(GetDlgItem(dlg_, 4));
    screen = ce::ui::LiveView::Screen(32, 8);
    EXPECT_EQ(screen, (std::vector<std::string>{
                          "---- ^ 5 lines above ----",
                          "|+----------++----------------+|",
                          "|The card asks                 |",
                          "|for its PIN                   |",
                          "|                              |",
                          "|    *[ Execute ]      (Cancel)|",
                          "---- v 2 lines below ----",
                          "PgUp/PgDn  F10: caption OK",
                      }));
}

TEST(KeyHint, FittedToTheWidthKeepingF10) {
    struct Case {
        int cols;
        bool captionOk;
        const char *hint;
    } const cases[] = {
        {120, true, "Tab: next control  arrows: move  Space: press/tick/edit cell  Enter/Esc: dialog keys  F10: caption OK"},
        {80, true, "Tab: next control  arrows: move  Space: press  Enter/Esc  F10: caption OK"},
        {80, false, "Tab: next control  arrows: move  Space: press/tick/edit cell  Enter/Esc"},
        {40, true, "Tab: next  arrows: move  F10: caption OK"},
        {12, true, "F10: captio>"},
    };
    for (const Case &c : cases) EXPECT_EQ(ce::ui::LiveView::KeyHint(c.cols, c.captionOk), c.hint) << c.cols;
}

}  // namespace

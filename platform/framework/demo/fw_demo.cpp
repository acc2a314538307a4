// The demo program of the framework's tests (fw_demo.h).
#include "fw_demo.h"

#include <atomic>
#include <string>

namespace fwdemo {

namespace {
// Runs one modal dialog whose handlers append what happens to a shared event list, so that a test
// can check the order. CDemoApp::InitInstance shows the dialog, and the base OnInitDialog binds
// the controls before the lists and tree are filled. A click in the parameter list creates an
// editor over the cell. On losing focus, a changed editor sends its text to the dialog, where a
// zero answer stores it and a non-zero answer keeps the editor open. An editor that may close
// destroys its window and deletes itself. RegisterDemo has to run before the dialog is created.
std::atomic<int> g_alive{0};

// Works per UTF-16 unit, so a character outside the basic plane becomes two question marks.
std::string Narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}
}  // namespace

Events &Log() {
    static Events e;
    return e;
}

// ---- the in-place editor ----
IMPLEMENT_DYNAMIC(CCellEdit, CEdit)

CCellEdit::CCellEdit(int item, int subItem) : m_item(item), m_subItem(subItem) { ++g_alive; }
CCellEdit::~CCellEdit() { --g_alive; }
// Constructor and destructor keep this count, so it shows whether closed editors really were
// deleted.
int CCellEdit::Alive() { return g_alive.load(); }

BEGIN_MESSAGE_MAP(CCellEdit, CEdit)
ON_WM_CHAR()
ON_WM_KILLFOCUS()
ON_WM_NCDESTROY()
ON_CONTROL_REFLECT(EN_CHANGE, &CCellEdit::OnChanged)
END_MESSAGE_MAP()

BOOL CCellEdit::PreTranslateMessage(MSG *msg) {
    // The modal loop offers a message to the innermost object first. Dispatching these keys here
    // keeps the dialog's IsDialogMessage from taking Enter as OK or Escape as Cancel, and lets the
    // resulting character reach OnChar.
    if (msg->message == WM_KEYDOWN &&
        (msg->wParam == VK_RETURN || msg->wParam == VK_DELETE || msg->wParam == VK_ESCAPE || GetKeyState(VK_CONTROL))) {
        ::TranslateMessage(msg);
        ::DispatchMessageW(msg);
        return TRUE;
    }
    return CEdit::PreTranslateMessage(msg);
}

void CCellEdit::OnChar(UINT ch, UINT rep, UINT flags) {
    if (ch == 13) {
        // Moving the focus runs OnKillFocus at once, which may close the window and delete this
        // object. No member may be touched afterwards.
        GetParent()->SetFocus();
        return;
    }
    if (ch == 27) {
        // Must be set before the focus moves, because OnKillFocus reads it to drop the text.
        m_escaped = true;
        GetParent()->SetFocus();
        return;
    }
    CEdit::OnChar(ch, rep, flags);
}

// Also runs when the program itself sets the text, which is why EditSubItem clears the flag after
// filling the editor.
void CCellEdit::OnChanged() { m_modified = true; }

void CCellEdit::OnKillFocus(CWnd *newWnd) {
    // An escaped or untouched editor closes without telling the dialog.
    if (!m_escaped && m_modified) {
        CString text;
        GetWindowText(text);
        HWND list = GetParentHwnd();
        NMLVDISPINFOW d{};
        d.hdr.hwndFrom = list;
        // Carries the editor's id, not the list's. The dialog still finds its entry for the list,
        // because CWnd::OnNotify takes the id from hwndFrom.
        d.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID());
        d.hdr.code = LVN_ENDLABELEDITW;
        d.item.mask = LVIF_TEXT | LVIF_PARAM;
        d.item.iItem = m_item;
        d.item.iSubItem = m_subItem;
        // Points into a local string. That is enough because SendMessage returns only after the
        // dialog has handled the text.
        d.item.pszText = const_cast<LPWSTR>(text.GetString());
        d.item.cchTextMax = text.GetLength();
        LRESULT answer = ::SendMessageW(::GetParent(list), WM_NOTIFY, static_cast<WPARAM>(::GetDlgCtrlID(list)),
                                        reinterpret_cast<LPARAM>(&d));
        // Non-zero means refused: the editor takes the focus back and stays open with its text.
        if (answer) {
            SetFocus();
            return;
        }
    }
    CEdit::OnKillFocus(newWnd);
    // Closes the window; the object is gone when this returns.
    SendMessage(WM_CLOSE);
}

// The base handler must run first: it unbinds the object and clears m_hWnd, so the destructor
// finds no window. Nothing may follow the delete.
void CCellEdit::OnNcDestroy() {
    CEdit::OnNcDestroy();
    Log().Add("editor deleted");
    delete this;
}

// ---- the cell list ----
BEGIN_MESSAGE_MAP(CCellList, CListCtrl)
ON_NOTIFY_REFLECT_EX(NM_CLICK, &CCellList::OnClickReflect)
ON_WM_VSCROLL()
END_MESSAGE_MAP()

void CCellList::OnVScroll(UINT code, UINT pos, CWnd *bar) {
    // Scrolling ends an open editor first.
    if (CWnd::GetFocus() != this) SetFocus();
    CListCtrl::OnVScroll(code, pos, bar);
}

// Returning FALSE lets the click go on to CDemoDlg::OnParamsClick, which opens a second editor.
// That one takes the focus, so the first, still unmodified, closes without a report.
BOOL CCellList::OnClickReflect(NMHDR *hdr, LRESULT *) {
    auto *click = reinterpret_cast<NMITEMACTIVATE *>(hdr);
    Log().Add("reflect click " + std::to_string(click->iItem) + " " + std::to_string(click->iSubItem));
    EditSubItem(click->iItem, click->iSubItem);
    return passClickOn ? FALSE : TRUE;
}

BOOL CCellList::EditSubItem(int row, int col) {
    // A click outside the rows comes with row -1.
    if (row < 0 || info.readOnly) return FALSE;
    CRect r;
    if (!GetSubItemRect(row, col, LVIR_BOUNDS, r)) return FALSE;
    // The bounds of column 0 cover the whole row, so the right edge is cut to the column's own
    // width.
    if (col == 0) r.right = GetColumnWidth(0);
    // Once created, the editor owns itself and is freed in OnNcDestroy.
    auto *editor = new CCellEdit(row, col);
    DWORD style = WS_CHILD | WS_BORDER | ES_AUTOHSCROLL;
    if (info.password) style |= ES_PASSWORD;
    if (info.digitsOnly) style |= ES_NUMBER;
    if (!editor->Create(style, r, this, IDC_EDITOR)) {
        delete editor;
        return FALSE;
    }
    editor->SetLimitText(info.textLimit);
    CString text = GetItemText(row, col);
    editor->SetWindowText(text);
    editor->SetSel(text.GetLength(), text.GetLength());
    editor->ShowWindow(SW_SHOW);
    editor->SetFocus();
    // Has to come after SetWindowText, whose change notice would otherwise make an untouched cell
    // count as edited.
    editor->m_modified = false;
    return TRUE;
}

// ---- the dialog ----
BEGIN_MESSAGE_MAP(CDemoDlg, CDialog)
ON_WM_TIMER()
ON_WM_DESTROY()
ON_MESSAGE(WM_DEMO_DONE, &CDemoDlg::OnDone)
ON_BN_CLICKED(IDC_EXECUTE, &CDemoDlg::OnExecute)
ON_BN_CLICKED(IDC_CANCEL, &CDemoDlg::OnCancelButton)
ON_NOTIFY(NM_CLICK, IDC_PARAMS, &CDemoDlg::OnParamsClick)
ON_NOTIFY(LVN_ENDLABELEDITW, IDC_PARAMS, &CDemoDlg::OnEndEdit)
ON_NOTIFY(NM_CLICK, IDC_TREE, &CDemoDlg::OnTreeClick)
ON_NOTIFY(TVN_KEYDOWN, IDC_TREE, &CDemoDlg::OnTreeKey)
ON_NOTIFY(TVN_SELCHANGEDW, IDC_TREE, &CDemoDlg::OnTreeSel)
END_MESSAGE_MAP()

void CDemoDlg::DoDataExchange(CDataExchange *dx) {
    // Runs at every UpdateData, but DDX_Control skips a control that is already bound.
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_EXECUTE, m_execute);
    DDX_Control(dx, IDC_STATUS, m_status);
    DDX_Control(dx, IDC_TREE, m_tree);
    DDX_Control(dx, IDC_PARAMS, m_params);
    DDX_Control(dx, IDC_CANCEL, m_cancel);
    DDX_Control(dx, IDC_PIN, m_pin);
    DDX_Control(dx, IDC_LABEL, m_label);
}

BOOL CDemoDlg::OnInitDialog() {
    // Binds the control members through DoDataExchange; the calls below would have no window
    // without it.
    CDialog::OnInitDialog();
    m_icon = AfxGetApp()->LoadIcon(128);
    SetIcon(m_icon, TRUE);
    SetIcon(m_icon, FALSE);
    m_status.InsertColumn(0, u"Time", LVCFMT_CENTER, 1);
    m_status.InsertColumn(1, u"Type", LVCFMT_CENTER, 24);
    m_status.InsertColumn(2, u"Message", LVCFMT_LEFT, 160);
    m_params.InsertColumn(0, u"Parameter", LVCFMT_LEFT, 80);
    m_params.InsertColumn(1, u"Value", LVCFMT_LEFT, 120);
    m_params.SetExtendedStyle(LVS_EX_FULLROWSELECT);
    HTREEITEM alpha = m_tree.InsertItem(u"Alpha");
    m_tree.InsertItem(u"One", alpha);
    m_tree.InsertItem(u"Two", alpha);
    HTREEITEM beta = m_tree.InsertItem(u"Beta");
    m_tree.InsertItem(u"Three", beta);
    m_params.InsertItem(0, u"Pin");
    m_params.SetItemText(0, 1, u"1234");
    m_params.InsertItem(1, u"Name");
    m_params.SetItemText(1, 1, u"modem");
    m_pin.SetLimitText(4);
    Log().Add("init");
    // The rest of the method still runs; the modal result is then 7.
    if (endInInit) EndDialog(7);
    if (timer) SetTimer(5120, 1000);
    return TRUE;
}

void CDemoDlg::OnOK() {
    // Logged before the base call, which leaves the dialog open if the data exchange fails.
    Log().Add("ok");
    CDialog::OnOK();
}

void CDemoDlg::OnCancel() {
    Log().Add("cancel");
    CDialog::OnCancel();
}

void CDemoDlg::OnExecute() {
    Log().Add("execute");
    int answer = AfxMessageBox(u"Run the tests?", MB_OKCANCEL | MB_ICONQUESTION);
    Log().Add("answer " + std::to_string(answer));
    // One status line naming the ticked leaves, in tree order.
    CString line(u"Ticked:");
    // Looks at two levels only: the children of the root items. A ticked root item is not named
    // itself.
    for (HTREEITEM cat = m_tree.GetRootItem(); cat; cat = m_tree.GetNextSiblingItem(cat))
        for (HTREEITEM f = m_tree.GetChildItem(cat); f; f = m_tree.GetNextSiblingItem(f))
            if (m_tree.GetCheck(f)) line += u" " + m_tree.GetItemText(f);
    // A line is added whatever the answer was; the second column shows "->" for OK and "**"
    // otherwise.
    int row = m_status.InsertItem(m_status.GetItemCount(), u"");
    m_status.SetItemText(row, 1, answer == IDOK ? u"->" : u"**");
    m_status.SetItemText(row, 2, line);
    m_status.SetColumnWidth(2, LVSCW_AUTOSIZE);
    m_status.EnsureVisible(row, FALSE);
    // The template creates this button disabled, so it can be used only after a first Execute.
    m_cancel.EnableWindow(TRUE);
}

void CDemoDlg::OnCancelButton() { Log().Add("cancel button"); }

void CDemoDlg::OnTimer(UINT_PTR id) {
    ++m_timerTicks;
    Log().Add("timer " + std::to_string(id) + " at " + std::to_string(::GetTickCount()));
    CDialog::OnTimer(id);
}

LRESULT CDemoDlg::OnDone(WPARAM wp, LPARAM) {
    Log().Add("done " + std::to_string(wp));
    return 42;
}

void CDemoDlg::OnParamsClick(NMHDR *hdr, LRESULT *result) {
    auto *click = reinterpret_cast<NMITEMACTIVATE *>(hdr);
    Log().Add("dialog click " + std::to_string(click->iItem) + " " + std::to_string(click->iSubItem));
    // Always column 1, so a click on a parameter's name edits its value.
    m_params.EditSubItem(click->iItem, 1);
    *result = 0;
}

// Zero accepts the text and stores it in the cell. Any other answer leaves the cell alone and
// makes the editor keep the focus.
void CDemoDlg::OnEndEdit(NMHDR *hdr, LRESULT *result) {
    auto *d = reinterpret_cast<NMLVDISPINFOW *>(hdr);
    Log().Add("endedit " + std::to_string(d->item.iItem) + " " + std::to_string(d->item.iSubItem) + " mask " +
              std::to_string(d->item.mask) + " id " + std::to_string(d->hdr.idFrom) + " '" +
              Narrow(d->item.pszText ? d->item.pszText : u"") + "' len " + std::to_string(d->item.cchTextMax));
    *result = endEditAnswer.load();
    if (!*result) m_params.SetItemText(d->item.iItem, d->item.iSubItem, d->item.pszText);
}

void CDemoDlg::OnTreeClick(NMHDR *, LRESULT *result) {
    // The message position is in screen coordinates, while HitTest wants those of the tree.
    CPoint pt(GetCurrentMessage()->pt.x, GetCurrentMessage()->pt.y);
    m_tree.ScreenToClient(&pt);
    UINT flags = 0;
    HTREEITEM item = m_tree.HitTest(pt, &flags);
    // The box has not toggled yet, so this logs the old check. For a category now at 0, the loop
    // below therefore sets the children to 1. Without an item, -1 is logged.
    Log().Add("treeclick " + (item ? Narrow(m_tree.GetItemText(item).Str()) : std::string("-")) + " flags " +
              std::to_string(flags) + " checked " + std::to_string(item ? m_tree.GetCheck(item) : -1));
    // A category's check box sets its children to what it is about to become.
    if (item && flags == TVHT_ONITEMSTATEICON && m_tree.ItemHasChildren(item))
        for (HTREEITEM k = m_tree.GetChildItem(item); k; k = m_tree.GetNextSiblingItem(k))
            m_tree.SetCheck(k, !m_tree.GetCheck(item));
    *result = 0;
}

void CDemoDlg::OnTreeKey(NMHDR *hdr, LRESULT *result) {
    auto *kd = reinterpret_cast<NMTVKEYDOWN *>(hdr);
    HTREEITEM sel = m_tree.GetSelectedItem();
    Log().Add("treekey " + std::to_string(kd->wVKey) + " checked " + std::to_string(sel ? m_tree.GetCheck(sel) : -1));
    *result = 0;
}

void CDemoDlg::OnTreeSel(NMHDR *hdr, LRESULT *result) {
    auto *tv = reinterpret_cast<NMTREEVIEWW *>(hdr);
    Log().Add("sel " + Narrow(m_tree.GetItemText(tv->itemNew.hItem).Str()) + " action " + std::to_string(tv->action));
    *result = 0;
}

void CDemoDlg::OnDestroy() {
    Log().Add("destroy");
    CDialog::OnDestroy();
}

BOOL CDemoApp::InitInstance() {
    INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), 0x7F};
    ::InitCommonControlsEx(&icc);
    SetRegistryKey(u"Local AppWizard-Generated Applications");
    CDemoDlg dlg;
    // The dialog is a local object, so the pointer is valid only during DoModal and is cleared
    // right after. Meanwhile it gives AfxMessageBox an owner.
    m_pMainWnd = &dlg;
    result = dlg.DoModal();
    m_pMainWnd = nullptr;
    Log().Add("modal " + std::to_string(result));
    // FALSE makes AfxWinMain finish through ExitInstance instead of entering Run; the modal loop
    // was the whole program.
    return FALSE;
}

// Positions are in dialog units. The tree takes x 0 to 56 and the lists 56 to 160, the full width;
// Execute (56 + 64 = 120) ends where Cancel begins.
ce::ui::DialogTemplate DemoTemplate() {
    ce::ui::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME;
    t.exStyle = WS_EX_APPWINDOW | WS_EX_CAPTIONOKBTN;
    t.cx = 160;
    t.cy = 112;
    t.caption = u"Demo";
    t.font = u"MS Shell Dlg";
    t.pointSize = 8;
    t.items = {
        {WC_TREEVIEWW, u"", IDC_TREE, 0, 0, 56, 64, TVS_CHECKBOXES | TVS_SINGLEEXPAND | WS_BORDER | WS_TABSTOP | WS_VISIBLE},
        {WC_LISTVIEWW, u"", IDC_STATUS, 56, 0, 104, 40,
         LVS_REPORT | LVS_NOCOLUMNHEADER | LVS_ALIGNLEFT | WS_BORDER | WS_TABSTOP | WS_VISIBLE},
        {WC_LISTVIEWW, u"", IDC_PARAMS, 56, 40, 104, 40,
         LVS_REPORT | LVS_SINGLESEL | LVS_ALIGNLEFT | WS_BORDER | WS_TABSTOP | WS_VISIBLE},
        {u"EDIT", u"", IDC_PIN, 0, 64, 56, 8, ES_PASSWORD | ES_NUMBER | WS_BORDER | WS_TABSTOP | WS_VISIBLE},
        {u"STATIC", u"PIN 1:", IDC_LABEL, 0, 72, 56, 8, SS_LEFT | WS_VISIBLE},
        {u"BUTTON", u"Compare", IDC_CHECK, 0, 80, 56, 8, BS_AUTOCHECKBOX | WS_TABSTOP | WS_VISIBLE},
        {u"BUTTON", u"Execute", IDC_EXECUTE, 56, 88, 64, 8, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE},
        {u"BUTTON", u"Cancel", IDC_CANCEL, 120, 88, 40, 8, BS_PUSHBUTTON | WS_DISABLED | WS_TABSTOP | WS_VISIBLE},
    };
    return t;
}

void RegisterDemo() { ce::ui::RegisterDialogTemplate(u"FwDemo.exe", IDD_DEMO, DemoTemplate()); }

}  // namespace fwdemo

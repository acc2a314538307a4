// ApiExerciser's application and main dialog (exerciserdlg.h).
#include "exerciserdlg.h"

#include "ce/platform.h"
#include "ce/resources.h"
#include "statusctrl.h"
#include "toolboxdebug.h"
#include "ulvoapi.h"

// Runs the test dialog from library load to shutdown. RunApiExerciser registers the resources and
// starts ApiExerciserMain, which loads the library and lets the framework open the dialog. A timer
// then initialises the engine until that succeeds. Execute hands the ticked functions with their
// edited parameters to the engine's worker, and the worker answers with posted messages that are
// handled on the dialog's thread. m_availFunctions holds the current parameter values, while
// m_selection is the batch last started. SetUiState decides which controls are usable in each
// phase.
CExerciserDlg::CExerciserDlg(CWnd *parent) : CDialog(IDD_APIEXERCISER_DIALOG, parent) {
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
}

BEGIN_MESSAGE_MAP(CExerciserDlg, CDialog)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_WM_DESTROY()
ON_WM_TIMER()
ON_MESSAGE(WM_EXECUTION_DONE, &CExerciserDlg::OnExecutionDone)
ON_MESSAGE(WM_STATUS_FLUSH, &CExerciserDlg::OnStatusFlush)
ON_MESSAGE(WM_DEVICE_REMOVED, &CExerciserDlg::OnDeviceRemoved)
ON_BN_CLICKED(IDC_EXECUTE, &CExerciserDlg::OnExecute)
ON_NOTIFY(NM_CLICK, IDC_PARAM_LIST, &CExerciserDlg::OnParamClick)
ON_NOTIFY(LVN_ENDLABELEDITW, IDC_PARAM_LIST, &CExerciserDlg::OnParamEndEdit)
ON_NOTIFY(TVN_SELCHANGEDW, IDC_FUNC_TREE, &CExerciserDlg::OnTreeSelChanged)
ON_NOTIFY(NM_CLICK, IDC_FUNC_TREE, &CExerciserDlg::OnTreeClick)
ON_NOTIFY(TVN_KEYDOWN, IDC_FUNC_TREE, &CExerciserDlg::OnTreeKeyDown)
ON_BN_CLICKED(IDC_CANCEL_RUN, &CExerciserDlg::OnCancelRun)
END_MESSAGE_MAP()

void CExerciserDlg::DoDataExchange(CDataExchange *dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_EXECUTE, m_execute);
    DDX_Control(dx, IDC_STATUS_LIST, m_statusList);
    DDX_Control(dx, IDC_FUNC_TREE, m_funcTree);
    DDX_Control(dx, IDC_PARAM_LIST, m_paramList);
    DDX_Control(dx, IDC_CANCEL_RUN, m_cancel);
}

BOOL CExerciserDlg::PreTranslateMessage(MSG *msg) {
    // The dialog closes only through the caption's OK button: Enter presses a
    // focused push button and is dropped elsewhere, Esc is dropped.
    if (msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE)) {
        const HWND focus = ::GetFocus();
        const bool onButton = focus == m_execute.GetSafeHwnd() || focus == m_cancel.GetSafeHwnd();
        if (msg->wParam == VK_ESCAPE || !onButton) return TRUE;
    }
    return CDialog::PreTranslateMessage(msg);
}

// Esc and WM_CLOSE reach here; neither ends the dialog.
void CExerciserDlg::OnCancel() {}

BOOL CExerciserDlg::OnInitDialog() {
    // The base call runs DoDataExchange, which attaches the control members; they cannot be used
    // before it.
    CDialog::OnInitDialog();
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    TbdConfig config{};
    config.level = TBDOL_INFORMATION;
    config.bAllFunctions = true;
    config.bAllMemory = true;
    config.bInfo = true;
    config.bRead = false;
    config.dwMaxLogSize = 100000;
    config.hRegRoot = HKEY_CURRENT_USER;
    config.bLogOwnVersion = true;
    lstrcpyW(config.szLibraryName, u"ApiExerciser");
    TbdInitializeFromConfig(u"ApiExerciser.txt", u"ApiExerciser", true, &config, nullptr);

    // Comes before the first Add, because status lines are dropped while no status list exists.
    CStatusCtrl::Create(&m_statusList);
    CStatusCtrl::Add(u"Initializing", kStatusInfo);
    SetUiState(0);
    m_paramView.Initialize(&m_paramList);

    m_engine = new CApiHelperUlvo;
    if (!m_engine) {
        TbdLog(TBDCT_LAST, 3, u"Failed to create UlvoApiHelper");
        return FALSE;
    }
    if (!m_engine->GetAvailFuncList(m_availFunctions)) {
        TbdLog(TBDCT_LAST, 3, u"Failed to get list of available functions");
        return FALSE;
    }
    m_funcAvail.Initialize(&m_funcTree, &m_availFunctions);
    // The timer repeats until OnTimer kills it after a successful Initialize, so the first attempt
    // comes one second after the dialog opens.
    SetTimer(kInitTimerId, 1000);
    return TRUE;
}

// State 0 turns everything off, 1 allows a new batch with the parameter list off, 2 allows one and
// leaves the parameter list as it is, and 3 leaves only Cancel while a batch runs.
void CExerciserDlg::SetUiState(int state) {
    BOOL execute = FALSE, tree = FALSE, cancel = FALSE;
    int params = 0;  // 0 off, 1 on, 2 unchanged
    switch (state) {
    case 1: execute = tree = TRUE; break;
    case 2: execute = tree = TRUE; params = 2; break;
    case 3: cancel = TRUE; break;
    default: break;
    }
    m_execute.EnableWindow(execute);
    m_funcTree.EnableWindow(tree);
    if (params != 2) m_paramList.EnableWindow(params == 1);
    m_cancel.EnableWindow(cancel);
    // A control that goes off loses the focus: it goes to the control that
    // leads in the new state (Cancel while a batch runs, Execute when one
    // can start, else the status list), so the keyboard always has a place.
    HWND focus = ::GetFocus();
    // Tested after the EnableWindow calls, so that a control just turned off is noticed. Focus on
    // a control that is still enabled is not moved.
    if (!focus || (::IsChild(m_hWnd, focus) && !::IsWindowEnabled(focus))) {
        const CWnd &lead = state == 3 ? static_cast<const CWnd &>(m_cancel)
                           : execute  ? static_cast<const CWnd &>(m_execute)
                                      : static_cast<const CWnd &>(m_statusList);
        ::SetFocus(lead.m_hWnd);
    }
}

void CExerciserDlg::OnTimer(UINT_PTR id) {
    if (id == kInitTimerId && m_engine) {
        if (m_engine->Initialize(this)) {
            CStatusCtrl::Add(u"Ready; use API functions to connect to device", kStatusInfo);
            KillTimer(kInitTimerId);
            // At the first start nothing has been selected yet, which gives state 1. After a
            // device removal the earlier selection is still there, and state 2 leaves the
            // parameter list alone.
            SetUiState(m_selection.GetCount() == 0 ? 1 : 2);
            m_initRetries = 0;
        } else {
            m_engine->Uninitialize();
            // Only every fifth failure is reported: about every 5 seconds with the first timer,
            // and every 15 with the 3000 ms one set after a removal. The attempts go on in
            // between.
            if (++m_initRetries == 5) {
                CStatusCtrl::Add(u"Unable to find device", kStatusError);
                m_initRetries = 0;
            }
        }
    }
    CDialog::OnTimer(id);
}

LRESULT CExerciserDlg::OnExecutionDone(WPARAM, LPARAM) {
    SetUiState(2);
    return 0;
}

LRESULT CExerciserDlg::OnStatusFlush(WPARAM, LPARAM) {
    // A flush message may still arrive when the status list is gone, so the reference is tested
    // first.
    if (CStatusCtrl::Ref status = CStatusCtrl::Get()) status->Flush();
    return 0;
}

LRESULT CExerciserDlg::OnDeviceRemoved(WPARAM, LPARAM) {
    if (m_engine) m_engine->Uninitialize();
    CStatusCtrl::Add(u"Re-initializing", kStatusInfo);
    // Uses the same timer id, so OnTimer brings the engine up again as it did at the start.
    SetTimer(kInitTimerId, 3000);
    return 0;
}

void CExerciserDlg::OnExecute() {
    // Execute goes off before the batch is handed over, so a second press cannot start another one
    // meanwhile.
    SetUiState(3);
    m_funcAvail.GetSelectedFunctions(m_selection);
    // Each selected function carries exactly its own current parameters.
    CFuncList selection;
    // Edits are stored in m_availFunctions, so the parameters are fetched from there by name.
    // Adding them to a new list avoids the merge that CopyFrom would make with older values.
    for (int i = 0; i < m_selection.GetCount(); ++i) {
        CString category;
        const CString name = m_selection.GetAt(i, &category);
        CParamList params;
        m_availFunctions.GetParams(name, params);
        selection.AddFunction(category, name, &params);
    }
    // CopyFrom appends, so without this the functions would be in the selection twice.
    m_selection.RemoveAll();
    m_selection.CopyFrom(selection);
    m_engine->ExecuteFunctions(m_selection);
}

void CExerciserDlg::OnCancelRun() {
    LockRunList();
    // The worker finds its remaining tests unselected and skips them; a test already under way
    // keeps its own parameters. Emptying the list before CancelPendingRequest means that no
    // further test follows when the current one returns.
    m_engine->m_runList.RemoveAll();
    UnlockRunList();
    CancelPendingRequest();
    SetUiState(1);
}

void CExerciserDlg::OnParamClick(NMHDR *hdr, LRESULT *result) {
    m_paramView.OnClick(reinterpret_cast<const NMITEMACTIVATE *>(hdr));
    *result = 0;
}

void CExerciserDlg::OnParamEndEdit(NMHDR *hdr, LRESULT *result) {
    *result = 0;
    const auto *info = reinterpret_cast<const NMLVDISPINFOW *>(hdr);
    const HTREEITEM item = m_funcTree.GetSelectedItem();
    if (!item) return;
    const CString function = m_funcTree.GetItemText(item);
    CParamList params;
    // A category's branch has no entry of its own in the function list, and some functions have no
    // parameters; in both cases there is nothing to edit.
    if (!m_availFunctions.GetParams(function, params) || params.GetCount() == 0) return;
    CString name, value;
    // The row number serves as the parameter index, which works because Fill is given the same
    // list in the same order.
    if (!params.GetAt(info->item.iItem, name, value)) return;
    params.SetParam(name, info->item.pszText ? CString(info->item.pszText) : CString());
    // Stored among the available functions only, so the new value takes effect at the next Execute
    // and does not touch a batch already handed over.
    m_availFunctions.SetParams(function, params);
    m_paramView.Fill(&params);
}

void CExerciserDlg::ShowSelectedParams() {
    const HTREEITEM item = m_funcTree.GetSelectedItem();
    if (item && !m_funcTree.ItemHasChildren(item)) {
        CParamList params;
        if (m_availFunctions.GetParams(m_funcTree.GetItemText(item), params) && params.GetCount() > 0) {
            m_paramView.Fill(&params);
            m_paramList.EnableWindow(TRUE);
            return;
        }
    }
    // Clearing and disabling the list keeps the values of the previous function from being edited
    // under the new selection.
    m_paramView.Fill(nullptr);
    m_paramList.EnableWindow(FALSE);
}

void CExerciserDlg::OnTreeSelChanged(NMHDR *, LRESULT *result) {
    ShowSelectedParams();
    *result = 0;
}

void CExerciserDlg::ToggleChildren(HTREEITEM item) {
    // The notification comes before the tree flips the item's own check box. GetCheck thus still
    // gives the old state, and its inverse is what the children need to match their parent.
    if (item && m_funcTree.ItemHasChildren(item)) m_funcAvail.SetChildrenCheck(item, !m_funcTree.GetCheck(item));
}

void CExerciserDlg::OnTreeClick(NMHDR *, LRESULT *result) {
    // The message holds the point in screen coordinates, while HitTest expects the tree's client
    // coordinates.
    CPoint point(GetCurrentMessage()->pt.x, GetCurrentMessage()->pt.y);
    m_funcTree.ScreenToClient(&point);
    UINT flags = 0;
    const HTREEITEM item = m_funcTree.HitTest(point, &flags);
    // Only a hit on the check box itself changes the children; a click on the label just selects
    // the item.
    if (item && flags == TVHT_ONITEMSTATEICON) ToggleChildren(item);
    ShowSelectedParams();
    *result = 0;
}

void CExerciserDlg::OnTreeKeyDown(NMHDR *hdr, LRESULT *result) {
    const auto *key = reinterpret_cast<const NMTVKEYDOWN *>(hdr);
    if (key->wVKey == VK_SPACE) ToggleChildren(m_funcTree.GetSelectedItem());
    *result = 0;
}

void CExerciserDlg::OnDestroy() {
    CDialog::OnDestroy();
    if (m_engine) {
        m_engine->Uninitialize();
        delete m_engine;  // waits for a batch in progress
        m_engine = nullptr;
    }
    // The log and the status list go last, because the engine's shutdown still writes to the log
    // and a batch that is finishing still adds status lines.
    TbdUninitialize();
    CStatusCtrl::Destroy();
}

BOOL CExerciserApp::InitInstance() {
    INITCOMMONCONTROLSEX icc{8, 0x7F};
    ::InitCommonControlsEx(&icc);
    SetRegistryKey(u"Local AppWizard-Generated Applications");
    CExerciserDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    // The dialog lives on this stack frame, so the application must not keep a pointer to it after
    // the return.
    m_pMainWnd = nullptr;
    // FALSE tells the framework not to start a message loop of its own; DoModal has already run
    // one to its end.
    return FALSE;
}

ce::ui::DialogTemplate ExerciserDialogTemplate() {
    ce::ui::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
    t.exStyle = WS_EX_APPWINDOW | WS_EX_CAPTIONOKBTN;
    t.cx = 297;
    t.cy = 264;
    t.caption = u"ApiExerciser";
    t.font = u"MS Shell Dlg";
    t.pointSize = 8;
    // The order of the items is also the Tab order. Execute, Cancel and the parameter list start
    // disabled, in line with state 0.
    t.items = {
        {u"BUTTON", u"Execute", IDC_EXECUTE, 2, 249, 260, 12, BS_PUSHBUTTON | WS_DISABLED | WS_TABSTOP | WS_VISIBLE},
        {WC_LISTVIEWW, u"", IDC_STATUS_LIST, 115, 3, 180, 178,
         LVS_REPORT | LVS_NOCOLUMNHEADER | LVS_ALIGNLEFT | WS_BORDER | WS_TABSTOP | WS_VISIBLE},
        {WC_LISTVIEWW, u"", IDC_PARAM_LIST, 115, 181, 180, 69,
         LVS_REPORT | LVS_SINGLESEL | LVS_ALIGNLEFT | WS_BORDER | WS_TABSTOP | WS_DISABLED | WS_VISIBLE},
        {WC_TREEVIEWW, u"", IDC_FUNC_TREE, 2, 3, 114, 247,
         TVS_CHECKBOXES | TVS_SINGLEEXPAND | WS_BORDER | WS_TABSTOP | WS_VISIBLE},
        {u"BUTTON", u"Cancel", IDC_CANCEL_RUN, 262, 249, 31, 12, BS_PUSHBUTTON | WS_DISABLED | WS_TABSTOP | WS_VISIBLE},
    };
    return t;
}

void RegisterApiExerciserResources() {
    ce::system::VersionInfo v;
    v.fileVersion[0] = 1;
    v.fileVersion[1] = 0;
    v.fileVersion[2] = 0;
    v.fileVersion[3] = 1;
    ce::system::RegisterVersionInfo(u"ApiExerciser.exe", v);
    // The template is stored under the image name and dialog id, so it has to be registered before
    // the dialog is created.
    ce::ui::RegisterDialogTemplate(u"ApiExerciser.exe", IDD_APIEXERCISER_DIALOG, ExerciserDialogTemplate());
}

int ApiExerciserMain(const std::u16string &commandLine) {
    // Tells the two load failures apart: nonzero is the ordinal that was not found, while zero
    // means that the library itself did not load.
    DWORD missing = 0;
    if (!apx::LoadUlvoApi(&missing)) {
        CString text;
        if (missing)
            text.Format(u"ApiExerciser: UlvoApi.dll has no function with ordinal %u\r\n", static_cast<unsigned>(missing));
        else
            text = u"ApiExerciser: UlvoApi.dll cannot be loaded\r\n";
        OutputDebugStringW(text);
        return 1;
    }
    int code;
    {
        // The inner scope destroys the application object before the library is unloaded; the exit
        // code is declared outside so that it outlives the object.
        CExerciserApp app;
        code = AfxWinMain(nullptr, commandLine.c_str());
    }
    apx::UnloadUlvoApi();
    return code;
}

int RunApiExerciser(const std::u16string &commandLine) {
    RegisterApiExerciserResources();
    return ce::RunProcess(kApiExerciserImage, commandLine, ApiExerciserMain);
}

// Simwarden's application, PIN dialog and the imports by ordinal.
#include <atomic>
#include <cstring>
#include <vector>

#include "ce/framework.h"
#include "ce/loader.h"
#include "ce/platform.h"
#include "ce/ui.h"
#include "simwarden.h"

namespace simwarden {

namespace {

// Runs a modal dialog whose screen and main button follow a PIN state read from the card through
// functions of UlvoApi.dll. SimwardenMain fills gApi first and goes on only if each ordinal
// resolved, since the dialog calls the pointers untested. A timer retries DUZAZOConnect until it
// returns 0; RefreshPinState then reads the record and picks the screen, and the m_pinState it
// stores decides which request OnAction sends. Requests are built on the stack and wiped right
// after the call. A removal reaches the dialog as a posted message, through the window handle in
// gDialog.
struct Imports {
    ULONG (*DUZAZOConnect)() = nullptr;                                              // 84
    ULONG (*DUZAZODisconnect)() = nullptr;                                           // 85
    ULONG (*ZeqSetDeviceRemovalCallback)(void (*)(ULONG)) = nullptr;                // 151
    ULONG (*ReadCardStatus)(ULONG *, BYTE *record, const void *) = nullptr;         // 317
    ULONG (*GetRuimMode)(BYTE *mode, BYTE *other) = nullptr;                        // 283
    ULONG (*VerifyCardPIN)(const BYTE *app, const BYTE *req, BYTE *retries) = nullptr;         // 318
    ULONG (*UnblockCardPIN)(const BYTE *app, const BYTE *req, BYTE *retries) = nullptr;        // 319
    ULONG (*SetCardPINProtection)(const BYTE *app, const BYTE *req, BYTE *retries) = nullptr;  // 320
    ULONG (*ChangeCardPIN)(const BYTE *app, const BYTE *req, BYTE *retries) = nullptr;         // 321
    HMODULE library = nullptr;
};
// Valid from a successful BindImports until SimwardenMain frees the library; outside that span the
// pointers are null.
Imports gApi;

// T is deduced from the Imports member, so the signature declared there is the one used for the
// call. Nothing checks it against the library, so an ordinal and its member must be changed
// together.
template <class T>
bool Import(int ordinal, T *out) {
    *out = reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddressW(gApi.library, MAKEINTRESOURCEW(ordinal))));
    return *out != nullptr;
}

// All or nothing: the first ordinal that fails to resolve ends the chain, the library is released
// and the table goes back to nulls, so no pointer into an unloaded library remains.
bool BindImports() {
    gApi = Imports{};
    gApi.library = LoadLibraryW(u"UlvoApi.dll");
    if (!gApi.library) return false;
    if (Import(84, &gApi.DUZAZOConnect) && Import(85, &gApi.DUZAZODisconnect) &&
        Import(151, &gApi.ZeqSetDeviceRemovalCallback) && Import(317, &gApi.ReadCardStatus) &&
        Import(283, &gApi.GetRuimMode) && Import(318, &gApi.VerifyCardPIN) && Import(319, &gApi.UnblockCardPIN) &&
        Import(320, &gApi.SetCardPINProtection) && Import(321, &gApi.ChangeCardPIN))
        return true;
    FreeLibrary(gApi.library);
    gApi = Imports{};
    return false;
}

// Set in OnInitDialog and cleared in OnCancel. Atomic so that the removal callback can read it
// from whatever thread it is called on.
std::atomic<HWND> gDialog{nullptr};

// Loads the handle once, so a dialog closing between the test and the post cannot turn it into
// null. Posting leaves the disconnect and the control updates to the dialog's own thread.
void RemovalCallback(ULONG code) {
    if (HWND h = gDialog.load()) PostMessageW(h, WM_DEVICE_REMOVED, code, 0);
}

// Indexed by the PIN state, 0 to 5; RefreshPinState checks the range before it looks up a text.
const char16_t *const kStateTexts[] = {u"Unknown", u"Pin Locked", u"Verified", u"Disabled", u"Blocked",
                                       u"Permanently blocked"};

// The platform's message formatter with up to three numbers.
CString FormatNumbers(LPCWSTR text, DWORD_PTR a, DWORD_PTR b = 0, DWORD_PTR c = 0) {
    // With FORMAT_MESSAGE_ARGUMENT_ARRAY the formatter reads pointer-sized slots from an array
    // instead of a va_list, hence DWORD_PTR and the cast. %1 takes args[0], so a text may use
    // inserts up to %3. If formatting fails, the raw text is returned.
    DWORD_PTR args[3] = {a, b, c};
    WCHAR out[512] = {};
    if (!FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, text, 0, 0, out, 512,
                        reinterpret_cast<va_list *>(args)))
        return CString(text);
    return CString(out);
}

class CPinDlg : public CDialog {
public:
    CPinDlg() : CDialog(IDD_PIN) {}
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange *dx) override;
    // Sent through OnCancel so that this way out also unregisters the callback and disconnects.
    void OnOK() override { OnCancel(); }
    void OnCancel() override;

    CStatic m_state, m_message, m_firstLabel, m_secondLabel;
    CEdit m_first, m_second;
    CButton m_action, m_change;
    HICON m_hIcon = nullptr;
    UINT_PTR m_timer = 0;
    // The state of the last record that could be read, 0 before that. It selects the request
    // OnAction builds, so it has to match the screen shown.
    unsigned m_pinState = 0;
    // 1 after a successful DUZAZOConnect; it guards the disconnect calls and decides whether
    // RefreshPinState may query the card.
    int m_connected = 0;

    DECLARE_MESSAGE_MAP()
    void OnSize(UINT type, int cx, int cy);
    void OnTimer(UINT_PTR id);
    void OnAction();
    void OnChangePin();
    void OnRefresh() { RefreshPinState(); }
    LRESULT OnDeviceRemoved(WPARAM, LPARAM);
    void RefreshPinState();
    void ShowControls(bool first, bool secondLabel, bool second, bool change);
    void ClearFields();
    void Box(const CString &text, UINT icon) { AfxMessageBox(text, icon); }
};

BEGIN_MESSAGE_MAP(CPinDlg, CDialog)
ON_WM_SIZE()
ON_WM_TIMER()
ON_BN_CLICKED(IDC_ACTION, &CPinDlg::OnAction)
ON_BN_CLICKED(IDC_CHANGE, &CPinDlg::OnChangePin)
ON_BN_CLICKED(IDC_REFRESH, &CPinDlg::OnRefresh)
ON_MESSAGE(WM_DEVICE_REMOVED, &CPinDlg::OnDeviceRemoved)
END_MESSAGE_MAP()

void CPinDlg::DoDataExchange(CDataExchange *dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_STATE, m_state);
    DDX_Control(dx, IDC_MESSAGE, m_message);
    DDX_Control(dx, IDC_FIRST_LABEL, m_firstLabel);
    DDX_Control(dx, IDC_SECOND_LABEL, m_secondLabel);
    DDX_Control(dx, IDC_FIRST, m_first);
    DDX_Control(dx, IDC_SECOND, m_second);
    DDX_Control(dx, IDC_ACTION, m_action);
    DDX_Control(dx, IDC_CHANGE, m_change);
}

BOOL CPinDlg::OnInitDialog() {
    // The base call runs DoDataExchange, which attaches the member controls; the limits and the
    // refresh below need them attached.
    CDialog::OnInitDialog();
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    // The request fields hold 255 bytes each.
    m_first.SetLimitText(kPinField);
    m_second.SetLimitText(kPinField);
    // Stored before the first connection attempt, so the handle is in place when OnTimer registers
    // the removal callback.
    gDialog = m_hWnd;
    m_timer = SetTimer(kConnectTimer, 1000);
    // m_connected is still 0, so this draws the not-connected screen; the first attempt follows
    // one second later.
    RefreshPinState();
    return TRUE;
}

void CPinDlg::OnSize(UINT type, int cx, int cy) {
    CDialog::OnSize(type, cx, cy);
    // The choice uses the screen's size, not cx and cy: 240 x 320 gives IDD_PIN, 320 x 240 or a
    // square screen gives IDD_PIN_WIDE.
    if (ce::fw::IsResolutionAware())
        ce::fw::RelayoutDialog(m_hWnd, GetSystemMetrics(SM_CXSCREEN) < GetSystemMetrics(SM_CYSCREEN) ? IDD_PIN
                                                                                                    : IDD_PIN_WIDE);
}

void CPinDlg::OnTimer(UINT_PTR id) {
    if (id == kConnectTimer) {
        // Makes the timer one-shot: it is set again only after a failed attempt, so it stays off
        // while connected and ticks cannot pile up during a slow connect.
        KillTimer(kConnectTimer);
        if (gApi.DUZAZOConnect() == 0) {
            m_connected = 1;
            gApi.ZeqSetDeviceRemovalCallback(RemovalCallback);
            RefreshPinState();
        } else {
            m_connected = 0;
            m_timer = SetTimer(kConnectTimer, 1000);
        }
    }
    CDialog::OnTimer(id);
}

// The module went away: back to the not-connected screen, and a new attempt every second.
LRESULT CPinDlg::OnDeviceRemoved(WPARAM, LPARAM) {
    if (m_connected) gApi.DUZAZODisconnect();
    // Cleared before the refresh, which then takes the not-connected branch and makes no card
    // call.
    m_connected = 0;
    ClearFields();
    RefreshPinState();
    KillTimer(kConnectTimer);
    m_timer = SetTimer(kConnectTimer, 1000);
    return 0;
}

// The second label and the second field are switched separately because state 3 shows the field
// alone. The action button is left to RefreshPinState.
void CPinDlg::ShowControls(bool first, bool secondLabel, bool second, bool change) {
    m_firstLabel.ShowWindow(first ? SW_SHOW : SW_HIDE);
    m_first.ShowWindow(first ? SW_SHOW : SW_HIDE);
    m_secondLabel.ShowWindow(secondLabel ? SW_SHOW : SW_HIDE);
    m_second.ShowWindow(second ? SW_SHOW : SW_HIDE);
    m_change.ShowWindow(change ? SW_SHOW : SW_HIDE);
}

void CPinDlg::ClearFields() {
    m_first.SetWindowText(u"");
    m_second.SetWindowText(u"");
}

// Chooses the whole screen from three checks in order: connection, readable record in mode 1, then
// PIN state. The first two hide the action button and return early, so only the last updates
// m_pinState.
void CPinDlg::RefreshPinState() {
    if (!m_connected) {
        m_state.SetWindowText(u"Unknown");
        m_message.SetWindowText(u"Phone is not connected.");
        m_action.SetWindowText(u"Dismiss");
        m_action.ShowWindow(SW_HIDE);
        ShowControls(false, false, false, false);
        return;
    }
    std::vector<BYTE> record(kCardStatusSize, 0);
    ULONG zero = 0;
    ULONG status = gApi.ReadCardStatus(&zero, record.data(), nullptr);
    BYTE mode = 0, other = 0;
    gApi.GetRuimMode(&mode, &other);
    // The record is parsed only after status 0; otherwise a default CardPin with found false leads
    // to the same error screen.
    CardPin pin = status == 0 ? ReadCardPin(record.data(), record.size()) : CardPin{};
    if (status != 0 || !pin.found || mode != 1) {
        m_state.SetWindowText(u"Unknown");
        m_message.SetWindowText(u"Phone is not in RUIM mode.");
        m_action.SetWindowText(u"Dismiss");
        m_action.ShowWindow(SW_HIDE);
        ShowControls(false, false, false, false);
        return;
    }
    m_pinState = pin.state;
    // A state above 5 shows "Unknown" here but takes the default branch below: 9 gives that text
    // with the permanently blocked message.
    m_state.SetWindowText(m_pinState <= 5 ? kStateTexts[m_pinState] : kStateTexts[0]);
    m_action.ShowWindow(SW_SHOW);
    switch (m_pinState) {
    case 0:
        m_message.SetWindowText(u"SIM card unknown");
        m_action.SetWindowText(u"Dismiss");
        ShowControls(false, false, false, false);
        break;
    case 1:
        m_message.SetWindowText(FormatNumbers(u"Please input your PIN code. Retry chance:%1!d!", pin.pinRetries));
        m_action.SetWindowText(u"Verify");
        m_firstLabel.SetWindowText(u"PIN");
        ShowControls(true, false, false, false);
        break;
    case 2:
        m_message.SetWindowText(
            FormatNumbers(u"You can disable SIM lock with the PIN code. Retry chance:%1!d!", pin.pinRetries));
        m_action.SetWindowText(u"Disable");
        m_firstLabel.SetWindowText(u"PIN");
        m_secondLabel.SetWindowText(u"New PIN");
        ShowControls(true, true, true, true);
        break;
    case 3:
        m_message.SetWindowText(
            FormatNumbers(u"You can enable SIM lock with the PIN code. Retry chance:%1!d!", pin.pinRetries));
        m_action.SetWindowText(u"Enable");
        m_firstLabel.SetWindowText(u"PIN");
        ShowControls(true, false, true, true);
        break;
    // The one state that shows pukRetries, because the code asked for is the PUK.
    case 4:
        m_message.SetWindowText(
            FormatNumbers(u"You can unblock the SIM card with the PUK code. Retry chance:%1!d!", pin.pukRetries));
        m_action.SetWindowText(u"Unblock");
        m_firstLabel.SetWindowText(u"PUK");
        m_secondLabel.SetWindowText(u"New PIN");
        ShowControls(true, true, true, false);
        break;
    default:
        m_message.SetWindowText(u"Your SIM card is permanently blocked. Please contact customer service to replace "
                                u"the SIM card");
        m_action.SetWindowText(u"Dismiss");
        ShowControls(false, false, false, false);
        break;
    }
}

// The text of an edit field into a request field (length byte before it).
size_t FieldInto(CEdit &edit, BYTE *lengthAt, BYTE *field) {
    CString text;
    edit.GetWindowText(text);
    // PinBytes returns at most 255, so the count fits the length byte. An empty field gives length
    // 0 and leaves the zeroed request bytes as they are.
    size_t n = PinBytes(text.GetString(), field);
    *lengthAt = BYTE(n);
    CString wipe(u'\0', text.GetLength());
    text = wipe;
    return n;
}

const BYTE kCardApp[2] = {1, 0};

void CPinDlg::OnAction() {
    // A copy, so the request and its result text belong to the state the button was pressed in,
    // even if m_pinState is refreshed meanwhile.
    const unsigned state = m_pinState;
    if (state == 0 || state >= 5) {
        OnCancel();
        return;
    }
    BYTE retries[2] = {};
    if (state == 1) {
        // 257 bytes: one for the 1, one for the length and 255 for the PIN.
        BYTE req[257] = {};
        req[0] = 1;
        FieldInto(m_first, &req[1], &req[2]);
        ULONG status = gApi.VerifyCardPIN(kCardApp, req, retries);
        // Wiped before the message box, which is modal and would otherwise keep the PIN on the
        // stack while it waits for the user.
        Wipe(req, sizeof req);
        if (status != 0) {
            Box(u"Incorrect PIN", MB_ICONSTOP);
            ClearFields();
            RefreshPinState();
        } else {
            Box(u"PIN verified correcly.", MB_ICONINFORMATION);
            OnCancel();
        }
        return;
    }
    if (state == 2 || state == 3) {
        // One byte longer than the verify request: req[1] holds the wanted protection, 1 to enable
        // from state 3 and 0 to disable from state 2, so the length moves to req[2] and the PIN to
        // req[3].
        BYTE req[258] = {};
        req[0] = 1;
        req[1] = state == 3 ? 1 : 0;
        FieldInto(m_first, &req[2], &req[3]);
        ULONG status = gApi.SetCardPINProtection(kCardApp, req, retries);
        Wipe(req, sizeof req);
        if (status != 0) {
            Box(FormatNumbers(u"Incorrect PIN, error code: %1!d!, retry count:%2!d!, %3!d!", status, retries[0],
                              retries[1]),
                MB_ICONSTOP);
        } else {
            Box(state == 3 ? u"PIN lock enabled successfully" : u"PIN lock disabled successfully", MB_ICONINFORMATION);
        }
        RefreshPinState();
        ClearFields();
        return;
    }
    // state 4: unblock with the PUK
    BYTE req[513] = {};
    // Two length-and-text pairs follow the first byte: 1 + 2 * (1 + 255) = 513. The PUK's length
    // is at 1 and the new PIN's at 257.
    req[0] = 1;
    FieldInto(m_first, &req[1], &req[2]);
    FieldInto(m_second, &req[257], &req[258]);
    ULONG status = gApi.UnblockCardPIN(kCardApp, req, retries);
    Wipe(req, sizeof req);
    Box(status != 0 ? u"Incorrect PUK" : u"PIN unblocked successfully", status != 0 ? MB_ICONSTOP : MB_ICONINFORMATION);
    RefreshPinState();
    ClearFields();
}

void CPinDlg::OnChangePin() {
    // The button is shown in these two states only. The request has the layout of the unblock
    // request, with the current PIN in place of the PUK.
    if (m_pinState != 2 && m_pinState != 3) return;
    BYTE req[513] = {};
    BYTE retries[2] = {};
    req[0] = 1;
    FieldInto(m_first, &req[1], &req[2]);
    FieldInto(m_second, &req[257], &req[258]);
    ULONG status = gApi.ChangeCardPIN(kCardApp, req, retries);
    Wipe(req, sizeof req);
    if (status != 0)
        Box(FormatNumbers(u"Incorrect PIN. Error code %1!d! Retry chance:%2!d!, %3!d!", status, retries[0], retries[1]),
            MB_ICONSTOP);
    else
        Box(u"PIN changed successfully", MB_ICONINFORMATION);
    ClearFields();
    RefreshPinState();
}

void CPinDlg::OnCancel() {
    // The callback is removed before the disconnect and before gDialog is cleared, so closing does
    // not post a removal to a dialog on its way out.
    gApi.ZeqSetDeviceRemovalCallback(nullptr);
    if (m_connected) gApi.DUZAZODisconnect();
    gDialog = nullptr;
    CDialog::OnCancel();
}

class CSimwardenApp : public CWinApp {
public:
    BOOL InitInstance() override {
        // The shell library's function imported by ordinal 9 (result ignored).
        if (HMODULE shell = LoadLibraryW(u"aygshell.dll")) {
            if (auto fn = reinterpret_cast<BOOL (*)()>(
                    reinterpret_cast<void (*)()>(GetProcAddressW(shell, MAKEINTRESOURCEW(9)))))
                fn();
            FreeLibrary(shell);
        }
        SetRegistryKey(u"Local AppWizard-Generated Applications");
        CPinDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
        // The modal dialog has already run to its end; FALSE tells the framework not to start a
        // message loop.
        return FALSE;
    }
};

}  // namespace

int SimwardenMain(HINSTANCE instance, LPCWSTR commandLine) {
    if (!BindImports()) return -1;
    int code;
    {
        // The inner block destroys the application object before the library behind gApi is freed.
        CSimwardenApp app;
        code = AfxWinMain(instance, commandLine);
    }
    FreeLibrary(gApi.library);
    gApi = Imports{};
    return code;
}

// Templates are registered first because the dialog is created from them inside the process
// started here.
int RunSimwarden() {
    RegisterSimwardenResources();
    return ce::RunProcess(kImagePath, u"", [](const std::u16string &cmd) {
        return SimwardenMain(nullptr, reinterpret_cast<LPCWSTR>(cmd.c_str()));
    });
}

}  // namespace simwarden

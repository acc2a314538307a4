// FirmwarePicker's application, image dialog and the library's imports.
#include <atomic>
#include <cstring>
#include <vector>

#include "ce/framework.h"
#include "ce/loader.h"
#include "ce/platform.h"
#include "ce/ui.h"
#include "firmwarepicker.h"

namespace firmwarepicker {

namespace {

// ---- the library's imports, by ordinal ----
struct Imports {
    ULONG (*DUZAZOConnect)() = nullptr;                                        // 84
    ULONG (*DUZAZODisconnect)() = nullptr;                                     // 85
    ULONG (*ZeqSetDeviceRemovalCallback)(void (*)(ULONG)) = nullptr;          // 151
    ULONG (*GetStoredImages)(ULONG *size, BYTE *list) = nullptr;              // 164
    ULONG (*SetImagesPreference)(ULONG, const BYTE *, ULONG, BYTE, ULONG *, BYTE *) = nullptr;  // 163
    ULONG (*ResetDevice)() = nullptr;                                          // 166
    ULONG (*GetRfSarState)(ULONG *state) = nullptr;                           // 215
    ULONG (*SetRfSarState)(ULONG state) = nullptr;                            // 214
    HMODULE library = nullptr;
};
Imports gApi;

// Takes the function type from the field it fills, so the field's declared signature is the only
// statement of how the export is called.
template <class T>
bool Import(int ordinal, T *out) {
    *out = reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddressW(gApi.library, MAKEINTRESOURCEW(ordinal))));
    return *out != nullptr;
}

// Binds all or nothing. On success the library stays loaded with every pointer set; on failure
// gApi is all nulls again. The dialog's handlers call through gApi without testing it, so they may
// run only after this returned true.
bool BindImports() {
    gApi = Imports{};
    gApi.library = LoadLibraryW(u"UlvoApi.dll");
    if (!gApi.library) return false;
    if (Import(84, &gApi.DUZAZOConnect) && Import(85, &gApi.DUZAZODisconnect) &&
        Import(151, &gApi.ZeqSetDeviceRemovalCallback) && Import(164, &gApi.GetStoredImages) &&
        Import(163, &gApi.SetImagesPreference) && Import(166, &gApi.ResetDevice) &&
        Import(215, &gApi.GetRfSarState) && Import(214, &gApi.SetRfSarState))
        return true;
    FreeLibrary(gApi.library);
    gApi = Imports{};
    return false;
}

// The dialog while it runs (the removal callback posts to it).
std::atomic<HWND> gDialog{nullptr};

// Only posts a message, so the lists and the timer are changed in the dialog's own message
// handling and not inside the library's call. With gDialog null, before the dialog is set up or
// after it closed, the removal is dropped.
void RemovalCallback(ULONG code) {
    if (HWND h = gDialog.load()) PostMessageW(h, WM_DEVICE_REMOVED, code, 0);
}

class CImageDlg : public CDialog {
public:
    CImageDlg() : CDialog(IDD_FIRMWAREPICKER) {}
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange *dx) override;
    // Both ways out share OnCancel, so the callback is cleared and the library disconnected
    // whichever is used.
    void OnOK() override { OnCancel(); }
    void OnCancel() override;

    CStatic m_status;
    CListBox m_amss;
    CListBox m_uqcn;
    CButton m_setPreference;
    CEdit m_sar;
    HICON m_hIcon = nullptr;

    DECLARE_MESSAGE_MAP()
    LRESULT OnDeviceRemoved(WPARAM code, LPARAM);
    void OnTimer(UINT_PTR id);
    void OnSetImagePreference();
    void OnGetSar();
    void OnSetSar();
    void FillImageLists();
};

BEGIN_MESSAGE_MAP(CImageDlg, CDialog)
ON_MESSAGE(WM_DEVICE_REMOVED, &CImageDlg::OnDeviceRemoved)
ON_WM_TIMER()
ON_BN_CLICKED(IDC_SET_PREFERENCE, &CImageDlg::OnSetImagePreference)
ON_BN_CLICKED(IDC_SAR_GET, &CImageDlg::OnGetSar)
ON_BN_CLICKED(IDC_SAR_SET, &CImageDlg::OnSetSar)
END_MESSAGE_MAP()

void CImageDlg::DoDataExchange(CDataExchange *dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_STATUS, m_status);
    DDX_Control(dx, IDC_AMSS_LIST, m_amss);
    DDX_Control(dx, IDC_UQCN_LIST, m_uqcn);
    DDX_Control(dx, IDC_SET_PREFERENCE, m_setPreference);
    DDX_Control(dx, IDC_SAR, m_sar);
}

BOOL CImageDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    // Set before the timer starts: the callback is registered from OnTimer, so it finds the window
    // already known.
    gDialog = m_hWnd;
    SetTimer(kConnectTimer, 1000);
    return TRUE;
}

void CImageDlg::OnTimer(UINT_PTR id) {
    if (id == kConnectTimer) {
        // Makes each tick a single shot. FillImageLists can show a message box, and a timer still
        // running could start a second connect meanwhile. Only a failed connect arms it again.
        KillTimer(kConnectTimer);
        if (gApi.DUZAZOConnect() == 0) {
            gApi.ZeqSetDeviceRemovalCallback(RemovalCallback);
            FillImageLists();
            m_status.SetWindowText(u"Connected to Device");
        } else {
            m_status.SetWindowText(u"Unable find device");
            SetTimer(kConnectTimer, 1000);
        }
    }
    CDialog::OnTimer(id);
}

// Leaves both lists empty when the read fails, and the button as it was. It is enabled only after
// a list was read.
void CImageDlg::FillImageLists() {
    std::vector<uint8_t> list(kListSize, 0);
    m_amss.ResetContent();
    m_uqcn.ResetContent();
    // Goes in as the buffer's capacity and comes back as the length of the list, which then bounds
    // the walk.
    ULONG size = kListSize;
    ULONG status = gApi.GetStoredImages(&size, list.data());
    if (status == 1071) {
        MessageBox(u"This module is not supported\r\n", u"Error", MB_ICONINFORMATION);
        return;
    }
    if (status != 0) {
        CString text;
        // Statuses are shown less 1000: 1003 reads as error 3, and 6 as error -994.
        text.Format(u"GetStoredImages returned error %d", int(status) - 1000);
        MessageBox(text, u"Error", MB_ICONSTOP);
        return;
    }
    ImageIndex index;
    IndexStoredImageList(list.data(), size, &index);
    for (int b = 0; b < index.blocks; ++b) {
        const ImageIndex::Block &blk = index.block[b];
        const uint8_t type = list[blk.header];
        if (type > 1) continue;
        CListBox &box = type == 0 ? m_amss : m_uqcn;
        for (int e = 0; e < blk.entries; ++e) box.AddString(RowText(&list[blk.entry[e]]).c_str());
        // The header's third byte is the position of the executing image within its block. It
        // serves as a row number because rows are added in block order.
        box.SetCurSel(list[blk.header + 2]);
    }
    m_setPreference.EnableWindow(TRUE);
}

// Reads the list anew and applies the selected row numbers to it, so the ids and build ids sent
// are the module's present ones. Each early return leaves before anything is sent.
void CImageDlg::OnSetImagePreference() {
    std::vector<uint8_t> list(kListSize, 0);
    uint8_t request[255] = {};
    uint8_t output[255] = {};
    ULONG size = kListSize;
    if (gApi.GetStoredImages(&size, list.data()) != 0) return;  // the list read again failed
    ImageIndex index;
    IndexStoredImageList(list.data(), size, &index);
    const int amssRow = m_amss.GetCurSel(), uqcnRow = m_uqcn.GetCurSel();
    const uint8_t *modem = nullptr, *pri = nullptr;
    for (int b = 0; b < index.blocks; ++b) {
        const ImageIndex::Block &blk = index.block[b];
        const uint8_t type = list[blk.header];
        // Other block types give -1, as does a list box without a selection, so one test skips
        // both.
        const int row = type == 0 ? amssRow : type == 1 ? uqcnRow : -1;
        if (row < 0 || row >= blk.entries) continue;
        (type == 0 ? modem : pri) = &list[blk.entry[row]];
    }
    if (!modem || !pri) return;  // a block or a selected row is missing
    const size_t l1 = modem[18], l2 = pri[18];
    // One count byte, then for each image a type byte, 16 id bytes and a length byte: 1 + 2 * 18 =
    // 37. Build ids "M-2" and "P-3" make it 43.
    const size_t total = 37 + l1 + l2;
    // Each length can reach 255, so the sum can pass the buffer; the test must come before the
    // copying.
    if (total > sizeof request) return;
    size_t k = 0;
    request[k++] = 2;
    // The modem image goes first whatever the block order in the list. The id starts at byte 2,
    // after the storage index and failure count.
    for (const uint8_t *e : {modem, pri}) {
        request[k++] = e == modem ? 0 : 1;
        std::memcpy(request + k, e + 2, 16);
        k += 16;
        request[k++] = e[18];
        std::memcpy(request + k, e + 19, e[18]);
        k += e[18];
    }
    ULONG count = 2;
    ULONG status = gApi.SetImagesPreference(ULONG(total), request, 0, 0xFF, &count, output);
    if (status == 0) {
        gApi.ResetDevice();
    } else if (status == 1071) {
        CString text;
        text.Format(u"SetImagesPreference returned error %d", int(status) - 1000);
        MessageBox(text, u"Error", MB_ICONSTOP);
    }
}

void CImageDlg::OnGetSar() {
    ULONG state = 0;
    ULONG status = gApi.GetRfSarState(&state);
    CString text;
    if (status == 0)
        text.Format(u"GetRfSarState return %d", int(state));
    else
        text.Format(u"GetRfSarState error %d", int(status));
    m_sar.SetWindowText(text);
}

void CImageDlg::OnSetSar() {
    CString text;
    m_sar.GetWindowText(text);
    // A decimal number from the start of the text ("%d"); none: nothing to set.
    WCHAR *end = nullptr;
    // Text after the number is ignored, so "1x" sets 1, while Get's own "GetRfSarState return 2"
    // has no leading number and sets nothing.
    const LONG state = wcstol(text.GetString(), &end, 10);
    if (end == text.GetString()) return;
    ULONG status = gApi.SetRfSarState(ULONG(state));
    if (status != 0) {
        CString out;
        out.Format(u"SetRfSarState error %d", int(status));
        m_sar.SetWindowText(out);
    }
}

// Returns the dialog to its state before connecting, except for the status text, which stays until
// the next attempt. The timer has to be started here because the successful connect left it
// stopped.
LRESULT CImageDlg::OnDeviceRemoved(WPARAM, LPARAM) {
    gApi.DUZAZODisconnect();
    m_amss.ResetContent();
    m_uqcn.ResetContent();
    m_setPreference.EnableWindow(FALSE);
    SetTimer(kConnectTimer, 1000);
    UpdateData(FALSE);
    return 0;
}

void CImageDlg::OnCancel() {
    // The callback goes first, so that the disconnect and the closing window are no longer
    // reported to it.
    gApi.ZeqSetDeviceRemovalCallback(nullptr);
    gApi.DUZAZODisconnect();
    gDialog = nullptr;
    CDialog::OnCancel();
}

class CFirmwarePickerApp : public CWinApp {
public:
    BOOL InitInstance() override {
        SetRegistryKey(u"Local AppWizard-Generated Applications");
        CImageDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
        // DoModal has already run the dialog to its end; FALSE keeps the framework from entering a
        // main message loop.
        return FALSE;
    }
};

}  // namespace

int FirmwarePickerMain(HINSTANCE instance, LPCWSTR commandLine) {
    if (!BindImports()) return -1;
    int code;
    {
        CFirmwarePickerApp app;
        code = AfxWinMain(instance, commandLine);
    }
    // The application object is gone by now, its block having closed, so nothing of it can still
    // call into the library being freed.
    FreeLibrary(gApi.library);
    gApi = Imports{};
    return code;
}

int RunFirmwarePicker() {
    // The template has to be registered before the dialog is created from it.
    RegisterFirmwarePickerResources();
    return ce::RunProcess(kImagePath, u"", [](const std::u16string &cmd) {
        return FirmwarePickerMain(nullptr, reinterpret_cast<LPCWSTR>(cmd.c_str()));
    });
}

}  // namespace firmwarepicker

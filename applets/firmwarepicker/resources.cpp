// FirmwarePicker's dialog template 102.
#include "ce/ui.h"
#include "firmwarepicker.h"

namespace firmwarepicker {

// The id registered here is the one CImageDlg hands to its base class, which is how the dialog
// finds this layout.
void RegisterFirmwarePickerResources() {
    ce::ui::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    t.cx = 280;
    t.cy = 209;
    t.caption = u"FirmwarePicker";
    t.font = u"MS Sans Serif";
    t.pointSize = 8;
    // The list boxes have no LBS_SORT: rows must keep the order they were added in, because a row
    // number is used as an entry's position in its block. The preference button starts disabled
    // and is enabled once a list was read. The labels share id -1 since no code addresses them.
    t.items = {
        {u"STATIC", u"Static", IDC_STATUS, 4, 4, 200, 8, SS_LEFT | WS_VISIBLE},
        {u"STATIC", u"AMSS list", -1, 4, 16, 100, 8, SS_LEFT | WS_VISIBLE},
        {u"LISTBOX", u"", IDC_AMSS_LIST, 4, 24, 272, 48, LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP | WS_VISIBLE},
        {u"STATIC", u"UQCN list", -1, 4, 76, 100, 8, SS_LEFT | WS_VISIBLE},
        {u"LISTBOX", u"", IDC_UQCN_LIST, 4, 84, 272, 48, LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP | WS_VISIBLE},
        {u"EDIT", u"", IDC_SAR, 4, 140, 200, 8, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | WS_VISIBLE},
        {u"BUTTON", u"Get", IDC_SAR_GET, 4, 156, 40, 8, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE},
        {u"BUTTON", u"Set", IDC_SAR_SET, 48, 156, 40, 8, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE},
        {u"BUTTON", u"Set Image Preference", IDC_SET_PREFERENCE, 4, 180, 100, 8,
         BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED | WS_VISIBLE},
    };
    ce::ui::RegisterDialogTemplate(u"FirmwarePicker.exe", IDD_FIRMWAREPICKER, t);
}

}  // namespace firmwarepicker

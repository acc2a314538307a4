// FirmwarePicker's dialog template 102.
#include "ce/ui.h"
#include "firmwarepicker.h"

namespace firmwarepicker {

namespace {
ce::ui::DialogItem Item(const char16_t *cls, const char16_t *text, int id, short x, short y, short cx, short cy,
                        DWORD style) {
    ce::ui::DialogItem it;
    it.className = cls;
    it.text = text;
    it.id = id;
    it.x = x;
    it.y = y;
    it.cx = cx;
    it.cy = cy;
    it.style = style | WS_VISIBLE;
    return it;
}
}  // namespace

void RegisterFirmwarePickerResources() {
    ce::ui::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    t.cx = 280;
    t.cy = 209;
    t.caption = u"FirmwarePicker";
    t.font = u"MS Sans Serif";
    t.pointSize = 8;
    t.items = {
        Item(u"STATIC", u"Static", IDC_STATUS, 4, 4, 200, 8, SS_LEFT),
        Item(u"STATIC", u"AMSS list", -1, 4, 16, 100, 8, SS_LEFT),
        Item(u"LISTBOX", u"", IDC_AMSS_LIST, 4, 24, 272, 48, LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP),
        Item(u"STATIC", u"UQCN list", -1, 4, 76, 100, 8, SS_LEFT),
        Item(u"LISTBOX", u"", IDC_UQCN_LIST, 4, 84, 272, 48, LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP),
        Item(u"EDIT", u"", IDC_SAR, 4, 140, 200, 8, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP),
        Item(u"BUTTON", u"Get", IDC_SAR_GET, 4, 156, 40, 8, BS_PUSHBUTTON | WS_TABSTOP),
        Item(u"BUTTON", u"Set", IDC_SAR_SET, 48, 156, 40, 8, BS_PUSHBUTTON | WS_TABSTOP),
        Item(u"BUTTON", u"Set Image Preference", IDC_SET_PREFERENCE, 4, 180, 100, 8,
             BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED),
    };
    ce::ui::RegisterDialogTemplate(u"FirmwarePicker.exe", IDD_FIRMWAREPICKER, t);
}

}  // namespace firmwarepicker

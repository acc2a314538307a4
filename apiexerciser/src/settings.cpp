// ApiExerciser's settings (settings.h).
#include "settings.h"

namespace apx {

namespace {
// Supplies the default text of each secret test parameter. SecretDefault starts from the built-in
// text in the table and replaces it when the user's registry key holds a usable string. Rows are
// found by the enum's numeric value, so they must stand in the order of Secret.
const SecretInfo kSecrets[] = {
    {Secret::Pin, u"DefaultPin", u"7093"},
    {Secret::Puk, u"DefaultPuk", u"8361"},
    {Secret::Spc, u"DefaultSpc", u"418375"},
    {Secret::NetworkSpc, u"DefaultNetworkSpc", u"960247"},
    {Secret::ControlKey, u"DefaultControlKey", u"50719386"},
    {Secret::SessionPassword, u"DefaultSessionPassword", u"qiv"},
    {Secret::MobileIpMnHa, u"DefaultMobileIPMNHA", u"tromvek"},
    {Secret::MobileIpMnAaa, u"DefaultMobileIPMNAAA", u"gorltbaxe"},
};
// Checks the number of rows but not their order: two swapped rows would still compile.
static_assert(sizeof(kSecrets) / sizeof(kSecrets[0]) == static_cast<size_t>(Secret::Count));
}  // namespace

CString SettingsKeyPath() {
    CString path;
    path.Format(u"%s\\%s", kSettingsRoot, kSettingsName);
    return path;
}

const SecretInfo &SecretDefaultInfo(Secret id) { return kSecrets[static_cast<size_t>(id)]; }

CString SecretDefault(Secret id) {
    const SecretInfo &info = SecretDefaultInfo(id);
    CString value(info.builtIn);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, SettingsKeyPath(), 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
    WCHAR buffer[256] = {};
    // Offers 510 of the 512 bytes, so the last character stays zero and ends the text even when
    // the stored value has no terminator.
    DWORD type = 0, size = sizeof(buffer) - sizeof(WCHAR);
    if (RegQueryValueExW(key, info.valueName, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ)
        value = buffer;
    RegCloseKey(key);
    return value;
}

}  // namespace apx

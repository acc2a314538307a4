// ApiExerciser's settings under HKEY_CURRENT_USER "SOFTWARE\Tavrel Inc\ApiExerciser".
// The program reads them and never writes them.
#pragma once

#include "ce/framework.h"

namespace apx {

inline constexpr const WCHAR *kSettingsRoot = u"SOFTWARE\\Tavrel Inc";
inline constexpr const WCHAR *kSettingsName = u"ApiExerciser";
// The settings key path ("%s\%s" of the two above).
CString SettingsKeyPath();

// The secret parameter defaults (PINs, PUKs, service programming codes,
// control keys, the data session password, the Mobile IP keys) are no part of
// the program: each is read from its value under the settings key, and only
// when the value is absent (or unreadable, or longer than 254 characters) the
// built-in default below stands.
enum class Secret {
    Pin,            // "DefaultPin"            the UIM PIN (verify, protection, new PIN)
    Puk,            // "DefaultPuk"            the UIM PUK (and the old PIN of the change)
    Spc,            // "DefaultSpc"            the service programming code
    NetworkSpc,     // "DefaultNetworkSpc"     the SPC of the network settings and active Mobile IP profile
    ControlKey,     // "DefaultControlKey"     the control key de-personalization string
    SessionPassword,// "DefaultSessionPassword" the data session and default profile password
    MobileIpMnHa,   // "DefaultMobileIPMNHA"   the Mobile IP MN-HA key
    MobileIpMnAaa,  // "DefaultMobileIPMNAAA"  the Mobile IP MN-AAA key
    Count
};
struct SecretInfo {
    Secret id;
    const WCHAR *valueName;
    const WCHAR *builtIn;
};
const SecretInfo &SecretDefaultInfo(Secret id);
CString SecretDefault(Secret id);

}  // namespace apx

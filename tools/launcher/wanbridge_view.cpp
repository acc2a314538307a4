/*
 * Collects the driver's debug lines and prints selected ones, together with registry values and
 * named event states that can be read from outside the driver. One capture lives as long as the
 * view, and a cursor into it is shared by both printing methods, so each captured line is
 * considered once. Construct the view before the device is plugged, wait for the attach, then show
 * the attach and later the removal.
 */
#include "wanbridge_view.h"

#include <cstdio>
#include <string>
#include <vector>

#include "ce/debug.h"
#include "launcher_common.h"
#include "windows.h"

namespace launcher {

struct WanbridgeView::Impl {
    ce::system::DebugCapture capture;
    // Index of the first captured line not yet examined; it carries over between calls.
    size_t shown = 0;
    // Lines matching no mark are passed over for good too, so a removal line already captured when
    // the attach lines are shown will not appear later.
    void Show(std::initializer_list<std::u16string_view> marks) {
        auto texts = capture.Texts();
        for (; shown < texts.size(); ++shown) {
            std::u16string line = texts[shown];
            while (!line.empty() && (line.back() == u'\n' || line.back() == u'\r')) line.pop_back();
            for (auto m : marks)
                if (line.find(m) != std::u16string::npos) {
                    std::printf("  driver: %s\n", Narrow(line).c_str());
                    // One match is enough; a line containing two marks would otherwise print
                    // twice.
                    break;
                }
        }
    }
};

WanbridgeView::WanbridgeView() : impl_(std::make_unique<Impl>()) {}
WanbridgeView::~WanbridgeView() = default;

bool WanbridgeView::WaitAttached() {
    // 3000 polls of 10 ms give the limit of about 30 s.
    for (int i = 0; i < 3000; ++i) {
        if (impl_->capture.Count(u"USBDeviceAttachThread: exit")) return true;
        Sleep(10);
    }
    return false;
}

void WanbridgeView::ShowAttached() {
    impl_->Show({u"USBDeviceAttach() called", u"Qmi channel no:", u"DataCapabilities", u"channel activated",
                 u"skipping interface", u"Got QMI service versions", u"Failed to get QMI version info",
                 u"GetClientID(", u"NDIS configuration registered", u"initializing DirectIp channel",
                 u"USBDeviceAttachThread: exit"});
    HKEY key;
    std::printf("published QMI service versions (HKLM\\Software\\Tavrel Inc\\ZQUlvoQMI\\Services):\n");
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\ZQUlvoQMI\\Services", 0, KEY_READ, &key) == 0) {
        for (DWORD i = 0;; ++i) {
            WCHAR name[32], value[32] = {};
            // The name size counts characters but the data size counts bytes: 64 - 2 = 62, which
            // leaves the last zeroed character as terminator.
            DWORD cn = 32, cb = sizeof(value) - sizeof(WCHAR), type = 0;
            if (RegEnumValueW(key, i, name, &cn, nullptr, &type, reinterpret_cast<BYTE *>(value), &cb) != 0) break;
            std::printf("  %s = %s\n", Narrow(name).c_str(), Narrow(std::u16string(value, cb / 2)).c_str());
        }
        RegCloseKey(key);
    }
    std::printf("published values (HKCU\\Software\\Tavrel Inc):\n");
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tavrel Inc", 0, KEY_READ, &key) == 0) {
        for (const char16_t *n : {u"DeviceID", u"MiniportName"}) {
            WCHAR value[64] = {};
            // Holding back one character keeps the zero-filled buffer terminated, which printing
            // it as a plain string relies on.
            DWORD cb = sizeof(value) - sizeof(WCHAR), type = 0;
            if (RegQueryValueExW(key, n, nullptr, &type, reinterpret_cast<BYTE *>(value), &cb) == 0)
                std::printf("  %s = %s\n", Narrow(n).c_str(), Narrow(value).c_str());
        }
        RegCloseKey(key);
    }
    for (const char16_t *n : {u"ZeqUsbHardwarePresent", u"ZeqUsbHardwareAbsent", u"activelow_zeqmdmreset_signal"}) {
        // Opening never creates the event, so a null handle is reported as absent.
        HANDLE h = OpenEventW(EVENT_ALL_ACCESS, FALSE, n);
        // The zero timeout samples the state without blocking, though a successful wait would
        // reset an auto-reset event.
        std::printf("  event %s: %s\n", Narrow(n).c_str(),
                    !h ? "absent" : WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? "set" : "clear");
        if (h) CloseHandle(h);
    }
}

void WanbridgeView::ShowRemoved() {
    impl_->Show({u"Device removed !!!", u"Device Out Channel", u"NdisDeregisterAdapter OK", u"-CleanupQMIChannel",
                 u"Device Removed @", u"exit timeout"});
}

}  // namespace launcher

// Simwarden, the SIM PIN applet: a dialog program on the application
// framework that shows the state of the PIN guarding the card application of
// the module's R-UIM subscription and offers the action that fits it
// (verify, disable, enable, unblock, change). It imports the modem API
// library by ordinal and the shell library's function by ordinal 9.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace simwarden {

enum : int {
    IDD_PIN = 102,
    IDD_PIN_WIDE = 103,
    IDR_MAINFRAME = 128,
    IDC_PLACEHOLDER = 200,
    IDC_STATE = 1001,
    IDC_FIRST = 1002,
    IDC_ACTION = 1003,
    IDC_SECOND = 1004,
    IDC_MESSAGE = 1006,
    IDC_FIRST_LABEL = 1007,
    IDC_SECOND_LABEL = 1008,
    IDC_CHANGE = 1009,
    IDC_REFRESH = 1010,
};

inline constexpr const char16_t *kImagePath = u"\\Windows\\Simwarden.exe";
inline constexpr UINT_PTR kConnectTimer = 0x1400;
inline constexpr UINT WM_DEVICE_REMOVED = WM_APP + 0x1002;
inline constexpr size_t kCardStatusSize = 2173;
inline constexpr size_t kPinField = 255;

void RegisterSimwardenResources();
int SimwardenMain(HINSTANCE instance, LPCWSTR commandLine);
int RunSimwarden();

// The PIN state and retry counts of the application the card record names.
struct CardPin {
    bool found = false;  // false: no such application (index 0xFFFF or out of range)
    uint8_t state = 0;
    uint8_t pinRetries = 0;
    uint8_t pukRetries = 0;
};
CardPin ReadCardPin(const uint8_t *record, size_t size);

// A PIN text into its request field: the 8-bit text, at most kPinField bytes.
size_t PinBytes(const WCHAR *text, uint8_t *field);
// Clears memory that held a PIN (not optimised away).
void Wipe(void *p, size_t n);

}  // namespace simwarden

// Message boxes, beeps, system parameters and the OS version.
//
// MessageBoxW goes to a responder (ce::system::SetMessageBoxResponder; the
// live view's shows the box and waits for a person's answer, ce/liveview.h)
// and, without one, never blocks: it is answered with its first button
// (IDOK for MB_OK and MB_OKCANCEL, IDYES for MB_YESNO and MB_YESNOCANCEL,
// IDABORT for MB_ABORTRETRYIGNORE, IDRETRY for MB_RETRYCANCEL). Every box is
// recorded with its answer for tests.
//
// SPI_GETPLATFORMTYPE answers the booted device's BootOptions::platformType:
// "PocketPC" on Windows Mobile devices; a plain CE device answers its OEM's
// platform name, for which this platform's tests use "CEDevice".
// GetVersionExW reports CE 5.2 (build 19202) on a "PocketPC" device and CE
// 5.0 (build 1400) otherwise, platform VER_PLATFORM_WIN32_CE.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ce/types.h"

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONHAND 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0u
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFMASK 0x00000F00u
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

#define MB_SIMPLE_BEEP 0xFFFFFFFFu

#define SPI_GETPLATFORMTYPE 257u
#define SPI_GETOEMINFO 258u

#define VER_PLATFORM_WIN32s 0u
#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u
#define VER_PLATFORM_WIN32_CE 3u

typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *LPOSVERSIONINFOW, OSVERSIONINFO, *LPOSVERSIONINFO;

extern "C" {

CE_API int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
CE_API BOOL MessageBeep(UINT uType);
// SPI_GETPLATFORMTYPE: pvParam receives the terminated platform type; uiParam
// is its size in bytes (ERROR_INSUFFICIENT_BUFFER when short).
CE_API BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni);
// dwOSVersionInfoSize must be sizeof(OSVERSIONINFOW).
CE_API BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

}  // extern "C"

#define MessageBox MessageBoxW
#define SystemParametersInfo SystemParametersInfoW
#define GetVersionEx GetVersionExW

namespace ce::system {

inline constexpr const char *kPlatformTypeWindowsMobile = "PocketPC";
inline constexpr const char *kPlatformTypePlainCE = "CEDevice";

struct MessageBoxRecord {
    HWND owner;
    std::u16string text;
    std::u16string caption;
    UINT type;
    int answer;
};
using MessageBoxResponder =
    std::function<int(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type)>;
// Empty: answer every box with its first button.
CE_API void SetMessageBoxResponder(MessageBoxResponder responder);
CE_API std::vector<MessageBoxRecord> MessageBoxes();
CE_API void ClearMessageBoxes();
// The first button of a box type (what the default responder answers).
CE_API int FirstButtonOf(UINT type);

// MessageBeep calls so far, and their types in order.
CE_API std::vector<UINT> MessageBeeps();
CE_API void ClearMessageBeeps();

}  // namespace ce::system

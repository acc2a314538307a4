// Scripted message boxes, recorded beeps, system parameters, OS version.
#include "ce/sysinfo.h"

#include <cstring>
#include <mutex>

#include "ce/kernel.h"
#include "ce/platform.h"
#include "ce/text.h"

namespace {

// One lock guards all three fields. The two lists keep growing until the matching Clear function
// empties them, so whoever counts entries should start from a clear.
struct UiState {
    std::mutex lock;
    ce::system::MessageBoxResponder responder;
    std::vector<ce::system::MessageBoxRecord> boxes;
    std::vector<UINT> beeps;
};

UiState &U() {
    // Made on first use and never deleted, so it stays usable for threads and static destructors
    // that still run while the program exits.
    static UiState *s = new UiState;
    return *s;
}

// Without a boot there are no options to ask, so the Windows Mobile type stands in; GetVersionExW
// then reports 5.2 build 19202.
std::string PlatformType() {
    return ce::IsBooted() ? ce::CurrentBoot().platformType : std::string(ce::system::kPlatformTypeWindowsMobile);
}

}  // namespace

extern "C" {

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    std::u16string text = lpText ? lpText : u"";
    // A box without caption is titled "Error" by the system.
    std::u16string caption = lpCaption ? lpCaption : u"Error";
    UiState &u = U();
    ce::system::MessageBoxResponder responder;
    {
        std::lock_guard<std::mutex> g(u.lock);
        // The copy keeps the callable alive even if SetMessageBoxResponder replaces it during the
        // call.
        responder = u.responder;
    }
    // The responder runs without the lock: it may itself show boxes or wait.
    int answer = responder ? responder(hWnd, text, caption, uType) : ce::system::FirstButtonOf(uType);
    std::lock_guard<std::mutex> g(u.lock);
    // Recorded only once the answer is known, so a box that the responder shows itself comes
    // earlier in the list than the box it answers.
    u.boxes.push_back({hWnd, std::move(text), std::move(caption), uType, answer});
    return answer;
}

BOOL MessageBeep(UINT uType) {
    UiState &u = U();
    std::lock_guard<std::mutex> g(u.lock);
    u.beeps.push_back(uType);
    return TRUE;
}

BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT) {
    if (uiAction != SPI_GETPLATFORMTYPE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!pvParam) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string type = ce::text::FromUtf8(PlatformType());
    // Bytes, terminator included: a type of 8 characters needs (8 + 1) * 2 = 18, and a uiParam of
    // 17 fails with the buffer untouched.
    size_t bytes = (type.size() + 1) * sizeof(WCHAR);
    if (uiParam < bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(pvParam, type.c_str(), bytes);
    return TRUE;
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Any other type reports as plain CE, 5.0 build 1400.
    bool mobile = PlatformType() == ce::system::kPlatformTypeWindowsMobile;
    info->dwMajorVersion = 5;
    info->dwMinorVersion = mobile ? 2 : 0;
    info->dwBuildNumber = mobile ? 19202 : 1400;
    info->dwPlatformId = VER_PLATFORM_WIN32_CE;
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    return TRUE;
}

}  // extern "C"

namespace ce::system {

void SetMessageBoxResponder(MessageBoxResponder responder) {
    UiState &u = U();
    std::lock_guard<std::mutex> g(u.lock);
    // An empty responder brings back the default answer from FirstButtonOf.
    u.responder = std::move(responder);
}

std::vector<MessageBoxRecord> MessageBoxes() {
    UiState &u = U();
    std::lock_guard<std::mutex> g(u.lock);
    return u.boxes;
}

void ClearMessageBoxes() {
    UiState &u = U();
    std::lock_guard<std::mutex> g(u.lock);
    u.boxes.clear();
}

int FirstButtonOf(UINT type) {
    // The mask drops icon and default-button bits, so MB_YESNO with an icon still gives IDYES.
    // MB_OK, MB_OKCANCEL and unknown types end at IDOK.
    switch (type & MB_TYPEMASK) {
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO: return IDYES;
    case MB_RETRYCANCEL: return IDRETRY;
    default: return IDOK;
    }
}

std::vector<UINT> MessageBeeps() {
    UiState &u = U();
    std::lock_guard<std::mutex> g(u.lock);
    return u.beeps;
}

void ClearMessageBeeps() {
    UiState &u = U();
    std::lock_guard<std::mutex> g(u.lock);
    u.beeps.clear();
}

}  // namespace ce::system

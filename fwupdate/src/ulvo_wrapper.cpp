// The modem API binding (see ulvo_wrapper.h).
#include "ulvo_wrapper.h"

#include <cstring>

#include "ToolBox.h"
#include "fwstatus.h"
#include "modem.h"
#include "toolboxdebug.h"

namespace {
// One time and one call counter for each traced method, handed to its CTbdTraceScope. They are
// globals, so all wrapper objects add to the same figures.
LONG g_lInitTime, g_lInitCalls, g_lLoadTime, g_lLoadCalls, g_lConnectTime, g_lConnectCalls;
LONG g_lIdsTime, g_lIdsCalls, g_lQdlTime, g_lQdlCalls, g_lBootTime, g_lBootCalls, g_lResetTime, g_lResetCalls;
LONG g_lAwakeTime, g_lAwakeCalls, g_lStatusTime, g_lStatusCalls;

// Looks up an export and gives it the wanted function type. The compiler cannot check that T
// matches the library's real signature, so each typedef has to. A missing export gives null, which
// the callers test.
template <class T>
T Lookup(HMODULE lib, const WCHAR *name) {
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddressW(lib, name)));
}

// Makes a function pointer printable with %x. In a 64-bit process only the low 32 bits remain, so
// the value serves the log and nothing else.
DWORD Address(void (*fn)()) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(fn)); }
template <class T>
DWORD Address(T fn) {
    // The cast makes the argument an exact match for the plain overload above, which wins over
    // this template, so the call does not recurse.
    return Address(reinterpret_cast<void (*)()>(fn));
}

// The engine's wait: ends early (false) when the run is stopping.
bool WrapperSleep(DWORD ms) { return g_Modem.InterruptibleSleep(ms); }
}  // namespace

// Leaves no pointer into the library, both after a load that lacked a required function and before
// DeInit unloads it. A function pointer added to the class has to be cleared here too.
void CUlvoApiWrapper::ClearFunctions() {
    m_pfnDUZAZOConnect = nullptr;
    m_pfnZeqWWANConnect = nullptr;
    m_pfnSetImagesPreference = nullptr;
    m_pfnGetImagesPreference = nullptr;
    m_pfnZeqGetCurrentImages = nullptr;
    m_pfnResetDevice = nullptr;
    m_pfnDUZAZODisconnect = nullptr;
    m_pfnGetImageInfo3KW = nullptr;
    m_pfnSwitchModemToBootMode = nullptr;
    m_pfnZeqGetFwUpdateStatus = nullptr;
    m_pfnZeqGetImagesPreferenceNoWait = nullptr;
}

// Builds the library's full path from the program's own, so the DLL is taken from that folder and
// not from the search path. A false return leaves m_bInitialized unset, and the operations then
// refuse to run.
bool CUlvoApiWrapper::Initialize() {
    CTbdTraceScope scope(u"CUlvoApiWrapper::Initialize", &g_lInitTime, &g_lInitCalls);
    WCHAR path[520] = {};
    if (GetModuleFileNameW(nullptr, path, 520) == 0) {
        TbdLog(TBCT_INFO, 3, u"Failed to get PXN directory");
        return false;
    }
    WCHAR *slash = wcsrchr(path, u'\\');
    if (!slash) {
        TbdLog(TBCT_INFO, 3, u"Incorrect PXN directory %s", path);
        return false;
    }
    // Cuts behind the last backslash and keeps it: "\Tools\pxn.exe" becomes "\Tools\", and the
    // join below gives "\Tools\UlvoApi.dll".
    slash[1] = 0;
    // The file name has 11 characters, so a folder of up to 508 fits: 508 + 11 = 519, plus the
    // terminator makes 520.
    if (wcslen(path) + wcslen(u"UlvoApi.dll") >= 520) {
        TbdLog(TBCT_INFO, 3, u"Incorrect PXN directory %s", path);
        return false;
    }
    wcscat(path, u"UlvoApi.dll");
    if (!LoadUlvoApi(path)) return false;
    // Set last, so that a thread that sees true also finds the function pointers filled in.
    m_bInitialized.store(true);
    return true;
}

bool CUlvoApiWrapper::LoadUlvoApi(const WCHAR *path) {
    CTbdTraceScope scope(u"CUlvoApiWrapper::LoadUlvoApi", &g_lLoadTime, &g_lLoadCalls);
    m_hLibrary = LoadLibraryW(path);
    if (!m_hLibrary) {
        TbdLog(TBCT_INFO, 3, u"LoadLibrary for %s failed", path);
        return false;
    }
    TbdLog(TBCT_INFO, 1, u"LoadLibrary for %s succeeded", path);
    HMODULE lib = m_hLibrary;
    m_pfnZeqWWANConnect = Lookup<PFN_ZeqWWANConnect>(lib, u"ZeqWWANConnect");
    // ZeqWWANConnect is preferred, and DUZAZOConnect is looked up only when it is missing.
    // ConnectToDevice relies on this: one null pointer tells it to use the other.
    if (m_pfnZeqWWANConnect) {
        TbdLog(TBCT_INFO, 1, u"ZeqWWANConnect loaded at 0x%x", Address(m_pfnZeqWWANConnect));
        TbdLog(TBCT_INFO, 1, u"DUZAZOConenct NOT loaded");
    } else {
        TbdLog(TBCT_INFO, 1, u"Failed to load ZeqWWANConnect");
        m_pfnDUZAZOConnect = Lookup<PFN_DUZAZOConnect>(lib, u"DUZAZOConnect");
        TbdLog(TBCT_INFO, 1, u"DUZAZOConnect loaded at 0x%x", Address(m_pfnDUZAZOConnect));
    }
    m_pfnDUZAZODisconnect = Lookup<PFN_DUZAZODisconnect>(lib, u"DUZAZODisconnect");
    TbdLog(TBCT_INFO, 1, u"DUZAZODisconnect loaded at 0x%x", Address(m_pfnDUZAZODisconnect));
    m_pfnSetImagesPreference = Lookup<PFN_SetImagesPreference>(lib, u"SetImagesPreference");
    TbdLog(TBCT_INFO, 1, u"SetImagePreference loaded at 0x%x", Address(m_pfnSetImagesPreference));
    m_pfnGetImagesPreference = Lookup<PFN_GetImagesPreference>(lib, u"GetImagesPreference");
    TbdLog(TBCT_INFO, 1, u"GetImagePreference loaded at 0x%x", Address(m_pfnGetImagesPreference));
    m_pfnZeqGetCurrentImages = Lookup<PFN_GetImagesPreference>(lib, u"ZeqGetCurrentImages");
    TbdLog(TBCT_INFO, 1, u"ZeqGetCurrentImages loaded at 0x%x", Address(m_pfnZeqGetCurrentImages));
    m_pfnResetDevice = Lookup<PFN_ResetDevice>(lib, u"ResetDevice");
    TbdLog(TBCT_INFO, 1, u"ResetDevice loaded at 0x%x", Address(m_pfnResetDevice));
    m_pfnGetImageInfo3KW = Lookup<PFN_GetImageInfo3KW>(lib, u"GetImageInfo3KW");
    TbdLog(TBCT_INFO, 1, u"GetImageInfo3KW loaded at 0x%x", Address(m_pfnGetImageInfo3KW));
    m_pfnSwitchModemToBootMode = Lookup<PFN_SwitchModemToBootMode>(lib, u"SwitchModemToBootMode");
    TbdLog(TBCT_INFO, 1, u"SwitchModemToBootMode loaded at 0x%x", Address(m_pfnSwitchModemToBootMode));
    m_pfnZeqGetFwUpdateStatus = Lookup<PFN_ZeqGetFwUpdateStatus>(lib, u"ZeqGetFwUpdateStatus");
    TbdLog(TBCT_INFO, 1, u"ZeqGetFwUpdateStatus loaded at 0x%x", Address(m_pfnZeqGetFwUpdateStatus));
    m_pfnZeqGetImagesPreferenceNoWait = Lookup<PFN_GetImagesPreference>(lib, u"ZeqGetImagesPreferenceNoWait");
    TbdLog(TBCT_INFO, 1, u"ZeqDummyGetModelId loaded at 0x%x", Address(m_pfnZeqGetImagesPreferenceNoWait));

    // One connect function of the two is enough. The status query and the no-wait query are left
    // out of the test, because CheckFwUpdateStatus and KeepModemAwake check them for null
    // themselves. After a failure here the library stays loaded in m_hLibrary until DeInit frees
    // it.
    const bool haveConnect = m_pfnZeqWWANConnect || m_pfnDUZAZOConnect;
    if (!haveConnect || !m_pfnSetImagesPreference || !m_pfnGetImagesPreference || !m_pfnResetDevice ||
        !m_pfnDUZAZODisconnect || !m_pfnGetImageInfo3KW || !m_pfnSwitchModemToBootMode) {
        TbdLog(TBCT_INFO, 3, u"Failed to retrieve function pointers");
        ClearFunctions();
        return false;
    }
    return true;
}

// The flag falls first, so a connect loop stops at its next pass, then the pointers go, then the
// library they point into. The pointers have no lock, so no other method may be inside a library
// call at this time. A second call does nothing more.
void CUlvoApiWrapper::DeInit() {
    m_bInitialized.store(false);
    ClearFunctions();
    if (m_hLibrary) {
        FreeLibrary(m_hLibrary);
        m_hLibrary = nullptr;
    }
}

// Keeps each result as the current one, but stores the last error only for a failure, and only if
// the caller asks for it. A success never clears an earlier error, so GetLastApiError can report a
// failure from an operation before the latest.
void CUlvoApiWrapper::Record(ULONG result, bool lastError) {
    m_dwCurrentResult.store(result);
    if (result != 0 && lastError) m_dwLastError.store(result);
}

// Tries to connect about once a second. It returns 0 when connected, 2 when the run is ending, 8
// when the device is removed, and otherwise the library's result from the last try. After 0 the
// caller owes a disconnect through EndOperation.
DWORD CUlvoApiWrapper::ConnectToDevice(DWORD retries) {
    CTbdTraceScope scope(u"CUlvoApiWrapper::ConnectToDevice", &g_lConnectTime, &g_lConnectCalls);
    TbdLog(TBCT_INFO, 1, u"ConnectToDevice with retry setting %d", retries);
    DWORD failed = 0;
    ULONG result = 0;
    for (;;) {
        // Both tests are repeated before each try, so an unload or a removal during the pause is
        // noticed before the library is called again.
        if (!m_bInitialized.load()) {
            TbdLog(TBCT_INFO, 1, u"UlvoApiWrapper deinitialized, application is quitting");
            return 2;
        }
        if (g_Modem.IsDeviceRemoved()) {
            TbdLog(TBCT_INFO, 1, u"Device removal signalled, no further attempt to connect to device.");
            return 8;
        }
        if (m_pfnZeqWWANConnect) {
            ULONG value = 0;
            result = m_pfnZeqWWANConnect(0, &value);
        } else {
            result = m_pfnDUZAZOConnect();
        }
        Record(result, true);
        if (result == 0) break;
        // The run's end interrupts the pause: the engine stops its worker
        // before it unloads the library.
        if (!WrapperSleep(1000)) {
            TbdLog(TBCT_INFO, 1, u"UlvoApiWrapper deinitialized, application is quitting");
            return 2;
        }
        ++failed;
        TbdLog(TBCT_INFO, 1, m_pfnZeqWWANConnect ? u"ZeqWWANConnect retry count: %d" : u"DUZAZOConnect retry count: %d",
               failed);
        // retries counts tries in total, the first included: 3 goes to 2, 1 and 0 over three
        // failures, and the third result is returned. A value of 0 skips the countdown, so the
        // loop runs until it connects, the run ends or the device goes.
        if (retries != 0 && --retries == 0) break;
    }
    if (result == 0) TbdLog(TBCT_INFO, 1, u"Connection to device established on retry: %d", failed);
    return result;
}

// Opens an operation with a single connection try. After true, every way out of the caller must
// pass EndOperation; after false there is no connection to close.
bool CUlvoApiWrapper::BeginOperation() {
    m_bUnsupported.store(false);
    if (!m_bInitialized.load()) {
        TbdLog(TBCT_INFO, 3, u"UlvoApiWrapper not initialized");
        return false;
    }
    DWORD r = ConnectToDevice(1);
    if (r != 0) {
        TbdLog(TBCT_INFO, 3, u"Failed to connect to device, ec = %d", r);
        // ConnectToDevice records only the library's results, so its own codes 2 and 8 reach
        // GetLastApiError through this line.
        m_dwLastError.store(r);
        return false;
    }
    return true;
}

// Disconnects, and does nothing at the library if the pointer is already cleared. A failed
// disconnect replaces the last error, while a successful one leaves the operation's own error
// readable.
void CUlvoApiWrapper::EndOperation() {
    ULONG r = m_pfnDUZAZODisconnect ? m_pfnDUZAZODisconnect() : 0;
    Record(r, true);
    if (r != 0) TbdLog(TBCT_INFO, 3, u"Failed to disconnect device, ec = %d", r);
}

// Describes both image files in one byte list: a count of 2, then for each file its type, a
// 16-byte id, a length byte and the build text. The longest list is 1 + 2 * (1 + 16 + 1 + 32) =
// 101 bytes. It does not check the function pointer, so the library must be loaded. The size is
// written only on success.
bool CUlvoApiWrapper::GetImageIds(UpdateInfo *pInfo, DWORD *pSize, BYTE *pList) {
    CTbdTraceScope scope(u"CUlvoApiWrapper::GetImageIds", &g_lIdsTime, &g_lIdsCalls);
    if (!pInfo || !pSize || !pList) {
        TbdLog(TBCT_INFO, 3, u"Invalid argument");
        return false;
    }
    DWORD size = 0;
    pList[size++] = 2;
    const WCHAR *paths[2] = {pInfo->szFile1, pInfo->szFile2};
    for (int i = 0; i < 2; ++i) {
        TbdLog(TBCT_INFO, 1, u"Image: %s", paths[i]);
        BYTE type = 0xFF;
        BYTE id[16] = {};
        ULONG value = 0;
        WCHAR build[33] = {};
        ULONG r = m_pfnGetImageInfo3KW(0, 0, paths[i], &type, id, &value, 32, build);
        Record(r, false);
        // A type left at 0xFF by the library fails here along with the unknown ones.
        // ResetUlvoToQdlMode treats 0 as the firmware image and 1 as the configuration image.
        if (r != 0 || type > 1) {
            TbdLog(TBCT_INFO, 3, u"Get Dowanloaded Image and Build ID failed.");
            return false;
        }
        build[32] = 0;  // the library fills 32 characters, not always a terminator
        if (pInfo->dwDeviceType == DEV_U5K) {
            // The id is 16 bytes, not a text: shown as text, never beyond them.
            WCHAR idText[17] = {};
            for (int k = 0; k < 16 && id[k]; ++k) idText[k] = id[k];
            TbdLog(TBCT_INFO, 1, u"Image ID: %s", idText);
        }
        TbdLog(TBCT_INFO, 1, u"Build ID: %s", build);
        pList[size++] = type;
        std::memcpy(pList + size, id, 16);
        size += 16;
        char narrow[33] = {};
        const int chars = static_cast<int>(wcslen(build));
        // The length is passed without the terminator, so n counts text bytes only: a 20-character
        // ASCII build gives n = 20 and an entry of 38 bytes. Text that needs more than 32 bytes
        // fails the conversion.
        int n = chars ? WideCharToMultiByte(CP_ACP, 0, build, chars, narrow, 32, nullptr, nullptr) : 0;
        if (n <= 0) {
            // An empty build text never reaches the conversion, so GetLastError would hold
            // something unrelated; a fixed code is stored in its place.
            m_dwLastSystemError = chars ? GetLastError() : ERROR_INVALID_DATA;
            TbdLog(TBCT_INFO, 3, u"Image Type %d Build ID failed: %d.", i, m_dwLastSystemError);
            return false;
        }
        pList[size++] = static_cast<BYTE>(n);
        std::memcpy(pList + size, narrow, static_cast<size_t>(n));
        size += static_cast<DWORD>(n);
    }
    *pSize = size;
    return true;
}

// Tells the modem which images are wanted, notes in pInfo which of them it still needs, then
// resets it. pLibError is written only when setting the preference fails; a failed reset shows in
// GetLastApiError.
bool CUlvoApiWrapper::ResetUlvoToQdlMode(UpdateInfo *pInfo, DWORD *pLibError) {
    CTbdTraceScope scope(u"CUlvoApiWrapper::ResetUlvoToQdlMode", &g_lQdlTime, &g_lQdlCalls);
    if (!BeginOperation()) return false;
    bool ok = false;
    BYTE list[256] = {};
    DWORD size = 0;
    if (!GetImageIds(pInfo, &size, list)) {
        TbdLog(TBCT_INFO, 3, u"GetImageIDs Failed.");
        EndOperation();
        return false;
    }
    TbdLog(TBCT_INFO, 1, u"Set downloaded images to be Prefered images");
    // Both flags start at 1, and the modem's answer below can only take them away.
    pInfo->bDownloadFile1 = 1;
    pInfo->bDownloadFile2 = 1;
    ULONG count = 2;
    BYTE types[255] = {};
    // The slot travels as one byte, so the default 0xFF from InitUpdateInfo passes through
    // unchanged.
    ULONG r = m_pfnSetImagesPreference(size, list, pInfo->bForce, static_cast<BYTE>(pInfo->dwSlot & 0xFF), &count, types);
    Record(r, false);
    if (r != 0) {
        if (pLibError) *pLibError = r;
        TbdLog(TBCT_INFO, 3, u"Failed to SetImagesPreference, ec = %d", r);
    } else {
        TbdLog(TBCT_INFO, 1, u"Successfully set image preference");
        // count and types name the images the modem still lacks: a count of 1 with type 0 clears
        // bDownloadFile2, and with type 1 clears bDownloadFile1. An unexpected answer is only
        // logged, and both images stay selected.
        if (count == 2) {
            TbdLog(TBCT_INFO, 1, u"Both firmware and configuation images need to be downloaded");
        } else if (count == 1 && types[0] == 0) {
            pInfo->bDownloadFile2 = 0;
            TbdLog(TBCT_INFO, 1, u"Only firmware image needs to be downloaded");
        } else if (count == 1 && types[0] == 1) {
            pInfo->bDownloadFile1 = 0;
            TbdLog(TBCT_INFO, 1, u"Only configuration image needs to be downloaded");
        } else if (count == 0) {
            pInfo->bDownloadFile1 = 0;
            pInfo->bDownloadFile2 = 0;
            SetFwDownloadValue(u"FileCount", 0);
            TbdLog(TBCT_INFO, 1, u"No image download required");
        } else {
            TbdLog(TBCT_INFO, 1, u"Incorrect response received for number of required images: %d", count);
        }
        // The reset is sent whatever the count was, even 0, and its result alone decides the
        // return value.
        ULONG rr = m_pfnResetDevice();
        Record(rr, true);
        if (rr == 0) {
            TbdLog(TBCT_INFO, 1, u"Successfully sent reset command to device");
            ok = true;
        } else {
            TbdLog(TBCT_INFO, 3, u"Failed to ResetDevice, ec = %d", rr);
        }
    }
    EndOperation();
    return ok;
}

// Asks the modem to switch to its boot mode through the library. True means that the command was
// accepted, not that the modem has already come back in that mode.
bool CUlvoApiWrapper::ResetDeviceToDownloadMode() {
    CTbdTraceScope scope(u"CUlvoApiWrapper::ResetDeviceToDownloadMode", &g_lBootTime, &g_lBootCalls);
    if (!BeginOperation()) return false;
    ULONG r = m_pfnSwitchModemToBootMode();
    Record(r, true);
    if (r != 0) TbdLog(TBCT_INFO, 3, u"Failed to reset device to download mode, ec = %d", r);
    EndOperation();
    return r == 0;
}

// A plain reset with no image preference set first, unlike ResetUlvoToQdlMode.
bool CUlvoApiWrapper::ResetModem() {
    CTbdTraceScope scope(u"CUlvoApiWrapper::ResetModem", &g_lResetTime, &g_lResetCalls);
    if (!BeginOperation()) return false;
    ULONG r = m_pfnResetDevice();
    Record(r, true);
    if (r != 0) TbdLog(TBCT_INFO, 3, u"Failed to reset device, ec = %d", r);
    EndOperation();
    return r == 0;
}

// Queries the modem every two seconds, up to 60 times, which is about two minutes. True means that
// a query failed and the modem is taken to be resetting. False covers the rest: no connection, a
// run that is ending, or a modem that answered to the last.
bool CUlvoApiWrapper::KeepModemAwake() {
    CTbdTraceScope scope(u"CUlvoApiWrapper::KeepModemAwake", &g_lAwakeTime, &g_lAwakeCalls);
    if (!BeginOperation()) return false;
    PFN_GetImagesPreference query =
        m_pfnZeqGetImagesPreferenceNoWait ? m_pfnZeqGetImagesPreferenceNoWait : m_pfnGetImagesPreference;
    bool resetting = false;
    for (int i = 0; i < 60; ++i) {
        // The library may overwrite the size, so it is set back to the buffer's 256 bytes for each
        // query.
        ULONG size = 256;
        BYTE list[256] = {};
        ULONG r = query(&size, list);
        m_dwCurrentResult.store(r);
        // With 1070 or 1071 the modem has still answered, so these count as being awake just like
        // 0.
        if (r == 0 || r == 1070 || r == 1071) {
            TbdLog(TBCT_INFO, 1, u"Successfully sent GetImagePreference, sleep 2 seconds and continue.");
            if (!WrapperSleep(2000)) break;  // the run is ending
            continue;
        }
        m_dwLastError.store(r);
        TbdLog(TBCT_INFO, 1, u"Failed to get correct response from GetImagePreference: %d, device is probably resetting",
               r);
        resetting = true;
        break;
    }
    EndOperation();
    return resetting;
}

// Asks the modem how the update went. True also covers a modem that cannot tell, so the caller
// must check WasUnsupported before it uses the outputs. pSupported is written only when the
// library lacks the function, so the caller sets it beforehand. On entry pRefSize and pLogSize
// hold the buffer capacities.
bool CUlvoApiWrapper::CheckFwUpdateStatus(BYTE *pSupported, DWORD *pResult, BYTE *pImageType, DWORD *pRefData,
                                          BYTE *pRefSize, char *pRefString, WORD *pLogSize, char *pLogString) {
    CTbdTraceScope scope(u"CUlvoApiWrapper::CheckFwUpdateStatus", &g_lStatusTime, &g_lStatusCalls);
    m_bUnsupported.store(false);
    if (!pSupported || !pResult || !pImageType || !pRefData || !pRefSize || !pRefString || !pLogSize || !pLogString) {
        TbdLog(TBCT_INFO, 3, u"Invalid NULL pointer argument");
        return false;
    }
    if (!m_pfnZeqGetFwUpdateStatus) {
        *pSupported = 0;
        TbdLog(TBCT_INFO, 3, u"ZeqGetFwUpdateStatus is not supported in current UlvoApi");
        return false;
    }
    if (!m_bInitialized.load()) {
        TbdLog(TBCT_INFO, 3, u"UlvoApiWrapper not initialized");
        return false;
    }
    if (g_Modem.IsDeviceRemoved()) {
        TbdLog(TBCT_INFO, 3, u"Device removal signalled, no further update status check");
        return false;
    }
    UpdateInfo *ui = g_Modem.GetUpdateInfo();
    // With no request at hand, 120 tries and no delays apply. The delays are in milliseconds and
    // are divided by 1000 only for the log.
    const DWORD retries = ui ? ui->dwConnectRetries : 120;
    const DWORD connectDelay = ui ? ui->dwConnectDelay : 0;
    const DWORD statusDelay = ui ? ui->dwStatusCheckDelay : 0;
    // The caller's capacities: every answer is kept within them.
    const BYTE refCapacity = *pRefSize;
    const WORD logCapacity = *pLogSize;
    bool ok = false;
    // Only a failed query is repeated, each time with a new connection and both delays. A failed
    // connection ends the check at once, since ConnectToDevice has already used up its own
    // retries.
    for (int attempt = 1; attempt <= 6 && !ok; ++attempt) {
        if (connectDelay) {
            TbdLog(TBCT_INFO, 1, u"Wait %d seconds before connecting to device", connectDelay / 1000);
            if (!WrapperSleep(connectDelay)) return false;
        } else {
            TbdLog(TBCT_INFO, 1, u"No need to wait before connecting to device");
        }
        DWORD c = ConnectToDevice(retries);
        if (c != 0) {
            TbdLog(TBCT_INFO, 3, u"Failed to connect to device, ec = %d", c);
            m_dwLastError.store(c);
            return false;
        }
        if (statusDelay) {
            TbdLog(TBCT_INFO, 1, u"Wait %d seconds before checking update status", statusDelay / 1000);
            if (!WrapperSleep(statusDelay)) {
                // The connection is already open at this wait, so it has to be closed before
                // leaving; the wait before connecting needs no such step.
                EndOperation();
                return false;
            }
        } else {
            TbdLog(TBCT_INFO, 1, u"No need to wait before checking update status");
        }
        *pImageType = 0xFF;
        *pRefData = 0xFFFFFFFF;
        *pRefSize = refCapacity;
        *pLogSize = logCapacity;
        // The outputs are set afresh on each attempt, so nothing from a failed call shows up in
        // the next answer.
        if (refCapacity) std::memset(pRefString, 0, refCapacity);
        if (logCapacity) std::memset(pLogString, 0, logCapacity);
        ULONG r = m_pfnZeqGetFwUpdateStatus(pResult, pImageType, pRefData, pRefSize, pRefString, pLogSize, pLogString);
        Record(r, true);
        if (r != 0) {
            TbdLog(TBCT_INFO, 3, u"Failed in calling UlvoApi->ZeqGetFwUpdateStatus, ec = %d", r);
            // Asking again would not change this answer, so it ends the loop as a success with
            // m_bUnsupported set.
            if (r == 1071) {
                TbdLog(TBCT_INFO, 1, u"Device does not support checking FW update status");
                m_bUnsupported.store(true);
                ok = true;
            }
        } else {
            // The sizes the library hands back are kept to the buffers, and the log text is terminated.
            if (*pRefSize > refCapacity) *pRefSize = refCapacity;
            if (*pLogSize > logCapacity) *pLogSize = logCapacity;
            if (logCapacity) pLogString[logCapacity - 1] = 0;
            WCHAR ref[256] = {};
            // The size is a byte, so at most 255 characters are copied and the last zero of ref
            // stays as terminator. The cast to BYTE keeps a character such as 0xE9 from being
            // sign-extended to 0xFFE9.
            for (BYTE k = 0; k < *pRefSize; ++k) ref[k] = static_cast<BYTE>(pRefString[k]);
            TbdLog(TBCT_INFO, 1, u"UlvoApi->ZeqGetFwUpdateStatus returned: RC: 0x%x, ImageType: %d, RefData: 0x%x, RefString: %s",
                   *pResult, *pImageType, *pRefData, ref);
            if (pLogString[0]) TbdLog(TBCT_INFO, 1, u"Log string: %S", pLogString);
            ok = true;
        }
        // Each attempt closes its own connection, so the next one can connect again.
        EndOperation();
        TbdLog(TBCT_INFO, 1, u"Checking update status %s on attempt %d", ok ? u"succeeded" : u"failed", attempt);
    }
    return ok;
}

// The binding to the maker's modem API library "UlvoApi.dll": loaded from the
// program's own folder, its functions looked up by name; five operations
// for the engine, each of which connects, calls the library and disconnects.
#pragma once

#include <atomic>

#include "update_request.h"
#include "windows.h"

typedef ULONG (*PFN_DUZAZOConnect)();
typedef ULONG (*PFN_ZeqWWANConnect)(ULONG reserved, ULONG *value);
typedef ULONG (*PFN_DUZAZODisconnect)();
typedef ULONG (*PFN_SetImagesPreference)(ULONG listSize, const BYTE *list, ULONG force, BYTE slot, ULONG *typeCount,
                                         BYTE *types);
typedef ULONG (*PFN_GetImagesPreference)(ULONG *size, BYTE *list);
typedef ULONG (*PFN_ResetDevice)();
typedef ULONG (*PFN_GetImageInfo3KW)(ULONG reserved1, ULONG reserved2, const WCHAR *path, BYTE *imageType,
                                     BYTE *imageId, ULONG *value, WORD buildCapacity, WCHAR *buildId);
typedef ULONG (*PFN_SwitchModemToBootMode)();
typedef ULONG (*PFN_ZeqGetFwUpdateStatus)(ULONG *result, BYTE *imageType, ULONG *refData, BYTE *refSize,
                                          char *refString, WORD *logSize, char *logString);

class CUlvoApiWrapper {
public:
    CUlvoApiWrapper() = default;
    ~CUlvoApiWrapper() = default;
    CUlvoApiWrapper(const CUlvoApiWrapper &) = delete;
    CUlvoApiWrapper &operator=(const CUlvoApiWrapper &) = delete;

    bool Initialize();
    bool LoadUlvoApi(const WCHAR *path);
    void DeInit();
    DWORD ConnectToDevice(DWORD retries);
    // The image preference list of the request's two images (256-byte buffer).
    bool GetImageIds(UpdateInfo *pInfo, DWORD *pSize, BYTE *pList);
    bool ResetUlvoToQdlMode(UpdateInfo *pInfo, DWORD *pLibError);
    bool ResetDeviceToDownloadMode();
    bool ResetModem();
    bool KeepModemAwake();
    bool CheckFwUpdateStatus(BYTE *pSupported, DWORD *pResult, BYTE *pImageType, DWORD *pRefData, BYTE *pRefSize,
                             char *pRefString, WORD *pLogSize, char *pLogString);
    DWORD GetLastApiError() const { return m_dwLastError.load(); }
    bool IsInitialized() const { return m_bInitialized.load(); }
    // Whether the latest operation found that the module does not support
    // its request (1071); cleared as each operation starts.
    bool WasUnsupported() const { return m_bUnsupported.load(); }
    DWORD GetLastSystemError() const { return m_dwLastSystemError; }

private:
    bool BeginOperation();
    void EndOperation();
    void Record(ULONG result, bool lastError);
    void ClearFunctions();

    HMODULE m_hLibrary = nullptr;
    DWORD m_dwLastSystemError = 0;
    std::atomic<DWORD> m_dwLastError{0};
    std::atomic<DWORD> m_dwCurrentResult{0};
    std::atomic<bool> m_bInitialized{false};
    std::atomic<bool> m_bUnsupported{false};
    PFN_DUZAZOConnect m_pfnDUZAZOConnect = nullptr;
    PFN_ZeqWWANConnect m_pfnZeqWWANConnect = nullptr;
    PFN_SetImagesPreference m_pfnSetImagesPreference = nullptr;
    PFN_GetImagesPreference m_pfnGetImagesPreference = nullptr;
    PFN_GetImagesPreference m_pfnZeqGetCurrentImages = nullptr;
    PFN_ResetDevice m_pfnResetDevice = nullptr;
    PFN_DUZAZODisconnect m_pfnDUZAZODisconnect = nullptr;
    PFN_GetImageInfo3KW m_pfnGetImageInfo3KW = nullptr;
    PFN_SwitchModemToBootMode m_pfnSwitchModemToBootMode = nullptr;
    PFN_ZeqGetFwUpdateStatus m_pfnZeqGetFwUpdateStatus = nullptr;
    PFN_GetImagesPreference m_pfnZeqGetImagesPreferenceNoWait = nullptr;
};

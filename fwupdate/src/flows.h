// The download flows of the engine (the normal update in streaming download
// mode, the emergency download of a flash programmer and boot loaders, the
// final update status) and the modem API binding, behind the engine's
// backend next to the serial protocols.
#pragma once

#include <memory>

#include "protocol_backend.h"
#include "ulvo_wrapper.h"

class CFlashwrightBackend : public CProtocolBackend {
public:
    DWORD RunFlowState(CModem &modem, DWORD state) override;

    bool WrapperCreate() override;
    bool WrapperInitialize() override;
    bool WrapperInitialized() override;
    bool WrapperResetDeviceToDownloadMode() override;
    DWORD WrapperResetUlvoToQdlMode(UpdateInfo *pInfo) override;
    bool WrapperResetModem() override;
    void WrapperKeepModemAwake() override;
    void WrapperDeInit() override;
    void WrapperDelete() override;
    CUlvoApiWrapper *Wrapper() const { return m_pWrapper.get(); }

    // State handlers (engine's worker thread).
    DWORD StreamingDownload(CModem &m);
    DWORD GetDmssDownloadParameters(CModem &m);
    DWORD DownloadFlashProgrammer(CModem &m);
    DWORD LaunchFlashProgrammer(CModem &m);
    DWORD DownloadPartitionTable(CModem &m);
    // States 10 to 16.
    DWORD DownloadBootStage(CModem &m, DWORD state);
    DWORD CheckFwUpdateStatus(CModem &m);

    // What the flow of state 5 (the images) or 7 (the flash programmer) would
    // refuse, found before anything is sent: its secondary error, or 0.
    DWORD CheckImages(CModem &m, DWORD state) override;
    DWORD CheckImageFile(const UpdateInfo *ui, const WCHAR *path);

    DWORD DownloadImageFiles(CModem &m, const WCHAR *path);
    DWORD VerifyImageFile(CModem &m, const WCHAR *path, HANDLE *pFile, DWORD *pSize);
    DWORD DownloadEmergencyFiles(CModem &m, DWORD index);
    // Reads emergency file `index` of the image folder (LocalAlloc'd): 0, 70, 71 or 72.
    DWORD ReadEmergencyFile(const UpdateInfo *ui, DWORD index, BYTE **pData, DWORD *pSize);
    // The binary image of a HEX flash programmer (LocalFree'd by the caller), or
    // none when it does not convert or (9x00) holds nothing past its first 8 KB.
    BYTE *ProgrammerImage(DWORD type, const BYTE *data, DWORD size, DWORD *pStart, DWORD *pLength);
    DWORD SendFlashProgrammerData(CModem &m, const BYTE *data, DWORD size);
    DWORD SendSaharaFlashProgrammerData(const BYTE *data, DWORD size);
    DWORD SendPartitionData(const BYTE *data, DWORD size);
    DWORD SendImageData(CModem &m, const BYTE *data, DWORD size);

    DmssParameters m_DmssParameters;
    DWORD m_dwLaunchAddress = 0;
    WCHAR m_szEmergencyFilePath[520] = {};

private:
    std::unique_ptr<CUlvoApiWrapper> m_pWrapper;
};

// Opens an image of the request (a bare name in the image folder): 0, 100 or 101.
DWORD OpenImageFile(const UpdateInfo *ui, const WCHAR *path, HANDLE *pFile, DWORD *pSize);

// Installs the image search and validation and this backend for the program's run.
void InstallFlashwrightParts();

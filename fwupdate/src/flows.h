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

    DWORD DownloadImageFiles(CModem &m, const WCHAR *path);
    DWORD VerifyImageFile(CModem &m, const WCHAR *path, HANDLE *pFile, DWORD *pSize);
    DWORD DownloadEmergencyFiles(CModem &m, DWORD index);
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

// Installs the image search and validation and this backend for the program's run.
void InstallFlashwrightParts();

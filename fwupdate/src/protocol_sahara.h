// Sahara: the module speaks first (Hello), then asks for the image piece by
// piece until it reports the end of the image. Packets are little-endian
// 32-bit words, sent and received unframed.
#pragma once

#include "protocol.h"

class CSaharaProtocol : public CProtocol {
public:
    CSaharaProtocol();
    ~CSaharaProtocol() override;

    DWORD SendTestCmds() override;
    DWORD BuildRequest(Transaction *t) override;
    DWORD ParseResponse(Transaction *t) override;
    DWORD ProcessCommand(Transaction *t) override;

    DWORD ProcessHello();
    DWORD ProcessReadData();
    DWORD TransferImage(DWORD imageId, const BYTE *data, DWORD length);
    DWORD IssueDone();
    DWORD ResetDevice();

    struct ModuleHello {
        DWORD version, compatibleVersion, maxCommandLength, mode;
    };
    const ModuleHello &GetModuleHello() const { return m_Hello; }
    DWORD GetCurrentCommand() const { return m_dwCommand; }
    DWORD GetReadImageId() const { return m_dwReadImageId; }
    DWORD GetReadOffset() const { return m_dwReadOffset; }
    DWORD GetReadLength() const { return m_dwReadLength; }
    DWORD GetEndStatus() const { return m_dwEndStatus; }

protected:
    bool GetReplyBytes(const BYTE **bytes, DWORD *length) override;

protected:
    DWORD m_dwCommand = 1;
    DWORD m_dwLength = 0;
    DWORD m_dwExpectedImageId = 0x7FFFFFFF;
    const BYTE *m_pImage = nullptr;
    DWORD m_dwImageLength = 0;
    DWORD m_dwReadImageId = 13, m_dwReadOffset = 0, m_dwReadLength = 0;
    DWORD m_dwEndImageId = 13, m_dwEndStatus = 0;
    ModuleHello m_Hello = {};
    DWORD m_dwResponse[12] = {2, 48, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    DWORD m_dwMode = 0;
};

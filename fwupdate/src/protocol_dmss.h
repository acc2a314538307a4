// The protocols around the streaming download: DMSS download (boot-and-hold
// mode, framed, big-endian fields), DM (the diagnostic commands of the
// application mode, unframed) and the HIP probe.
#pragma once

#include "protocol.h"

// Declares the DMSS, DM and HIP protocol classes and the structures their commands exchange with
// callers. Each class overrides the same three steps of CProtocol, namely probing, building and
// parsing, while its command methods choose what those steps work on. Request and parameter
// structures stay with the caller and are reached through stored pointers, whereas version texts
// and flags are kept in the object and read through getters.
struct DmssParameters {
    BYTE protocolVersion = 0;
    BYTE minProtocolVersion = 0;
    WORD maxWriteSize = 0;  // host order, at most 1017
    BYTE model = 0;
    BYTE deviceSize = 0;
    BYTE deviceType = 0;
};

struct Write32Request {
    DWORD address = 0;
    WORD length = 0;
    // Not owned; it may be null when length is 0.
    const BYTE *data = nullptr;
};

class CDmssDlProtocol : public CProtocol {
public:
    CDmssDlProtocol();
    ~CDmssDlProtocol() override;
    DWORD SendTestCmds() override;
    DWORD BuildRequest(Transaction *t) override;
    DWORD ParseResponse(Transaction *t) override;

    DWORD Go(DWORD address);
    DWORD NoOp();
    DWORD GetParameters(DmssParameters *params);
    DWORD ResetDevice();
    DWORD GetSwVersionInfo(WCHAR *text, DWORD size);
    DWORD Write32(Write32Request *request);
    DWORD SwitchToStreamingDownload();

    static constexpr WORD kMaxWriteSize = 0x03F9;  // 1017
    const char *GetVersionText() const { return m_szVersion; }
    WORD GetNakReason() const { return m_wNakReason; }

protected:
    BYTE m_bCommand = 0;
    DWORD m_dwGoAddress = 0;
    DmssParameters *m_pParams = nullptr;
    Write32Request *m_pWrite = nullptr;
    // Holds up to 31 characters and the terminator.
    char m_szVersion[32] = {};
    WORD m_wNakReason = 0;
};

// The character arrays are filled to their full width and need not end in zero, so they can't be
// passed on as C strings.
struct DmVersionInfo {
    char compDate[11];
    char compTime[8];
    char relDate[11];
    char relTime[8];
    char verDir[8];
    BYTE scm;
    BYTE mobCaiRev;
    BYTE mobModel;
    WORD mobFirmRev;
    BYTE slotCycleIndex;
    WORD voc;
};

class CDmProtocol : public CProtocol {
public:
    CDmProtocol();
    ~CDmProtocol() override;
    DWORD SendTestCmds() override;
    DWORD BuildRequest(Transaction *t) override;
    DWORD ParseResponse(Transaction *t) override;

    DWORD GetVersionNum();
    DWORD GetDiagVersion();
    DWORD ResetModem();
    // Zero means send and do not wait.
    DWORD SwitchToDmssDownloader(DWORD timeoutMs);
    bool GetVersionDir(WCHAR *text, DWORD size) const;
    const DmVersionInfo &GetVersionInfo() const { return m_Version; }

protected:
    BYTE m_bCommand = 0;
    DmVersionInfo m_Version = {};
};

class CHipProtocol : public CProtocol {
public:
    CHipProtocol();
    ~CHipProtocol() override;
    DWORD SendTestCmds() override;
    DWORD BuildRequest(Transaction *t) override;
    DWORD ParseResponse(Transaction *t) override;

    DWORD SendNoOp();
    BYTE GetBootHoldFlag() const { return m_bBootHold; }

protected:
    // Stays 1 until a reply brings a valid flag.
    BYTE m_bBootHold = 1;
};

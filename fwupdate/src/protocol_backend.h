// The six serial protocol objects behind the engine's backend calls (port
// search, DM/DMSS/SDP commands, shutdown, the transaction slot). It is the
// engine's default backend (DefaultModemBackend); the flows and the modem API
// binding stay with the base class. The flows reach the protocol objects
// through ProtocolBackend().
#pragma once

#include "modem.h"
#include "protocol_dmss.h"
#include "protocol_sahara.h"
#include "protocol_streaming.h"

class CProtocolBackend : public CModemBackend {
public:
    DWORD SearchProtocol(DWORD protocol, const std::list<std::u16string> &ports, std::u16string *found) override;
    bool ReadDmAppVersion(char *buffer, size_t size) override;
    bool ReadDmssSoftwareVersion(char *buffer, size_t size) override;
    DWORD DmSwitchToDmssDownloader(DWORD waitMs) override;
    DWORD DmssSwitchToStreamingDownload() override;
    DWORD SdpResetDevice() override;
    DWORD DmResetDevice() override;
    DWORD DmssResetDevice() override;
    void ShutdownProtocol(DWORD protocol) override;
    bool AllocateTransactionSlot() override;
    void FreeTransactions() override;

    CProtocol *Protocol(DWORD protocol);
    CDmProtocol m_Dm;
    CDmssDlProtocol m_DmssDl;
    CHipProtocol m_Hip;
    CSdpProtocol m_Sdp;
    CSsdpProtocol m_Ssdp;
    CSaharaProtocol m_Sahara;
};

// The engine's default backend as the protocol backend it is.
CProtocolBackend *ProtocolBackend();

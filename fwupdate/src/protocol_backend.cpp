// The serial protocols behind CModemBackend (see protocol_backend.h).
#include "protocol_backend.h"

#include <memory>
#include <vector>

// Maps a protocol number to one of the member protocol objects and carries out the engine's
// backend calls on them. Search and shutdown go through this lookup, which yields null for an
// unknown number, so both test the result before using it. The command wrappers address their
// member directly, and the version reads first send a command, then copy out the text which that
// object has kept.
CProtocol *CProtocolBackend::Protocol(DWORD protocol) {
    switch (protocol) {
    case PROTO_DM: return &m_Dm;
    case PROTO_DMSS: return &m_DmssDl;
    case PROTO_HIP: return &m_Hip;
    case PROTO_SDP: return &m_Sdp;
    case PROTO_SSDP: return &m_Ssdp;
    case PROTO_SAHARA: return &m_Sahara;
    default: return nullptr;
    }
}

DWORD CProtocolBackend::SearchProtocol(DWORD protocol, const std::list<std::u16string> &ports, std::u16string *found) {
    CProtocol *p = Protocol(protocol);
    if (!p) return 57;
    std::vector<std::unique_ptr<CDeviceInfo>> infos;
    std::list<CDeviceInfo *> list;
    // infos owns the device objects while list holds bare pointers to them, so infos has to
    // outlive the search.
    for (const std::u16string &name : ports) {
        infos.push_back(std::make_unique<CDeviceInfo>(name.c_str()));
        list.push_back(infos.back().get());
    }
    DWORD rc = p->SearchProtocol(list);
    if (rc == 0 && p->IsFound() && found) *found = p->GetPortName();
    return rc;
}

bool CProtocolBackend::ReadDmAppVersion(char *buffer, size_t size) {
    if (!buffer || size == 0 || m_Dm.GetVersionNum() != 0) return false;
    WCHAR dir[16];
    // Eight characters and three separators make 11, so 16 leaves room for the terminator.
    if (!m_Dm.GetVersionDir(dir, 16)) return false;
    size_t i = 0;
    for (; i + 1 < size && dir[i]; ++i) buffer[i] = char(dir[i]);
    buffer[i] = 0;
    return true;
}

bool CProtocolBackend::ReadDmssSoftwareVersion(char *buffer, size_t size) {
    WCHAR text[33];
    if (!buffer || size == 0 || m_DmssDl.GetSwVersionInfo(text, 33) != 0) return false;
    size_t i = 0;
    // One place is held back for the terminator: with size 5, ABCDEFG becomes ABCD.
    for (; i + 1 < size && text[i]; ++i) buffer[i] = char(text[i]);
    buffer[i] = 0;
    return true;
}

DWORD CProtocolBackend::DmSwitchToDmssDownloader(DWORD waitMs) { return m_Dm.SwitchToDmssDownloader(waitMs); }
DWORD CProtocolBackend::DmssSwitchToStreamingDownload() { return m_DmssDl.SwitchToStreamingDownload(); }
DWORD CProtocolBackend::SdpResetDevice() { return m_Sdp.ResetDevice(); }
DWORD CProtocolBackend::DmResetDevice() { return m_Dm.ResetModem(); }
DWORD CProtocolBackend::DmssResetDevice() { return m_DmssDl.ResetDevice(); }

void CProtocolBackend::ShutdownProtocol(DWORD protocol) {
    if (CProtocol *p = Protocol(protocol)) p->Shutdown();
}

bool CProtocolBackend::AllocateTransactionSlot() { return InitTransactions() == 0; }
// The scope operator reaches the free function; without it the member would call itself without
// end.
void CProtocolBackend::FreeTransactions() { ::FreeTransactions(); }

CProtocolBackend *ProtocolBackend() { return static_cast<CProtocolBackend *>(DefaultModemBackend()); }

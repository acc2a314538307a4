// Discovery of the module, the mode switches, the resets and the device events.
#include <cstring>

#include "fwstatus.h"
#include "modem.h"
#include "protocol_backend.h"
#include "toolboxdebug.h"

namespace {
// The trace scopes of CheckModemMode and CreateComPortList take these by address, one pair per
// function, so the figures of the two do not mix.
LONG g_lCheckTime, g_lCheckCalls, g_lPortsTime, g_lPortsCalls;
const WCHAR *const kSerialDrvKey = u"SYSTEM\\CurrentControlSet\\services\\zqcustcfg\\serialdrv";
// Compared as a whole string, colon included, while the event handler first filters on the bare
// prefix ZEQ5. A name that passes the prefix test can therefore still be turned down here.
const WCHAR *const kInterestedPort = u"ZEQ5:";

bool HasFiles(const UpdateInfo *ui) { return ui->bDownloadFile1 || ui->bDownloadFile2; }
bool Is9x15To9x30(DWORD type) { return type == DEV_9X15 || type == DEV_9X25 || type == DEV_9X30; }

// A port name without COM in it is kept. The whole array is zeroed, so no tail of the old name
// remains.
void ClearComPort(UpdateInfo *ui) {
    if (wcsstr(ui->szPort, u"COM")) std::memset(ui->szPort, 0, sizeof ui->szPort);
}
}  // namespace

// ---- backend base: what answers when a part is absent -----------------------------------------

bool CModemBackend::PortExists(const WCHAR *name) {
    // Tests by really opening the port, with share mode 0. A failure for whatever reason, a port
    // held open elsewhere included, counts as absent. The handle is closed at once so that the
    // protocol code can open the port afterwards.
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}
DWORD CModemBackend::GetAdapters(IP_ADAPTER_INFO *buffer, ULONG *size) { return GetAdaptersInfo(buffer, size); }
// Never returns 0, so with this default no probe in CheckModemMode finds a protocol. An empty list
// gives 66, a list with ports gives 65, and the port output is left untouched.
DWORD CModemBackend::SearchProtocol(DWORD, const std::list<std::u16string> &ports, std::u16string *) {
    return ports.empty() ? 66 : 65;
}
bool CModemBackend::ReadDmAppVersion(char *, size_t) { return false; }
bool CModemBackend::ReadDmssSoftwareVersion(char *, size_t) { return false; }
// 60 is non-zero, so callers of these switch and reset defaults take their failure branch and
// leave the protocol running.
DWORD CModemBackend::DmSwitchToDmssDownloader(DWORD) { return 60; }
DWORD CModemBackend::DmssSwitchToStreamingDownload() { return 60; }
DWORD CModemBackend::SdpResetDevice() { return 60; }
DWORD CModemBackend::DmResetDevice() { return 60; }
DWORD CModemBackend::DmssResetDevice() { return 60; }
void CModemBackend::ShutdownProtocol(DWORD) {}
DWORD CModemBackend::RunFlowState(CModem &, DWORD) { return 57; }
// Unlike its neighbours this default reports success: a backend without an image check does not
// stop the run.
DWORD CModemBackend::CheckImages(CModem &, DWORD) { return 0; }
bool CModemBackend::AllocateTransactionSlot() { return true; }
void CModemBackend::FreeTransactions() {}
bool CModemBackend::WrapperCreate() { return true; }
bool CModemBackend::WrapperInitialize() { return false; }
// With false here the QMI routes return 204 before they send a command, which lets the callers
// that have a DM route fall back to it.
bool CModemBackend::WrapperInitialized() { return false; }
bool CModemBackend::WrapperResetDeviceToDownloadMode() { return false; }
DWORD CModemBackend::WrapperResetUlvoToQdlMode(UpdateInfo *) { return 201; }
bool CModemBackend::WrapperResetModem() { return false; }
void CModemBackend::WrapperKeepModemAwake() {}
void CModemBackend::WrapperDeInit() {}
void CModemBackend::WrapperDelete() {}

// The instance is built on the first call and shared by all callers for the life of the process,
// so nobody may delete the returned pointer.
CModemBackend *DefaultModemBackend() {
    // The serial protocols on the module's port; the flows and the modem API
    // binding are the base class's.
    static CProtocolBackend backend;
    return &backend;
}

// ---- ports, adapter, registry settings -------------------------------------------------------

void CModem::SetModemPort(const WCHAR *name) {
    // The window thread reads the port name when a removal arrives, hence the lock. The array is
    // zeroed first because wcsncpy writes no terminator when the name has 15 or more characters; a
    // null name simply clears the port.
    std::lock_guard lk(m_modemPortLock);
    std::memset(m_szModemPort, 0, sizeof m_szModemPort);
    if (name) wcsncpy(m_szModemPort, name, 15);
}

void CModem::ClearDeviceList() { m_DeviceList.clear(); }

bool CModem::IsInterestedDevice(const WCHAR *name) {
    TbdLog(TBCT_INFO, 1, u"IsInterestedDevice CE Checking port %s", name);
    if (wcscmp(name, kInterestedPort) == 0) {
        TbdLog(TBCT_INFO, 1, u"IsInterestedDevice CE Checking port %s return OK", name);
        return true;
    }
    TbdLog(TBCT_INFO, 1, u"IsInterestedDevice CE Checking port %s return not interested", name);
    return false;
}

// Rebuilds m_DeviceList, the list the protocol probes search. A module that has just reset may
// need time to show its port, so the port is tried up to ten times: 200 ms plus 10 times 100 ms
// makes about 1.2 seconds of waiting before 5 is returned.
DWORD CModem::CreateComPortList() {
    CTbdTraceScope scope(u"CModem::CreateComPortList", &g_lPortsTime, &g_lPortsCalls);
    ClearDeviceList();
    InterruptibleSleep(200);
    // The range holds just index 5, so the list ends up with at most one name, "ZEQ5:".
    for (int index = 5; index <= 5; ++index) {
        WCHAR name[16];
        StrPrintfW(name, 16, u"ZEQ%d:", index);
        for (int attempt = 0; attempt < 10; ++attempt) {
            // A false return from the sleep drops the remaining attempts. The list is then still
            // empty and the function returns 5.
            if (!InterruptibleSleep(100)) break;
            if (m_pBackend->PortExists(name)) {
                m_DeviceList.push_back(name);
                TbdLog(TBCT_INFO, 1, u"%s found", name);
                break;
            }
        }
    }
    if (m_DeviceList.empty()) {
        TbdLog(TBCT_INFO, 1, u"No ZEQ serial port found");
        return 5;
    }
    TbdLog(TBCT_INFO, 1, u"%d serial ports found", static_cast<int>(m_DeviceList.size()));
    return 0;
}

// Sets m_bAdapterPresent when the adapter is found but does not clear it when it is missing. An
// adapter seen earlier therefore still counts, which is why CheckModemMode tests the flag as well
// as the return value.
DWORD CModem::FindNetworkAdapter() {
    ULONG size = 0;
    // The first call passes no buffer and is expected to fail with ERROR_BUFFER_OVERFLOW while
    // filling in the size. Any other answer, such as a system without adapters, ends in 107.
    if (m_pBackend->GetAdapters(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return 107;
    std::vector<BYTE> buffer(size);
    auto *list = reinterpret_cast<IP_ADAPTER_INFO *>(buffer.data());
    // A list that cannot be read is no adapter.
    if (m_pBackend->GetAdapters(list, &size) != ERROR_SUCCESS) return 107;
    for (IP_ADAPTER_INFO *a = list; a; a = a->Next) {
        // The comparison runs through the terminator, so the name must match in full: a name
        // ending in 10 instead of 1 is refused. The event handler is looser and matches the first
        // 13 characters.
        if (std::strncmp(a->AdapterName, "ZQULVOUSBNDIS1", sizeof a->AdapterName) == 0) {
            m_bAdapterPresent.store(true);
            return 0;
        }
    }
    return 107;
}

// CheckModemMode ignores the result, so a registry write that fails is logged and the update goes
// on.
bool CModem::DisableSelectiveSusepnd() {
    NotifyStatus(2);
    bool ok = SetRegSetting(kSerialDrvKey, u"USBSSDisable", 1);
    TbdLog(TBCT_INFO, 1,
           ok ? u"Generic selective suspend disabled successfully." : u"Did not change generic selective suspend setting.");
    return ok;
}

// Writes 0 over the value that the disabling call set to 1; the value itself stays in the
// registry.
bool CModem::EnableSelectiveSusepend() {
    bool ok = SetRegSetting(kSerialDrvKey, u"USBSSDisable", 0);
    TbdLog(TBCT_INFO, 1,
           ok ? u"Generic selective suspend enabled successfully." : u"Failed to reenable generic selective suspend setting.");
    return ok;
}

// ---- state 1: which mode is the module in ------------------------------------------------------

DWORD CModem::CheckModemMode() {
    CTbdTraceScope scope(u"CModem::CheckModemMode", &g_lCheckTime, &g_lCheckCalls);
    UpdateInfo *ui = m_pUpdateInfo;
    NotifyStatus(1);
    // Forgets the port of the previous check. Until a probe succeeds, a removal is not taken for
    // the module's own port and the DM switch sees no port to use.
    SetModemPort(u"");

    if (FindNetworkAdapter() != 0 && !m_bAdapterPresent.load())
        TbdLog(TBCT_INFO, 1, u"No ZEQ Adapter found, continue searching for serial ports");

    DWORD lastError = CreateComPortList();
    // A missing port is fatal only when the adapter is missing too. After a switch to download
    // mode the absence is expected: 0 is returned with the state unchanged, and a later port
    // arrival brings the check back.
    if (lastError != 0 && !m_bAdapterPresent.load()) {
        TbdLog(TBCT_INFO, 1, u"Neither ZEQ adapter nor ZEQ serial port found");
        if (m_bSwitchedToDownload.load()) {
            TbdLog(TBCT_INFO, 1, u"We are waiting for QDL port, so keep waiting");
            return 0;
        }
        TbdLog(TBCT_INFO, 1, u"We are NOT waiting for QDL port, so download failed with ec: %d", lastError);
        return 5;
    }

    // Cleared so that an answer from an earlier check cannot steer the switch below or the choice
    // of command in ResetModemViaDm.
    m_dwProtocolFound.store(PROTO_NONE);
    std::u16string port;
    // Updates lastError and the found protocol together. Chained with ||, the probes stop at the
    // first answer, and if all fail lastError holds the code of the last one. If no probe runs,
    // lastError keeps the result of CreateComPortList.
    auto probe = [&](DWORD protocol, const WCHAR *logLine) {
        if (logLine) TbdLog(TBCT_INFO, 1, logLine);
        lastError = m_pBackend->SearchProtocol(protocol, m_DeviceList, &port);
        if (lastError == 0) m_dwProtocolFound.store(protocol);
        return lastError == 0;
    };

    // The previous state tells what the module was last asked to do, and so which protocols are
    // worth searching for.
    const DWORD prev = m_dwPrevState.load();
    const DWORD op = ui->dwOperation;
    const DWORD type = ui->dwDeviceType;
    // These operations search for one protocol per check: Sahara or DMSS at the start, depending
    // on the device type, and SDP after state 7 or 8. Other previous states run no probe.
    if (op == OP_EMERGENCY || op == OP_ERASE) {
        if (prev == 0) {
            if (type == DEV_9X25 || type == DEV_9X30)
                probe(PROTO_SAHARA, u"Searching for Sahara protocol");
            else
                probe(PROTO_DMSS, u"Searching for DMSS download protocol");
        } else if (prev == 7 || prev == 8) {
            probe(PROTO_SDP, u"Searching for SDP download protocol");
        }
    } else if (type == DEV_U3K) {
        // For this type the previous state plays no part; streaming download is tried before DM.
        probe(PROTO_SSDP, nullptr) || probe(PROTO_DM, nullptr);
    } else if (prev == 0 || prev == 2) {
        if (ui->bStartWithSsdp) {
            probe(PROTO_SSDP, u"Searching for Streaming download protocol");
        } else {
            probe(PROTO_DM, u"Searching for DM protocol") || probe(PROTO_DMSS, u"Searching for DMSS download protocol") ||
                probe(PROTO_SSDP, u"Searching for SSDP protocol") || probe(PROTO_HIP, u"Searching for HIP protocol");
        }
    } else if (prev == 3 || prev == 17 || prev == 1) {
        if (!probe(PROTO_DMSS, u"Searching for DMSS download protocol") &&
            !probe(PROTO_SSDP, u"Searching for SSDP protocol") && m_bSwitchedToDownload.load()) {
            TbdLog(TBCT_INFO, 1, u"Device is not accepting DMSS commands yet, return SUCCESSFUL and continue to wait.");
            return 0;
        }
    } else if (prev == 4) {
        probe(PROTO_SSDP, u"Searching for Streaming download protocol");
    }

    // With the adapter present a failed search is no error: the code goes on with PROTO_NONE and
    // the switch below chooses state 3.
    if (lastError != 0 && !m_bAdapterPresent.load()) {
        TbdLog(TBCT_INFO, 3, u"Checking modem mode failed with error: %d", lastError);
        return lastError;
    }

    // Stands after the search because ResetModem may fall back to ResetModemViaDm, which picks its
    // command by the protocol found. State 19 is set only if the reset returns 0.
    if (ui->bResetOnly) {
        TbdLog(TBCT_INFO, 1, u"Reset device flag set, will reset device");
        DWORD r = ResetModem();
        if (r == 0) SetState(19);
        return r;
    }

    const DWORD found = m_dwProtocolFound.load();
    if ((prev == 0 || prev == 17) && (found == PROTO_DM || m_bAdapterPresent.load())) DisableSelectiveSusepnd();

    switch (found) {
    case PROTO_NONE:
        // No port is recorded on this path, so in state 3 the switch has to succeed through the
        // modem API; its DM fallback needs a port.
        if (m_bAdapterPresent.load()) {
            SetState(3);
            return 0;
        }
        return 3;
    case PROTO_SAHARA:
        TbdLog(TBCT_INFO, 1, u"Modem is under Sahara protocol, start processing modem request.");
        SetState(7);
        return 0;
    case PROTO_HIP:
        TbdLog(TBCT_INFO, 3, u"Direct IP device found in boot & hold mode, firmware update is not supported");
        return 69;
    case PROTO_DM: {
        // One byte more than the length passed, and zeroed, so a version of the full 16 characters
        // still ends in a terminator. A failed read costs just the log line.
        char version[17] = {};
        if (m_pBackend->ReadDmAppVersion(version, 16)) TbdLog(TBCT_INFO, 1, u"Device DM APP version: %S", version);
        // SwitchToDmssDownloadMode sends its DM command only if this port is set, and the removal
        // handler uses it to recognise the module's port.
        SetModemPort(port.c_str());
        if (op == OP_NORMAL) {
            TbdLog(TBCT_INFO, 1, u"Modem is under DM protocol, switch to DMSS download protocol");
            SetState(3);
        }
        return 0;
    }
    case PROTO_DMSS: {
        char version[33] = {};
        if (m_pBackend->ReadDmssSoftwareVersion(version, 32))
            TbdLog(TBCT_INFO, 1, u"Device DMSS software version: %S", version);
        if (op == OP_NORMAL) {
            TbdLog(TBCT_INFO, 1, u"Modem is under DMSS download protocol, switch to streaming protocol");
            SetState(4);
        } else {
            TbdLog(TBCT_INFO, 1, u"Modem is under DMSS download protocol, start emergency download ...");
            SetState(6);
        }
        SetModemPort(port.c_str());
        return 0;
    }
    case PROTO_SDP:
        if (op == OP_EMERGENCY || op == OP_ERASE) {
            TbdLog(TBCT_INFO, 1, u"Modem is under SDP protocol, download partition table");
            SetState(9);
        }
        SetModemPort(port.c_str());
        return 0;
    case PROTO_SSDP:
        TbdLog(TBCT_INFO, 1, u"Streaming download protocol found");
        SetState(5);
        SetModemPort(port.c_str());
        return 0;
    default: return 0;
    }
}

// ---- states 3 and 4: into download mode ------------------------------------------------------------

DWORD CModem::SwitchViaImagePreference() {
    // The reset flag is cleared first and set again only on success. Two wrapper codes get results
    // of their own: 1071 gives 205 and 1070 gives 206. Any other failure gives 201 if there are
    // files to download. Without files it counts as success, with FileCount set to 0.
    UpdateInfo *ui = m_pUpdateInfo;
    m_bDeviceReset.store(false);
    DWORD result;
    if (m_bWrapper && m_pBackend->WrapperInitialized()) {
        DWORD r = m_pBackend->WrapperResetUlvoToQdlMode(ui);
        if (r == 0) {
            result = 0;
        } else if (r == 1071) {
            result = 205;
        } else if (r == 1070) {
            result = 206;
        } else if (HasFiles(ui)) {
            result = 201;
        } else {
            SetFwDownloadValue(u"FileCount", 0);
            result = 0;
        }
    } else {
        TbdLog(TBCT_INFO, 3, u"UlvoApiWrapper not initialized");
        result = 204;
    }
    if (result == 0) {
        m_bDeviceReset.store(true);
        m_pBackend->ShutdownProtocol(PROTO_DM);
        m_bSwitchedToDownload.store(true);
        if (ui->bDownloadAfterSwitch && m_bWrapper) m_pBackend->WrapperKeepModemAwake();
    }
    return result;
}

// Both failure codes are non-zero, so the caller goes on to the DM command: 204 means the wrapper
// is not ready, 51 that the reset was refused.
DWORD CModem::ResetDeviceToBootHoldViaQmi() {
    if (!m_bWrapper || !m_pBackend->WrapperInitialized()) {
        TbdLog(TBCT_INFO, 3, u"UlvoApiWrapper not initialized");
        return 204;
    }
    if (!m_pBackend->WrapperResetDeviceToDownloadMode()) {
        TbdLog(TBCT_INFO, 3, u"Failed to reset device to download mode via QMI");
        return 51;
    }
    return 0;
}

// DEV_U5K takes the image preference route with no fallback. Other types try QMI, then the DM
// command if a port is known. On failure the code of the last route tried is returned: for example
// 204 if the wrapper is not ready and there is no DM port.
DWORD CModem::SwitchToDmssDownloadMode() {
    UpdateInfo *ui = m_pUpdateInfo;
    NotifyStatus(5);
    SetRegSetting(kFwDownloadKey, u"State", 4);
    if (ui->dwDeviceType == DEV_U5K) return SwitchViaImagePreference();

    DWORD r = ResetDeviceToBootHoldViaQmi();
    if (r == 0) {
        TbdLog(TBCT_INFO, 1, u"Successfully switched the device to DMSS download mode via QMI");
        m_bDeviceReset.store(true);
        m_pBackend->ShutdownProtocol(PROTO_DM);
        if (m_bWrapper) m_pBackend->WrapperKeepModemAwake();
        return 0;
    }
    TbdLog(TBCT_INFO, 1, u"Failed to switch the device to DMSS mode via QMI, ec: %d", r);
    bool havePort;
    {
        // The lock covers just this read. Holding it during the DM command would stall the window
        // thread, which takes the same lock when the port is removed.
        std::lock_guard lk(m_modemPortLock);
        havePort = m_szModemPort[0] != 0;
    }
    if (havePort) {
        TbdLog(TBCT_INFO, 1, u"DM port is available.  Switch device to DMSS via DM command");
        // With the flag set, a missing answer (65) becomes 0 and the switch counts as done;
        // another code, such as 60, still fails. Without the flag 65 is returned as an error.
        if (ui->bIgnoreSwitchTimeout) {
            r = m_pBackend->DmSwitchToDmssDownloader(0);
            if (r == 65) {
                TbdLog(TBCT_INFO, 1, u"Response timeout error ignore as -ignswto flag specified");
                r = 0;
            }
        } else {
            r = m_pBackend->DmSwitchToDmssDownloader(1000);
        }
        if (r == 0) {
            TbdLog(TBCT_INFO, 1, u"Successfully switched device to DMSS download mode via DM command");
            m_bDeviceReset.store(true);
            m_pBackend->ShutdownProtocol(PROTO_DM);
            return 0;
        }
    } else {
        TbdLog(TBCT_INFO, 1, u"Cannot switch device to DMSS download mode via DM as there is no DM port available");
    }
    TbdLog(TBCT_INFO, 3, u"Failed to switch modem to DMSS download mode");
    return r;
}

// Success leads back to state 1 rather than straight to the download: the mode check, coming from
// state 4, searches for the streaming protocol and sets state 5 once it answers.
DWORD CModem::SwitchToStreamingDownloadMode() {
    NotifyStatus(6);
    SetRegSetting(kFwDownloadKey, u"State", 5);
    DWORD r = m_pBackend->DmssSwitchToStreamingDownload();
    if (r != 0) {
        TbdLog(TBCT_INFO, 3, u"Failed to switch modem to streaming download mode, ec: %d", r);
        return r;
    }
    m_pBackend->ShutdownProtocol(PROTO_DMSS);
    SetState(1);
    return 0;
}

// ---- resets -----------------------------------------------------------------------------------------

DWORD CModem::ResetDevice() {
    UpdateInfo *ui = m_pUpdateInfo;
    NotifyStatus(19);
    // The module leaves the bus on this command: its removal is expected.
    m_bDeviceReset.store(true);
    DWORD r = m_pBackend->SdpResetDevice();
    if (r == 0) {
        // Here the state is left alone because a package image is still to follow. When the module
        // returns in state 17, the event handler turns the operation into a normal one and sets
        // state 1.
        if (Is9x15To9x30(ui->dwDeviceType) && ui->dwOperation == OP_EMERGENCY && ui->szFile1[0]) {
            m_pBackend->ShutdownProtocol(PROTO_SDP);
            TbdLog(TBCT_INFO, 1, u"9x15 emergency download finished successfully. Waiting for downloading spkg image");
        } else {
            SetState(19);
        }
    }
    return r;
}

// The reset flag is raised before the command because the window thread may see the port vanish
// before the call returns.
DWORD CModem::ResetModemViaQmi() {
    if (!m_bWrapper || !m_pBackend->WrapperInitialized()) return 204;
    m_bDeviceReset.store(true);
    if (!m_pBackend->WrapperResetModem()) {
        TbdLog(TBCT_INFO, 3, u"Failed to reset device via QMI");
        return 81;
    }
    return 0;
}

// Picks the command by the protocol the last mode check found. The protocol is shut down only
// after its reset was accepted; with a protocol other than DM or DMSS, r stays 0.
DWORD CModem::ResetModemViaDm() {
    DWORD r = 0;
    switch (m_dwProtocolFound.load()) {
    case PROTO_DM:
        m_bDeviceReset.store(true);
        r = m_pBackend->DmResetDevice();
        if (r == 0) m_pBackend->ShutdownProtocol(PROTO_DM);
        break;
    case PROTO_DMSS:
        m_bDeviceReset.store(true);
        r = m_pBackend->DmssResetDevice();
        if (r == 0) m_pBackend->ShutdownProtocol(PROTO_DMSS);
        break;
    default: break;  // nothing that takes a reset command answered
    }
    return r;
}

// If QMI fails, its code is replaced by that of the DM route.
DWORD CModem::ResetModem() {
    DWORD r = ResetModemViaQmi();
    if (r != 0) r = ResetModemViaDm();
    return r;
}

// ---- device events (window thread) -------------------------------------------------------------------

void CModem::OnResetTimer() {
    // A window timer repeats until it is killed, so it is stopped before the removal is signalled;
    // otherwise the signal would come again after each interval.
    TbdLog(TBCT_INFO, 1, u"Reset timer expired. Will signal device removal");
    KillResetTimer();
    SignalDeviceRemoval();
}

// Handles two families of names, the network adapter and the ZEQ5 serial port, and drops the rest.
// In the waiting states a removed serial port starts the reset timer and a return stops it. If
// nothing returns in time, OnResetTimer signals the removal.
void CModem::ProcessDeviceChangeCE(const DEVDETAIL *pDev, DWORD cbRecord) {
    if (!pDev) {
        TbdLog(TBCT_INFO, 3, u"ProcessDeviceChangeCE pDev null");
        return;
    }
    // The name is read within the record and the monitor's 64-byte buffer.
    constexpr size_t kHeader = offsetof(DEVDETAIL, szName);
    const size_t cb = cbRecord < 64 ? cbRecord : 64;
    if (cb <= kHeader) return;
    // cbName is in bytes and can only lower the limit; zero or a negative value is ignored. If the
    // header took 28 bytes, a full record would leave (64 - 28) / 2 = 18 characters, and a cbName
    // of 10 would cut that to 5.
    size_t maxChars = (cb - kHeader) / sizeof(WCHAR);
    if (pDev->cbName > 0 && static_cast<size_t>(pDev->cbName) / sizeof(WCHAR) < maxChars)
        maxChars = static_cast<size_t>(pDev->cbName) / sizeof(WCHAR);
    WCHAR name[33] = {};
    size_t n = 0;
    // Stopping at 32 keeps the last element of the zeroed array as terminator, even if the record
    // holds none.
    while (n < maxChars && n < 32 && pDev->szName[n]) {
        name[n] = pDev->szName[n];
        ++n;
    }
    const bool attached = pDev->fAttached != FALSE;
    UpdateInfo *ui = m_pUpdateInfo;

    if (wcsncmp(name, u"ZQULVOUSBNDIS", 13) == 0) {
        if (!attached) {
            TbdLog(TBCT_INFO, 1, u"Network adapter %s removed", name);
            return;
        }
        TbdLog(TBCT_INFO, 1, u"Network adapter %s arrived", name);
        if (!ui || !m_bStarted.load()) return;
        const DWORD state = GetState();
        const DWORD type = ui->dwDeviceType;
        if (state == 17) {
            KillResetTimer();
            if (ui->dwOperation == OP_EMERGENCY && Is9x15To9x30(type) && ui->szFile1[0]) {
                // The emergency download still owes the normal update of the package image.
                ui->dwOperation = OP_NORMAL;
                ClearComPort(ui);
                SetState(1);
            } else {
                SetState(19);
            }
        } else if (state == 5 || (state == 3 && !HasFiles(ui))) {
            // The timer is stopped even if the test below then ignores the arrival, because the
            // module has come back.
            KillResetTimer();
            // In state 5 only the return after the last image counts.
            if (state == 5 && !m_bImageSent.load()) return;
            // The listed types finish in state 19 even when the final check is requested. With the
            // flag set, DEV_9X15 goes to 18 and DEV_9X25 to 19.
            if (!ui->bFinalStatusCheck || type == DEV_9X00 || type == DEV_U3K || type == DEV_9X25)
                SetState(19);
            else
                SetState(18);
        }
        return;
    }

    if (wcsncmp(name, u"ZEQ5", 4) != 0) return;
    if (!attached) {
        TbdLog(TBCT_INFO, 1, u"Serial device %s removed", name);
        if (!ui || ui->dwDeviceType == DEV_U3K || !m_bStarted.load()) return;
        bool ours;
        {
            std::lock_guard lk(m_modemPortLock);
            // A substring test, so an event named ZEQ5 also matches a stored "ZEQ5:". With no port
            // stored, the removal is not ours.
            ours = m_szModemPort[0] && wcsstr(m_szModemPort, name) != nullptr;
        }
        if (!ours) return;
        const DWORD state = GetState();
        // In the four states listed, or after a reset we ordered, the port may go away without the
        // run failing. For example, state 6 with the flag false signals the removal, while state
        // 17 with the flag true does not.
        if (!m_bDeviceReset.load() && state != 1 && state != 3 && state != 5 && state != 18) {
            TbdLog(TBCT_INFO, 1, u"Will signal device removal as device reset flag is false and current state is %d",
                   state);
            SignalDeviceRemoval();
        } else {
            TbdLog(TBCT_INFO, 1, u"Ignore this device removal as device reset flag is %d, while current state is %d",
                   m_bDeviceReset.load() ? 1 : 0, state);
        }
        // Without files the wait is 240 seconds in whatever state. With files, state 3 waits 60
        // seconds and state 5 waits 240; state 17 waits 240 only for an emergency run on DEV_9X15.
        // The timer is started independently of the signal above.
        const bool longWait = state == 5 ||
                              (state == 17 && ui->dwOperation == OP_EMERGENCY && ui->dwDeviceType == DEV_9X15) ||
                              !HasFiles(ui);
        const DWORD ms = longWait ? 240000 : 60000;
        if (state == 3 || state == 5 || state == 17) {
            if (StartResetTimer(ms))
                TbdLog(TBCT_INFO, 1, u"%d-second reset timer started successfully", ms / 1000);
            else
                TbdLog(TBCT_INFO, 3, u"Failed to start %d-second reset timer", ms / 1000);
        }
        return;
    }

    TbdLog(TBCT_INFO, 1, u"Serial device %s arrived", name);
    if (!ui) return;
    // After the last image the serial port decides nothing more: the adapter's arrival ends the
    // run, so here the timer is merely stopped.
    if (m_bImageSent.load()) {
        TbdLog(TBCT_INFO, 1, u"Serial device %s arrival ignored, current state is %d", name, GetState());
        KillResetTimer();
        return;
    }
    const DWORD type = ui->dwDeviceType;
    if (type != DEV_U3K && !IsInterestedDevice(name)) {
        TbdLog(TBCT_INFO, 1, u"Not interested in serial device %s.", name);
        return;
    }
    // Ports that exist before the run starts are found by the mode check itself.
    if (!m_bStarted.load()) return;
    const DWORD state = GetState();
    if (type == DEV_U3K) {
        if (state == 0) SetState(1);
        return;  // state 5: the module's return after the last image decides
    }
    // The expected reset is over. From here on a removal counts as unexpected again, unless the
    // state excuses it.
    m_bDeviceReset.store(false);
    KillResetTimer();
    // With no files to send, a new mode check is not wanted. In state 3 the adapter branch above
    // moves the run on when the adapter arrives.
    if ((state == 3 || state == 18) && !HasFiles(ui)) {
        TbdLog(TBCT_INFO, 1, u"Serial port arrived, waiting for adapter for status check.");
    } else if (state == 3 || (state == 17 && ui->dwOperation == OP_EMERGENCY)) {
        // The emergency part is done for these types, so the mode check that follows must search
        // with the normal operation's protocols. The operation is changed before state 1 is set
        // for that reason.
        if (ui->dwOperation == OP_EMERGENCY && Is9x15To9x30(type)) ui->dwOperation = OP_NORMAL;
        ClearComPort(ui);
        SetState(1);
    } else if (state == 5) {
        // Before the last image was accepted a return changes nothing: the
        // streaming download itself fails or goes on.
    } else if (state == 1) {
        // A mode check is already due: it finds the port itself. Setting state 1
        // again would make the check take the port for a module coming back
        // (the announcement of a port present at the start arrives this way).
        TbdLog(TBCT_INFO, 1, u"Serial port arrived while the modem mode check is due, previous state is %d",
               GetPreviousState());
    } else {
        TbdLog(TBCT_INFO, 1, u"Serial port arrived when current state is %d, and previous state is %d, re-check modem mode",
               state, GetPreviousState());
        SetState(1);
    }
}

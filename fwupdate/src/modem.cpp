// The engine's life cycle, its worker thread and the state-machine dispatcher.
#include "modem.h"

#include "fwstatus.h"
#include "protocol.h"
#include "toolboxdebug.h"

CModem g_Modem;

namespace {
LONG g_lFwDownloadTime, g_lFwDownloadCalls;
LONG g_lFwUpdateTime, g_lFwUpdateCalls;
}  // namespace

CModem::CModem() : m_pBackend(DefaultModemBackend()) {}

CModem::~CModem() { ClearDeviceList(); }

void CModem::SetBackend(CModemBackend *backend) { m_pBackend = backend ? backend : DefaultModemBackend(); }

// ---- engine interface ------------------------------------------------------------------

bool RegisterStatusCallback(PFN_STATUS_CALLBACK fn) {
    g_Modem.SetStatusCallback(fn);
    return true;
}

bool RegisterProgressCallback(PFN_PROGRESS_CALLBACK fn) {
    g_Modem.SetProgressCallback(fn);
    return true;
}

DWORD StartFwDownload(UpdateInfo *pInfo, bool bFinalArrivalCheck) {
    CModemBackend *backend = g_Modem.Backend();
    if (!backend->AllocateTransactionSlot()) return 83;
    // Every port the protocols open runs at the request's speed.
    if (pInfo) SetProtocolBaudRate(pInfo->dwBaudRate);
    DWORD result = g_Modem.FwDownload(pInfo, bFinalArrivalCheck);
    // Every protocol read thread has ended inside FwDownload: no transaction is written any more.
    backend->FreeTransactions();
    return result;
}

const WCHAR *GetErrorText(int which, DWORD *pSecondary) { return g_Modem.GetErrorText(which, pSecondary); }

const WCHAR *GetDeviceErrorText(DWORD secondary, DWORD code) { return g_Modem.GetDeviceErrorText(secondary, code); }

bool DeviceStatusReported() { return g_Modem.m_bDeviceStatusReported.load(); }

const WCHAR *CModem::GetErrorText(int which, DWORD *pSecondary) {
    DWORD code = which == 1 ? m_dwPrimaryError.load() : m_dwSecondaryError.load();
    if (pSecondary) *pSecondary = m_dwSecondaryError.load();
    return LookupErrorText(code);
}

const WCHAR *CModem::GetDeviceErrorText(DWORD secondary, DWORD code) { return LookupDeviceErrorText(secondary, code); }

// ---- callbacks, registry ------------------------------------------------------------------

void CModem::NotifyStatus(DWORD code) {
    if (m_pfnStatus) m_pfnStatus(code);
}

void CModem::NotifyProgress(DWORD position, DWORD range) {
    if (m_pfnProgress) m_pfnProgress(position, range);
}

bool CModem::SetFwDownloadValue(const WCHAR *name, DWORD value) { return ::SetFwDownloadValue(name, value); }

bool CModem::SetRegSetting(const WCHAR *keyPath, const WCHAR *name, DWORD value) {
    HKEY hKey = nullptr;
    DWORD disp = 0;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, &disp);
    if (rc != ERROR_SUCCESS) {
        TbdLog(TBCT_INFO, 3, u"Failed to open registry setting %s in registry, rc = %d", keyPath, rc);
        return false;
    }
    rc = RegSetValueExW(hKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
    RegCloseKey(hKey);
    if (rc != ERROR_SUCCESS) {
        TbdLog(TBCT_INFO, 3, u"Failed to set registry setting %s in %s, rc = %d", name, keyPath, rc);
        return false;
    }
    TbdLog(TBCT_INFO, 1, u"Registry setting %s in %s enabled successfully with value: %d", name, keyPath, value);
    return true;
}

// ---- state ----------------------------------------------------------------------------------

void CModem::SetState(DWORD state) {
    {
        std::lock_guard lk(m_stateLock);
        DWORD current = m_dwState.load();
        // The success and failure states are final: nothing moves a run out of them.
        if (current == 19 || current == 20) return;
        if (m_onStateDecided) m_onStateDecided();
        TbdLog(TBCT_INFO, 1, u"New state: %d", state);
        m_dwPrevState.store(current);
        m_dwState.store(state);
    }
    if (m_hStateChangeEvent) SetEvent(m_hStateChangeEvent);
}

void CModem::SignalDeviceRemoval() {
    {
        std::lock_guard lk(m_stateLock);
        DWORD current = m_dwState.load();
        if (current == 19 || current == 20) return;
        m_dwPrimaryError.store(4);
        m_bDeviceRemoved.store(true);
    }
    SetState(20);
}

bool CModem::InterruptibleSleep(DWORD ms) {
    if (!m_hWorkerThreadExitEvent) {
        Sleep(ms);
        return true;
    }
    return WaitForSingleObject(m_hWorkerThreadExitEvent, ms) == WAIT_TIMEOUT;
}

DWORD CModem::RunHandler(DWORD state) {
    switch (state) {
    case 1: return CheckModemMode();
    case 3: return SwitchToDmssDownloadMode();
    case 4: return SwitchToStreamingDownloadMode();
    case 17: return ResetDevice();
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 18: return m_pBackend->RunFlowState(*this, state);
    default: return 0;
    }
}

void CModem::ProcessState() {
    // The state dispatched decides, not the state read afterwards: device
    // events may move the machine while the handler runs.
    const DWORD state = m_dwState.load();
    if (state == 19 || state == 20) {
        NotifyProgress(1, 1);
        if (m_hDone) SetEvent(m_hDone);
        return;
    }
    const DWORD secondary = RunHandler(state);
    // A handler cut short by the end of the run changes no result.
    if (IsStopping()) return;
    m_dwSecondaryError.store(secondary);
    const DWORD primary = GetPrimaryErrorFor(state, secondary, m_dwPrimaryError.load());
    m_dwPrimaryError.store(primary);
    if (primary != 0) {
        SetState(20);
        return;
    }
    if (state == 18) SetState(19);
}

DWORD WINAPI CModem::WorkerThread(LPVOID param) {
    auto *self = static_cast<CModem *>(param);
    HANDLE handles[2] = {self->m_hStateChangeEvent, self->m_hWorkerThreadExitEvent};
    for (;;) {
        DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) {
            if (!self->IsStopping() && self->m_bDispatch.load()) self->ProcessState();
        } else if (r == WAIT_OBJECT_0 + 1) {
            return 0;
        }
    }
}

// ---- life cycle --------------------------------------------------------------------------------

void CModem::ResetRunState() {
    m_dwState.store(0);
    m_dwPrevState.store(0);
    m_dwPrimaryError.store(0);
    m_dwSecondaryError.store(0);
    m_dwDeviceErrorCode.store(0);
    m_dwProtocolFound.store(PROTO_NONE);
    m_bDeviceReset.store(false);
    m_bAdapterPresent.store(false);
    m_bSwitchedToDownload.store(false);
    m_bImageSent.store(false);
    m_bDeviceRemoved.store(false);
    m_bStarted.store(false);
    m_bDeviceStatusReceived.store(false);
    m_bDeviceStatusReported.store(false);
    m_uResetTimer.store(0);
    ClearDeviceList();
    SetModemPort(u"");
}

bool CModem::Initialize() {
    struct Step {
        HANDLE *handle;
        BOOL manual;
        const WCHAR *failure;
    };
    const Step steps[] = {
        {&m_hDone, FALSE, u"Failed to create m_hDone handle, GLE = %d"},
        {&m_hStateChangeEvent, FALSE, u"Failed to create m_hStateChangeEvent handle, GLE = %d"},
        {&m_hDisableSsEvent, FALSE, u"Failed to create m_hDisableSsEvent handle, GLE = %d"},
        {&m_hWorkerThreadExitEvent, TRUE, u"Failed to create m_hWorkerThreadExitEvent handle, GLE = %d"},
        {&m_hWindowReady, TRUE, u"Failed to create window-ready event, GLE = %d"},
    };
    for (const Step &s : steps) {
        *s.handle = CreateEventW(nullptr, s.manual, FALSE, nullptr);
        if (!*s.handle) {
            m_dwLastSystemError = GetLastError();
            TbdLog(TBCT_INFO, 3, s.failure, m_dwLastSystemError);
            return false;
        }
    }
    m_bInitialized.store(true);
    m_hWorkerThread = CreateThread(nullptr, 0, WorkerThread, this, 0, &m_dwWorkerThreadId);
    if (!m_hWorkerThread) {
        m_dwLastSystemError = GetLastError();
        TbdLog(TBCT_INFO, 3, u"Failed to create read thread, GLE = %d", m_dwLastSystemError);
        return false;
    }
    m_hWndThread = CreateThread(nullptr, 0, WndThread, this, 0, &m_dwWndThreadId);
    if (!m_hWndThread) {
        m_dwLastSystemError = GetLastError();
        TbdLog(TBCT_INFO, 3, u"Failed to create window thread, GLE = %d", m_dwLastSystemError);
        return false;
    }
    // The window (and with it the device monitor) exists before the run starts.
    WaitForSingleObject(m_hWindowReady, INFINITE);
    return true;
}

void CModem::StopThreads() {
    // Cooperative stop: the flag first, then the window and the worker are
    // asked to end and waited for; the protocols go down only after the worker.
    m_bInitialized.store(false);
    if (m_hWnd) PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
    if (m_hWorkerThreadExitEvent) SetEvent(m_hWorkerThreadExitEvent);
    if (m_hWorkerThread) {
        WaitForSingleObject(m_hWorkerThread, INFINITE);
        CloseHandle(m_hWorkerThread);
        m_hWorkerThread = nullptr;
    }
    if (m_hWndThread) {
        WaitForSingleObject(m_hWndThread, INFINITE);
        CloseHandle(m_hWndThread);
        m_hWndThread = nullptr;
    }
    m_hWnd = nullptr;  // its timers went with it
    m_uResetTimer.store(0);
    m_dwResetTimerMs.store(0);
    ClearDeviceList();
    for (DWORD p : {PROTO_HIP, PROTO_DM, PROTO_DMSS, PROTO_SDP, PROTO_SSDP, PROTO_SAHARA})
        m_pBackend->ShutdownProtocol(p);
}

void CModem::CloseHandles() {
    for (HANDLE *h :
         {&m_hDone, &m_hDisableSsEvent, &m_hStateChangeEvent, &m_hWorkerThreadExitEvent, &m_hWindowReady}) {
        if (*h) {
            CloseHandle(*h);
            *h = nullptr;
        }
    }
}

void CModem::DeInit() {
    StopThreads();
    CloseHandles();
}

DWORD CModem::FwDownload(UpdateInfo *pInfo, bool bFinalArrivalCheck) {
    CTbdTraceScope scope(u"CModem::FwDownload", &g_lFwDownloadTime, &g_lFwDownloadCalls);
    ResetRunState();
    m_pUpdateInfo = pInfo;
    m_bFinalArrivalCheck.store(bFinalArrivalCheck);
    if (!Initialize()) {
        DeInit();
        TbdLog(TBCT_INFO, 3, u"Failed to initialize Modem");
        return 75;
    }
    m_bWrapper = m_pBackend->WrapperCreate();
    if (m_bWrapper) m_pBackend->WrapperInitialize();

    DWORD result;
    if (!pInfo) {
        TbdLog(TBCT_INFO, 3, u"pUpdateInfo is NULL");
        result = 2;
    } else if (pInfo->dwOperation == OP_NORMAL) {
        result = FwUpdate();
    } else if (pInfo->dwOperation == OP_EMERGENCY || pInfo->dwOperation == OP_ERASE) {
        result = EmergencyDownload();
    } else {
        TbdLog(TBCT_INFO, 3, u"Unknown operation type: %d", pInfo->dwOperation);
        result = 2;
    }

    // Threads and protocols down first, then the library, then the handles.
    StopThreads();
    if (m_bWrapper) {
        if (m_pBackend->WrapperInitialized()) m_pBackend->WrapperDeInit();
        m_pBackend->WrapperDelete();
        m_bWrapper = false;
    }
    CloseHandles();
    return result;
}

bool CModem::RefuseUnwritableImages(DWORD state) {
    const DWORD secondary = m_pBackend->CheckImages(*this, state);
    if (secondary == 0) return false;
    m_dwSecondaryError.store(secondary);
    m_dwPrimaryError.store(GetPrimaryErrorFor(state, secondary, 0));
    SetState(20);
    return true;
}

bool CModem::StartUnlessImagesRefused(std::initializer_list<DWORD> states) {
    // The checks run before the engine counts the module's arrivals: an
    // arrival in the middle of one would start the mode check (and the
    // switch) while the files are still being read.
    if (!m_pUpdateInfo->bResetOnly) {
        for (DWORD state : states)
            if (RefuseUnwritableImages(state)) return false;
    }
    m_bStarted.store(true);
    return true;
}

void CModem::KeepDeviceStatus(bool received, DWORD status) {
    if (!received) return;
    m_dwDeviceErrorCode.store(status);
    m_bDeviceStatusReceived.store(true);
}

namespace {
void LogFailure(CModem &m, bool withDevice) {
    DWORD p = m.m_dwPrimaryError.load(), s = m.m_dwSecondaryError.load();
    TbdLog(TBCT_INFO, 1, u"Primary error code: %d - %s.", p, ErrorTextOrUnknown(p));
    TbdLog(TBCT_INFO, 1, u"Secondary error code: %d - %s.", s, ErrorTextOrUnknown(s));
    // A run that got no status word of the module has none to tell.
    if (withDevice) {
        DWORD d = m.m_dwDeviceErrorCode.load();
        TbdLog(TBCT_INFO, 1, u"Device error code: 0x%x - %s.", d, LookupDeviceErrorText(s, d));
    }
}
}  // namespace

DWORD CModem::FwUpdate() {
    CTbdTraceScope scope(u"CModem::FwUpdate", &g_lFwUpdateTime, &g_lFwUpdateCalls);
    UpdateInfo *ui = m_pUpdateInfo;
    bool wait = true;
    if (ui->dwDeviceType != DEV_U3K) {
        if (StartUnlessImagesRefused({5})) SetState(1);
    } else if (!ui->bResetBeforeDownload || !m_bWrapper || !m_pBackend->WrapperInitialized()) {
        m_dwPrimaryError.store(201);
        m_dwSecondaryError.store(204);
        wait = false;
    } else if (StartUnlessImagesRefused({5})) {
        // The module's return (its serial arrival in state 0) starts the
        // machine: arrivals count from the reset command on, so the port of
        // the module present before it (announced at the start) is no return.
        // They count before the call goes out (StartUnlessImagesRefused): the
        // module may be back while the library still ends its call.
        NotifyStatus(19);
        const DWORD reset = m_pBackend->WrapperResetUlvoToQdlMode(ui);
        if (reset != 0) {
            DWORD code = (ui->bDownloadFile1 || ui->bDownloadFile2) ? 201 : 0;
            m_dwPrimaryError.store(code);
            m_dwSecondaryError.store(code);
            wait = false;
        }
    }
    if (wait) {
        const bool u3k5k = ui->dwDeviceType == DEV_U3K || ui->dwDeviceType == DEV_U5K;
        if (!u3k5k || ui->bDownloadFile1 || ui->bDownloadFile2) {
            // The device error code was cleared with the run: the worker may
            // already have kept the module's word (a u3k module back before
            // the library let go of it).
            DWORD r = WaitForSingleObject(m_hDone, ui->dwTimeout);
            if (r == WAIT_OBJECT_0) {
                if (GetState() == 19 && m_dwPrimaryError.load() == 0) {
                    TbdLog(TBCT_INFO, 1, u"Firmware update succeeded.");
                } else {
                    // Only a status word the module sent is handed on; any
                    // other failure leaves dwDeviceError 0 and tells none.
                    const bool received = m_bDeviceStatusReceived.load();
                    ui->dwDeviceError = received ? m_dwDeviceErrorCode.load() : 0;
                    m_bDeviceStatusReported.store(received);
                    TbdLog(TBCT_INFO, 1, u"Firmware update failed");
                    LogFailure(*this, received);
                }
            } else {
                m_dwPrimaryError.store(67);
            }
        } else {
            TbdLog(TBCT_INFO, 1, u"Firmware update succeeded as no image download is required");
            m_dwPrimaryError.store(0);
        }
    }
    EnableSelectiveSusepend();
    return m_dwPrimaryError.load();
}

DWORD CModem::EmergencyDownload() {
    const UpdateInfo *ui = m_pUpdateInfo;
    // A 9x15 to 9x30 emergency download with a package image goes on with
    // the normal update of that image: it is checked with the programmer.
    const DWORD type = ui->dwDeviceType;
    const bool thenNormal = ui->dwOperation == OP_EMERGENCY &&
                            (type == DEV_9X15 || type == DEV_9X25 || type == DEV_9X30) && ui->szFile1[0];
    if (thenNormal ? StartUnlessImagesRefused({7, 5}) : StartUnlessImagesRefused({7})) SetState(1);
    DWORD r = WaitForSingleObject(m_hDone, m_pUpdateInfo->dwTimeout);
    if (r == WAIT_OBJECT_0) {
        if (GetState() == 19) {
            TbdLog(TBCT_INFO, 1, u"Firmware emergency download succeeded.");
        } else {
            TbdLog(TBCT_INFO, 1, u"Firmware emergency download failed");
            LogFailure(*this, false);
        }
    } else {
        m_dwPrimaryError.store(67);
    }
    // An emergency run hands no status word of the module to the request
    // (its device error stays as it was), even when the normal update of a
    // package image got one: the report has no device status to tell.
    return m_dwPrimaryError.load();
}

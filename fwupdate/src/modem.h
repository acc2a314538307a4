// The download engine CModem: its life cycle, the state machine and its
// dispatcher, the error codes with their texts, the discovery of the module,
// the mode switches and the device events.
//
// The serial-port protocols, the image flows and the modem API binding sit
// behind CModemBackend: the engine calls them through it, so a run can be
// driven with scripted answers until they exist.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <list>
#include <mutex>
#include <string>

#include "update_request.h"
#include "windows.h"

// ---- error codes and their texts ---------------------------------------------------
// Text of an engine error code, or null for a code that the table lacks.
const WCHAR *LookupErrorText(DWORD code);
// The same with "Unknown error" in place of a missing text (for printing).
const WCHAR *ErrorTextOrUnknown(DWORD code);
const WCHAR *LookupDeviceErrorText(DWORD secondary, DWORD code);
// The dispatcher's rule: the primary error after a handler of `state`
// returned `secondary`, given the current primary error.
DWORD GetPrimaryErrorFor(DWORD state, DWORD secondary, DWORD primary);

// ---- protocols ------------------------------------------------------------------------
enum Protocol : DWORD {
    PROTO_DM = 0,
    PROTO_DMSS = 1,
    PROTO_HIP = 2,
    PROTO_SDP = 3,
    PROTO_SSDP = 4,
    PROTO_SAHARA = 5,
    PROTO_NONE = 255,
};
const char *ProtocolName(DWORD protocol);

class CModem;

// What the engine needs of the serial-port protocols, the image flows and the
// modem API binding. Every call runs on the engine's worker thread unless said.
class CModemBackend {
public:
    virtual ~CModemBackend() = default;
    // Opens the device read/write to see that the port exists (then closes it).
    virtual bool PortExists(const WCHAR *name);
    // The platform's adapter list (GetAdaptersInfo).
    virtual DWORD GetAdapters(IP_ADAPTER_INFO *buffer, ULONG *size);
    // Tries the protocol's test commands on the ports: 0 when one answered
    // (its name in `found`), else the error of the last try.
    virtual DWORD SearchProtocol(DWORD protocol, const std::list<std::u16string> &ports, std::u16string *found);
    virtual bool ReadDmAppVersion(char *buffer, size_t size);
    virtual bool ReadDmssSoftwareVersion(char *buffer, size_t size);
    // DM switch-to-downloader with the response wait (0: no wait).
    virtual DWORD DmSwitchToDmssDownloader(DWORD waitMs);
    virtual DWORD DmssSwitchToStreamingDownload();
    virtual DWORD SdpResetDevice();
    virtual DWORD DmResetDevice();
    virtual DWORD DmssResetDevice();
    // Stops the protocol's read thread and closes its port (any thread).
    virtual void ShutdownProtocol(DWORD protocol);
    // The handlers of the flows: states 5 to 16 and 18.
    virtual DWORD RunFlowState(CModem &modem, DWORD state);
    // What the flow of `state` would find wrong with the request's files, told
    // before the module is touched: the flow's secondary error, or 0.
    virtual DWORD CheckImages(CModem &modem, DWORD state);
    // Per-thread transaction slot of the protocol layer, and its release.
    virtual bool AllocateTransactionSlot();
    virtual void FreeTransactions();
    // Modem API binding.
    virtual bool WrapperCreate();                       // false: could not be allocated
    virtual bool WrapperInitialize();                   // loads the library
    virtual bool WrapperInitialized();
    virtual bool WrapperResetDeviceToDownloadMode();
    virtual DWORD WrapperResetUlvoToQdlMode(UpdateInfo *pInfo);  // 0, or the module's answer (1070, 1071) or other
    virtual bool WrapperResetModem();
    virtual void WrapperKeepModemAwake();
    virtual void WrapperDeInit();
    virtual void WrapperDelete();
};

// The engine's default: the serial protocols of CProtocolBackend on the
// platform's ports (protocol_backend.h); the flows and the modem API binding
// answer as the base class does.
CModemBackend *DefaultModemBackend();

// The lock over the state words. A thread that finds it taken calls
// `onContended` (a test seam) before it waits for it.
class CStateLock {
public:
    void lock() {
        if (m_lock.try_lock()) return;
        if (onContended) onContended();
        m_lock.lock();
    }
    bool try_lock() { return m_lock.try_lock(); }
    void unlock() { m_lock.unlock(); }
    std::function<void()> onContended;

private:
    std::mutex m_lock;
};

// ---- callbacks -------------------------------------------------------------------------
typedef void (*PFN_STATUS_CALLBACK)(DWORD status);
typedef void (*PFN_PROGRESS_CALLBACK)(DWORD position, DWORD range);

class CModem {
public:
    CModem();
    virtual ~CModem();

    void SetBackend(CModemBackend *backend);  // null: the default
    CModemBackend *Backend() const { return m_pBackend; }

    // Engine interface.
    void SetStatusCallback(PFN_STATUS_CALLBACK fn) { m_pfnStatus = fn; }
    void SetProgressCallback(PFN_PROGRESS_CALLBACK fn) { m_pfnProgress = fn; }
    DWORD FwDownload(UpdateInfo *pInfo, bool bFinalArrivalCheck);
    const WCHAR *GetErrorText(int which, DWORD *pSecondary);
    const WCHAR *GetDeviceErrorText(DWORD secondary, DWORD code);

    // Life cycle.
    bool Initialize();
    void DeInit();
    DWORD FwUpdate();
    DWORD EmergencyDownload();

    // State machine.
    void SetState(DWORD state);
    DWORD GetState() const { return m_dwState.load(); }
    DWORD GetPreviousState() const { return m_dwPrevState.load(); }
    void ProcessState();
    void SignalDeviceRemoval();
    void NotifyStatus(DWORD code);
    void NotifyProgress(DWORD position, DWORD range);
    bool SetFwDownloadValue(const WCHAR *name, DWORD value);
    bool SetRegSetting(const WCHAR *keyPath, const WCHAR *name, DWORD value);
    UpdateInfo *GetUpdateInfo() const { return m_pUpdateInfo; }
    bool IsDeviceRemoved() const { return m_bDeviceRemoved.load(); }
    // Waits up to `ms` unless the engine is stopping; false when it stops.
    bool InterruptibleSleep(DWORD ms);
    bool IsStopping() const { return !m_bInitialized.load(); }

    // Handlers of this engine (the rest are the backend's flows).
    DWORD CheckModemMode();
    DWORD SwitchToDmssDownloadMode();
    DWORD SwitchToStreamingDownloadMode();
    DWORD ResetDevice();
    DWORD ResetModem();
    DWORD ResetModemViaQmi();
    DWORD ResetModemViaDm();
    DWORD ResetDeviceToBootHoldViaQmi();
    DWORD SwitchViaImagePreference();
    // Files the flow of `state` could not send end the run (state 20 with
    // that state's errors) before the module leaves the mode it is in.
    bool RefuseUnwritableImages(DWORD state);
    // Checks the files of the flows of `states` (none for -reset), then lets
    // the module's arrivals count: false when a check ended the run.
    bool StartUnlessImagesRefused(std::initializer_list<DWORD> states);
    // A failed open, write or done of the normal update: the status word the
    // module sent with its answer becomes the device error code; without one
    // (no answer, an error message, another answer) the run has no device
    // status to report, as after any other failure.
    void KeepDeviceStatus(bool received, DWORD status);
    DWORD CreateComPortList();
    DWORD FindNetworkAdapter();
    bool IsInterestedDevice(const WCHAR *name);
    bool DisableSelectiveSusepnd();
    bool EnableSelectiveSusepend();
    void SetModemPort(const WCHAR *name);
    void ClearDeviceList();

    // Device events (window thread).
    void ProcessDeviceChangeCE(const DEVDETAIL *pDev, DWORD cbRecord);
    void OnResetTimer();
    bool StartResetTimer(DWORD ms);
    void KillResetTimer();

    // Window thread.
    static DWORD WINAPI WndThread(LPVOID param);
    bool CreateMessageWindow();
    HWND Window() const { return m_hWnd; }

    // Flags and members the other modules read and write.
    std::atomic<DWORD> m_dwPrimaryError{0};
    std::atomic<DWORD> m_dwSecondaryError{0};
    std::atomic<DWORD> m_dwDeviceErrorCode{0};
    std::atomic<DWORD> m_dwProtocolFound{PROTO_NONE};
    std::atomic<bool> m_bDeviceReset{false};
    std::atomic<bool> m_bFinalArrivalCheck{true};
    std::atomic<bool> m_bAdapterPresent{false};
    std::atomic<bool> m_bSwitchedToDownload{false};
    std::atomic<bool> m_bImageSent{false};
    std::atomic<bool> m_bDeviceRemoved{false};
    std::atomic<bool> m_bStarted{false};  // serial arrivals count only from the run's start
    // A failed open, write or done of the normal update read the module's
    // status word (set by KeepDeviceStatus, on the worker).
    std::atomic<bool> m_bDeviceStatusReceived{false};
    // The failed normal update handed that word to the request's
    // `dwDeviceError`: the only device status the final report tells.
    std::atomic<bool> m_bDeviceStatusReported{false};
    DWORD m_dwLastSystemError = 0;
    std::list<std::u16string> m_DeviceList;
    WCHAR m_szModemPort[16] = {};
    std::atomic<UINT_PTR> m_uResetTimer{0};

    std::atomic<DWORD> m_dwResetTimerMs{0};

    // Test seams: a request and a state without a run, and a worker that
    // leaves the state alone (device events can then be checked one by one).
    void AttachRequest(UpdateInfo *pInfo, bool started) {
        m_pUpdateInfo = pInfo;
        m_bStarted.store(started);
    }
    void OverrideState(DWORD state, DWORD previous) {
        m_dwState.store(state);
        m_dwPrevState.store(previous);
    }
    std::atomic<bool> m_bDispatch{true};
    HANDLE DoneEvent() const { return m_hDone; }
    // The state lock, and a call SetState makes between its check of the
    // final states and its write (a race can be ordered through the two).
    CStateLock &StateLock() { return m_stateLock; }
    std::function<void()> m_onStateDecided;
    // Called on the window thread once a device notification has been handled.
    std::function<void(const DEVDETAIL *, DWORD)> m_onDeviceEventHandled;

private:
    static DWORD WINAPI WorkerThread(LPVOID param);
    DWORD RunHandler(DWORD state);
    void StopThreads();
    void CloseHandles();
    void ResetRunState();

    CModemBackend *m_pBackend;
    PFN_STATUS_CALLBACK m_pfnStatus = nullptr;
    PFN_PROGRESS_CALLBACK m_pfnProgress = nullptr;
    UpdateInfo *m_pUpdateInfo = nullptr;
    std::atomic<DWORD> m_dwState{0};
    std::atomic<DWORD> m_dwPrevState{0};
    CStateLock m_stateLock;
    std::mutex m_modemPortLock;
    std::atomic<bool> m_bInitialized{false};
    HANDLE m_hDone = nullptr;
    HANDLE m_hStateChangeEvent = nullptr;
    HANDLE m_hDisableSsEvent = nullptr;
    HANDLE m_hWorkerThreadExitEvent = nullptr;
    HANDLE m_hWindowReady = nullptr;
    HANDLE m_hWorkerThread = nullptr;
    DWORD m_dwWorkerThreadId = 0;
    HANDLE m_hWndThread = nullptr;
    DWORD m_dwWndThreadId = 0;
    HWND m_hWnd = nullptr;
    bool m_bWrapper = false;
};

extern CModem g_Modem;

// Engine interface on g_Modem.
bool RegisterStatusCallback(PFN_STATUS_CALLBACK fn);
bool RegisterProgressCallback(PFN_PROGRESS_CALLBACK fn);
DWORD StartFwDownload(UpdateInfo *pInfo, bool bFinalArrivalCheck);
const WCHAR *GetErrorText(int which, DWORD *pSecondary);
const WCHAR *GetDeviceErrorText(DWORD secondary, DWORD code);
// True when the failed normal update handed a status word that the module
// sent to the request: only then has the report a device status to tell.
bool DeviceStatusReported();

// Engine window: the notification message and the device monitor.
constexpr UINT WM_DEVICE_CHANGE_CE = 0x8001;
LRESULT EngineWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

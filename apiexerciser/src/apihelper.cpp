// The test engine (apihelper.h).
#include "apihelper.h"

#include <atomic>

#include "settings.h"
#include "statusctrl.h"
#include "toolboxdebug.h"
#include "ulvoapi.h"

namespace {

// The worker and the removal callback read this while the dialog's side writes it, hence the
// atomic. Both readers load it once and test that copy, so a null stored in between cannot reach
// PostMessage.
std::atomic<HWND> g_notify{nullptr};
BOOL g_initialised = FALSE;  // UI thread only

// The function-local static initialises the section on first use, exactly once even when two
// threads arrive together. It is never deleted, so a caller late in the process's life still finds
// a valid lock.
CRITICAL_SECTION &RunListLock() {
    static CRITICAL_SECTION *lock = [] {
        auto *cs = new CRITICAL_SECTION;
        InitializeCriticalSection(cs);
        return cs;
    }();
    return *lock;
}

}  // namespace

void LockRunList() { EnterCriticalSection(&RunListLock()); }
void UnlockRunList() { LeaveCriticalSection(&RunListLock()); }

HWND EngineNotifyWindow() { return g_notify.load(); }
void SetEngineNotifyWindow(HWND window) { g_notify.store(window); }
BOOL EngineInitialised() { return g_initialised; }

// ---- CApiHelper ----

std::atomic<CApiHelper::CreateThreadFn> CApiHelper::s_createThread{&::CreateThread};

// The flag belongs to the file, not to the object. A new engine has to clear what an earlier one
// left, or CApiHelperUlvo::Initialize would return TRUE without making a worker.
CApiHelper::CApiHelper() { g_initialised = FALSE; }

// After CApiHelperUlvo's destructor the three handles are already null and nothing is left to do
// here. That class must stop the worker itself, because the worker calls the virtual Execute.
CApiHelper::~CApiHelper() {
    if (m_worker || m_quitEvent || m_actionEvent) StopWorker();
}

void CApiHelper::StopWorker() {
    static LONG totalMs, calls;
    CTbdTraceScope scope(u"CApiHelper::~CApiHelper", &totalMs, &calls);
    if (m_worker && m_quitEvent) {
        SetEvent(m_quitEvent);
        // The wait has no limit: WorkerThread looks at its events only between two batches, so a
        // running batch ends first. Both events are closed after the wait because the thread is
        // still using their handles until then.
        WaitForSingleObject(m_worker, INFINITE);
        CloseHandle(m_worker);
        m_worker = nullptr;
        CloseHandle(m_quitEvent);
        m_quitEvent = nullptr;
    }
    if (m_actionEvent) {
        CloseHandle(m_actionEvent);
        m_actionEvent = nullptr;
    }
}

BOOL CApiHelper::Initialize(CWnd *notify) {
    static LONG totalMs, calls;
    CTbdTraceScope scope(u"CApiHelper::Initialize", &totalMs, &calls);
    // Uninitialize clears the flag but keeps the thread, so a later Initialize arrives here and
    // only sets the flag again. The notify window stays as it was.
    if (m_worker) {
        TbdLog(TBCT_INFO, 1, u"Worker thread already exists");
        g_initialised = TRUE;
        return TRUE;
    }
    // A failed attempt closes what it made: the timer tries again with nothing left over.
    m_quitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Both events reset themselves, so one SetEvent releases one wait. Two requests made before
    // the worker waits again therefore lead to a single run.
    m_actionEvent = m_quitEvent ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
    if (m_quitEvent && m_actionEvent) m_worker = s_createThread.load()(nullptr, 0, WorkerThreadEntry, this, 0, nullptr);
    // This one test covers all three failures, since a missing event also leaves m_worker null.
    if (!m_worker) {
        if (m_actionEvent) CloseHandle(m_actionEvent);
        if (m_quitEvent) CloseHandle(m_quitEvent);
        m_actionEvent = m_quitEvent = nullptr;
        return FALSE;
    }
    // The worker may already be waiting at this point, but it reads the window only after a batch,
    // and a batch needs the action event.
    g_notify.store(notify ? notify->GetSafeHwnd() : nullptr);
    g_initialised = TRUE;
    return TRUE;
}

// CreateThread takes a plain function, so the object travels as the thread's parameter.
DWORD WINAPI CApiHelper::WorkerThreadEntry(LPVOID self) { return static_cast<CApiHelper *>(self)->WorkerThread(); }

DWORD CApiHelper::WorkerThread() {
    static LONG totalMs, calls;
    CTbdTraceScope scope(u"CApiHelper::WorkerThread", &totalMs, &calls);
    // The order matters: when both events are set, the wait reports the lowest index, so quitting
    // wins over a pending batch.
    const HANDLE events[2] = {m_quitEvent, m_actionEvent};
    for (;;) {
        DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        // Everything except the action event ends the thread, a failed wait included; otherwise
        // such a failure would spin in this loop.
        if (w != WAIT_OBJECT_0 + 1) break;
        TbdLog(TBCT_INFO, 1, u"Action event signaled");
        const int result = Execute();
        // Posted, not sent: the dialog's thread may be blocked in StopWorker waiting for this very
        // thread, and a sent message would then lock both.
        if (HWND notify = g_notify.load()) ::PostMessageW(notify, WM_EXECUTION_DONE, static_cast<WPARAM>(result), 0);
    }
    return 0;
}

void CApiHelper::DeviceRemovalCallback(ULONG code) {
    CStatusCtrl::AddF(kStatusIndication, u"Device Removal 0x%04x", static_cast<unsigned>(code));
    CStatusCtrl::Add(u"Calling FuncGetRFInfo from callback thread", kStatusCall);
    BYTE count = 10;
    BYTE instances[120] = {};
    const ULONG status = GetRFInfo(&count, instances);
    // The reverse of the tests' rule, as it always was.
    CStatusCtrl::AddF(status == 0 ? kStatusError : kStatusResult, u"Result: %04d", static_cast<int>(status));
    // Posting leaves the disconnect to the dialog's thread, in OnDeviceRemoved, instead of doing
    // it inside the library's callback.
    if (HWND notify = g_notify.load()) ::PostMessageW(notify, WM_DEVICE_REMOVED, static_cast<WPARAM>(code), 0);
}

// ---- CApiHelperUlvo ----

CApiHelperUlvo::CApiHelperUlvo() {
    WCHAR name[260] = {};
    lstrcpyW(name, u"UlvoConnectionMgmt.dll");
    DWORD useSecond = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, apx::SettingsKeyPath(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        // At most 259 characters: a longer value does not fit and the default stays.
        WCHAR value[260] = {};
        DWORD type = 0, size = sizeof(value);
        if (RegQueryValueExW(key, u"Second API", nullptr, &type, reinterpret_cast<BYTE *>(value), &size) ==
            ERROR_SUCCESS) {
            // Registry text need not end in a terminator. A value that fills all 520 bytes would
            // have none, so the last element is forced to zero before the copy.
            value[259] = 0;
            lstrcpyW(name, value);
            TbdLog(TBCT_INFO, 1, u"Over-riding secondary API: %s", name);
        }
        DWORD sw = 0;
        // The size is both input and output; the query above may have overwritten it, so it is set
        // again for the DWORD.
        size = sizeof(sw);
        if (RegQueryValueExW(key, u"UseSecondApi", nullptr, &type, reinterpret_cast<BYTE *>(&sw), &size) ==
            ERROR_SUCCESS) {
            useSecond = sw;
            TbdLog(TBCT_INFO, 1, u"Using secondary API: %i", static_cast<int>(useSecond));
        }
        // "Second API" only names the library; it is loaded only when "UseSecondApi" is nonzero.
        // Otherwise, or when the load fails, the handle stays null and the categories get a null
        // reference.
        if (useSecond) {
            m_reference = LoadLibraryW(name);
            if (!m_reference) TbdLog(TBCT_INFO, 1, u"Failed to load reference DLL");
        }
        RegCloseKey(key);
    }
    // The categories are made after the registry block because each constructor takes the final
    // reference handle.
    m_dev = new CUlvoApiDev(m_reference);
    m_nas = new CUlvoApiNas(m_reference);
    m_wds = new CUlvoApiWds(m_reference);
    m_dms = new CUlvoApiDms(m_reference);
    m_wms = new CUlvoApiWms(m_reference);
    m_fwm = new CUlvoApiFwMgmt(m_reference);
    m_oma = new CUlvoApiOma(m_reference);
    m_pds = new CUlvoApiPds(m_reference);
    m_rms = new CUlvoApiRms(m_reference);
    m_cat = new CUlvoApiCat(m_reference);
    m_zeqOma = new CUlvoApiZeqOma(m_reference);
    m_sar = new CUlvoApiSar(m_reference);
}

CApiHelperUlvo::~CApiHelperUlvo() {
    // Nothing may call back into a dialog that is going away: the library
    // forgets the removal handler and the engine its notify window.
    ZeqSetDeviceRemovalCallback(nullptr);
    SetEngineNotifyWindow(nullptr);
    DUZAZODisconnect();
    if (m_reference)
        if (auto disconnect = ReferenceFunction<PFN_DUZAZODisconnect>("DUZAZODisconnect")) disconnect();
    // This has to come before the deletes, as Execute runs on the worker through these pointers.
    // Leaving it to the base destructor would be too late.
    StopWorker();
    delete m_dev;
    delete m_dms;
    delete m_nas;
    delete m_wds;
    delete m_wms;
    delete m_fwm;
    delete m_oma;
    delete m_pds;
    delete m_rms;
    delete m_cat;
    delete m_zeqOma;
    delete m_sar;
    // The reference library stays loaded until the process ends.
}

BOOL CApiHelperUlvo::Initialize(CWnd *notify) {
    if (g_initialised) return TRUE;
    static LONG totalMs, calls;
    CTbdTraceScope scope(u"CApiHelperUlvo::Initialize", &totalMs, &calls);
    if (!notify) {
        TbdLog(TBDCT_LAST, 3, u"Invalid parameter");
        return FALSE;
    }
    return CApiHelper::Initialize(notify);
}

// Ends the connections but not the worker thread, so the engine can be initialised again. The
// result reflects this library's disconnect alone; the reference library's status is dropped.
BOOL CApiHelperUlvo::Uninitialize() {
    static LONG totalMs, calls;
    CTbdTraceScope scope(u"CApiHelperUlvo::Uninitialize", &totalMs, &calls);
    g_initialised = FALSE;
    if (m_reference) {
        TbdLog(TBCT_INFO, 1, u"Un-initializing reference DLL");
        if (auto disconnect = ReferenceFunction<PFN_DUZAZODisconnect>("DUZAZODisconnect")) disconnect();
    }
    TbdLog(TBCT_INFO, 1, u"Un-initializing ZEQ DLL");
    return DUZAZODisconnect() == 0;
}

BOOL CApiHelperUlvo::GetAvailFuncList(CFuncList &list) {
    // The same order as the rows in Execute, so the functions are listed in the order in which
    // they run.
    CApiCategory *const order[] = {m_dev, m_nas, m_dms, m_wds, m_wms, m_fwm, m_oma, m_pds, m_rms, m_cat, m_zeqOma, m_sar};
    for (CApiCategory *c : order) c->GetAvailFuncList(list);
    return TRUE;
}

BOOL CApiHelperUlvo::ExecuteFunctions(CFuncList &selection) {
    static LONG totalMs, calls;
    CTbdTraceScope scope(u"CApiHelperUlvo::ExecuteFunctions", &totalMs, &calls);
    // The worker's RunTable reads this list, so it is replaced under the lock. It is emptied first
    // because CopyFrom appends.
    LockRunList();
    m_runList.RemoveAll();
    m_runList.CopyFrom(selection);
    UnlockRunList();
    // Returns as soon as the worker is signalled: TRUE says nothing about the tests, whose end is
    // announced by WM_EXECUTION_DONE.
    return SetEvent(m_actionEvent);
}

int CApiHelperUlvo::Execute() {
    static LONG totalMs, calls;
    CTbdTraceScope scope(u"CApiHelperUlvo::Execute", &totalMs, &calls);
    struct Row {
        CApiCategory *category;
        const WCHAR *format;
        int errors = 0;
        int total = 0;
    } rows[] = {
        {m_dev, u"DEV total: %i, errors: %i"},        {m_nas, u"NAS total: %i, errors: %i"},
        {m_dms, u"DMS total: %i, errors: %i"},        {m_wds, u"WDS total: %i, errors: %i"},
        {m_wms, u"WMS total: %i, errors: %i"},        {m_fwm, u"FWM total: %i, errors: %i"},
        {m_oma, u"OMA total: %i, errors: %i"},        {m_pds, u"PDS total: %i, errors: %i"},
        {m_rms, u"RMS total: %i, errors: %i"},        {m_cat, u"CAT total: %i, errors: %i"},
        {m_zeqOma, u"ZEQ-OMA total: %i, errors: %i"}, {m_sar, u"SAR total: %i, errors: %i"},
    };
    // Tests run by category and table order, not in the order of selection. The totals are printed
    // after the last category; three NAS tests with one failure give "NAS total: 3, errors: 1",
    // and a category that ran nothing prints no line.
    for (Row &r : rows) r.errors = r.category->Execute(m_runList, &r.total);
    CStatusCtrl::Add(u"Execution complete", kStatusInfo);
    for (const Row &r : rows)
        if (r.total != 0) CStatusCtrl::AddF(r.errors ? kStatusError : kStatusInfo, r.format, r.total, r.errors);
    return 1;
}

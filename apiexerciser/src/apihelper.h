// The test engine: one worker thread that runs the selected tests category by
// category, the run list, the twelve categories and the optional reference
// library.
#pragma once

#include <atomic>

#include "apilists.h"
#include "categories.h"

inline constexpr UINT WM_EXECUTION_DONE = 0x2420;
inline constexpr UINT WM_DEVICE_REMOVED = 0x2421;

class CApiHelper {
public:
    CApiHelper();
    virtual ~CApiHelper();
    virtual BOOL Initialize(CWnd *notify);
    virtual BOOL Uninitialize() = 0;
    virtual BOOL GetAvailFuncList(CFuncList &list) = 0;
    virtual BOOL ExecuteFunctions(CFuncList &selection) = 0;
    virtual int Execute() = 0;

    // The library's device-removal handler (registered by the DEV tests).
    static void DeviceRemovalCallback(ULONG code);

    // The run list; the dialog's Cancel empties it under the run-list lock.
    CFuncList m_runList;

    // How the worker thread is made (tests replace it to see a failure).
    using CreateThreadFn = HANDLE (*)(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
    static std::atomic<CreateThreadFn> s_createThread;

protected:
    static DWORD WINAPI WorkerThreadEntry(LPVOID self);
    DWORD WorkerThread();
    void StopWorker();
    HANDLE m_worker = nullptr;
    HANDLE m_quitEvent = nullptr;
    HANDLE m_actionEvent = nullptr;
};

// Engine-wide values: the window that gets the engine's messages (NULL
// until the first successful Initialize, NULL again at shutdown) and the
// initialised flag.
HWND EngineNotifyWindow();
void SetEngineNotifyWindow(HWND window);
BOOL EngineInitialised();

class CApiHelperUlvo : public CApiHelper {
public:
    CApiHelperUlvo();
    ~CApiHelperUlvo() override;
    BOOL Initialize(CWnd *notify) override;
    BOOL Uninitialize() override;
    BOOL GetAvailFuncList(CFuncList &list) override;
    BOOL ExecuteFunctions(CFuncList &selection) override;
    int Execute() override;

    HMODULE ReferenceLibrary() const { return m_reference; }

private:
    CUlvoApiDev *m_dev;
    CUlvoApiNas *m_nas;
    CUlvoApiDms *m_dms;
    CUlvoApiWds *m_wds;
    CUlvoApiWms *m_wms;
    CUlvoApiFwMgmt *m_fwm;
    CUlvoApiOma *m_oma;
    CUlvoApiPds *m_pds;
    CUlvoApiRms *m_rms;
    CUlvoApiCat *m_cat;
    CUlvoApiZeqOma *m_zeqOma;
    CUlvoApiSar *m_sar;
    HMODULE m_reference = nullptr;
};

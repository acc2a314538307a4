// Wanbridge internals: the device record gModem, the channel records, the QMI
// channel and its service clients, the byte ring and the tracked allocator,
// and the functions the parts of the driver share.
//
//   utils.cpp         CircularBuffer, ZEQCreateMemory/ZEQFreeMemory, registry
//                     accessors, hex dump, memory readings
//   attach.cpp        DllEntry, USBDeviceAttach, USBInstallDriver, settings
//   control.cpp       control requests on the default pipe, pipe wrappers
//   qmi_channel.cpp   the QMI channel, its thread, routing, CDC notifications
//   qmi_services.cpp  the driver's own CTL, DMS and WDS clients
//   lifecycle.cpp     the attach thread and the removal (stop sequence)
//   data_path.cpp     the data threads, TransmitBytes, TLP framing, ARP (data_path.h)
//   power.cpp         selective suspend and the activity thread (data_path.h)
//   seams.cpp         what the stream devices, data threads, power, direct IP
//                     and NDIS parts provide (see seams.h)
#pragma once

#include <atomic>

#include "ce/usb.h"
#include "windows.h"

namespace wanbridge {

// ---- debug zones -------------------------------------------------------------
#define ZONE_INIT DEBUGZONE(0)
#define ZONE_ATTACH DEBUGZONE(1)
#define ZONE_INTERRUPT DEBUGZONE(2)
#define ZONE_WRITE_HIP DEBUGZONE(3)
#define ZONE_READ_HIP DEBUGZONE(4)
#define ZONE_IOCTL DEBUGZONE(5)
#define ZONE_POWER DEBUGZONE(6)
#define ZONE_EVENT DEBUGZONE(7)
#define ZONE_HW DEBUGZONE(8)
#define ZONE_READ DEBUGZONE(9)
#define ZONE_WRITE DEBUGZONE(10)
#define ZONE_IODATA DEBUGZONE(11)
#define ZONE_INFO DEBUGZONE(12)
#define ZONE_FUNCTION DEBUGZONE(13)
#define ZONE_WARN DEBUGZONE(14)
#define ZONE_ERROR DEBUGZONE(15)

inline constexpr const WCHAR *kDriverVersion = u"2.14.0.345";
inline constexpr const WCHAR *kMakerKey = u"Software\\Tavrel Inc";
inline constexpr DWORD kThreadStopTimeoutMs = 10000;
inline constexpr DWORD kDefaultMaxAllocateSizePerChunk = 0x200000;
inline constexpr DWORD kQmiRingSize = 65536;
inline constexpr DWORD kQmiThreadBufferSize = 2048;
inline constexpr DWORD kQmiFilterEntries = 15;
inline constexpr DWORD kFunctionChars = 16;

inline bool IsSet(HANDLE h) { return h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// ---- byte ring ------------------------------------------------------------------
struct CircularBuffer {
    HANDLE hDataEvent;
    DWORD nBufferLength;
    DWORD m_nAbsoluteWriteIndex;
    DWORD m_nAbsoluteReadIndex;
    CRITICAL_SECTION csBuffer;
    CRITICAL_SECTION csIndex;
    BYTE *pBuffer;
    DWORD m_IsOutBuffer;
    BOOL bLocksInitialized;  // the two locks exist (Destroy tests it)

    CircularBuffer();
    HANDLE Initialize(DWORD length, DWORD isOut);
    void Destroy();
    BOOL Write(const void *data, DWORD count);
    BOOL WriteTwo(const void *first, DWORD firstCount, const void *second, DWORD secondCount);
    BOOL Read(void *destination, DWORD maximum, DWORD *count);
    BOOL HasData();
    DWORD GetDataLength();
    void Reset();
    DWORD GetReadPosition();
    DWORD GetWritePosition();
    DWORD GetLength();

private:
    BOOL WritePieces(const BYTE *a, DWORD na, const BYTE *b, DWORD nb, bool two);
    void UpdateEvent(const char16_t *who);
};

// ---- tracked memory, registry, logging (utils.cpp) ------------------------------------
extern CRITICAL_SECTION csMemory;
extern DWORD gMemoryCounter;
extern DWORD gdwMaxAllocateSizePerChunk;
extern DWORD gdwLastFreeSize;
extern CRITICAL_SECTION csDump;

void *ZEQCreateMemory(DWORD size);
void ZEQFreeMemory(void *p);

DWORD GetRegistryDword(HKEY root, LPCWSTR subKey, LPCWSTR name, DWORD *value);
DWORD GetRegistryString(HKEY root, LPCWSTR subKey, LPCWSTR name, LPWSTR buffer, DWORD bytes);
DWORD SetRegistryDword(HKEY root, LPCWSTR subKey, LPCWSTR name, DWORD value);
DWORD SetRegistryString(HKEY root, LPCWSTR subKey, LPCWSTR name, LPCWSTR text, DWORD bytes);
// Deletes the values "0x00" ... "0xff" of the published service versions.
void DeletePublishedQmiVersions();

void dumpBytesData(DWORD enable, LPCWSTR title, const BYTE *data, DWORD count);
void WanbridgeDisplayMemoryStatus();
DWORD GetUsedPhysicalMemory();
DWORD GetLastFreeSize();
void PulseDeviceResumedEvent();
// The host's sleep flag (g_IsTerminalSuspended) and the event that is set
// while the host is awake (library lifetime), changed together.
extern HANDLE hHostAwakeEvent;
void SetTerminalSuspended(bool asleep);
// Waits while the host sleeps: ends as soon as it is awake (false at the
// removal or after timeoutMs).
bool WaitWhileTerminalSuspended(DWORD timeoutMs);

// ---- the QMI service clients (qmi_services.cpp) -------------------------------------------
struct QmiChannel;

typedef void (*QmiAnswerCallback)(void *context, const BYTE *message, DWORD length);

struct QmiTransaction {
    QmiTransaction *pNext;
    QmiTransaction *pPrev;
    HANDLE hEvent;
    QmiAnswerCallback pfnCallback;  // DMS, WDS: asynchronous answers
    void *pContext;
    BOOL bBusy;  // on the busy list (guarded by the busy-list lock)
    DWORD cbAnswer;  // bytes of the answer's service message copied into the buffer
    DWORD cbBuffer;
    BYTE *pBuffer;  // QmuxHeader + service message
};

// Result codes of the requests besides the module's QMI errors.
inline constexpr DWORD kQmiNoTransaction = 0xFFFD;
inline constexpr DWORD kQmiNotSent = 0xFFFE;

class QmiService {
public:
    virtual ~QmiService();

    BOOL Bind(QmiChannel *channel, BYTE clientId);
    QmiTransaction *TakeTransaction();
    void ReturnTransaction(QmiTransaction *t);
    // size: message id, length and TLVs (the bytes after the transaction id).
    BOOL SendAndWait(QmiTransaction *t, DWORD size, DWORD waitMs);
    BOOL SendAsync(QmiTransaction *t, DWORD size, QmiAnswerCallback callback, void *context);
    void Receive(const BYTE *message, DWORD length);
    void Shutdown();

    BYTE ServiceType() const { return bServiceType; }
    BYTE ClientId() const { return bClientId; }
    // Service message of a transaction (control flags at 0).
    BYTE *ServiceMessage(QmiTransaction *t) const { return t->pBuffer + 6; }
    // First byte after the transaction id (the message id).
    BYTE *MessageBody(QmiTransaction *t) const { return t->pBuffer + 6 + 1 + TidBytes(); }
    // Bytes of the answer from its message id on.
    DWORD AnswerBodyLength(QmiTransaction *t) const {
        return t->cbAnswer > 1 + TidBytes() ? t->cbAnswer - 1 - TidBytes() : 0;
    }
    DWORD BodyRoom() const { return cbMessage - 6 - 1 - TidBytes(); }
    DWORD TidBytes() const { return bServiceType == 0 ? 1 : 2; }
    DWORD NextTransactionIdForTest() const { return wNextTid; }
    BOOL ShuttingDown() const { return bShuttingDown; }

protected:
    QmiService(BYTE serviceType, DWORD poolSize, DWORD messageBytes);
    virtual void OnIndication(const BYTE *message, DWORD length) {}
    virtual void OnAnswerCallback(QmiTransaction *t, const BYTE *message, DWORD length);

    BYTE bClientId = 0;
    BYTE bServiceType;
    QmiTransaction *pBusyHead = nullptr;
    QmiTransaction *pFreeHead = nullptr;
    DWORD wNextTid = 1;
    volatile BYTE bShuttingDown = 0;
    QmiChannel *pChannel = nullptr;
    CRITICAL_SECTION csBusy, csFree, csTid;
    DWORD nPool;
    DWORD cbMessage;
    QmiTransaction *pPool = nullptr;
    CRITICAL_SECTION &BusyLock() { return csBusy; }

    // The busy list (under its lock).
    void LinkBusy(QmiTransaction *t);
    // A request that was not sent or not answered gives its transaction up.
    // Shutdown or a late Receive may already have taken it off the busy list
    // (and Shutdown gives an asynchronous one back to the free list itself).
    void AbandonSync(QmiTransaction *t);
    void AbandonAsync(QmiTransaction *t);

private:
    DWORD NextTid();
    // QmuxHeader and the next transaction id into the transaction's buffer.
    void FillRequest(QmiTransaction *t, DWORD size);
    BOOL WriteRequest(QmiTransaction *t);
    void Unlink(QmiTransaction *t);  // busy lock held
};

class CtlService : public QmiService {
public:
    CtlService() : QmiService(0, 10, 512) {}
    BOOL GetQmiVersions();
    BOOL GetClientID(BYTE service, BYTE *clientId, DWORD *error);
    BOOL ReleaseClientID(BYTE service, BYTE clientId);
    BOOL ConfigPowerSaveSetting(DWORD powerState, BYTE service, DWORD count, const WORD *messageIds, DWORD *error);
    BOOL SetPowerSaveMode(DWORD powerState);
};

class DmsService : public QmiService {
public:
    DmsService() : QmiService(2, 2, 2056) {}
    BOOL DmsGetDeviceManufacturer(char *buffer, DWORD size);
    BOOL DmsGetDeviceMsisdn(char *buffer, DWORD size);

private:
    BOOL GetText(WORD messageId, char *buffer, DWORD size, const WCHAR *name);
};

typedef void (*WdsIndicationCallback)(void *context, const BYTE *message, DWORD length);

class WdsService : public QmiService {
public:
    WdsService() : QmiService(1, 5, 2056) {}
    BOOL WdsSetEventReportAsync(DWORD enable, QmiAnswerCallback callback, void *context);
    BOOL WdsGetPacketServiceStatus(DWORD *status);
    // In the order the miniport takes them: current RX, current TX, maximum
    // RX, maximum TX.
    BOOL WdsGetCurrentChannelRate(DWORD *currentRx, DWORD *currentTx, DWORD *maxRx, DWORD *maxTx);
    void RegisterEventReportCallback(WdsIndicationCallback callback, void *context);
    void RegisterPacketStatusCallback(WdsIndicationCallback callback, void *context);

protected:
    void OnIndication(const BYTE *message, DWORD length) override;

private:
    WdsIndicationCallback pfnEventReport = nullptr;
    void *pEventReportContext = nullptr;
    WdsIndicationCallback pfnPacketStatus = nullptr;
    void *pPacketStatusContext = nullptr;
};

// ---- pure helpers of the receive path (also used by the fuzz target) ----------------
// Walks a configuration descriptor of `length` bytes and ORs the capabilities
// of every MDLM detail descriptor that directly follows an MDLM descriptor.
// Calls `found` (may be null) with the discriminator and the two
// accumulated values for each. Never reads past `length` bytes.
void WalkMdlmDescriptors(const BYTE *config, DWORD length, BYTE *controlCaps, BYTE *dataCaps,
                         void (*found)(BYTE discriminator, BYTE control, BYTE data) = nullptr);
// Length of a received QMI message: min(transferred, QMUX length + 1); 0 when
// what arrived is shorter than a QMUX header plus the service's SDU header.
DWORD ReceivedQmiLength(const BYTE *buffer, DWORD transferred);

struct QmiRoute {
    bool toCtl;
    bool toDms;
    bool toWds;
    bool toClients;  // the QMI client device's handles
};
QmiRoute RouteQmiMessage(BYTE service, BYTE clientId, BYTE dmsClientId, BYTE wdsClientId);

struct QmiVersionEntry {
    WORD major, minor, addendumMajor, addendumMinor;
};

// Walks the TLVs of a version-info answer (service message after the
// transaction id). Every walk is bounded by the TLV lengths and `length`.
// `service` is called for each version of TLV 0x01, `addendum` for each of
// TLV 0x10 (label and its length first, then the entries).
struct QmiVersionSink {
    virtual void Version(BYTE type, WORD major, WORD minor) = 0;
    virtual void Label(const BYTE *label, DWORD length) = 0;
    virtual void Addendum(BYTE type, WORD major, WORD minor) = 0;
};
void ParseQmiVersions(const BYTE *body, DWORD length, QmiVersionSink &sink);

inline WORD Le16(const BYTE *p) { return WORD(p[0] | (p[1] << 8)); }
inline DWORD Le32(const BYTE *p) { return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24); }
inline void Put16(BYTE *p, WORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}
inline void Put32(BYTE *p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = BYTE(v >> (8 * i));
}

// ---- records ------------------------------------------------------------------------
struct ModemDevice;

struct QmiChannel {
    ModemDevice *pModem;
    WCHAR Function[kFunctionChars];
    DWORD dwInterfaceNumber;
    void *pMdd;
    void *pAdapter;
    HANDLE hQmiThread;
    HANDLE hTransferEvent;
    HANDLE hQmiDevice;
    HANDLE hAbortEvent;
    BYTE *pThreadTmpBuf;
    HANDLE hResponseAvailableEvent;
    DWORD dwPendingResponses;
    CRITICAL_SECTION csPendingResponses, csDefaultPipe, csQmiRead, csQmiWrite;
    CircularBuffer requestRing;
    CtlService *pCtlService;
    BYTE bDmsClientId;
    DmsService *pDmsService;
    BYTE bWdsClientId;
    WdsService *pWdsService;
    QmiVersionEntry versions[256];
    BYTE addendumLabel[240];
    DWORD bDumpIn, bDumpOut;
    // Guards pDmsService and pWdsService between the dispatch on the QMI
    // thread and their stop; lives as long as the channel's other locks.
    CRITICAL_SECTION csClients;
    BOOL bLocksInitialized;
};

struct ModemChannel {
    ModemChannel *Flink;
    ModemChannel *Blink;
    ModemDevice *pModem;
    WCHAR Function[kFunctionChars];
    void *pCommportMdd;
    void *pAdapter;  // the NDIS adapter: written by BindAdapterContext under csAdapterTx and csAdapterRx
    // The adapter's send-queue event (signalled while packets wait), kept by
    // BindAdapterContext beside pAdapter; the idle check reads it without a
    // lock (atomically: SendQueueEventOf).
    HANDLE hSendQueueEvent;
    LPCUSB_ENDPOINT pInterruptEndpoint, pBulkInEndpoint, pBulkOutEndpoint;
    DWORD dwBulkInAddress, dwBulkOutAddress, dwInterruptAddress;
    DWORD ClearOutEPFeature, ClearInEPFeature, ClearIntEPFeature, SetControlLineState, SetLineCoding;
    DWORD dwInterfaceNumber;
    DWORD bControlLineStateConfigured;
    USB_PIPE hBulkInPipe, hBulkOutPipe, hInterruptPipe;
    HANDLE hBulkInThread, hBulkOutThread, hInterruptThread;
    HANDLE hBulkInThreadReadyEvent, hBulkOutThreadReadyEvent, hInterruptThreadReadyEvent;
    HANDLE m_hPortDeviceHandle;
    HANDLE hStopEvent;
    HANDLE m_hBulkInPipeDataEvent, m_hBulkOutPipeDataEvent, hInterruptPipeDataEvent;
};

struct ModemDevice {
    USB_HANDLE hDevice;
    LPCUSB_FUNCS lpUSBDIFuncs;
    LPCUSB_INTERFACE pAlternateInterface;
    BYTE bSuspendInterfaceNumber;
    HANDLE hResetSignal;
    HANDLE hInsertedEvent;
    HANDLE hEjectedEvent;
    QmiChannel qmi;
    DWORD bQmiChannelEnabled;
    DWORD bQmiVersionsRead;
    // channel list (in interface order)
    ModemChannel *pFirstChannel;
    ModemChannel *pLastChannel;
    DWORD dwNumOfInterfaces;
    DWORD bNdisRegistered;
    BYTE Attributes;
    BYTE ControlCapabilities;
    BYTE DataCapabilities;
    // The attach thread, kept so that the removal can wait for it.
    HANDLE hAttachThread;
};

struct AttachSettings {
    USB_HANDLE hDevice;
    LPCUSB_FUNCS lpUsbFuncs;
    LPCUSB_INTERFACE lpInterface;
    LPCWSTR szUniqueDriverId;
    LPBOOL fAcceptControl;
    LPCUSB_DRIVER_SETTINGS lpDriverSettings;
    DWORD dwUnused;
    WCHAR ModuleSettingPath[128];
    DWORD DisableQMIChannel;
};

// ---- module-wide values (attach.cpp) -----------------------------------------------------
extern ModemDevice gModem;
extern AttachSettings gAttachSettings;
extern WCHAR gSettingsPath[256];
extern HANDLE hDriverActiveEvent, hDeviceCloseEvent, hUSBSuspendEvent, hUSBResumeEvent, hActivityEvent,
    hDeviceResumedEvent, hPortRemoteWakeup, hArpResponseEvent, hDhcpDiscoverEvent, hDhcpRequestEvent;
extern HANDLE hHardwarePresentEvent, hHardwareAbsentEvent;
extern CRITICAL_SECTION csPower, csOpenClose;
extern DWORD gUseNdisConfiguration, gOnWindowsMobile;
extern std::atomic<DWORD> g_IsTerminalSuspended;
extern DWORD gdwIdleTimeout, gdwResumeDetectInterval, gSavePowerInD2, gDefaultTransferSize, gDriverHandleARP,
    gQmiFilteringSupport, gQmiFilterCnt, gQmiFilter[kQmiFilterEntries], gEnableDataBundle, gDeviceRemoteWakeup;
extern DWORD gInterfaceSwitch, gTlpParserState, gSuspendNotified;

void BuildModuleSettingPath(LPWSTR buffer, DWORD chars, LPCUSB_DRIVER_SETTINGS settings);
// Reads QmiFilterCnt and the filter table (at most 15 entries).
void ReadQmiFilters();
// Normalises the idle time-out and resume-detect interval (attach thread).
void NormalisePowerSettings(DWORD idleTimeout, bool idleFound, DWORD resumeInterval, bool intervalFound,
                            DWORD *idleOut, DWORD *intervalOut);
ModemChannel *FirstChannelWithFunction(LPCWSTR function);
// The module-wide events of one attach (close, port awake - created
// signalled -, suspend, resume, activity, resumed, ARP, DHCP) / closing them.
void CreateModuleEvents();
void CloseModuleEvents();

// ---- control requests (control.cpp) -----------------------------------------------------
enum InitControlCommand : DWORD {
    ZQ_MODEM_INDEX_ZERO = 0,
    ZQ_MODEM_SET_LINE_CODING = 1,
    ZQ_MODEM_SET_CONTROL_LINE_STATE = 2,
    ZQ_MODEM_ENABLE_RING_INDICATION = 3,
    ZQ_MODEM_GET_LINE_CODING = 4,
    ZQ_MODEM_CLEAR_EP_FEATURE = 5,
    ZQ_MODEM_CLEAR_DEVICE_REMOTE_WAKEUP = 6,
    ZQ_MODEM_ENABLE_DATA_BUNDLE = 7,
    ZQ_MODEM_SET_DEVICE_REMOTE_WAKEUP = 8,
};
inline constexpr DWORD HOST_SLEEP_NONE = 0;
inline constexpr DWORD HOST_SLEEP_TOTALLY = 1;

BOOL SendInitControlRequests(DWORD channel, DWORD command, DWORD argument);
BOOL DoSendInitControlRequests(DWORD channel, DWORD command, DWORD argument);
BOOL SendHostToInterfaceCommandSync(const USB_DEVICE_REQUEST *setup, void *buffer, DWORD flags, DWORD waitMs);
BOOL UsbGetModeCode(DWORD *mode);
BOOL UsbSendVendorParameters(const DWORD values[9]);
BOOL UsbVendorCommand1();
BOOL UsbGetNmeaMode(WORD *mode);
BOOL UsbSetNmeaMode(WORD mode);
BOOL UsbSetHostSleepPowerState(DWORD state);
BOOL SendSyncGPSCommand(void *nmeaPort, DWORD command);
// Queues "$GPS_START" (0) or "$GPS_STOP" (1) and waits up to 100 ms for the
// bulk-out thread to report it sent.
BOOL QueueGpsCommand(CircularBuffer *outBuffer, HANDLE bulkOutDataEvent, DWORD command);
BOOL UsbGetDescriptor(UCHAR type, UCHAR index, WORD language, void *buffer, WORD length, DWORD *transferred);
USB_PIPE OpenBulkInPipe(LPCUSB_ENDPOINT_DESCRIPTOR ep);
USB_PIPE OpenBulkOutPipe(LPCUSB_ENDPOINT_DESCRIPTOR ep);
USB_PIPE OpenInterruptPipe(LPCUSB_ENDPOINT_DESCRIPTOR ep);
BOOL UsbResetPipe(LPCUSB_FUNCS funcs, USB_PIPE pipe);
DWORD TransferCompletionRoutine(LPVOID eventHandlePointer);
void LogUnsupportedModem(DWORD vendor, DWORD product);

// ---- QMI channel (qmi_channel.cpp) -----------------------------------------------------------
BOOL InitializeQMIChannel(DWORD interfaceNumber);
void CleanupQMIChannel();
// Deletes the channel's locks (after the QMI client device was deactivated).
void ReleaseQMIChannelLocks();
HANDLE StartQmiThread();
DWORD QMIThread(LPVOID channel);
void DispatchQMIMsg(const BYTE *message, DWORD length);
void HandleCdcNotification(ModemDevice *modem, const BYTE *data, DWORD length);
BOOL StartDmsService();
BOOL StartWdsService();
void StopDmsService();
void StopWdsService();

// ---- life cycle (lifecycle.cpp) -------------------------------------------------------------
DWORD USBDeviceAttachThread(LPVOID settings);
BOOL USBDeviceNotifications(LPVOID context, DWORD code, LPDWORD *info1, LPDWORD *info2, LPDWORD *info3,
                            LPDWORD *info4);
HANDLE GetDriverActiveEvent();
void BindAdapterContext(void *adapter);
void DirectIpPacketStatusCallback(void *context, const BYTE *message, DWORD length);
// Waits up to 10 s for a thread, ends it by force after that (logging
// `timeoutLine` with `arg`), closes and clears the handle.
void StopThread(HANDLE *thread, LPCWSTR timeoutLine, DWORD arg = 0);
void CloseAndClear(HANDLE *h);
// The interface the USB stack's suspend and resume calls name after a failed
// call: the alternate interface when one is set, else the current one.
BYTE InterfaceAfterFailedPowerCall();

}  // namespace wanbridge

// The updater's serial transport and the base of its six serial-port
// protocols: the bounded little-endian byte view TBuffer, the per-thread
// Transaction, the port behind a small comm interface (so tests script it in
// memory), the HDLC codec of the diagnostic port and CProtocol with its read
// thread.
#pragma once

#include <atomic>
#include <list>

#include "windows.h"

// ---- TBuffer ---------------------------------------------------------------------------
// A view on a byte array (not owned); every access is tested against `size`.
// Building-side failures (B) and reading-side failures (U) are logged and
// change nothing: the builders get null, the readers 0.
class TBuffer {
public:
    TBuffer() = default;
    TBuffer(BYTE *data, WORD size) : m_pData(data), m_wSize(size) {}

    TBuffer *IndexB(WORD pos);
    TBuffer *IndexU(WORD pos);
    TBuffer *PutByte(BYTE v);
    TBuffer *PutWord(WORD v);
    TBuffer *PutLong(DWORD v);
    TBuffer *PutLongLong(ULONGLONG v);
    BYTE GetByte();
    WORD GetWord();
    DWORD GetLong();
    ULONGLONG GetLongLong();
    BYTE PeekByte(WORD pos);
    WORD PeekWord(WORD pos);
    DWORD PeekLong(WORD pos);
    TBuffer *PokeByte(WORD pos, BYTE v);
    TBuffer *PokeWord(WORD pos, WORD v);
    TBuffer *PokeLong(WORD pos, DWORD v);
    TBuffer *IncrementIndexB(WORD n);
    TBuffer *IncrementIndexU(WORD n);
    // Takes the source's bytes (at most this view's size, which is taken as
    // its capacity) and its index.
    TBuffer *CopyFrom(const TBuffer &source);

    BYTE *GetData() const { return m_pData; }
    WORD GetSize() const { return m_wSize; }
    void SetSize(WORD size) { m_wSize = size; }
    WORD GetIndex() const { return m_wIndex; }
    void SetIndex(WORD index) { m_wIndex = index; }
    void SetData(BYTE *data) { m_pData = data; }

private:
    TBuffer *Put(const char16_t *name, ULONGLONG v, int n);
    ULONGLONG Get(const char16_t *name, int n);
    ULONGLONG Peek(const char16_t *name, WORD pos, int n);
    TBuffer *Poke(const char16_t *name, WORD pos, ULONGLONG v, int n);

    BYTE *m_pData = nullptr;
    WORD m_wSize = 0;
    WORD m_wIndex = 0;
};

// ---- transactions ----------------------------------------------------------------------
constexpr DWORD kTransactionBytes = 4096;

struct Transaction {
    Transaction();
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    HANDLE event;  // auto reset: a response (or a device command) was stored
    BYTE data[kTransactionBytes];
    TBuffer buffer;
    // Bytes the read thread stored for the last response (after decoding);
    // the text scans of the parsers stop there.
    DWORD received = 0;
};

DWORD InitTransactions();               // 0 or 83
Transaction *GetThreadTransaction();    // the calling thread's, created on first use
void FreeTransactions();
DWORD TransactionTlsIndex();            // -1 when not allocated
size_t TransactionCount();              // transactions listed

// ---- the port --------------------------------------------------------------------------
// The platform's comm calls the transport makes. Tests install a scripted
// port; the default reaches the device manager ("ZEQ5:").
class CSerialApi {
public:
    virtual ~CSerialApi() = default;
    // INVALID_HANDLE_VALUE and the error on failure.
    virtual HANDLE Open(const WCHAR *name, DWORD *error);
    virtual BOOL SetTimeouts(HANDLE h, COMMTIMEOUTS *timeouts);
    virtual BOOL GetState(HANDLE h, DCB *dcb);
    virtual BOOL SetState(HANDLE h, DCB *dcb);
    virtual BOOL Read(HANDLE h, BYTE *buffer, DWORD size, DWORD *got, DWORD *error);
    virtual BOOL Write(HANDLE h, const BYTE *bytes, DWORD size, DWORD *written, DWORD *error);
    // Bytes in the port's send queue, not yet passed on (FALSE: the port cannot tell).
    virtual BOOL SendQueue(HANDLE h, DWORD *bytes);
    // The pause between two polls of the send queue: ms milliseconds, or for
    // 0 a short pause that only yields.
    virtual void Pause(DWORD ms);
    virtual void Close(HANDLE h);
    // Read thread start (tests make it fail).
    virtual HANDLE StartThread(LPTHREAD_START_ROUTINE fn, LPVOID param, DWORD *id);
};
// Installs the comm interface used by every protocol object (null: the platform's).
void SetSerialApi(CSerialApi *api);
CSerialApi *GetSerialApi();
// Baud rate set on the port (from the update request).
void SetProtocolBaudRate(DWORD baud);

// ---- HDLC codec ------------------------------------------------------------------------
constexpr DWORD kMaxFrameBytes = 4096;
// Encodes (escapes) or decodes the bytes between the first and the last byte of
// a frame that begins with 0x7E; other input is copied unchanged. The result
// goes to `dest` (which may be `src`); returns its length, or 0 when there is
// no destination or the result would exceed 4096 bytes.
DWORD HdlcTranslate(BYTE *dest, const BYTE *src, DWORD length, bool encode);

// ---- candidate ports -------------------------------------------------------------------
class CDeviceInfo {
public:
    explicit CDeviceInfo(const WCHAR *name);
    virtual ~CDeviceInfo() = default;
    const WCHAR *GetName() const { return m_szName; }

private:
    WCHAR m_szName[12] = {};
};

// ---- protocol base ---------------------------------------------------------------------
class CProtocol {
public:
    CProtocol();
    virtual ~CProtocol();
    CProtocol(const CProtocol &) = delete;
    CProtocol &operator=(const CProtocol &) = delete;

    virtual DWORD SendTestCmds() = 0;
    // Fills the transaction's buffer with the current request (index = bytes
    // to send). 0, or an error when the request cannot be built.
    virtual DWORD BuildRequest(Transaction *t);
    virtual DWORD ParseResponse(Transaction *t) = 0;
    virtual DWORD ProcessCommand(Transaction *t);

    bool Initialize(const WCHAR *port);
    DWORD SearchProtocol(const std::list<CDeviceInfo *> &candidates);
    DWORD SendCommand(bool wait, DWORD timeoutMs);
    DWORD SendRequest(Transaction *t, DWORD timeoutMs, bool wait);
    DWORD WaitDeviceCommand(DWORD timeoutMs);
    bool WriteBytes(const BYTE *bytes, DWORD length);
    void ReadNotify(const BYTE *bytes, DWORD length);
    void Shutdown();
    const WCHAR *GetPortName() const { return m_szPort; }
    void DumpData(const BYTE *bytes, DWORD length, bool received);

    bool IsOpen() const { return m_bOpen != 0; }
    bool IsFound() const { return m_bFound != 0; }
    const WCHAR *GetName() const { return m_szName; }
    void SetPortName(const WCHAR *port);
    // Tells the read thread to end (a failed probe).
    void StopReadThread();
    HANDLE ReadThreadHandle() const { return m_hReadThread; }

    // Bound on the retries of a write the port takes no byte of.
    static constexpr DWORD kWriteStallMs = 5000;
    static constexpr DWORD kWritePiece = 65536;
    // Bound on the wait for an empty send queue before a piece: first
    // kSendQueueQuickPolls polls after short pauses that only yield (for at
    // most kSendQueueQuickUs microseconds), then 1 ms polls.
    static constexpr DWORD kSendQueueWaitMs = 1000;
    static constexpr DWORD kSendQueueQuickPolls = 2000;
    static constexpr LONGLONG kSendQueueQuickUs = 2000;

protected:
    static DWORD WINAPI ReadThread(LPVOID param);
    // A reply that is not the transaction buffer (the Sahara image bytes).
    virtual bool GetReplyBytes(const BYTE **bytes, DWORD *length) {
        (void)bytes;
        (void)length;
        return false;
    }
    void CloseEvents();

    HANDLE m_hReadyEvent = nullptr;
    BYTE m_bOpen = 0;
    BYTE m_bFound = 0;
    std::atomic<BYTE> m_bDumpData{1};
    WCHAR m_szPort[16] = {};
    HANDLE m_hPort = INVALID_HANDLE_VALUE;
    HANDLE m_hReadThread = INVALID_HANDLE_VALUE;
    HANDLE m_hExitEvent = nullptr;
    HANDLE m_hCancelEvent = nullptr;
    DWORD m_dwReadThreadId = 0;
    WCHAR m_szName[16] = {};
    std::atomic<Transaction *> m_pTransaction{nullptr};
};

// Frame helpers of the request builders: the check over the bytes after the
// opening flag, then the closing flag; encoded in place. False when the
// encoded frame would not fit.
bool FinishHdlcFrame(TBuffer &b);
// Unframed form (no opening flag, no escaping): check over all bytes, then the flag.
bool FinishUnescapedFrame(TBuffer &b);
// Copies a text of at most `cap - 1` bytes that ends at `stop` or at the end of
// `n` bytes, and terminates it. Returns the characters copied.
size_t CopyBoundedText(char *out, size_t cap, const BYTE *src, size_t n, BYTE stop);

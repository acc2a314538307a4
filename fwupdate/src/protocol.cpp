// The serial transport and protocol base (see protocol.h).
#include "protocol.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "kit/crc16.h"
#include "toolboxdebug.h"

// The statics belong to the function that expands the macro, so its calls share one pair of
// counters. It declares fixed names and fits once per scope.
#define FW_TRACE(name)                  \
    static LONG s_lTraceTime, s_lTraceCalls; \
    CTbdTraceScope traceScope(name, &s_lTraceTime, &s_lTraceCalls)

// ---- TBuffer ---------------------------------------------------------------------------
namespace {
constexpr int kBufClass = TBCT_INFO;
void LogB(const char16_t *name) { TbdLog(kBufClass, 3, u"TBuffer::%s - DUZAZO_ERR_MEMORY_ERROR", name); }
void LogU(const char16_t *name) {
    TbdLog(kBufClass, 3, u"TBuffer::%s - DUZAZO_ERR_MALFORMED_QMI_RESPONSE_RECEIVED", name);
}
}  // namespace

// A position equal to the size is refused here, while IncrementIndexB and IncrementIndexU may
// reach it. With size 16, IndexB(16) returns null, but stepping 4 on from 12 leaves the index at
// 16.
TBuffer *TBuffer::IndexB(WORD pos) {
    if (pos >= m_wSize) return LogB(u"IndexB"), nullptr;
    m_wIndex = pos;
    return this;
}
TBuffer *TBuffer::IndexU(WORD pos) {
    if (pos >= m_wSize) return LogU(u"IndexU"), nullptr;
    m_wIndex = pos;
    return this;
}
// Stores the low n bytes of v, lowest first, and moves the index past them: PutWord(0x1234) writes
// 34 12. The range is tested before the first byte, so a refused value is never half written.
TBuffer *TBuffer::Put(const char16_t *name, ULONGLONG v, int n) {
    // The sum is made in 32 bits because a WORD would wrap. At index 4094 of 4096, a 4-byte value
    // gives 4098 and is refused.
    if (!m_pData || DWORD(m_wIndex) + n > m_wSize) return LogB(name), nullptr;
    for (int i = 0; i < n; ++i) m_pData[m_wIndex + i] = BYTE(v >> (8 * i));
    m_wIndex = WORD(m_wIndex + n);
    return this;
}
ULONGLONG TBuffer::Get(const char16_t *name, int n) {
    if (!m_pData || DWORD(m_wIndex) + n > m_wSize) return LogU(name), 0;
    ULONGLONG v = 0;
    // Each byte is widened before the shift, since shifting an int by 32 or more is undefined and
    // GetLongLong shifts by up to 56.
    for (int i = 0; i < n; ++i) v |= ULONGLONG(m_pData[m_wIndex + i]) << (8 * i);
    m_wIndex = WORD(m_wIndex + n);
    return v;
}
ULONGLONG TBuffer::Peek(const char16_t *name, WORD pos, int n) {
    // Same test as in Get, but against the given position. The index stays where it is, so a
    // parser can look ahead without losing its place.
    if (!m_pData || DWORD(pos) + n > m_wSize) return LogU(name), 0;
    ULONGLONG v = 0;
    for (int i = 0; i < n; ++i) v |= ULONGLONG(m_pData[pos + i]) << (8 * i);
    return v;
}
// Overwrites bytes at a fixed position and keeps the index, so a field can be filled in after the
// bytes behind it were put.
TBuffer *TBuffer::Poke(const char16_t *name, WORD pos, ULONGLONG v, int n) {
    if (!m_pData || DWORD(pos) + n > m_wSize) return LogB(name), nullptr;
    for (int i = 0; i < n; ++i) m_pData[pos + i] = BYTE(v >> (8 * i));
    return this;
}
TBuffer *TBuffer::PutByte(BYTE v) { return Put(u"PutByte", v, 1); }
TBuffer *TBuffer::PutWord(WORD v) { return Put(u"PutWord", v, 2); }
TBuffer *TBuffer::PutLong(DWORD v) { return Put(u"PutLong", v, 4); }
TBuffer *TBuffer::PutLongLong(ULONGLONG v) { return Put(u"PutLongLong", v, 8); }
BYTE TBuffer::GetByte() { return BYTE(Get(u"GetByte", 1)); }
WORD TBuffer::GetWord() { return WORD(Get(u"GetWord", 2)); }
DWORD TBuffer::GetLong() { return DWORD(Get(u"GetLong", 4)); }
ULONGLONG TBuffer::GetLongLong() { return Get(u"GetLongLong", 8); }
BYTE TBuffer::PeekByte(WORD pos) { return BYTE(Peek(u"PeekByte", pos, 1)); }
WORD TBuffer::PeekWord(WORD pos) { return WORD(Peek(u"PeekWord", pos, 2)); }
DWORD TBuffer::PeekLong(WORD pos) { return DWORD(Peek(u"PeekLong", pos, 4)); }
TBuffer *TBuffer::PokeByte(WORD pos, BYTE v) { return Poke(u"PokeByte", pos, v, 1); }
TBuffer *TBuffer::PokeWord(WORD pos, WORD v) { return Poke(u"PokeWord", pos, v, 2); }
TBuffer *TBuffer::PokeLong(WORD pos, DWORD v) { return Poke(u"PokeLong", pos, v, 4); }
TBuffer *TBuffer::IncrementIndexB(WORD n) {
    if (DWORD(m_wIndex) + n > m_wSize) return LogB(u"IncrementIndexB"), nullptr;
    m_wIndex = WORD(m_wIndex + n);
    return this;
}
TBuffer *TBuffer::IncrementIndexU(WORD n) {
    if (DWORD(m_wIndex) + n > m_wSize) return LogU(u"IncrementIndexU"), nullptr;
    m_wIndex = WORD(m_wIndex + n);
    return this;
}
TBuffer *TBuffer::CopyFrom(const TBuffer &source) {
    // The view's size is all it knows of its array: a larger source is refused.
    if (!m_pData || source.m_wSize > m_wSize || (source.m_wSize && !source.m_pData)) return LogU(u"IndexU"), nullptr;
    // memmove, because both views may lie on the same array.
    if (source.m_wSize) memmove(m_pData, source.m_pData, source.m_wSize);
    m_wSize = source.m_wSize;
    return IndexU(source.m_wIndex);
}

// ---- transactions ----------------------------------------------------------------------
Transaction::Transaction() : buffer(data, WORD(kTransactionBytes)) {
    // Auto reset and initially not set: one store wakes one wait. A failed creation leaves null,
    // which GetThreadTransaction tests before it hands the object out.
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    memset(data, 0, sizeof data);
}
Transaction::~Transaction() {
    if (event) CloseHandle(event);
}

namespace {
// TLS_OUT_OF_INDEXES doubles as the mark for "no slot", which GetThreadTransaction and
// FreeTransactions test before they touch thread storage.
std::atomic<DWORD> g_TlsIndex{TLS_OUT_OF_INDEXES};
std::mutex g_TransactionLock;
// A thread can read only its own slot, so this list is what lets FreeTransactions reach the
// transactions of other threads. g_TransactionLock guards it.
std::vector<Transaction *> g_Transactions;
}  // namespace

DWORD TransactionTlsIndex() { return g_TlsIndex.load(); }
size_t TransactionCount() {
    std::lock_guard lk(g_TransactionLock);
    return g_Transactions.size();
}

// Must succeed before GetThreadTransaction can return anything but null. Call it again only after
// FreeTransactions, as a second call replaces the stored index and with it the access to the first
// slot.
DWORD InitTransactions() {
    FW_TRACE(u"CProtocol::InitTransactions");
    DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) {
        TbdLog(TBCT_INFO, 3, u"TlsAlloc failed: %d", GetLastError());
        return 83;
    }
    g_TlsIndex.store(index);
    TbdLog(TBCT_INFO, 1, u"g_TlsIndex: 0x%08x", index);
    return 0;
}

// Returns the same object on each later call from the same thread. The object is not released when
// the thread ends; it stays listed until FreeTransactions.
Transaction *GetThreadTransaction() {
    DWORD index = g_TlsIndex.load();
    if (index == TLS_OUT_OF_INDEXES) return nullptr;
    auto *t = static_cast<Transaction *>(TlsGetValue(index));
    if (t) return t;
    TbdLog(TBCT_INFO, 1, u"Transaction not created for this thread, create it now");
    t = new (std::nothrow) Transaction();
    if (!t || !t->event) {
        TbdLog(TBCT_INFO, 3, u"new Transaction failed: %d", GetLastError());
        delete t;
        return nullptr;
    }
    // The slot is set before the object is listed, so a failure here can delete it without leaving
    // a dangling entry in g_Transactions.
    if (!TlsSetValue(index, t)) {
        TbdLog(TBCT_INFO, 3, u"TlsSetValue failed: %d", GetLastError());
        delete t;
        return nullptr;
    }
    {
        std::lock_guard lk(g_TransactionLock);
        g_Transactions.push_back(t);
    }
    TbdLog(TBCT_INFO, 1, u"+++Transaction saved: 0x%08x", DWORD(reinterpret_cast<uintptr_t>(t)));
    return t;
}

// No other thread may still use its transaction. Protocol objects keep a bare pointer to one in
// m_pTransaction, which the read thread writes through and Shutdown touches as well, so open
// protocols have to be shut down first.
void FreeTransactions() {
    FW_TRACE(u"CProtocol::FreeTransactions");
    DWORD index = g_TlsIndex.load();
    if (index == TLS_OUT_OF_INDEXES) return;
    // The caller's transaction is one of the listed ones: it leaves the list
    // (and the slot) before anything is deleted, so each is deleted once.
    auto *own = static_cast<Transaction *>(TlsGetValue(index));
    std::vector<Transaction *> all;
    {
        std::lock_guard lk(g_TransactionLock);
        // The swap empties the shared list under the lock, and the deletes then run without
        // holding it.
        all.swap(g_Transactions);
    }
    if (own) {
        TlsSetValue(index, nullptr);
        all.erase(std::remove(all.begin(), all.end(), own), all.end());
        delete own;
    }
    for (Transaction *t : all) delete t;
    TlsFree(index);
    g_TlsIndex.store(TLS_OUT_OF_INDEXES);
}

// ---- the platform's port ---------------------------------------------------------------
HANDLE CSerialApi::Open(const WCHAR *name, DWORD *error) {
    // Share mode 0 gives exclusive access: until the handle is closed, a second open of the port
    // fails.
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0x40000080, nullptr);
    // The error is fetched at once, because a later system call, even one made for logging, may
    // replace it. It is left untouched on success.
    if (h == INVALID_HANDLE_VALUE && error) *error = GetLastError();
    return h;
}
BOOL CSerialApi::SetTimeouts(HANDLE h, COMMTIMEOUTS *t) { return SetCommTimeouts(h, t); }
BOOL CSerialApi::GetState(HANDLE h, DCB *dcb) { return GetCommState(h, dcb); }
BOOL CSerialApi::SetState(HANDLE h, DCB *dcb) { return SetCommState(h, dcb); }
BOOL CSerialApi::Read(HANDLE h, BYTE *buffer, DWORD size, DWORD *got, DWORD *error) {
    BOOL ok = ReadFile(h, buffer, size, got, nullptr);
    if (!ok && error) *error = GetLastError();
    return ok;
}
BOOL CSerialApi::Write(HANDLE h, const BYTE *bytes, DWORD size, DWORD *written, DWORD *error) {
    BOOL ok = WriteFile(h, bytes, size, written, nullptr);
    if (!ok && error) *error = GetLastError();
    return ok;
}
BOOL CSerialApi::SendQueue(HANDLE h, DWORD *bytes) {
    COMSTAT stat = {};
    DWORD errors = 0;
    // ClearCommError is used for the queue count it reports, but it also clears the port's pending
    // error flags. FALSE makes WriteBytes stop waiting and write at once.
    if (!ClearCommError(h, &errors, &stat)) return FALSE;
    *bytes = stat.cbOutQue;
    return TRUE;
}
void CSerialApi::Pause(DWORD ms) {
    if (ms) {
        Sleep(ms);
        return;
    }
    // A short pause: polling the port after every single yield would take
    // its locks from the thread that is draining it.
    for (int i = 0; i < 16; ++i) Sleep(0);
}
void CSerialApi::Close(HANDLE h) { CloseHandle(h); }
HANDLE CSerialApi::StartThread(LPTHREAD_START_ROUTINE fn, LPVOID param, DWORD *id) {
    return CreateThread(nullptr, 0, fn, param, 0, id);
}

namespace {
CSerialApi g_PlatformSerial;
std::atomic<CSerialApi *> g_pSerialApi{&g_PlatformSerial};
std::atomic<DWORD> g_dwBaudRate{115200};
}  // namespace

// The object is not owned and must outlive its use. ReadThread fetches the pointer once at its
// start, so an exchange while a port is open would leave reads on the old interface and writes on
// the new one.
void SetSerialApi(CSerialApi *api) { g_pSerialApi.store(api ? api : &g_PlatformSerial); }
CSerialApi *GetSerialApi() { return g_pSerialApi.load(); }
// Takes effect at the next Initialize; a port that is already open keeps its rate.
void SetProtocolBaudRate(DWORD baud) { g_dwBaudRate.store(baud); }

// ---- HDLC codec ------------------------------------------------------------------------
DWORD HdlcTranslate(BYTE *dest, const BYTE *src, DWORD length, bool encode) {
    if (!dest || (!src && length)) return 0;
    // The result is built apart from the input because dest may be src and encoding grows the
    // data: writing in place would overwrite bytes not yet read.
    std::vector<BYTE> work;
    work.reserve(kMaxFrameBytes);
    if (length == 0 || src[0] != kit::hdlc::kFlag) {
        if (length > kMaxFrameBytes) return 0;
        work.assign(src, src + length);
    } else {
        work.push_back(src[0]);
        // The last byte is left out of both loops and added after them, so the closing flag is
        // neither escaped nor taken for content.
        DWORD last = length - 1;
        bool closed = false;
        if (encode) {
            for (DWORD i = 1; i < last; ++i) {
                BYTE c = src[i];
                if (c == kit::hdlc::kFlag || c == kit::hdlc::kEscape) {
                    work.push_back(kit::hdlc::kEscape);
                    work.push_back(BYTE(c ^ kit::hdlc::kEscapeXor));
                } else {
                    work.push_back(c);
                }
                // Keeps one byte free for the closing flag, so 4095 bytes may stand here and the
                // finished frame is at most 4096.
                if (work.size() + 1 > kMaxFrameBytes) return 0;
            }
        } else {
            for (DWORD i = 1; i < last; ++i) {
                BYTE c = src[i];
                if (c == kit::hdlc::kFlag) {  // the closing flag ends the frame
                    // Bytes behind an early closing flag are dropped: 7E 01 7E 02 03 decodes to 7E
                    // 01 7E.
                    closed = true;
                    break;
                }
                if (c == kit::hdlc::kEscape) {
                    BYTE n = src[i + 1];  // i + 1 <= last
                    ++i;
                    if (n == 0x5E) {
                        work.push_back(kit::hdlc::kFlag);
                    } else if (n == 0x5D) {
                        work.push_back(kit::hdlc::kEscape);
                    } else {
                        TbdLog(TBCT_INFO, 3, u"Error in decoding data 0x7D 0x%x", n);
                        // A flag behind an escape still closes the frame. If it is the last byte,
                        // nothing is done here, because the common ending below appends it.
                        if (n == kit::hdlc::kFlag && i < last) {
                            closed = true;
                            break;
                        }
                    }
                    continue;
                }
                work.push_back(c);
            }
        }
        if (closed)
            work.push_back(kit::hdlc::kFlag);
        else if (length > 1)
            work.push_back(src[last]);
        if (work.size() > kMaxFrameBytes) return 0;
    }
    memmove(dest, work.data(), work.size());
    return DWORD(work.size());
}

// With 5 bytes built, the check covers bytes 1 to 4, goes low byte first to positions 5 and 6, and
// the flag to 7. Escaping comes last because the check is made over the plain bytes and its own
// bytes may need escaping.
bool FinishHdlcFrame(TBuffer &b) {
    WORD n = b.GetIndex();
    if (n < 1) return false;
    uint16_t fcs = kit::hdlc::Fcs(b.GetData() + 1, n - 1);
    if (!b.PutByte(BYTE(fcs & 0xFF)) || !b.PutByte(BYTE(fcs >> 8)) || !b.PutByte(kit::hdlc::kFlag)) return false;
    // The limit tested inside is kMaxFrameBytes and not the view's size, so the array behind the
    // view must hold that many bytes.
    DWORD out = HdlcTranslate(b.GetData(), b.GetData(), b.GetIndex(), true);
    if (out == 0) return false;
    // The index now counts the encoded bytes, which is the length SendRequest writes.
    b.SetIndex(WORD(out));
    return true;
}

bool FinishUnescapedFrame(TBuffer &b) {
    // The check is taken before the puts, since each of them moves the index that sets its range.
    uint16_t fcs = kit::hdlc::Fcs(b.GetData(), b.GetIndex());
    return b.PutByte(BYTE(fcs & 0xFF)) && b.PutByte(BYTE(fcs >> 8)) && b.PutByte(kit::hdlc::kFlag);
}

size_t CopyBoundedText(char *out, size_t cap, const BYTE *src, size_t n, BYTE stop) {
    if (!out || cap == 0) return 0;
    size_t i = 0;
    // One place is kept for the terminator: with cap 4, the text "ABCDE" is cut to "ABC" and 3 is
    // returned.
    while (i < n && i + 1 < cap && src[i] != stop) {
        out[i] = char(src[i]);
        ++i;
    }
    out[i] = 0;
    return i;
}

// ---- CDeviceInfo -----------------------------------------------------------------------
CDeviceInfo::CDeviceInfo(const WCHAR *name) {
    // At most 11 characters are taken, and a null name leaves the text empty. A longer name is cut
    // without notice.
    if (name) wcsncpy(m_szName, name, 11);
    m_szName[11] = 0;
}

// ---- CProtocol -------------------------------------------------------------------------
CProtocol::CProtocol() = default;

// A derived class is already destroyed here, but the read thread uses only non-virtual members of
// this base. CloseEvents is still needed because Shutdown returns early when the port never
// opened.
CProtocol::~CProtocol() {
    Shutdown();
    CloseEvents();
}

void CProtocol::SetPortName(const WCHAR *port) {
    // Clearing first keeps the last element zero, so a cut name of 15 characters is still
    // terminated. It would also wipe an argument that points into m_szPort itself.
    memset(m_szPort, 0, sizeof m_szPort);
    if (port) wcsncpy(m_szPort, port, 15);
}

void CProtocol::CloseEvents() {
    for (HANDLE *h : {&m_hExitEvent, &m_hCancelEvent, &m_hReadyEvent}) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
}

void CProtocol::StopReadThread() {
    // Only signals. The thread tests the event after a read returns, so it may run on for a while;
    // Shutdown does the joining and closing.
    if (m_hExitEvent) SetEvent(m_hExitEvent);
}

DWORD CProtocol::BuildRequest(Transaction *t) {
    // An index of 0 means nothing to send, which WriteBytes accepts as success.
    t->buffer.SetIndex(0);
    return 0;
}

DWORD CProtocol::ProcessCommand(Transaction *) { return 0; }

// Expects the object not to be open, as the events and handles are replaced. Each failure path
// releases what it made, because Shutdown does nothing until m_bOpen is set at the very end.
bool CProtocol::Initialize(const WCHAR *port) {
    FW_TRACE(u"CProtocol::Initialize");
    CSerialApi *api = GetSerialApi();
    // SendCommand and SearchProtocol pass m_szPort itself, and SetPortName would clear it before
    // copying.
    if (port != m_szPort) SetPortName(port);
    CloseEvents();  // what an earlier, failed start may have left
    struct {
        HANDLE *h;
        const char16_t *what;
    } events[] = {{&m_hExitEvent, u"Failed to create read thread exit event, GLE = %d"},
                  {&m_hCancelEvent, u"Failed to create read thread cancel event, GLE = %d"},
                  {&m_hReadyEvent, u"Failed to create read thread ready event, GLE = %d"}};
    for (auto &e : events) {
        *e.h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!*e.h) {
            TbdLog(TBCT_INFO, 3, e.what, GetLastError());
            Shutdown();
            CloseEvents();
            return false;
        }
    }

    DWORD error = 0;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 1; attempt <= 60; ++attempt) {
        h = api->Open(m_szPort, &error);
        if (h != INVALID_HANDLE_VALUE) break;
        TbdLog(TBCT_INFO, 3, u"Failed to CreateFile on %s, GLE = %d, Retries: %d", m_szPort, error, attempt);
        // Only a busy or absent port is worth waiting for; other errors end the loop at once. The
        // last attempt leaves before the sleep, so 60 attempts sleep at most 59 times, about a
        // minute.
        if ((error != ERROR_BUSY && error != ERROR_FILE_NOT_FOUND) || attempt == 60) break;
        Sleep(1000);
    }
    TbdLog(TBCT_INFO, 1, u"Port %s opened with handle 0x%x", m_szPort, DWORD(reinterpret_cast<uintptr_t>(h)));
    if (h == INVALID_HANDLE_VALUE) {
        TbdLog(TBCT_INFO, 3, u"Final failed to CreateFile on %s, GLE = %d", m_szPort, error);
        CloseEvents();
        return false;
    }
    // Set before the thread is started, because ReadThread takes the handle from here.
    m_hPort = h;

    COMMTIMEOUTS to = {};
    // A read ends once the line pauses after some bytes. This matters because ReadNotify takes the
    // bytes of one read as one complete message.
    to.ReadIntervalTimeout = 1;
    api->SetTimeouts(h, &to);
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    // The current state is read first so that fields not set below keep their values. A failure
    // here or in SetState is only logged, and the port is used as it is.
    if (!api->GetState(h, &dcb)) {
        TbdLog(TBCT_INFO, 3, u"GetCommState failed");
    } else {
        DWORD baud = g_dwBaudRate.load();
        dcb.BaudRate = baud;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        if (api->SetState(h, &dcb))
            TbdLog(TBCT_INFO, 1, u"SetCommState succeeded with baud rate %d", baud);
        else
            TbdLog(TBCT_INFO, 3, u"SetCommState failed with baud rate %d", baud);
    }

    // The Sahara module speaks first: its transaction is attached before the
    // read thread can store anything.
    if (wcscmp(m_szName, u"SAHARA") == 0) m_pTransaction.store(GetThreadTransaction());

    HANDLE thread = api->StartThread(ReadThread, this, &m_dwReadThreadId);
    if (!thread) {
        TbdLog(TBCT_INFO, 3, u"Failed to create read thread, GLE = %i", GetLastError());
        // The port was opened without sharing: it must not stay open here.
        api->Close(m_hPort);
        m_hPort = INVALID_HANDLE_VALUE;
        CloseEvents();
        return false;
    }
    m_hReadThread = thread;
    // Gives the thread up to 10 seconds to report that it runs. A timeout does not fail the start.
    WaitForSingleObject(m_hReadyEvent, 10000);
    m_bOpen = 1;
    return true;
}

DWORD WINAPI CProtocol::ReadThread(LPVOID param) {
    auto *self = static_cast<CProtocol *>(param);
    CSerialApi *api = GetSerialApi();
    SetEvent(self->m_hReadyEvent);
    BYTE buffer[2048];
    for (;;) {
        memset(buffer, 0, sizeof buffer);
        DWORD got = 0, error = 0;
        // A failed read ends the thread without signalling the transaction, so a waiting sender
        // learns of it only through its own timeout.
        if (!api->Read(self->m_hPort, buffer, sizeof buffer, &got, &error)) {
            if (error == ERROR_INVALID_HANDLE_STATE)
                TbdLog(TBCT_INFO, 3, u"%s ReadFile failed: %d ERROR_INVALID_HANDLE_STATE, modem removed?",
                       self->m_szName, error);
            else
                TbdLog(TBCT_INFO, 3, u"%s ReadFile failed: %d", self->m_szName, error);
            return 1;
        }
        // The count is capped at the buffer size in case the port reports more than was asked for.
        if (got > 0) self->ReadNotify(buffer, std::min<DWORD>(got, sizeof buffer));
        if (WaitForSingleObject(self->m_hExitEvent, 0) == WAIT_OBJECT_0) {
            TbdLog(TBCT_INFO, 1, u"%s Read thread 0x%x exiting", self->m_szName, self->m_dwReadThreadId);
            TbdLog(TBCT_INFO, 1, u"%s Read thread 0x%x exits normally", self->m_szName, self->m_dwReadThreadId);
            return 0;
        }
        WaitForSingleObject(self->m_hCancelEvent, 0);
        Sleep(0);
    }
}

// Runs on the read thread and fills the transaction that the sender waits on. Each call overwrites
// the previous message from the start; without an attached transaction the bytes are dumped and
// dropped.
void CProtocol::ReadNotify(const BYTE *bytes, DWORD length) {
    TbdLog(TBCT_INFO, 1, u"%s message response received", m_szName);
    DumpData(bytes, length, true);
    Transaction *t = m_pTransaction.load();
    if (!t) return;
    t->buffer.SetIndex(0);
    if (wcscmp(m_szName, u"SAHARA") != 0) {
        // Decoded in place of the stored response; the rest of the array is
        // cleared so that fields the module left out read as 0.
        DWORD n = length <= kMaxFrameBytes ? HdlcTranslate(t->data, bytes, length, false) : 0;
        memset(t->data + n, 0, kTransactionBytes - n);
        t->received = n;
        // The view spans the whole array, so reading a field beyond a short response gives 0
        // without a logged error. A message that could not be decoded arrives as all zeros with
        // received at 0.
        t->buffer.SetSize(WORD(kTransactionBytes));
    } else {
        DWORD n = std::min<DWORD>(length, kTransactionBytes);
        memcpy(t->data, bytes, n);
        memset(t->data + n, 0, kTransactionBytes - n);
        t->received = n;
        // Here the view ends with the message. After 48 bytes, a GetLong at index 46 would need
        // 50, so it is refused and logged.
        t->buffer.SetSize(WORD(n));
    }
    // Comes last, since the waiting thread may parse the data as soon as it wakes.
    SetEvent(t->event);
}

// Returns 64 without a transaction, 60 when the write fails, 65 on timeout, 58 when the wait
// fails, and otherwise what BuildRequest or ParseResponse gives. A failed Initialize is not
// reported by itself: the port handle stays invalid and WriteBytes refuses, which gives 60.
DWORD CProtocol::SendCommand(bool wait, DWORD timeoutMs) {
    Transaction *t = GetThreadTransaction();
    if (!m_bOpen) Initialize(m_szPort);
    if (!t) return 64;
    DWORD rc = BuildRequest(t);
    if (rc) return rc;
    rc = SendRequest(t, timeoutMs, wait);
    // One more try after a timeout, so a silent module costs twice timeoutMs. A timeout of 0 and
    // SSDP get none.
    if (rc == 65 && timeoutMs != 0 && wcscmp(m_szName, u"SSDP") != 0) {
        // The request is built anew because responses are stored in the same array and may have
        // replaced it.
        rc = BuildRequest(t);
        if (rc) return rc;
        rc = SendRequest(t, timeoutMs, wait);
    }
    return rc;
}

DWORD CProtocol::SendRequest(Transaction *t, DWORD timeoutMs, bool wait) {
    m_pTransaction.store(t);
    // Drops the signal of a late answer to an earlier request. It has to precede the write: a
    // reset after it could erase the signal of a fast response.
    ResetEvent(t->event);
    if (!WriteBytes(t->data, t->buffer.GetIndex())) {
        TbdLog(TBCT_INFO, 3, u"Failed to send %s command", m_szName);
        return 60;
    }
    if (!wait) {
        TbdLog(TBCT_INFO, 1, u"Async process, return ERROR_SUCCESSFUL");
        return 0;
    }
    TbdLog(TBCT_INFO, 1, u"Waiting for response from thread: 0x%08x", m_dwReadThreadId);
    DWORD w = WaitForSingleObject(t->event, timeoutMs);
    if (w == WAIT_OBJECT_0) return ParseResponse(t);
    if (w == WAIT_TIMEOUT) {
        TbdLog(TBCT_INFO, 3, u"Timeout while waiting for %s protocol response", m_szName);
        return 65;
    }
    TbdLog(TBCT_INFO, 3, u"WaitForSingleObject failed: %d", GetLastError());
    return 58;
}

// The reverse of SendCommand: the module speaks first and the answer follows. The transaction must
// already be attached, by Initialize for SAHARA or by an earlier SendRequest. A timeout gives 85
// here, not 65.
DWORD CProtocol::WaitDeviceCommand(DWORD timeoutMs) {
    Transaction *t = m_pTransaction.load();
    if (!t) return 64;
    TbdLog(TBCT_INFO, 1, u"Waiting for response from thread: 0x%08x", m_dwReadThreadId);
    DWORD w = WaitForSingleObject(t->event, timeoutMs);
    if (w == WAIT_TIMEOUT) {
        TbdLog(TBCT_INFO, 3, u"Timeout while waiting for %s device command", m_szName);
        return 85;
    }
    if (w != WAIT_OBJECT_0) {
        TbdLog(TBCT_INFO, 3, u"WaitForSingleObject failed: %d", GetLastError());
        return 58;
    }
    // The command is handled before BuildRequest, which builds the reply in the same array.
    DWORD rc = ProcessCommand(t);
    ResetEvent(t->event);
    if (rc) return rc;
    rc = BuildRequest(t);
    if (rc) return rc;
    const BYTE *bytes = t->data;
    DWORD length = t->buffer.GetIndex();
    // The base version leaves both values alone, so the transaction buffer is sent. An override
    // redirects the reply by changing them; its return value is not used.
    GetReplyBytes(&bytes, &length);
    if (!WriteBytes(bytes, length)) {
        TbdLog(TBCT_INFO, 3, u"Failed to send %s command", m_szName);
        return 60;
    }
    TbdLog(TBCT_INFO, 1, u"Successfully sent %s command, %d bytes", m_szName, length);
    return 0;
}

bool CProtocol::WriteBytes(const BYTE *bytes, DWORD length) {
    if (m_hPort == INVALID_HANDLE_VALUE) {
        TbdLog(TBCT_INFO, 3, u"Protocol initialization not complete, reject request");
        return false;
    }
    // A zero length succeeds even with a null pointer, while a null pointer with a length fails.
    if (!bytes || length == 0) return length == 0;  // nothing to write
    if (m_bDumpData.load()) DumpData(bytes, length, false);
    CSerialApi *api = GetSerialApi();
    // The port takes a block whole or not at all (0 bytes written when its
    // buffer cannot hold it now): pieces of at most 64 KB, and a piece the
    // port refuses is tried again for a bounded time.
    DWORD done = 0;
    DWORD stalledSince = 0;
    bool stalled = false;
    while (done < length) {
        // 150000 bytes go out as 65536, 65536 and 18928.
        DWORD piece = std::min(length - done, kWritePiece);
        // The diagnostic port sleeps 100 ms on a write that finds its send
        // buffer holding bytes, while the module drains a piece in about a
        // millisecond or less: each piece waits here, for a bounded time, until the
        // port has passed the previous one on. Polls that only yield come
        // first (at most kSendQueueQuickPolls, within kSendQueueQuickUs), then
        // 1 ms polls.
        const DWORD waitStart = GetTickCount();
        LARGE_INTEGER freq{}, quickStart{}, now{};
        QueryPerformanceFrequency(&freq);
        QueryPerformanceCounter(&quickStart);
        DWORD polls = 0;
        for (DWORD queued = 0; api->SendQueue(m_hPort, &queued) && queued > 0; ++polls) {
            // When the time is up the piece is written anyway. The unsigned difference stays right
            // when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
            if (GetTickCount() - waitStart >= kSendQueueWaitMs) break;
            QueryPerformanceCounter(&now);
            // Both limits must hold. The products avoid a division: at 10,000,000 ticks per second
            // the quick phase ends at 20,000 ticks, which is 2000 microseconds.
            const bool quick = polls < kSendQueueQuickPolls &&
                               (now.QuadPart - quickStart.QuadPart) * 1000000 < freq.QuadPart * kSendQueueQuickUs;
            api->Pause(quick ? 0 : 1);
        }
        DWORD written = 0, error = 0;
        if (!api->Write(m_hPort, bytes + done, piece, &written, &error)) {
            if (error != ERROR_IO_PENDING) TbdLog(TBCT_INFO, 3, u"WriteFile error %d", error);
            return false;
        }
        if (written == 0) {
            DWORD now = GetTickCount();
            if (!stalled) {
                stalled = true;
                stalledSince = now;
            } else if (now - stalledSince >= kWriteStallMs) {
                TbdLog(TBCT_INFO, 3, u"WriteFile error %d", ERROR_WRITE_FAULT);
                return false;
            }
            Sleep(10);
            continue;
        }
        stalled = false;
        // Advances by what the port took, so the rest of a partly written piece is sent in the
        // next round.
        done += std::min(written, piece);
    }
    return true;
}

// Leaves the first port that answers open and marked as found. Otherwise the result is that of the
// last candidate, with 66 for a port that would not open. An empty list also returns 0, so IsFound
// tells whether a port was found.
DWORD CProtocol::SearchProtocol(const std::list<CDeviceInfo *> &candidates) {
    FW_TRACE(u"CProtocol::SearchProtocol");
    DWORD rc = 0;
    for (CDeviceInfo *info : candidates) {
        SetPortName(info->GetName());
        if (!m_bOpen && !Initialize(m_szPort)) {
            TbdLog(TBCT_INFO, 3, u"Failed to initialize comport %s", m_szPort);
            rc = 66;
            continue;
        }
        rc = SendTestCmds();
        TbdLog(TBCT_INFO, 1, u"Finished pinging comport %s", m_szPort);
        if (rc == 0) {
            m_bFound = 1;
            break;
        }
        TbdLog(TBCT_INFO, 1, u"Unrecognized port, clean up resources");
        // Clears m_bOpen, without which the next candidate would be tested on this port.
        Shutdown();
    }
    return rc;
}

// Must not be called from the read thread, which it waits for. A second call does nothing.
void CProtocol::Shutdown() {
    if (!m_bOpen) return;
    FW_TRACE(u"CProtocol::Shutdown");
    SetEvent(m_hExitEvent);
    SetEvent(m_hCancelEvent);
    if (m_hReadThread != INVALID_HANDLE_VALUE && m_hReadThread) {
        // The thread uses the events and the port until it ends, so they are closed only after
        // this wait.
        WaitForSingleObject(m_hReadThread, INFINITE);
        CloseHandle(m_hReadThread);
    }
    m_hReadThread = INVALID_HANDLE_VALUE;
    CloseEvents();
    TbdLog(TBCT_INFO, 1, u"Release ComPort %s with handle 0x%x", m_szPort, DWORD(reinterpret_cast<uintptr_t>(m_hPort)));
    GetSerialApi()->Close(m_hPort);
    m_hPort = INVALID_HANDLE_VALUE;
    m_bOpen = 0;
    m_bFound = 0;
    // Undoes the shortened view that ReadNotify leaves after a SAHARA message, so the thread's
    // next protocol can build in the full array.
    if (Transaction *t = m_pTransaction.load()) t->buffer.SetSize(WORD(kTransactionBytes));
}

void CProtocol::DumpData(const BYTE *bytes, DWORD length, bool received) {
    TbdLog(3, 1, received ? u"<<<<<-----" : u"----->>>>>");
    static const char kHex[] = "0123456789ABCDEF";
    for (DWORD at = 0; at < length; at += 16) {
        DWORD n = std::min<DWORD>(16, length - at);
        WCHAR hex[16 * 3 + 1] = {}, text[17] = {}, pad[16 * 3 + 1] = {};
        for (DWORD i = 0; i < n; ++i) {
            BYTE c = bytes[at + i];
            hex[i * 3] = WCHAR(kHex[c >> 4]);
            hex[i * 3 + 1] = WCHAR(kHex[c & 15]);
            hex[i * 3 + 2] = u' ';
            text[i] = (c >= 32 && c <= 126) ? WCHAR(c) : u'.';
        }
        if (n == 16) {
            TbdLog(3, 1, u"   %s  %s", hex, text);
        } else {
            // Each missing byte takes three blanks, so the text column stays aligned: 20 bytes
            // give a full line and one with 4 bytes and 36 blanks.
            for (DWORD i = 0; i < (16 - n) * 3; ++i) pad[i] = u' ';
            TbdLog(3, 1, u"   %s%s  %s", hex, pad, text);
        }
    }
}

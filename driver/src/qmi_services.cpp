// The driver's own QMI clients: CTL (always there while the QMI channel
// exists), DMS and WDS. Requests go into the QMI channel's request ring;
// answers come back through DispatchQMIMsg on the QMI thread.
#include <cstring>

#include "wanbridge.h"

namespace wanbridge {

namespace {

// A TLV of an answer body (message id, length, TLVs), bounded by the TLV
// length field and the bytes held.
struct Tlv {
    BYTE type;
    WORD length;
    // Points into the answer body and is not a copy, so a Tlv is usable only while that body is,
    // which for an answer means until its transaction goes back to the pool.
    const BYTE *value;
};

// Cursor over the TLVs of one body. It stops at whichever ends first, the length the body declares
// or the bytes really held, so a cut-off answer ends the walk early instead of reading past the
// buffer.
struct TlvWalk {
    const BYTE *p;
    DWORD left;
    TlvWalk(const BYTE *body, DWORD bodyLength) {
        // Without the four bytes of message id and TLV length there is nothing to walk. With left
        // at 0, Next fails at once and the null p is not read.
        if (bodyLength < 4) {
            p = nullptr;
            left = 0;
            return;
        }
        DWORD declared = Le16(body + 2);
        p = body + 4;
        // Take the smaller of the two lengths: a body of 11 bytes that declares 20 gives left = 7,
        // and one that declares 3 gives left = 3.
        left = declared < bodyLength - 4 ? declared : bodyLength - 4;
    }
    // Steps over one TLV: type byte, 16-bit length, value. On false the cursor stays where it is,
    // so a TLV whose value runs past the end also ends all further walking.
    bool Next(Tlv *t) {
        if (left < 3) return false;
        WORD len = Le16(p + 1);
        // The subtraction cannot wrap because left is at least 3 here. With left = 7, a length of
        // 4 is accepted and leaves 0, while a length of 5 is refused.
        if (len > left - 3) return false;
        t->type = p[0];
        t->length = len;
        t->value = p + 3;
        p += 3 + len;
        left -= 3 + len;
        return true;
    }
};

// The result TLV (the first one): false when missing; *error = QMI error.
bool ResultOf(const BYTE *body, DWORD length, WORD *result, WORD *error) {
    // On false neither output is written. Callers therefore preset result to 0xFFFF, so that a
    // missing result TLV counts as a failure.
    TlvWalk w(body, length);
    Tlv t;
    if (!w.Next(&t) || t.type != 0x02 || t.length < 4) return false;
    *result = Le16(t.value);
    *error = Le16(t.value + 2);
    return true;
}

// The TLV after the result TLV.
bool SecondTlv(const BYTE *body, DWORD length, Tlv *out) {
    // Goes by position alone: the type of either TLV is not checked, so callers test the result
    // with ResultOf first.
    TlvWalk w(body, length);
    Tlv t;
    return w.Next(&t) && w.Next(out);
}

// Starts again from the first TLV on each call and gives the first match. After false, out may
// hold the last TLV passed over, so it must not be used.
bool FindTlv(const BYTE *body, DWORD length, BYTE type, Tlv *out) {
    TlvWalk w(body, length);
    while (w.Next(out))
        if (out->type == type) return true;
    return false;
}

// Writes message id, TLV length and TLVs; returns the size.
DWORD PutRequest(BYTE *body, WORD messageId, const BYTE *tlvs, WORD tlvLength) {
    Put16(body, messageId);
    Put16(body + 2, tlvLength);
    // Requests without TLVs pass a null pointer, so the copy is skipped for length 0. Such a
    // request is just the 4-byte header.
    if (tlvLength) std::memcpy(body + 4, tlvs, tlvLength);
    return 4u + tlvLength;
}

}  // namespace

// ---- the shared shape ----------------------------------------------------------------

QmiService::QmiService(BYTE serviceType, DWORD poolSize, DWORD messageBytes)
    : bServiceType(serviceType), nPool(poolSize), cbMessage(messageBytes) {
    // Three separate locks: csBusy for the list of requests awaiting an answer, csFree for the
    // free list, csTid for the id counter. Where two are held together, in Shutdown, csBusy is
    // taken before csFree; keep that order to avoid a deadlock.
    InitializeCriticalSection(&csBusy);
    InitializeCriticalSection(&csFree);
    InitializeCriticalSection(&csTid);
    pPool = new QmiTransaction[poolSize];
    for (DWORD i = 0; i < poolSize; ++i) {
        QmiTransaction &t = pPool[i];
        // The clearing must come before the event and buffer are set. It also leaves bBusy at 0,
        // which Unlink relies on for a transaction that was never linked.
        std::memset(&t, 0, sizeof(t));
        // Auto-reset and initially not signalled: a successful wait consumes the signal.
        t.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        t.cbBuffer = messageBytes;
        t.pBuffer = new BYTE[messageBytes]();
    }
}

// No thread may still be in a send or hold a transaction at this point. Shutdown wakes the waiters
// but does not wait for them to leave.
QmiService::~QmiService() {
    for (DWORD i = 0; i < nPool; ++i) {
        if (pPool[i].hEvent) CloseHandle(pPool[i].hEvent);
        delete[] pPool[i].pBuffer;
    }
    delete[] pPool;
    DeleteCriticalSection(&csBusy);
    DeleteCriticalSection(&csFree);
    DeleteCriticalSection(&csTid);
}

// Ties the service to its channel and client id and builds the free list. It puts the whole pool
// on that list, so no transaction may be in use when it is called.
BOOL QmiService::Bind(QmiChannel *channel, BYTE clientId) {
    pChannel = channel;
    bClientId = clientId;
    EnterCriticalSection(&csFree);
    pFreeHead = nullptr;
    // Pushing from the last entry down leaves pPool[0] at the head: with three entries the pushes
    // are 2, 1, 0 and the first one taken is 0. The test-then-decrement form also ends properly
    // for the unsigned index.
    for (DWORD i = nPool; i-- > 0;) {
        pPool[i].pNext = pFreeHead;
        pFreeHead = &pPool[i];
    }
    LeaveCriticalSection(&csFree);
    return TRUE;
}

// Gives null at once when the pool is used up; it does not wait for an entry. The caller owns the
// result until it is sent or returned.
QmiTransaction *QmiService::TakeTransaction() {
    EnterCriticalSection(&csFree);
    QmiTransaction *t = pFreeHead;
    if (t) pFreeHead = t->pNext;
    LeaveCriticalSection(&csFree);
    if (t) {
        t->pNext = t->pPrev = nullptr;
        // A callback left from an earlier use would make Receive and Shutdown treat a synchronous
        // request as an asynchronous one, and its waiter would not be woken.
        t->pfnCallback = nullptr;
        t->pContext = nullptr;
        t->cbAnswer = 0;
    }
    return t;
}

// The transaction must be off the busy list by now, because both lists are chained through pNext.
// Returning it twice would link the free list into a loop.
void QmiService::ReturnTransaction(QmiTransaction *t) {
    if (!t) return;
    EnterCriticalSection(&csFree);
    t->pNext = pFreeHead;
    pFreeHead = t;
    LeaveCriticalSection(&csFree);
}

DWORD QmiService::NextTid() {
    EnterCriticalSection(&csTid);
    DWORD tid = wNextTid;
    // CTL carries its transaction id in one byte, the other services in two. After 255 (CTL) or
    // 65535 the counter goes back to 1, so wrapping does not produce 0.
    DWORD limit = bServiceType == 0 ? 0xFF : 0xFFFF;
    wNextTid = tid >= limit ? 1 : tid + 1;
    LeaveCriticalSection(&csTid);
    return tid;
}

// The caller must hold csBusy. A transaction that is not busy is left alone, which lets the
// abandon paths run after Receive or Shutdown has already taken it off the list.
void QmiService::Unlink(QmiTransaction *t) {
    if (!t->bBusy) return;
    if (t->pPrev)
        t->pPrev->pNext = t->pNext;
    else
        pBusyHead = t->pNext;
    if (t->pNext) t->pNext->pPrev = t->pPrev;
    t->pNext = t->pPrev = nullptr;
    t->bBusy = FALSE;
}

// Puts the framing in front of a body already written by PutRequest: six header bytes, a control
// byte at 6 and the transaction id from 7. The body thus begins at 8 for CTL and at 9 for the
// others.
void QmiService::FillRequest(QmiTransaction *t, DWORD size) {
    BYTE *b = t->pBuffer;
    const DWORD tidBytes = TidBytes();
    // The length leaves out the first byte of the frame. A 4-byte body gives 11 for CTL and 12 for
    // the others, so 12 or 13 bytes in total; WriteRequest adds that one byte back.
    const DWORD qmuxLength = size + 5 + 1 + tidBytes;  // + 7 CTL, + 8 DMS and WDS
    b[0] = 1;
    Put16(b + 1, WORD(qmuxLength));
    b[3] = 0;
    b[4] = bServiceType;
    b[5] = bServiceType == 0 ? 0 : bClientId;
    b[6] = 0;
    DWORD tid = NextTid();
    if (tidBytes == 1)
        b[7] = BYTE(tid);
    else
        Put16(b + 7, WORD(tid));
}

BOOL QmiService::WriteRequest(QmiTransaction *t) {
    if (!pChannel) return FALSE;
    return pChannel->requestRing.Write(t->pBuffer, DWORD(Le16(t->pBuffer + 1)) + 1);
}

// Has to happen before the request is written, since the answer may arrive on the QMI thread
// before the write returns and would find no transaction to match.
void QmiService::LinkBusy(QmiTransaction *t) {
    EnterCriticalSection(&csBusy);
    t->pPrev = nullptr;
    t->pNext = pBusyHead;
    if (pBusyHead) pBusyHead->pPrev = t;
    pBusyHead = t;
    t->bBusy = TRUE;
    LeaveCriticalSection(&csBusy);
}

// Always gives the transaction back: for a synchronous request Receive and Shutdown only unlink it
// and set its event, so the waiting thread remains its owner.
void QmiService::AbandonSync(QmiTransaction *t) {
    EnterCriticalSection(&csBusy);
    Unlink(t);
    LeaveCriticalSection(&csBusy);
    ReturnTransaction(t);
}

void QmiService::AbandonAsync(QmiTransaction *t) {
    EnterCriticalSection(&csBusy);
    // Still busy means that neither Receive nor Shutdown has claimed the request. If one of them
    // has, it also puts the transaction back, and a second return from here would damage the free
    // list.
    const bool mine = t->bBusy;
    Unlink(t);
    LeaveCriticalSection(&csBusy);
    if (mine) ReturnTransaction(t);
}

// On TRUE the answer is in the transaction's buffer and the caller must return the transaction
// after reading it. On FALSE it has already been returned and must not be touched again.
BOOL QmiService::SendAndWait(QmiTransaction *t, DWORD size, DWORD waitMs) {
    const bool ctl = bServiceType == 0;
    // The new transaction id goes in before the transaction is on the busy
    // list: a late answer to its previous use must not find it.
    const bool fits = size <= BodyRoom();
    if (fits) FillRequest(t, size);
    // An answer that came just as an earlier wait timed out can leave the event set. It is cleared
    // before linking, because after linking a set event may already belong to this request.
    ResetEvent(t->hEvent);
    LinkBusy(t);
    if (ctl) NKDbgPrintfW(u"ZQ Ulvo: Send synchronous transaction command. tc=%d\r\n", GetTickCount());

    BOOL answered = FALSE;
    if (!fits || !WriteRequest(t)) {
        if (ctl) NKDbgPrintfW(u"ZQ Ulvo: Failed to send out data when process synchronous transaction. tc=%d\r\n",
                              GetTickCount());
    } else {
        HANDLE waits[2] = {t->hEvent, hDeviceCloseEvent};
        // Service type 1 waits for its answer alone, as does any service without a close event;
        // the others also wake on device removal. If both events are set, the lower index wins and
        // the answer is used.
        const DWORD n = (bServiceType == 1 || !hDeviceCloseEvent) ? 1 : 2;
        DWORD r = WaitForMultipleObjects(n, waits, FALSE, waitMs);
        // Shutdown sets the same event to release waiters, so the flag decides whether the wake-up
        // means an answer. Shutdown raises the flag before setting any event.
        if (r == WAIT_OBJECT_0 && !bShuttingDown) {
            answered = TRUE;
            if (ctl) NKDbgPrintfW(u"ZQ Ulvo: Get synchronous transaction response. tc=%d\r\n", GetTickCount());
        } else if (ctl) {
            if (r == WAIT_OBJECT_0)
                NKDbgPrintfW(u"ZQ Ulvo: Get synchronous transaction response, but modem is shutting down. tc=%d\r\n",
                             GetTickCount());
            else if (r == WAIT_OBJECT_0 + 1)
                NKDbgPrintfW(u"ZQ Ulvo: Wait for synchronous transaction response aborted due to device removal. "
                             u"tc=%d\r\n",
                             GetTickCount());
            else if (r == WAIT_TIMEOUT)
                NKDbgPrintfW(u"ZQ Ulvo: Wait for synchronous transaction response timeout at %d-sec setting. tc=%d\r\n",
                             waitMs, GetTickCount());
            else
                NKDbgPrintfW(u"ZQ Ulvo: Wait for synchronous transaction response failed. tc=%d\r\n", GetTickCount());
        }
    }
    if (!answered) AbandonSync(t);
    return answered;
}

// The callback must not be null: Receive and Shutdown would take the request for a synchronous
// one, set its event and leave the transaction with no owner. TRUE means only that the request was
// written; Shutdown drops pending requests without calling back.
BOOL QmiService::SendAsync(QmiTransaction *t, DWORD size, QmiAnswerCallback callback, void *context) {
    const bool fits = size <= BodyRoom();
    if (fits) FillRequest(t, size);
    // Set before linking, since from then on Receive can match the request and looks at these
    // fields.
    t->pfnCallback = callback;
    t->pContext = context;
    LinkBusy(t);
    if (fits && WriteRequest(t)) return TRUE;
    AbandonAsync(t);
    return FALSE;
}

// Runs without csBusy held. The message lies in the transaction's buffer, which goes back to the
// pool right after this call, so the callback must copy what it wants to keep.
void QmiService::OnAnswerCallback(QmiTransaction *t, const BYTE *message, DWORD length) {
    t->pfnCallback(t->pContext, message, length);
}

// Takes a message from its control byte onward, without the six header bytes. Too short messages,
// unexpected control values and answers that match no pending request are dropped silently.
void QmiService::Receive(const BYTE *message, DWORD length) {
    const bool ctl = bServiceType == 0;
    if (ctl) {
        if (length <= 2 || message[0] != 1) return;
    } else {
        if (length <= 3) return;
        // Control value 4 marks an indication, which belongs to no request and skips the matching;
        // 2 marks a response. CTL responses carry 1 instead.
        if (message[0] == 4) {
            OnIndication(message, length);
            return;
        }
        if (message[0] != 2) return;
    }
    const DWORD tid = ctl ? message[1] : Le16(message + 1);
    QmiTransaction *found = nullptr;
    bool answeredByCallback = false;
    EnterCriticalSection(&csBusy);
    for (QmiTransaction *t = pBusyHead; t; t = t->pNext) {
        // The id of the pending request is read back from where FillRequest put it, in the same
        // width.
        const DWORD mine = ctl ? t->pBuffer[7] : Le16(t->pBuffer + 7);
        if (mine == tid) {
            found = t;
            break;
        }
    }
    if (found) {
        Unlink(found);
        // The answer overwrites the request from its control byte, so its body falls at the same
        // offset as the request's body. Longer answers are cut: a 512-byte buffer keeps 506 bytes,
        // and TlvWalk then stops at that end.
        const DWORD room = found->cbBuffer - 6;
        const DWORD n = length < room ? length : room;
        std::memcpy(found->pBuffer + 6, message, n);
        found->cbAnswer = n;
        // Decided under the lock: once a waiter is woken it may hand the
        // transaction back and another request may take it at once.
        answeredByCallback = found->pfnCallback != nullptr;
        if (!answeredByCallback) SetEvent(found->hEvent);
    }
    LeaveCriticalSection(&csBusy);
    if (answeredByCallback) {
        OnAnswerCallback(found, found->pBuffer + 6, found->cbAnswer);
        ReturnTransaction(found);
    }
}

// Empties the busy list. Synchronous requests are handed back to their waiters, which see the flag
// and abandon them; asynchronous ones are freed here.
void QmiService::Shutdown() {
    bShuttingDown = 1;
    EnterCriticalSection(&csBusy);
    // Unlink moves the head on each pass, so the loop ends once the list is empty.
    while (QmiTransaction *t = pBusyHead) {
        Unlink(t);
        if (t->pfnCallback) {
            // Nobody waits for an asynchronous request: it goes back at once.
            EnterCriticalSection(&csFree);
            t->pNext = pFreeHead;
            pFreeHead = t;
            LeaveCriticalSection(&csFree);
        } else {
            SetEvent(t->hEvent);
        }
    }
    LeaveCriticalSection(&csBusy);
}

// ---- CTL --------------------------------------------------------------------------------

namespace {

struct Publisher : QmiVersionSink {
    QmiChannel *ch;
    void Version(BYTE type, WORD major, WORD minor) override {
        ch->versions[type].major = major;
        ch->versions[type].minor = minor;
        NKDbgPrintfW(u"ZQ Ulvo: Service type: 0x%x, Version: %d.%d.\r\n", type, major, minor);
        WCHAR path[128], name[8], text[16];
        _snwprintf(path, 128, u"%s\\%s", kMakerKey, u"ZQUlvoQMI\\Services");
        _snwprintf(name, 8, u"0x%02X", type);
        // The count is in characters and excludes the terminator: version 1.12 gives 4. The
        // longest text, 65535.65535, is 11 characters and fits the buffer.
        int n = _snwprintf(text, 16, u"%d.%d", major, minor);
        // Written without the terminator, as outside software reads it.
        SetRegistryString(HKEY_LOCAL_MACHINE, path, name, text, DWORD(n > 0 ? n : 0) * sizeof(WCHAR));
    }
    void Label(const BYTE *label, DWORD length) override {
        // Clearing first keeps the tail of an earlier, longer label from showing behind a shorter
        // one. A label longer than the field is cut.
        std::memset(ch->addendumLabel, 0, sizeof(ch->addendumLabel));
        std::memcpy(ch->addendumLabel, label, length < sizeof(ch->addendumLabel) ? length : sizeof(ch->addendumLabel));
    }
    void Addendum(BYTE type, WORD major, WORD minor) override {
        ch->versions[type].addendumMajor = major;
        ch->versions[type].addendumMinor = minor;
        NKDbgPrintfW(u"ZQ Ulvo: Service type: %d, Addendum Version: %d.%d.\r\n", type, major, minor);
    }
};

}  // namespace

// Hands each version entry to the sink in order of arrival. The result code is not looked at, so
// the caller must have checked it. The label pointer given to the sink refers to the body itself.
void ParseQmiVersions(const BYTE *body, DWORD length, QmiVersionSink &sink) {
    TlvWalk w(body, length);
    Tlv result, list;
    if (!w.Next(&result) || !w.Next(&list)) return;
    if (list.length >= 1) {
        const DWORD count = list.value[0];
        // Stops at the announced count or at the last whole 5-byte entry, whichever is first. A
        // list of 11 bytes announcing 3 entries yields 2, since the third would need 16.
        for (DWORD i = 0; i < count && 1 + 5 * (i + 1) <= list.length; ++i) {
            const BYTE *e = list.value + 1 + 5 * i;
            sink.Version(e[0], Le16(e + 1), Le16(e + 3));
        }
    }
    Tlv add;
    // The addendum is recognised only directly behind the version list. The check on left comes
    // first because it guards the peek at the type byte.
    if (w.left >= 3 && w.p[0] == 0x10 && w.Next(&add) && add.length >= 1) {
        const DWORD labelLength = add.value[0];
        if (1 + labelLength > add.length) return;
        sink.Label(add.value + 1, labelLength);
        // The entry count follows the label: with a 3-byte label it is at offset 4 and the entries
        // start at 5. A TLV that ends with the label has no entries.
        DWORD at = 1 + labelLength;
        if (at >= add.length) return;
        const DWORD count = add.value[at++];
        for (DWORD i = 0; i < count && at + 5 <= add.length; ++i, at += 5) {
            const BYTE *e = add.value + at;
            sink.Addendum(e[0], Le16(e + 1), Le16(e + 3));
        }
    }
}

BOOL CtlService::GetQmiVersions() {
    QmiTransaction *t = TakeTransaction();
    if (!t) {
        NKDbgPrintfW(u"ZQ Ulvo: Failed to get a free transaction when getting QMI versions.\r\n");
        return FALSE;
    }
    const BYTE tlv[] = {0x01, 0x01, 0x00, 0xFF};
    DWORD size = PutRequest(MessageBody(t), 0x0021, tlv, sizeof(tlv));
    if (!SendAndWait(t, size, 2000)) return FALSE;
    const BYTE *body = MessageBody(t);
    const DWORD length = AnswerBodyLength(t);
    WORD result = 0xFFFF, error = kQmiNotSent;
    ResultOf(body, length, &result, &error);
    if (result != 0) {
        NKDbgPrintfW(u"ZQ Ulvo: Failed to get QMI versions with code %d.\r\n", error);
        ReturnTransaction(t);
        return FALSE;
    }
    // Done only once a good answer is in hand, so a failed query leaves the earlier published
    // versions in place.
    DeletePublishedQmiVersions();
    Publisher p;
    p.ch = pChannel;
    ParseQmiVersions(body, length, p);
    // Not earlier, because the parser and the sink read straight from the transaction's buffer.
    ReturnTransaction(t);
    return TRUE;
}

// On failure *clientId is left unchanged and *error tells why: no free transaction, no answer, or
// the QMI error from the answer.
BOOL CtlService::GetClientID(BYTE service, BYTE *clientId, DWORD *error) {
    QmiTransaction *t = TakeTransaction();
    if (!t) {
        *error = kQmiNoTransaction;
        NKDbgPrintfW(u"ZQ Ulvo - GetClientID: Failed to get client id for service %d, error code: 0x%x.\r\n", service,
                     *error);
        return FALSE;
    }
    const BYTE tlv[] = {0x01, 0x01, 0x00, service};
    DWORD size = PutRequest(MessageBody(t), 0x0022, tlv, sizeof(tlv));
    if (!SendAndWait(t, size, 2000)) {
        *error = kQmiNotSent;
        NKDbgPrintfW(u"ZQ Ulvo - GetClientID: Failed to get client id for service %d, error code: 0x%x.\r\n", service,
                     *error);
        return FALSE;
    }
    const BYTE *body = MessageBody(t);
    const DWORD length = AnswerBodyLength(t);
    WORD result = 0xFFFF, qmiError = WORD(kQmiNotSent);
    Tlv id;
    // Needs a zero result and an id TLV of two bytes, of which the second is the client id. A zero
    // result without that TLV still fails and is reported as kQmiNotSent.
    BOOL ok = FALSE;
    if (ResultOf(body, length, &result, &qmiError) && result == 0 && FindTlv(body, length, 0x01, &id) &&
        id.length >= 2) {
        *clientId = id.value[1];
        *error = 0;
        ok = TRUE;
        NKDbgPrintfW(u"ZQ Ulvo - GetClientID: Client ID for service %d succeeded.\r\n", service);
    } else {
        *error = result == 0 ? kQmiNotSent : qmiError;
        NKDbgPrintfW(u"ZQ Ulvo - GetClientID: Failed to get client id for service %d, error code: 0x%x.\r\n", service,
                     *error);
    }
    ReturnTransaction(t);
    return ok;
}

BOOL CtlService::ReleaseClientID(BYTE service, BYTE clientId) {
    QmiTransaction *t = TakeTransaction();
    if (!t) {
        NKDbgPrintfW(u"ZQ Ulvo - ReleaseClientID %d, process command failed.\r\n", clientId);
        return FALSE;
    }
    const BYTE tlv[] = {0x01, 0x02, 0x00, service, clientId};
    DWORD size = PutRequest(MessageBody(t), 0x0023, tlv, sizeof(tlv));
    if (!SendAndWait(t, size, 2000)) {
        NKDbgPrintfW(u"ZQ Ulvo - ReleaseClientID %d, process command failed.\r\n", clientId);
        return FALSE;
    }
    const BYTE *body = MessageBody(t);
    const DWORD length = AnswerBodyLength(t);
    WORD result = 0xFFFF, error = 0;
    Tlv echo;
    // The answer must name the same service and client id as the request. If only this comparison
    // fails, the logged error code is 0.
    BOOL ok = ResultOf(body, length, &result, &error) && result == 0 && FindTlv(body, length, 0x01, &echo) &&
              echo.length >= 2 && echo.value[0] == service && echo.value[1] == clientId;
    if (ok)
        NKDbgPrintfW(u"ZQ Ulvo - ReleaseClientID: Client ID %d released.\r\n", clientId);
    else
        NKDbgPrintfW(u"ZQ Ulvo - ReleaseClientID %d: Failed, error code: %x.\r\n", clientId, error);
    ReturnTransaction(t);
    return ok;
}

BOOL CtlService::ConfigPowerSaveSetting(DWORD powerState, BYTE service, DWORD count, const WORD *messageIds,
                                        DWORD *error) {
    QmiTransaction *t = TakeTransaction();
    if (!t) {
        *error = kQmiNoTransaction;
        NKDbgPrintfW(u"ZQ Ulvo - ConfigPowerSaveSetting failed.\r\n");
        return FALSE;
    }
    BYTE tlv[512];
    DWORD n = 0;
    tlv[n++] = 0x01;
    // The value is five bytes: the 32-bit power state and the service.
    Put16(tlv + n, 5);
    n += 2;
    Put32(tlv + n, powerState);
    n += 4;
    tlv[n++] = service;
    // Room for ids after the 4-byte message header, the first TLV (n is 8 here) and the 3-byte
    // head of the second TLV, at two bytes per id. A longer list is shortened without an error.
    const DWORD maxIds = (BodyRoom() - 4 - n - 3) / 2;
    if (count > maxIds) count = maxIds;
    tlv[n++] = 0x11;
    Put16(tlv + n, WORD(2 * count));
    n += 2;
    for (DWORD i = 0; i < count && n + 2 <= sizeof(tlv); ++i, n += 2) Put16(tlv + n, messageIds[i]);
    DWORD size = PutRequest(MessageBody(t), 0x0029, tlv, WORD(n));
    if (!SendAndWait(t, size, 2000)) {
        *error = kQmiNotSent;
        NKDbgPrintfW(u"ZQ Ulvo - ConfigPowerSaveSetting failed.\r\n");
        return FALSE;
    }
    WORD result = 0xFFFF, qmiError = WORD(kQmiNotSent);
    ResultOf(MessageBody(t), AnswerBodyLength(t), &result, &qmiError);
    *error = result == 0 ? 0 : qmiError;
    if (result == 0)
        NKDbgPrintfW(u"ZQ Ulvo - ConfigPowerSaveSetting succeeded.\r\n");
    else
        NKDbgPrintfW(u"ZQ Ulvo - ConfigPowerSaveSetting: Failed! Error code: 0x%x.\r\n", *error);
    ReturnTransaction(t);
    return result == 0;
}

BOOL CtlService::SetPowerSaveMode(DWORD powerState) {
    QmiTransaction *t = TakeTransaction();
    if (!t) {
        NKDbgPrintfW(u"ZQ Ulvo - SetPowerSaveMode init failed.");
        return FALSE;
    }
    BYTE tlv[7] = {0x01, 0x04, 0x00};
    // The 32-bit state fills the four value bytes behind the 3-byte TLV head.
    Put32(tlv + 3, powerState);
    DWORD size = PutRequest(MessageBody(t), 0x002A, tlv, sizeof(tlv));
    if (!SendAndWait(t, size, 5000)) {
        NKDbgPrintfW(u"ZQ Ulvo - SetPowerSaveMode process command failed.\r\n");
        return FALSE;
    }
    WORD result = 0xFFFF, error = 0;
    ResultOf(MessageBody(t), AnswerBodyLength(t), &result, &error);
    if (result == 0)
        NKDbgPrintfW(u"ZQ Ulvo - SetPowerSaveMode success.\r\n");
    else
        NKDbgPrintfW(u"ZQ Ulvo - SetPowerSaveMode Failed, error code: %x.\r\n", error);
    ReturnTransaction(t);
    return result == 0;
}

// ---- DMS ---------------------------------------------------------------------------------

BOOL DmsService::GetText(WORD messageId, char *buffer, DWORD size, const WCHAR *name) {
    // Emptied up front so that each failure path leaves an empty string.
    if (buffer && size) buffer[0] = 0;
    QmiTransaction *t = TakeTransaction();
    if (!t) {
        NKDbgPrintfW(u"ZQ Ulvo - %s: Failed, error code: %x.\r\n", name, kQmiNoTransaction);
        return FALSE;
    }
    DWORD reqSize = PutRequest(MessageBody(t), messageId, nullptr, 0);
    if (!SendAndWait(t, reqSize, 2000)) {
        NKDbgPrintfW(u"ZQ Ulvo - %s: Failed, error code: %x.\r\n", name, kQmiNotSent);
        return FALSE;
    }
    const BYTE *body = MessageBody(t);
    const DWORD length = AnswerBodyLength(t);
    WORD result = 0xFFFF, error = WORD(kQmiNotSent);
    Tlv text;
    BOOL ok = ResultOf(body, length, &result, &error) && result == 0 && SecondTlv(body, length, &text);
    // Without a usable buffer the call fails even if the modem answered properly.
    if (ok && buffer && size) {
        // Leaves one byte for the terminator, which the answer does not supply here: with size 16,
        // a text of 20 bytes is cut to 15. The test above keeps size - 1 from wrapping.
        DWORD n = text.length < size - 1 ? text.length : size - 1;
        std::memcpy(buffer, text.value, n);
        buffer[n] = 0;
        NKDbgPrintfW(u"ZQ Ulvo - %s: %S succeeded.\r\n", name, buffer);
    } else {
        ok = FALSE;
        NKDbgPrintfW(u"ZQ Ulvo - %s: Failed, error code: %x.\r\n", name, error);
    }
    ReturnTransaction(t);
    return ok;
}

BOOL DmsService::DmsGetDeviceManufacturer(char *buffer, DWORD size) {
    return GetText(0x0021, buffer, size, u"DmsGetDeviceManufacturer");
}

BOOL DmsService::DmsGetDeviceMsisdn(char *buffer, DWORD size) {
    return GetText(0x0024, buffer, size, u"DmsGetDeviceMsisdn");
}

// ---- WDS -----------------------------------------------------------------------------------

BOOL WdsService::WdsSetEventReportAsync(DWORD enable, QmiAnswerCallback callback, void *context) {
    QmiTransaction *t = TakeTransaction();
    if (!t) {
        NKDbgPrintfW(u"ZQ Ulvo - WdsSetEventReportAsync: Failed.\r\n");
        return FALSE;
    }
    // Only the value 1 switches the reports on; any other value, including other non-zero ones,
    // sends zeros in both TLVs.
    const bool on = enable == 1;
    const BYTE tlv[] = {0x10, 0x01, 0x00, BYTE(on ? 1 : 0), 0x11, 0x05, 0x00, BYTE(on ? 5 : 0),
                        BYTE(on ? 0x3F : 0), 0, 0, 0};
    DWORD size = PutRequest(MessageBody(t), 0x0001, tlv, sizeof(tlv));
    if (!SendAsync(t, size, callback, context)) {
        NKDbgPrintfW(u"ZQ Ulvo - WdsSetEventReportAsync: Failed.\r\n");
        return FALSE;
    }
    // The transaction now belongs to Receive or Shutdown, so it is not returned here.
    return TRUE;
}

// *status becomes 0 when an answer arrives but is a failure or lacks the status. If no transaction
// is free or no answer comes, it is left as it was.
BOOL WdsService::WdsGetPacketServiceStatus(DWORD *status) {
    QmiTransaction *t = TakeTransaction();
    if (!t) {
        NKDbgPrintfW(u"ZQ Ulvo - WdsGetPacketServiceStatus: Failed.\r\n");
        return FALSE;
    }
    DWORD size = PutRequest(MessageBody(t), 0x0022, nullptr, 0);
    if (!SendAndWait(t, size, 2000)) {
        NKDbgPrintfW(u"ZQ Ulvo - WdsGetPacketServiceStatus: Failed.\r\n");
        return FALSE;
    }
    const BYTE *body = MessageBody(t);
    const DWORD length = AnswerBodyLength(t);
    WORD result = 0xFFFF, error = 0;
    ResultOf(body, length, &result, &error);
    Tlv st;
    BOOL ok = FALSE;
    if (result != 0) {
        *status = 0;
        NKDbgPrintfW(u"ZQ Ulvo - WdsGetPacketServiceStatus: failed with result code %d\n", result);
    } else if (FindTlv(body, length, 0x01, &st) && st.length >= 1) {
        *status = st.value[0];
        ok = TRUE;
    } else {
        *status = 0;
        NKDbgPrintfW(u"ZQ Ulvo - WdsGetPacketServiceStatus: Failed.\r\n");
    }
    ReturnTransaction(t);
    return ok;
}

BOOL WdsService::WdsGetCurrentChannelRate(DWORD *currentRx, DWORD *currentTx, DWORD *maxRx, DWORD *maxTx) {
    *currentRx = *currentTx = *maxRx = *maxTx = 0;
    QmiTransaction *t = TakeTransaction();
    if (!t) {
        NKDbgPrintfW(u"ZQ Ulvo - WdsGetCurrentChannelRate: Failed.\r\n");
        return FALSE;
    }
    DWORD size = PutRequest(MessageBody(t), 0x0023, nullptr, 0);
    if (!SendAndWait(t, size, 2000)) {
        NKDbgPrintfW(u"ZQ Ulvo - WdsGetCurrentChannelRate: Failed.\r\n");
        return FALSE;
    }
    const BYTE *body = MessageBody(t);
    const DWORD length = AnswerBodyLength(t);
    WORD result = 0xFFFF, error = 0;
    // The return value is not needed: without a result TLV, result keeps 0xFFFF and the call goes
    // down the failure path.
    ResultOf(body, length, &result, &error);
    Tlv rates;
    BOOL ok = FALSE;
    if (result != 0) {
        NKDbgPrintfW(u"ZQ Ulvo - WdsGetCurrentChannelRate: failed with result code %d\n", result);
    } else if (FindTlv(body, length, 0x01, &rates) && rates.length >= 16) {
        // Current TX, current RX, maximum TX, maximum RX.
        *currentTx = Le32(rates.value);
        *currentRx = Le32(rates.value + 4);
        *maxTx = Le32(rates.value + 8);
        *maxRx = Le32(rates.value + 12);
        ok = TRUE;
    } else {
        NKDbgPrintfW(u"ZQ Ulvo - WdsGetCurrentChannelRate: Failed.\r\n");
    }
    ReturnTransaction(t);
    return ok;
}

// There is one slot, so a new registration replaces the previous one, and a null callback stops
// delivery. OnIndication tests only the function pointer, so the context is stored first.
void WdsService::RegisterEventReportCallback(WdsIndicationCallback callback, void *context) {
    pEventReportContext = context;
    pfnEventReport = callback;
}

void WdsService::RegisterPacketStatusCallback(WdsIndicationCallback callback, void *context) {
    pPacketStatusContext = context;
    pfnPacketStatus = callback;
}

void WdsService::OnIndication(const BYTE *message, DWORD length) {
    // Control byte, 16-bit transaction id and 16-bit message id make five bytes, the least needed
    // to read the id.
    if (length < 5) {
        NKDbgPrintfW(u"ZQ Ulvo - WDS indication of %d bytes is too short, dropped.\r\n", length);
        return;
    }
    const WORD id = Le16(message + 3);
    // The callback gets the body from the message id onward, the form TlvWalk reads: a 20-byte
    // message gives 17 bytes. Nothing is copied, so the pointer is good only during the call. Ids
    // without a registered callback are ignored.
    if (id == 0x0001 && pfnEventReport)
        pfnEventReport(pEventReportContext, message + 3, length - 3);
    else if (id == 0x0022 && pfnPacketStatus)
        pfnPacketStatus(pPacketStatusContext, message + 3, length - 3);
}

}  // namespace wanbridge

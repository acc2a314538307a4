// Message queues.
#include <cstring>

#include "ce/kernel.h"
#include "ce/msgqueue.h"
#include "devices_internal.h"

namespace ce::devices::detail {

// Wakes the chosen sides and drops expired entries in the same walk. Because it edits ends, it
// must run under the kernel lock, as the message and count changes before it do.
void QueueCore::SignalEnds(bool readEnds, bool writeEnds) {
    for (auto it = ends.begin(); it != ends.end();) {
        auto e = it->lock();
        if (!e) {
            it = ends.erase(it);
            continue;
        }
        if ((e->IsRead() && readEnds) || (!e->IsRead() && writeEnds)) kern::Signalled(e.get());
        ++it;
    }
}

// The state is computed from the queue at each call, not stored, so a read end stays signalled
// until the last message is taken.
bool QueueEnd::IsSignalledFor(const kern::ThreadRec *) const {
    if (read_) return !core_->messages.empty();
    // A write end is signalled while there is room, and (so that a blocked
    // writer notices) when the last reader has gone from a queue that does
    // not allow that.
    return core_->HasRoom() || (core_->readers == 0 && !(core_->flags & MSGQUEUE_ALLOW_BROKEN));
}

void QueueEnd::OnLastHandleClosed() {
    std::lock_guard<std::mutex> lk(kern::KernelLock());
    // NewEnd also calls this by hand when no handle could be made; closed_ makes sure the counts
    // drop once per end.
    if (closed_) return;
    closed_ = true;
    if (read_) {
        --core_->readers;
        // Just the writers are woken: their wait depends on the reader count, while a read end's
        // depends on messages alone.
        if (core_->readers == 0) core_->SignalEnds(false, true);
    } else {
        --core_->writers;
    }
    // With no ends left the name is given up, so a later create under it starts a fresh queue
    // instead of joining this one. Clearing named prevents a second unregister.
    if (core_->readers + core_->writers == 0 && core_->named) {
        kern::UnregisterNamed(core_.get());
        core_->named = false;
    }
}

std::shared_ptr<QueueCore> ReadQueueOf(HANDLE hMsgQ) {
    auto end = kern::LookupAs<QueueEnd>(hMsgQ);
    if (!end || !end->IsRead()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return end->Core();
}

// Never waits: a full queue or an oversized message gives false and nothing is stored. Unlike
// WriteMsgQueue it doesn't look at the reader count, and it stores flags as given. A null q is
// accepted, which suits the null ReadQueueOf returns on a bad handle.
bool PostToQueue(const std::shared_ptr<QueueCore> &q, const void *data, DWORD size, DWORD flags) {
    if (!q) return false;
    std::lock_guard<std::mutex> lk(kern::KernelLock());
    if (!q->HasRoom() || size > q->cbMaxMessage) return false;
    QueueCore::Message m;
    m.data.assign(static_cast<const BYTE *>(data), static_cast<const BYTE *>(data) + size);
    m.flags = flags;
    q->messages.push_back(std::move(m));
    if (q->messages.size() > q->peakMessages) q->peakMessages = static_cast<DWORD>(q->messages.size());
    q->SignalEnds(true, false);
    return true;
}

// The callback is moved out under the kernel lock but run after its release. The one from
// RequestDeviceNotifications takes the notification lock, which must come before the kernel lock,
// so calling it inside would invert the order and could deadlock. stopped_ lets later calls return
// without running it again.
void NotificationReg::Stop() {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> lk(kern::KernelLock());
        if (stopped_) return;
        stopped_ = true;
        f = std::move(onClose_);
    }
    if (f) f();
}

namespace {

HANDLE NewEnd(const std::shared_ptr<QueueCore> &core, bool read) {
    auto end = std::make_shared<QueueEnd>(core, read);
    {
        std::lock_guard<std::mutex> lk(kern::KernelLock());
        // The end is listed and counted before it has a handle, so SignalEnds can reach it as soon
        // as a caller is able to wait on it.
        core->ends.push_back(end);
        if (read)
            ++core->readers;
        else
            ++core->writers;
    }
    HANDLE h = kern::InsertHandle(end);
    // Undoes the count, and the name of a queue just created. This has to be outside the block
    // above, since OnLastHandleClosed takes the same non-recursive lock.
    if (!h) end->OnLastHandleClosed();
    return h;
}

// Milliseconds left of `timeout` since `start` (GetTickCount based, so it
// follows the virtual clock).
DWORD Remaining(DWORD timeout, DWORD start) {
    if (timeout == INFINITE) return INFINITE;
    // Unsigned subtraction survives the tick counter wrapping: start 0xFFFFFFF0 and now 0x10 give
    // 32 ms spent, so a timeout of 100 leaves 68.
    DWORD spent = GetTickCount() - start;
    return spent >= timeout ? 0 : timeout - spent;
}

}  // namespace
}  // namespace ce::devices::detail

using namespace ce;
using namespace ce::devices::detail;

extern "C" {

CE_API HANDLE CreateMsgQueue(LPCWSTR lpszName, LPMSGQUEUEOPTIONS lpOptions) {
    if (!lpOptions || lpOptions->dwSize != sizeof(MSGQUEUEOPTIONS) || lpOptions->cbMaxMessage == 0 ||
        (lpOptions->dwFlags & ~(MSGQUEUE_NOPRECOMMIT | MSGQUEUE_ALLOW_BROKEN))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const bool read = lpOptions->bReadAccess != FALSE;
    std::shared_ptr<QueueCore> core;
    bool existed = false;
    {
        // Lookup and registration share one lock hold, so two threads creating the same name end
        // up on one queue.
        std::lock_guard<std::mutex> lk(kern::KernelLock());
        if (lpszName && *lpszName) {
            auto found = kern::FindNamed(lpszName);
            if (found) {
                // The name may belong to another kind of kernel object; the cast then yields null
                // and the create fails.
                core = std::dynamic_pointer_cast<QueueCore>(found);
                if (!core) {
                    SetLastError(ERROR_INVALID_HANDLE);
                    return nullptr;
                }
                // The existing queue keeps its own flags and limits. From these options only
                // bReadAccess still counts, choosing which end the caller gets.
                existed = true;
            }
        }
        if (!core) {
            core = std::make_shared<QueueCore>();
            core->flags = lpOptions->dwFlags;
            core->maxMessages = lpOptions->dwMaxMessages;
            core->cbMaxMessage = lpOptions->cbMaxMessage;
            if (lpszName && *lpszName) {
                core->SetName(lpszName);
                core->named = true;
                kern::RegisterNamed(core);
            }
        }
    }
    HANDLE h = NewEnd(core, read);
    // Set on success too, because the last error is how a caller tells a joined queue from a new
    // one.
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// Either end will do as the source, and the new end may face the other way. The first handle is
// ignored, and the queue's limits can't be changed here.
CE_API HANDLE OpenMsgQueue(HANDLE, HANDLE hMsgQ, LPMSGQUEUEOPTIONS lpOptions) {
    if (!lpOptions || lpOptions->dwSize != sizeof(MSGQUEUEOPTIONS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto end = kern::LookupAs<QueueEnd>(hMsgQ);
    if (!end) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return NewEnd(end->Core(), lpOptions->bReadAccess != FALSE);
}

CE_API BOOL WriteMsgQueue(HANDLE hMsgQ, LPVOID lpBuffer, DWORD cbDataSize, DWORD dwTimeout, DWORD dwFlags) {
    auto end = kern::LookupAs<QueueEnd>(hMsgQ);
    if (!end) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (end->IsRead()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!lpBuffer || cbDataSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto &q = end->Core();
    const DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(kern::KernelLock());
            // Tested before any waiting, as a message over the limit would not fit however long
            // the writer waits.
            if (cbDataSize > q->cbMaxMessage) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            // Comes before the room test, so without readers the write fails at once even if the
            // queue has space, unless the queue was created with MSGQUEUE_ALLOW_BROKEN.
            if (q->readers == 0 && !(q->flags & MSGQUEUE_ALLOW_BROKEN)) {
                SetLastError(ERROR_PIPE_NOT_CONNECTED);
                return FALSE;
            }
            if (q->HasRoom()) {
                QueueCore::Message m;
                m.data.assign(static_cast<const BYTE *>(lpBuffer), static_cast<const BYTE *>(lpBuffer) + cbDataSize);
                m.flags = dwFlags & MSGQUEUE_MSGALERT;
                q->messages.push_back(std::move(m));
                if (q->messages.size() > q->peakMessages) q->peakMessages = static_cast<DWORD>(q->messages.size());
                q->SignalEnds(true, false);
                return TRUE;
            }
        }
        // Being woken doesn't reserve a slot: another writer may fill it first. The loop then
        // tests everything again and waits only for what is left of the original timeout.
        DWORD left = Remaining(dwTimeout, start);
        if (left == 0 || kern::WaitObject(end.get(), left) != WAIT_OBJECT_0) {
            // One last look: room may have appeared as the time ran out.
            std::lock_guard<std::mutex> lk(kern::KernelLock());
            // If there is room or the readers are gone, the loop goes round once more and the
            // checks at its top decide the result.
            const bool broken = q->readers == 0 && !(q->flags & MSGQUEUE_ALLOW_BROKEN);
            if (!q->HasRoom() && !broken) {
                SetLastError(ERROR_TIMEOUT);
                return FALSE;
            }
        }
    }
}

CE_API BOOL ReadMsgQueue(HANDLE hMsgQ, LPVOID lpBuffer, DWORD cbBufferSize, LPDWORD lpNumberOfBytesRead,
                         DWORD dwTimeout, DWORD *pdwFlags) {
    auto end = kern::LookupAs<QueueEnd>(hMsgQ);
    if (!end) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!end->IsRead()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!lpBuffer || !lpNumberOfBytesRead) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto &q = end->Core();
    const DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(kern::KernelLock());
            if (!q->messages.empty()) {
                auto &m = q->messages.front();
                const DWORD size = static_cast<DWORD>(m.data.size());
                // Flags aren't reported in this case, and the same message is first in line for
                // the next read with a larger buffer.
                if (size > cbBufferSize) {
                    // The message stays queued; the caller learns its size.
                    *lpNumberOfBytesRead = size;
                    SetLastError(ERROR_INSUFFICIENT_BUFFER);
                    return FALSE;
                }
                std::memcpy(lpBuffer, m.data.data(), size);
                *lpNumberOfBytesRead = size;
                // m refers to the front element, so its flags must be copied out before pop_front
                // destroys it.
                if (pdwFlags) *pdwFlags = m.flags;
                q->messages.pop_front();
                // The freed slot may let a blocked writer go on.
                q->SignalEnds(false, true);
                return TRUE;
            }
        }
        // Reached only when the queue was empty, so a timeout of 0 polls once. The writer count
        // isn't consulted: with no writers left a read still waits out its time.
        DWORD left = Remaining(dwTimeout, start);
        if (left == 0) {
            SetLastError(ERROR_TIMEOUT);
            return FALSE;
        }
        if (kern::WaitObject(end.get(), left) != WAIT_OBJECT_0) {
            std::lock_guard<std::mutex> lk(kern::KernelLock());
            // A message that arrived as the wait ended is still taken, since the loop looks at the
            // queue before the time.
            if (q->messages.empty()) {
                SetLastError(ERROR_TIMEOUT);
                return FALSE;
            }
        }
    }
}

CE_API BOOL GetMsgQueueInfo(HANDLE hMsgQ, LPMSGQUEUEINFO lpInfo) {
    auto end = kern::LookupAs<QueueEnd>(hMsgQ);
    if (!end) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpInfo || lpInfo->dwSize != sizeof(MSGQUEUEINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // One lock hold makes the counts a consistent snapshot. dwMaxQueueMessages is the highest fill
    // level reached so far, not the limit, which is dwMaxMessages.
    std::lock_guard<std::mutex> lk(kern::KernelLock());
    auto &q = end->Core();
    lpInfo->dwFlags = q->flags;
    lpInfo->dwMaxMessages = q->maxMessages;
    lpInfo->cbMaxMessage = q->cbMaxMessage;
    lpInfo->dwCurrentMessages = static_cast<DWORD>(q->messages.size());
    lpInfo->dwMaxQueueMessages = q->peakMessages;
    lpInfo->wNumReaders = static_cast<WORD>(q->readers);
    lpInfo->wNumWriters = static_cast<WORD>(q->writers);
    return TRUE;
}

CE_API BOOL CloseMsgQueue(HANDLE hMsgQ) {
    // The type check keeps handles of other kinds from being closed through this call.
    if (!kern::LookupAs<QueueEnd>(hMsgQ)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(hMsgQ);
}

}  // extern "C"

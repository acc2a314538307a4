// Shared by the serial protocol tests: a port scripted in memory (one
// message per read, every write recorded, answers made by a responder) and
// a fixture with the transactions set up and the log captured.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "ce/debug.h"
#include "fw_fixture.h"
#include "protocol.h"

namespace fwtest {

using Bytes = std::vector<BYTE>;

class ScriptedPort : public CSerialApi {
public:
    ScriptedPort() { dataEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr); }
    ~ScriptedPort() override {
        CloseHandle(dataEvent_);
        if (firstReadEvent_) CloseHandle(firstReadEvent_);
    }

    // ---- script ----
    std::deque<DWORD> openErrors;       // errors of the next opens (then success)
    bool threadFails = false;           // the read thread cannot start
    std::atomic<DWORD> readError{0};    // nonzero: reads fail with it
    // Bytes the port takes of a write of `size` bytes (call index n); -1: the
    // write fails with `writeError`.
    std::function<int(size_t n, DWORD size)> writeRule;
    DWORD writeError = ERROR_GEN_FAILURE;
    // Bytes the send queue reports at poll n since the last write the port
    // took (none: an empty queue).
    std::function<DWORD(size_t n)> sendQueueRule;
    // Answers to a complete request (called for each write the port took).
    std::function<void(const Bytes &)> responder;
    // The thread start returns only after the first read was handed over
    // (so a message queued before the start meets whatever is attached then).
    bool syncFirstRead = false;

    void Queue(const Bytes &message) {
        {
            std::lock_guard lk(lock_);
            queue_.push_back(message);
        }
        SetEvent(dataEvent_);
    }

    // ---- record ----
    std::vector<Bytes> Writes() {
        std::lock_guard lk(lock_);
        return writes_;
    }
    std::vector<DWORD> WriteCalls() {
        std::lock_guard lk(lock_);
        return writeCalls_;
    }
    // Per write call: the tick it came at and what the last send-queue poll
    // before it reported (-1: no poll since the previous write).
    struct WriteSeen {
        DWORD tick;
        long long lastQueue;
    };
    std::vector<WriteSeen> WritesSeen() {
        std::lock_guard lk(lock_);
        return writesSeen_;
    }
    // The pauses between send-queue polls, in ms (a yield is recorded, not made:
    // on the virtual clock it would let time move to the next deadline).
    std::vector<DWORD> Pauses() {
        std::lock_guard lk(lock_);
        return pauses_;
    }
    // Ticks of the send-queue polls.
    std::vector<DWORD> QueuePolls() {
        std::lock_guard lk(lock_);
        return queuePolls_;
    }
    int opens = 0;
    std::vector<std::u16string> openNames;
    int closes = 0;
    bool isOpen = false;
    DCB lastDcb = {};
    COMMTIMEOUTS lastTimeouts = {};
    int reads() {
        std::lock_guard lk(lock_);
        return reads_;
    }

    // ---- CSerialApi ----
    HANDLE Open(const WCHAR *name, DWORD *error) override {
        ++opens;
        openNames.push_back(name);
        if (!openErrors.empty()) {
            *error = openErrors.front();
            openErrors.pop_front();
            return INVALID_HANDLE_VALUE;
        }
        if (isOpen) {  // opened without sharing
            *error = ERROR_BUSY;
            return INVALID_HANDLE_VALUE;
        }
        isOpen = true;
        return reinterpret_cast<HANDLE>(0x5EA1);
    }
    BOOL SetTimeouts(HANDLE, COMMTIMEOUTS *t) override {
        lastTimeouts = *t;
        return TRUE;
    }
    BOOL GetState(HANDLE, DCB *dcb) override {
        *dcb = {};
        dcb->DCBlength = sizeof(DCB);
        dcb->BaudRate = 9600;
        return TRUE;
    }
    BOOL SetState(HANDLE, DCB *dcb) override {
        lastDcb = *dcb;
        return TRUE;
    }
    BOOL Read(HANDLE, BYTE *buffer, DWORD size, DWORD *got, DWORD *error) override {
        *got = 0;
        for (int pass = 0; pass < 2; ++pass) {
            {
                std::lock_guard lk(lock_);
                ++reads_;
                if (readError) {
                    *error = readError;
                    return FALSE;
                }
                if (firstReadEvent_ && reads_ == 2) SetEvent(firstReadEvent_);
                if (!queue_.empty()) {
                    Bytes m = queue_.front();
                    queue_.pop_front();
                    DWORD n = DWORD(std::min<size_t>(m.size(), size));
                    memcpy(buffer, m.data(), n);
                    *got = n;
                    return TRUE;
                }
            }
            if (pass == 0) WaitForSingleObject(dataEvent_, 50);  // the driver's short read wait
        }
        return TRUE;
    }
    BOOL Write(HANDLE, const BYTE *bytes, DWORD size, DWORD *written, DWORD *error) override {
        int take;
        {
            std::lock_guard lk(lock_);
            size_t n = writeCalls_.size();
            writeCalls_.push_back(size);
            writesSeen_.push_back({GetTickCount(), lastQueue_});
            lastQueue_ = -1;
            take = writeRule ? writeRule(n, size) : int(size);
            if (take < 0) {
                *error = writeError;
                *written = 0;
                return FALSE;
            }
            *written = DWORD(take);
            if (take > 0) writes_.emplace_back(bytes, bytes + take);
            if (take > 0) pollsSinceWrite_ = 0;
        }
        if (take > 0 && responder) responder(Bytes(bytes, bytes + take));
        return TRUE;
    }
    BOOL SendQueue(HANDLE, DWORD *bytes) override {
        std::lock_guard lk(lock_);
        *bytes = sendQueueRule ? sendQueueRule(pollsSinceWrite_++) : 0;
        lastQueue_ = *bytes;
        queuePolls_.push_back(GetTickCount());
        return TRUE;
    }
    void Pause(DWORD ms) override {
        {
            std::lock_guard lk(lock_);
            pauses_.push_back(ms);
        }
        if (ms) Sleep(ms);
    }
    void Close(HANDLE) override {
        ++closes;
        isOpen = false;
    }
    HANDLE StartThread(LPTHREAD_START_ROUTINE fn, LPVOID param, DWORD *id) override {
        if (threadFails) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        if (syncFirstRead && !firstReadEvent_) firstReadEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE h = CSerialApi::StartThread(fn, param, id);
        if (h && syncFirstRead) WaitForSingleObject(firstReadEvent_, 5000);
        return h;
    }

private:
    std::mutex lock_;
    std::deque<Bytes> queue_;
    std::vector<Bytes> writes_;
    std::vector<DWORD> writeCalls_;
    std::vector<WriteSeen> writesSeen_;
    std::vector<DWORD> queuePolls_;
    size_t pollsSinceWrite_ = 0;
    long long lastQueue_ = -1;
    std::vector<DWORD> pauses_;
    int reads_ = 0;
    HANDLE dataEvent_ = nullptr;
    HANDLE firstReadEvent_ = nullptr;
};

class ProtocolTest : public FwTest {
protected:
    void SetUp() override {
        FwTest::SetUp();
        port_ = std::make_unique<ScriptedPort>();
        SetSerialApi(port_.get());
        ASSERT_EQ(InitTransactions(), 0u);
    }
    void TearDown() override {
        FreeTransactions();
        capture_.reset();
        SetSerialApi(nullptr);
        port_.reset();
        FwTest::TearDown();
    }
    // The log to the debugger output, every class and level, captured.
    void CaptureLog() {
        capture_ = std::make_unique<ce::system::DebugCapture>();
        TbdSetSwitch(TBDS_OutputToFile, false);
        TbdSetSwitch(TBDS_OutputToDebug, true);
        ASSERT_TRUE(TbdInitialize(nullptr, u"Fwp", 0, true));
        TbdSetTraceLevel(0, 0);
        for (int c = 0; c < TBDCT_LAST; ++c) TbdSetClassEnable(c, true);
    }
    size_t LogCount(std::u16string_view part) const { return capture_ ? capture_->Count(part) : 0; }
    std::string Log() const { return capture_ ? Narrow(capture_->All()) : std::string(); }

    std::unique_ptr<ScriptedPort> port_;
    std::unique_ptr<ce::system::DebugCapture> capture_;
};

// A decoded frame (flag, body, check, flag) as the module sends it, escaped.
inline Bytes Frame(const Bytes &body) {
    Bytes raw{0x7E};
    raw.insert(raw.end(), body.begin(), body.end());
    uint16_t crc = 0xFFFF;  // bit by bit, independent of the table
    for (BYTE b : body) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    crc ^= 0xFFFF;
    raw.push_back(BYTE(crc & 0xFF));
    raw.push_back(BYTE(crc >> 8));
    Bytes out{0x7E};
    for (size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == 0x7E || raw[i] == 0x7D) {
            out.push_back(0x7D);
            out.push_back(BYTE(raw[i] ^ 0x20));
        } else {
            out.push_back(raw[i]);
        }
    }
    out.push_back(0x7E);
    return out;
}

inline Bytes Le32(DWORD v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }
inline Bytes Words(std::initializer_list<DWORD> words) {
    Bytes out;
    for (DWORD w : words) {
        Bytes b = Le32(w);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace fwtest

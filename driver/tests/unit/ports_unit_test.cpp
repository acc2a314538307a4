// The QMI client device and the serial ports, their entry points called
// directly on the fake USB stack: serial controls, wait masks and events,
// the port buffers, power requests and the handle life cycle.
#include <atomic>
#include <cstring>
#include <functional>
#include <cstdio>
#include <thread>

#include "seams.h"
#include "serial_port.h"
#include "unit_fixture.h"

extern "C" {
// Both devices export the same set of stream entry points with matching signatures, which lets
// Ioctl and the close tests pick a device through a function pointer.
DWORD_PTR QMI_Init(LPCWSTR, LPCVOID);
BOOL QMI_Deinit(DWORD_PTR);
DWORD_PTR QMI_Open(DWORD_PTR, DWORD, DWORD);
BOOL QMI_Close(DWORD_PTR);
DWORD QMI_Read(DWORD_PTR, LPVOID, DWORD);
DWORD QMI_Write(DWORD_PTR, LPCVOID, DWORD);
BOOL QMI_IOControl(DWORD_PTR, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD);
DWORD_PTR ZEQ_Init(LPCWSTR, LPCVOID);
BOOL ZEQ_Deinit(DWORD_PTR);
DWORD_PTR ZEQ_Open(DWORD_PTR, DWORD, DWORD);
BOOL ZEQ_Close(DWORD_PTR);
DWORD ZEQ_Read(DWORD_PTR, LPVOID, DWORD);
DWORD ZEQ_Write(DWORD_PTR, LPCVOID, DWORD);
BOOL ZEQ_IOControl(DWORD_PTR, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD);
}

namespace wanbridge_test {
namespace {

using namespace wanbridge;

// The handle is closed only when the thread has ended. After a timeout it stays open, so the
// caller can still wait for the thread again.
bool Joined(HANDLE h, DWORD ms = 60000) {
    const bool done = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
    if (done) CloseHandle(h);
    return done;
}

// The fixture owns what a test creates: Port records each channel and port, QmiDevice sets
// qmiPort_ and the responder thread, and TearDown releases them all. A test that frees one of
// these itself must clear the member that holds it.
class PortsTest : public DriverUnitTest {
protected:
    void SetUp() override {
        DriverUnitTest::SetUp();
        // The driver state below is global and outlives a test, so each test starts from a known
        // lock, slot table, open count and power state.
        InitializeCriticalSection(&csOpenClose);
        ResetOpenPortTable();
        gOpenedPortCnt = 0;
        gDevicePwrState = 0;
        NmeaPortOpen = 0;
        gQmiFilteringSupport = 0;
        gSavePowerInD2 = 0;
        gdwIdleTimeout = 0;
        SetEvent(hDriverActiveEvent);
    }
    // The order matters: the responder stops before anything it uses goes away, ports are
    // deinitialised before the channels they were created with are deleted, and the slot table and
    // csOpenClose go only after the last deinit.
    void TearDown() override {
        // The driver log is printed only for a failed test. Each 16-bit character is narrowed to a
        // char, which is enough for ASCII text.
        if (HasFailure()) {
            std::u16string all = log_->All();
            std::string text(all.begin(), all.end());
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        StopResponder();
        for (auto &p : zeq_) ZEQ_Deinit(p);
        for (auto &c : channels_) {
            // A test may already have closed and cleared this event to imitate a removal.
            CloseAndClear(&c->m_hBulkOutPipeDataEvent);
            delete c;
        }
        if (qmiPort_) QMI_Deinit(qmiPort_);
        // QmiDevice stored the number 1 here instead of a real handle, so it is dropped before the
        // base fixture tears down.
        gModem.qmi.hQmiDevice = nullptr;
        ReleaseOpenPortTable();
        DeleteCriticalSection(&csOpenClose);
        DriverUnitTest::TearDown();
    }

    // A serial port on a channel without threads.
    DWORD_PTR Port(LPCWSTR function, DWORD interfaceNumber = 3, DWORD dtrForwarding = 1) {
        auto *c = new ModemChannel();
        // Every field starts as zero or null, so the channel has no threads, pipes or events until
        // they are set below. A field that needs another starting value must be assigned after
        // this line.
        std::memset(static_cast<void *>(c), 0, sizeof(*c));
        c->pModem = &gModem;
        // At most 15 characters are copied, and the zeroed memory supplies the terminator.
        for (int i = 0; function[i] && i < 15; ++i) c->Function[i] = function[i];
        c->dwInterfaceNumber = interfaceNumber;
        c->bControlLineStateConfigured = dtrForwarding;
        c->m_hBulkOutPipeDataEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        channels_.push_back(c);
        DWORD_PTR p = ZEQ_Init(nullptr, c);
        // An ASSERT macro contains a plain return and would not compile in a function that returns
        // a value, so a failed init is only recorded here.
        EXPECT_NE(p, 0u);
        zeq_.push_back(p);
        return p;
    }
    CommportMdd *Mdd(DWORD_PTR p) { return reinterpret_cast<CommportMdd *>(p); }

    // The QMI channel with the QMI client device and a module that answers
    // client-id requests (errors from `clientIdErrors` first).
    void QmiDevice() {
        // The channel must run before the device is initialised, and the responder must run before
        // the first QMI_Open, which asks the module for a client id.
        StartChannel();
        gModem.bQmiChannelEnabled = 1;
        // Only services 1, 2 and 3 get a version. ClientIdRetriesStopAtTheModulesFinalErrors
        // relies on service 4 having none.
        for (int s : {1, 2, 3}) gModem.qmi.versions[s].major = 1;
        // Eight bytes are three 16-bit characters and their terminator.
        std::memcpy(gModem.qmi.Function, u"QMI", 8);
        qmiPort_ = QMI_Init(nullptr, &gModem.qmi);
        ASSERT_NE(qmiPort_, 0u);
        gModem.qmi.hQmiDevice = reinterpret_cast<HANDLE>(1);  // loaded
        // The flag starts as true, so it must be cleared before the thread starts or the responder
        // would leave its loop at once.
        stop_ = false;
        responder_ = Async([this] {
            // SentQmi returns the whole history on each call, so this index ensures that a request
            // is answered once.
            size_t seen = 0;
            // Successful requests get the ids 1, 2, 3 and so on, whatever the service, so two
            // handles of one test never share an id.
            uint8_t nextId = 1;
            while (!stop_) {
                auto sent = usb_.SentQmi();
                for (; seen < sent.size(); ++seen) {
                    const V &m = sent[seen];
                    // Byte 4 is the service, and 0 is the control service. Twelve bytes cover the
                    // 6-byte QMUX header and the 6-byte control header, so the reads of bytes 7 to
                    // 9 stay inside the message.
                    if (m.size() < 12 || m[4] != 0) continue;
                    const uint8_t tid = m[7];
                    // The message number is little-endian: the bytes 22 00 give 0x22.
                    const uint16_t msg = uint16_t(m[8] | (m[9] << 8));
                    if (msg == 0x22) {
                        ++clientIdRequests_;
                        uint16_t err = 0;
                        {
                            // The test thread refills clientIdErrors_ while this thread runs, and
                            // both sides use the fake stack's mutex for it.
                            std::lock_guard lk(usb_.m);
                            if (!clientIdErrors_.empty()) {
                                err = clientIdErrors_.front();
                                clientIdErrors_.erase(clientIdErrors_.begin());
                            }
                        }
                        // A queued error is answered with result 1 and that code. Otherwise the
                        // answer carries a TLV of type 1 and length 2: the service echoed from
                        // byte 15 of the request and a new client id.
                        if (err)
                            Answer(CtlAnswer(tid, 0x22, 1, err));
                        else
                            Answer(CtlAnswer(tid, 0x22, 0, 0, Bytes({1, 2, 0, m.at(15), nextId++})));
                    } else if (msg == 0x23) {
                        // With failRelease_ set the module refuses to release the id. Otherwise it
                        // echoes the service and the id from bytes 15 and 16 of the request.
                        if (failRelease_)
                            Answer(CtlAnswer(tid, 0x23, 1, 0x22));
                        else
                            Answer(CtlAnswer(tid, 0x23, 0, 0, Bytes({1, 2, 0, m.at(15), m.at(16)})));
                    } else {
                        // Other control requests succeed with no data, so the driver's remaining
                        // control traffic does not run into timeouts.
                        Answer(CtlAnswer(tid, msg, 0, 0));
                    }
                }
                Sleep(1);
            }
        });
    }
    // It may be called twice: the handle is cleared after the join, so the call from TearDown does
    // nothing if a test has already stopped the thread.
    void StopResponder() {
        stop_ = true;
        if (responder_) {
            WaitForSingleObject(responder_, INFINITE);
            CloseHandle(responder_);
            responder_ = nullptr;
        }
    }
    // Frames the QMI thread sent that are not CTL.
    std::vector<V> ClientFrames() {
        std::vector<V> out;
        for (auto &m : usb_.SentQmi())
            if (m.size() > 4 && m[4] != 0) out.push_back(m);
        return out;
    }

    // An empty vector is passed as a null pointer with length 0. The vector's size is the length
    // the driver sees, so tests choose short buffers by sizing it. A local takes the byte count
    // when the caller does not want it.
    BOOL Ioctl(DWORD_PTR h, DWORD code, const V &in, V *out, DWORD *returned = nullptr, bool zeq = true) {
        DWORD r = 0;
        auto fn = zeq ? ZEQ_IOControl : QMI_IOControl;
        return fn(h, code, in.empty() ? nullptr : const_cast<BYTE *>(in.data()), DWORD(in.size()),
                  out && !out->empty() ? out->data() : nullptr, out ? DWORD(out->size()) : 0, returned ? returned : &r);
    }

    std::vector<ModemChannel *> channels_;
    std::vector<DWORD_PTR> zeq_;
    DWORD_PTR qmiPort_ = 0;
    HANDLE responder_ = nullptr;
    // True means that no responder is running.
    std::atomic<bool> stop_{true};
    std::atomic<bool> failRelease_{false};
    std::atomic<int> clientIdRequests_{0};
    // Errors for the next client-id requests, taken from the front. Guarded by usb_.m.
    std::vector<uint16_t> clientIdErrors_;
};

// The number of calls now inside the handle, read under the handle's own lock. The handle must
// still be open, as its memory is read directly.
DWORD Busy(DWORD_PTR handle) {
    auto *h = reinterpret_cast<OpenHandle *>(handle);
    EnterCriticalSection(&h->csHandle);
    const DWORD n = h->dwBusy;
    LeaveCriticalSection(&h->csHandle);
    return n;
}

// Little-endian bytes of a DWORD: 0x00000102 becomes 02 01 00 00.
V U32(DWORD v) { return Bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)}); }

// ---- serial emulation ---------------------------------------------------------------

TEST_F(PortsTest, SerialControlsRefuseBuffersOneByteShort) {
    DWORD_PTR p = Port(u"ATPPP");
    DWORD_PTR h = ZEQ_Open(p, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(h, 0u);
    struct Case {
        DWORD code;
        DWORD in, out;
    };
    // Each row gives the smallest input and output size the control accepts. 0 means that the
    // direction is not used.
    const Case cases[] = {
        {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4},  {IOCTL_SERIAL_SET_WAIT_MASK, 4, 0},  {IOCTL_SERIAL_WAIT_ON_MASK, 0, 4},
        {IOCTL_SERIAL_GET_COMMSTATUS, 0, 16}, {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4}, {IOCTL_SERIAL_GET_PROPERTIES, 0, 64},
        {IOCTL_SERIAL_SET_TIMEOUTS, 20, 0},  {IOCTL_SERIAL_GET_TIMEOUTS, 0, 20},  {IOCTL_SERIAL_PURGE, 4, 0},
        {IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0}, {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0}, {IOCTL_SERIAL_GET_DCB, 0, 28},
        {IOCTL_SERIAL_SET_DCB, 28, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        // A 4-byte control gets 3 bytes. The 1-byte IMMEDIATE_CHAR gets none, which Ioctl passes
        // as a null pointer.
        V in(c.in ? c.in - 1 : 0), out(c.out ? c.out - 1 : 0);
        // Cleared in each round, so that the error of the previous control cannot satisfy the
        // check.
        SetLastError(0);
        EXPECT_FALSE(Ioctl(h, c.code, in, &out));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
    // Defaults and round trips at full size.
    V dcb(28);
    DWORD n = 0;
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_DCB, {}, &dcb, &n));
    EXPECT_EQ(n, 28u);
    // In a DCB the baud rate is at byte 4 and the flag bits at byte 8. The flags 0x11 are fBinary
    // (bit 0) and DTR_CONTROL_ENABLE (bit 4).
    EXPECT_EQ(Le32(dcb.data() + 4), 115200u);
    EXPECT_EQ(Le32(dcb.data() + 8), 0x11u);
    EXPECT_EQ(dcb[18], 8);     // ByteSize
    EXPECT_EQ(dcb[21], 0x11);  // XonChar
    EXPECT_EQ(dcb[22], 0x13);  // XoffChar
    // Only the baud rate changes in the record just read, so the other settings go back as they
    // were.
    Put32(dcb.data() + 4, 9600);
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_DCB, dcb, nullptr));
    V back(28);
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_DCB, {}, &back));
    EXPECT_EQ(Le32(back.data() + 4), 9600u);
    V prop(64);
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_PROPERTIES, {}, &prop, &n));
    EXPECT_EQ(Le32(prop.data() + 20), 0x20000u);  // dwMaxBaud
    // Byte 36 of COMMPROP is dwSettableBaud.
    EXPECT_EQ(Le32(prop.data() + 36), 0x1007FFFBu);
    // Five different values, one for each COMMTIMEOUTS field, so two swapped fields would show.
    V t = Bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0}), tb(20);
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_TIMEOUTS, t, nullptr));
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_TIMEOUTS, {}, &tb));
    EXPECT_EQ(tb, t);
    // Infrared mode cannot be turned on, while turning it off succeeds without any work to do.
    EXPECT_FALSE(Ioctl(h, IOCTL_SERIAL_ENABLE_IR, {}, nullptr));
    EXPECT_TRUE(Ioctl(h, IOCTL_SERIAL_DISABLE_IR, {}, nullptr));
    // A mask of 0: the wait fails at once with 87.
    V ev(4);
    SetLastError(0);
    EXPECT_FALSE(Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, {}, &ev));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // Nothing of the DCB went to the module.
    EXPECT_TRUE(usb_.setups.empty());
    EXPECT_TRUE(ZEQ_Close(h));
}

TEST_F(PortsTest, EventsLatchSerialStateMapsAndEvtCharCounts) {
    DWORD_PTR p = Port(u"ATPPP");
    DWORD_PTR h = ZEQ_Open(p, GENERIC_READ, 0);
    ASSERT_NE(h, 0u);
    // EV_RXFLAG is in the mask from the start, so its absence from the first result is due to the
    // event character and not to the mask.
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, U32(EV_RXCHAR | EV_RLSD | EV_DSR | EV_RING | EV_RXFLAG), nullptr));
    // Bytes received while nobody waits end the next wait at once.
    const BYTE data[] = {'a', '\n', 'b', '\n'};
    ASSERT_TRUE(VspAddToReadQueue(Mdd(p), data, 4));
    V ev(4);
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, {}, &ev));
    EXPECT_EQ(Le32(ev.data()), DWORD(EV_RXCHAR));  // EvtChar is 0: no EV_RXFLAG
    // EvtChar '\n': EV_RXFLAG for the block.
    V dcb(28);
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_DCB, {}, &dcb));
    // Byte 25 of a DCB is EvtChar. The whole record is read first because SET_DCB takes all 28
    // bytes.
    dcb[25] = '\n';
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_DCB, dcb, nullptr));
    ASSERT_TRUE(VspAddToReadQueue(Mdd(p), data, 4));
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, {}, &ev));
    // The block holds two newlines, but the result is a bit mask and reports the flag once. The
    // earlier wait consumed the first block's event.
    EXPECT_EQ(Le32(ev.data()), DWORD(EV_RXCHAR | EV_RXFLAG));
    // SERIAL_STATE: DCD bit 0, DSR bit 1, ring bit 3.
    struct Case {
        BYTE state;
        DWORD status, events;
    };
    // The rows build on each other. `status` is the level of the lines, `events` only what changed
    // since the row before: going from 0x01 to 0x03 raises DSR alone, and 0x00 drops all three
    // lines and so reports three events.
    const Case cases[] = {
        {0x01, MS_RLSD_ON, EV_RLSD},
        {0x03, MS_RLSD_ON | MS_DSR_ON, EV_DSR},
        {0x0B, MS_RLSD_ON | MS_DSR_ON | MS_RING_ON, EV_RING},
        {0x00, 0, EV_RLSD | EV_DSR | EV_RING},
    };
    for (const Case &c : cases) {
        // A CDC SERIAL_STATE notification: type 0xA1, code 0x20, interface 3 in bytes 4 and 5,
        // data length 2, then the state. The interface has to match the default number that Port
        // gave the channel.
        const V note = Bytes({0xA1, 0x20, 0, 0, 3, 0, 2, 0, c.state, 0});
        gModem.dwNumOfInterfaces = 9;
        // The channel is linked into the modem only for this call, since channels_ owns it and
        // TearDown deletes it.
        gModem.pFirstChannel = channels_[0];
        HandleCdcNotification(&gModem, note.data(), DWORD(note.size()));
        gModem.pFirstChannel = nullptr;
        V ms(4);
        ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_MODEMSTATUS, {}, &ms));
        EXPECT_EQ(Le32(ms.data()), c.status);
        ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, {}, &ev));
        EXPECT_EQ(Le32(ev.data()), c.events);
    }
    EXPECT_EQ(LineStateFromSerialState(0x0B), DWORD(MS_RLSD_ON | MS_DSR_ON | MS_RING_ON));
    ZEQ_Close(h);
}

TEST_F(PortsTest, SetWaitMaskFromAnotherThreadEndsAPendingWait) {
    DWORD_PTR p = Port(u"ATPPP");
    DWORD_PTR h = ZEQ_Open(p, GENERIC_READ, 0);
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, U32(EV_RXCHAR), nullptr));
    // The starting values -1 and 99 cannot come from this wait, so a result that was never written
    // is noticed.
    std::atomic<int> result{-1};
    std::atomic<DWORD> events{99};
    HANDLE t = Async([&] {
        V ev(4);
        result = Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, {}, &ev);
        events = Le32(ev.data());
    });
    // A busy count of 1 shows that the call has entered the handle, not that it is blocked yet.
    // The short sleep gives it time to reach the wait.
    ASSERT_TRUE(WaitFor([&] { return Busy(h) == 1; }));
    Sleep(20);
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, U32(EV_RXCHAR | EV_DSR), nullptr));
    ASSERT_TRUE(Joined(t));
    // A wait ended by a new mask succeeds and reports no events, which is how the caller tells it
    // from a real event.
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(events, 0u);
    ZEQ_Close(h);
}

// ---- serial ports -----------------------------------------------------------------------

TEST_F(PortsTest, SendBufferTakesWholeBlocksOnly) {
    DWORD_PTR p = Port(u"ATPPP");
    DWORD_PTR h = ZEQ_Open(p, GENERIC_WRITE, 0);
    std::vector<BYTE> big(65530, 0x5A), ten(10, 1);
    EXPECT_EQ(ZEQ_Write(h, big.data(), DWORD(big.size())), 65530u);
    // The ten bytes do not fit, so none of them are taken: the result is 0 and the length stays
    // 65530.
    EXPECT_EQ(ZEQ_Write(h, ten.data(), 10), 0u);
    EXPECT_EQ(Mdd(p)->outBuffer.GetDataLength(), 65530u);
    V st(16);
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_COMMSTATUS, {}, &st));
    // SERIAL_DEV_STATUS holds the error mask, the COMSTAT flags, cbInQue and cbOutQue, so the
    // count of unsent bytes is at byte 12.
    EXPECT_EQ(Le32(st.data() + 12), 65530u);
    V purge = U32(PURGE_TXCLEAR);
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_PURGE, purge, nullptr));
    EXPECT_EQ(ZEQ_Write(h, ten.data(), 10), 10u);
    // Null buffers are refused.
    SetLastError(0);
    EXPECT_EQ(ZEQ_Write(h, nullptr, 10), DWORD(-1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ZEQ_Read(h, nullptr, 10), DWORD(-1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // A read with nothing received returns 0 after 50 ms.
    BYTE buf[8];
    const DWORD start = GetTickCount();
    EXPECT_EQ(ZEQ_Read(h, buf, 8), 0u);
    // Unsigned subtraction gives the right time even when the tick count wraps.
    EXPECT_GE(GetTickCount() - start, 50u);
    ZEQ_Close(h);
}

// Unlike the port in the test before, a DM port holds a write back while earlier bytes are still
// in the buffer.
TEST_F(PortsTest, DmWriteWaitsForTheSendBufferToDrain) {
    DWORD_PTR p = Port(u"DM", 0);
    DWORD_PTR h = ZEQ_Open(p, GENERIC_WRITE, 0);
    const BYTE first[4] = {1, 2, 3, 4}, second[3] = {5, 6, 7};
    ASSERT_EQ(ZEQ_Write(h, first, 4), 4u);
    // The bulk-out side drains after 1 s.
    HANDLE drain = Async([&] {
        Sleep(1000);
        BYTE b[8];
        DWORD n = 0;
        // There is room for 8 bytes, so this single read takes all 4 and leaves the buffer empty.
        Mdd(p)->outBuffer.Read(b, 8, &n);
    });
    const DWORD start = GetTickCount();
    // The write is accepted in full, but not before the other thread has emptied the buffer.
    EXPECT_EQ(ZEQ_Write(h, second, 3), 3u);
    EXPECT_GE(GetTickCount() - start, 1000u);
    ASSERT_TRUE(Joined(drain));
    // Never drained: 0 after about 5 s.
    const DWORD again = GetTickCount();
    // The 3 bytes of the second write are still in the buffer and nobody reads them, so this write
    // gives up.
    EXPECT_EQ(ZEQ_Write(h, first, 4), 0u);
    EXPECT_GE(GetTickCount() - again, 5000u);
    EXPECT_LT(GetTickCount() - again, 6000u);
    ZEQ_Close(h);
}

// The limit of eight handles counts both ports together, so the slot table and the count have to
// hold when opens on different ports race.
TEST_F(PortsTest, NinthOpenIsRefusedAndTwoPortsNeverShareASlot) {
    DWORD_PTR a = Port(u"ATPPP"), b = Port(u"NMEA", 2);
    gModem.lpUSBDIFuncs = &usb_.funcs;
    // Concurrent opens on two ports.
    std::vector<DWORD_PTR> handles(8);
    std::vector<HANDLE> threads;
    // Odd numbers open port a and even ones port b, four handles each. Each thread writes only its
    // own element, and the joins come before the first read.
    for (int i = 0; i < 8; ++i)
        threads.push_back(Async([&, i] { handles[i] = ZEQ_Open(i % 2 ? a : b, GENERIC_WRITE, 0); }));
    for (HANDLE t : threads) ASSERT_TRUE(Joined(t));
    for (int i = 0; i < 8; ++i) {
        ASSERT_NE(handles[i], 0u);
        for (int j = 0; j < i; ++j) EXPECT_NE(handles[i], handles[j]);
        EXPECT_TRUE(ZeqHandleInTable(reinterpret_cast<OpenHandle *>(handles[i])));
    }
    // Port a holds only four handles here, so it is the shared limit that refuses the ninth open.
    EXPECT_EQ(ZEQ_Open(a, GENERIC_WRITE, 0), 0u);
    EXPECT_EQ(gOpenedPortCnt, 8u);
    ASSERT_TRUE(ZEQ_Close(handles[0]));
    // A closed handle is not valid any more.
    SetLastError(0);
    EXPECT_FALSE(ZEQ_Close(handles[0]));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The close gave its slot back, so a new open succeeds. It may return the same address as the
    // handle just closed.
    DWORD_PTR again = ZEQ_Open(a, GENERIC_WRITE, 0);
    EXPECT_NE(again, 0u);
    handles[0] = again;
    for (DWORD_PTR h : handles) EXPECT_TRUE(ZEQ_Close(h));
    EXPECT_EQ(gOpenedPortCnt, 0u);
}

TEST_F(PortsTest, ProcessExitTogglesDtrOnTheOnlyHandle) {
    DWORD_PTR p = Port(u"ATPPP", 3);
    DWORD_PTR h = ZEQ_Open(p, GENERIC_READ, 0);
    // Four little-endian DWORDs of a DEVICE_PSL_NOTIFY: the size 16, the flag 4 for an exiting
    // process, then a process and a thread value.
    const V notice = Bytes({16, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
    // Requests sent by the open are dropped, so only those caused by the notice are checked.
    usb_.setups.clear();
    ASSERT_TRUE(Ioctl(h, IOCTL_PSL_NOTIFY, notice, nullptr));
    std::vector<std::pair<int, int>> lines;
    // 0x21/0x22 is the CDC SET_CONTROL_LINE_STATE request. Its value is in byte 2, with DTR as bit
    // 0, and the interface is in byte 4.
    for (auto &s : usb_.setups)
        if (s[0] == 0x21 && s[1] == 0x22) lines.push_back({s[2], s[4]});
    // DTR goes down and then up again, both times on interface 3.
    EXPECT_EQ(lines, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}}));
    // The handle stays open.
    V m(4);
    EXPECT_TRUE(Ioctl(h, IOCTL_SERIAL_GET_WAIT_MASK, {}, &m));
    // With a second handle open nothing is sent.
    DWORD_PTR h2 = ZEQ_Open(p, GENERIC_READ, 0);
    usb_.setups.clear();
    ASSERT_TRUE(Ioctl(h, IOCTL_PSL_NOTIFY, notice, nullptr));
    EXPECT_TRUE(usb_.setups.empty());
    ZEQ_Close(h2);
    ZEQ_Close(h);
}

TEST_F(PortsTest, NmeaCloseAfterRemovalSkipsTheGpsStop) {
    DWORD_PTR p = Port(u"NMEA", 2);
    usb_.vendorAnswers[8] = Bytes({1, 0});
    DWORD_PTR h = ZEQ_Open(p, GENERIC_WRITE, 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(NmeaPortOpen, 1u);
    BYTE cmd[16] = {};
    DWORD n = 0;
    // This read also empties the buffer, so the length of 0 checked after the close means that no
    // stop command was queued.
    Mdd(p)->outBuffer.Read(cmd, 16, &n);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cmd), n), "$GPS_START");
    // The removal has closed the channel's events.
    CloseAndClear(&channels_[0]->m_hBulkOutPipeDataEvent);
    SetEvent(hDeviceCloseEvent);
    usb_.setups.clear();
    EXPECT_TRUE(ZEQ_Close(h));
    EXPECT_EQ(NmeaPortOpen, 0u);
    EXPECT_EQ(Mdd(p)->outBuffer.GetDataLength(), 0u);
    // Nothing went out as a control request either.
    EXPECT_TRUE(usb_.setups.empty());
}

// ---- QMI client device ----------------------------------------------------------------

TEST_F(PortsTest, ShareModeChoosesTheServiceFirstBitWins) {
    // A service of -1 means that the share mode selects none. With several bits set the highest
    // one that has a service decides: 0x00300000 skips 0x00200000, which has none, and gives 0x11,
    // while 0x00084000 gives 0x09 and not 0xF5.
    const std::pair<DWORD, int> cases[] = {
        {0x80000000, 0x00}, {0x40000000, 0x01}, {0x20000000, 0x02}, {0x10000000, 0x03}, {0x08000000, 0x04},
        {0x04000000, 0x05}, {0x02000000, 0x06}, {0x01000000, 0xE0}, {0x00800000, 0xE1}, {0x00400000, 0xE2},
        {0x00100000, 0x11}, {0x00080000, 0x09}, {0x00040000, 0xF1}, {0x00020000, 0x0C}, {0x00010000, 0xF4},
        {0x00008000, 0x0B}, {0x00004000, 0xF5}, {0x00300000, 0x11}, {0x00200000, -1},  {0x00000003, -1},
        {0xC0000000, 0x00}, {0x00084000, 0x09},
    };
    for (auto [share, service] : cases) EXPECT_EQ(QmiServiceFromShareMode(share), service) << std::hex << share;
}

TEST_F(PortsTest, QmiWriteFramesTheSduAndRoutesAnswers) {
    QmiDevice();
    // Handles a and b use service 2 and w uses service 1, which is what the unicast and broadcast
    // checks below need.
    DWORD_PTR a = QMI_Open(qmiPort_, GENERIC_READ | GENERIC_WRITE, 0x20000000);
    DWORD_PTR b = QMI_Open(qmiPort_, GENERIC_READ | GENERIC_WRITE, 0x20000000);
    DWORD_PTR w = QMI_Open(qmiPort_, GENERIC_READ | GENERIC_WRITE, 0x40000000);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_NE(w, 0u);
    V id(1);
    DWORD n = 0;
    ASSERT_TRUE(Ioctl(a, kIoctlQmiGetClientId, {}, &id, &n, false));
    EXPECT_EQ(n, 1u);
    const uint8_t ca = id[0];
    const V sdu = Bytes({0x00, 0x05, 0x00, 0x20, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00});
    // The result counts the frame and not only the caller's data: 10 bytes of SDU and 6 of header
    // give 16.
    ASSERT_EQ(QMI_Write(a, sdu.data(), 10), 16u);
    ASSERT_TRUE(WaitFor([&] { return !ClientFrames().empty(); }));
    // The QMUX length leaves out the first byte: a 16-byte frame carries 15, or 0x0F. The last two
    // header bytes are the service and this handle's client id.
    V expect = Bytes({0x01, 0x0F, 0x00, 0x00, 0x02, ca});
    expect.insert(expect.end(), sdu.begin(), sdu.end());
    EXPECT_EQ(ClientFrames().at(0), expect);
    // Lengths outside one SDU are refused.
    std::vector<BYTE> big(2043, 0);
    for (DWORD len : {0u, 5u, 2043u}) {
        SetLastError(0);
        EXPECT_EQ(QMI_Write(a, big.data(), len), DWORD(-1)) << len;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(QMI_Write(a, nullptr, 10), DWORD(-1));
    // The longest SDU accepted: 2042 bytes and the 6-byte header make 2048.
    EXPECT_EQ(QMI_Write(a, big.data(), 2042), 2048u);
    // Unicast to a, broadcast to a and b, nothing to the WDS handle.
    ASSERT_TRUE(Ioctl(w, IOCTL_SERIAL_SET_WAIT_MASK, U32(EV_RXCHAR), nullptr, nullptr, false));
    const V uni = FromModule(2, ca, Bytes({0x02, 0x05, 0x00, 0x20, 0x00, 0x00, 0x00}));
    const V bc = FromModule(2, 0xFF, Bytes({0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
    DispatchQMIMsg(uni.data(), DWORD(uni.size()));
    DispatchQMIMsg(bc.data(), DWORD(bc.size()));
    BYTE buf[64];
    // A reader gets the SDUs without their QMUX headers. Both messages for a come back joined in
    // one read, 7 + 7 = 14 bytes, in the order they arrived.
    V both(uni.begin() + 6, uni.end());
    both.insert(both.end(), bc.begin() + 6, bc.end());
    DWORD got = QMI_Read(a, buf, sizeof(buf));
    EXPECT_EQ(V(buf, buf + got), both);
    got = QMI_Read(b, buf, sizeof(buf));
    EXPECT_EQ(V(buf, buf + got), V(bc.begin() + 6, bc.end()));
    // Zero bytes and no error: neither message was for service 1.
    EXPECT_EQ(QMI_Read(w, buf, sizeof(buf)), 0u);
    // EV_RXCHAR woke every handle that waits for it, the WDS one too.
    V ev(4);
    ASSERT_TRUE(Ioctl(w, IOCTL_SERIAL_WAIT_ON_MASK, {}, &ev, nullptr, false));
    EXPECT_EQ(Le32(ev.data()), DWORD(EV_RXCHAR));
    EXPECT_TRUE(QMI_Close(a));
    EXPECT_TRUE(QMI_Close(b));
    EXPECT_TRUE(QMI_Close(w));
}

TEST_F(PortsTest, ClientIdRetriesStopAtTheModulesFinalErrors) {
    QmiDevice();
    struct Case {
        std::vector<uint16_t> errors;
        bool opens;
        int requests;
    };
    // Error 3 is retried, so two of them take three requests. 0x1F and 0x05 end the open at the
    // first answer. Six errors in a row use up the attempts, so no seventh request is sent.
    const Case cases[] = {
        {{0x03, 0x03}, true, 3},
        {{0x1F}, false, 1},
        {{0x05}, false, 1},
        {{3, 3, 3, 3, 3, 3}, false, 6},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard lk(usb_.m);
            clientIdErrors_ = c.errors;
        }
        clientIdRequests_ = 0;
        DWORD_PTR h = QMI_Open(qmiPort_, GENERIC_READ, 0x20000000);
        EXPECT_EQ(h != 0, c.opens);
        EXPECT_EQ(clientIdRequests_, c.requests);
        // A handle left open would keep a slot and a client id for the rounds that follow.
        if (h) QMI_Close(h);
    }
    // A service the module does not announce.
    EXPECT_EQ(QMI_Open(qmiPort_, GENERIC_READ, 0x08000000), 0u);
}

TEST_F(PortsTest, CloseDuringWaitOnMaskReturnsAndAFailedReleaseStillFreesTheHandle) {
    QmiDevice();
    DWORD_PTR h = QMI_Open(qmiPort_, GENERIC_READ, 0x20000000);
    DWORD_PTR other = QMI_Open(qmiPort_, GENERIC_READ, 0x20000000);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, U32(EV_RXCHAR), nullptr, nullptr, false));
    std::atomic<int> waited{-1};
    HANDLE waiter = Async([&] {
        V ev(4);
        waited = Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, {}, &ev, nullptr, false);
    });
    ASSERT_TRUE(WaitFor([&] { return Busy(h) == 1; }));
    Sleep(20);
    // Set after both opens, so only the release sent by the close is refused.
    failRelease_ = true;
    HANDLE closer = Async([&] { EXPECT_TRUE(QMI_Close(h)); });
    // The 10 s limit turns a close and a wait that block each other into a failure instead of a
    // hang.
    ASSERT_TRUE(Joined(closer, 10000)) << "close blocked";
    ASSERT_TRUE(Joined(waiter, 10000));
    // The wait may end with either result here. What counts is that it returned.
    EXPECT_NE(waited, -1);
    // The handle is gone: only `other` is open and counted.
    EXPECT_EQ(Mdd(qmiPort_)->dwOpenCount, 1u);
    EXPECT_EQ(gOpenedPortCnt, 1u);
    SetLastError(0);
    BYTE b[4];
    // The stale handle is refused by the validity check, although it was valid a moment ago.
    EXPECT_EQ(QMI_Read(h, b, 4), DWORD(-1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    failRelease_ = false;
    EXPECT_TRUE(QMI_Close(other));
}

TEST_F(PortsTest, HostSleepRefusesWritesUntilD0ClearsIt) {
    QmiDevice();
    DWORD_PTR h = QMI_Open(qmiPort_, 0, 0x20000000);  // the power manager's handle only
    ASSERT_NE(h, 0u);
    V d(4);
    // The wanted state travels in the output buffer, and 3 asks for D3.
    d[0] = 3;
    ASSERT_TRUE(Ioctl(h, IOCTL_POWER_SET, {}, &d, nullptr, false));
    EXPECT_EQ(g_IsTerminalSuspended, 1u);
    const V sdu = Bytes({0x00, 0x05, 0x00, 0x20, 0x00, 0x00, 0x00});
    SetLastError(0);
    EXPECT_EQ(QMI_Write(h, sdu.data(), DWORD(sdu.size())), DWORD(-1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_WRITE_FAULT));
    // Back to D0 with only this handle open.
    d[0] = 0;
    ASSERT_TRUE(Ioctl(h, IOCTL_POWER_SET, {}, &d, nullptr, false));
    EXPECT_EQ(g_IsTerminalSuspended, 0u);
    // 7 bytes of SDU and the 6-byte header make 13, so writing works again.
    EXPECT_EQ(QMI_Write(h, sdu.data(), DWORD(sdu.size())), 13u);
    d[0] = 3;
    ASSERT_TRUE(Ioctl(h, IOCTL_POWER_SET, {}, &d, nullptr, false));
    EXPECT_EQ(g_IsTerminalSuspended, 1u);
    // The capabilities request resets the state to D0 while host sleep stays on.
    V caps(48);
    DWORD n = 0;
    ASSERT_TRUE(Ioctl(h, IOCTL_POWER_CAPABILITIES, {}, &caps, &n, false));
    EXPECT_EQ(caps[0], 0x0D);
    EXPECT_EQ(caps[1], 0x0C);
    EXPECT_EQ(gDevicePwrState, 0u);
    // The recorded state is already D0 here while the host still counts as asleep. The request
    // must therefore clear host sleep even though the state does not change, or writes would stay
    // refused.
    d[0] = 0;
    ASSERT_TRUE(Ioctl(h, IOCTL_POWER_SET, {}, &d, nullptr, false));
    EXPECT_EQ(g_IsTerminalSuspended, 0u);
    EXPECT_EQ(QMI_Write(h, sdu.data(), DWORD(sdu.size())), 13u);
    QMI_Close(h);
}

TEST_F(PortsTest, PowerCapabilitiesOfBothDevicesFillThePlatformsRecord) {
    QmiDevice();
    DWORD_PTR qmi = QMI_Open(qmiPort_, 0, 0x20000000);
    DWORD_PTR zeq = ZEQ_Open(Port(u"ATPPP"), 0, 0x20000000);
    ASSERT_NE(qmi, 0u);
    ASSERT_NE(zeq, 0u);
    for (bool isZeq : {false, true}) {
        SCOPED_TRACE(isZeq ? "ZEQn:" : "QMI1:");
        // The fill pattern reveals any byte the driver leaves unwritten, the padding included.
        V out(48, 0xA5);
        DWORD n = 0;
        ASSERT_TRUE(Ioctl(isZeq ? zeq : qmi, IOCTL_POWER_CAPABILITIES, {}, &out, &n, isZeq));
        EXPECT_EQ(n, 48u);
        POWER_CAPABILITIES caps;
        // Copied into a real structure because the byte buffer is not guaranteed to be aligned for
        // one.
        std::memcpy(&caps, out.data(), sizeof(caps));
        EXPECT_EQ(caps.DeviceDx, 0x0D);  // D0, D2, D3
        EXPECT_EQ(caps.WakeFromDx, 0x0C);  // D2, D3
        EXPECT_EQ(caps.InrushDx, 0);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(caps.Power[i], 0xFFFFFFFFu) << i;
            EXPECT_EQ(caps.Latency[i], 0xFFFFFFFFu) << i;
        }
        EXPECT_EQ(caps.Flags, 0u);
        // The same by hand: three state masks and a pad byte, Power[] from
        // byte 4, Latency[] from byte 24, Flags at byte 44.
        V golden(48, 0xFF);
        golden[0] = 0x0D;
        golden[1] = 0x0C;
        golden[2] = golden[3] = 0;
        for (int i = 44; i < 48; ++i) golden[i] = 0;
        // Comparing all bytes also checks the pad byte and the layout, which the field checks
        // above cannot see.
        EXPECT_EQ(out, golden);
    }
    ZEQ_Close(zeq);
    QMI_Close(qmi);
}

TEST_F(PortsTest, PowerSetTable) {
    QmiDevice();
    DWORD_PTR h = QMI_Open(qmiPort_, 0, 0x20000000);
    // This second handle stays open through the table, so the return to D0 is also tested with a
    // client besides the power manager.
    DWORD_PTR user = QMI_Open(qmiPort_, GENERIC_READ, 0x20000000);
    struct Case {
        BYTE want;
        BOOL result;
        DWORD state;
        DWORD hostSleep;
    };
    // The rows run in order and each starts from the state the row before left. A refused request
    // must leave both the state and host sleep as they were.
    const Case cases[] = {
        {0, TRUE, 0, 0},   // already D0
        {1, FALSE, 0, 0},  // unhandled, state unchanged
        {2, TRUE, 2, 0},   // D2 without SavePowerInD2
        {3, TRUE, 3, 1},   // D3: host sleep
        {0, TRUE, 0, 0},   // D0 with another handle: host sleep off
        {4, FALSE, 0, 0},  // unhandled
        {7, FALSE, 0, 0},  // not a device state
    };
    for (const Case &c : cases) {
        V d(4);
        d[0] = c.want;
        DWORD n = 0;
        EXPECT_EQ(Ioctl(h, IOCTL_POWER_SET, {}, &d, &n, false), c.result) << int(c.want);
        // Four bytes are reported even for a refused request.
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(gDevicePwrState, c.state) << int(c.want);
        EXPECT_EQ(g_IsTerminalSuspended, c.hostSleep) << int(c.want);
    }
    // One byte less than a device state needs.
    V shortOut(3);
    EXPECT_FALSE(Ioctl(h, IOCTL_POWER_SET, {}, &shortOut, nullptr, false));
    V get(4);
    EXPECT_TRUE(Ioctl(h, IOCTL_POWER_GET, {}, &get, nullptr, false));
    EXPECT_EQ(Le32(get.data()), 0u);
    // An unknown control code succeeds without doing anything.
    EXPECT_TRUE(Ioctl(h, 0x12345678, {}, nullptr, nullptr, false));
    QMI_Close(user);
    QMI_Close(h);
}

TEST_F(PortsTest, D2FilteringWithTheQmiChannelOffIsSkipped) {
    DWORD_PTR p = Port(u"ATPPP");
    DWORD_PTR h = ZEQ_Open(p, GENERIC_READ, 0);
    gQmiFilteringSupport = 1;
    gQmiFilterCnt = 1;
    gQmiFilter[0] = 0x092E;
    // The channel is off; its control-service pointer is stale.
    gModem.bQmiChannelEnabled = 0;
    // The pointer is not null, so a null check would not stop its use, and following it would
    // crash. The driver has to look at bQmiChannelEnabled instead.
    gModem.qmi.pCtlService = reinterpret_cast<CtlService *>(UINT_PTR(16));
    V d(4);
    d[0] = 2;
    // The D2 request itself succeeds; only the message to the module is left out.
    EXPECT_TRUE(Ioctl(h, IOCTL_POWER_SET, {}, &d));
    EXPECT_EQ(gDevicePwrState, 2u);
    EXPECT_EQ(log_->Count(u"QMI power-save request skipped"), 1u);
    // Cleared before the close and the teardown, so neither meets the invalid pointer.
    gModem.qmi.pCtlService = nullptr;
    ZEQ_Close(h);
}

TEST_F(PortsTest, QmiDeinitClearsTheChannelsPointer) {
    QmiDevice();
    DWORD_PTR h = QMI_Open(qmiPort_, GENERIC_READ, 0x20000000);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(gModem.qmi.pMdd, reinterpret_cast<void *>(qmiPort_));
    // No one answers control requests from here on, as after a removal. The handle is left open on
    // purpose, so the deinit has to deal with it.
    StopResponder();
    failRelease_ = true;
    SetEvent(hDeviceCloseEvent);
    EXPECT_TRUE(QMI_Deinit(qmiPort_));
    // Otherwise TearDown would deinitialise the device a second time.
    qmiPort_ = 0;
    EXPECT_EQ(gModem.qmi.pMdd, nullptr);
    // A message for the device's clients goes nowhere.
    const V ind = FromModule(2, 0xFF, Bytes({0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
    // There is no result to check: the call must return without touching the device that was just
    // freed.
    DeliverToQmiClients(2, 0xFF, true, ind.data() + 6, DWORD(ind.size() - 6));
}

}  // namespace
}  // namespace wanbridge_test

namespace wanbridge_test {
namespace {

TEST_F(PortsTest, OpenDuringStartUpLinksTheHandleOnlyWhenItIsComplete) {
    QmiDevice();
    CreateDirectoryW(u"\\Windows", nullptr);
    CreateDirectoryW(u"\\Windows\\StartUp", nullptr);
    HANDLE f = CreateFileW(u"\\Windows\\StartUp\\Welcome.lnk", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    // The open is expected to last until the tick count reaches 60 s, so the test must begin
    // before that. Starting below 50 s leaves at least 10 s of waiting to observe.
    ASSERT_LT(GetTickCount(), 50000u);
    std::atomic<DWORD_PTR> h{0};
    HANDLE opener = Async([&] { h = QMI_Open(qmiPort_, GENERIC_READ, 0x20000000); });
    ASSERT_TRUE(WaitFor([&] { return log_->Count(u"waiting for system readiness") > 0; }));
    // Sleeping: not yet linked, so nothing is delivered to it or freed under it.
    EXPECT_EQ(Mdd(qmiPort_)->dwOpenCount, 0u);
    const V bc = FromModule(2, 0xFF, Bytes({0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
    // A broadcast for service 2 would reach the opening handle if it were already linked.
    DispatchQMIMsg(bc.data(), DWORD(bc.size()));
    ASSERT_TRUE(Joined(opener, 120000));
    EXPECT_GE(GetTickCount(), 60000u);
    ASSERT_NE(h.load(), 0u);
    EXPECT_EQ(Mdd(qmiPort_)->dwOpenCount, 1u);
    // The broadcast found no half-built handle whose buffer could not take it.
    EXPECT_EQ(log_->Count(u"Failed to write msg"), 0u);
    QMI_Close(h);
}

// Opens, waits, mask changes, reads and closes from several threads while
// bytes arrive (run under ThreadSanitizer in CI).
TEST_F(PortsTest, StressOpenWaitCloseAndSetMask) {
    DWORD_PTR a = Port(u"ATPPP"), b = Port(u"NMEA", 2);
    gModem.lpUSBDIFuncs = &usb_.funcs;
    std::atomic<bool> stop{false};
    std::vector<HANDLE> threads;
    for (int t = 0; t < 4; ++t)
        threads.push_back(Async([&, t] {
            for (int i = 0; i < 40; ++i) {
                // Two threads work on each port with one handle at a time. That makes at most four
                // open handles, below the limit of eight.
                DWORD_PTR h = ZEQ_Open(t % 2 ? a : b, GENERIC_WRITE, 0);
                if (!h) continue;
                Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, U32(EV_RXCHAR), nullptr);
                // The waiter gets its own copy of the handle value.
                DWORD_PTR hh = h;
                HANDLE waiter = Async([&, hh] {
                    V ev(4);
                    Ioctl(hh, IOCTL_SERIAL_WAIT_ON_MASK, {}, &ev);
                });
                // The waiter is inside the handle before it is closed (a
                // closed handle's address may be handed out again).
                WaitFor([&] { return Busy(h) == 1; });
                // The new mask wakes the waiter if no event has done so yet. The read and the
                // close then run while it may still be leaving the handle.
                Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, U32(EV_RXCHAR | EV_DSR), nullptr);
                BYTE buf[16];
                ZEQ_Read(h, buf, sizeof(buf));
                EXPECT_TRUE(ZEQ_Close(h));
                EXPECT_TRUE(Joined(waiter, 10000));
            }
        }));
    // Port a receives bytes and port b line changes, so both sources of events race with the opens
    // and closes.
    HANDLE feeder = Async([&] {
        const BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        while (!stop) {
            VspAddToReadQueue(Mdd(a), data, 8);
            UpdatePortLineState(Mdd(b), TRUE, TRUE, FALSE, 2);
            UpdatePortLineState(Mdd(b), FALSE, TRUE, FALSE, 2);
            Sleep(1);
        }
    });
    for (HANDLE t : threads) EXPECT_TRUE(Joined(t, 600000));
    // The feeder is stopped only after the workers have finished, so bytes arrive during all of
    // their rounds.
    stop = true;
    EXPECT_TRUE(Joined(feeder));
    EXPECT_EQ(gOpenedPortCnt, 0u);
}

}  // namespace
}  // namespace wanbridge_test

namespace wanbridge_test {
namespace {

// A thread held at a point of a handle call (gPortTestHook): the first time
// the handle reaches the point, `reached` is set and the thread waits for
// `go` (at most 30 s).
struct HookHold {
    // The members are static because the hook is a lambda without captures and can reach nothing
    // else. For the same reason only one HookHold may exist at a time.
    static inline std::atomic<OpenHandle *> target{nullptr};
    static inline std::atomic<int> point{0};
    static inline std::atomic<bool> used{false};
    static inline HANDLE reached = nullptr, go = nullptr;

    HookHold(DWORD_PTR handle, PortHookPoint at) {
        reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        used = false;
        point = int(at);
        target = reinterpret_cast<OpenHandle *>(handle);
        // Installed last, when the events, the point and the target are all in place for a thread
        // that arrives at once.
        gPortTestHook = [](PortHookPoint p, OpenHandle *h) {
            // `used` is set only by a call that matches both the point and the handle. Later
            // passes, such as the closing thread or a second turn of the wait loop, go straight
            // through.
            if (int(p) != point || h != target || used.exchange(true)) return;
            SetEvent(reached);
            WaitForSingleObject(go, 30000);
        };
    }
    // The hook goes first so that no new thread stops here. A thread already held must have been
    // released with Go before, because its event is closed below.
    ~HookHold() {
        gPortTestHook = nullptr;
        target = nullptr;
        CloseHandle(reached);
        CloseHandle(go);
    }
    bool Reached() const { return WaitForSingleObject(reached, 10000) == WAIT_OBJECT_0; }
    void Go() const { SetEvent(go); }
};

// A call that passed the validity check is counted before anything else can
// happen: a close started then waits for it, on both devices.
TEST_F(PortsTest, CloseWaitsForACallThatPassedTheValidityCheck) {
    QmiDevice();
    DWORD_PTR zeq = ZEQ_Open(Port(u"ATPPP"), GENERIC_WRITE, 0);
    DWORD_PTR qmi = QMI_Open(qmiPort_, GENERIC_READ | GENERIC_WRITE, 0x20000000);
    ASSERT_NE(zeq, 0u);
    ASSERT_NE(qmi, 0u);
    const V sdu = Bytes({0x00, 0x05, 0x00, 0x20, 0x00, 0x00, 0x00});
    struct Case {
        DWORD_PTR handle;
        DWORD (*write)(DWORD_PTR, LPCVOID, DWORD);
        BOOL (*close)(DWORD_PTR);
        DWORD written;
    };
    // The serial port reports the 7 bytes it was given. The QMI device adds its 6-byte header and
    // reports 13.
    const Case cases[] = {{zeq, ZEQ_Write, ZEQ_Close, 7}, {qmi, QMI_Write, QMI_Close, 13}};
    for (const Case &c : cases) {
        HookHold hold(c.handle, PortHookPoint::HandleEntered);
        std::atomic<DWORD> written{0};
        std::atomic<int> closed{-1};
        HANDLE writer = Async([&] { written = c.write(c.handle, sdu.data(), DWORD(sdu.size())); });
        ASSERT_TRUE(hold.Reached());
        HANDLE closer = Async([&] { closed = c.close(c.handle); });
        // A timeout is the expected result. The writer is held for up to 30 s, so the close cannot
        // finish within these 2 s unless it ignores the call.
        EXPECT_EQ(WaitForSingleObject(closer, 2000), DWORD(WAIT_TIMEOUT)) << "the close did not wait for the call";
        hold.Go();
        ASSERT_TRUE(Joined(writer));
        ASSERT_TRUE(Joined(closer));
        // The call completes normally even though the close began while it was held.
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(closed, TRUE);
    }
    EXPECT_EQ(gOpenedPortCnt, 0u);
}

// A SET_WAIT_MASK that lands between the start of a wait and the reset of the
// comm event at its loop top still ends the wait.
TEST_F(PortsTest, SetWaitMaskBeforeTheWaitResetsItsEventStillEndsTheWait) {
    DWORD_PTR h = ZEQ_Open(Port(u"ATPPP"), GENERIC_READ, 0);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, U32(EV_RXCHAR), nullptr));
    std::atomic<int> result{-1};
    std::atomic<DWORD> events{99};
    HANDLE waiter;
    {
        HookHold hold(h, PortHookPoint::WaitLoopTop);
        waiter = Async([&] {
            V ev(4);
            result = Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, {}, &ev);
            events = Le32(ev.data());
        });
        ASSERT_TRUE(hold.Reached());
        // The waiter stands just before the reset of its event. The signal of this mask change is
        // wiped by that reset, so the wait has to notice the change in another way.
        ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, U32(EV_RXCHAR | EV_DSR), nullptr));
        hold.Go();
        // Joined is not used because it would close the thread handle, which is still needed after
        // the block.
        const bool ended = WaitForSingleObject(waiter, 5000) == WAIT_OBJECT_0;
        EXPECT_TRUE(ended) << "the mask change was lost: the wait goes on";
        if (!ended) ZEQ_Close(h);  // ends it
    }
    ASSERT_TRUE(Joined(waiter));
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(events, 0u);
    // If the wait did not end by itself, the handle was closed above, so the table is asked before
    // closing it.
    if (ZeqHandleInTable(reinterpret_cast<OpenHandle *>(h))) ZEQ_Close(h);
}

}  // namespace
}  // namespace wanbridge_test

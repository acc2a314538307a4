/*
 * Puts a spy and a fake network miniport around the driver's data threads, so tests can inject USB
 * failures and see which frames move. The driver gets a copy of the host stack's function table in
 * which some entries first count or fail a call and then forward it. Frames queued on the adapter
 * are taken, built and completed through the NDIS callbacks, and received ones are recorded. Setup
 * must install the spy before the module state takes its table, and teardown removes the driver
 * before freeing anything its threads use.
 */
#include "data_fixture.h"

#include <cstring>

#include "kit/device_ids.h"
#include "kit/sim/app_mode.h"
#include "serial_port.h"

namespace wanbridge_test {

using namespace wanbridge;

// The table's functions have no context argument, so the spy functions find their instance here.
// It must stay set while driver threads can still call them.
UsbSpy *UsbSpy::Current;

namespace {

BOOL SpyResetPipe(USB_PIPE p) {
    {
        // The lock covers just the count, so a test calling Resets is not held up while the real
        // reset runs.
        std::lock_guard lk(UsbSpy::Current->m);
        ++UsbSpy::Current->resets[p];
    }
    return UsbSpy::Current->real->lpResetPipe(p);
}
BOOL SpyIsTransferComplete(USB_TRANSFER t) {
    UsbSpy *s = UsbSpy::Current;
    // With a count of 1, the next query answers FALSE without asking the stack, and the one after
    // it gets the real answer.
    if (s->incompleteAnswers.load() > 0) {
        --s->incompleteAnswers;
        return FALSE;
    }
    return s->real->lpIsTransferComplete(t);
}
USB_TRANSFER SpyIssueBulk(USB_PIPE p, LPTRANSFER_NOTIFY_ROUTINE fn, LPVOID param, DWORD flags, DWORD size,
                          LPVOID buffer, ULONG phys) {
    UsbSpy *s = UsbSpy::Current;
    // A failed issue never reaches the stack, so there is no transfer and the completion routine
    // is not called for it.
    if (s->failIssues.load() > 0) {
        --s->failIssues;
        return nullptr;
    }
    return s->real->lpIssueBulkTransfer(p, fn, param, flags, size, buffer, phys);
}
USB_TRANSFER SpyIssueInterrupt(USB_PIPE p, LPTRANSFER_NOTIFY_ROUTINE fn, LPVOID param, DWORD flags, DWORD size,
                               LPVOID buffer, ULONG phys) {
    UsbSpy *s = UsbSpy::Current;
    // A positive count runs down: 3 fails three issues, then forwards. A negative one is not
    // decremented, so it fails every issue until the test changes it.
    if (s->failInterruptIssues.load() != 0) {
        if (s->failInterruptIssues.load() > 0) --s->failInterruptIssues;
        ++s->failedInterruptIssues;
        return nullptr;
    }
    return s->real->lpIssueInterruptTransfer(p, fn, param, flags, size, buffer, phys);
}
BOOL SpyAbortPipe(USB_PIPE p, DWORD flags) {
    ++UsbSpy::Current->abortPipeCalls;
    return UsbSpy::Current->real->lpAbortPipeTransfers(p, flags);
}
BOOL SpySuspend(USB_HANDLE h, UCHAR i) {
    ++UsbSpy::Current->suspendCalls;
    return UsbSpy::Current->real->lpSuspendDevice(h, i);
}
BOOL SpyResume(USB_HANDLE h, UCHAR i) {
    ++UsbSpy::Current->resumeCalls;
    return UsbSpy::Current->real->lpResumeDevice(h, i);
}

// The test miniport.
HANDLE NdisQueueEvent(void *a) { return static_cast<TestAdapter *>(a)->queueEvent; }
void *NdisTake(void *a) {
    auto *t = static_cast<TestAdapter *>(a);
    std::lock_guard lk(t->m);
    if (t->queue.empty()) return nullptr;
    // The packet is a heap object that the driver holds from here until NdisComplete, which frees
    // it.
    auto *p = new Bytes(std::move(t->queue.front()));
    t->queue.pop_front();
    // The event is manual-reset, so it has to be cleared when the last frame leaves. Doing it
    // under the lock that Queue holds keeps it from wiping out the signal of a frame just added.
    if (t->queue.empty()) ResetEvent(t->queueEvent);
    return p;
}
BOOL NdisBuild(void *, void *packet, BYTE *frame, DWORD *length) {
    auto *p = static_cast<Bytes *>(packet);
    // On entry the length is the room in the frame buffer, on success the bytes written. A packet
    // that does not fit leaves both untouched.
    if (p->size() > *length) return FALSE;
    if (!p->empty()) std::memcpy(frame, p->data(), p->size());
    *length = DWORD(p->size());
    return TRUE;
}
void NdisComplete(void *a, void *packet, BOOL ok) {
    auto *t = static_cast<TestAdapter *>(a);
    std::unique_ptr<Bytes> p(static_cast<Bytes *>(packet));
    std::lock_guard lk(t->m);
    t->completed.push_back({*p, ok});
}
void NdisIndicate(void *a, const BYTE *frame, DWORD length) {
    auto *t = static_cast<TestAdapter *>(a);
    std::lock_guard lk(t->m);
    t->indicated.emplace_back(frame, frame + length);
}

}  // namespace

// The entries are matched by position, so their order must follow the members of NdisDataPath.
const NdisDataPath kTestNdis = {NdisQueueEvent, NdisTake, NdisBuild, NdisComplete, NdisIndicate};

void UsbSpy::Install(LPCUSB_FUNCS stack) {
    real = stack;
    // Copying the whole table first lets entries that are not replaced go straight to the stack.
    funcs = *stack;
    funcs.lpResetPipe = SpyResetPipe;
    funcs.lpIsTransferComplete = SpyIsTransferComplete;
    funcs.lpIssueBulkTransfer = SpyIssueBulk;
    funcs.lpIssueInterruptTransfer = SpyIssueInterrupt;
    funcs.lpAbortPipeTransfers = SpyAbortPipe;
    // A null entry tells the driver that the stack offers no suspend. withPower is read only here,
    // so changing it later takes another Install.
    funcs.lpSuspendDevice = withPower && stack->lpSuspendDevice ? SpySuspend : nullptr;
    funcs.lpResumeDevice = withPower && stack->lpResumeDevice ? SpyResume : nullptr;
    Current = this;
}

TestAdapter::TestAdapter() { queueEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
TestAdapter::~TestAdapter() { CloseHandle(queueEvent); }
void TestAdapter::Queue(Bytes frame) {
    std::lock_guard lk(m);
    queue.push_back(std::move(frame));
    SetEvent(queueEvent);
}

void DataTest::SetUp() {
    DeviceTest::SetUp();
    log_ = std::make_unique<ce::system::DebugCapture>();
    st_ = rig::LoadTestClient(&client_);
    ASSERT_NE(st_, nullptr);
    net_ = std::make_shared<kit::sim::NetworkFunction>();
    pers_ = std::make_shared<kit::sim::AppModePersonality>();
    pers_->SetFunction(8, net_);
    dev_ = rig::PlugAppModule(st_, pers_);
    ASSERT_NE(dev_, nullptr);

    // The module-wide state as the attach leaves it.
    spy_.Install(st_->funcs);
    // The driver is given the spy's table, not the stack's, which is what routes its USB calls
    // through the spy.
    rig::PrepareModuleState(st_->device, &spy_.funcs);
    gModem.dwNumOfInterfaces = 4;
    InitializeCriticalSection(&csOpenClose);
    gSuspendNotified = 0;
    gInterfaceSwitch = 1;
    gSavePowerInD2 = 1;
    gDefaultTransferSize = 0;
    gDriverHandleARP = 0;
    gUseNdisConfiguration = 1;
    gDevicePwrState = 0;
    MarkPowerAttached(true);
    adapter_ = std::make_unique<TestAdapter>();
    SetNdisDataPath(&kTestNdis);
    {
        // Forwarding starts last, so no notification reaches the driver's handler before the
        // module state and adapter exist.
        std::lock_guard lk(st_->m);
        st_->forwardPower = USBDeviceNotifications;
        st_->forwardParam = &gModem;
    }
}

void DataTest::PowerOn(DWORD idleMs) {
    EnterCriticalSection(&csPower);
    gdwIdleTimeout = idleMs;
    LeaveCriticalSection(&csPower);
}

ModemChannel *DataTest::AddChannel(uint8_t n, const char16_t *function) {
    // Tracked memory counts in gMemoryCounter, and the fixture never frees the channel itself: the
    // removal has to, or the check in TearDown fails.
    auto *c = static_cast<ModemChannel *>(ZEQCreateMemory(sizeof(ModemChannel)));
    std::memset(static_cast<void *>(c), 0, sizeof(*c));
    c->pModem = &gModem;
    c->dwInterfaceNumber = n;
    wcscpy(c->Function, function);
    c->pInterruptEndpoint = rig::FindEndpoint(st_, n, USB_ENDPOINT_TYPE_INTERRUPT, true);
    c->pBulkInEndpoint = rig::FindEndpoint(st_, n, USB_ENDPOINT_TYPE_BULK, true);
    c->pBulkOutEndpoint = rig::FindEndpoint(st_, n, USB_ENDPOINT_TYPE_BULK, false);
    // An endpoint the interface lacks leaves its pipe handle zero from the memset.
    if (c->pBulkInEndpoint) c->hBulkInPipe = OpenBulkInPipe(&c->pBulkInEndpoint->Descriptor);
    if (c->pBulkOutEndpoint) c->hBulkOutPipe = OpenBulkOutPipe(&c->pBulkOutEndpoint->Descriptor);
    if (c->pInterruptEndpoint) c->hInterruptPipe = OpenInterruptPipe(&c->pInterruptEndpoint->Descriptor);
    c->m_hBulkInPipeDataEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    c->m_hBulkOutPipeDataEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    c->hInterruptPipeDataEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    c->hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Appends at the tail. The first channel gets a null Blink and becomes both first and last; a
    // second one links back to it.
    c->Blink = gModem.pLastChannel;
    if (gModem.pLastChannel)
        gModem.pLastChannel->Flink = c;
    else
        gModem.pFirstChannel = c;
    gModem.pLastChannel = c;
    return c;
}

void DataTest::StartIn(ModemChannel *c) {
    SetEvent(hDriverActiveEvent);
    c->hBulkInThread = CreateThread(nullptr, 0, BulkInThread, c, 0, nullptr);
}

void DataTest::StartOut(ModemChannel *c, bool miniport) {
    SetEvent(hDriverActiveEvent);
    c->hBulkOutThread = CreateThread(nullptr, 0, miniport ? BulkOutMiniportThread : BulkOutThread, c, 0, nullptr);
}

void DataTest::StartInterrupt(ModemChannel *c) {
    SetEvent(hDriverActiveEvent);
    c->hInterruptThread = CreateThread(nullptr, 0, InterruptThread, c, 0, nullptr);
}

void DataTest::StartActivity() {
    SetEvent(hDriverActiveEvent);
    hActivityThread = CreateThread(nullptr, 0, ActivityThread, &gModem, 0, nullptr);
}

void DataTest::Remove() {
    // A test may remove the driver in its body, and TearDown calls this again; the stop sequence
    // must run only once.
    if (removed_) return;
    removed_ = true;
    USBDeviceNotifications(&gModem, USB_CLOSE_DEVICE, nullptr, nullptr, nullptr, nullptr);
}

bool DataTest::WaitFor(const std::function<bool()> &pred, DWORD ms) {
    const DWORD start = GetTickCount();
    while (!pred()) {
        // Unsigned subtraction survives a tick count wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
        if (GetTickCount() - start > ms) return false;
        Sleep(5);
    }
    return true;
}

void DataTest::TearDown() {
    // TearDown also runs when an assertion ended SetUp early, so the client and its state may be
    // null.
    if (st_) {
        std::lock_guard lk(st_->m);
        st_->forwardPower = nullptr;
    }
    if (client_) Remove();
    gDataPathTestHook = nullptr;
    if (HasFailure()) {
        std::u16string all = log_->All();
        std::string text(all.begin(), all.end());
        // Prints only the end of a long log: of 25000 characters, the last 20000.
        std::fprintf(stderr, "%s\n", text.substr(text.size() > 20000 ? text.size() - 20000 : 0).c_str());
    }
    ce::usb::UnplugAll();
    kit::sim::Quiesce();
    // The driver must let go of the callbacks before the adapter they work on is destroyed.
    SetNdisDataPath(nullptr);
    adapter_.reset();
    if (client_) {
        CloseAndClear(&hDriverActiveEvent);
        DeleteLibraryLocks();
        DeleteCriticalSection(&csDump);
        EXPECT_EQ(gMemoryCounter, 0u) << "tracked bytes left";
        FreeLibrary(client_);
    }
    UsbSpy::Current = nullptr;
    log_.reset();
    DeviceTest::TearDown();
}

}  // namespace wanbridge_test

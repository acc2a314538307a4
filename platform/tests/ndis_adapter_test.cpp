// The NDIS layer: registration, configuration, sends, receives with
// TransferData, status indications, OIDs, the adapter list and notifications.
#include <gtest/gtest.h>

#include <cstring>

#include "ce/device_control.h"
#include "ce/iphlp.h"
#include "ce/msgqueue.h"
#include "ndis_test_miniport.h"

namespace loopmini {
namespace {

using ce::ndis::PacketChain;
using ce::ndis::ProtocolHarness;

// Byte i of the frame holds i * 7 + 1 modulo 256, so the first 14 bytes stand for the Ethernet
// header and the payload begins with byte 14, which is 99. Because 7 is odd, no value repeats
// within 256 bytes, and a copy from a wrong offset shows up as a mismatch.
std::vector<uint8_t> Frame(size_t payload) {
    std::vector<uint8_t> f(14 + payload);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + 1);
    return f;
}

// The cuts are piece lengths, not positions, and whatever is left becomes one more piece. Cutting
// 114 bytes at {6, 8, 0, 50} gives pieces of 6, 8, 0, 50 and 50 bytes. The lengths must not add up
// to more than the frame, since the iterators are not checked.
std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t> &f, std::vector<size_t> cuts) {
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    for (size_t c : cuts) {
        out.emplace_back(f.begin() + at, f.begin() + at + c);
        at += c;
    }
    out.emplace_back(f.begin() + at, f.end());
    return out;
}

// Follows one adapter through its whole life: the miniport records its entry points in
// Ctl().calls, and the layer's own record is read through FindAdapter. The second registration at
// the end shows whether the driver itself was let go.
TEST_F(NdisTest, RegistrationRunsDriverEntryThenInitializeAndDeregistrationHalts) {
    SetString(u"Comm\\Loop1\\Parms", u"MACAddress", u"02A0C6112233");
    SetString(u"Comm\\Loop1\\Parms", u"Number", u"4711");
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"DriverEntry", "Initialize"}));
    {
        // The block keeps the lock short. Calls() takes the same mutex, which is not recursive, so
        // it must not be called in here.
        std::lock_guard lk(Ctl().m);
        EXPECT_EQ(Ctl().registryPath, u"\\Comm\\LoopMini");
        EXPECT_EQ(Ctl().macText, u"02A0C6112233");
        EXPECT_TRUE(Ctl().numberRead);
        EXPECT_EQ(Ctl().number, 4711u);
        // The default medium array: every medium, 802.3 first.
        ASSERT_EQ(Ctl().mediaSeen.size(), static_cast<size_t>(NdisMediumMax));
        EXPECT_EQ(Ctl().mediaSeen[0], NdisMedium802_3);
    }
    // The lookup uses another case than the registration did, yet the record keeps the name as it
    // was registered.
    auto st = ce::ndis::FindAdapter(u"LOOP1");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->name, u"Loop1");
    EXPECT_EQ(st->driverName, u"LoopMini");
    EXPECT_EQ(st->checkForHangSeconds, 4u);  // the second NdisMSetAttributesEx holds
    EXPECT_EQ(st->attributeFlags, NDIS_ATTRIBUTE_DESERIALIZE);
    EXPECT_TRUE(st->shutdownHandlerRegistered);
    EXPECT_FALSE(st->mediaConnected);  // the disconnect indicated during Initialize
    // Initialize makes one status call and one status-complete call, and each leaves its own
    // entry.
    ASSERT_EQ(st->statuses.size(), 2u);
    EXPECT_EQ(st->statuses[0].status, NDIS_STATUS_MEDIA_DISCONNECT);
    EXPECT_TRUE(st->statuses[1].complete);
    EXPECT_TRUE(ce::ndis::ErrorLog().empty());
    // The one allocation is the miniport's Adapter block, which Initialize takes and Halt gives
    // back.
    EXPECT_EQ(ce::ndis::OutstandingAllocations(), 1u);

    // Deregistration finds the adapter without regard to case and halts it.
    EXPECT_EQ(Deregister(u"lOOP1"), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Calls().back(), "Halt");
    EXPECT_FALSE(ce::ndis::FindAdapter(u"Loop1"));
    EXPECT_EQ(ce::ndis::OutstandingAllocations(), 0u);
    // The name went with the first deregistration, so a second one finds nothing to halt.
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_ADAPTER_NOT_FOUND);

    // The driver was released with its last adapter: DriverEntry runs again.
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"DriverEntry", "Initialize", "Halt", "DriverEntry", "Initialize"}));
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
}

// Initialize treats a missing MACAddress as a reason for a log entry but goes on with its default
// address, so the registration still succeeds.
TEST_F(NdisTest, MissingConfigurationValueLeavesAnErrorLogEntry) {
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);  // no Parms key at all
    auto log = ce::ndis::ErrorLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].adapter, u"Loop1");
    EXPECT_EQ(log[0].code, NDIS_ERROR_CODE_MISSING_CONFIGURATION_PARAMETER);
    // These are the two values Initialize hands to NdisWriteErrorLogEntry, in the same order.
    EXPECT_EQ(log[0].values, (std::vector<ULONG>{0x10B, 7}));
    {
        std::lock_guard lk(Ctl().m);
        // The missing Number value leaves no log entry; its only trace is that this flag stays
        // false.
        EXPECT_FALSE(Ctl().numberRead);
    }
    // The configuration is the miniport's only during Initialize.
    NDIS_STATUS s;
    // Starts as a non-null handle, so the null seen afterwards must have been written by the
    // failing call.
    NDIS_HANDLE cfg = reinterpret_cast<NDIS_HANDLE>(1);
    NdisOpenConfiguration(&s, &cfg, Mini()->handle);
    EXPECT_EQ(s, NDIS_STATUS_FAILURE);
    EXPECT_EQ(cfg, nullptr);
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
}

// A configuration handle is open only while Initialize runs, so the reads happen in the onConfig
// hook. They are collected in got and compared after Register has returned.
TEST_F(NdisTest, ConfigurationReadsTheInstanceParmsKey) {
    const std::u16string key = u"Comm\\Loop1\\Parms";
    SetString(key, u"Text", u"00a0c6abcdef");
    SetString(key, u"Hex", u"1F");
    SetString(key, u"Bad", u"12x");
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, 0, &k), ERROR_SUCCESS);
    // In decimal this is 16909060, the text expected when the same value is read as a string.
    const DWORD dw = 0x01020304;
    RegSetValueExW(k, u"Dword", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&dw), 4);
    RegCloseKey(k);
    // The field number has two uses. After a successful integer read it is the value; after a
    // failed read it tells whether a parameter pointer came back, with 0 for null.
    struct Case {
        const char16_t *name;
        NDIS_PARAMETER_TYPE type;
        NDIS_STATUS status;
        NDIS_PARAMETER_TYPE gotType;
        ULONG number;
        std::u16string text;
    };
    // The requested type decides how text is parsed: "1F" is 31 as a hexadecimal integer but fails
    // as a decimal one, and "12x" fails even as hexadecimal. The lower-case "text" row shows that
    // value names match without regard to case.
    const std::vector<Case> cases = {
        {u"Text", NdisParameterString, NDIS_STATUS_SUCCESS, NdisParameterString, 0, u"00a0c6abcdef"},
        {u"text", NdisParameterString, NDIS_STATUS_SUCCESS, NdisParameterString, 0, u"00a0c6abcdef"},
        {u"Hex", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, NdisParameterHexInteger, 0x1F, u""},
        {u"Hex", NdisParameterInteger, NDIS_STATUS_FAILURE, NdisParameterInteger, 0, u""},
        {u"Bad", NdisParameterHexInteger, NDIS_STATUS_FAILURE, NdisParameterInteger, 0, u""},
        {u"Dword", NdisParameterInteger, NDIS_STATUS_SUCCESS, NdisParameterInteger, 0x01020304, u""},
        {u"Dword", NdisParameterString, NDIS_STATUS_SUCCESS, NdisParameterString, 0, u"16909060"},
        {u"Missing", NdisParameterString, NDIS_STATUS_FAILURE, NdisParameterString, 0, u""},
    };
    std::vector<std::tuple<NDIS_STATUS, NDIS_PARAMETER_TYPE, ULONG, std::u16string>> got;
    {
        std::lock_guard lk(Ctl().m);
        // The hook refers to this test's local variables, so no adapter may be initialized with it
        // after the test ends. SetUp clears it before the next test.
        Ctl().onConfig = [&](NDIS_HANDLE cfg) {
            for (const auto &c : cases) {
                // A modifiable copy is needed because the string structure takes a non-const
                // buffer. Its lengths are in bytes, the first without the terminator and the
                // second with it, so "Text" gives 8 and 10.
                std::u16string n(c.name);
                NDIS_STRING kw{static_cast<USHORT>(n.size() * 2), static_cast<USHORT>(n.size() * 2 + 2), n.data()};
                // Set to a non-null value first, so that a failed read which leaves the pointer
                // untouched is recorded as 1 and fails the comparison with 0.
                PNDIS_CONFIGURATION_PARAMETER p = reinterpret_cast<PNDIS_CONFIGURATION_PARAMETER>(1);
                NDIS_STATUS st;
                NdisReadConfiguration(&st, &p, cfg, &kw, c.type);
                if (st != NDIS_STATUS_SUCCESS) {
                    // A failed read has no parameter to take a type from, so the expected type is
                    // recorded and the later type check says nothing for such rows.
                    got.emplace_back(st, c.gotType, p ? 1 : 0, u"");
                } else if (p->ParameterType == NdisParameterString) {
                    // StringData.Length counts bytes, hence the division by two to get characters.
                    got.emplace_back(st, p->ParameterType, 0,
                                     std::u16string(p->ParameterData.StringData.Buffer,
                                                    p->ParameterData.StringData.Length / 2));
                } else {
                    got.emplace_back(st, p->ParameterType, p->ParameterData.IntegerData, u"");
                }
            }
        };
    }
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    // Must hold before the loop, which indexes both vectors by the same i.
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::get<0>(got[i]), cases[i].status);
        EXPECT_EQ(std::get<1>(got[i]), cases[i].gotType);
        EXPECT_EQ(std::get<2>(got[i]), cases[i].number);  // 0 also means "no parameter" on failure
        EXPECT_EQ(std::get<3>(got[i]), cases[i].text);
    }
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
}

// Each case spoils one thing, checks that the failed registration left no adapter, no list entry
// and no memory, then repairs it and registers again. The repaired run must call DriverEntry anew,
// which shows that the failed attempt did not keep the driver loaded.
TEST_F(NdisTest, FailedRegistrationsLeaveNothingBehind) {
    struct Case {
        const char *what;
        std::function<void()> arrange;
        std::u16string driver;
        NDIS_STATUS status;
        std::vector<std::string> calls;
    };
    // The expected calls show how far each registration got. Only the two cases that fail inside
    // Initialize reach it, and a driver without a registry key is never entered at all.
    const std::vector<Case> cases = {
        {"DriverEntry refuses", [] { Ctl().entryAllowed = false; }, u"LoopMini", NDIS_STATUS_FAILURE,
         {"DriverEntry"}},
        {"no miniport registered", [] { Ctl().registerMiniport = false; }, u"LoopMini", NDIS_STATUS_FAILURE,
         {"DriverEntry"}},
        {"NDIS 4.0 characteristics", [] { Ctl().major = 4; }, u"LoopMini", NDIS_STATUS_BAD_VERSION, {"DriverEntry"}},
        {"Initialize fails", [] { Ctl().initializeResult = NDIS_STATUS_OPEN_FAILED; }, u"LoopMini",
         NDIS_STATUS_OPEN_FAILED, {"DriverEntry", "Initialize"}},
        {"no 802.3 medium", [] { ce::ndis::SetInitializeMedia({NdisMediumWan, NdisMedium802_5}); }, u"LoopMini",
         NDIS_STATUS_OPEN_FAILED, {"DriverEntry", "Initialize"}},
        {"no driver key", [] {}, u"NoSuchMini", NDIS_STATUS_FAILURE, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The arrange functions run with this lock held. They must therefore write to Ctl()
            // directly and never go through Note() or Calls(), which would lock the mutex again.
            std::lock_guard lk(Ctl().m);
            Ctl().calls.clear();
            c.arrange();
        }
        EXPECT_EQ(Register(u"Loop1", c.driver), c.status);
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_FALSE(ce::ndis::FindAdapter(u"Loop1"));
        ULONG size = 0;
        // ERROR_NO_DATA means the list is empty; an adapter left behind would give
        // ERROR_BUFFER_OVERFLOW with this null buffer.
        EXPECT_EQ(GetAdaptersInfo(nullptr, &size), static_cast<DWORD>(ERROR_NO_DATA));
        EXPECT_EQ(ce::ndis::OutstandingAllocations(), 0u);
        // Put right, the next registration starts afresh with DriverEntry.
        {
            // Undoes what any of the cases may have changed. A new case that touches another field
            // needs its reset here as well.
            std::lock_guard lk(Ctl().m);
            Ctl().calls.clear();
            Ctl().entryAllowed = Ctl().registerMiniport = true;
            Ctl().major = 5;
            Ctl().initializeResult = NDIS_STATUS_SUCCESS;
        }
        // An empty list brings back the default media, without which the registration below would
        // be refused after the 802.3 case.
        ce::ndis::SetInitializeMedia({});
        EXPECT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Calls(), (std::vector<std::string>{"DriverEntry", "Initialize"}));
        EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
    }
    auto log = ce::ndis::ErrorLog();
    // The repaired registrations of the first four cases fill entries 0 to 3. The failing fifth
    // case adds entry 4, and the last two repairs add 5 and 6. The case with a failing
    // initializeResult adds nothing of its own, because Initialize returns before it looks at
    // media or configuration.
    ASSERT_EQ(log.size(), 7u);  // the unsupported medium and six missing MACAddress values
    EXPECT_EQ(log[4].code, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION);
    EXPECT_EQ(log[4].values, std::vector<ULONG>{0x100});
}

// Two separate choices of medium are covered: the miniport picks from the array given to
// Initialize, and a protocol picks from the array given to Bind.
TEST_F(NdisTest, MediumSelectionAndBinding) {
    // With 802.3 in last place the miniport must answer with index 2, so an adapter that simply
    // took the first medium would be noticed.
    ce::ndis::SetInitializeMedia({NdisMediumWan, NdisMedium802_5, NdisMedium802_3});
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ce::ndis::FindAdapter(u"Loop1")->medium, NdisMedium802_3);

    ProtocolHarness h;
    // The starting value is no valid index, so the 1 seen after the successful bind was really
    // written.
    UINT sel = 99;
    EXPECT_EQ(h.Bind(u"Loop1", {NdisMedium802_5}, &sel), NDIS_STATUS_UNSUPPORTED_MEDIA);
    EXPECT_FALSE(h.IsBound());
    EXPECT_EQ(h.Bind(u"Loop2", {NdisMedium802_3}, &sel), NDIS_STATUS_ADAPTER_NOT_FOUND);
    EXPECT_EQ(h.Bind(u"loop1", {NdisMediumWan, NdisMedium802_3}, &sel), NDIS_STATUS_SUCCESS);
    // The index counts in the protocol's own array, where 802.3 comes second, not in the
    // miniport's, where it is third.
    EXPECT_EQ(sel, 1u);
    EXPECT_TRUE(h.IsBound());

    // A second instance of the driver: Initialize only.
    ASSERT_EQ(Register(u"Loop2"), NDIS_STATUS_SUCCESS);
    // DriverEntry appears once because Loop1 still keeps the driver loaded when Loop2 arrives.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"DriverEntry", "Initialize", "Initialize"}));
    // A name that is taken (in any case) is refused.
    EXPECT_EQ(Register(u"LOOP2"), NDIS_STATUS_FAILURE);
    EXPECT_EQ(Deregister(u"Loop2"), NDIS_STATUS_SUCCESS);

    // Deregistration unbinds the protocol first.
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(h.IsBound());
    auto chain = PacketChain({Frame(10)});
    // The harness object outlives its binding, and later sends and queries report that the binding
    // is closing.
    EXPECT_EQ(h.Send(chain), NDIS_STATUS_CLOSING);
    EXPECT_EQ(h.Query(OID_802_3_CURRENT_ADDRESS, 6).status, NDIS_STATUS_CLOSING);
}

// One thread is held inside the miniport's query handler while another deregisters the adapter.
// Halt frees the Adapter block the handler works with, so it must not run until the query has
// returned.
TEST_F(NdisTest, DeregistrationWaitsForCallsInsideTheMiniportBeforeHalt) {
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    // Both events are manual-reset and start unsignalled, so they stay set once set and the order
    // of waiting and setting does not matter.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        std::lock_guard lk(Ctl().m);
        Ctl().queryEntered = entered;
        Ctl().queryGate = gate;
    }
    // A lambda passed as a thread function cannot capture anything, so the threads reach the
    // harness through a static pointer. The harness must live until both threads have ended.
    static ProtocolHarness *h;
    ProtocolHarness harness;
    h = &harness;
    ASSERT_EQ(harness.Bind(u"Loop1", {NdisMedium802_3}), NDIS_STATUS_SUCCESS);
    HANDLE query = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
        return static_cast<DWORD>(h->Query(kOidBlock, 4).status);
    }, nullptr, 0, nullptr);
    // Once this event is set the query is known to be inside the miniport, and the deregistration
    // started next is bound to meet it.
    ASSERT_EQ(WaitForSingleObject(entered, 5000), WAIT_OBJECT_0);
    HANDLE deregister = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
        NDIS_STATUS st;
        NdisDeregisterAdapter(&st, u"Loop1");
        return static_cast<DWORD>(st);
    }, nullptr, 0, nullptr);
    // Gives the second thread ample time to get as far as it can. The zero timeout on the next
    // line then only asks whether it is still running.
    Sleep(1000);
    EXPECT_EQ(WaitForSingleObject(deregister, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Neither Halt nor QueryDone has been noted yet, as the query still stands at the gate.
    EXPECT_EQ(Calls().back(), "Initialize");
    EXPECT_FALSE(harness.IsBound());  // unbound at once; the call in progress goes on
    SetEvent(gate);
    // Any value but success, which is 0, so a thread's exit code has to be fetched for the checks
    // to pass.
    DWORD code = 1;
    ASSERT_EQ(WaitForSingleObject(deregister, 5000), WAIT_OBJECT_0);
    GetExitCodeThread(deregister, &code);
    EXPECT_EQ(code, static_cast<DWORD>(NDIS_STATUS_SUCCESS));
    ASSERT_EQ(WaitForSingleObject(query, 5000), WAIT_OBJECT_0);
    GetExitCodeThread(query, &code);
    EXPECT_EQ(code, static_cast<DWORD>(NDIS_STATUS_SUCCESS));
    auto calls = Calls();
    // QueryDone is noted just before the handler returns, so finding it ahead of Halt proves the
    // wait. DriverEntry and Initialize come before them, so there are always two entries to step
    // back over.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), (std::vector<std::string>{"QueryDone", "Halt"}));
    for (HANDLE x : {query, deregister, entered, gate}) CloseHandle(x);
}

// The miniport queues each frame, and its worker first completes the send and then indicates the
// frame as received. Completions and receives are therefore waited for separately.
TEST_F(NdisTest, SendsCompleteInOrderAndLoopBackAsReceives) {
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    ProtocolHarness h;
    ASSERT_EQ(h.Bind(u"Loop1", {NdisMedium802_3}), NDIS_STATUS_SUCCESS);

    // A chain split inside the header, with an empty buffer in the middle.
    const auto f = Frame(100);
    std::vector<PacketChain> chains;
    // The pieces are 6, 8, 0, 50 and 50 bytes, so the 14-byte header is spread over the first two
    // buffers.
    chains.emplace_back(Split(f, {6, 8, 0, 50}));
    for (int i = 1; i < 5; ++i) {
        auto g = Frame(20 + i);
        chains.emplace_back(std::vector<std::vector<uint8_t>>{g});
    }
    // A pending send still belongs to the miniport, which links the packet into its queue and
    // reads the buffers later. The chains must stay alive in this vector until their completions
    // have arrived.
    for (auto &c : chains) EXPECT_EQ(h.Send(c), NDIS_STATUS_PENDING);
    ASSERT_TRUE(h.WaitSendCompletions(5, 5000));
    auto done = h.SendCompletions();
    ASSERT_EQ(done.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        // A single worker takes packets from the head of one queue, so completions come in the
        // order of sending.
        EXPECT_EQ(done[i].first, chains[i].Packet());
        EXPECT_EQ(done[i].second, NDIS_STATUS_SUCCESS);
    }
    ASSERT_TRUE(h.WaitReceives(5, 5000));
    auto r = h.Receives();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].header, std::vector<uint8_t>(f.begin(), f.begin() + 14));
    EXPECT_EQ(r[0].lookahead, std::vector<uint8_t>(f.begin() + 14, f.end()));
    EXPECT_EQ(r[0].packetSize, 100u);
    // Headers count too: 114 + 35 + 36 + 37 + 38 makes 260 bytes.
    EXPECT_EQ(h.ReceiveBytes(), 114u + (14 + 21) + (14 + 22) + (14 + 23) + (14 + 24));
    ASSERT_TRUE(h.WaitReceiveCompletes(5, 5000));
    EXPECT_EQ(h.ReceiveCompleteCount(), 5u);

    // A send the miniport refuses at once is not completed again.
    auto shortFrame = PacketChain({std::vector<uint8_t>(10, 1)});
    // Ten bytes are less than an Ethernet header, so the miniport answers directly and never
    // queues the packet.
    EXPECT_EQ(h.Send(shortFrame), NDIS_STATUS_FAILURE);
    auto waited = PacketChain({Frame(1)});
    EXPECT_EQ(h.SendAndWait(waited, 5000), NDIS_STATUS_SUCCESS);
    // Five from the loop and one from the waited send; the refused frame must not have added a
    // seventh.
    EXPECT_EQ(h.SendCompletions().size(), 6u);
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
}

// A SendPackets handler returns no status, so even a refused packet must be reported through a
// completion. The same short frame that fails at once in the test above here fails by way of
// SendAndWait.
TEST_F(NdisTest, SendPacketsOfADeserializedMiniportCompleteThroughSendComplete) {
    {
        // Has to be set before Register, because DriverEntry reads it once when it chooses which
        // send handler to register.
        std::lock_guard lk(Ctl().m);
        Ctl().sendPackets = true;
    }
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    ProtocolHarness h;
    ASSERT_EQ(h.Bind(u"Loop1", {NdisMedium802_3}), NDIS_STATUS_SUCCESS);
    auto shortFrame = PacketChain({std::vector<uint8_t>(10, 1)});
    auto good = PacketChain({Frame(30)});
    EXPECT_EQ(h.SendAndWait(shortFrame, 5000), NDIS_STATUS_FAILURE);  // completed inside SendPackets
    EXPECT_EQ(h.SendAndWait(good, 5000), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(h.WaitReceives(1, 5000));
    EXPECT_EQ(h.Receives()[0].packetSize, 30u);
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
}

// Two senders share one binding while a third thread keeps binding and unbinding a second protocol
// on the same adapter. It checks that no send fails and no frame is lost while the set of bindings
// changes.
TEST_F(NdisTest, ConcurrentSendersAndBindingsDuringTraffic) {
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    // Static for the same reason as in the deregistration test: the thread functions cannot
    // capture.
    static ProtocolHarness *h, *other;
    ProtocolHarness a, b;
    h = &a;
    other = &b;
    ASSERT_EQ(a.Bind(u"Loop1", {NdisMedium802_3}), NDIS_STATUS_SUCCESS);
    a.SetRecordReceives(false);
    // Makes each receive fetch 20 bytes into two buffers as well. The smallest payload sent below
    // is 20 bytes, so the request always fits.
    a.SetTransfers({{0, 20, {8, 12}}});
    // Sends 200 frames with payloads from 20 to 69 bytes and returns the number of failures as the
    // exit code. Each chain is a local of the loop, so the send must have completed before the
    // next turn.
    auto sender = [](LPVOID) -> DWORD {
        DWORD failures = 0;
        for (int i = 0; i < 200; ++i) {
            auto c = PacketChain({Frame(20 + i % 50)});
            if (h->SendAndWait(c, 5000) != NDIS_STATUS_SUCCESS) ++failures;
        }
        return failures;
    };
    // Binds under another case of the name, 50 times, and gives up with 1 at the first failure.
    auto binder = [](LPVOID) -> DWORD {
        for (int i = 0; i < 50; ++i) {
            if (other->Bind(u"LOOP1", {NdisMedium802_3}) != NDIS_STATUS_SUCCESS) return 1;
            other->Unbind();
        }
        return 0;
    };
    HANDLE t[3] = {CreateThread(nullptr, 0, sender, nullptr, 0, nullptr),
                   CreateThread(nullptr, 0, sender, nullptr, 0, nullptr),
                   CreateThread(nullptr, 0, binder, nullptr, 0, nullptr)};
    // With the wait-for-all flag the call returns WAIT_OBJECT_0 only once all three threads have
    // ended; a timeout gives another value.
    ASSERT_EQ(WaitForMultipleObjects(3, t, TRUE, 60000), WAIT_OBJECT_0);
    for (HANDLE x : t) {
        DWORD code = 99;
        GetExitCodeThread(x, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(x);
    }
    // The worker completes a send before it indicates the frame, so the last receives may still be
    // under way when the senders have finished. Two senders of 200 frames make 400.
    ASSERT_TRUE(a.WaitReceives(400, 5000));
    EXPECT_EQ(a.SendCompletions().size(), 400u);
    EXPECT_TRUE(a.Receives().empty());  // counted only
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
}

// The harness carries out the planned transfers while the frame is being indicated, the only time
// the miniport still has the payload at hand. One frame serves all cases.
TEST_F(NdisTest, TransferDataRunsInsideTheIndication) {
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    {
        // The limit is read anew for each frame, so setting it after Register but before the send
        // is enough.
        std::lock_guard lk(Ctl().m);
        Ctl().lookaheadLimit = 32;
    }
    ProtocolHarness h;
    ASSERT_EQ(h.Bind(u"Loop1", {NdisMedium802_3}), NDIS_STATUS_SUCCESS);
    struct Case {
        ce::ndis::TransferRequest req;
        NDIS_STATUS status;
        UINT from, count;  // expected bytes: payload[from, from + count)
    };
    // The frame has a 100-byte payload, and offsets count from the start of the payload, not of
    // the frame. The result is cut by whichever ends first: the request, the payload or the buffer
    // chain.
    const std::vector<Case> cases = {
        {{0, 100, {100}}, NDIS_STATUS_SUCCESS, 0, 100},
        {{32, 68, {10, 0, 58}}, NDIS_STATUS_SUCCESS, 32, 68},   // the rest after the lookahead, three buffers
        {{90, 20, {40}}, NDIS_STATUS_SUCCESS, 90, 10},          // cut at the end of the frame
        {{10, 50, {8, 8}}, NDIS_STATUS_SUCCESS, 10, 16},        // the chain ends first
        {{100, 5, {8}}, NDIS_STATUS_SUCCESS, 100, 0},           // offset at the end: nothing
        {{101, 5, {8}}, NDIS_STATUS_FAILURE, 0, 0},             // beyond the end
        {{0, 20, {8, 12}, 1}, NDIS_STATUS_FAILURE, 0, 0},       // a buffer without an address
    };
    std::vector<ce::ndis::TransferRequest> plan;
    // The plan keeps the order of the cases, so transfer i in the record belongs to case i.
    for (auto &c : cases) plan.push_back(c.req);
    h.SetTransfers(plan);
    const auto f = Frame(100);
    auto chain = PacketChain({f});
    ASSERT_EQ(h.SendAndWait(chain, 5000), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(h.WaitReceives(1, 5000));
    auto r = h.Receives();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].lookahead.size(), 32u);
    EXPECT_EQ(r[0].packetSize, 100u);
    ASSERT_EQ(r[0].transfers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto &t = r[0].transfers[i];
        EXPECT_EQ(t.status, cases[i].status);
        EXPECT_EQ(t.bytesTransferred, cases[i].count);
        // Payload byte n is frame byte 14 + n. The case {90, 20} should give 10 bytes, from frame
        // byte 104 to 113. Failed cases have count 0 and so compare with an empty range.
        EXPECT_EQ(t.bytes, std::vector<uint8_t>(f.begin() + 14 + cases[i].from,
                                                f.begin() + 14 + cases[i].from + cases[i].count));
    }
    // Buffers are filled in chain order, each up to its length.
    const auto &three = r[0].transfers[1].buffers;
    ASSERT_EQ(three.size(), 3u);
    // The request starts at payload byte 32, which is frame byte 46. The first buffer takes 10
    // bytes, the empty one none, and the last takes the 58 from byte 56 to the end.
    EXPECT_EQ(three[0], std::vector<uint8_t>(f.begin() + 46, f.begin() + 56));
    EXPECT_TRUE(three[1].empty());
    EXPECT_EQ(three[2], std::vector<uint8_t>(f.begin() + 56, f.end()));
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
}

// A private OID makes the miniport indicate a chosen status, so the test decides when indications
// happen. One protocol is bound from the start and the other between the two, to show that only
// current bindings are told.
TEST_F(NdisTest, StatusIndicationsReachBoundProtocolsAndTheMediaState) {
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    ProtocolHarness h, late;
    ASSERT_EQ(h.Bind(u"Loop1", {NdisMedium802_3}), NDIS_STATUS_SUCCESS);
    // The status travels as the four raw bytes of the set buffer, and the miniport copies them
    // back into a status value.
    auto set = [&](NDIS_STATUS s) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &s, 4);
        EXPECT_EQ(h.Set(kOidIndicate, b).status, NDIS_STATUS_SUCCESS);
    };
    set(NDIS_STATUS_MEDIA_CONNECT);
    EXPECT_TRUE(ce::ndis::FindAdapter(u"Loop1")->mediaConnected);
    ASSERT_EQ(late.Bind(u"Loop1", {NdisMedium802_3}), NDIS_STATUS_SUCCESS);
    set(NDIS_STATUS_MEDIA_DISCONNECT);
    EXPECT_FALSE(ce::ndis::FindAdapter(u"Loop1")->mediaConnected);

    auto s = h.Statuses();
    // Each set yields two records, the status itself and its completion, so two sets make four.
    ASSERT_EQ(s.size(), 4u);  // the Initialize indications came before the binding
    EXPECT_EQ(s[0].status, NDIS_STATUS_MEDIA_CONNECT);
    // The two bytes the miniport attaches to each status it indicates through this OID.
    EXPECT_EQ(s[0].buffer, (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_FALSE(s[0].complete);
    EXPECT_TRUE(s[1].complete);
    EXPECT_EQ(s[2].status, NDIS_STATUS_MEDIA_DISCONNECT);
    EXPECT_TRUE(s[3].complete);
    // The protocol bound later saw only the disconnect and its completion.
    EXPECT_EQ(late.Statuses().size(), 2u);
    // The adapter's own record also has the two entries from Initialize: 2 + 2 + 2.
    EXPECT_EQ(ce::ndis::FindAdapter(u"Loop1")->statuses.size(), 6u);
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
}

// Covers good, short and unsupported requests, and the byte counts that come back with each.
TEST_F(NdisTest, QueriesAndSetsGoToTheMiniport) {
    SetString(u"Comm\\Loop1\\Parms", u"MACAddress", u"02A0C6112233");
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    ProtocolHarness h;
    ASSERT_EQ(h.Bind(u"Loop1", {NdisMedium802_3}), NDIS_STATUS_SUCCESS);
    // The buffer is two bytes larger than the address, and the filler 0xEE in those two shows that
    // the miniport wrote only the six it reported.
    auto q = h.Query(OID_802_3_CURRENT_ADDRESS, 8);
    EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(q.bytesWritten, 6u);
    EXPECT_EQ(q.buffer, (std::vector<uint8_t>{0x02, 0xA0, 0xC6, 0x11, 0x22, 0x33, 0xEE, 0xEE}));
    // One byte too short: the size needed is reported and the buffer keeps its filler, so no
    // partial address is handed out.
    q = h.Query(OID_802_3_CURRENT_ADDRESS, 5);
    EXPECT_EQ(q.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(q.bytesNeeded, 6u);
    EXPECT_EQ(q.buffer, std::vector<uint8_t>(5, 0xEE));
    EXPECT_EQ(h.Query(OID_GEN_LINK_SPEED, 4).status, NDIS_STATUS_NOT_SUPPORTED);

    // The four bytes are a little-endian ULONG. The query after it returns them unchanged, since
    // the miniport merely stores the filter.
    auto s = h.Set(OID_GEN_CURRENT_PACKET_FILTER, {0x0B, 0, 0, 0});
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.bytesRead, 4u);
    q = h.Query(OID_GEN_CURRENT_PACKET_FILTER, 4);
    EXPECT_EQ(q.buffer, (std::vector<uint8_t>{0x0B, 0, 0, 0}));
    // Two bytes cannot hold the filter, and the answer tells the caller that four are needed.
    s = h.Set(OID_GEN_CURRENT_PACKET_FILTER, {1, 2});
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(s.bytesNeeded, 4u);
    // Raw form: the pointers reach the miniport as given.
    ULONG w = 77, n = 77;
    uint8_t b[6];
    EXPECT_EQ(h.QueryRaw(OID_802_3_CURRENT_ADDRESS, b, sizeof(b), &w, &n), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(w, 6u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
}

// What the updater looks for: the adapter in GetAdaptersInfo and in device
// notifications, named in upper case whatever case the driver registered.
TEST_F(NdisTest, AdapterListAndNotificationsUseUpperCaseNames) {
    SetString(u"Comm\\ZQUlvoUSBNDIS1\\Parms", u"MACAddress", u"00A0C6ABCDEF");
    // The queue has no limit on the number of messages, each may be up to 200 bytes, and it is
    // opened for reading. The buffers used with ReadMsgQueue below have the same 200 bytes.
    MSGQUEUEOPTIONS o{sizeof(MSGQUEUEOPTIONS), 0, 0, 200, TRUE};
    HANDLE q = CreateMsgQueue(nullptr, &o);
    ASSERT_NE(q, nullptr);
    const GUID cls = DEVCLASS_NDIS_MINIPORT_GUID;
    // Requested before the adapter is registered, so that its arrival comes as a message of its
    // own.
    HANDLE n = RequestDeviceNotifications(&cls, q, TRUE);
    ASSERT_NE(n, nullptr);

    ASSERT_EQ(Register(u"ZQUlvoUSBNDIS1"), NDIS_STATUS_SUCCESS);
    // The usual two calls: with size 0 the function fails but stores the size needed, and the
    // second call fills a buffer of that size.
    ULONG size = 0;
    ASSERT_EQ(GetAdaptersInfo(nullptr, &size), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    std::vector<uint8_t> buf(size);
    auto *info = reinterpret_cast<PIP_ADAPTER_INFO>(buf.data());
    ASSERT_EQ(GetAdaptersInfo(info, &size), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_STREQ(info->AdapterName, "ZQULVOUSBNDIS1");
    // This text is what the miniport's query handler gives for OID_GEN_VENDOR_DESCRIPTION.
    EXPECT_STREQ(info->Description, "Loopback Adapter");
    ASSERT_EQ(info->AddressLength, 6u);
    EXPECT_EQ(std::vector<uint8_t>(info->Address, info->Address + 6),
              (std::vector<uint8_t>{0x00, 0xA0, 0xC6, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(info->Next, nullptr);

    // Reads with a timeout of 0, so the notification must already be queued when Register or
    // Deregister returns. The buffer is aligned for DEVDETAIL because it is read in place through
    // such a pointer.
    auto readOne = [&](bool attached) {
        alignas(DEVDETAIL) uint8_t m[200];
        DWORD got = 0, flags = 0;
        ASSERT_TRUE(ReadMsgQueue(q, m, sizeof(m), &got, 0, &flags));
        auto *d = reinterpret_cast<DEVDETAIL *>(m);
        EXPECT_TRUE(IsEqualGUID(d->guidDevClass, cls));
        EXPECT_EQ(d->fAttached, attached ? TRUE : FALSE);
        EXPECT_EQ(std::u16string(d->szName), u"ZQULVOUSBNDIS1");
    };
    readOne(true);
    // A listener that asks for what exists sees it as well.
    HANDLE q2 = CreateMsgQueue(nullptr, &o);
    // A null class asks for devices of every class, so other devices may be reported too.
    HANDLE n2 = RequestDeviceNotifications(nullptr, q2, TRUE);
    bool seen = false;
    // Reads until the queue is empty and remembers whether the adapter was among the messages,
    // wherever it came in the order.
    for (;;) {
        alignas(DEVDETAIL) uint8_t m[200];
        DWORD got = 0, flags = 0;
        if (!ReadMsgQueue(q2, m, sizeof(m), &got, 0, &flags)) break;
        seen = seen || std::u16string(reinterpret_cast<DEVDETAIL *>(m)->szName) == u"ZQULVOUSBNDIS1";
    }
    EXPECT_TRUE(seen);

    // Deregistration under another case finds the adapter; both lists lose it.
    EXPECT_EQ(Deregister(u"zqulvousbndis1"), NDIS_STATUS_SUCCESS);
    readOne(false);
    EXPECT_EQ(GetAdaptersInfo(nullptr, &size), static_cast<DWORD>(ERROR_NO_DATA));
    // Notifications are stopped before the queues they write to are closed.
    StopDeviceNotifications(n);
    StopDeviceNotifications(n2);
    CloseMsgQueue(q);
    CloseMsgQueue(q2);
}

TEST_F(NdisTest, ShutdownHandlersRunForRegisteredAdapters) {
    ASSERT_EQ(Register(u"Loop1"), NDIS_STATUS_SUCCESS);
    ce::ndis::RunShutdownHandlers();
    EXPECT_EQ(Calls().back(), "Shutdown");
    EXPECT_EQ(Deregister(u"Loop1"), NDIS_STATUS_SUCCESS);
    // The handler was withdrawn by Halt, so another run must add nothing to the list.
    const size_t n = Calls().size();
    ce::ndis::RunShutdownHandlers();
    EXPECT_EQ(Calls().size(), n);
}

// Holds one block of its own throughout, so the count can tell a leak in the failed registration
// from memory that is meant to be there.
TEST_F(NdisTest, MemoryWithTagCountsAndCanBeMadeToFail) {
    PVOID p = nullptr;
    ASSERT_EQ(NdisAllocateMemoryWithTag(&p, 64, kTag), NDIS_STATUS_SUCCESS);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ce::ndis::OutstandingAllocations(), 1u);
    // Only a request with both this tag and the size of Adapter fails, which singles out the
    // allocation in Initialize.
    ce::ndis::SetAllocationFailure([](UINT len, ULONG tag) { return tag == kTag && len == sizeof(Adapter); });
    // Non-null at first, to show that a failed allocation clears the pointer.
    PVOID q = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(NdisAllocateMemoryWithTag(&q, sizeof(Adapter), kTag), NDIS_STATUS_FAILURE);
    EXPECT_EQ(q, nullptr);
    // The miniport's own allocation fails: Initialize refuses.
    EXPECT_EQ(Register(u"Loop1"), NDIS_STATUS_OPEN_FAILED);
    // Lifted again so that later allocations are not refused.
    ce::ndis::SetAllocationFailure(nullptr);
    // With the test's own block returned, a count of 0 means the failed registration kept nothing.
    NdisFreeMemory(p, 64, 0);
    EXPECT_EQ(ce::ndis::OutstandingAllocations(), 0u);
}

}  // namespace
}  // namespace loopmini

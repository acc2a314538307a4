// The module's models behind the library stand-ins, driven through
// "UlvoApi.dll" as the test bench and the applets call it: wide values and
// counted texts on the wire, handlers of every width, the PIN state machine
// through the UIM calls, the SMS store and its text codec, the data and the
// position sessions with their indications, settings read back, and the
// per-function scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ce/kernel.h"
#include "kit/sim/ulvo_sms.h"
#include "ulvo_fixture.h"

namespace kit::sim::ulvo {
namespace {

using testing::UlvoTest;

// Handler calls land here (handlers have no context); tests wait on `event`.
struct Seen {
    // Guards lines and thread, which handlers write on a library thread while the test reads. The
    // event is outside it: it is created before a handler can be registered and closed after the
    // libraries are gone.
    std::mutex m;
    std::vector<std::string> lines;
    HANDLE event = nullptr;
    // The thread that made the latest Add, kept to show that handlers do not run on the test's own
    // thread.
    DWORD thread = 0;
    void Add(std::string s) {
        {
            std::lock_guard lk(m);
            lines.push_back(std::move(s));
            thread = GetCurrentThreadId();
        }
        // Signals after the line is stored and the lock released, so a woken waiter finds the line
        // and does not block on the mutex.
        SetEvent(event);
    }
    // Waits until `n` lines came.
    bool Wait(size_t n) {
        // The count decides, not the event. An auto-reset event merges several signals into one
        // and may still be set from a line already counted, so each wake-up only leads to another
        // look. At most 50 waits of 200 ms, 10 seconds, pass before giving up.
        for (int i = 0; i < 50; ++i) {
            {
                std::lock_guard lk(m);
                if (lines.size() >= n) return true;
            }
            WaitForSingleObject(event, 200);
        }
        return false;
    }
    // Returns a copy taken under the lock, so a test can index it while handlers go on adding
    // lines.
    std::vector<std::string> Lines() {
        std::lock_guard lk(m);
        return lines;
    }
};
// Set before the library connects and cleared after it is unloaded. Handlers use it without a null
// check, so they must not run outside that span.
Seen *g_seen = nullptr;

// The three values are always passed, and snprintf ignores those the format does not use.
// Conversions must be of the long long size, and text beyond 255 characters is cut.
std::string Fmt(const char *f, long long a = 0, long long b = 0, long long c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// Adds a connected library and a recorder for handler calls to the base fixture.
class UlvoModelTest : public UlvoTest {
protected:
    void SetUp() override {
        UlvoTest::SetUp();
        // Auto-reset and initially not set: one signal releases one wait, which the tests that
        // expect silence depend on.
        seen_.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // Published once the event exists, since Add signals it.
        g_seen = &seen_;
        ASSERT_EQ(Connect(), 0u);
    }
    void TearDown() override {
        // The libraries go first: unloading ends their handler threads, which use g_seen.
        if (ref_) FreeLibrary(ref_);
        ref_ = nullptr;
        if (api_) {
            // Has to come before FreeLibrary, while the library's code is still loaded.
            Disconnect();
            FreeLibrary(api_);
        }
        api_ = nullptr;
        g_seen = nullptr;
        // Closed only now because a handler still running would call SetEvent on it.
        CloseHandle(seen_.event);
        UlvoTest::TearDown();
    }
    Seen seen_;
};

// ---------------------------------------------------------------- wire shapes

TEST_F(UlvoModelTest, SixtyFourBitValuesTravelBothWays) {
    // PDSInjectTimeReference(u64 time, u16 discontinuities)
    const uint64_t t = 0x123456789ABCDEF0ull;
    // The mask leaves 0xFFFF, the largest 16-bit value. The inner parentheses keep the macro from
    // splitting the template arguments at their commas.
    EXPECT_EQ((Call<ULONG, ULONGLONG, USHORT>("PDSInjectTimeReference", t, 0x1FFFF & 0xFFFF)), 0u);
    // Takes the newest record, so it has to follow the call under test directly.
    CallIn c = module_->Calls().back();
    EXPECT_EQ(c.args[0].value, t);
    EXPECT_EQ(c.args[1].value, 0xFFFFu);
    // GetNetworkTime(out u64, out u32): all 64 bits come back.
    module_->AddScript(UlvoScript::Status(43, 0).Out(0, 0xFFEE000012345678ull).Out(1, 2));
    // Both outputs start at zero, so the scripted values can only come from the call. The high
    // half 0xFFEE0000 would be lost if the output were cut to 32 bits.
    ULONGLONG stamp = 0;
    ULONG source = 0;
    EXPECT_EQ((Call<ULONG, ULONGLONG *, ULONG *>("GetNetworkTime", &stamp, &source)), 0u);
    EXPECT_EQ(stamp, 0xFFEE000012345678ull);
    EXPECT_EQ(source, 2u);
}

TEST_F(UlvoModelTest, CountedWideTextTakesItsLengthNotItsTerminator) {
    // WCDMAEncodeMOTextMsg with a length of 5: only "Hello" reaches the module.
    const WCHAR text[] = u"Hello World!";
    // count goes in as the number of segments the buffer has room for and comes back as the number
    // written.
    BYTE count = 5, alphabet = 0, zero = 0;
    // Five records of 177 bytes: a length byte followed by up to 176 bytes of message.
    std::vector<BYTE> segs(5 * 177, 0);
    BYTE smsc[40] = "+14165550100", vp[7] = {};
    auto enc = Fn<ULONG (*)(BYTE *, BYTE *, BYTE, const char *, ULONG, const WCHAR *, const BYTE *, BYTE *, BYTE *,
                            BYTE *, BYTE *, const BYTE *, BYTE *)>("WCDMAEncodeMOTextMsg");
    EXPECT_EQ(enc(&count, segs.data(), 7, "+15145550123", 5, text, smsc, &zero, &zero, &zero, &zero, vp, &alphabet), 0u);
    // The array also holds " World!" and a terminator, so reading up to the terminator would give
    // the longer text.
    EXPECT_EQ(module_->Calls().back().args[5].wide, u"Hello");
    ASSERT_EQ(count, 1);
    sms::Decoded d;
    // Skips the length byte at segs[0] and takes exactly that many bytes. The zero padding after
    // the message must not reach the decoder.
    ASSERT_TRUE(sms::DecodeTpdu(std::vector<uint8_t>(segs.begin() + 1, segs.begin() + 1 + segs[0]), true, &d));
    EXPECT_EQ(d.text, u"Hello");
    EXPECT_EQ(d.address, "+15145550123");
}

// Handlers with the prototypes the test bench declares.
void SignalInfoHandler(signed char cdmaRssi, LONG cdmaEcio, signed char hdrRssi, LONG hdrEcio, LONG hdrSinr, LONG hdrIo,
                       signed char gsmRssi, signed char wcdmaRssi, LONG wcdmaEcio, signed char lteRssi,
                       signed char lteRsrq, SHORT lteRsrp, BYTE lteSnr) {
    // Fmt takes three values at a time, hence the joined pieces. The parameter types do the work
    // here: a signed char widens with its sign, while the last argument is a BYTE and stays
    // positive.
    g_seen->Add(Fmt("%lld %lld %lld", cdmaRssi, cdmaEcio, hdrRssi) + Fmt(" %lld %lld %lld", hdrEcio, hdrSinr, hdrIo) +
                Fmt(" %lld %lld %lld", gsmRssi, wcdmaRssi, wcdmaEcio) + Fmt(" %lld %lld %lld", lteRssi, lteRsrq, lteRsrp) +
                Fmt(" %lld", lteSnr));
}
// The casts match Fmt's signed parameters, and %llu prints the same bits as unsigned.
void ByteTotalsHandler(ULONGLONG tx, ULONGLONG rx) { g_seen->Add(Fmt("tx %llu rx %llu", (long long)tx, (long long)rx)); }
void FotaHandler(BYTE state, BYTE input, USHORT timeout, ULONG size, ULONG complete, USHORT status, BYTE severity,
                 USHORT versionLength, const BYTE *version, USHORT nameLength, const BYTE *name, USHORT descLength,
                 const BYTE *desc) {
    // The texts come with lengths and are built from pointer and length, so a zero byte inside one
    // does not end it.
    g_seen->Add(Fmt("%lld %lld %lld", state, input, timeout) + Fmt(" %lld %lld %lld", size, complete, status) +
                Fmt(" %lld ", severity) + std::string(reinterpret_cast<const char *>(version), versionLength) + "|" +
                std::string(reinterpret_cast<const char *>(name), nameLength) + "|" +
                std::string(reinterpret_cast<const char *>(desc), descLength));
}
// Reads exactly count 32-bit words. A count of 0 gives just "0:".
void CapsHandler(BYTE count, const ULONG *caps) {
    std::string s = Fmt("%lld:", count);
    for (BYTE i = 0; i < count; ++i) s += Fmt(" %lld", caps[i]);
    g_seen->Add(s);
}

TEST_F(UlvoModelTest, HandlersGetEveryArgumentByItsWidthAndSign) {
    EXPECT_EQ((Call<ULONG>("ZeqSetSignalStrengthInfoCallaback", &SignalInfoHandler)), 0u);
    EXPECT_EQ((Call<ULONG>("SetByteTotalsCallback", &ByteTotalsHandler, BYTE(20))), 0u);
    EXPECT_EQ((Call<ULONG>("SetZEQOMADMFotaCallback", &FotaHandler)), 0u);
    EXPECT_EQ((Call<ULONG>("SetDataCapabilitiesCallback", &CapsHandler)), 0u);
    // A negative constant in a braced list of unsigned values would be an ill-formed narrowing.
    // The cast keeps the sign bits: -125 becomes 0xFFFFFFFFFFFFFF83, whose low byte 0x83 is -125
    // again as a signed char.
    auto neg = [](int64_t v) { return uint64_t(v); };
    // Thirteen values in the order of the handler's parameters. The last, 0xFC, goes to an
    // unsigned byte and must arrive as 252, not -4.
    module_->Indicate(224, {neg(-125), neg(-31), neg(-120), neg(-10), 8, neg(-105), neg(-90), neg(-85), neg(-8),
                            neg(-70), neg(-9), neg(-95), 0xFC});
    // Waiting after each indication fixes the order of the recorded lines and stops the test
    // before it indexes lines that never came.
    ASSERT_TRUE(seen_.Wait(1));
    // Both values exceed 32 bits. Cut to 32 bits they would print as 1 and 4294967295.
    module_->Indicate(97, {0x100000001ull, 0xFFFFFFFFFFull});
    ASSERT_TRUE(seen_.Wait(2));
    // The numbers and the texts travel in separate lists: 5, 4 and 4 are the lengths of the three
    // texts. The first text needs its explicit length because it contains a zero byte.
    module_->Indicate(203, {3, 1, 300, 1000000, 5000, 2, 1, 5, 4, 4}, {std::string("1.2\0X", 5), "pkg\xE9", "desc"});
    ASSERT_TRUE(seen_.Wait(3));
    std::string caps;
    // Builds the array the handler's pointer refers to, as two 32-bit words in memory order. The
    // count 2 sent with it is in elements, not in its 8 bytes.
    for (uint32_t v : {5u, 0x108u}) caps.append(reinterpret_cast<const char *>(&v), 4);
    module_->Indicate(101, {2}, {caps});
    ASSERT_TRUE(seen_.Wait(4));
    auto lines = seen_.Lines();
    EXPECT_EQ(lines[0], "-125 -31 -120 -10 8 -105 -90 -85 -8 -70 -9 -95 252");
    EXPECT_EQ(lines[1], "tx 4294967297 rx 1099511627775");
    EXPECT_EQ(lines[2], "3 1 300 1000000 5000 2 1 " + std::string("1.2\0X", 5) + "|pkg\xE9|desc");
    EXPECT_EQ(lines[3], "2: 5 264");
    EXPECT_NE(seen_.thread, GetCurrentThreadId());
}

void SessionHandler(ULONG state, ULONG reason) { g_seen->Add(Fmt("state %lld reason %lld", state, reason)); }

TEST_F(UlvoModelTest, ARefusedRegistrationCallsNoHandler) {
    // Scripts ordinal 127, the session state registration, to answer 1070.
    module_->AddScript(UlvoScript::Status(127, 1070, 1));
    EXPECT_EQ((Call<ULONG>("SetSessionStateCallback", &SessionHandler)), 1070u);
    EXPECT_EQ(module_->State().registrations[kLibApi].count(127), 0u);
    // Sent in spite of the refusal, to show that the library did not keep the handler it was
    // offered.
    module_->Indicate(127, {2, 0});
    ULONG state = 0;
    EXPECT_EQ((Call<ULONG, ULONG *>("GetSessionState", &state)), 0u);  // the indication was read by now
    // Checks the signal and the list separately: a handler call would set the event and also leave
    // a line.
    EXPECT_EQ(WaitForSingleObject(seen_.event, 100), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(seen_.Lines().empty());
}

TEST_F(UlvoModelTest, TheReferenceLibrarySendsWithItsOwnFourArguments) {
    LoadReference();
    // The reference library makes a connection of its own. The one made in SetUp belongs to the
    // other library.
    ASSERT_EQ(Connect(ref_), 0u);
    const BYTE msg[3] = {1, 2, 3};
    ULONG failure = 77;
    // The two exports share a name but not a signature: this one has a pointer before the failure
    // code. Calling through the wrong type would put the failure pointer in the wrong place.
    auto apiSend = Fn<ULONG (*)(ULONG, ULONG, const BYTE *, void *, ULONG *)>("SendSMS");
    auto refSend = Fn<ULONG (*)(ULONG, ULONG, const BYTE *, ULONG *)>("SendSMS", ref_);
    EXPECT_EQ(apiSend(6, 3, msg, nullptr, &failure), 0u);
    EXPECT_EQ(refSend(6, 3, msg, &failure), 0u);
    // Both libraries talk to one module, so their messages end up in the same list.
    EXPECT_EQ(module_->State().sentSms.size(), 2u);
    // Still the preset 77: a successful send leaves the failure code alone.
    EXPECT_EQ(failure, 77u);
    // An empty message is refused by both, with the failure code written.
    EXPECT_EQ(apiSend(6, 0, msg, nullptr, &failure), 1001u);
    EXPECT_EQ(failure, 1u);
    // Reset so that the 1 below has to come from the second library and is not left over from the
    // first.
    failure = 0;
    EXPECT_EQ(refSend(6, 0, msg, &failure), 1001u);
    EXPECT_EQ(failure, 1u);
    // Counts the refused call as well as the accepted one, and leaves out those made through the
    // other library.
    EXPECT_EQ(module_->CountCalls(91, kLibRef), 2u);
    // Done here because TearDown frees the reference library without disconnecting it.
    Disconnect(ref_);
}

// ---------------------------------------------------------------- PIN

TEST_F(UlvoModelTest, UimPinCallsShareTheCardsStateMachine) {
    auto verify = Fn<ULONG (*)(ULONG, const char *, ULONG *, ULONG *)>("DMSUIMVerifyPIN");
    auto status = Fn<ULONG (*)(ULONG, ULONG *, ULONG *, ULONG *)>("DMSUIMGetPINStatus");
    auto unblock = Fn<ULONG (*)(ULONG, const char *, const char *, ULONG *, ULONG *)>("DMSUIMUnblockPIN");
    auto protect = Fn<ULONG (*)(ULONG, ULONG, const char *, ULONG *, ULONG *)>("DMSUIMSetPINProtection");
    auto change = Fn<ULONG (*)(ULONG, const char *, const char *, ULONG *, ULONG *)>("DMSUIMChangePIN");
    // 255 is a preset the model does not report, so an output that was not written can be told
    // from a real answer.
    ULONG st = 255, vr = 255, ur = 255;
    EXPECT_EQ(status(1, &st, &vr, &ur), 0u);
    EXPECT_EQ(st, 1u);  // enabled, not verified
    EXPECT_EQ(vr, 3u);
    vr = ur = 255;
    // One wrong try takes the PIN's counter from 3 to 2 and leaves the 10 tries of the unblocking
    // code. A failure reported by the model comes back as 1000 plus its error number.
    EXPECT_EQ(verify(1, "0000", &vr, &ur), 1000u + kErrIncorrectPin);
    EXPECT_EQ(vr, 2u);
    EXPECT_EQ(ur, 10u);
    vr = ur = 255;
    EXPECT_EQ(verify(2, "1234", &vr, &ur), 1070u);  // only PIN 1
    // A request refused for its PIN number writes no counters, unlike a wrong PIN.
    EXPECT_EQ(vr, 255u);
    EXPECT_EQ(verify(1, "1234", &vr, &ur), 0u);
    EXPECT_EQ(status(1, &st, &vr, &ur), 0u);
    // 2 means enabled and verified.
    EXPECT_EQ(st, 2u);
    // The second argument 0 switches the protection off. It needs the right PIN.
    EXPECT_EQ(protect(1, 0, "1234", &vr, &ur), 0u);
    EXPECT_EQ(status(1, &st, &vr, &ur), 0u);
    EXPECT_EQ(st, 3u);  // disabled
    EXPECT_EQ(change(1, "1234", "4321", &vr, &ur), 0u);
    // Three wrong tries use up the counter and block the PIN, even though the protection is off at
    // this point. The results are ignored because the status below tells the outcome.
    for (int i = 0; i < 3; ++i) verify(1, "9999", &vr, &ur);
    EXPECT_EQ(status(1, &st, &vr, &ur), 0u);
    EXPECT_EQ(st, 4u);  // blocked
    // 4321 is the right PIN since the change above, yet a blocked PIN refuses it: the block is
    // tested before the value.
    EXPECT_EQ(verify(1, "4321", &vr, &ur), 1000u + kErrPinBlocked);
    // Takes the unblocking code and a new PIN, which replaces 4321.
    EXPECT_EQ(unblock(1, "12345678", "1111", &vr, &ur), 0u);
    EXPECT_EQ(verify(1, "1111", &vr, &ur), 0u);
    // The card request sees the same state (Simwarden's view).
    std::vector<uint8_t> rec(2173, 0);
    ULONG zero = 0;
    EXPECT_EQ((Call<ULONG, ULONG *, BYTE *, void *>("ReadCardStatus", &zero, rec.data(), nullptr)), 0u);
    // Byte 278 of the record holds 2, the same value the status call gave after a correct PIN.
    EXPECT_EQ(rec[9 + 6 + 263], 2);
}

// ---------------------------------------------------------------- SMS store and codec

// The 24-byte SMS-SUBMIT of the test bench's SaveSMS default: international
// destination of 11 digits, a relative validity period, 7-bit alphabet, 11
// characters ("Hello World").
const std::vector<uint8_t> kSubmit = {0x11, 0x00, 0x0B, 0x91, 0x51, 0x41, 0x55, 0x05, 0x21, 0xF3, 0x00, 0x00,
                                      0xAA, 0x0B, 0xC8, 0x32, 0x9B, 0xFD, 0x06, 0x5D, 0xDF, 0x72, 0x36, 0x19};

void NewSmsHandler(ULONG storage, ULONG index) { g_seen->Add(Fmt("new %lld %lld", storage, index)); }

TEST_F(UlvoModelTest, SmsWrittenListedReadModifiedAndDeleted) {
    ASSERT_EQ(kSubmit.size(), 24u);
    sms::Decoded d;
    ASSERT_TRUE(sms::DecodeTpdu(kSubmit, true, &d));  // the hand-made bytes are what the codec reads
    EXPECT_EQ(d.text, u"Hello World");
    EXPECT_EQ(d.address, "+15145550123");

    auto save = Fn<ULONG (*)(ULONG, ULONG, ULONG, const BYTE *, ULONG *)>("SaveSMS");
    auto list = Fn<ULONG (*)(ULONG, const ULONG *, ULONG *, ULONG *)>("GetSMSList");
    auto get = Fn<ULONG (*)(ULONG, ULONG, ULONG *, ULONG *, ULONG *, BYTE *)>("GetSMS");
    auto modify = Fn<ULONG (*)(ULONG, ULONG, ULONG)>("ModifySMSStatus");
    auto del = Fn<ULONG (*)(ULONG, const ULONG *, const ULONG *)>("DeleteSMS");
    ULONG index = 99;
    EXPECT_EQ(save(1, 6, 24, kSubmit.data(), &index), 0u);
    // Kept because the next save overwrites index.
    ULONG first = index;
    EXPECT_EQ(save(1, 6, 24, kSubmit.data(), &index), 0u);
    // Equal bytes are not merged: the second save makes a second message.
    EXPECT_NE(index, first);

    // count goes in as the room in records and comes back as the number found. A record is two
    // words, index and tag, so 60 records need 120 words.
    ULONG count = 60, recs[120] = {};
    EXPECT_EQ(list(1, nullptr, &count, recs), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(recs[0], first);
    EXPECT_EQ(recs[1], 3u);  // a message to be sent is a draft
    ULONG tag = 3;
    // Set again because the call before left 2 in it, which would now be taken as the room.
    count = 60;
    EXPECT_EQ(list(0, &tag, &count, recs), 0u);  // the card storage holds none
    EXPECT_EQ(count, 0u);

    // size is the room in the buffer on the way in and the message's length on the way out.
    ULONG gotTag = 0, format = 0, size = 512;
    BYTE buf[512] = {};
    EXPECT_EQ(get(1, first, &gotTag, &format, &size, buf), 0u);
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(format, 6u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 24), kSubmit);
    size = 10;  // too small a buffer
    EXPECT_EQ(get(1, first, &gotTag, &format, &size, buf), 1070u);
    // The refusal leaves size at 10 and does not tell the length needed. The text encoder below
    // behaves differently and reports its count.
    EXPECT_EQ(size, 10u);

    // Retagged from 3 to 2, so the filtered list finds this message and not the second one, which
    // is still a draft.
    EXPECT_EQ(modify(1, first, 2), 0u);
    tag = 2;
    count = 60;
    EXPECT_EQ(list(1, &tag, &count, recs), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(modify(1, 999, 2), 1000u + kErrNoEntry);

    EXPECT_EQ(del(1, &first, nullptr), 0u);
    // The index is not reused or ignored after a delete: a second delete of it fails, as does the
    // read below.
    EXPECT_EQ(del(1, &first, nullptr), 1000u + kErrNoEntry);
    EXPECT_EQ(get(1, first, &gotTag, &format, &size, buf), 1000u + kErrNoEntry);
    // With neither an index nor a tag the whole storage goes. The second saved message was still
    // there until now.
    EXPECT_EQ(del(1, nullptr, nullptr), 0u);  // everything of the storage
    EXPECT_TRUE(module_->State().sms.empty());

    // A message arriving: the new-SMS handler hears of it on the library's thread.
    EXPECT_EQ((Call<ULONG>("SetNewSMSCallback", &NewSmsHandler)), 0u);
    // Returns the index it stored the message under, which the handler must report as well.
    uint32_t at = module_->ReceiveSms(1, 6, sms::EncodeDeliver("+15145550123", u"Hi", {0x26, 3, 0x17, 0x12, 0x30, 0, 0}));
    ASSERT_TRUE(seen_.Wait(1));
    EXPECT_EQ(seen_.Lines()[0], Fmt("new 1 %lld", at));
    // The store is full at its capacity.
    module_->With([](UlvoState &s) { s.smsCapacity = 1; });
    EXPECT_EQ(save(1, 6, 24, kSubmit.data(), &index), 1000u + kErrDeviceStorageFull);
}

using DecodeMo = ULONG (*)(const BYTE *, BYTE *, BYTE *, BYTE *, WCHAR *, BYTE *, BYTE *, BYTE *, BYTE *, BYTE *, BYTE *,
                           BYTE *, BYTE *, ULONG *, BYTE *, BYTE *);
using DecodeMt = ULONG (*)(const BYTE *, BYTE *, BYTE *, BYTE *, WCHAR *, BYTE *, BYTE *, BYTE *, BYTE *, BYTE *, BYTE *,
                           BYTE *, ULONG *, BYTE *, BYTE *);
using EncodeWcdma = ULONG (*)(BYTE *, BYTE *, BYTE, const char *, ULONG, const WCHAR *, const BYTE *, BYTE *, BYTE *,
                              BYTE *, BYTE *, const BYTE *, BYTE *);

TEST_F(UlvoModelTest, TextEncodedStoredReadAndDecoded) {
    // A text of 400 characters takes three segments; each is saved, read and decoded back.
    std::u16string text;
    // Letters repeat every 26, and a segment carries 153 characters here, so the segments start
    // with 'a', 'x' and 'u'. A swapped or repeated segment would show in the joined text. 400
    // characters split into 153 + 153 + 94.
    for (int i = 0; i < 400; ++i) text.push_back(char16_t(u'a' + i % 26));
    BYTE count = 5, alphabet = 0, rd = 0, srr = 0, rp = 0, vpf = 3;
    BYTE vp[7] = {0x11, 0x03, 0x01, 0x10, 0x11, 0x12, 0x92}, smsc[40] = "+14165550100";
    std::vector<BYTE> segs(5 * 177, 0);
    EXPECT_EQ(Fn<EncodeWcdma>("WCDMAEncodeMOTextMsg")(&count, segs.data(), 9, "+15145550123", ULONG(text.size()),
                                                       text.data(), smsc, &rd, &srr, &rp, &vpf, vp, &alphabet),
              0u);
    ASSERT_EQ(count, 3);
    std::u16string joined;
    for (int k = 0; k < count; ++k) {
        // Records lie at fixed steps of 177 whatever their length. The first byte is the length
        // passed to SaveSMS, and the message starts one byte later.
        const BYTE *seg = &segs[size_t(k) * 177];
        ULONG index = 0;
        ASSERT_EQ((Call<ULONG, ULONG, ULONG, ULONG, const BYTE *, ULONG *>("SaveSMS", 1, 6, seg[0], seg + 1, &index)), 0u);
        ULONG tag = 0, format = 0, size = 177;
        BYTE raw[177] = {};
        ASSERT_EQ((Call<ULONG, ULONG, ULONG, ULONG *, ULONG *, ULONG *, BYTE *>("GetSMS", 1, index, &tag, &format, &size, raw)),
                  0u);
        EXPECT_EQ(tag, 3u);
        // The three lengths go in as room and come back as lengths used. The presets of 9 and 0
        // differ from the values checked below, so an output that was skipped would be noticed.
        BYTE alen = 14, tlen = 160, slen = 14, dup = 9, reply = 9, status = 9, vform = 9, concat = 0, total = 0, seq = 0;
        BYTE addr[14] = {}, sc[14] = {}, validity[7] = {};
        // One unit more than the 160 characters announced, leaving space for a terminator.
        WCHAR out[161] = {};
        ULONG ref = 0;
        ASSERT_EQ(Fn<DecodeMo>("WCDMADecodeMOTextMsg")(raw, &alen, addr, &tlen, out, &slen, sc, &dup, &reply, &status,
                                                        &vform, validity, &concat, &ref, &total, &seq),
                  0u);
        EXPECT_STREQ(reinterpret_cast<char *>(addr), "+15145550123");
        EXPECT_STREQ(reinterpret_cast<char *>(sc), "+14165550100");
        EXPECT_EQ(vform, 3);
        EXPECT_EQ(std::vector<uint8_t>(validity, validity + 7), std::vector<uint8_t>(vp, vp + 7));
        EXPECT_EQ(concat, 1);
        // The reference is the 9 given to the encoder, the same in all three segments, which is
        // what ties them together.
        EXPECT_EQ(ref, 9u);
        EXPECT_EQ(total, 3);
        // Segments are numbered from 1, while k starts at 0.
        EXPECT_EQ(seq, k + 1);
        // Uses the returned length and not a terminator. The order of the loop gives the order of
        // the text.
        joined.append(out, tlen);
    }
    EXPECT_EQ(joined, text);

    // Six segments do not fit the five the caller has room for: refused, with the count needed.
    const std::u16string six(153 * 5 + 1, u'z');
    // Restored to the real room, since the first call left 3 in it.
    count = 5;
    EXPECT_EQ(Fn<EncodeWcdma>("WCDMAEncodeMOTextMsg")(&count, segs.data(), 1, "123", ULONG(six.size()), six.data(),
                                                       smsc, &rd, &srr, &rp, &vpf, vp, &alphabet),
              1070u);
    EXPECT_EQ(count, 6);

    // A character the 7-bit alphabet lacks: 897 and the alphabet that carries it.
    const std::u16string euro = u"10\u20AC";
    count = 5;
    // alphabet goes in as the one wanted. On a refusal for a character it comes back as the one
    // that would work, so a caller can try again with it, as done below.
    alphabet = 0;
    EXPECT_EQ(Fn<EncodeWcdma>("WCDMAEncodeMOTextMsg")(&count, segs.data(), 1, "123", ULONG(euro.size()), euro.data(),
                                                       smsc, &rd, &srr, &rp, &vpf, vp, &alphabet),
              kStatusImpossibleEncoding);
    EXPECT_EQ(alphabet, 2);
    EXPECT_EQ(count, 5);  // untouched
    alphabet = 2;
    EXPECT_EQ(Fn<EncodeWcdma>("WCDMAEncodeMOTextMsg")(&count, segs.data(), 1, "123", ULONG(euro.size()), euro.data(),
                                                       smsc, &rd, &srr, &rp, &vpf, vp, &alphabet),
              0u);
    EXPECT_EQ(count, 1);

    // A received message: the MT decoder gives the originator and the time stamp.
    const uint32_t at =
        module_->ReceiveSms(1, 6, sms::EncodeDeliver("+15145550123", u"Hi there", {0x26, 3, 0x17, 0x12, 0x30, 0x05, 0x08}));
    ULONG tag = 0, format = 0, size = 177;
    BYTE raw[177] = {};
    ASSERT_EQ((Call<ULONG, ULONG, ULONG, ULONG *, ULONG *, ULONG *, BYTE *>("GetSMS", 1, at, &tag, &format, &size, raw)), 0u);
    // A received message starts with tag 1, whereas one saved for sending had 3.
    EXPECT_EQ(tag, 1u);
    BYTE alen = 14, tlen = 160, slen = 14, more = 9, reply = 9, status = 9, concat = 9, total = 9, seq = 9;
    BYTE addr[14] = {}, sc[14] = {}, stamp[7] = {};
    WCHAR out[161] = {};
    ULONG ref = 9;
    ASSERT_EQ(Fn<DecodeMt>("WCDMADecodeMTTextMsg")(raw, &alen, addr, &tlen, out, &slen, sc, &more, &reply, &status, stamp,
                                                    &concat, &ref, &total, &seq),
              0u);
    EXPECT_STREQ(reinterpret_cast<char *>(addr), "+15145550123");
    EXPECT_EQ(std::u16string(out, tlen), u"Hi there");
    // The seven bytes pass through as they were given, without conversion to another form.
    EXPECT_EQ(std::vector<uint8_t>(stamp, stamp + 7), (std::vector<uint8_t>{0x26, 3, 0x17, 0x12, 0x30, 0x05, 0x08}));
    // Preset to 9, so the 0 was written: a message in one piece is reported as not concatenated.
    EXPECT_EQ(concat, 0);
    // The SUBMIT decoder refuses a DELIVER.
    EXPECT_EQ(Fn<DecodeMo>("WCDMADecodeMOTextMsg")(raw, &alen, addr, &tlen, out, &slen, sc, &more, &reply, &status,
                                                    &more, stamp, &concat, &ref, &total, &seq),
              1070u);
}

TEST_F(UlvoModelTest, CdmaTextEncodedSentAndDecoded) {
    using Encode = ULONG (*)(BYTE *, BYTE *, BYTE, const char *, ULONG, ULONG, const WCHAR *, ULONG, BYTE *, ULONG);
    const std::u16string text = u"Hello World!";
    // size is the room on the way in and the message's length on the way out, both in one byte.
    BYTE size = 240, alphabet = 0;
    BYTE msg[240] = {};
    ASSERT_EQ(Fn<Encode>("CDMAEncodeMOTextMsg")(&size, msg, 1, "5145550123", 0, ULONG(text.size()), text.data(), 0,
                                                &alphabet, 0),
              0u);
    // Stops before an empty message is handed to the decoder.
    ASSERT_GT(size, 0);
    sms::CdmaMessage m;
    ASSERT_TRUE(sms::DecodeCdma(std::vector<uint8_t>(msg, msg + size), &m));
    EXPECT_EQ(m.address, "5145550123");
    EXPECT_EQ(m.text, text);
    // Stored as a received message with a time stamp and a priority, then decoded by the library.
    m.hasTime = true;
    // Plain numbers with the year first, so the decoder below returns 26. The other format's time
    // stamp above carried its year as 0x26.
    m.time = {26, 3, 17, 12, 30, 5, 0};
    m.priority = 2;
    std::vector<uint8_t> bytes;
    uint8_t possible = 0;
    // The codec is called directly because the library's encoder has no argument for a time stamp
    // or a priority. The second argument picks alphabet 0.
    ASSERT_EQ(sms::EncodeCdma(m, 0, &bytes, &possible), 0u);
    // Format 0 marks this kind of message, where the tests above used 6. GetSMS has to give it
    // back, which the preset 9 makes visible.
    const uint32_t at = module_->ReceiveSms(1, 0, bytes);
    ULONG tag = 0, format = 9, len = 177;
    BYTE raw[177] = {};
    ASSERT_EQ((Call<ULONG, ULONG, ULONG, ULONG *, ULONG *, ULONG *, BYTE *>("GetSMS", 1, at, &tag, &format, &len, raw)), 0u);
    EXPECT_EQ(format, 0u);
    using Decode = ULONG (*)(ULONG, const BYTE *, ULONG *, BYTE *, BYTE *, BYTE *, WCHAR *, BYTE *, BYTE *, BYTE *, BYTE *,
                             BYTE *, BYTE *, BYTE *, ULONG *, ULONG *, BYTE *, ULONG, ULONG);
    ULONG unused = 0, userAck = 0, readAck = 0;
    BYTE alen = 14, tlen = 240, priority = 255, o1 = 255, o2 = 255, rel = 0, o3 = 0, alert = 255;
    BYTE addr[14] = {}, stamp[7] = {}, abs[7] = {};
    WCHAR out[241] = {};
    // Passes the length GetSMS returned, not the buffer's 177 bytes, because this decoder takes
    // the message's size as its first argument.
    ASSERT_EQ(Fn<Decode>("CDMADecodeMTTextMsg")(len, raw, &unused, &alen, addr, &tlen, out, &priority, &o1, &o2, stamp,
                                                abs, &rel, &o3, &userAck, &readAck, &alert, 0, 0),
              0u);
    EXPECT_STREQ(reinterpret_cast<char *>(addr), "5145550123");
    EXPECT_EQ(std::u16string(out, tlen), text);
    EXPECT_EQ(priority, 2);
    EXPECT_EQ(alert, 255);  // not in the message: left as preset
    EXPECT_EQ(stamp[0], 26);
    // More text than one message holds is refused.
    const std::u16string longText(200, u'x');
    alphabet = 2;
    size = 240;
    EXPECT_EQ(Fn<Encode>("CDMAEncodeMOTextMsg")(&size, msg, 1, "1", 0, ULONG(longText.size()), longText.data(), 0,
                                                &alphabet, 0),
              1070u);
    // UCS2 is needed for a character beyond ASCII.
    const std::u16string e = u"caf\u00E9\u4E2D";
    // Back to alphabet 0, since the call above used 2, in which this text would not be refused for
    // its characters.
    alphabet = 0;
    EXPECT_EQ(Fn<Encode>("CDMAEncodeMOTextMsg")(&size, msg, 1, "1", 0, ULONG(e.size()), e.data(), 0, &alphabet, 0),
              kStatusImpossibleEncoding);
    EXPECT_EQ(alphabet, 2);
}

// ---------------------------------------------------------------- data session

TEST_F(UlvoModelTest, DataSessionStartsReportsAndStops) {
    // Handlers are registered before the start, so the indication that the session is up cannot be
    // missed.
    EXPECT_EQ((Call<ULONG>("SetSessionStateCallback", &SessionHandler)), 0u);
    EXPECT_EQ((Call<ULONG>("SetByteTotalsCallback", &ByteTotalsHandler, BYTE(20))), 0u);
    using Start = ULONG (*)(ULONG *, ULONG *, ULONG *, ULONG *, ULONG *, const char *, ULONG *, ULONG *, const char *,
                            const char *, ULONG *, ULONG *);
    auto start = Fn<Start>("StartDataSession2");
    ULONG tech = 1, zero = 0, auth = 0, id = 0, reason = 0;
    ULONG addr = 0;
    EXPECT_EQ((Call<ULONG, ULONG *>("GetIPAddress", &addr)), 1070u);  // no session
    EXPECT_EQ(start(&tech, &zero, &zero, &zero, &zero, "internet.example", &zero, &auth, "user", "pw", &id, &reason), 0u);
    // id was preset to 0, and a running session has another value. The stop below needs it.
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(seen_.Wait(1));
    EXPECT_EQ(seen_.Lines()[0], "state 2 reason 0");
    EXPECT_EQ(module_->State().lastApn, "internet.example");
    ULONG state = 0;
    EXPECT_EQ((Call<ULONG, ULONG *>("GetSessionState", &state)), 0u);
    EXPECT_EQ(state, 2u);
    EXPECT_EQ((Call<ULONG, ULONG *>("GetIPAddress", &addr)), 0u);
    EXPECT_EQ(addr, 0x0A400102u);
    // One session at a time; a stop needs its id.
    ULONG id2 = 0;
    EXPECT_EQ(start(&tech, &zero, &zero, &zero, &zero, "x", &zero, &auth, "", "", &id2, &reason), 1070u);
    // The refused start hands out no id, and the first session runs on.
    EXPECT_EQ(id2, 0u);
    Sleep(2000);  // virtual time: the session moves bytes and lasts
    ULONGLONG duration = 0, tx = 0, rx = 0;
    EXPECT_EQ((Call<ULONG, ULONGLONG *>("GetSessionDuration", &duration)), 0u);
    // Lower bounds, since time also passes in the calls around the sleep. The duration is in
    // milliseconds.
    EXPECT_GE(duration, 2000u);
    EXPECT_EQ((Call<ULONG, ULONGLONG *, ULONGLONG *>("GetByteTotals", &tx, &rx)), 0u);
    EXPECT_GE(tx, 2000u);
    EXPECT_GE(rx, 8000u);
    // A wrong id is refused and leaves the session up, as the stop with the right one right after
    // shows.
    EXPECT_EQ((Call<ULONG, ULONG>("StopDataSession", id + 1)), 1070u);
    EXPECT_EQ((Call<ULONG, ULONG>("StopDataSession", id)), 0u);
    // The stop brings two lines, the new state and then the totals, on top of the one from the
    // start.
    ASSERT_TRUE(seen_.Wait(3));
    auto lines = seen_.Lines();
    EXPECT_EQ(lines[1], "state 1 reason 2");
    // Compares the beginning only, because the totals depend on how long the session lasted.
    EXPECT_EQ(lines[2].rfind("tx ", 0), 0u);
    EXPECT_EQ((Call<ULONG, ULONG *>("GetSessionState", &state)), 0u);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ((Call<ULONG, ULONG *>("GetIPAddress", &addr)), 1070u);
    // A refused start gives its failure reason.
    module_->With([](UlvoState &s) { s.sessionFailure = 27; });
    EXPECT_EQ(start(&tech, &zero, &zero, &zero, &zero, "x", &zero, &auth, "", "", &id2, &reason), 1000u + kErrCallFailed);
    EXPECT_EQ(reason, 27u);
}

// ---------------------------------------------------------------- position session

void PdsHandler(ULONG enabled, ULONG tracking) { g_seen->Add(Fmt("pds %lld %lld", enabled, tracking)); }
// Copies the sentence into the recorded line during the call, so its pointer is not kept.
void NmeaHandler(const char *sentence, ULONG mode) { g_seen->Add(Fmt("mode %lld ", mode) + sentence); }

TEST_F(UlvoModelTest, PositionSessionReportsStateAndNmea) {
    EXPECT_EQ((Call<ULONG>("SetPDSStateCallback", &PdsHandler)), 0u);
    EXPECT_EQ((Call<ULONG>("SetNMEAPlusCallback", &NmeaHandler)), 0u);
    // Preset to a value the model does not report, so the zero below must have been written.
    ULONG enabled = 0xFFFFFFFF, tracking = 0xFFFFFFFF;
    EXPECT_EQ((Call<ULONG, ULONG *, ULONG *>("GetPDSState", &enabled, &tracking)), 0u);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ((Call<ULONG, ULONG>("SetPDSState", 1)), 0u);
    // Switching on yields two indications, the state first and then a sentence, and the checks
    // below rely on that order.
    ASSERT_TRUE(seen_.Wait(2));
    auto lines = seen_.Lines();
    EXPECT_EQ(lines[0], "pds 1 1");
    EXPECT_EQ(lines[1], "mode 1 " + module_->State().nmeaSentence);
    EXPECT_EQ((Call<ULONG, ULONG *, ULONG *>("GetPDSState", &enabled, &tracking)), 0u);
    EXPECT_EQ(enabled, 1u);
    EXPECT_EQ(tracking, 1u);
    // A null handler takes the registration back.
    EXPECT_EQ((Call<ULONG>("SetNMEAPlusCallback", nullptr)), 0u);
    EXPECT_EQ((Call<ULONG, ULONG>("SetPDSState", 0)), 0u);
    ASSERT_TRUE(seen_.Wait(3));
    EXPECT_EQ(seen_.Lines()[2], "pds 0 0");
    // Three lines in all: after the handler was removed, no further sentence had been recorded by
    // this point.
    EXPECT_EQ(seen_.Lines().size(), 3u);
}

// ---------------------------------------------------------------- settings and scripts

TEST_F(UlvoModelTest, SettingsAreReadBackAndSpcGuarded) {
    ULONG a = 0, b = 0, c = 0;
    EXPECT_EQ((Call<ULONG, ULONG, ULONG>("SetNetworkPreference", 4, 26)), 0u);
    EXPECT_EQ((Call<ULONG, ULONG *, ULONG *, ULONG *>("GetNetworkPreference", &a, &b, &c)), 0u);
    EXPECT_EQ(a, 4u);
    EXPECT_EQ(b, 26u);
    // A wrong SPC changes nothing.
    BYTE accolc = 0;
    EXPECT_EQ((Call<ULONG, const char *, BYTE>("SetACCOLC", "123456", 9)), 1000u + kErrWrongSpc);
    EXPECT_EQ((Call<ULONG, BYTE *>("GetACCOLC", &accolc)), 0u);
    // 5 is the value the model starts with. The refused call carried 9, so the code is checked
    // before anything is stored.
    EXPECT_EQ(accolc, 5);
    EXPECT_EQ((Call<ULONG, const char *, BYTE>("SetACCOLC", "000000", 9)), 0u);
    EXPECT_EQ((Call<ULONG, BYTE *>("GetACCOLC", &accolc)), 0u);
    EXPECT_EQ(accolc, 9);
    // An optional input left out keeps its value.
    ULONG primary = 0x0A000001;
    // A null pointer means the value was not given. It is not stored as zero, as the second
    // address read below shows.
    EXPECT_EQ((Call<ULONG, const ULONG *, const ULONG *>("SetDNSSettings", &primary, nullptr)), 0u);
    EXPECT_EQ((Call<ULONG, ULONG *, ULONG *>("GetDNSSettings", &a, &b)), 0u);
    EXPECT_EQ(a, 0x0A000001u);
    EXPECT_EQ(b, 0x08080404u);
    // Texts: the SMSC address and the default profile's APN (also what ZeqGetApn reads).
    EXPECT_EQ((Call<ULONG, const char *, const char *>("SetSMSCAddress", "+15555550000", "145")), 0u);
    // 40 characters plus room for a terminator. The call is told 40.
    char addr[41] = {}, type[41] = {};
    EXPECT_EQ((Call<ULONG, BYTE, char *, BYTE, char *>("GetSMSCAddress", 40, addr, 40, type)), 0u);
    EXPECT_STREQ(addr, "+15555550000");
    ULONG pdp = 1, ip = 0, auth = 0;
    using SetProfile = ULONG (*)(ULONG, ULONG *, ULONG *, ULONG *, ULONG *, ULONG *, const char *, const char *,
                                 const char *, const char *);
    // The null pointers are optional inputs left out, as with the addresses above.
    EXPECT_EQ(Fn<SetProfile>("SetDefaultProfile")(0, &pdp, &ip, nullptr, nullptr, &auth, "Rogers", "apn.example", "u",
                                                   "secret"),
              0u);
    char apn[256] = {};
    // Another call than the one that wrote the profile, so both must work on the same stored name.
    // 255 is the room, one less than the buffer.
    EXPECT_EQ((Call<ULONG, ULONG, BYTE, BYTE, char *>("ZeqGetApn", 0, 3, 255, apn)), 0u);
    EXPECT_STREQ(apn, "apn.example");
    // Mobile IP profiles are kept by index.
    using SetMip = ULONG (*)(const char *, BYTE, BYTE *, ULONG *, ULONG *, ULONG *, BYTE *, const char *, ULONG *,
                             ULONG *, const char *, const char *);
    BYTE en = 1;
    ULONG home = 0x0A0A0A0A;
    EXPECT_EQ(Fn<SetMip>("SetMobileIPProfile")("000000", 3, &en, &home, nullptr, nullptr, nullptr, "nai@x", nullptr,
                                                nullptr, "", "k"),
              0u);
    using GetMip2 = ULONG (*)(BYTE, BYTE *, ULONG *, ULONG *, ULONG *, BYTE *, BYTE, char *, ULONG *, ULONG *, ULONG *,
                              ULONG *);
    BYTE enabled = 0, rev = 0;
    // The last two are preset to 9 so that the 0 and 1 expected below can be told from outputs
    // left alone.
    ULONG h = 0, p = 0, s2 = 0, haspi = 0, aaaspi = 0, hak = 9, aaak = 9;
    char nai[256] = {};
    EXPECT_EQ(Fn<GetMip2>("GetMobileIPProfile2")(3, &enabled, &h, &p, &s2, &rev, 255, nai, &haspi, &aaaspi, &hak, &aaak),
              0u);
    EXPECT_EQ(h, home);
    EXPECT_STREQ(nai, "nai@x");
    // The keys themselves are not handed back; the call answers with a 0 or 1 for each.
    EXPECT_EQ(hak, 0u);
    EXPECT_EQ(aaak, 1u);
    // A profile that was never set is refused instead of being answered with zeros.
    EXPECT_EQ(Fn<GetMip2>("GetMobileIPProfile2")(7, &enabled, &h, &p, &s2, &rev, 255, nai, &haspi, &aaaspi, &hak, &aaak),
              1070u);
}

TEST_F(UlvoModelTest, ScriptsOverrideAnyFunction) {
    auto list = Fn<ULONG (*)(ULONG, const ULONG *, ULONG *, ULONG *)>("GetSMSList");
    // One scripted answer and what the caller must then find in its count and records.
    struct Case {
        const char *what;
        UlvoScript script;
        ULONG status, count;
        std::vector<ULONG> first;  // the first four words of the records
    };
    std::vector<uint8_t> many;
    // 100 records of two words, (0, 1), (1, 1) and so on: 800 bytes for a caller with room for
    // 480. The first four words are therefore 0, 1, 1, 1.
    for (uint32_t i = 0; i < 100; ++i) PutU32(many, i), PutU32(many, 1);
    // The fill pattern of the caller's buffer: finding it again means the library wrote nothing
    // there.
    const std::vector<ULONG> untouched = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
    const Case cases[] = {
        {"1071", UlvoScript::Status(54, 1071), 1071, 60, untouched},
        {"897", UlvoScript::Status(54, 897), 897, 60, untouched},
        {"count beyond capacity", UlvoScript::Status(54, 0).Out(2, 100).OutBytes(3, many), 0, 100, {0, 1, 1, 1}},
        {"partial: only the count", UlvoScript::Status(54, 0).Out(2, 2), 0, 2, untouched},
    };
    for (const Case &c : cases) {
        // Drops the script of the case before, so that it cannot answer this one.
        module_->ClearScripts();
        module_->AddScript(c.script);
        ULONG count = 60;
        // 60 records are 120 words. The extra one is a guard that shows a write past the room
        // announced.
        std::vector<ULONG> recs(121, 0xEEEEEEEE);
        EXPECT_EQ(list(1, nullptr, &count, recs.data()), c.status) << c.what;
        // The scripted count of 100 passes through although it exceeds the room, so a caller
        // cannot take it as the number of records really written.
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(std::vector<ULONG>(recs.begin(), recs.begin() + 4), c.first) << c.what;
        EXPECT_EQ(recs[120], 0xEEEEEEEEu) << c.what << ": nothing beyond the 60 records";
    }
    // A text output filling its whole field comes without terminator.
    module_->ClearScripts();
    // 300 characters for a field of 255, with the terminator switched off. The text has to be cut
    // at the field's end.
    module_->AddScript(UlvoScript::Status(41, 0).OutText(1, std::string(300, 'M'), false));
    char model[257];
    // A visible fill, so the first byte not written can be found. The buffer is two bytes longer
    // than the field.
    std::memset(model, '#', sizeof model);
    EXPECT_EQ((Call<ULONG, BYTE, char *>("GetModelID", 255, model)), 0u);
    EXPECT_EQ(model[254], 'M');
    // Index 254 is the field's last byte and 255 the first beyond it. The '#' shows that neither
    // text nor a terminator went past the end.
    EXPECT_EQ(model[255], '#');
    // Every getter answers something plausible without a script.
    module_->ClearScripts();
    char rev[256] = {};
    EXPECT_EQ((Call<ULONG, BYTE, char *>("GetFirmwareRevision", 255, rev)), 0u);
    EXPECT_STREQ(rev, "ULVO_01.02.03");
}

}  // namespace
}  // namespace kit::sim::ulvo

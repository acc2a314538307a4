// The category "SMS": the module's message store, sending, the SMSC address,
// routes, the protocol and the new-message indication, and the text tests
// that encode and decode through the library's text codec. Every count and
// length the library returns is bounded by the buffer it describes before it
// is printed or passed back.
#include "ulvoapi_wms.h"

#include <algorithm>
#include <cstring>

#include "apitest.h"
#include "categories.h"

// Runs the SMS tests from a table that pairs a name with a function and its parameter set. The
// constructor hands over the reference library and fills the parameter sets, which are shared by
// the whole file, so it has to run before a test reads them. A test turns parameters into call
// arguments, calls the library with local buffers and writes the outcome as status lines. Several
// store and SMSC tests then repeat the call on the reference library, and that comparison replaces
// the first verdict. The text tests chain calls instead: fetch, check and decode, or encode and
// then save or send.
ULVO_PROTOTYPES_WMS(ULVO_DEFINE_IMPORT)

using namespace apx;

namespace {

// The capacities serve twice: as the value a count or size holds before the call, and as the limit
// when the answer is read. An array and its capacity therefore have to change together. A list
// record takes 8 bytes, so 60 records need 480.
constexpr ULONG kListCapacity = 60;       // GetSMSList records
constexpr ULONG kMessageBuffer = 512;     // GetSMS of the store tests
constexpr ULONG kRawMessageSize = 256;    // SaveSMS / SendSMS bytes
constexpr size_t kSmscField = 40;
constexpr BYTE kSmsRouteCapacity = 15;    // 16-byte routes
constexpr ULONG kRouteCapacity = 20;      // 4-byte routes in 80 bytes
constexpr ULONG kTextMessageSize = 177;   // the read tests' raw message
constexpr size_t kAddressField = 14;
// These are BYTEs because the decoders take the text length through a BYTE pointer, which limits a
// capacity to 255. The text arrays are declared one character longer than the value passed, so
// there is room for a final zero.
constexpr BYTE kWcdmaTextCapacity = 160, kCdmaTextCapacity = 240;
constexpr BYTE kSegmentCapacity = 5;
// A segment slot is one length byte followed by up to 176 message bytes, 177 in all. Five slots
// make a buffer of 885 bytes.
constexpr size_t kSegmentSize = 177, kSegmentRoom = 176;
constexpr BYTE kCdmaMessageCapacity = 240;
constexpr size_t kTextParamSize = 800;
constexpr ULONG kImpossibleEncoding = 897;
// The SMSC the text tests use when the module does not tell its own.
constexpr char kDefaultSmsc[] = "+14165550100";

// The table keeps the addresses of these sets, so they must live as long as the program.
// g_routesParams serves both SetSMSRoutes and SetRoutes, which therefore read the same four
// values. Values are found by name, so the text in SetParam and the text a test asks for must
// agree to the letter, spaces included: MessageTag here, but Message Type in the routes.
CParamList g_deleteParams, g_listParams, g_getParams, g_modifyParams, g_saveParams, g_sendParams, g_setSmscParams,
    g_routesParams, g_newSmsParams, g_protocolParams, g_readWcdmaParams, g_readCdmaParams, g_storeTextParams,
    g_sendTextParams, g_sendCdmaParams;

// Negative input wraps to the top of the range: -1 becomes 4294967295. Tests that give -1 a
// meaning of its own must therefore look at the signed value first, as DeleteSmsTest does.
ULONG Decimal(const CParamList *p, LPCWSTR name) { return static_cast<ULONG>(ParamDecimal(p, name)); }
// Keeps the lowest eight bits, without an error for larger input: 300 becomes 44, 256 becomes 0
// and -1 becomes 255.
BYTE Low8(const CParamList *p, LPCWSTR name) { return static_cast<BYTE>(ParamDecimal(p, name) & 0xFF); }
// Tests the whole number, not its low byte, so 256 counts as set here although Low8 would make it
// 0.
BYTE Flag(const CParamList *p, LPCWSTR name) { return ParamDecimal(p, name) != 0 ? 1 : 0; }

// Pairs of hex digits into `out` (cleared, `size` bytes); a last single digit
// pairs with the text's terminator. The text is read up to 2 x size digits.
void HexParam(const CParamList *p, LPCWSTR name, BYTE *out, size_t size) {
    // Two digits per byte plus the terminator: 513 characters for a 256-byte message. The extra
    // character also keeps text[i + 1] inside the vector when the number of digits is odd.
    std::vector<char> text(2 * size + 1);
    ParamToAnsi(p, name, text.data(), text.size());
    // Bytes without digits stay zero, so a caller that passes on more bytes than were typed sends
    // zeros and not old stack contents.
    std::memset(out, 0, size);
    const size_t len = std::strlen(text.data());
    // The text 11000B gives the bytes 0x11, 0x00 and 0x0B. The loop ends at whichever comes first,
    // the end of the text or a full output buffer.
    for (size_t i = 0, k = 0; i < len && k < size; i += 2, ++k) out[k] = HexPairToByte(text[i], text[i + 1]);
}

// The reference step of the status-only compare tests: equal statuses pass.
BOOL JudgeStatus(ULONG status, ULONG refStatus) { return JudgeReference(status, refStatus, true); }

// Builds both the function type and the lookup name from one word, so the two cannot drift apart.
// The result is used as a condition: without a reference function it is null, the comparison is
// skipped and the library's own verdict stands.
#define REF(name) ReferenceFunction<PFN_##name>(#name)

// ---- the store ----

BOOL DeleteSmsTest(CParamList *p) {
    Line(kStatusCall, u"FuncDeleteSMS");
    // Kept as signed numbers so that -1 can be recognised below. The unsigned copies exist because
    // the library takes the address of a value.
    const long indexValue = ParamDecimal(p, u"MessageIndex"), tagValue = ParamDecimal(p, u"MessageTag");
    ULONG index = static_cast<ULONG>(indexValue), tag = static_cast<ULONG>(tagValue);
    // A value of -1 passes a null pointer, separately for index and tag. With the defaults both
    // are null and the call carries only the storage type; with index 4 and tag -1 it carries the
    // storage type and the index.
    const ULONG status = DeleteSMS(Decimal(p, u"StorageType"), indexValue == -1 ? nullptr : &index,
                                   tagValue == -1 ? nullptr : &tag);
    if (!ResultLine(status)) return FALSE;
    Line(kStatusResult, u"DeleteSMS completed successfully");
    return TRUE;
}

// Takes the function as an argument so that the library and the reference get the same storage and
// tag, each with a fresh count and a cleared array. The count goes in as the capacity of 60 and
// comes back as the number of messages. The caller's array must hold 480 bytes, as the function
// sees only a pointer and cannot check it.
ULONG CallList(PFN_GetSMSList fn, const CParamList *p, ULONG &count, BYTE *records) {
    const long tagValue = ParamDecimal(p, u"MessageTag");
    ULONG tag = static_cast<ULONG>(tagValue);
    count = kListCapacity;
    std::memset(records, 0, kListCapacity * 8);
    return fn(Decimal(p, u"StorageType"), tagValue == -1 ? nullptr : &tag, &count, records);
}

// Reads the lowest byte first, whatever the alignment of the buffer: 01 02 00 00 gives 513. Each
// byte is widened before its shift, because a top byte of 0x80 or more shifted as a signed int
// would run into the sign bit.
ULONG U32At(const BYTE *b) { return ULONG(b[0]) | ULONG(b[1]) << 8 | ULONG(b[2]) << 16 | ULONG(b[3]) << 24; }

BOOL GetSmsListTest(CParamList *p) {
    Line(kStatusCall, u"FuncGetSMSList");
    ULONG count = 0;
    // A record holds the message index in its first four bytes and the tag in the last four.
    // Record 2 thus starts at byte 16 and has its tag at byte 20.
    BYTE records[kListCapacity * 8];
    const ULONG status = CallList(&GetSMSList, p, count, records);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        LineF(kStatusResult, u"Modem reports there are %d SMS messages", static_cast<int>(count));
        // A count beyond the array shows the records it holds.
        for (ULONG i = 0; i < count && i < kListCapacity; ++i)
            LineF(kStatusResult, u"Message Index: %d Message Tag: %d", static_cast<int>(U32At(records + 8 * i)),
                  static_cast<int>(U32At(records + 8 * i + 4)));
    }
    // The reference is asked even when the library's call failed, so two equal error statuses turn
    // a failed test into a passed one. The records themselves are not compared.
    if (auto ref = REF(GetSMSList)) {
        ULONG refCount = 0;
        BYTE refRecords[kListCapacity * 8];
        verdict = JudgeStatus(status, CallList(ref, p, refCount, refRecords));
    }
    return verdict;
}

BOOL GetSmsTest(CParamList *p) {
    Line(kStatusCall, u"FuncGetSMS");
    const ULONG storage = Decimal(p, u"StorageType"), index = Decimal(p, u"MessageIndex");
    // size tells the library how much room there is and is overwritten with the message length, so
    // it has to be set again before another call, as refSize is.
    ULONG tag = 0, format = 0, size = kMessageBuffer;
    BYTE message[kMessageBuffer] = {};
    const ULONG status = GetSMS(storage, index, &tag, &format, &size, message);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        // Shows the length as reported, while the lines below stop at the buffer's end. A reported
        // 600 is printed as 600 and followed by 512 byte lines.
        LineF(kStatusResult, u"Selected SMS is %d bytes long. Format: %x, Tag: %x", static_cast<int>(size),
              static_cast<unsigned>(format), static_cast<unsigned>(tag));
        for (ULONG i = 0; i < size && i < kMessageBuffer; ++i) LineF(kStatusResult, u"%02x", message[i]);
    }
    if (auto ref = REF(GetSMS)) {
        ULONG refTag = 0, refFormat = 0, refSize = kMessageBuffer;
        BYTE refMessage[kMessageBuffer] = {};
        verdict = JudgeStatus(status, ref(storage, index, &refTag, &refFormat, &refSize, refMessage));
    }
    return verdict;
}

BOOL ModifySmsStatusTest(CParamList *p) {
    Line(kStatusCall, u"FuncModifySMSStatus");
    const ULONG storage = Decimal(p, u"StorageType"), index = Decimal(p, u"MessageIndex"), tag = Decimal(p, u"MessageTag");
    const ULONG status = ModifySMSStatus(storage, index, tag);
    BOOL verdict = ResultLine(status);
    if (verdict) Line(kStatusResult, u"ModifySMSStatus completed successfully");
    // The reference gets the same request after the library has already made its own, so it meets
    // a message whose status may have been changed a moment before.
    if (auto ref = REF(ModifySMSStatus)) verdict = JudgeStatus(status, ref(storage, index, tag));
    return verdict;
}

// MessageSize is passed as it stands, but never beyond the 256-byte buffer.
bool RawMessage(const CParamList *p, ULONG &size, BYTE *message) {
    // The size is not derived from the digits. The default message has 48 digits, hence 24 bytes,
    // and MessageSize says 24; a smaller size sends only the start, and a larger one up to 256
    // adds zero bytes. An input of -1 becomes 4294967295 and is refused below.
    size = Decimal(p, u"MessageSize");
    HexParam(p, u"Message", message, kRawMessageSize);
    if (size > kRawMessageSize) {
        LineF(kStatusError, u"MessageSize %u exceeds the %u-byte message buffer", static_cast<unsigned>(size),
              static_cast<unsigned>(kRawMessageSize));
        return false;
    }
    return true;
}

BOOL SaveSmsTest(CParamList *p) {
    Line(kStatusCall, u"FuncSaveSMS");
    const ULONG storage = Decimal(p, u"StorageType"), format = Decimal(p, u"MessageFormat");
    ULONG size = 0, index = 0;
    BYTE message[kRawMessageSize];
    // A refused size ends the test before either library is called.
    if (!RawMessage(p, size, message)) return FALSE;
    const ULONG status = SaveSMS(storage, format, size, message, &index);
    BOOL verdict = ResultLine(status);
    if (verdict) LineF(kStatusResult, u"Message saved at index: %d", static_cast<int>(index));
    // With a reference present the test makes two save requests for one message. Only the statuses
    // are compared; the second index is dropped, since two saves need not end up in the same
    // place.
    if (auto ref = REF(SaveSMS)) {
        ULONG refIndex = 0;
        BYTE refMessage[kRawMessageSize];
        std::memcpy(refMessage, message, sizeof(message));
        verdict = JudgeStatus(status, ref(storage, format, size, refMessage, &refIndex));
    }
    return verdict;
}

BOOL SendSmsTest(CParamList *p) {
    Line(kStatusCall, u"FuncSendSMS");
    const ULONG format = Decimal(p, u"MessageFormat");
    ULONG size = 0, failure = 0;
    BYTE message[kRawMessageSize];
    if (!RawMessage(p, size, message)) return FALSE;
    const ULONG status = SendSMS(format, size, message, nullptr, &failure);
    BOOL verdict = ResultLine(status);
    // The failure code is shown only for a failed call and starts at 0, so a 0 here can also mean
    // that the library did not set it.
    if (!verdict) LineF(kStatusError, u"Message sending response %d", static_cast<int>(failure));
    // The library is checked apart from the function, so the attempt is announced even when the
    // reference does not export SendSMS. If it does, a second send request goes out.
    if (GetReferenceLibrary()) {
        Line(kStatusCall, u"Attempting to send with reference DLL");
        // REF cannot be used here, because the reference's SendSMS takes four arguments and the
        // library's takes five, with a pointer before the failure code. Calling it through the
        // five-argument type would put the failure address in the wrong place.
        if (auto ref = ReferenceFunction<PFN_RefSendSMS>("SendSMS")) {
            ULONG refFailure = 0;
            BYTE refMessage[kRawMessageSize];
            std::memcpy(refMessage, message, sizeof(message));
            verdict = JudgeStatus(status, ref(format, size, refMessage, &refFailure));
        }
    }
    return verdict;
}

// ---- SMSC ----

struct SmscRecord {
    char address[kSmscField + 1];  // one zero byte more than the library is told
    char type[kSmscField + 1];
};

ULONG CallSmsc(PFN_GetSMSCAddress fn, SmscRecord &r) {
    // Clears the extra byte of each field too. An address that fills all 40 bytes without a
    // terminator then still ends at byte 41.
    std::memset(&r, 0, sizeof(r));
    return fn(kSmscField, r.address, kSmscField, r.type);
}

BOOL GetSmscAddressTest(CParamList *) {
    Line(kStatusCall, u"FuncGetSMSCAddress");
    SmscRecord r;
    const ULONG status = CallSmsc(&GetSMSCAddress, r);
    BOOL verdict = ResultLine(status);
    if (verdict) {
        Line(kStatusResult, u"GetSMSCAddress completed successfully");
        // The widened texts are temporaries that live until the end of this statement, which is
        // long enough for LineF. Keeping one of the GetString pointers for a later line would
        // leave it dangling.
        LineF(kStatusResult, u"SMSC Address Type: %s, SMSC Address: %s", WidenField(r.type, kSmscField).GetString(),
              WidenField(r.address, kSmscField).GetString());
    }
    if (auto ref = REF(GetSMSCAddress)) {
        SmscRecord q;
        verdict = JudgeStatus(status, CallSmsc(ref, q));
    }
    return verdict;
}

// An 8-bit text parameter in a cleared field of `size` bytes; a text that does
// not fit with its terminator is refused with an error line.
bool FieldParam(const CParamList *p, LPCWSTR name, char *field, size_t size) {
    if (ParamToAnsi(p, name, field, size)) return true;
    LineF(kStatusError, u"%s is longer than %d bytes", name, static_cast<int>(size - 1));
    return false;
}

BOOL SetSmscAddressTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetSMSCAddress");
    char type[kSmscField], address[kSmscField];
    // The check stops at the first text that does not fit, so one error line appears even if both
    // are too long. Each field holds 39 characters and a terminator.
    if (!FieldParam(p, u"SmscType", type, sizeof(type)) || !FieldParam(p, u"SmscAddress", address, sizeof(address)))
        return FALSE;
    // The address goes first and the type second, the reverse of the order in which they are read
    // above. Both are char pointers, so a swap would compile.
    const ULONG status = SetSMSCAddress(address, type);
    BOOL verdict = ResultLine(status);
    if (verdict) Line(kStatusResult, u"SetSMSCAddress completed successfully");
    if (auto ref = REF(SetSMSCAddress)) {
        char refType[kSmscField], refAddress[kSmscField];
        std::memcpy(refType, type, sizeof(type));
        std::memcpy(refAddress, address, sizeof(address));
        verdict = JudgeStatus(status, ref(refAddress, refType));
    }
    return verdict;
}

// ---- routes ----

BOOL GetSmsRoutesTest(CParamList *) {
    Line(kStatusCall, u"FuncGetSMSRoutes");
    BYTE count = kSmsRouteCapacity;
    BYTE routes[kSmsRouteCapacity * 16] = {};
    if (!ResultLine(GetSMSRoutes(&count, routes), u"Result: %4d")) return FALSE;
    LineF(kStatusResult, u"Modem reports there are %d routes", static_cast<int>(count));
    // Only the first 15 routes are read, whatever the count says. A route is four 32-bit values,
    // so the second begins at byte 16; the printed numbers start at 1.
    for (BYTE i = 0; i < count && i < kSmsRouteCapacity; ++i) {
        const BYTE *r = routes + 16 * i;
        LineF(kStatusResult, u"Route: %d; Type: %d; Class: %d; Storage: %d; Value: %d", i + 1,
              static_cast<int>(U32At(r)), static_cast<int>(U32At(r + 4)), static_cast<int>(U32At(r + 8)),
              static_cast<int>(U32At(r + 12)));
    }
    return TRUE;
}

// The inverse of U32At: 513 is stored as 01 02 00 00.
void PutU32(BYTE *b, ULONG v) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<BYTE>(v >> (8 * i));
}

BOOL SetSmsRoutesTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetSMSRoutes");
    BYTE count = 1;
    // Needs no clearing, since the four writes at offsets 0, 4, 8 and 12 fill all 16 bytes.
    BYTE route[16];
    const ULONG v[4] = {Decimal(p, u"Message Type"), Decimal(p, u"Message Class"), Decimal(p, u"Route Storage"),
                        Decimal(p, u"Receipt Action")};
    for (int i = 0; i < 4; ++i) PutU32(route + 4 * i, v[i]);
    LineF(kStatusCall, u"Setting Type: %d; Class: %d; Storage: %d; Value: %d", static_cast<int>(v[0]),
          static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]));
    return ResultLine(SetSMSRoutes(&count, route), u"Result: %4d");
}

// In this shorter route form each field is a single byte, so four bytes make one route, against 16
// in the form of GetSMSRoutes.
void RouteLines(int number, const BYTE *r) {
    LineF(kStatusResult, u"Route: %d; Message Type: %d; Message Class: %d", number, r[0], r[1]);
    LineF(kStatusResult, u"Route: %d; Route Storage: %d; ReceiptAction: %d", number, r[2], r[3]);
}

BOOL GetRoutesTest(CParamList *) {
    Line(kStatusCall, u"FuncGetRoutes");
    ULONG count = kRouteCapacity;
    BYTE routes[kRouteCapacity * 4] = {};
    if (!ResultLine(GetRoutes(&count, routes), u"Result: %4d")) return FALSE;
    LineF(kStatusResult, u"Modem reports there are %d routes", static_cast<int>(count));
    for (ULONG i = 0; i < count && i < kRouteCapacity; ++i) RouteLines(static_cast<int>(i + 1), routes + 4 * i);
    return TRUE;
}

BOOL SetRoutesTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetRoutes");
    // Values are cut to eight bits here, while SetSmsRoutesTest passes the same parameters as
    // 32-bit values: 256 arrives there whole and here as 0. The lines printed after the call show
    // the cut bytes, which are what was passed.
    BYTE route[4] = {Low8(p, u"Message Type"), Low8(p, u"Message Class"), Low8(p, u"Route Storage"),
                     Low8(p, u"Receipt Action")};
    const ULONG count = 1;
    if (!ResultLine(SetRoutes(count, route), u"Result: %4d")) return FALSE;
    LineF(kStatusResult, u"%d routes set", static_cast<int>(count));
    RouteLines(1, route);
    return TRUE;
}

// ---- indication, protocol ----

void NewSmsCallback(ULONG storage, ULONG index) {
    // Called by the library when a message arrives, possibly long after the test that registered
    // it has returned. It therefore relies on its two arguments alone.
    LineF(kStatusIndication, u"New SMS message: StorageType %d", static_cast<int>(storage));
    LineF(kStatusIndication, u"New SMS message: nMessageIndex %d", static_cast<int>(index));
}

BOOL SetNewSmsCallbackTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetNewSmsCallback");
    // Any value but 0 registers the handler, and 0 passes a null pointer in its place. The result
    // tells only whether the library accepted the request, not whether an indication has come.
    return ResultLine(SetNewSMSCallback(ParamDecimal(p, u"Enable") != 0 ? &NewSmsCallback : nullptr), u"Result: %d");
}

BOOL SetSmsProtocolTest(CParamList *p) {
    Line(kStatusCall, u"FuncSetSMSProtocol");
    const ULONG status = SetSMSProtocol(Low8(p, u"MessageProtocol"));
    LineF(kStatusResult, u"Result: %d", static_cast<int>(status));
    return status == 0;
}

BOOL GetSmsProtocolTest(CParamList *) {
    Line(kStatusCall, u"FuncGetSMSProtocol");
    BYTE protocol = 0;
    const ULONG status = GetSMSProtocol(&protocol);
    LineF(kStatusResult, u"Result: %d", static_cast<int>(status));
    if (status != 0) return FALSE;
    LineF(kStatusResult, u"SMS Protocol: %d", protocol);
    return TRUE;
}

// ---- text tests ----

LPCWSTR MonthName(BYTE month) {
    static const LPCWSTR names[] = {u"JAN", u"FEB", u"MAR",  u"APR", u"MAY", u"JUN",
                                    u"JULY", u"AUG", u"SEPT", u"OCT", u"NOV", u"DEC"};
    // The range check comes before the table is read, so 0 or 13 gives null instead of a read
    // outside the array. Callers then print the month as a number.
    return month >= 1 && month <= 12 ? names[month - 1] : nullptr;
}

// A 7-byte time (year, month, day, hour, minute, second, zone) after `prefix`,
// in hexadecimal (GSM/WCDMA) or decimal (CDMA) conversions.
void TimeLine(LPCWSTR prefix, const BYTE *t, bool hex) {
    CString format;
    // The line is built in two steps. The first Format puts in the prefix and month name and
    // reduces each doubled percent sign to one; LineF then fills in the numbers. With hex set and
    // the bytes 11 03 01 10 11 12 92, this gives 2011 MAR  1 10:11:12 92 after the prefix. A
    // percent sign in the prefix would be taken for a conversion in the second step.
    if (LPCWSTR month = MonthName(t[1])) {
        format.Format(hex ? u"%s20%%02x %s %%2x %%02x:%%02x:%%02x %%2x" : u"%s20%%02d %s %%2d %%02d:%%02d:%%02d %%2d",
                      prefix, month);
        // Leaves out t[1], which is already in the text as the month name. The variant below has a
        // conversion for it and so needs all seven bytes; conversions and arguments must stay in
        // step.
        LineF(kStatusResult, format.GetString(), t[0], t[2], t[3], t[4], t[5], t[6]);
        return;
    }
    format.Format(hex ? u"%s20%%02x Month[%%d] %%2x %%02x:%%02x:%%02x %%2x"
                      : u"%s20%%02d Month[%%d] %%2d %%02d:%%02d:%%02d %%2d",
                  prefix);
    LineF(kStatusResult, format.GetString(), t[0], t[1], t[2], t[3], t[4], t[5], t[6]);
}

void CdmaTimeLine(LPCWSTR prefix, const BYTE *t) {
    // Only when year and month are both 255 is the time reported as unavailable. If just one of
    // them is 255, the line is still printed by TimeLine with the number as it is.
    if (!MonthName(t[1]) && t[0] == 255 && t[1] == 255) {
        LineF(kStatusResult, u"%sUnavailable", prefix);
        return;
    }
    TimeLine(prefix, t, false);
}

void TagLine(ULONG tag) {
    static const LPCWSTR names[] = {u"MessageTag: MT Read (%d)", u"MessageTag: MT Unread (%d)",
                                    u"MessageTag: MO Sent (%d)", u"MessageTag: MO Draft (%d)"};
    // The tag is unsigned, so one upper bound keeps the index within the table. Tags 0 and 1 stand
    // for received messages and 2 and 3 for the module's own, which is the split the read tests
    // use to pick a decoder.
    LineF(kStatusResult, tag <= 3 ? names[tag] : u"MessageTag: Undefined (%d)", static_cast<int>(tag));
}

// The raw message of a read test; FALSE (its lines added) when it cannot be decoded.
struct RawText {
    // The size must hold the capacity before GetSMS is called and holds the message length
    // afterwards, so a fresh object is needed for every read.
    ULONG tag = 0, format = 0, size = kTextMessageSize;
    BYTE bytes[kTextMessageSize] = {};
};

bool ReadRaw(const CParamList *p, RawText &m, ULONG wantFormat, LPCWSTR wrongFormat) {
    // The answers in m are looked at only after a good status. The format is checked next, because
    // the two message kinds need different decoders, and the tag line appears only once the
    // message is fit to be decoded.
    const ULONG status = GetSMS(Decimal(p, u"StorageType"), Decimal(p, u"MessageIndex"), &m.tag, &m.format, &m.size, m.bytes);
    if (!ResultLine(status, u"GetSMS()Result: %4d")) return false;
    if (m.format != wantFormat) {
        Line(kStatusCall, wrongFormat);
        return false;
    }
    // The decoders read at most the buffer: a longer message is not decoded.
    if (m.size > kTextMessageSize) {
        LineF(kStatusError, u"Message length %u exceeds the %u-byte buffer", static_cast<unsigned>(m.size),
              static_cast<unsigned>(kTextMessageSize));
        return false;
    }
    TagLine(m.tag);
    return true;
}

BOOL ReadWcdmaTextTest(CParamList *p) {
    Line(kStatusCall, u"FuncReadWCDMATextMsg");
    RawText m;
    // Format 6 is also what the WCDMA encode test passes to SaveSMS and SendSMS, as 0 is for the
    // CDMA tests. Messages stored by one can thus be read back by the other.
    if (!ReadRaw(p, m, 6, u"NON WCDMA message index")) return FALSE;
    // The sizes go in as capacities and come back as lengths. The library is told 14 bytes and 160
    // characters while the arrays have 15 and 161, so the last element stays zero if it keeps to
    // its limits.
    BYTE addressSize = kAddressField, textLength = kWcdmaTextCapacity, scSize = kAddressField;
    char address[kAddressField + 1] = {}, sc[kAddressField + 1] = {};
    WCHAR text[kWcdmaTextCapacity + 1] = {};
    BYTE concat = 0, total = 0, seq = 0;
    ULONG refNum = 0;
    // Received and own messages carry different fields: a time stamp and a sender in one, a
    // validity period and a destination in the other. This decoder is given no message length, so
    // it relies on the buffer, which is zero behind the message.
    if (m.tag <= 1) {
        BYTE more = 0, reply = 0, statusInd = 0, stamp[7] = {};
        const ULONG status = WCDMADecodeMTTextMsg(m.bytes, &addressSize, address, &textLength, text, &scSize, sc, &more,
                                                  &reply, &statusInd, stamp, &concat, &refNum, &total, &seq);
        if (!ResultLine(status, u"WCDMADecodeMTTextMsg()  Result: %4d")) return FALSE;
        LineF(kStatusResult, u"More[%d] Reply[%d] Status[%d]", more, reply, statusInd);
        TimeLine(u"TimeStamp: ", stamp, true);
        LineF(kStatusResult, u"OriginatingAddress: %s", WidenField(address, kAddressField).GetString());
    } else if (m.tag <= 3) {
        BYTE dup = 0, reply = 0, statusReq = 0, vpf = 0, vp[7] = {};
        const ULONG status = WCDMADecodeMOTextMsg(m.bytes, &addressSize, address, &textLength, text, &scSize, sc, &dup,
                                                  &reply, &statusReq, &vpf, vp, &concat, &refNum, &total, &seq);
        if (!ResultLine(status, u"WCDMADecodeMOTextMsg()  Result: %4d")) return FALSE;
        LineF(kStatusResult, u"Duplicates[%d] Reply[%d] Status[%d]", dup, reply, statusReq);
        // The format decides how much of the seven bytes counts. Format 1 uses the first byte
        // alone, 2 shows all seven as plain hex digits, and 3 reads them as a time in the same
        // layout as the time stamp.
        if (vpf == 0)
            Line(kStatusResult, u"No Validity Period Present");
        else if (vpf == 1)
            LineF(kStatusResult, u"Relative Validity Period [%d]", vp[0]);
        else if (vpf == 2)
            LineF(kStatusResult, u"Enhanced Validity Period [%02x%02x%02x%02x%02x%02x%02x]", vp[0], vp[1], vp[2], vp[3],
                  vp[4], vp[5], vp[6]);
        else if (vpf == 3)
            TimeLine(u"Validity Period: ", vp, true);
        else
            LineF(kStatusResult, u"UNKNOWN Validity Period Format [%d]", vpf);
        LineF(kStatusResult, u"DestinationAddress: %s", WidenField(address, kAddressField).GetString());
    }
    LineF(kStatusResult, u"ScAddress: %s", WidenField(sc, kAddressField).GetString());
    LineF(kStatusResult, u"ConCat: %d  RefNum: %d, TotalSeq: %d SeqNum: %d", concat, static_cast<int>(refNum), total, seq);
    LineF(kStatusResult, u"MessageLength: %d", textLength);
    LineF(kStatusResult, u"message: %s", text);  // the buffer's last character stays zero
    return TRUE;
}

BOOL ReadCdmaTextTest(CParamList *p) {
    Line(kStatusCall, u"FuncReadCDMATextMsg");
    RawText m;
    if (!ReadRaw(p, m, 0, u"NON CDMA message index")) return FALSE;
    BYTE addressSize = kAddressField, textLength = kCdmaTextCapacity;
    char address[kAddressField + 1] = {};
    WCHAR text[kCdmaTextCapacity + 1] = {};
    // 255 is the mark for unavailable in the lines below, so a priority or alert that the decoder
    // leaves alone is reported as such. The same happens for tags above 1, where no decoder runs;
    // the times and the relative period start at zero instead.
    BYTE priority = 255, unused2 = 255, unused3 = 255, stamp[7] = {}, absVp[7] = {}, relVp = 0, unused4 = 0, alert = 255;
    ULONG unused1 = 0, userAck = 0, readAck = 0;
    if (m.tag <= 1) {
        const ULONG status = CDMADecodeMTTextMsg(m.size, m.bytes, &unused1, &addressSize, address, &textLength, text,
                                                 &priority, &unused2, &unused3, stamp, absVp, &relVp, &unused4, &userAck,
                                                 &readAck, &alert, 0, 0);
        if (!ResultLine(status, u"CDMADecodeMTTextMsg()  Result: %4d")) return FALSE;
        LineF(kStatusResult, u"SendAddress: %s", WidenField(address, kAddressField).GetString());
        LineF(kStatusResult, u"UserAck[%d] ReadAck[%d]", static_cast<int>(userAck), static_cast<int>(readAck));
        CdmaTimeLine(u"TimeStamp: ", stamp);
    }
    CdmaTimeLine(u"Absolute Validity Period: ", absVp);
    if (relVp == 255)
        Line(kStatusResult, u"Relative Validity Period: Unavailable");
    else
        LineF(kStatusResult, u"Relative Validity Period: %d", relVp);
    static const LPCWSTR priorities[] = {u"Priority: Normal", u"Priority: Interative", u"Priority: Urgent",
                                         u"Priority: Emergency"};
    // Values 0 to 3 pick a name, 255 means that none was given, and anything else is shown as a
    // number, so the table is never read past its fourth entry. The alert below follows the same
    // pattern.
    if (priority <= 3)
        Line(kStatusResult, priorities[priority]);
    else if (priority == 255)
        Line(kStatusResult, u"Priority: Unavailable");
    else
        LineF(kStatusResult, u"Priority: UNKNOWN[%d]", priority);
    static const LPCWSTR alerts[] = {u"Alert: Default", u"Alert: Low", u"Alert: Medium", u"Alert: High"};
    if (alert <= 3)
        Line(kStatusResult, alerts[alert]);
    else if (alert == 255)
        Line(kStatusResult, u"Alert: Unavailable");
    else
        LineF(kStatusResult, u"Alert: UNKNOWN[%d]", alert);
    LineF(kStatusResult, u"textMessageLength: %d", textLength);
    LineF(kStatusResult, u"textMessage: %s", text);
    return TRUE;
}

// The destination address and the text of the encode tests. FALSE (with an
// error line) for an address that does not fit its 14-byte field.
struct TextInput {
    char address[kAddressField];
    WCHAR text[kTextParamSize] = {};
    ULONG length = 0;
    bool Read(const CParamList *p) {
        const CString t = p->GetValue(u"Text Message");
        // A longer text is cut without an error line: of 1000 characters, 799 remain, and the zero
        // behind them ends the text. The length counts WCHAR units, so a character made of two
        // units counts twice and can be split by the cut.
        length = static_cast<ULONG>(std::min<size_t>(static_cast<size_t>(t.GetLength()), kTextParamSize - 1));
        // The copy needs bytes, hence the multiplication. The local string t must stay alive here,
        // because GetString points into it.
        std::memcpy(text, t.GetString(), length * sizeof(WCHAR));
        return FieldParam(p, u"Destination Address", address, sizeof(address));
    }
};

void ImpossibleEncodingLine(BYTE alphabet) {
    LineF(kStatusError, u"ZEQ_ERR_API_IMPOSSIBLE_ENCODING possible encoding: %d", alphabet);
}

BOOL WcdmaEncodeTest(CParamList *p, bool store) {
    LPCWSTR name = store ? u"FuncStoreWCDMATextMsg" : u"FuncSendWCDMATextMsg";
    Line(kStatusCall, name);
    char smsc[kSmscField] = {};
    SmscRecord r;
    // The module's own SMSC address is preferred; any non-zero status selects the default. The
    // field was cleared beforehand, so the 39 copied bytes are always followed by a zero.
    if (CallSmsc(&GetSMSCAddress, r) == 0) {
        // At most 39 bytes of the field, always terminated.
        std::memcpy(smsc, r.address, kSmscField - 1);
        LineF(kStatusInfo, u"%s()  SMSC address: %s", name, WidenField(smsc, kSmscField).GetString());
    } else {
        // sizeof counts the terminator as well: 12 characters and a zero make 13 bytes, well
        // within the 40-byte field.
        std::memcpy(smsc, kDefaultSmsc, sizeof(kDefaultSmsc));
    }
    TextInput in;
    if (!in.Read(p)) return FALSE;
    // The validity period: at most 14 digits for its 7 bytes.
    char vpText[16];
    // Both halves are needed. The 16-byte field has room for 15 digits, so a text of 15 passes the
    // first check and is caught by the length, while a longer one already fails to fit.
    if (!ParamToAnsi(p, u"Validity Period", vpText, sizeof(vpText)) || std::strlen(vpText) > 14) {
        Line(kStatusError, u"Validity Period is longer than 14 digits");
        return FALSE;
    }
    BYTE vp[7];
    // Fourteen digits fill the seven bytes exactly; with fewer, the remaining bytes are zero.
    HexParam(p, u"Validity Period", vp, sizeof(vp));
    BYTE dup = Flag(p, u"Reject Duplicates"), srr = Flag(p, u"Status Report Request"), reply = Flag(p, u"Reply Path");
    BYTE vpf = Low8(p, u"Validity Format"), alphabet = Low8(p, u"Encoding Alphabet");
    // Goes in as the number of slots and comes back as the number of segments made, so the loop
    // below checks it against the capacity again.
    BYTE count = kSegmentCapacity;
    BYTE segments[kSegmentCapacity * kSegmentSize] = {};
    const ULONG status = WCDMAEncodeMOTextMsg(&count, segments, Low8(p, u"Message Reference Number"), in.address,
                                              in.length, in.text, smsc, &dup, &srr, &reply, &vpf, vp, &alphabet);
    ResultLine(status, u"WCDMAEncodeMOTextMsg()  Result: %4d");
    // The encoder gets the address of alphabet and may change it, so the line has to come after
    // the call to show the value left there.
    if (status == kImpossibleEncoding) ImpossibleEncodingLine(alphabet);
    // From here on the return value is TRUE whatever the encoder, SaveSMS or SendSMS answers.
    // Their failures show only in the status lines.
    if (status != 0) return TRUE;
    const ULONG storage = Decimal(p, u"StorageType");
    ULONG index = 0, failure = 0;
    // Only the segments the buffer holds, each no longer than its room.
    for (int k = 1; k <= count && k <= kSegmentCapacity; ++k) {
        // Segments are numbered from 1 to match the printed lines, so segment 3 starts at byte
        // 354. Its first byte is the length, and the message itself begins one byte later.
        BYTE *segment = segments + (k - 1) * kSegmentSize;
        const BYTE length = segment[0];
        if (length > kSegmentRoom) {
            LineF(kStatusError, u"Segment[%d] length %d exceeds its %d bytes", k, length, static_cast<int>(kSegmentRoom));
            // Drops only this segment. The following ones are still saved or sent, so a long text
            // can go out with a part left out.
            continue;
        }
        if (store) {
            // index is shared by all rounds. If a save fails without setting it, the line shows
            // the index of the segment before.
            const ULONG s = SaveSMS(storage, 6, length, segment + 1, &index);
            LineF(s == 0 ? kStatusResult : kStatusError, u"SaveSMS()  Result: %4d  Segment[%d] Index[%d]",
                  static_cast<int>(s), k, static_cast<int>(index));
        } else {
            const ULONG s = SendSMS(6, length, segment + 1, nullptr, &failure);
            LineF(s == 0 ? kStatusResult : kStatusError, u"SendSMS()  Result: %4d  Segment[%d] failure[%d]",
                  static_cast<int>(s), k, static_cast<int>(failure));
        }
    }
    return TRUE;
}

// The table needs functions with a single parameter, so these two wrappers supply the flag.
// Storing and sending share everything up to the last call for each segment.
BOOL StoreWcdmaTextTest(CParamList *p) { return WcdmaEncodeTest(p, true); }
BOOL SendWcdmaTextTest(CParamList *p) { return WcdmaEncodeTest(p, false); }

BOOL SendCdmaTextTest(CParamList *p) {
    Line(kStatusCall, u"FuncSendCDMATextMsg");
    TextInput in;
    if (!in.Read(p)) return FALSE;
    BYTE alphabet = Low8(p, u"Encoding Alphabet");
    // As a BYTE the returned size can reach 255, which is why the check after encoding against the
    // 240-byte buffer is not idle: 241 to 255 are refused there.
    BYTE size = kCdmaMessageCapacity;
    BYTE message[kCdmaMessageCapacity] = {};
    const ULONG status = CDMAEncodeMOTextMsg(&size, message, Low8(p, u"Message Reference Number"), in.address, 0,
                                             in.length, in.text, 0, &alphabet, 0);
    ResultLine(status, u"CDMAEncodeMOTextMsg()  Result: %4d");
    if (status == 0) {
        if (size > kCdmaMessageCapacity) {
            LineF(kStatusError, u"Encoded size %d exceeds the %d-byte buffer", size, static_cast<int>(kCdmaMessageCapacity));
            return TRUE;
        }
        ULONG failure = 0;
        // The encoder makes one message and no segments, so a single send with format 0 is enough.
        // Its status decides the kind of line but not the test's return value.
        const ULONG s = SendSMS(0, size, message, nullptr, &failure);
        LineF(s == 0 ? kStatusResult : kStatusError, u"SendSMS()  Result: %4d failure[%d]", static_cast<int>(s),
              static_cast<int>(failure));
    } else if (status == kImpossibleEncoding) {
        ImpossibleEncodingLine(alphabet);
    }
    return TRUE;
}

#undef REF

}  // namespace

// An entry with a null parameter set belongs to a test that ignores its argument; giving a test
// that reads parameters a null here would make it look them up through a null pointer. The end
// mark has to stay last, since the table carries no count.
const ApiFuncEntry CUlvoApiWms::s_table[] = {
    {u"DeleteSMS", DeleteSmsTest, &g_deleteParams},
    {u"GetSMSList", GetSmsListTest, &g_listParams},
    {u"GetSMS", GetSmsTest, &g_getParams},
    {u"ModifySMSStatus", ModifySmsStatusTest, &g_modifyParams},
    {u"SaveSMS", SaveSmsTest, &g_saveParams},
    {u"SendSMS", SendSmsTest, &g_sendParams},
    {u"GetSMSCAddress", GetSmscAddressTest, nullptr},
    {u"SetSMSCAddress", SetSmscAddressTest, &g_setSmscParams},
    {u"GetSMSRoutes", GetSmsRoutesTest, nullptr},
    {u"SetSMSRoutes", SetSmsRoutesTest, &g_routesParams},
    {u"GetRoutes", GetRoutesTest, nullptr},
    {u"SetRoutes", SetRoutesTest, &g_routesParams},
    {u"SetNewSMSCallback", SetNewSmsCallbackTest, &g_newSmsParams},
    {u"ReadWCDMATextMsg", ReadWcdmaTextTest, &g_readWcdmaParams},
    {u"ReadCDMATextMsg", ReadCdmaTextTest, &g_readCdmaParams},
    {u"StoreWCDMATextMsg", StoreWcdmaTextTest, &g_storeTextParams},
    {u"SendWCDMATextMsg", SendWcdmaTextTest, &g_sendTextParams},
    {u"SendCDMATextMsg", SendCdmaTextTest, &g_sendCdmaParams},
    {u"SetSMSProtocol", SetSmsProtocolTest, &g_protocolParams},
    {u"GetSMSProtocol", GetSmsProtocolTest, nullptr},
    APX_END_OF_LIST,
};

// The names given here are the keys the tests look up, so renaming one means changing both places.
// The -1 defaults matter for deleting and listing, where they leave out the index or tag.
CUlvoApiWms::CUlvoApiWms(HMODULE reference) {
    SetReferenceLibrary(reference);
    g_deleteParams.SetParam(u"StorageType", u"1");
    g_deleteParams.SetParam(u"MessageIndex", u"-1");
    g_deleteParams.SetParam(u"MessageTag", u"-1");
    g_listParams.SetParam(u"StorageType", u"1");
    g_listParams.SetParam(u"MessageTag", u"-1");
    g_getParams.SetParam(u"StorageType", u"1");
    g_getParams.SetParam(u"MessageIndex", u"0");
    g_modifyParams.SetParam(u"StorageType", u"1");
    g_modifyParams.SetParam(u"MessageIndex", u"0");
    g_modifyParams.SetParam(u"MessageTag", u"0");
    g_saveParams.SetParam(u"StorageType", u"1");
    g_saveParams.SetParam(u"MessageFormat", u"6");
    // Matches the 48 hex digits of the message below. Changing the message means changing this
    // number too, because the test does not count the digits.
    g_saveParams.SetParam(u"MessageSize", u"24");
    g_saveParams.SetParam(u"Message", u"11000B914161550521F30000A70BC8329BFD065DDF723619");
    g_sendParams.SetParam(u"MessageFormat", u"6");
    g_sendParams.SetParam(u"MessageSize", u"0");
    g_sendParams.SetParam(u"Message", u"");
    g_setSmscParams.SetParam(u"SmscAddress", u"+14165550100");
    g_setSmscParams.SetParam(u"SmscType", u"145");
    // Both route setters read these four names.
    for (LPCWSTR name : {u"Message Type", u"Message Class", u"Route Storage", u"Receipt Action"})
        g_routesParams.SetParam(name, u"0");
    g_newSmsParams.SetParam(u"Enable", u"1");
    g_protocolParams.SetParam(u"MessageProtocol", u"0");
    for (CParamList *l : {&g_readWcdmaParams, &g_readCdmaParams}) {
        l->SetParam(u"StorageType", u"1");
        l->SetParam(u"MessageIndex", u"1");
    }
    CParamList &s = g_storeTextParams;
    s.SetParam(u"StorageType", u"1");
    s.SetParam(u"Message Reference Number", u"1");
    s.SetParam(u"Reject Duplicates", u"0");
    s.SetParam(u"Status Report Request", u"0");
    s.SetParam(u"Reply Path", u"0");
    // Format 3 goes with a full seven-byte time, so the period below has all 14 digits. If the
    // message is read back with this period, ReadWcdmaTextTest shows it as 2011 MAR  1 10:11:12
    // 92.
    s.SetParam(u"Validity Format", u"3");
    s.SetParam(u"Validity Period", u"11030110111292");
    s.SetParam(u"Encoding Alphabet", u"0");
    s.SetParam(u"Destination Address", u"");
    s.SetParam(u"Text Message", u"Hello World!");
    CParamList &w = g_sendTextParams;
    w.SetParam(u"Destination Address", u"");
    w.SetParam(u"Text Message", u"Hello World!");
    w.SetParam(u"Message Reference Number", u"1");
    w.SetParam(u"Reject Duplicates", u"0");
    w.SetParam(u"Status Report Request", u"0");
    w.SetParam(u"Reply Path", u"0");
    // Format 0 is the one the read test reports as having no validity period, so this set needs no
    // digits in the field below.
    w.SetParam(u"Validity Format", u"0");
    w.SetParam(u"Validity Period", u"");
    w.SetParam(u"Encoding Alphabet", u"0");
    CParamList &c = g_sendCdmaParams;
    c.SetParam(u"Destination Address", u"");
    c.SetParam(u"Text Message", u"Hello World!");
    c.SetParam(u"StorageType", u"1");
    c.SetParam(u"Message Reference Number", u"1");
    c.SetParam(u"Validity Format", u"0");
    c.SetParam(u"Validity Period", u"");
    c.SetParam(u"Encoding Alphabet", u"0");
}

APX_CATEGORY_BODIES(CUlvoApiWms, u"SMS")

// The manifest against the callers: a table written by hand from what each
// calling program passes (ordinal, name, arguments, handler arguments, and
// whether the test bench looks the name up in the reference library), a
// sample of every category of the test bench and every applet-only function.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fstream>
#include <iterator>

#include "kit/sim/ulvo_manifest.h"
#include "kit/sim/ulvo_module.h"
#include "kit/sim/ulvo_sms.h"

namespace kit::sim::ulvo {
namespace {

// One row of hand-written expectations. The name is the lookup key, and the other fields are
// compared with the manifest entry found under it.
struct Want {
    const char *name;
    uint16_t ordinal;
    // Words are separated by blanks and count from 0. A number after @ is the position of the
    // argument that gives the size, *n multiplies it by n bytes, and #n is a fixed size. In
    // GetSMSList's "u32 pi32 io32 ob@2*8", a count of 60 in argument 2 makes an output of 60 * 8 =
    // 480 bytes.
    const char *args;     // nullptr: the placeholder without prototype
    // Never null here, unlike args: the test compares it with a std::string built from the entry's
    // own handlerArgs.
    const char *handler;  // the handler's arguments ("" without registration)
    bool reference;       // the test bench looks the name up in the reference library
    // A bit mask of callers that must be present. The test masks the manifest's value with it, so
    // a row still passes when the manifest knows further callers.
    uint8_t caller;
};

// Rows are independent of each other and their order carries no meaning. A changed prototype has
// to be changed here as well as in the manifest, since the table repeats the manifest on purpose.
const Want kWants[] = {
    // Device connectivity
    {"DUZAZO2kEnumerateDevices", 82, "io8 ob@0*272", "", true, EX},
    {"DUZAZO2kGetConnectedDeviceID", 83, "u32 ob@0 u32 ob@2", "", true, EX},
    {"ZeqSetDeviceRemovalCallback", 151, "cb", "u32", false, EX | FP | SW},
    {"InvokeApiCrash", 159, "u32", "", false, EX},
    {"CancelPendingRequest", 177, "", "", false, EX},
    // Network access, selection and indications
    {"GetSignalStrengths", 63, "io32 ob@0 ob@0*4", "", true, EX},
    {"ZeqGetServingNetwork", 171, "o32 o32 o32 o32 io8 ob@4 o32 o16 o16 u8 ob@9 o16 o16", "", false, EX},
    {"PerformNetworkRATScan", 170, "io8 ob@0*276 io8 ob@2*8", "", true, EX},
    {"InitiateNetworkRegistration", 69, "u32 u16 u16 u32", "", true, EX},
    {"GetPLMNName", 168, "u16 u16 io32 ob@2", "", true, EX},
    {"SetCDMANetworkParameters", 99, "s pi8 pi8 pi32 pi32 pi32 pi32", "", false, EX},
    {"ZeqGetSignalStrengthInfo", 223, "o8 o32 o8 o32 o32 o32 o8 o8 o32 o8 o8 o16 o8", "", false, EX},
    {"SetSignalStrengthCallback", 128, "cb u8 b@1", "i8 u32", false, EX},
    {"SetDataCapabilitiesCallback", 101, "cb", "u8 s", false, EX},
    {"ZeqSetRsrqCallback", 312, "cb u8", "i8 u32", false, EX},
    {"ZeqSetSignalStrengthInfoCallaback", 224, "cb", "i8 i32 i8 i32 i32 i32 i8 i8 i32 i8 i8 i16 u8", false, EX},
    // Device management, activation, SPC and UIM
    {"GetDeviceCapabilities", 19, "o32 o32 o32 o32 io32 ob@4", "", true, EX},
    {"GetNetworkTime", 43, "o64 o32", "", true, EX},
    {"GetPRLVersion", 47, "o16", "", true, EX},
    {"ActivateManual", 2, "s u16 s s u32 b@4 u32 u32", "", false, EX},
    {"DMSUIMUnblockPIN", 144, "u32 s s o32 o32", "", false, EX},
    {"DMSUIMGetControlKeyStatus", 138, "u32 o32 o32 o32", "", true, EX},
    {"ValidateSPC", 150, "s", "", true, EX},
    {"SetPowerCallback", 121, "cb", "u32", false, EX},
    {"SwitchModemToBootMode", 314, "", "", false, EX | FW},
    // Wireless data
    {"StartDataSession2", 132, "pi32 pi32 pi32 pi32 pi32 s pi32 pi32 s s o32 o32", "", false, EX},
    {"StartDataSessionLTE", 206, "pi32 pi32 pi32 pi32 pi32 p p s pi32 p pi32 s s o32 o32", "", false, EX},
    {"GetIPAddressLTE", 207, "o32 ob#16 o8", "", false, EX},
    {"GetByteTotals", 14, "o64 o64", "", true, EX},
    {"GetMobileIPProfile2", 40, "u8 o8 o32 o32 o32 o8 u8 ob@6 o32 o32 o32 o32", "", true, EX},
    {"SetAutoconnect", 96, "u32", "", true, EX},
    {"SetEnhancedAutoconnect", 188, "u32 pi32", "", true, EX},
    {"SetByteTotalsCallback", 97, "cb u8", "u64 u64", false, EX},
    {"ZeqSetCurrentDataBearerCallback", 211, "cb", "u32 u32 u32", false, EX},
    {"ZeqGetApn", 309, "u32 u8 u8 ob@2", "", false, EX},
    // SMS and SMS text
    {"DeleteSMS", 6, "u32 pi32 pi32", "", false, EX},
    {"GetSMSList", 54, "u32 pi32 io32 ob@2*8", "", true, EX},
    {"ModifySMSStatus", 70, "u32 u32 u32", "", true, EX},
    {"SendSMS", 91, "u32 u32 b@1 p o32", "", true, EX},
    {"SetSMSCAddress", 124, "s s", "", true, EX},
    {"SetSMSRoutes", 212, "pi8 b@0*16", "", false, EX},
    {"GetRoutes", 155, "o32 ob#80", "", false, EX},
    {"WCDMADecodeMOTextMsg", 158, "b#177 io8 ob@1 io8 ows@3 io8 ob@5 o8 o8 o8 o8 ob#7 o8 o32 o8 o8", "", false, EX},
    {"CDMADecodeMTTextMsg", 160, "u32 b@0 o32 io8 ob@3 io8 ows@5 o8 o8 o8 ob#7 ob#7 o8 o8 o32 o32 o8 u32 u32", "", false,
     EX},
    {"WCDMAEncodeMOTextMsg", 156, "io8 ob@0*177 u8 s u32 ws@4 b#40 pi8 pi8 pi8 pi8 b#7 io8", "", false, EX},
    {"CDMAEncodeMOTextMsg", 161, "io8 ob@0 u8 s u32 u32 ws@5 u32 io8 u32", "", false, EX},
    {"SetNewSMSCallback", 113, "cb", "u32 u32", false, EX},
    // Firmware management
    {"GetFirmwareInfo", 24, "o32 o32 o32 o32 o32", "", true, EX},
    {"GetImageStoreW", 34, "u16 ows@0", "", false, EX},
    {"SetImagesPreference", 163, "u32 b@0 u32 u8 io32 ob@4", "", false, FW | EX | FP | PD},
    {"SetBARMode", 194, "", "", true, EX},
    // OMA-DM
    {"OMADMGetSessionInfo", 74, "o32 o32 o32 o8 o16 o16", "", true, EX},
    {"OMADMSendSelection", 75, "u32 u16", "", true, EX},
    {"SetOMADMAlertCallback", 114, "cb", "u32 u16", false, EX},
    // Position determination
    {"PDSInjectTimeReference", 79, "u64 u16", "", true, EX},
    {"GetPDSDefaults", 45, "o32 o8 o32 o32", "", true, EX},
    {"ResetPDSData", 88, "pi32 pi32", "", true, EX},
    {"SetPDSState", 117, "u32", "", false, EX},
    {"LTEGetAGPSConfig", 195, "o32 o32 u32", "", false, EX},
    {"SetNMEAPlusCallback", 111, "cb", "s u32", false, EX},
    // Remote management, SAR, SIM toolkit
    {"GetSMSWake", 55, "o32 o32", "", true, EX},
    {"SetSMSWake", 125, "u32 u32", "", false, EX},
    {"GetRfSarState", 215, "o32", "", false, EX | FP},
    {"CATSendTerminalResponse", 4, "u32 u32 b@1", "", false, EX},
    {"SetCATEventCallback", 98, "cb u32 o32", "u32 u32 s", false, EX},
    // The maker's OMA-DM
    {"ZEQOMADMGetSettings", 201, "u32 u8 u8", "", false, EX},
    {"ZEQOMADMSessionStart", 197, "u8", "", false, EX},
    {"SetZEQOMADMFotaCallback", 203, "cb", "u8 u8 u16 u32 u32 u16 u8 u16 s u16 s u16 s", false, EX},
    {"SetZEQOMADMAlertCallback", 204, "cb", "u8 u8 u16 u16 s", false, EX},
    {"ZEQOMADMSessionGetInfo", 199, nullptr, "", false, EX},
    // Only the applets
    {"GetRuimMode", 283, "o8 o8", "", false, SW},
    {"ReadCardStatus", 317, "io32 ob#2173 p", "", false, SW},
    {"VerifyCardPIN", 318, "b#2 b#257 ob#2", "", false, SW},
    {"UnblockCardPIN", 319, "b#2 b#513 ob#2", "", false, SW},
    {"SetCardPINProtection", 320, "b#2 b#258 ob#2", "", false, SW},
    {"ChangeCardPIN", 321, "b#2 b#513 ob#2", "", false, SW},
};

// Building a std::string from a null pointer is undefined, so null becomes a marker that no
// argument list spells. A missing prototype thus differs from an empty one, as
// CancelPendingRequest has.
std::string Or(const char *s) { return s ? s : "(none)"; }

TEST(UlvoManifestTable, SampleOfEveryCategoryStandsAsTheCallersPassIt) {
    for (const Want &w : kWants) {
        SCOPED_TRACE(w.name);
        const Function *f = FindByName(w.name);
        // Fatal because the lines below dereference f. It leaves the whole test, so the rows after
        // a missing name are not checked in that run.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->ordinal, w.ordinal);
        // Compares pointers, not contents: the search by ordinal has to end at the very entry the
        // search by name found, also for ordinal 91, which two entries share.
        EXPECT_EQ(FindByOrdinal(w.ordinal), f);
        EXPECT_EQ(Or(f->args), Or(w.args));
        EXPECT_EQ(std::string(f->handlerArgs), w.handler);
        // The reference library can be covered in two ways: by its bit in a shared entry, or by an
        // entry of its own under the same name. SendSMS needs the second way, since its prototypes
        // differ.
        EXPECT_EQ((f->libraries & kLibRef) != 0 || FindByName(w.name, kLibRef) != nullptr, w.reference);
        EXPECT_EQ(f->callers & w.caller, w.caller);
    }
}

TEST(UlvoManifestTable, TheReferenceSendSmsTakesFourArguments) {
    const Function *api = FindByName("SendSMS", kLibApi);
    const Function *ref = FindByName("SendSMS", kLibRef);
    ASSERT_NE(api, nullptr);
    ASSERT_NE(ref, nullptr);
    // Two entries are required because one entry holds one argument list. With a shared one, the
    // failure code's pointer would be taken for the extra "p" argument that the other library has
    // before it.
    EXPECT_NE(api, ref);
    EXPECT_EQ(ref->ordinal, 91);
    EXPECT_EQ(std::string(ref->args), "u32 u32 b@1 o32");
    // Both entries carry ordinal 91, so the ordinal alone is ambiguous and the library argument
    // decides which prototype applies.
    EXPECT_EQ(FindByOrdinal(91, kLibRef), ref);
    EXPECT_EQ(FindByOrdinal(91, kLibApi), api);
}

TEST(UlvoManifestTable, EveryPrototypeTheTestBenchCallsIsFilled) {
    // 202 functions with call sites and the placeholder; no line is left without arguments
    // except the placeholder.
    std::set<std::string> bench;
    // Names go into a set, so a function with separate entries for two libraries counts once in
    // the total below.
    for (const Function &f : Manifest()) {
        if (!(f.callers & EX)) continue;
        bench.insert(f.name);
        // Compared as std::string because the name is a plain C string, where == would compare
        // addresses.
        if (std::string(f.name) != "ZEQOMADMSessionGetInfo") {
            EXPECT_NE(f.args, nullptr) << f.name;
        }
    }
    // 202 functions plus the one placeholder. A function newly called by the test bench has to
    // raise this number.
    EXPECT_EQ(bench.size(), 203u);
}

TEST(UlvoManifestTable, NewWordsParse) {
    std::vector<Arg> a;
    // Fatal because the checks below index the result. The words land at positions 0 to 6 in the
    // order written, so a[3] is "ws@2" and its size comes from the "u32" at position 2.
    ASSERT_TRUE(ParseArgs("u64 o64 u32 ws@2 i8 i16 i32", &a));
    EXPECT_EQ(a[0].kind, Kind::Value);
    EXPECT_EQ(a[0].width, 8);
    EXPECT_EQ(a[1].kind, Kind::Out);
    EXPECT_EQ(a[1].width, 8);
    EXPECT_EQ(a[3].kind, Kind::WideText);
    EXPECT_EQ(a[3].sizeFrom, 2);
    EXPECT_TRUE(a[4].isSigned);
    EXPECT_EQ(a[5].width, 2);
    // The same vector is passed again. Position 1 held "o64" before, so finding element 16 there
    // also shows that a parse replaces the old contents and does not append to them.
    ASSERT_TRUE(ParseArgs("pi8 b@0*16", &a));  // a size from a pointer to a value in
    EXPECT_EQ(a[1].element, 16u);
    // Near misses of accepted words: "u64" parses alone but not as the source of a size, "pi8
    // b@0*16" parses but "p b@0" does not, and 64 bits exist as u64 and o64 but not as i64.
    for (const char *bad : {"u64 b@0", "ws@", "ws@0*2 u8", "o128", "i64", "p b@0"})
        EXPECT_FALSE(ParseArgs(bad, &a)) << bad;
}

#ifdef KIT_SOURCE_DIR
// The wire fuzzer's seeds for the newer shapes stay calls the module accepts
// (the seeds pick their function by its place among the manifest's prototypes).
TEST(UlvoManifestTable, WireSeedsAreAcceptedCalls) {
    // Keeps manifest order and leaves out entries without a prototype. Adding, removing or moving
    // an entry shifts the places, and the seed files then point at other functions.
    std::vector<const Function *> fns;
    for (const Function &f : Manifest())
        if (f.args) fns.push_back(&f);
    // Names the function a seed file is meant to reach. The library is part of it because SendSMS
    // has one entry per library.
    struct Seed {
        const char *file, *function;
        uint8_t library;
    };
    for (const Seed &s : {Seed{"u64_value", "PDSInjectTimeReference", kLibApi},
                          Seed{"counted_wide", "WCDMAEncodeMOTextMsg", kLibApi},
                          Seed{"reference_sendsms", "SendSMS", kLibRef}, Seed{"texts", "DUZAZO2kConnect", kLibApi}}) {
        SCOPED_TRACE(s.file);
        std::ifstream in(std::string(KIT_SOURCE_DIR) + "/fuzz/seeds/ulvo_wire/" + s.file, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. A file that cannot be opened gives an empty vector, which the size
        // check below reports.
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(b.size(), 2u);
        // The first two bytes are a little-endian number, reduced to the list's length. Bytes 05
        // 01 give 0x0105 = 261, which in a list of 250 would pick place 11.
        const Function &f = *fns[size_t(b[0] | b[1] << 8) % fns.size()];
        EXPECT_EQ(&f, FindByName(s.function, s.library));
        CallIn call;
        // The bytes after the two-byte selector are the encoded inputs. The size check above keeps
        // begin() + 2 inside the vector.
        EXPECT_TRUE(UlvoModule::DecodeInputs(f, std::vector<uint8_t>(b.begin() + 2, b.end()), &call));
    }
    // The codec's seeds are messages the codec reads.
    auto bytes = [](const char *file) {
        std::ifstream in(std::string(KIT_SOURCE_DIR) + "/fuzz/seeds/ulvo_wire/" + file, std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Drops the two leading bytes here too. A missing or short file yields an empty message,
        // so no iterator is formed beyond the end.
        return b.size() > 2 ? std::vector<uint8_t>(b.begin() + 2, b.end()) : std::vector<uint8_t>();
    };
    sms::Decoded d;
    // The flag tells the decoder the direction: true for a message to be sent (SUBMIT), false for
    // one received (DELIVER).
    EXPECT_TRUE(sms::DecodeTpdu(bytes("sms_submit"), true, &d));
    EXPECT_TRUE(sms::DecodeTpdu(bytes("sms_deliver_concat"), false, &d));
    // d is shared by both calls, so these checks see the result of the second, the DELIVER seed.
    EXPECT_EQ(d.text, u"Hi");
    EXPECT_TRUE(d.concatenated);
    sms::CdmaMessage m;
    EXPECT_TRUE(sms::DecodeCdma(bytes("cdma_message"), &m));
    EXPECT_EQ(m.text, u"Hi!");
}
#endif

}  // namespace
}  // namespace kit::sim::ulvo

// The models of the module's vendor service for the library stand-ins
// (kit/sim/ulvo_module.h): the answers that must hang together (images and
// preference, the PIN state machine, the SMS store and the text codec, the
// data session, the position session, settings read back after they are
// set) and plausible answers for every other getter.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "ce/kernel.h"

#include "kit/sim/ulvo_module.h"
#include "kit/sim/ulvo_sms.h"

namespace kit::sim::ulvo {

namespace {

using Answers = std::map<size_t, Output>;


// Layout: a block count, then for image types 0 and 1 the type, the slot limit, the executing
// value, the image count and the images. An image takes 19 bytes plus its build text: slot,
// failures, a 16-byte id and the build length. Both blocks are written even with nothing stored,
// so an empty store still gives 9 bytes: the count 2 and two blocks of 4.
std::vector<uint8_t> StoredList(const UlvoState &s) {
    std::vector<uint8_t> b;
    uint8_t blocks = 0;
    b.push_back(0);
    for (uint8_t type = 0; type < 2; ++type) {
        std::vector<const StoredImage *> of;
        for (auto &i : s.images)
            if (i.type == type) of.push_back(&i);
        ++blocks;
        b.push_back(type);
        b.push_back(s.maxImages[type]);
        b.push_back(s.executing[type]);
        b.push_back(uint8_t(of.size()));
        for (auto *i : of) {
            b.push_back(i->slot);
            b.push_back(i->failures);
            b.insert(b.end(), i->id.begin(), i->id.end());
            b.push_back(uint8_t(i->build.size()));
            b.insert(b.end(), i->build.begin(), i->build.end());
        }
    }
    // The first byte was pushed as a placeholder and is filled in here, once the blocks have been
    // counted.
    b[0] = blocks;
    return b;
}

// One entry of an image preference. Cases 163 and 165 match it against the stored images by type
// and id together; the build text takes no part in the match.
struct PrefEntry {
    uint8_t type;
    std::array<uint8_t, 16> id;
    std::string build;
};

// Reads a count byte, then for each entry the type, a 16-byte id, a build length and the build
// text. Bytes after the last counted entry are ignored, and a count of 0 succeeds with no entries,
// so a caller that needs one must check. On false, the entries read before the bad one are still
// in out.
bool ParsePreference(const std::vector<uint8_t> &b, std::vector<PrefEntry> *out) {
    Reader r(b);
    uint8_t n = 0;
    if (!r.U8(&n)) return false;
    for (uint8_t i = 0; i < n; ++i) {
        PrefEntry e;
        std::vector<uint8_t> id, build;
        uint8_t len = 0;
        if (!r.U8(&e.type) || !r.Take(16, &id) || !r.U8(&len) || !r.Take(len, &build)) return false;
        std::copy(id.begin(), id.end(), e.id.begin());
        e.build.assign(build.begin(), build.end());
        out->push_back(e);
    }
    return true;
}

// Takes what follows the last slash or backslash, or the whole path if there is none. ASCII
// letters come out in lower case and other characters become '?', so the name tests in InfoOf need
// only lower-case patterns.
std::string FileName(const std::u16string &path) {
    size_t slash = path.find_last_of(u"\\/");
    std::u16string n = slash == std::u16string::npos ? path : path.substr(slash + 1);
    std::string s;
    for (char16_t c : n) s.push_back(char(c < 0x80 ? std::tolower(int(c)) : '?'));
    return s;
}

// Folds ASCII letters only. Case 404 looks paths up in imageInfo through this, so the keys of that
// map must already be in lower case to be found.
std::u16string Lower(std::u16string s) {
    for (auto &c : s)
        if (c < 0x80) c = char16_t(std::tolower(int(c)));
    return s;
}

// What the module tells of an image file it was not told about: the type from
// the file name, the id from the file's first bytes.
ImageInfo InfoOf(const CallIn::In &path) {
    ImageInfo i;
    std::string name = FileName(path.wide);
    // The conditional binds more loosely than ||, so either name fragment gives type 1 and any
    // other name gives type 0.
    i.type = name.find("uqcn") != std::string::npos || name.find("pri") != std::string::npos ? 1 : 0;
    uint64_t h = 1469598103934665603ull;
    // Hashes the bytes one by one, so the same content gives the same id and build text whatever
    // the file is called.
    for (uint8_t c : path.bytes) h = (h ^ c) * 1099511628211ull;
    // The hash has only 8 bytes, so they are used twice. The xor with k keeps the halves apart:
    // id[k + 8] is id[k] ^ 8.
    for (size_t k = 0; k < 16; ++k) i.id[k] = uint8_t(h >> (8 * (k % 8))) ^ uint8_t(k);
    char build[32];
    std::snprintf(build, sizeof build, "SIM.%08X", unsigned(h));
    i.build = build;
    return i;
}

// Reads a text whose length byte sits at lenAt and whose characters start at off. A request too
// short to hold the length byte gives an empty text, and a length that runs past the end is cut:
// with off 2, a length of 8 and 6 bytes in all, 4 characters are returned.
std::string TextIn(const CallIn::In &a, size_t off, size_t lenAt) {
    if (lenAt >= a.bytes.size()) return {};
    size_t len = a.bytes[lenAt];
    if (off + len > a.bytes.size()) len = a.bytes.size() > off ? a.bytes.size() - off : 0;
    return std::string(a.bytes.begin() + long(off), a.bytes.begin() + long(off + len));
}


// These helpers fill one output of a getter, where i is the position of the argument in the
// exported function. Val sets the number; Txt and Raw set the bytes, and only Txt adds a
// terminating zero.
void Val(Answers &a, size_t i, uint64_t v) { a[i].value = v; }
void Txt(Answers &a, size_t i, const std::string &s) {
    a[i].bytes.assign(s.begin(), s.end());
    a[i].bytes.push_back(0);
}
void Raw(Answers &a, size_t i, std::vector<uint8_t> b) { a[i].bytes = std::move(b); }
std::vector<uint8_t> Le32s(std::initializer_list<uint32_t> v) {
    std::vector<uint8_t> b;
    for (uint32_t x : v) PutU32(b, x);
    return b;
}
// Builds one fixed-size network record: two 16-bit codes and four 32-bit values make 20 bytes, and
// the name fills the other 256. The final resize pads a short name with zeros, or cuts a long one,
// so that records can be joined end to end.
std::vector<uint8_t> ScanEntry(uint16_t mcc, uint16_t mnc, uint32_t inUse, uint32_t roaming, const std::string &name) {
    std::vector<uint8_t> e;
    PutU16(e, mcc);
    PutU16(e, mnc);
    for (uint32_t v : {inUse, roaming, 0u, 1u}) PutU32(e, v);
    e.insert(e.end(), name.begin(), name.end());
    e.resize(276, 0);
    return e;
}

// What the getters answer until a setter or a test changes it.
std::map<uint16_t, Answers> DefaultAnswers() {
    std::map<uint16_t, Answers> m;
    // network access
    Val(m[59], 0, 3), Raw(m[59], 1, {5, 8, 9});
    Val(m[63], 0, 2), Raw(m[63], 1, {0xB5, 0xA6}), Raw(m[63], 2, Le32s({5, 8}));
    {
        // The two records are joined into one buffer, so the count of 2 given beside it must
        // change with the number of records.
        auto a = ScanEntry(310, 260, 1, 0, "Ulvo Net"), b = ScanEntry(310, 410, 0, 1, "Other Net");
        a.insert(a.end(), b.begin(), b.end());
        Val(m[80], 0, 2), Raw(m[80], 1, a);
        Val(m[170], 0, 2), Raw(m[170], 1, a), Val(m[170], 2, 2);
        std::vector<uint8_t> rat;
        // Two records of 8 bytes each, with the same network codes as the scan entries above and
        // in the same order.
        PutU16(rat, 310), PutU16(rat, 260), PutU32(rat, 5), PutU16(rat, 310), PutU16(rat, 410), PutU32(rat, 4);
        Raw(m[170], 3, rat);
    }
    Val(m[28], 0, 310), Val(m[28], 1, 260), Txt(m[28], 3, "Ulvo Home"), Val(m[28], 4, 0), Val(m[28], 5, 0);
    Val(m[42], 0, 0), Val(m[42], 1, 0), Val(m[42], 2, 0);
    // Outputs 0 to 4 start as 1 and 5 to 10 as 0. Setter 99 writes only 5 to 10, so the first five
    // keep their value unless something else writes them.
    for (size_t i = 0; i < 11; ++i) Val(m[15], i, i < 5 ? 1 : 0);
    Val(m[8], 0, 5);
    Val(m[10], 0, 1);
    Val(m[51], 0, 1), Raw(m[51], 1, Le32s({5, 1, 4400}));
    Val(m[167], 0, 0);
    {
        // The texts carry hand-written lengths: 4 before each "Ulvo" and a final 8 for the "Ulvo
        // Net" appended below. Change a text and its length together. The total is taken from the
        // finished buffer, here 18 + 8 = 26 bytes.
        std::vector<uint8_t> r = {0, 4, 'U', 'l', 'v', 'o', 0, 0, 0, 4, 'U', 'l', 'v', 'o', 0, 0, 0, 8};
        for (char c : std::string("Ulvo Net")) r.push_back(uint8_t(c));
        Val(m[168], 2, r.size()), Raw(m[168], 3, r);
    }
    {
        // Negative levels are kept as 32-bit two's complement: -125 becomes 0xFFFFFF83, which
        // reads as -125 again through a signed 32-bit output.
        const uint32_t v[13] = {uint32_t(-125), uint32_t(-31), uint32_t(-120), uint32_t(-10), 8, uint32_t(-105),
                                uint32_t(-90), uint32_t(-85), uint32_t(-8), uint32_t(-70), uint32_t(-9), uint32_t(-95), 12};
        for (size_t i = 0; i < 13; ++i) Val(m[223], i, v[i]);
    }
    // device management
    Val(m[19], 0, 5760000), Val(m[19], 1, 21600000), Val(m[19], 2, 3), Val(m[19], 3, 1), Val(m[19], 4, 2);
    Raw(m[19], 5, {5, 8});
    Txt(m[41], 1, "ULVO 5000");
    Txt(m[25], 1, "ULVO_01.02.03");
    Txt(m[36], 1, "Tavrel Inc");
    Txt(m[29], 1, "310260000000001");
    Txt(m[27], 1, "1.0");
    Txt(m[139], 1, "89014103211118510720");
    Txt(m[56], 1, "0x80A1B2C3"), Txt(m[56], 3, "359225050000001"), Txt(m[56], 5, "A1000012345678");
    Txt(m[26], 1, "ULVO_AMSS_01.02.03"), Txt(m[26], 3, "ULVO_BOOT_01.00"), Txt(m[26], 5, "ULVO_PRI_02.01");
    Val(m[47], 0, 1);
    // The size in output 0 is written by hand and must equal the length of the list: 4 leading
    // bytes, 8 characters and 4 zeros make 16.
    Val(m[21], 0, 16), Raw(m[21], 1, {0x01, 0x00, 0x02, 0x00, 'U', 'l', 'v', 'o', ' ', 'E', 'R', 'I', 0, 0, 0, 0});
    Val(m[44], 0, 0), Val(m[44], 1, 0);
    Val(m[43], 0, 0x000001234567890Aull), Val(m[43], 1, 1);
    Val(m[138], 1, 1), Val(m[138], 2, 3), Val(m[138], 3, 10);
    Val(m[141], 3, 3);
    Val(m[143], 2, 3);
    // wireless data settings
    Val(m[13], 0, 0);
    Val(m[187], 0, 0), Val(m[187], 1, 0);
    Val(m[189], 0, 0x08080808), Val(m[189], 1, 0x08080404);
    Raw(m[217], 0, {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88});
    Raw(m[217], 1, {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x44});
    for (size_t i = 1; i <= 5; ++i) Val(m[18], i, 0);
    Txt(m[18], 7, "Ulvo"), Txt(m[18], 9, "internet.ulvo.example"), Txt(m[18], 11, "user");
    Raw(m[279], 1, std::vector<uint8_t>(16, 0)), Raw(m[279], 2, std::vector<uint8_t>(16, 0));
    Raw(m[279], 3, std::vector<uint8_t>(16, 0));
    Txt(m[309], 3, "internet.ulvo.example");
    Val(m[37], 0, 0);
    Val(m[12], 0, 1);
    {
        const uint32_t v[7] = {0, 3, 2, 1, 0, 0, 0};
        for (size_t i = 0; i < 7; ++i) Val(m[38], i, v[i]);
    }
    Val(m[35], 0, 0);
    // SMS, OMA-DM, position determination, SMS wake
    Val(m[221], 0, 0);
    for (size_t i = 0; i < 6; ++i) Val(m[74], i, 0);
    Val(m[73], 0, 1), Val(m[73], 1, 1);
    Val(m[72], 0, 0), Val(m[72], 1, 0);
    Val(m[45], 0, 0), Val(m[45], 1, 255), Val(m[45], 2, 1), Val(m[45], 3, 50);
    Val(m[65], 0, 1), Val(m[65], 1, 168);
    Val(m[66], 0, 0);
    Val(m[67], 0, 1700), Val(m[67], 1, 0), Val(m[67], 2, 168);
    Val(m[9], 0, 0x0A000001), Val(m[9], 1, 4911);
    Val(m[57], 0, 1);
    Val(m[49], 0, 1);
    Val(m[181], 0, 1), Val(m[183], 0, 1), Val(m[185], 0, 0);
    Val(m[195], 0, 0), Val(m[195], 1, 0);
    Val(m[219], 0, 0);
    Val(m[55], 0, 0), Val(m[55], 1, 0);
    return m;
}

// Setters whose values the paired getter reads back: setter argument -> getter output.
struct Pair {
    uint16_t set, get;
    std::vector<std::pair<size_t, size_t>> map;
    bool spc;  // argument 0 is the SPC, checked first
};
// A setter may have several rows, as 102 feeds both 18 and 309, and several setters may feed one
// getter, as 76 and 77 feed 72. One argument can also fill two outputs: 112 copies argument 0 to
// outputs 0 and 2 of getter 42.
const std::vector<Pair> &Pairs() {
    static const std::vector<Pair> p = {
        {112, 42, {{0, 0}, {1, 1}, {0, 2}}, false},
        {99, 15, {{1, 5}, {2, 6}, {3, 7}, {4, 8}, {5, 9}, {6, 10}}, true},
        {92, 8, {{1, 0}}, true},
        {106, 37, {{0, 0}}, false},
        {95, 12, {{1, 0}}, true},
        {107, 38, {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}}, true},
        {96, 13, {{0, 0}}, false},
        {188, 187, {{0, 0}, {1, 1}}, false},
        {190, 189, {{0, 0}, {1, 1}}, false},
        {102, 18, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 7}, {7, 9}, {8, 11}}, false},
        {102, 309, {{7, 3}}, false},
        {125, 55, {{0, 0}, {1, 1}}, false},
        {77, 72, {{0, 0}}, false},
        {76, 72, {{0, 1}}, false},
        {116, 45, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, false},
        {129, 65, {{0, 0}, {1, 1}}, false},
        {130, 66, {{0, 0}}, false},
        {93, 9, {{0, 0}, {1, 1}}, false},
        {126, 57, {{0, 0}}, false},
        {119, 49, {{0, 0}}, false},
        {182, 181, {{0, 0}}, false},
        {184, 183, {{0, 0}}, false},
        {186, 185, {{0, 0}}, false},
        {196, 195, {{0, 0}, {1, 1}}, false},
        {220, 219, {{0, 0}}, false},
        {222, 221, {{0, 0}}, false},
    };
    return p;
}

// The PIN state machine (card requests and the DMS UIM calls): 0 or a QMI error.
enum class PinOp { Verify, Protect, Change, Unblock };
// For Unblock, a is the PUK and b the new PIN; otherwise a is the current PIN, b is used only by
// Change and enable only by Protect. The code moves pinState from 1 to 2 when the PIN is proved,
// to 3 when protection is turned off, to 4 when the PIN tries run out and to 5 when the PUK tries
// do. Nothing here leaves state 5.
uint16_t Pin(UlvoState &s, PinOp op, const std::string &a, const std::string &b = {}, bool enable = false) {
    if (s.pinState == 5) return kErrPinPermBlocked;
    if (op == PinOp::Unblock) {
        if (a != s.puk) {
            // The test for zero keeps the counter from wrapping. Starting from 10, nine wrong PUKs
            // answer "incorrect"; the tenth brings the counter to 0, sets state 5 and already
            // reports the permanent block.
            if (s.pukRetries) --s.pukRetries;
            if (s.pukRetries == 0) s.pinState = 5;
            return s.pinState == 5 ? kErrPinPermBlocked : kErrIncorrectPin;
        }
        // The right PUK replaces the PIN, refills both counters and leaves the PIN enabled and
        // verified, whichever state it was in before.
        s.pin = b;
        s.pinState = 2;
        s.pinRetries = 3;
        s.pukRetries = 10;
        return 0;
    }
    // This check has to come after the Unblock branch: the PUK is the only way out of state 4, and
    // testing earlier would close it.
    if (s.pinState == 4) return kErrPinBlocked;
    // A wrong PIN costs a try in Protect and Change as well as in Verify. From 3 tries, two wrong
    // PINs answer "incorrect" and the third sets state 4 and answers "blocked".
    if (a != s.pin) {
        if (s.pinRetries) --s.pinRetries;
        if (s.pinRetries == 0) s.pinState = 4;
        return s.pinState == 4 ? kErrPinBlocked : kErrIncorrectPin;
    }
    // A correct PIN refills only the PIN tries. PUK tries already used stay used until an Unblock
    // succeeds.
    s.pinRetries = 3;
    if (op == PinOp::Protect) {
        s.pinState = enable ? 2 : 3;
    } else {
        if (op == PinOp::Change) s.pin = b;
        // Only state 1 moves on. A PIN whose protection is off (state 3) stays off when it is
        // verified or changed.
        if (s.pinState == 1) s.pinState = 2;
    }
    return 0;
}

// Cuts at the first zero byte. Without one, find returns npos and substr keeps the whole text.
std::string Text(const CallIn::In &a) {
    std::string t(a.bytes.begin(), a.bytes.end());
    return t.substr(0, t.find('\0'));
}

// The bytes a session has moved so far (a steady trickle while connected).
uint64_t Moved(const UlvoState &s, uint64_t perSecond) {
    if (s.sessionState != 2) return 0;
    return uint64_t(GetTickCount() - s.sessionStart) * perSecond / 1000;
}

// Routes are kept by message type and class: a set replaces the route of the same pair.
void MergeRoutes(std::vector<uint8_t> &have, const std::vector<uint8_t> &add, size_t size, size_t field) {
    for (size_t i = 0; i + size <= add.size(); i += size) {
        bool replaced = false;
        for (size_t j = 0; j + size <= have.size(); j += size) {
            if (std::equal(add.begin() + long(i), add.begin() + long(i + 2 * field), have.begin() + long(j))) {
                std::copy(add.begin() + long(i), add.begin() + long(i + size), have.begin() + long(j));
                replaced = true;
            }
        }
        if (!replaced) have.insert(have.end(), add.begin() + long(i), add.begin() + long(i + size));
    }
}

}  // namespace

// Profiles 0 and 1 are created here so that cases 39 and 40 can find them before any call of 108.
UlvoState::UlvoState() : answers(DefaultAnswers()) {
    mipProfiles[0] = MipProfile();
    mipProfiles[1] = MipProfile();
    // Two routes of each form: class 0 and 1 messages stored on the module.
    smsRoutes = {};
    // The same two routes in both forms: four 32-bit fields, 16 bytes a route, in smsRoutes, and
    // four single bytes a route in routes. Cases 213 and 155 derive their counts from these sizes.
    for (uint32_t cls : {0u, 1u})
        for (uint32_t v : {0u, cls, 1u, 1u}) PutU32(smsRoutes, v);
    routes = {0, 0, 1, 1, 0, 1, 1, 1};
}

// A call passes through three stages: the read-back table stores the values of a setter, the
// switch runs the models that need logic or state, and the kept answers fill the outputs the
// switch left unset. Indications are only collected in ind. The caller must hold m_, since the
// state is read and changed throughout.
void UlvoModule::Model(const CallIn &in, CallOut &out, std::vector<PendingIndication> &ind) {  // m_ held
    UlvoState &s = state_;
    // QMI errors reach the caller as 1000 plus the code. Statuses that are not QMI errors, such as
    // kStatusNoFile, are written to out.status directly.
    auto fail = [&](uint16_t err) { out.status = 1000u + err; };
    auto indicate = [&](uint16_t reg, std::vector<uint64_t> values, std::vector<std::string> texts = {}) {
        ind.push_back({reg, std::move(values), std::move(texts)});
    };
    auto arg = [&](size_t i) -> const CallIn::In & { return in.args.at(i); };

    // Setters read back by a getter.
    for (const Pair &p : Pairs()) {
        if (p.set != in.ordinal) continue;
        // The SPC is compared before anything is stored, so a wrong one changes no answer. The
        // return also skips the switch and the kept answers.
        if (p.spc && Text(arg(0)) != s.spc) {
            fail(kErrWrongSpc);
            return;
        }
        ++s.setCalls;
        const auto &shape = ArgsOf(*in.function);
        for (auto [from, to] : p.map) {
            const CallIn::In &a = arg(from);
            if (!a.present) continue;  // an optional input left out keeps the value
            Output &o = s.answers[p.get][to];
            // The kind and width come from the setter's argument, since the value arrived through
            // it. Texts get the terminating zero that Txt also adds.
            if (shape[from].kind == Kind::Text) {
                o.bytes.assign(a.bytes.begin(), a.bytes.end());
                o.bytes.push_back(0);
            } else {
                uint8_t w = shape[from].width;
                // Keeps only the bits that belong to the argument's declared width, so that stray
                // upper bits are not read back: 0x1FF in a one-byte argument is kept as 0xFF.
                o.value = w == 1 ? (a.value & 0xFF) : w == 2 ? (a.value & 0xFFFF) : w == 4 ? uint32_t(a.value) : a.value;
            }
        }
    }

    // Leaving a case with break does not end the call: while the status is 0, the kept answers
    // below can still add outputs.
    switch (in.ordinal) {
    case 84:
    case 401: ++s.connects; break;
    case 85: ++s.disconnects; break;
    case 81:
        if (in.Text(0) != s.deviceId) out.status = 1000u + kErrInvalidOperation;
        break;
    case 82: {
        out.Value(0, 1);
        // The record is 256 bytes for the id and 16 for the key. Copying at most 255 and 15 leaves
        // at least one zero after each text.
        std::vector<uint8_t> rec(272, 0);
        std::copy_n(s.deviceId.begin(), std::min<size_t>(s.deviceId.size(), 255), rec.begin());
        std::copy_n(s.deviceKey.begin(), std::min<size_t>(s.deviceKey.size(), 15), rec.begin() + 256);
        out.Bytes(1, rec);
        break;
    }
    case 83: out.Text(1, s.deviceId); out.Text(3, s.deviceKey); break;
    case 86: out.Text(1, s.deviceId); break;
    case 64: out.Text(1, s.voiceNumber); out.Text(3, s.min); break;
    case 214: s.rfSar = in.args[0].value; break;
    case 215: out.Value(0, s.rfSar); break;
    case 314: ++s.bootSwitches; Act("boot"); break;
    case 166: ++s.resets; Act("reset"); break;
    case 24: {
        std::array<uint32_t, 5> v{s.firmwareId, s.technology, s.carrier, s.region, s.gps};
        for (size_t i = 0; i < 5; ++i) out.Value(i, v[i]);
        break;
    }
    case 32: {
        if (!in.args[0].fileFound) {
            out.status = kStatusNoFile;
            break;
        }
        std::array<uint32_t, 5> v{s.firmwareId, s.technology, s.carrier, s.region, s.gps};
        // The outputs start at 1 because argument 0 is the path. Case 24 reports the same five
        // values from 0, as it takes no input.
        for (size_t i = 0; i < 5; ++i) out.Value(i + 1, v[i]);
        break;
    }
    case 34: {
        std::u16string w = s.imageStore;
        w.push_back(0);
        out.Wide(1, w);
        break;
    }
    case 147: s.upgrades.push_back(in.args[0].wide); break;
    case 193: out.Value(0, s.barMode); break;
    case 194: s.barMode = 1; break;
    case 162:
    case 402:
    case 403: {
        // Argument 0 carries the room in the caller's buffer on the way in and the size used on
        // the way out. An exact fit is accepted; anything larger fails with no output written.
        if (s.preference.size() > in.args[0].value) {
            fail(kErrInvalidOperation);
            break;
        }
        out.Value(0, uint32_t(s.preference.size()));
        out.Bytes(1, s.preference);
        break;
    }
    case 164: {
        std::vector<uint8_t> list = StoredList(s);
        if (list.size() > in.args[0].value) {
            fail(kErrInvalidOperation);
            break;
        }
        out.Value(0, uint32_t(list.size()));
        out.Bytes(1, list);
        break;
    }
    case 163: {
        std::vector<PrefEntry> entries;
        // Parsing comes before any change, so a malformed or empty preference leaves the old one
        // and the pending types in place.
        if (!ParsePreference(in.args[1].bytes, &entries) || entries.empty()) {
            fail(qmi::kErrMalformedMessage);
            break;
        }
        bool force = in.args[2].value != 0;
        std::vector<uint8_t> need;
        for (auto &e : entries) {
            bool stored = std::any_of(s.images.begin(), s.images.end(),
                                      [&](const StoredImage &i) { return i.type == e.type && i.id == e.id; });
            // An entry needs a download when no stored image has both its type and its id, or when
            // force is set. With an image for the type 0 entry stored and none for type 1, need is
            // {1} and the count 1; with force it is {0, 1}.
            if (force || !stored) need.push_back(e.type);
        }
        // The bytes are kept as received, so cases 162, 402 and 403 return exactly what was set.
        // The pending types decide later how case 120 restarts the module.
        s.preference = in.args[1].bytes;
        s.pendingTypes = need;
        out.Value(4, uint32_t(need.size()));
        out.Bytes(5, need);
        break;
    }
    case 165: {
        // The caller passes a single entry without a count. Putting a 1 in front lets
        // ParsePreference read it, and its success guarantees that e[0] exists.
        std::vector<uint8_t> list = {1};
        list.insert(list.end(), in.args[1].bytes.begin(), in.args[1].bytes.end());
        std::vector<PrefEntry> e;
        if (!ParsePreference(list, &e)) {
            fail(qmi::kErrMalformedMessage);
            break;
        }
        auto it = std::find_if(s.images.begin(), s.images.end(),
                               [&](const StoredImage &i) { return i.type == e[0].type && i.id == e[0].id; });
        if (it == s.images.end()) {
            fail(kErrInvalidOperation);
            break;
        }
        s.images.erase(it);
        break;
    }
    case 404: {
        const CallIn::In &path = in.args[2];
        if (!path.present || !path.fileFound) {
            out.status = kStatusNoFile;
            break;
        }
        // An entry registered under the lower-cased path wins; otherwise the answer is worked out
        // from the file's name and bytes.
        auto known = s.imageInfo.find(Lower(path.wide));
        ImageInfo info = known != s.imageInfo.end() ? known->second : InfoOf(path);
        out.Value(3, info.type);
        out.Bytes(4, std::vector<uint8_t>(info.id.begin(), info.id.end()));
        out.Value(5, uint32_t(path.bytes.size()));
        std::u16string w(info.build.begin(), info.build.end());
        out.Wide(7, w);
        break;
    }
    case 405:
        out.Value(0, s.updateResult);
        out.Value(1, s.updateImageType);
        out.Value(2, s.updateRefData);
        out.Value(3, uint32_t(std::min<size_t>(s.updateRefString.size(), in.args[3].value)));
        out.Bytes(4, std::vector<uint8_t>(s.updateRefString.begin(), s.updateRefString.end()));
        // The log's length includes its terminating zero, unlike that of the reference string
        // above. A log of 10 characters reports 11 when the room is 64 and 8 when the room is 8.
        out.Value(5, uint32_t(std::min<size_t>(s.updateLog.size() + 1, in.args[5].value)));
        out.Text(6, s.updateLog);
        break;
    case 58:
    case 171: {
        out.Value(0, s.registration);
        out.Value(1, s.csDomain);
        out.Value(2, s.psDomain);
        out.Value(3, s.radioAccess);
        out.Value(4, uint32_t(s.radioInterfaces.size()));
        out.Bytes(5, s.radioInterfaces);
        out.Value(6, s.roaming);
        out.Value(7, s.mcc);
        out.Value(8, s.mnc);
        out.Text(10, s.networkName);
        // Both ordinals share the outputs up to 10; only 171 has the two further ones.
        if (in.ordinal == 171) {
            out.Value(11, 0);
            out.Value(12, 0);
        }
        break;
    }
    case 120:
        s.powerMode = uint32_t(arg(0).value);
        // The mode change is recorded and queued as an indication before any restart is started.
        indicate(121, {s.powerMode});
        if (s.powerMode == 4) {
            ++s.resets;
            // Mode 4 restarts the module. Types left pending by case 163 turn the plain reset into
            // "boot"; both count as a reset.
            Act(s.pendingTypes.empty() ? "reset" : "boot");
        }
        break;
    case 50: out.Value(0, s.powerMode); break;

    // ---- card and PIN ----
    case 283: out.Value(0, s.ruimMode); out.Value(1, 0); break;
    case 317: {
        std::vector<uint8_t> r(2173, 0);
        r[2] = 0x00;  // slot 0, application 0
        r[3] = 0x00;
        r[8] = 1;
        // The offsets are fixed: the slot record starts at 9 and its application at 15, which puts
        // the PIN state at 278, the PIN tries at 279 and the PUK tries at 280. Everything not set
        // here stays zero.
        size_t slot = 9, app = slot + 6;
        r[slot + 1] = 0;
        r[app + 262] = 0;
        r[app + 263] = s.pinState;
        r[app + 264] = s.pinRetries;
        r[app + 265] = s.pukRetries;
        out.Value(0, 0);
        out.Bytes(1, r);
        break;
    }
    case 318:
    case 319:
    case 320:
    case 321: {
        const CallIn::In &req = arg(1);
        uint16_t err = 0;
        // In these requests the first text has its length at 1 and its characters from 2. Protect
        // has the enable flag at 1, which moves both up by one. A second text has its length at
        // 257, after 255 bytes reserved for the first, and starts at 258. For 319 the first text
        // is the PUK.
        if (in.ordinal == 318) err = Pin(s, PinOp::Verify, TextIn(req, 2, 1));
        if (in.ordinal == 320)
            err = Pin(s, PinOp::Protect, TextIn(req, 3, 2), {}, req.bytes.size() > 1 && req.bytes[1]);
        if (in.ordinal == 321) err = Pin(s, PinOp::Change, TextIn(req, 2, 1), TextIn(req, 258, 257));
        if (in.ordinal == 319) err = Pin(s, PinOp::Unblock, TextIn(req, 2, 1), TextIn(req, 258, 257));
        if (err) fail(err);
        // Written after a failure too, so the caller learns how many tries are left.
        out.Bytes(2, {s.pinRetries, s.pukRetries});
        break;
    }
    // DMS UIM: PIN ID 1 is the card's PIN; other ids are refused.
    case 142:
    case 145:
    case 144:
    case 136:
    case 140: {
        // The two retry counters are the last two arguments of each of these functions, so their
        // positions are taken from the argument count instead of being listed per ordinal.
        const size_t last = ArgsOf(*in.function).size() - 1;
        if (arg(0).value != 1) {
            fail(kErrInvalidOperation);
            break;
        }
        uint16_t err = 0;
        if (in.ordinal == 145) err = Pin(s, PinOp::Verify, Text(arg(1)));
        if (in.ordinal == 142) err = Pin(s, PinOp::Protect, Text(arg(2)), {}, arg(1).value != 0);
        if (in.ordinal == 136) err = Pin(s, PinOp::Change, Text(arg(1)), Text(arg(2)));
        if (in.ordinal == 144) err = Pin(s, PinOp::Unblock, Text(arg(1)), Text(arg(2)));
        if (err) fail(err);
        // Ordinal 140 only reads: no Pin call is made for it, so asking for the state costs no
        // try.
        if (in.ordinal == 140) out.Value(1, s.pinState);
        out.Value(last - 1, s.pinRetries);
        out.Value(last, s.pukRetries);
        break;
    }

    // ---- activation and SPC ----
    case 1:
    case 2:
    case 89:
    case 150:
        if (Text(arg(0)) != s.spc) {
            fail(kErrWrongSpc);
            break;
        }
        if (in.ordinal == 1 || in.ordinal == 2) {
            s.activationState = 1;
            indicate(94, {s.activationState});
        }
        // Drops every value kept by setters along with those changed by tests. State held outside
        // answers, such as messages, routes, the PIN and the session, is not touched.
        if (in.ordinal == 89) s.answers = DefaultAnswers();
        break;
    case 11: out.Value(0, s.activationState); break;

    // ---- data session ----
    case 132:
    case 206: {
        const bool lte = in.ordinal == 206;
        // The two start calls take the same values at different positions; these indices let one
        // body serve both.
        const size_t apn = lte ? 7 : 5, ip = lte ? 8 : 6, user = lte ? 11 : 8, id = lte ? 13 : 10, reason = lte ? 14 : 11;
        if (s.sessionState == 2) {
            fail(kErrInvalidOperation);  // one session at a time
            break;
        }
        // A non-zero sessionFailure makes the start fail with that value as the reason. The
        // session state and the last APN and user stay as they were.
        if (s.sessionFailure) {
            fail(kErrCallFailed);
            out.Value(reason, s.sessionFailure);
            break;
        }
        s.lastApn = Text(arg(apn));
        s.lastUser = Text(arg(user));
        // A requested address replaces the kept one only when it is given and not 0.
        if (arg(ip).present && arg(ip).value) s.ipAddress = uint32_t(arg(ip).value);
        // Each start takes a new id, so a stop that still holds the id of an earlier session is
        // refused by case 134.
        s.sessionId = s.nextSessionId++;
        s.sessionState = 2;
        s.sessionStart = GetTickCount();
        s.dormancy = 2;
        out.Value(id, s.sessionId);
        indicate(127, {2, 0});
        indicate(100, {s.bearer});
        indicate(211, {2, 0x10, 0});
        break;
    }
    case 134:
        if (s.sessionState != 2 || arg(0).value != s.sessionId) {
            fail(kErrInvalidOperation);
            break;
        }
        // The session's traffic must be added before sessionState changes, because Moved returns 0
        // outside state 2. Ten seconds connected add 10000 bytes sent and 40000 received. The
        // totals run on across sessions, and indication 97 carries those totals.
        s.txBytes += Moved(s, 1000);
        s.rxBytes += Moved(s, 4000);
        s.sessionState = 1;
        s.lastEndReason = 2;  // client ended
        indicate(127, {1, 2});
        indicate(97, {s.txBytes, s.rxBytes});
        break;
    case 61: out.Value(0, s.sessionState); break;
    case 30:
    case 207:
    case 153:
        if (s.sessionState != 2) {
            fail(kErrInvalidOperation);
            break;
        }
        out.Value(0, s.ipAddress);
        if (in.ordinal == 207) {
            out.Bytes(1, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
            out.Value(2, 64);
        }
        if (in.ordinal == 153) {
            out.Value(1, s.gateway);
            out.Value(2, s.subnet);
            out.Value(3, s.dns1);
            out.Value(4, s.dns2);
        }
        break;
    case 48: {
        uint64_t tx = s.txBytes + Moved(s, 1000), rx = s.rxBytes + Moved(s, 4000);
        // Derived from the same byte totals as case 14, so the two getters move together: 10000
        // bytes sent and 40000 received give 20 and 40.
        const uint64_t v[6] = {tx / 500, rx / 1000, 0, 0, 0, 0};
        for (size_t i = 0; i < 6; ++i) out.Value(i, uint32_t(v[i]));
        break;
    }
    case 14: out.Value(0, s.txBytes + Moved(s, 1000)); out.Value(1, s.rxBytes + Moved(s, 4000)); break;
    case 60: out.Value(0, s.sessionState == 2 ? uint64_t(GetTickCount() - s.sessionStart) : 0); break;
    case 17: out.Value(0, s.bearer); break;
    case 210: out.Value(0, 2); out.Value(1, 0x10); out.Value(2, 0); break;
    case 20: out.Value(0, s.dormancy); break;
    case 16:
        // The first two rates drop to 0 without a session; the other two are reported either way.
        out.Value(0, s.sessionState == 2 ? 5760000 : 0);
        out.Value(1, s.sessionState == 2 ? 14400000 : 0);
        out.Value(2, 5760000);
        out.Value(3, 21600000);
        break;
    case 152:
        if (s.sessionState != 2) {
            fail(kErrInvalidOperation);
            break;
        }
        s.dormancy = 1;
        indicate(103, {1});
        break;

    // ---- Mobile IP profiles ----
    case 108: {
        if (Text(arg(0)) != s.spc) {
            fail(kErrWrongSpc);
            break;
        }
        // Indexing creates a profile that does not exist yet, so writing a new index also makes it
        // readable through 39 and 40. Arguments left out keep their old value.
        auto &p = s.mipProfiles[uint8_t(arg(1).value)];
        if (arg(2).present) p.enabled = uint8_t(arg(2).value);
        if (arg(3).present) p.home = uint32_t(arg(3).value);
        if (arg(4).present) p.primaryHa = uint32_t(arg(4).value);
        if (arg(5).present) p.secondaryHa = uint32_t(arg(5).value);
        if (arg(6).present) p.revTunneling = uint8_t(arg(6).value);
        if (arg(7).present) p.nai = Text(arg(7));
        if (arg(8).present) p.haSpi = uint32_t(arg(8).value);
        if (arg(9).present) p.aaaSpi = uint32_t(arg(9).value);
        // The keys themselves are not stored, only whether a non-empty one was given. Ordinal 40
        // reports these two flags and 39 does not.
        if (arg(10).present) p.haKeyState = Text(arg(10)).empty() ? 0 : 1;
        if (arg(11).present) p.aaaKeyState = Text(arg(11)).empty() ? 0 : 1;
        break;
    }
    case 39:
    case 40: {
        // Uses find rather than indexing, so reading an unknown profile fails instead of creating
        // it.
        auto it = s.mipProfiles.find(uint8_t(arg(0).value));
        if (it == s.mipProfiles.end()) {
            fail(kErrInvalidOperation);
            break;
        }
        const auto &p = it->second;
        out.Value(1, p.enabled);
        out.Value(2, p.home);
        out.Value(3, p.primaryHa);
        out.Value(4, p.secondaryHa);
        out.Value(5, p.revTunneling);
        out.Text(7, p.nai);
        out.Value(8, p.haSpi);
        out.Value(9, p.aaaSpi);
        if (in.ordinal == 40) {
            out.Value(10, p.haKeyState);
            out.Value(11, p.aaaKeyState);
        }
        break;
    }

    // ---- SMS store ----
    case 90: {
        uint32_t storage = uint32_t(arg(0).value), format = uint32_t(arg(1).value);
        const auto &bytes = arg(3).bytes;
        // An empty message is refused first because its first byte is read below to choose the
        // tag.
        if (bytes.empty()) {
            fail(qmi::kErrMalformedMessage);
            break;
        }
        // The capacity holds for each storage on its own: a full one does not stop a message going
        // to another.
        if (std::count_if(s.sms.begin(), s.sms.end(), [&](const SmsMessage &m) { return m.storage == storage; }) >=
            long(s.smsCapacity)) {
            fail(kErrDeviceStorageFull);
            break;
        }
        SmsMessage m;
        m.storage = storage;
        m.format = format;
        m.bytes = bytes;
        // A message to be sent is a draft; a received one is kept as read.
        m.tag = format == 6 && (bytes[0] & 0x03) == 0 ? 0 : 3;
        // Indexes come from one counter shared by all storages, and deleting a message does not
        // free its number for the next one.
        m.index = s.nextSmsIndex++;
        out.Value(4, m.index);
        s.sms.push_back(std::move(m));
        break;
    }
    case 54: {
        uint32_t storage = uint32_t(arg(0).value);
        std::vector<uint8_t> list;
        uint32_t n = 0, cap = uint32_t(arg(2).value);
        for (auto &m : s.sms) {
            if (m.storage != storage || (arg(1).present && m.tag != arg(1).value)) continue;
            // Argument 2 is the caller's room in entries and returns the number written. A full
            // list is not an error: five matches with room for 3 give three entries of 8 bytes and
            // a count of 3.
            if (n == cap) break;
            PutU32(list, m.index);
            PutU32(list, m.tag);
            ++n;
        }
        out.Value(2, n);
        out.Bytes(3, list);
        break;
    }
    case 52: {
        auto it = std::find_if(s.sms.begin(), s.sms.end(), [&](const SmsMessage &m) {
            return m.storage == arg(0).value && m.index == arg(1).value;
        });
        if (it == s.sms.end()) {
            fail(kErrNoEntry);
            break;
        }
        if (it->bytes.size() > arg(4).value) {
            fail(kErrInvalidOperation);  // the buffer is too small for the message
            break;
        }
        // Reading leaves the tag as it is; a caller that wants the message marked must use case
        // 70.
        out.Value(2, it->tag);
        out.Value(3, it->format);
        out.Value(4, uint32_t(it->bytes.size()));
        out.Bytes(5, it->bytes);
        break;
    }
    case 70: {
        auto it = std::find_if(s.sms.begin(), s.sms.end(), [&](const SmsMessage &m) {
            return m.storage == arg(0).value && m.index == arg(1).value;
        });
        if (it == s.sms.end())
            fail(kErrNoEntry);
        else
            it->tag = uint32_t(arg(2).value);
        break;
    }
    case 6: {
        size_t before = s.sms.size();
        // Index and tag are optional filters and both must match when given. With neither, the
        // whole storage is cleared.
        s.sms.erase(std::remove_if(s.sms.begin(), s.sms.end(),
                                   [&](const SmsMessage &m) {
                                       return m.storage == arg(0).value && (!arg(1).present || m.index == arg(1).value) &&
                                              (!arg(2).present || m.tag == arg(2).value);
                                   }),
                    s.sms.end());
        // Only a request for a particular index can fail here. Clearing a storage or a tag that
        // has no messages succeeds.
        if (arg(1).present && s.sms.size() == before) fail(kErrNoEntry);
        break;
    }
    case 91: {
        // The failure code sits one argument earlier in the kLibRef form of this function.
        const size_t failure = in.library == kLibRef ? 3 : 4;
        if (arg(2).bytes.empty()) {
            fail(qmi::kErrMalformedMessage);
            out.Value(failure, 1);
            break;
        }
        s.sentSms.push_back(arg(2).bytes);
        break;
    }
    case 53: out.Text(1, s.smscAddress); out.Text(3, s.smscType); break;
    case 124:
        s.smscAddress = Text(arg(0));
        s.smscType = Text(arg(1));
        break;
    case 213: out.Value(0, uint32_t(s.smsRoutes.size() / 16)); out.Bytes(1, s.smsRoutes); break;
    case 212:
        if (!arg(0).present || !arg(1).present) {
            fail(qmi::kErrMalformedMessage);
            break;
        }
        // Whole 16-byte routes with 4-byte fields, so the first 8 bytes are the key. Case 154 does
        // the same for the 4-byte routes in a separate store; neither set changes the other.
        MergeRoutes(s.smsRoutes, arg(1).bytes, 16, 4);
        break;
    case 155: out.Value(0, uint32_t(s.routes.size() / 4)); out.Bytes(1, s.routes); break;
    case 154:
        if (!arg(1).present) {
            fail(qmi::kErrMalformedMessage);
            break;
        }
        MergeRoutes(s.routes, arg(1).bytes, 4, 1);
        break;

    // ---- SMS text codec ----
    case 156: {  // WCDMAEncodeMOTextMsg
        sms::SubmitOptions o;
        o.reference = uint8_t(arg(2).value);
        o.destination = Text(arg(3));
        o.rejectDuplicates = arg(7).present && arg(7).value;
        o.statusReport = arg(8).present && arg(8).value;
        o.replyPath = arg(9).present && arg(9).value;
        o.validityFormat = arg(10).present ? uint8_t(arg(10).value) : 0;
        // The validity is taken only when exactly 7 bytes were given; any other length leaves the
        // default in the options.
        if (arg(11).bytes.size() == 7) std::copy_n(arg(11).bytes.begin(), 7, o.validity.begin());
        o.alphabet = arg(12).present ? uint8_t(arg(12).value) : 0;
        std::vector<std::vector<uint8_t>> segs;
        uint8_t possible = 0;
        std::u16string text(arg(5).wide);
        out.status = sms::EncodeSubmit(o, text, &segs, &possible);
        if (out.status) {
            // A failed encoding returns the encoder's status unchanged and its suggested value in
            // the argument that carried the requested alphabet.
            out.Value(12, possible);
            break;
        }
        if (segs.size() > arg(0).value) {
            fail(kErrInvalidOperation);  // more segments than the caller has room for
            // The count is returned with the error, so the caller can come back with enough room.
            out.Value(0, segs.size());
            break;
        }
        std::vector<uint8_t> buf;
        for (auto &g : segs) {
            // Each segment gets a slot of 177 bytes, a length byte and up to 176 bytes of data, so
            // three segments fill 531 bytes. The encoder must not return a longer segment, as the
            // copy does not check.
            std::vector<uint8_t> one(177, 0);
            one[0] = uint8_t(g.size());
            std::copy(g.begin(), g.end(), one.begin() + 1);
            buf.insert(buf.end(), one.begin(), one.end());
        }
        out.Value(0, segs.size());
        out.Bytes(1, buf);
        break;
    }
    case 161: {  // CDMAEncodeMOTextMsg
        sms::CdmaMessage m;
        m.reference = uint8_t(arg(2).value);
        m.address = Text(arg(3));
        m.text = arg(6).wide;
        std::vector<uint8_t> enc;
        uint8_t possible = 0;
        out.status = sms::EncodeCdma(m, arg(8).present ? uint8_t(arg(8).value) : 0, &enc, &possible);
        // Too long a text is turned into a QMI error with no output. It has to be tested before
        // the general failure branch, which would pass the encoder's status on and report a
        // possible encoding.
        if (out.status == sms::kTooLong) {
            fail(kErrInvalidOperation);  // more text than one message holds
            break;
        }
        if (out.status) {
            out.Value(8, possible);
            break;
        }
        if (enc.size() > arg(0).value) {
            fail(kErrInvalidOperation);
            out.Value(0, enc.size());
            break;
        }
        out.Value(0, enc.size());
        out.Bytes(1, enc);
        break;
    }
    case 157:
    case 158: {  // WCDMADecodeMTTextMsg, WCDMADecodeMOTextMsg
        const bool mo = in.ordinal == 158;
        std::vector<uint8_t> raw = arg(0).bytes;
        sms::Decoded d;
        if (!sms::DecodeTpdu(raw, mo, &d)) {
            fail(kErrInvalidOperation);
            break;
        }
        // Argument 3 is the caller's room in characters. The text is cut to it, and the length
        // after the cut is what goes back.
        std::u16string text = d.text.substr(0, arg(3).value);
        out.Value(1, std::min<size_t>(d.address.size(), arg(1).value));
        out.Text(2, d.address);
        out.Value(3, text.size());
        out.Wide(4, text);
        out.Value(5, std::min<size_t>(s.smscAddress.size(), arg(5).value));
        out.Text(6, s.smscAddress);
        // From here on the positions differ: a submitted message has four flags at 7 to 10 and a
        // received one three at 7 to 9. The running index puts the time at 11 or 10 and the
        // segment fields right after it.
        size_t k = 7;
        if (mo) {
            out.Value(k++, d.rejectDuplicates);
            out.Value(k++, d.replyPath);
            out.Value(k++, d.statusReport);
            out.Value(k++, d.validityFormat);
        } else {
            out.Value(k++, d.moreMessages);
            out.Value(k++, d.replyPath);
            out.Value(k++, d.statusReport);
        }
        out.Bytes(k++, std::vector<uint8_t>(d.time.begin(), d.time.end()));
        out.Value(k++, d.concatenated);
        out.Value(k++, d.concatReference);
        out.Value(k++, d.totalSegments);
        out.Value(k++, d.segment);
        break;
    }
    case 160: {  // CDMADecodeMTTextMsg
        sms::CdmaMessage m;
        if (!sms::DecodeCdma(arg(1).bytes, &m)) {
            fail(kErrInvalidOperation);
            break;
        }
        std::u16string text = m.text.substr(0, arg(5).value);
        out.Value(2, m.reference);
        out.Value(3, std::min<size_t>(m.address.size(), arg(3).value));
        out.Text(4, m.address);
        out.Value(5, text.size());
        out.Wide(6, text);
        // A negative number or a false has flag means the message did not carry the field, and its
        // output is then left unset rather than reported as 0.
        if (m.priority >= 0) out.Value(7, uint32_t(m.priority));
        if (m.hasTime) out.Bytes(10, std::vector<uint8_t>(m.time.begin(), m.time.end()));
        if (m.hasAbsoluteValidity)
            out.Bytes(11, std::vector<uint8_t>(m.absoluteValidity.begin(), m.absoluteValidity.end()));
        if (m.hasRelativeValidity) out.Value(12, m.relativeValidity);
        if (m.userAck >= 0) out.Value(14, uint32_t(m.userAck));
        if (m.readAck >= 0) out.Value(15, uint32_t(m.readAck));
        if (m.alert >= 0) out.Value(16, uint32_t(m.alert));
        break;
    }

    // ---- position session ----
    case 117:
        // Tracking follows the enable flag. Switching on also sends the NMEA sentence; switching
        // off sends only the state.
        s.pdsEnabled = arg(0).value != 0;
        s.pdsTracking = s.pdsEnabled;
        indicate(118, {s.pdsEnabled, s.pdsTracking});
        if (s.pdsEnabled) indicate(111, {1}, {s.nmeaSentence});
        break;
    case 46: out.Value(0, s.pdsEnabled); out.Value(1, s.pdsTracking); break;

    // ---- OMA-DM sessions ----
    case 78:
        // The session state lives in the kept answers of getter 74, which the last stage returns.
        // Stopping through case 71 resets output 0 only, so the type of the last session remains
        // readable.
        s.answers[74][0].value = 2;  // active
        s.answers[74][1].value = uint32_t(arg(0).value);
        indicate(115, {2, 0});
        break;
    case 71:
        s.answers[74][0].value = 0;
        indicate(115, {0, 1});
        break;

    // ---- SIM toolkit ----
    case 98: out.Value(2, 0); break;

    default: break;
    }
    // A failed call gets no kept answers, but outputs that its case already set, such as the retry
    // counters, stay in out.
    if (out.status != 0) return;
    // Getters without a model of their own: the kept answers.
    auto it = s.answers.find(in.ordinal);
    if (it == s.answers.end()) return;
    const auto &shape = ArgsOf(*in.function);
    for (auto &[i, o] : it->second)
        if (i < shape.size() && shape[i].IsOutput() && !out.outputs.count(i)) out.outputs[i] = o;
}

}  // namespace kit::sim::ulvo

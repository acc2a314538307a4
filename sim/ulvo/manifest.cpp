// The manifest table, its argument parser and the SDU helpers of the wire.
#include <cstring>
#include <map>
#include <mutex>

#include "kit/sim/ulvo_manifest.h"
#include "kit/sim/ulvo_wire.h"

namespace kit::sim::ulvo {

// Builds the function table from manifest.def, finds entries by ordinal or name, and turns their
// argument strings into Arg records. An entry keeps its arguments as text: ArgsOf and
// HandlerArgsOf parse both strings on first use through ParseArgs and then serve them from a
// locked cache. The SDU helpers use none of this. SduLength finds where the first SDU in a byte
// stream ends, and DecodeSdu then wants exactly those bytes.
const std::vector<Function> &Manifest() {
    static const std::vector<Function> table = {
#define ULVO_FN(ord, name, arity, args, handler, libs, callers) {ord, #name, arity, args, handler, libs, callers},
#include "manifest.def"
#undef ULVO_FN
    };
    return table;
}

// Every line's arity is the number of its argument words.
#define ULVO_FN(ord, name, arity, args, handler, libs, callers) \
    static_assert(CountWords(args) == (arity), #name ": arity and arguments differ");
#include "manifest.def"
#undef ULVO_FN

// The library argument is a bit mask, and one shared bit is enough to match. If several entries
// fit, the first in table order wins; a mask of 0 finds nothing.
const Function *FindByOrdinal(uint16_t ordinal, uint8_t library) {
    for (auto &f : Manifest())
        if (f.ordinal == ordinal && (f.libraries & library)) return &f;
    return nullptr;
}

const Function *FindByName(std::string_view name, uint8_t library) {
    for (auto &f : Manifest())
        if (name == f.name && (f.libraries & library)) return &f;
    return nullptr;
}

namespace {

// Reads the size suffix that starts at index at, the position of its mark. For "b@2*4" with at =
// 1, the mark is '@', the number "2" goes to sizeFrom and "4" to element.
bool ParseSize(const std::string &w, size_t at, Arg *a, std::string *why) {
    // "@k", "@k*E" or "#N"
    if (at >= w.size()) {
        if (why) *why = "size missing in " + w;
        return false;
    }
    char mark = w[at];
    std::string rest = w.substr(at + 1);
    size_t star = rest.find('*');
    // Without a star, find gives npos and substr keeps the whole rest.
    std::string num = rest.substr(0, star);
    if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos || (mark != '@' && mark != '#')) {
        if (why) *why = "bad size in " + w;
        return false;
    }
    unsigned long v = std::stoul(num);
    if (mark == '@')
        a->sizeFrom = int(v);
    else
        a->fixed = uint32_t(v);
    if (star != std::string::npos) {
        std::string e = rest.substr(star + 1);
        // Only a size taken from an argument may be scaled, so "#16*2" is refused.
        if (mark != '@' || e.empty() || e.find_first_not_of("0123456789") != std::string::npos) {
            if (why) *why = "bad element size in " + w;
            return false;
        }
        a->element = uint32_t(std::stoul(e));
    }
    return true;
}

}  // namespace

// Null or blank text is a valid empty list. On failure out keeps the words parsed so far, so
// callers must go by the result.
bool ParseArgs(const char *text, std::vector<Arg> *out, std::string *why) {
    out->clear();
    if (!text) return true;
    std::string s = text;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        size_t e = s.find(' ', i);
        std::string w = s.substr(i, e == std::string::npos ? std::string::npos : e - i);
        i = e == std::string::npos ? s.size() : e;
        Arg a;
        // Gives bytes, with 0 for no match, so it doubles as the test in the branches below:
        // "io32" fails the signed test because "o32" is no width, and reaches its own branch.
        auto width = [&](const std::string &t) -> int { return t == "8" ? 1 : t == "16" ? 2 : t == "32" ? 4 : 0; };
        // Eight bytes are open only to the u and o words; i64, io64 and pi64 end as unknown words.
        auto width64 = [&](const std::string &t) -> int { return t == "64" ? 8 : width(t); };
        if (w[0] == 'u' && width64(w.substr(1))) {
            a.kind = Kind::Value;
            a.width = uint8_t(width64(w.substr(1)));
        } else if (w[0] == 'i' && width(w.substr(1))) {
            a.kind = Kind::Value;
            a.width = uint8_t(width(w.substr(1)));
            a.isSigned = true;
        } else if (w == "s") {
            a.kind = Kind::Text;
        } else if (w == "ws") {
            a.kind = Kind::WideText;
        } else if (w.rfind("ws@", 0) == 0) {
            a.kind = Kind::WideText;
            if (!ParseSize(w, 2, &a, why)) return false;
            if (a.element != 1) {
                if (why) *why = "bad element size in " + w;
                return false;
            }
        } else if (w == "wp") {
            a.kind = Kind::WidePath;
        } else if (w == "p") {
            a.kind = Kind::Pointer;
        } else if (w == "cb") {
            a.kind = Kind::Callback;
        } else if (w.rfind("io", 0) == 0 && width(w.substr(2))) {
            a.kind = Kind::InOut;
            a.width = uint8_t(width(w.substr(2)));
        } else if (w.rfind("pi", 0) == 0 && width(w.substr(2))) {
            a.kind = Kind::InPtr;
            a.width = uint8_t(width(w.substr(2)));
        } else if (w[0] == 'o' && width64(w.substr(1))) {
            a.kind = Kind::Out;
            a.width = uint8_t(width64(w.substr(1)));
        } else if (w.rfind("ows", 0) == 0) {
            a.kind = Kind::OutWide;
            if (!ParseSize(w, 3, &a, why)) return false;
        } else if (w.rfind("ob", 0) == 0) {
            a.kind = Kind::OutBytes;
            if (!ParseSize(w, 2, &a, why)) return false;
        } else if (w[0] == 'b') {
            a.kind = Kind::InBytes;
            if (!ParseSize(w, 1, &a, why)) return false;
        } else {
            if (why) *why = "unknown word " + w;
            return false;
        }
        out->push_back(a);
    }
    // Size references are checked after all words are read, because a size may name a later
    // argument, as in "b@1 u32".
    for (auto &a : *out) {
        if (a.sizeFrom < 0) continue;
        if (size_t(a.sizeFrom) >= out->size()) {
            if (why) *why = "size names a missing argument";
            return false;
        }
        const Arg &src = (*out)[size_t(a.sizeFrom)];
        // The source must carry a number of at most four bytes, so "u64 b@0" is refused.
        if ((src.kind != Kind::Value && src.kind != Kind::InOut && src.kind != Kind::InPtr) || src.width > 4) {
            if (why) *why = "size names an argument that is not a value";
            return false;
        }
    }
    return true;
}

namespace {
struct Parsed {
    std::vector<Arg> args, handler;
};
// The cache is keyed by the entry's address, so f must stay in place, as the static table's
// entries do. Entries are not erased and map insertions don't move them, so the returned reference
// stays good after the lock is released.
const Parsed &ParsedOf(const Function &f) {
    static std::mutex m;
    static std::map<const Function *, Parsed> cache;
    std::lock_guard lk(m);
    auto it = cache.find(&f);
    if (it == cache.end()) {
        Parsed p;
        ParseArgs(f.args, &p.args);
        ParseArgs(f.handlerArgs, &p.handler);
        it = cache.emplace(&f, std::move(p)).first;
    }
    return it->second;
}
}  // namespace

const std::vector<Arg> &ArgsOf(const Function &f) { return ParsedOf(f).args; }
const std::vector<Arg> &HandlerArgsOf(const Function &f) { return ParsedOf(f).handler; }

std::vector<uint8_t> EncodeSdu(const Sdu &s) {
    std::vector<uint8_t> b;
    PutU8(b, s.flags);
    PutU16(b, s.txId);
    PutU16(b, s.msgId);
    // The total precedes the TLVs, so it is summed first: 3 bytes of type and length plus the
    // value. One TLV with a 4-byte value gives 7, or 14 bytes with the header.
    size_t len = 0;
    for (auto &t : s.tlvs) len += 3 + t.value.size();
    PutU16(b, uint16_t(len));
    for (auto &t : s.tlvs) {
        PutU8(b, t.type);
        PutU16(b, uint16_t(t.value.size()));
        b.insert(b.end(), t.value.begin(), t.value.end());
    }
    return b;
}

// Returns 0 while the header or body is still incomplete, telling a stream reader to fetch more. A
// full SDU is at least 7 bytes, so 0 is unambiguous.
size_t SduLength(const uint8_t *p, size_t n) {
    if (n < 7) return 0;
    size_t len = 7 + size_t(p[5] | p[6] << 8);
    return len <= n ? len : 0;
}

bool DecodeSdu(const uint8_t *p, size_t n, Sdu *out) {
    Reader r(p, n);
    uint16_t len = 0;
    if (!r.U8(&out->flags) || !r.U16(&out->txId) || !r.U16(&out->msgId) || !r.U16(&len)) return false;
    // The buffer must hold exactly one SDU: missing and surplus bytes both fail. The header fields
    // of out are already overwritten by then.
    if (r.left() != len) return false;
    out->tlvs.clear();
    while (r.left() > 0) {
        Sdu::Tlv t;
        uint16_t tl = 0;
        if (!r.U8(&t.type) || !r.U16(&tl) || !r.Take(tl, &t.value)) return false;
        out->tlvs.push_back(std::move(t));
    }
    return true;
}

}  // namespace kit::sim::ulvo

// Text form of the registry, one section per key and one line per value:
//
//   [HKEY_LOCAL_MACHINE\Software\Tavrel Inc\QDL]
//   "CarrierIndex"=dword:00000003
//   "FirmwareLocation"="\\Storage\\fw"        REG_SZ ending in one terminator
//   "Path"=expand_sz:"%windir%\\x"            REG_EXPAND_SZ, likewise
//   "List"=multi_sz:"a","b"                   REG_MULTI_SZ of non-empty strings
//   "Blob"=hex:00,01,ff                       REG_BINARY
//   "Odd"=hex(1):41,00,42,00                  any type, raw bytes
//   @="default value"
//
// Strings are UTF-8 with \\, \" and \uXXXX (one UTF-16 unit) escapes. A
// value whose bytes the readable forms would not give back exactly (a
// string without its terminator, a DWORD of another size ...) is written
// in the raw hex(type) form, so every value round-trips byte for byte.
// Lines starting with ';' or '#' are comments.
#include <cstdio>

#include "ce/internal/modules.h"
#include "ce/registry.h"
#include "registry_tree.h"

namespace ce::registry {

namespace {

// Turns a registry tree into text and reads such text back into a tree, so a value form changed on
// one side needs the same change on the other. Writing runs from FormatTree through FormatKey to
// FormatValue, all appending to one string. Reading runs line by line in ParseInto: a section
// header selects the current key, and value lines go into that key until the next header. A Cursor
// carries the position within one line through the parse helpers, and a helper that fails makes
// ParseInto drop that line and carry on. Roots are dereferenced without a check, so they must be
// filled beforehand.
constexpr size_t kShownLineChars = 120;  // of a dropped line, in diagnostics

// Reads little-endian pairs, so 41,00 becomes 'A'. A trailing odd byte would be lost, which is why
// callers check for an even size first.
std::u16string Units(const std::vector<BYTE> &d) {
    std::u16string u;
    for (size_t i = 0; i + 1 < d.size(); i += 2) u.push_back(char16_t(d[i] | (d[i + 1] << 8)));
    return u;
}

// Inverse of Units: the low byte goes first whatever the host's byte order, and no terminator is
// added.
std::vector<BYTE> Bytes(std::u16string_view u) {
    std::vector<BYTE> d;
    d.reserve(u.size() * 2);
    for (char16_t c : u) {
        d.push_back(BYTE(c & 0xFF));
        d.push_back(BYTE(c >> 8));
    }
    return d;
}

void AppendEscaped(std::string &out, std::u16string_view s) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
        if (c == u'\\') {
            out += "\\\\";
        } else if (c == u'"') {
            out += "\\\"";
        } else if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF && !pair)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
        } else {
            std::string utf8;
            fs::Utf16ToUtf8(s.substr(i, pair ? 2 : 1), &utf8);
            out += utf8;
            // The low half was already written with the high one, so step over it.
            if (pair) ++i;
        }
    }
    out.push_back('"');
}

// Strings of a well-formed multi-string (each non-empty, each terminated,
// one more terminator at the end); false when the bytes are not exactly that.
bool SplitMulti(const std::vector<BYTE> &d, std::vector<std::u16string> *out) {
    out->clear();
    if (d.size() < 2 || d.size() % 2) return false;
    std::u16string u = Units(d);
    // A single terminator is the empty list. JoinMulti produces exactly these two bytes for no
    // parts, so "multi_sz:" with nothing after it round-trips.
    if (u.size() == 1) return u[0] == 0;
    if (u[u.size() - 1] != 0 || u[u.size() - 2] != 0) return false;
    size_t start = 0;
    // The last unit is the list's own terminator and stays out of the loop. For a,0,b,0,0 the
    // zeros at 1 and 3 yield "a" and "b".
    for (size_t i = 0; i + 1 < u.size(); ++i) {
        if (u[i] == 0) {
            // An empty string inside the list, as in 0,0, is refused here, so FormatValue falls
            // back to raw hex.
            if (i == start) return false;
            out->push_back(u.substr(start, i - start));
            start = i + 1;
        }
    }
    return true;
}

std::vector<BYTE> JoinMulti(const std::vector<std::u16string> &parts) {
    std::u16string u;
    for (auto &p : parts) {
        u += p;
        u.push_back(0);
    }
    u.push_back(0);
    return Bytes(u);
}

bool IsTerminatedString(const std::vector<BYTE> &d) {
    return d.size() >= 2 && d.size() % 2 == 0 && d[d.size() - 1] == 0 && d[d.size() - 2] == 0;
}

void AppendHex(std::string &out, const std::vector<BYTE> &d) {
    // Just large enough for a comma, two digits and the terminator.
    char buf[4];
    for (size_t i = 0; i < d.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", d[i]);
        out += buf;
    }
}

// Picks the readable form only when the data passes that form's check; anything else reaches the
// last branch, which keeps both type number and bytes. A REG_SZ with no bytes at all, for example,
// becomes "hex(1):".
void FormatValue(std::string &out, const Value &v) {
    if (v.name.empty())
        out.push_back('@');
    else
        AppendEscaped(out, v.name);
    out.push_back('=');
    std::vector<std::u16string> multi;
    if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && IsTerminatedString(v.data)) {
        if (v.type == REG_EXPAND_SZ) out += "expand_sz:";
        std::u16string u = Units(v.data);
        // Removes one terminator only, since ParseData adds exactly one back.
        u.pop_back();
        AppendEscaped(out, u);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        char buf[24];
        // The top byte is widened before the shift, because as a plain int a value of 0x80 or more
        // would reach the sign bit.
        uint32_t x = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (uint32_t(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", x);
        out += buf;
    } else if (v.type == REG_MULTI_SZ && SplitMulti(v.data, &multi)) {
        out += "multi_sz:";
        for (size_t i = 0; i < multi.size(); ++i) {
            if (i) out.push_back(',');
            AppendEscaped(out, multi[i]);
        }
    } else if (v.type == REG_BINARY) {
        out += "hex:";
        AppendHex(out, v.data);
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        out += buf;
        AppendHex(out, v.data);
    }
    out.push_back('\n');
}

void FormatKey(std::string &out, const Node &n, const std::string &path, bool root) {
    // Keys without values still get a header, since that line alone recreates them on reading. An
    // empty root needs none, as roots exist already.
    if (!root || !n.values.empty()) {
        out += "\n[" + path + "]\n";
        for (auto &v : n.values) FormatValue(out, v);
    }
    for (auto &c : n.children) {
        std::string name;
        fs::Utf16ToUtf8(c->name, &name);
        // Parents come before their children, and the path grows by one name per level. Key names
        // are written without escapes, unlike value names.
        FormatKey(out, *c, path + "\\" + name, false);
    }
}

// ---- reading ----

struct Cursor {
    // A view into the caller's text, which must outlive the cursor.
    std::string_view s;
    size_t i = 0;
    bool End() const { return i >= s.size(); }
    // The '\0' at the end matches none of the characters callers look for, so they can peek
    // without testing End first.
    char Peek() const { return End() ? '\0' : s[i]; }
    void SkipSpace() {
        while (!End() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    // Advances only on a full match, so alternatives can be tried one after another from the same
    // position.
    bool Take(std::string_view word) {
        if (s.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    }
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Leaves the cursor just past the closing quote. On failure, position and output may be half
// advanced, so the caller must give up on the line.
bool ParseQuoted(Cursor &c, std::u16string *out) {
    out->clear();
    if (!c.Take("\"")) return false;
    std::string run;  // UTF-8 bytes not yet converted
    auto flush = [&]() {
        std::u16string u;
        if (!fs::Utf8ToUtf16(run, &u)) return false;
        *out += u;
        run.clear();
        return true;
    };
    while (!c.End()) {
        char ch = c.s[c.i++];
        if (ch == '"') return flush();
        if (ch != '\\') {
            run.push_back(ch);
            continue;
        }
        if (c.End()) return false;
        char e = c.s[c.i++];
        if (e == '\\' || e == '"') {
            run.push_back(e);
        } else if (e == 'u') {
            // Pending UTF-8 is converted first to keep the units in order. The new unit then goes
            // straight to the output, which lets a lone surrogate through without UTF-8
            // conversion.
            if (!flush() || c.i + 4 > c.s.size()) return false;
            unsigned v = 0;
            for (int k = 0; k < 4; ++k) {
                int d = HexDigit(c.s[c.i++]);
                if (d < 0) return false;
                v = v << 4 | unsigned(d);
            }
            out->push_back(char16_t(v));
        } else {
            return false;
        }
    }
    return false;
}

bool ParseHexList(Cursor &c, std::vector<BYTE> *out) {
    out->clear();
    c.SkipSpace();
    // No digits means zero bytes, a valid value. After a comma, however, another pair is required,
    // so "00," fails.
    if (c.End()) return true;
    for (;;) {
        c.SkipSpace();
        if (c.i + 2 > c.s.size()) return false;
        int hi = HexDigit(c.s[c.i]), lo = HexDigit(c.s[c.i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(BYTE(hi << 4 | lo));
        c.i += 2;
        c.SkipSpace();
        if (c.End()) return true;
        if (!c.Take(",")) return false;
    }
}

bool ParseData(Cursor &c, DWORD *type, std::vector<BYTE> *data) {
    std::u16string s;
    if (c.Peek() == '"') {
        if (!ParseQuoted(c, &s)) return false;
        // The text form leaves the terminator out, so it is put back here; "" therefore gives two
        // zero bytes, not none.
        s.push_back(0);
        *type = REG_SZ;
        *data = Bytes(s);
    } else if (c.Take("expand_sz:")) {
        if (!ParseQuoted(c, &s)) return false;
        s.push_back(0);
        *type = REG_EXPAND_SZ;
        *data = Bytes(s);
    } else if (c.Take("multi_sz:")) {
        std::vector<std::u16string> parts;
        c.SkipSpace();
        while (c.Peek() == '"') {
            // An empty string would read as the end of the list in the stored bytes, so it is
            // refused.
            if (!ParseQuoted(c, &s) || s.empty()) return false;
            parts.push_back(s);
            c.SkipSpace();
            if (!c.Take(",")) break;
            c.SkipSpace();
        }
        *type = REG_MULTI_SZ;
        *data = JoinMulti(parts);
    } else if (c.Take("dword:")) {
        uint32_t v = 0;
        size_t n = 0;
        for (; !c.End() && HexDigit(c.Peek()) >= 0; ++n) v = v << 4 | uint32_t(HexDigit(c.s[c.i++]));
        // At least one digit, and at most eight so that no high bits are shifted out. Short forms
        // work: "dword:1ff" stores ff,01,00,00.
        if (n == 0 || n > 8) return false;
        *type = REG_DWORD;
        *data = {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
    } else if (c.Take("hex:")) {
        *type = REG_BINARY;
        if (!ParseHexList(c, data)) return false;
    } else if (c.Take("hex(")) {
        uint32_t v = 0;
        size_t n = 0;
        for (; !c.End() && HexDigit(c.Peek()) >= 0; ++n) v = v << 4 | uint32_t(HexDigit(c.s[c.i++]));
        if (n == 0 || n > 8 || !c.Take("):")) return false;
        *type = v;
        if (!ParseHexList(c, data)) return false;
    } else {
        return false;
    }
    c.SkipSpace();
    // Only blanks may follow the data, so a comment after a value makes the line fail.
    return c.End();
}

// Returns the key a header names, creating missing levels on the way, or nullptr for an empty
// path, bad UTF-8, a control character or an unknown root.
std::shared_ptr<Node> ParseHeader(std::shared_ptr<Node> (&roots)[kRootCount], std::string_view path) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        // The end of the path closes the last name just as a backslash does. Empty names are
        // skipped, so doubled or trailing backslashes do no harm.
        if (i == path.size() || path[i] == '\\') {
            if (i > start) {
                std::u16string u;
                if (!fs::Utf8ToUtf16(path.substr(start, i - start), &u)) return nullptr;
                for (char16_t ch : u)
                    if (ch < 0x20) return nullptr;
                parts.push_back(std::move(u));
            }
            start = i + 1;
        }
    }
    if (parts.empty()) return nullptr;
    static const char16_t *const kShort[kRootCount] = {u"HKCR", u"HKCU", u"HKLM"};
    int root = -1;
    for (int r = 0; r < kRootCount; ++r) {
        std::u16string full;
        fs::Utf8ToUtf16(RootName(r), &full);
        if (fs::EqualNoCase(parts[0], full) || fs::EqualNoCase(parts[0], kShort[r])) root = r;
    }
    if (root < 0) return nullptr;
    // The root is already resolved, and CreatePath takes names relative to it.
    parts.erase(parts.begin());
    if (parts.empty()) return roots[root];
    return CreatePath(*roots[root], parts, nullptr);
}

}  // namespace

std::string FormatTree(const std::shared_ptr<Node> (&roots)[kRootCount]) {
    std::string out = "; Registry of the emulated device\n";
    for (int r = 0; r < kRootCount; ++r) FormatKey(out, *roots[r], RootName(r), true);
    return out;
}

bool ParseInto(std::shared_ptr<Node> (&roots)[kRootCount], std::string_view text, std::vector<std::string> *dropped) {
    bool ok = true;
    std::shared_ptr<Node> key;
    size_t lineNo = 0;
    // Declared outside the loop because fail reads it, along with lineNo, when reporting the
    // current line.
    std::string_view line;
    auto fail = [&](const char *what) {
        ok = false;
        // The result is already false by now; without a list only the message is skipped.
        if (!dropped) return;
        // The line as it stood, cut to a readable length, control bytes shown as '?'.
        std::string shown;
        // The cast keeps UTF-8 bytes of 0x80 and up from counting as negative, and so as control
        // bytes, where char is signed.
        for (char ch : line.substr(0, kShownLineChars)) shown.push_back(static_cast<unsigned char>(ch) < 0x20 ? '?' : ch);
        if (line.size() > kShownLineChars) shown += "...";
        dropped->push_back("line " + std::to_string(lineNo) + ": " + what + ": " + shown);
    };
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Cursor c{line};
        c.SkipSpace();
        if (c.End() || c.Peek() == ';' || c.Peek() == '#') continue;
        if (c.Peek() == '[') {
            // The last bracket closes the header, so a key name may itself contain ']'.
            size_t close = line.rfind(']');
            if (close == std::string_view::npos || close < c.i) {
                fail("section without ']'");
                // Forgetting the key stops the lines that follow from landing in the previous
                // section; each is reported as dropped instead.
                key = nullptr;
                continue;
            }
            key = ParseHeader(roots, line.substr(c.i + 1, close - c.i - 1));
            if (!key) fail("unknown root or bad key name");
            continue;
        }
        if (!key) {
            fail("value outside a readable key section");
            continue;
        }
        std::u16string name;
        // The default value has an empty name, so a line starting with "" reaches the same value
        // as one starting with @.
        if (c.Take("@")) {
            name.clear();
        } else if (!ParseQuoted(c, &name)) {
            fail("bad value name");
            continue;
        }
        c.SkipSpace();
        if (!c.Take("=")) {
            fail("'=' expected");
            continue;
        }
        c.SkipSpace();
        DWORD type = 0;
        std::vector<BYTE> data;
        if (!ParseData(c, &type, &data)) {
            fail("bad value data");
            continue;
        }
        SetValue(*key, name, type, std::move(data));
    }
    return ok;
}

void NewRoots(std::shared_ptr<Node> (&roots)[kRootCount]) {
    for (int i = 0; i < kRootCount; ++i) {
        roots[i] = std::make_shared<Node>();
        fs::Utf8ToUtf16(RootName(i), &roots[i]->name);
    }
}

// Works on a scratch tree, leaving any live registry untouched. The canonical text is produced
// even when lines were dropped and then holds just what could be read, so callers must check the
// result too.
bool ParseText(std::string_view text, std::string *canonical, std::vector<std::string> *dropped) {
    std::shared_ptr<Node> roots[kRootCount];
    NewRoots(roots);
    bool ok = ParseInto(roots, text, dropped);
    if (canonical) *canonical = FormatTree(roots);
    return ok;
}

}  // namespace ce::registry

// FormatMessageW for messages given as text (ce/formatmsg.h).
#include "ce/formatmsg.h"

#include <cstring>
#include <string>
#include <vector>

#include "ce/kernel.h"
#include "ce/memory.h"
#include "ce/text.h"

namespace {

struct Insert {
    // 0 marks a Piece as literal text, so a default Insert is what Parse attaches to literals.
    int number = 0;           // 1..99
    std::u16string spec = u"s";  // printf conversion without the '%'
};

// The conversion's last letter decides the argument's kind.
enum class ArgKind { Int, Int64, WideText, NarrowText, Pointer };

// Decides how FormatMessageW fetches an argument and how FormatOne passes it on. The size prefix
// matters only for numbers: "I64d" and "lld" are Int64, while "ld", "x" and "c" are Int.
ArgKind KindOf(const std::u16string &spec) {
    char16_t conv = spec.empty() ? u's' : spec.back();
    bool i64 = spec.find(u"I64") != std::u16string::npos || spec.find(u"ll") != std::u16string::npos;
    switch (conv) {
    case u's': return ArgKind::WideText;
    case u'S': return ArgKind::NarrowText;
    case u'p': return ArgKind::Pointer;
    default: return i64 ? ArgKind::Int64 : ArgKind::Int;
    }
}

// The spec is pasted into a printf format, so it may hold only what consumes exactly one argument.
// A '*' would take an extra argument for the width and is refused, as are %n and the floating
// conversions.
bool ValidSpec(const std::u16string &spec) {
    if (spec.empty() || spec.size() > 16) return false;
    const std::u16string convs = u"diuxXocsSp";
    if (convs.find(spec.back()) == std::u16string::npos) return false;
    for (size_t i = 0; i + 1 < spec.size(); ++i) {
        char16_t c = spec[i];
        bool ok = (c >= u'0' && c <= u'9') || c == u'-' || c == u'+' || c == u' ' || c == u'#' || c == u'.' ||
                  c == u'l' || c == u'h' || c == u'I' || c == u'6' || c == u'4';
        if (!ok) return false;
    }
    return true;
}

// The message split into literal text and inserts; false for a broken insert.
struct Piece {
    std::u16string text;
    Insert insert;  // number 0: literal
};

bool Parse(const char16_t *s, bool ignoreInserts, std::vector<Piece> *out) {
    std::u16string lit;
    // Closes the current run of literal text. Empty runs add no piece, and clear puts the
    // moved-from string back into a known state before it is reused.
    auto flush = [&] {
        if (!lit.empty()) out->push_back({std::move(lit), {}});
        lit.clear();
    };
    for (size_t i = 0; s[i]; ++i) {
        if (s[i] != u'%' || ignoreInserts) {
            lit.push_back(s[i]);
            continue;
        }
        char16_t n = s[i + 1];
        if (n == 0) break;  // a lone '%' at the end is dropped
        // "%0" ends the message: whatever follows is ignored, including inserts that would be
        // invalid.
        if (n == u'0') {
            flush();
            return true;
        }
        if (n == u'n') {
            lit += u"\r\n";
            ++i;
            continue;
        }
        if (n < u'1' || n > u'9') {  // %%, %., %!, %space and others: the character itself
            lit.push_back(n);
            ++i;
            continue;
        }
        int number = n - u'0';
        // At most two digits belong to the number, so "%123" is insert 12 followed by a literal 3.
        // Reading s[i + 2] is within the text because s[i + 1] was not the terminator.
        size_t j = i + 2;
        if (s[j] >= u'0' && s[j] <= u'9') number = number * 10 + (s[j++] - u'0');
        Insert ins;
        ins.number = number;
        if (s[j] == u'!') {
            size_t end = j + 1;
            while (s[end] && s[end] != u'!') ++end;
            // An opening '!' without a closing one makes the whole message fail. An empty "!!"
            // fails too, in ValidSpec.
            if (!s[end]) return false;
            ins.spec.assign(s + j + 1, s + end);
            if (!ValidSpec(ins.spec)) return false;
            j = end + 1;
        }
        flush();
        out->push_back({{}, ins});
        // j is the first character after the insert, and the loop adds one itself. In "%10!d!x" j
        // ends at 6, i becomes 5 and the next round reads the x.
        i = j - 1;
    }
    flush();
    return true;
}

// The value travels as 64 raw bits and is cast back to the kind's type here, since a variable
// argument must have the type the format reads.
std::u16string FormatOne(const std::u16string &spec, ArgKind kind, uint64_t value) {
    std::u16string fmt = u"%" + spec;
    WCHAR buf[512];
    int n = -1;
    switch (kind) {
    case ArgKind::Int: n = _snwprintf(buf, 511, fmt.c_str(), static_cast<int>(value)); break;
    case ArgKind::Int64: n = _snwprintf(buf, 511, fmt.c_str(), static_cast<long long>(value)); break;
    case ArgKind::Pointer: n = _snwprintf(buf, 511, fmt.c_str(), reinterpret_cast<void *>(value)); break;
    case ArgKind::WideText: {
        // A null text pointer is replaced by an empty string, so the formatter's "(null)" does not
        // show up in messages.
        auto p = reinterpret_cast<const WCHAR *>(value);
        std::u16string tmp = u"%" + spec.substr(0, spec.size() - 1) + u"s";
        std::vector<WCHAR> big(65536);
        n = _snwprintf(big.data(), big.size() - 1, tmp.c_str(), p ? p : u"");
        // A negative result means the text was longer than the buffer, which then holds its first
        // 65535 characters. The length is passed explicitly, so no terminator is needed.
        if (n < 0) n = static_cast<int>(big.size() - 1);
        return std::u16string(big.data(), static_cast<size_t>(n));
    }
    case ArgKind::NarrowText: {
        auto p = reinterpret_cast<const char *>(value);
        std::vector<WCHAR> big(65536);
        n = _snwprintf(big.data(), big.size() - 1, fmt.c_str(), p ? p : "");
        if (n < 0) n = static_cast<int>(big.size() - 1);
        return std::u16string(big.data(), static_cast<size_t>(n));
    }
    }
    // Numbers with a very large width are cut the same way, at 511 characters.
    if (n < 0) n = 511;
    return std::u16string(buf, static_cast<size_t>(n));
}

}  // namespace

extern "C" DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD, DWORD, LPWSTR buffer, DWORD size,
                                va_list *arguments) {
    // Only messages given as text are handled; system and module messages are refused.
    if (!(flags & FORMAT_MESSAGE_FROM_STRING) || !source || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::vector<Piece> pieces;
    if (!Parse(static_cast<const char16_t *>(source), (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0, &pieces)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The kind of each argument, from the first insert that names it.
    int highest = 0;
    // Numbers no insert mentions keep the WideText kind. If a message uses only %3, arguments 1
    // and 2 are still stepped over, each as a pointer.
    std::vector<ArgKind> kinds(100, ArgKind::WideText);
    std::vector<bool> named(100, false);
    for (const Piece &p : pieces)
        if (p.insert.number) {
            highest = std::max(highest, p.insert.number);
            // Later inserts with the same number do not change how the argument is fetched,
            // because a va_list item can be read only once.
            if (!named[p.insert.number]) kinds[p.insert.number] = KindOf(p.insert.spec);
            named[p.insert.number] = true;
        }
    std::vector<uint64_t> values(100, 0);
    if (highest > 0) {
        // Arguments are required only if an insert exists; plain text may pass null.
        if (!arguments) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
            auto array = reinterpret_cast<const DWORD_PTR *>(arguments);
            // Insert numbers start at 1 and the array at 0. Entries up to the highest number used
            // are read, so the array must be at least that long.
            for (int i = 1; i <= highest; ++i) values[i] = array[i - 1];
        } else {
            va_list ap;
            va_copy(ap, *arguments);
            // Values are gathered in argument order before any output, as inserts may be out of
            // order or repeated, as in "%2 %1 %2". The copy leaves the caller's list where it was.
            for (int i = 1; i <= highest; ++i) {
                switch (kinds[i]) {
                case ArgKind::Int: values[i] = static_cast<uint32_t>(va_arg(ap, int)); break;
                case ArgKind::Int64: values[i] = static_cast<uint64_t>(va_arg(ap, long long)); break;
                default: values[i] = reinterpret_cast<uintptr_t>(va_arg(ap, void *)); break;
                }
            }
            va_end(ap);
        }
    }
    std::u16string out;
    for (const Piece &p : pieces) {
        if (!p.insert.number) {
            out += p.text;
            continue;
        }
        // The kind is worked out anew for each insert, so one argument can be shown in two ways,
        // such as decimal and then hex.
        ArgKind kind = KindOf(p.insert.spec);
        uint64_t v = values[p.insert.number];
        if (kind == ArgKind::Int && !(flags & FORMAT_MESSAGE_ARGUMENT_ARRAY)) v = static_cast<uint32_t>(v);
        out += FormatOne(p.insert.spec, kind, v);
    }
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // In this mode size is the minimum allocation in characters, and buffer is really the
        // address of a pointer that receives the block. The caller releases it with LocalFree.
        size_t chars = std::max<size_t>(out.size() + 1, size);
        auto p = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, chars * sizeof(WCHAR)));
        if (!p) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(p, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
        *reinterpret_cast<LPWSTR *>(buffer) = p;
        return static_cast<DWORD>(out.size());
    }
    // size counts characters with the terminator. A text that does not fit is not copied even in
    // part. On success the returned length leaves the terminator out.
    if (out.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(out.size());
}

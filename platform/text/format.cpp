// The printf family with the platform's conventions (see ce/text.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#define CE_HOST_PRINTF  // the formatter itself uses the C library
#include "ce/crt_stdio.h"
#include "ce/text.h"
#include "cp1252.h"

namespace {

using ce::text::detail::AnsiToWide;
using ce::text::detail::WideToAnsi;

// Where formatted characters go: a caller's buffer of `cap` characters (the
// rest is only counted) or a growing string.
template <class C>
struct Sink {
    // Used only while str is null. Positions from cap on are never written, so the buffer needs
    // room for cap characters and no more.
    C *buf = nullptr;
    size_t cap = 0;
    std::basic_string<C> *str = nullptr;
    // Counts the characters offered, stored or not. The wrappers compare it with their capacity to
    // detect truncation and return it as the text's length.
    size_t len = 0;

    // Text past cap is dropped without an error. With cap 3, "hello" leaves "hel" in the buffer
    // and len at 5.
    void Put(C c) {
        if (str) {
            str->push_back(c);
        } else if (len < cap) {
            buf[len] = c;
        }
        ++len;
    }
    void Fill(C c, size_t n) {
        for (size_t i = 0; i < n; ++i) Put(c);
    }
};

// One character of either width, shown in the sink's width.
template <class C>
C Convert(char c) {
    if constexpr (sizeof(C) == 1) {
        return c;
    } else {
        // The cast keeps bytes from 0x80 up as 128..255 where plain char is signed; otherwise they
        // would arrive as negative numbers.
        return AnsiToWide(static_cast<unsigned char>(c));
    }
}
template <class C>
C Convert(char16_t c) {
    if constexpr (sizeof(C) == 1) {
        // A negative result means the character has no ANSI byte. The question mark keeps the
        // mapping one to one, so a width computed from the source length still holds for the
        // output.
        int b = WideToAnsi(c);
        return static_cast<char>(b < 0 ? '?' : b);
    } else {
        return c;
    }
}

// Default, Long and Int32 all end in the default branch of ReadSigned and ReadUnsigned, so %ld
// takes a 32-bit int just as %d does. LongDouble matters only to the floating conversions.
enum class Size { Default, Short, Char, Long, LongLong, Int32, Int64, PtrSize, LongDouble };

// One parsed conversion. FormatInto builds a fresh one for each '%', so flags do not carry over.
// PutInteger and PutFloat take it by value because they clear zero once it has been turned into
// digits.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    size_t width = 0;
    // -1 means no precision was given, which is not the same as 0: for the value zero, %d prints
    // "0" and %.0d prints nothing.
    int prec = -1;
    Size size = Size::Default;
    bool narrow = false, wide = false;  // h / l,w given for c and s
};

// Called once before and once after the body with the same bodyLen; the left flag decides which of
// the two calls fills. For width 5 and a body of 3, %5s puts two spaces in front and %-5s two
// behind. Zeros are used only in front, since zeros behind a number would change its value.
template <class C>
void Pad(Sink<C> &out, const Spec &sp, size_t bodyLen, bool before) {
    if (sp.width <= bodyLen) return;
    if (before && !sp.left) out.Fill(sp.zero ? C('0') : C(' '), sp.width - bodyLen);
    if (!before && sp.left) out.Fill(C(' '), sp.width - bodyLen);
}

// A string of `Src` characters, at most `prec` of them when prec >= 0.
template <class C, class Src>
void PutString(Sink<C> &out, const Spec &sp, const Src *s) {
    static constexpr Src kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    // A null string prints as "(null)" and still obeys the precision, so %.3s gives "(nu".
    if (s == nullptr) s = kNull;
    size_t n = 0;
    // The limit is tested before s[n] is read, so a character array without a terminator may be
    // printed when the precision is no larger than the array.
    size_t limit = sp.prec >= 0 ? static_cast<size_t>(sp.prec) : SIZE_MAX;
    while (n < limit && s[n] != 0) ++n;
    Pad(out, sp, n, true);
    for (size_t i = 0; i < n; ++i) out.Put(Convert<C>(s[i]));
    Pad(out, sp, n, false);
}

// The character is already in the sink's width here. Precision plays no part, and a zero character
// is output like any other.
template <class C>
void PutChar(Sink<C> &out, const Spec &sp, C c) {
    Pad(out, sp, 1, true);
    out.Put(c);
    Pad(out, sp, 1, false);
}

// Integer conversions d i u o x X p.
template <class C>
void PutInteger(Sink<C> &out, Spec sp, char conv, uint64_t magnitude, bool negative) {
    // Digits are collected lowest first and written out backwards. The longest case, a 64-bit
    // value in octal, needs 22.
    char digits[80];
    size_t nd = 0;
    unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10;
    const char *alphabet = conv == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    // Zero yields no digits at all. The default precision of 1 then supplies the single "0"
    // through the zeros count.
    for (uint64_t v = magnitude; v != 0; v /= base) digits[nd++] = alphabet[v % base];
    size_t zeros = 0;
    size_t prec = sp.prec >= 0 ? static_cast<size_t>(sp.prec) : 1;
    if (nd < prec) zeros = prec - nd;
    // The # flag of %o promises a leading zero. It is added only if the precision has not produced
    // one: 8 gives "010", while zero stays "0" instead of becoming "00".
    if (conv == 'o' && sp.alt && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) zeros = 1;
    char prefix[2];
    size_t np = 0;
    bool isSigned = conv == 'd' || conv == 'i';
    // The sign comes from the caller because magnitude is unsigned. Plus wins over space, and
    // neither affects the unsigned conversions.
    if (negative) {
        prefix[np++] = '-';
    } else if (isSigned && sp.plus) {
        prefix[np++] = '+';
    } else if (isSigned && sp.space) {
        prefix[np++] = ' ';
    } else if (sp.alt && (conv == 'x' || conv == 'X' || conv == 'p') && magnitude != 0) {
        prefix[np++] = '0';
        prefix[np++] = conv == 'x' ? 'x' : 'X';
    }
    size_t body = np + zeros + nd;
    // Zero padding becomes extra digits so that it lands between prefix and number. For %06d of
    // -42, the body is 3 and zeros grows by 3, giving "-00042". An explicit precision or the left
    // flag switches this off.
    if (sp.zero && !sp.left && sp.prec < 0 && sp.width > body) {
        zeros += sp.width - body;
        body = sp.width;
    }
    // The zeros are already counted in body. With the flag cleared, any padding still due, as in
    // %08.3d, is made of spaces.
    sp.zero = false;
    Pad(out, sp, body, true);
    for (size_t i = 0; i < np; ++i) out.Put(C(prefix[i]));
    out.Fill(C('0'), zeros);
    while (nd > 0) out.Put(C(digits[--nd]));
    Pad(out, sp, body, false);
}

// Floating conversions through the C library, then widened to three-digit
// exponents and padded here.
template <class C>
void PutFloat(Sink<C> &out, Spec sp, char conv, long double value, bool isLong) {
    // Builds a format such as "%+#.*Lf" for the C library. Width, left and zero are left out
    // because the exponent may still grow below, and padding has to be measured on the final text.
    // The longest format takes 9 of the 16 bytes.
    char f[16];
    size_t k = 0;
    f[k++] = '%';
    if (sp.plus) f[k++] = '+';
    if (sp.space) f[k++] = ' ';
    if (sp.alt) f[k++] = '#';
    f[k++] = '.';
    f[k++] = '*';
    if (isLong) f[k++] = 'L';
    f[k++] = conv;
    f[k] = 0;
    // The C library treats a negative precision argument as omitted, which for %a means as many
    // digits as the exact value needs. The other conversions get the standard default of 6.
    int prec = sp.prec >= 0 ? sp.prec : (conv == 'a' || conv == 'A') ? -1 : 6;
    std::string body(64, '\0');
    // snprintf returns the length it needed, so a text that does not fit 64 bytes, such as a large
    // %f, is formatted a second time into a buffer of exactly that length plus the terminator. A
    // failure leaves an empty body, which is then only padded.
    for (;;) {
        int n = isLong ? std::snprintf(body.data(), body.size(), f, prec, value)
                       : std::snprintf(body.data(), body.size(), f, prec, static_cast<double>(value));
        if (n < 0) {
            body.clear();
            break;
        }
        if (static_cast<size_t>(n) < body.size()) {
            body.resize(static_cast<size_t>(n));
            break;
        }
        body.resize(static_cast<size_t>(n) + 1);
    }
    if (conv == 'e' || conv == 'E' || conv == 'g' || conv == 'G') {
        // %g may choose plain notation, and infinities and NaNs have no exponent; then no e is
        // found and the text stays as it is.
        size_t e = body.find_first_of("eE");
        if (e != std::string::npos && e + 1 < body.size() && (body[e + 1] == '+' || body[e + 1] == '-')) {
            size_t digits = body.size() - (e + 2);
            // Zeros go in right after the sign of the exponent: "1.5e+05" has two digits and
            // becomes "1.5e+005". Three or more digits are left alone.
            if (digits < 3) body.insert(e + 2, 3 - digits, '0');
        }
    }
    // Looks for the letters of inf and nan in either case. Hex digits stop at f, so %a output
    // cannot match by accident. Such values are padded with spaces even under the 0 flag.
    bool finite = body.find_first_of("iInN") == std::string::npos;
    // From here signLen is the index where padding zeros are inserted: after the sign, and for %a
    // after "0x" as well. %08.1f of -1.5 has 4 characters, so 4 zeros follow the minus:
    // "-00001.5".
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    if ((conv == 'a' || conv == 'A') && body.size() >= signLen + 2) signLen += 2;  // "0x"
    size_t zeros = 0;
    if (sp.zero && !sp.left && finite && sp.width > body.size()) zeros = sp.width - body.size();
    sp.zero = false;
    Pad(out, sp, body.size() + zeros, true);
    for (size_t i = 0; i < body.size(); ++i) {
        if (i == signLen) out.Fill(C('0'), zeros);
        out.Put(C(body[i]));
    }
    Pad(out, sp, body.size() + zeros, false);
}

// Takes a pointer to the list so that the caller's position moves on with each read. Arguments
// narrower than int arrive promoted to int, so they are read as int and cut down afterwards: %hhd
// of 300 prints 44.
template <class C>
int64_t ReadSigned(va_list *ap, Size size) {
    switch (size) {
        case Size::Char:
            return static_cast<signed char>(va_arg(*ap, int));
        case Size::Short:
            return static_cast<short>(va_arg(*ap, int));
        case Size::LongLong:
        case Size::Int64:
            return va_arg(*ap, long long);
        case Size::PtrSize:
            return static_cast<int64_t>(va_arg(*ap, ptrdiff_t));
        default:
            return va_arg(*ap, int);
    }
}

// The unsigned twin of ReadSigned. Narrowing drops the sign bits that promotion added, so %hx of a
// short holding -1 prints "ffff" and not "ffffffff".
template <class C>
uint64_t ReadUnsigned(va_list *ap, Size size) {
    switch (size) {
        case Size::Char:
            return static_cast<unsigned char>(va_arg(*ap, unsigned int));
        case Size::Short:
            return static_cast<unsigned short>(va_arg(*ap, unsigned int));
        case Size::LongLong:
        case Size::Int64:
            return va_arg(*ap, unsigned long long);
        case Size::PtrSize:
            return va_arg(*ap, size_t);
        default:
            return va_arg(*ap, unsigned int);
    }
}

template <class C>
bool IsDigit(C c) {
    return c >= C('0') && c <= C('9');
}

// Formats `fmt` into `out`; false when the format is null.
template <class C>
bool FormatInto(Sink<C> &out, const C *fmt, va_list args) {
    // Returns before the list is copied, so no va_end is owed on this path.
    if (fmt == nullptr) return false;
    // Work on a copy held here and hand its address down, which is portable
    // across the ways ABIs define va_list.
    va_list ap;
    va_copy(ap, args);
    constexpr bool kWideFormat = sizeof(C) == 2;
    for (const C *p = fmt; *p;) {
        if (*p != C('%')) {
            out.Put(*p++);
            continue;
        }
        ++p;
        Spec sp;
        // Flags may come in any order and repeat. A leading 0 is taken here and not as part of the
        // width, so %08d sets zero and then reads width 8.
        for (;; ++p) {
            if (*p == C('-')) sp.left = true;
            else if (*p == C('+')) sp.plus = true;
            else if (*p == C(' ')) sp.space = true;
            else if (*p == C('#')) sp.alt = true;
            else if (*p == C('0')) sp.zero = true;
            else break;
        }
        if (*p == C('*')) {
            int w = va_arg(ap, int);
            // A negative width argument means left alignment with its absolute value: -5 acts like
            // %-5d. INT32_MIN has no positive counterpart in int, so it is clamped to INT32_MAX.
            if (w < 0) {
                sp.left = true;
                w = w == INT32_MIN ? INT32_MAX : -w;
            }
            sp.width = static_cast<size_t>(w);
            ++p;
        } else {
            while (IsDigit(*p)) {
                // Once the value reaches 100000000, further digits are read but ignored. The
                // largest width is therefore 999999999 and the arithmetic cannot overflow.
                sp.width = sp.width < 100000000 ? sp.width * 10 + static_cast<size_t>(*p - C('0')) : sp.width;
                ++p;
            }
        }
        if (*p == C('.')) {
            ++p;
            // A '.' without digits means precision 0, so the field must leave its -1 before any
            // digit is read.
            sp.prec = 0;
            if (*p == C('*')) {
                int pr = va_arg(ap, int);
                // A negative precision argument counts as not given, and the default of the
                // conversion applies again.
                sp.prec = pr < 0 ? -1 : pr;
                ++p;
            } else {
                while (IsDigit(*p)) {
                    sp.prec = sp.prec < 100000000 ? sp.prec * 10 + static_cast<int>(*p - C('0')) : sp.prec;
                    ++p;
                }
            }
        }
        // Size prefixes.
        if (*p == C('h')) {
            ++p;
            // The prefix does two jobs: size applies to integers, while narrow and wide select the
            // argument's text width for c and s. Both are set because the conversion letter has
            // not been read yet.
            sp.narrow = true;
            sp.size = Size::Short;
            if (*p == C('h')) {
                ++p;
                sp.size = Size::Char;
            }
        } else if (*p == C('l')) {
            ++p;
            sp.wide = true;
            sp.size = Size::Long;
            if (*p == C('l')) {
                ++p;
                sp.size = Size::LongLong;
            }
        } else if (*p == C('w')) {
            ++p;
            sp.wide = true;
        } else if (*p == C('L')) {
            ++p;
            sp.size = Size::LongDouble;
        } else if (*p == C('I')) {
            ++p;
            if (p[0] == C('6') && p[1] == C('4')) {
                p += 2;
                sp.size = Size::Int64;
            } else if (p[0] == C('3') && p[1] == C('2')) {
                p += 2;
                sp.size = Size::Int32;
            } else {
                sp.size = Size::PtrSize;
            }
        } else if (*p == C('j')) {
            ++p;
            sp.size = Size::Int64;
        } else if (*p == C('z') || *p == C('t')) {
            ++p;
            sp.size = Size::PtrSize;
        }
        C conv = *p;
        // The format ended inside a conversion, as in "abc%5". The unfinished part prints nothing,
        // and stopping here keeps p from stepping over the terminator.
        if (conv == 0) break;
        ++p;
        switch (conv) {
            case C('d'):
            case C('i'): {
                int64_t v = ReadSigned<C>(&ap, sp.size);
                bool neg = v < 0;
                // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
                // magnitude of 2^63 does not fit int64_t.
                uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                PutInteger(out, sp, static_cast<char>(conv), mag, neg);
                break;
            }
            case C('u'):
            case C('o'):
            case C('x'):
            case C('X'):
                PutInteger(out, sp, static_cast<char>(conv), ReadUnsigned<C>(&ap, sp.size), false);
                break;
            case C('p'): {
                auto v = reinterpret_cast<uintptr_t>(va_arg(ap, void *));
                // Replaces any given precision, so a pointer shows all its digits: with 8-byte
                // pointers, 0x12AB prints as 00000000000012AB. The 0 flag has no effect then, as
                // PutInteger ignores it when a precision is set.
                sp.prec = static_cast<int>(sizeof(void *) * 2);
                PutInteger(out, sp, 'p', v, false);
                break;
            }
            case C('c'):
            case C('C'): {
                // Which width the argument has: explicit h/l first, else c is
                // the format's own width and C the other.
                bool argWide = sp.wide ? true : sp.narrow ? false : ((conv == C('c')) == kWideFormat);
                // Both char and char16_t are promoted to int in a variable argument list, so one
                // read serves either width.
                int v = va_arg(ap, int);
                if (argWide) {
                    PutChar(out, sp, Convert<C>(static_cast<char16_t>(v)));
                } else {
                    PutChar(out, sp, Convert<C>(static_cast<char>(v)));
                }
                break;
            }
            case C('s'):
            case C('S'): {
                // The same rule as for characters: in a wide format %s takes char16_t text and %S
                // or %hs takes char text; in a narrow format %s and %S swap roles.
                bool argWide = sp.wide ? true : sp.narrow ? false : ((conv == C('s')) == kWideFormat);
                if (argWide) {
                    PutString(out, sp, va_arg(ap, const char16_t *));
                } else {
                    PutString(out, sp, va_arg(ap, const char *));
                }
                break;
            }
            case C('e'):
            case C('E'):
            case C('f'):
            case C('F'):
            case C('g'):
            case C('G'):
            case C('a'):
            case C('A'):
                // float arguments arrive as double. Only the L prefix may read a long double,
                // because the two can differ in size and in how they are passed.
                if (sp.size == Size::LongDouble) {
                    PutFloat(out, sp, static_cast<char>(conv), va_arg(ap, long double), true);
                } else {
                    PutFloat(out, sp, static_cast<char>(conv), va_arg(ap, double), false);
                }
                break;
            // The argument is still consumed, so the conversions after it read the right ones.
            case C('n'):
                (void)va_arg(ap, void *);  // never stores through the argument
                break;
            case C('%'):
                out.Put(C('%'));
                break;
            default:
                // An unknown letter prints as itself, without padding and without taking an
                // argument: %5y gives "y".
                out.Put(conv);
                break;
        }
    }
    va_end(ap);
    return true;
}

// Bounded form: see the table in ce/text.h.
template <class C>
int FormatBounded(C *buf, size_t count, const C *fmt, va_list ap) {
    if (fmt == nullptr || (buf == nullptr && count != 0)) {
        errno = EINVAL;
        return -1;
    }
    Sink<C> out;
    out.buf = buf;
    out.cap = count;
    FormatInto(out, fmt, ap);
    // With count 4, "abc" is stored with its terminator and returns 3. "abcd" fills the buffer,
    // gets no terminator and returns 4. "abcde" stores its first four characters and returns -1.
    if (out.len < count) {
        buf[out.len] = 0;
        return static_cast<int>(out.len);
    }
    // A null buffer, accepted only with count 0, makes this a pure length query.
    if (out.len == count || buf == nullptr) return out.len > INT32_MAX ? -1 : static_cast<int>(out.len);
    return -1;
}

// Always-terminated form: -1 when the text needs count characters or more.
template <class C>
int FormatTerminated(C *buf, size_t count, const C *fmt, va_list ap) {
    if (fmt == nullptr || (buf == nullptr && count != 0)) {
        errno = EINVAL;
        return -1;
    }
    Sink<C> out;
    out.buf = buf;
    out.cap = count;
    FormatInto(out, fmt, ap);
    // A null buffer asks for the length alone, terminator not included.
    if (buf == nullptr) return out.len > INT32_MAX ? -1 : static_cast<int>(out.len);
    if (out.len < count) {
        buf[out.len] = 0;
        return static_cast<int>(out.len);
    }
    // The sink may have filled all count positions, so the last character gives way to the
    // terminator: "abcd" with count 4 leaves "abc" and returns -1.
    if (count > 0) buf[count - 1] = 0;
    return -1;
}

// Unbounded form (sprintf, the two-argument swprintf): the caller's buffer
// is taken to hold the text.
template <class C>
int FormatUnbounded(C *buf, const C *fmt, va_list ap) {
    if (buf == nullptr || fmt == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Sink<C> out;
    out.buf = buf;
    out.cap = SIZE_MAX;
    FormatInto(out, fmt, ap);
    // len is the exact end of the text because nothing was cut, so the buffer must hold len + 1
    // characters.
    buf[out.len] = 0;
    return out.len > INT32_MAX ? -1 : static_cast<int>(out.len);
}

constexpr size_t kWsprintfLimit = 1024;  // characters, terminator included

}  // namespace

extern "C" {

int _vsnwprintf(WCHAR *buf, size_t count, const WCHAR *fmt, va_list ap) { return FormatBounded(buf, count, fmt, ap); }

int _snwprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = FormatBounded(buf, count, fmt, ap);
    va_end(ap);
    return r;
}

int _vsnprintf(char *buf, size_t count, const char *fmt, va_list ap) { return FormatBounded(buf, count, fmt, ap); }

int _snprintf(char *buf, size_t count, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = FormatBounded(buf, count, fmt, ap);
    va_end(ap);
    return r;
}

// Unlike the forms above, a cut text is not an error here: at most 1023 characters are kept, the
// buffer is terminated, and the number actually stored is returned. Null arguments give -1 and
// leave errno alone.
int wvsprintfW(LPWSTR buf, LPCWSTR fmt, va_list ap) {
    if (buf == nullptr || fmt == nullptr) return -1;
    Sink<WCHAR> out;
    out.buf = buf;
    out.cap = kWsprintfLimit - 1;
    FormatInto(out, fmt, ap);
    size_t n = out.len < out.cap ? out.len : out.cap;
    buf[n] = 0;
    return static_cast<int>(n);
}

int wsprintfW(LPWSTR buf, LPCWSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = wvsprintfW(buf, fmt, ap);
    va_end(ap);
    return r;
}

}  // extern "C"

// This overload and the one with a count differ in whether the second argument is a pointer or a
// number. They stay outside extern "C" because C linkage does not permit overloads.
int vswprintf(WCHAR *buf, const WCHAR *fmt, va_list ap) { return FormatUnbounded(buf, fmt, ap); }

int swprintf(WCHAR *buf, const WCHAR *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vswprintf(buf, fmt, ap);
    va_end(ap);
    return r;
}

// The counted overload terminates on overflow, whereas _vsnwprintf with the same arguments may
// leave the buffer without a terminator.
int vswprintf(WCHAR *buf, size_t count, const WCHAR *fmt, va_list ap) {
    return FormatTerminated(buf, count, fmt, ap);
}

int swprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = FormatTerminated(buf, count, fmt, ap);
    va_end(ap);
    return r;
}

namespace ce::text {

// With str set the sink ignores its capacity, so the text is never cut. A null format gives an
// empty string, which is why callers that must report an error test for null themselves.
std::u16string Format(const WCHAR *fmt, va_list ap) {
    std::u16string s;
    Sink<WCHAR> out;
    out.str = &s;
    FormatInto(out, fmt, ap);
    return s;
}

std::string Format(const char *fmt, va_list ap) {
    std::string s;
    Sink<char> out;
    out.str = &s;
    FormatInto(out, fmt, ap);
    return s;
}

}  // namespace ce::text

// ---- the C run time's printf family (ce/crt_stdio.h) ----

namespace {

// Always-terminated form that returns the full length (C99 snprintf).
int FormatCounted(char *buf, size_t count, const char *fmt, va_list ap) {
    if (fmt == nullptr || (buf == nullptr && count != 0)) {
        errno = EINVAL;
        return -1;
    }
    Sink<char> out;
    out.buf = buf;
    // One position is held back for the terminator. With count 4, "hello" leaves "hel" and returns
    // 5, so a caller sees truncation when the result is at least count. With count 0 nothing is
    // written.
    out.cap = count ? count - 1 : 0;
    FormatInto(out, fmt, ap);
    if (count) buf[out.len < out.cap ? out.len : out.cap] = 0;
    return out.len > INT32_MAX ? -1 : static_cast<int>(out.len);
}

int WriteBytes(FILE *stream, const std::string &s) {
    if (!stream) {
        errno = EINVAL;
        return -1;
    }
    // A short write counts as failure, though part of the text may already have reached the
    // stream.
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), stream) != s.size()) return -1;
    return s.size() > INT32_MAX ? -1 : static_cast<int>(s.size());
}

int WriteWide(FILE *stream, const WCHAR *fmt, va_list ap) {
    if (!stream || !fmt) {
        errno = EINVAL;
        return -1;
    }
    std::u16string text = ce::text::Format(fmt, ap);
    // Decided by the stream pointer alone, so stdout and stderr get UTF-8 even when redirected;
    // other streams get ANSI bytes.
    bool console = stream == stdout || stream == stderr;
    std::string bytes = console ? ce::text::ToUtf8(text) : ce::text::ToAnsi(text);
    if (WriteBytes(stream, bytes) < 0) return -1;
    // The result counts UTF-16 units, not the bytes written, which can be more in UTF-8.
    return text.size() > INT32_MAX ? -1 : static_cast<int>(text.size());
}

}  // namespace

extern "C" {

int ce_crt_vsprintf(char *buf, const char *fmt, va_list ap) { return FormatUnbounded(buf, fmt, ap); }

int ce_crt_sprintf(char *buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = ce_crt_vsprintf(buf, fmt, ap);
    va_end(ap);
    return r;
}

int ce_crt_vsnprintf(char *buf, size_t count, const char *fmt, va_list ap) {
    return FormatCounted(buf, count, fmt, ap);
}

int ce_crt_snprintf(char *buf, size_t count, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = FormatCounted(buf, count, fmt, ap);
    va_end(ap);
    return r;
}

int ce_crt_vfprintf(FILE *stream, const char *fmt, va_list ap) {
    // Format would turn a null pointer into empty text and the call would look successful, so null
    // is caught first.
    if (fmt == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return WriteBytes(stream, ce::text::Format(fmt, ap));
}

int ce_crt_fprintf(FILE *stream, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = ce_crt_vfprintf(stream, fmt, ap);
    va_end(ap);
    return r;
}

int ce_crt_vprintf(const char *fmt, va_list ap) { return ce_crt_vfprintf(stdout, fmt, ap); }

int ce_crt_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = ce_crt_vfprintf(stdout, fmt, ap);
    va_end(ap);
    return r;
}

}  // extern "C"

int vfwprintf(FILE *stream, const WCHAR *fmt, va_list ap) { return WriteWide(stream, fmt, ap); }

int fwprintf(FILE *stream, const WCHAR *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = WriteWide(stream, fmt, ap);
    va_end(ap);
    return r;
}

int vwprintf(const WCHAR *fmt, va_list ap) { return WriteWide(stdout, fmt, ap); }

int wprintf(const WCHAR *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = WriteWide(stdout, fmt, ap);
    va_end(ap);
    return r;
}

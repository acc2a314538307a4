// The printf family's formatter, both widths, with a fuzzed format and one
// fixed argument list.
//
// Every argument slot a conversion may read is valid for it: the integer and
// pointer slots all hold one pointer to a text that reads as a narrow and as
// a wide string (it lies at a low address, so a '*' width read from it stays
// small), and the floating-point slots hold fixed doubles. Formats have at
// most four '%' so they never read past the list, and numbers of at most
// four digits.
//
// Properties: the bounded forms (_snwprintf, _vsnwprintf, _snprintf) keep
// their contract for counts around the text's length (length below count:
// text and terminator; equal: text without terminator; above: count
// characters and -1) and never write past count; the size query gives the
// length; swprintf with a count, wsprintfW and StringCchPrintfW always
// terminate and keep what fits; each agrees with the unbounded formatter;
// formatting is deterministic and never stores through an argument ("%n").
#include <sys/mman.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ce/text.h"
#include "support.h"

namespace {

constexpr size_t kPage = 4096;
void *g_page = nullptr;  // the text every integer and pointer slot points at
std::vector<uint8_t> g_pageCopy;

#define P g_page
#define FUZZ_ARGS                                                                                                  \
    P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, 1.5, -0.0, 1e300, NAN,    \
        INFINITY, 3.25, 1e-300, 123456.789

// The unbounded formatter and the va_list bounded form, called with "...".
template <class C>
std::basic_string<C> Format(const C *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::basic_string<C> s = ce::text::Format(fmt, ap);
    va_end(ap);
    return s;
}
template <class C>
int Vsn(C *buf, size_t count, const C *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r;
    if constexpr (sizeof(C) == 1)
        r = _vsnprintf(buf, count, fmt, ap);
    else
        r = _vsnwprintf(buf, count, fmt, ap);
    va_end(ap);
    return r;
}

constexpr int kGuard = 8;

// One bounded call into a heap block of count + kGuard characters whose
// tail must stay untouched; checks the contract against the full text.
template <class C, class Call>
void CheckBounded(const std::basic_string<C> &full, size_t count, Call call) {
    const C fill = C(0x5A);
    std::unique_ptr<C[]> buf(new C[count + kGuard]);
    for (size_t i = 0; i < count + kGuard; ++i) buf[i] = fill;
    const int r = call(buf.get(), count);
    const size_t len = full.size();
    if (len < count) {
        FUZZ_CHECK(r == int(len));
        FUZZ_CHECK(std::memcmp(buf.get(), full.data(), len * sizeof(C)) == 0);
        FUZZ_CHECK(buf[len] == 0);
    } else if (len == count) {
        FUZZ_CHECK(r == int(len));
        FUZZ_CHECK(std::memcmp(buf.get(), full.data(), len * sizeof(C)) == 0);
    } else {
        FUZZ_CHECK(r == -1);
        FUZZ_CHECK(std::memcmp(buf.get(), full.data(), count * sizeof(C)) == 0);
    }
    for (size_t i = count; i < count + kGuard; ++i) FUZZ_CHECK(buf[i] == fill);
}

// A terminating form: at most count - 1 characters and a terminator.
template <class C>
void CheckTerminated(const std::basic_string<C> &full, const C *buf, size_t count) {
    const size_t keep = full.size() < count - 1 ? full.size() : count - 1;
    FUZZ_CHECK(std::memcmp(buf, full.data(), keep * sizeof(C)) == 0);
    FUZZ_CHECK(buf[keep] == 0);
}

std::vector<size_t> Counts(size_t len, uint8_t pick) {
    std::vector<size_t> c = {0, 1, len, len + 1, size_t(pick % 64)};
    if (len > 0) c.push_back(len - 1);
    return c;
}

// The bounded form called with "...".
template <class C>
int Snp(C *buf, size_t count, const C *fmt) {
    if constexpr (sizeof(C) == 1)
        return _snprintf(buf, count, fmt, FUZZ_ARGS);
    else
        return _snwprintf(buf, count, fmt, FUZZ_ARGS);
}

template <class C>
void Check(const std::basic_string<C> &fmtText, uint8_t pick) {
    const C *fmt = fmtText.c_str();
    const std::basic_string<C> full = Format(fmt, FUZZ_ARGS);
    FUZZ_CHECK(Format(fmt, FUZZ_ARGS) == full);
    FUZZ_CHECK(Snp<C>(nullptr, 0, fmt) == int(full.size()));
    for (size_t count : Counts(full.size(), pick)) {
        CheckBounded(full, count, [&](C *b, size_t n) { return Snp(b, n, fmt); });
        CheckBounded(full, count, [&](C *b, size_t n) { return Vsn(b, n, fmt, FUZZ_ARGS); });
        if constexpr (sizeof(C) == 2) {
            if (count == 0) continue;
            std::unique_ptr<WCHAR[]> buf(new WCHAR[count]);
            int r = swprintf(buf.get(), count, fmt, FUZZ_ARGS);
            FUZZ_CHECK(r == (full.size() <= count - 1 ? int(full.size()) : -1));
            CheckTerminated(full, buf.get(), count);
            HRESULT hr = StringCchPrintfW(buf.get(), count, fmt, FUZZ_ARGS);
            FUZZ_CHECK(hr == (full.size() <= count - 1 ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER));
            CheckTerminated(full, buf.get(), count);
        }
    }
    if constexpr (sizeof(C) == 2) {
        std::unique_ptr<WCHAR[]> buf(new WCHAR[1024]);
        int r = wsprintfW(buf.get(), fmt, FUZZ_ARGS);
        FUZZ_CHECK(r == int(full.size() < 1023 ? full.size() : 1023));
        CheckTerminated(full, buf.get(), 1024);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The lowest address a program may map: as an int (a '*' width) it is 65536.
    g_page = mmap(reinterpret_cast<void *>(0x10000), kPage, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    FUZZ_CHECK(g_page == reinterpret_cast<void *>(0x10000));
    static const char16_t kText[] = u"ab\u00E9\u20AC";  // narrow: "a"; wide: "ab" e-acute euro
    std::memcpy(g_page, kText, sizeof kText);
    g_pageCopy.assign(static_cast<uint8_t *>(g_page), static_cast<uint8_t *>(g_page) + kPage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 130) return 0;
    const bool wide = data[0] & 1;
    const uint8_t pick = data[0] >> 1;
    std::string fmt;
    int percents = 0, digits = 0;
    for (size_t i = 1; i < size && data[i]; ++i) {
        fmt.push_back(char(data[i]));
        if (data[i] == '%' && ++percents > 4) return 0;
        // Widths and precisions up to 9999 (the formatter honours up to a billion, slowly).
        digits = data[i] >= '0' && data[i] <= '9' ? digits + 1 : 0;
        if (digits > 4) return 0;
    }
    if (wide)
        Check(std::u16string(reinterpret_cast<const uint8_t *>(fmt.data()),
                             reinterpret_cast<const uint8_t *>(fmt.data()) + fmt.size()),
              pick);
    else
        Check(fmt, pick);
    FUZZ_CHECK(std::memcmp(g_page, g_pageCopy.data(), kPage) == 0);
    return 0;
}

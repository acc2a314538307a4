// printf family: conversions in both widths, truncation rules, wsprintf limit.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ce/text.h"

namespace {

// Runs the bounded, counted and unbounded printf calls on small inputs and checks the text, the
// return value and the cells just past the end of the output. The variadic helpers turn their
// arguments into a va_list and hand back a finished string, so a table row can hold the actual
// result beside the expected one and a single loop compares them. Tests of limits bypass the
// helpers and call the functions on buffers prefilled with '#', where an untouched cell shows that
// nothing was written. The final test pins the host C library's different output for the same kind
// of format. No test depends on another.
std::string Narrow(const std::u16string &s) { return ce::text::ToUtf8(s); }

// Builds the string from the returned count rather than from a terminator, because an exact fit of
// 512 characters leaves none. A negative return becomes "<trunc>", which matches no expected text,
// so an unexpected failure shows up as a mismatch.
std::u16string W(const WCHAR *fmt, ...) {
    WCHAR buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = _vsnwprintf(buf, 512, fmt, ap);
    va_end(ap);
    return n < 0 ? u"<trunc>" : std::u16string(buf, static_cast<size_t>(n));
}

// The narrow twin of W. The result keeps the bytes as formatted, so characters above 0x7F are code
// page bytes, not UTF-8.
std::string A(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = _vsnprintf(buf, 512, fmt, ap);
    va_end(ap);
    return n < 0 ? "<trunc>" : std::string(buf, static_cast<size_t>(n));
}

// Has no buffer of its own: ce::text::Format returns the string, so the result may be longer than
// the 512 characters W can hold.
std::u16string FormatW(const WCHAR *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::u16string s = ce::text::Format(fmt, ap);
    va_end(ap);
    return s;
}

// The `got` strings are computed while the table is built, so every row is formatted before the
// first comparison runs; `what` then tells which row failed.
struct WideCase {
    const char *what;
    std::u16string got, want;
};

// In a wide format %s and %c take wide arguments and %S and %C narrow ones, while the h, l and w
// prefixes fix the width by themselves. Narrow bytes are widened through code page 1252, so 0x80
// becomes U+20AC and 0x9F becomes U+0178.
TEST(TextFormat, WideConversions) {
    const char *nullNarrow = nullptr;
    const WCHAR *nullWide = nullptr;
    // Has no terminator, so "%.3s" must stop after three characters without looking for a fourth.
    const WCHAR unterminated[3] = {u'a', u'b', u'c'};
    // Some results need working out. 70000 is 65536 + 4464, so %hd gives 4464, and 257 cut to
    // eight bits gives 1. A precision cancels the zero flag on integers: "%08.3d" of 42 is 042
    // padded with spaces. With "%#08x" the 0x counts towards the width, leaving six digits. 2.25
    // is exact in binary, so one decimal rounds the tie to the even digit, 2.2.
    const WideCase cases[] = {
        {"%s is wide", W(u"[%s]", u"ab"), u"[ab]"},
        {"%S is narrow", W(u"[%S]", "ab"), u"[ab]"},
        {"%hs narrow", W(u"[%hs]", "ab"), u"[ab]"},
        {"%ls wide", W(u"[%ls]", u"ab"), u"[ab]"},
        {"%ws wide", W(u"[%ws]", u"ab"), u"[ab]"},
        {"%c wide", W(u"%c", (int)u'\u20AC'), u"\u20AC"},
        {"%C narrow", W(u"%C", 'x'), u"x"},
        {"%hc narrow", W(u"%hc", 'y'), u"y"},
        {"%lc wide", W(u"%lc", (int)u'\u00E9'), u"\u00E9"},
        {"narrow 1252 shown wide", W(u"%S|%hc", "\x80\xE9", 0x9F), u"\u20AC\u00E9|\u0178"},
        {"null wide", W(u"%s", nullWide), u"(null)"},
        {"null narrow", W(u"%S", nullNarrow), u"(null)"},
        {"null with precision", W(u"%.3s", nullWide), u"(nu"},
        {"string width", W(u"[%5s][%-5s]", u"ab", u"cd"), u"[   ab][cd   ]"},
        {"string precision", W(u"[%.2s][%6.3S]", u"abcdef", "uvwxyz"), u"[ab][   uvw]"},
        {"precision bounds reading", W(u"%.3s", unterminated), u"abc"},
        {"zero flag pads strings", W(u"%05s", u"ab"), u"000ab"},
        {"star width and precision", W(u"[%*d][%-*d][%.*s]", 4, 7, -4, 8, 2, u"xyz"), u"[   7][8   ][xy]"},
        {"negative star precision ignored", W(u"[%.*d]", -1, 5), u"[5]"},
        {"flags", W(u"[%+d][% d][%+d][%05d][%-05d]", 5, 5, -5, -42, 42), u"[+5][ 5][-5][-0042][42   ]"},
        {"precision on integers", W(u"[%08.3d][%.0d][%.0x]", 42, 0, 0), u"[     042][][]"},
        {"hex and octal", W(u"%x %X %#x %#X %o %#o %#x", 255, 255, 255, 255, 8, 8, 0), u"ff FF 0xff 0XFF 10 010 0"},
        {"zero pad after 0x", W(u"%#08x", 0x1f), u"0x00001f"},
        {"unsigned 32-bit", W(u"%u %lu %lx", -1, 0xFFFFFFFFu, 0xDEADBEEFu), u"4294967295 4294967295 deadbeef"},
        {"long is 32-bit", W(u"%ld %li", -1, INT32_MIN), u"-1 -2147483648"},
        {"I64", W(u"%I64d %I64u %I64x %I64X", INT64_MIN, UINT64_MAX, 0x123456789abcULL, 0xABCULL),
         u"-9223372036854775808 18446744073709551615 123456789abc ABC"},
        {"ll", W(u"%lld %llu", -5LL, 1ULL << 40), u"-5 1099511627776"},
        {"mixed widths keep arguments aligned", W(u"%d %I64d %d %I32u", 1, 2LL << 40, 3, 4u),
         u"1 2199023255552 3 4"},
        {"h and hh narrow the value", W(u"%hd %hu %hhu", 70000, -1, 257), u"4464 65535 1"},
        {"percent", W(u"100%% %5%"), u"100% %"},
        {"pointer", W(u"%p", reinterpret_cast<void *>(0x1234abcdULL)), u"000000001234ABCD"},
        {"floats", W(u"%f %.2f %5.1f %+.1f", 1.5, 3.14159, 2.25, 1.0), u"1.500000 3.14   2.2 +1.0"},
        {"float zero pad", W(u"%010.3f|%-8.2f|", -3.14159, 2.5), u"-00003.142|2.50    |"},
        {"exponent has three digits", W(u"%e %E %.2e", 1500.0, 0.00025, 1e100), u"1.500000e+003 2.500000E-004 1.00e+100"},
        {"g chooses the shorter form", W(u"%g %g %G %g", 0.0001, 1e-5, 1e20, 100.0), u"0.0001 1e-005 1E+020 100"},
        {"alternate g keeps zeros", W(u"%#g", 1.0), u"1.00000"},
        {"unknown conversion prints itself", W(u"%y%d", 7), u"y7"},
        {"%n stores nothing and skips its argument", W(u"a%nb%d", static_cast<void *>(nullptr), 9), u"ab9"},
        {"lone percent at the end", W(u"abc%"), u"abc"},
        {"empty", W(u""), u""},
    };
    // Both sides go through UTF-8 so that a failure prints readable text.
    for (const auto &c : cases) EXPECT_EQ(Narrow(c.got), Narrow(c.want)) << c.what;
}

// The roles swap in a narrow format: %s takes narrow text and %S wide. Wide characters are
// converted to code page 1252, and one without a byte there, such as U+4E2D, becomes a single '?'.
TEST(TextFormat, NarrowConversions) {
    const WCHAR *nullWide = nullptr;
    const struct {
        const char *what;
        std::string got, want;
    } cases[] = {
        {"%s is narrow", A("[%s]", "ab"), "[ab]"},
        {"%S is wide", A("[%S]", u"ab"), "[ab]"},
        {"%ls and %ws wide", A("[%ls%ws]", u"a", u"b"), "[ab]"},
        {"%hs narrow", A("[%hs]", "ab"), "[ab]"},
        {"wide through 1252", A("%S", u"\u20AC\u00E9\u0178"), "\x80\xE9\x9F"},
        {"unmappable becomes ?", A("%S|%C", u"a\u4E2Db", 0x3A9), "a?b|?"},
        {"%c narrow, %C wide", A("%c%C%lc%hc", 'a', (int)u'b', (int)u'c', 'd'), "abcd"},
        {"null", A("%s %S", static_cast<const char *>(nullptr), nullWide), "(null) (null)"},
        {"widths", A("[%-4s][%4S]", "x", u"y"), "[x   ][   y]"},
        {"ints", A("%d %u %x %I64d %p", -3, 3u, 0xABu, -1LL, reinterpret_cast<void *>(0xFFULL)),
         "-3 3 ab -1 00000000000000FF"},
        {"float", A("%.6f %e", 0.5, 2.0), "0.500000 2.000000e+000"},
        {"percent", A("%%d"), "%d"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// _snwprintf / _snprintf: exact fit unterminated, longer gives -1.
TEST(TextFormat, BoundedTruncation) {
    // `written` counts the text characters expected in the buffer, which differs from `ret` on
    // truncation: "abcdef" with a count of 5 returns -1 but still leaves five characters.
    struct Case {
        const WCHAR *text;
        int ret;
        size_t written;
        bool terminated;
    };
    const Case cases[] = {
        {u"abcd", 4, 4, true},      // fits with its terminator
        {u"abcde", 5, 5, false},    // exact fit: no terminator
        {u"abcdef", -1, 5, false},  // one more: truncated, -1
        {u"", 0, 0, true},
    };
    for (const auto &c : cases) {
        WCHAR buf[8];
        // The buffer has eight cells but the call is told five, so cell 5 must keep its '#'
        // whatever the input.
        std::fill(std::begin(buf), std::end(buf), u'#');
        int r = _snwprintf(buf, 5, u"%s", c.text);
        EXPECT_EQ(r, c.ret) << Narrow(c.text);
        // Takes an explicit length because the exact-fit and truncated cases leave no terminator
        // to stop at.
        EXPECT_EQ(std::u16string(buf, c.written), std::u16string(c.text).substr(0, c.written));
        // For "abcd" cell 4 must be zero. For "abcde" and "abcdef" `written` is 5, so the cell
        // looked at is the '#' just past the count.
        EXPECT_EQ(buf[c.written], c.terminated ? u'\0' : (c.written < 5 ? c.text[c.written] : u'#'));
        EXPECT_EQ(buf[5], u'#') << "wrote past the count";

        char nbuf[8];
        std::memset(nbuf, '#', sizeof nbuf);
        // The texts are ASCII, so their UTF-8 form has the same length and the same expectations
        // serve the narrow call.
        std::string narrowText = Narrow(c.text);
        EXPECT_EQ(_snprintf(nbuf, 5, "%s", narrowText.c_str()), c.ret);
        EXPECT_EQ(nbuf[c.written], c.terminated ? '\0' : (c.written < 5 ? narrowText[c.written] : '#'));
        EXPECT_EQ(nbuf[5], '#');
    }
}

TEST(TextFormat, SizeQueryAndBadArguments) {
    // A null buffer with a count of 0 asks for the length without the terminator: "1234-xy" gives
    // 7.
    EXPECT_EQ(_snwprintf(nullptr, 0, u"%d-%s", 1234, u"xy"), 7);
    EXPECT_EQ(_snprintf(nullptr, 0, "%d", 1234), 4);
    WCHAR buf[4];
    EXPECT_EQ(_snwprintf(buf, 4, nullptr), -1);
    // A null buffer is a size query only when the count is 0; with a count of 4 it is an error.
    EXPECT_EQ(_snwprintf(nullptr, 4, u"x"), -1);
}

TEST(TextFormat, CountedSwprintfAlwaysTerminates) {
    WCHAR buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(swprintf(buf, 5, u"%s", u"abcd"), 4);
    EXPECT_EQ(std::u16string(buf), u"abcd");
    // Here the count includes the terminator, so "abcde" fails where _snwprintf with the same
    // count returned 5. Four characters and a terminator are still stored.
    EXPECT_EQ(swprintf(buf, 5, u"%s", u"abcde"), -1);
    EXPECT_EQ(std::u16string(buf), u"abcd");
    EXPECT_EQ(buf[5], u'#');

    WCHAR big[32];
    EXPECT_EQ(swprintf(big, u"%d/%S", 12, "ab"), 5);  // old form without a count
    EXPECT_EQ(std::u16string(big), u"12/ab");
}

TEST(TextFormat, WsprintfStopsAt1024Characters) {
    std::u16string longText(2000, u'x');
    std::vector<WCHAR> buf(1100, u'#');
    // The limit of 1024 includes the terminator: 1023 characters fill cells 0 to 1022 and the zero
    // goes in cell 1023.
    EXPECT_EQ(wsprintfW(buf.data(), u"%s", longText.c_str()), 1023);
    EXPECT_EQ(buf[1022], u'x');
    EXPECT_EQ(buf[1023], u'\0');
    EXPECT_EQ(buf[1024], u'#');
    EXPECT_EQ(wsprintfW(buf.data(), u"%lu-%s", 7u, u"ok"), 4);
    EXPECT_EQ(std::u16string(buf.data()), u"7-ok");
}

TEST(TextFormat, FormatHelperIsUnbounded) {
    std::u16string longText(3000, u'z');
    std::u16string s = FormatW(u"<%s>%d", longText.c_str(), 5);
    // The '<', 3000 z's, '>' and '5' make 3003 characters. The last z is therefore at index 3000,
    // where the next check starts.
    ASSERT_EQ(s.size(), 3003u);
    EXPECT_EQ(s.substr(3000), u"z>5");
    EXPECT_EQ(FormatW(nullptr), u"");
}

TEST(TextFormat, StringCchPrintf) {
    WCHAR buf[6];
    EXPECT_EQ(StringCchPrintfW(buf, 6, u"%d", 12345), S_OK);  // exactly cch - 1
    EXPECT_EQ(std::u16string(buf), u"12345");
    // Six digits and a terminator need seven cells, so the call reports the error but leaves the
    // first five digits, terminated.
    EXPECT_EQ(StringCchPrintfW(buf, 6, u"%d", 123456), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), u"12345");
    // The Cb form counts bytes, not characters: sizeof buf is 12 bytes for six cells.
    EXPECT_EQ(StringCbPrintfW(buf, sizeof buf, u"%S", "ab"), S_OK);
    EXPECT_EQ(std::u16string(buf), u"ab");
    EXPECT_EQ(StringCchPrintfW(buf, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
}

// Code that does not include windows.h (the platform itself, the simulator,
// host tools) keeps the C library's printf.
TEST(TextFormat, CLibraryPrintfStaysOutsideWindowsH) {
    char buf[32];
    // The shift by 40 needs a 64-bit unsigned long, whereas the platform's %lu reads 32 bits. The
    // pointer prints short with a 0x prefix instead of as sixteen digits.
    ASSERT_EQ(std::snprintf(buf, sizeof buf, "%p|%lu", reinterpret_cast<void *>(0x10), 1ul << 40), 18);
    EXPECT_STREQ(buf, "0x10|1099511627776");
}

}  // namespace

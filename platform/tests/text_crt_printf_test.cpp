// The C run time's printf family in code built against the platform headers
// (this file includes windows.h as the deliverables do, and is compiled with
// format warnings as errors: a call the compiler would check against the C
// library's rules, "%I64d" or "%S" with a WCHAR string, does not build).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "windows.h"

namespace {

int CallVsprintf(char *buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vsprintf(buf, fmt, ap);
    va_end(ap);
    return r;
}

int CallVsnprintf(char *buf, size_t n, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = std::vsnprintf(buf, n, fmt, ap);
    va_end(ap);
    return r;
}

int CallVfprintf(FILE *f, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vfprintf(f, fmt, ap);
    va_end(ap);
    return r;
}

int CallVprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vprintf(fmt, ap);
    va_end(ap);
    return r;
}

int CallVfwprintf(FILE *f, const WCHAR *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vfwprintf(f, fmt, ap);
    va_end(ap);
    return r;
}

std::string ReadBack(FILE *f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

const __int64 kBig = -1234567890123LL;
const WCHAR kWide[] = u"caf\u00e9";  // the last character is 0xE9 in the ANSI code page

TEST(CrtPrintf, StringFormsFollowThePlatformRules) {
    char buf[128];
    EXPECT_EQ(sprintf(buf, "%I64d|%S|%hs|%p|%e", kBig, kWide, "n", reinterpret_cast<void *>(0x1234), 1.5), 52);
    EXPECT_STREQ(buf, "-1234567890123|caf\xe9|n|0000000000001234|1.500000e+000");
    EXPECT_EQ(std::sprintf(buf, "%I64u/%I64x", ULONGLONG(1) << 40, ULONGLONG(255)), 16);
    EXPECT_STREQ(buf, "1099511627776/ff");
    EXPECT_EQ(CallVsprintf(buf, "[%5S]", u"ab"), 7);
    EXPECT_STREQ(buf, "[   ab]");

    // snprintf and vsnprintf: always terminated, the full length returned.
    EXPECT_EQ(snprintf(buf, 5, "%I64d", kBig), 14);
    EXPECT_STREQ(buf, "-123");
    EXPECT_EQ(snprintf(nullptr, 0, "%S", kWide), 4);
    buf[0] = 'x';
    EXPECT_EQ(snprintf(buf, 1, "%S", kWide), 4);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(CallVsnprintf(buf, sizeof buf, "%I64d %C", kBig, u'\u00e9'), 16);
    EXPECT_STREQ(buf, "-1234567890123 \xe9");
    EXPECT_EQ(CallVsnprintf(buf, 3, "%S", kWide), 4);
    EXPECT_STREQ(buf, "ca");
}

TEST(CrtPrintf, StreamFormsFollowThePlatformRules) {
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fprintf(f, "%I64d %S;", kBig, kWide), 20);
    EXPECT_EQ(CallVfprintf(f, "%S|%I64X;", u"x", ULONGLONG(0xABCDEF0123ull)), 13);
    // Wide text to a file is written in the ANSI code page.
    EXPECT_EQ(fwprintf(f, u"%s %S;", kWide, "n"), 7);
    EXPECT_EQ(CallVfwprintf(f, u"%I64d", kBig), 14);
    EXPECT_EQ(ReadBack(f), "-1234567890123 caf\xe9;x|ABCDEF0123;caf\xe9 n;-1234567890123");
    std::fclose(f);

    // The console gets narrow bytes as formatted and wide text as UTF-8.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(printf("%I64d %S\n", kBig, kWide), 20);
    EXPECT_EQ(CallVprintf("%S\n", u"v"), 2);
    EXPECT_EQ(std::printf("%hs\n", "std"), 4);
    EXPECT_EQ(wprintf(u"%s %S\n", kWide, "n"), 7);
    EXPECT_EQ(_tprintf(TEXT("%d\n"), 5), 2);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "-1234567890123 caf\xe9\nv\nstd\ncaf\xc3\xa9 n\n5\n");
}

}  // namespace

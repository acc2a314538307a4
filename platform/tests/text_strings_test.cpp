// UTF-16 string functions, case mapping, numbers and the Win32 string calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "ce/text.h"

namespace {

// Feeds short strings to the wide-character functions and checks results, returned pointers, errno
// and what is left in the buffers. Within a test the calls often build on the buffer or parsing
// position left by the call before, so their order matters, while each test starts from its own
// data. Results are turned into UTF-8 for comparison and failure messages, with a null pointer
// shown as "<null>" instead of being read.
std::string U8(const WCHAR *s) { return s ? ce::text::ToUtf8(s) : "<null>"; }

TEST(TextStrings, CopiesAndAppends) {
    WCHAR buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    wcsncpy(buf, u"ab", 5);  // pads with zeros up to n
    // Both strings are built with a length of 6, since the zeros inside would otherwise end them
    // early. Cell 5 keeps its '#', so the padding stopped at n.
    EXPECT_EQ(std::u16string(buf, 6), std::u16string(u"ab\0\0\0#", 6));
    wcsncpy(buf, u"abcdefg", 3);  // no terminator when src is longer
    EXPECT_EQ(buf[3], u'\0');     // (left from the previous call)
    EXPECT_EQ(std::u16string(buf, 3), u"abc");

    wcscpy(buf, u"ab");
    wcsncat(buf, u"cdef", 2);  // appends at most n, always terminates
    EXPECT_EQ(std::u16string(buf), u"abcd");
    wcscat(buf, u"xyz");
    EXPECT_EQ(std::u16string(buf), u"abcdxyz");
    // Seven characters and the terminator now fill all eight cells; nothing more can be appended.
    EXPECT_EQ(wcslen(buf), 7u);
    // The count stops the scan after three characters, before the terminator is reached.
    EXPECT_EQ(wcsnlen(buf, 3), 3u);

    WCHAR *dup = _wcsdup(u"dup");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(std::u16string(dup), u"dup");
    // The copy belongs to the caller and is released with free.
    std::free(dup);
}

TEST(TextStrings, Comparisons) {
    EXPECT_LT(wcscmp(u"a", u"\uFFFF"), 0);  // characters compare unsigned
    EXPECT_GT(wcscmp(u"ab", u"a"), 0);
    EXPECT_EQ(wcsncmp(u"abX", u"abY", 2), 0);
    // Case-blind compares fold to lower case, so '_' sorts before letters.
    EXPECT_LT(_wcsicmp(u"A_", u"AB"), 0);
    // U+0178 and U+00FF are one letter in two cases although their codes are far apart, so folding
    // cannot rely on a fixed distance.
    EXPECT_EQ(_wcsicmp(u"\u00C9COLE \u0178", u"\u00E9cole \u00FF"), 0);
    EXPECT_EQ(_wcsnicmp(u"HELLOx", u"helloY", 5), 0);
    EXPECT_NE(_wcsnicmp(u"HELLOx", u"helloY", 6), 0);
    // A null string gives a special error value, not an ordering.
    EXPECT_EQ(_wcsicmp(nullptr, u"a"), _NLSCMPERROR);

    // lstrcmp: case-blind order first, lower case before upper case.
    EXPECT_LT(lstrcmpW(u"a", u"B"), 0);
    // The strings tie when case is ignored, so case decides, and lower case comes first.
    EXPECT_LT(lstrcmpW(u"a", u"A"), 0);
    // The second letters differ even without case, b after a, so the case of the first letter is
    // not consulted.
    EXPECT_GT(lstrcmpW(u"Ab", u"aa"), 0);
    EXPECT_EQ(lstrcmpW(u"same", u"same"), 0);
    EXPECT_EQ(lstrcmpiW(u"SaMe", u"sAmE"), 0);
    // Null sorts before even an empty string.
    EXPECT_LT(lstrcmpW(nullptr, u""), 0);
}

TEST(TextStrings, Searching) {
    const WCHAR *s = u"a.b.c";
    EXPECT_EQ(wcschr(s, u'.'), s + 1);
    EXPECT_EQ(wcsrchr(s, u'.'), s + 3);
    EXPECT_EQ(wcschr(s, u'\0'), s + 5);  // the terminator is part of the string
    EXPECT_EQ(wcschr(s, u'x'), nullptr);
    EXPECT_EQ(wcsstr(s, u"b.c"), s + 2);
    EXPECT_EQ(wcsstr(s, u""), s);
    EXPECT_EQ(wcsstr(s, u"c.d"), nullptr);
    // The nearest match in the string wins, not the first in the set: b is at index 2, c at 4.
    EXPECT_EQ(wcspbrk(s, u"cb"), s + 2);
    EXPECT_EQ(wcsspn(u"  \tx", u" \t"), 3u);
    EXPECT_EQ(wcscspn(u"key=value", u"=;"), 3u);

    // An array, not a pointer to a literal, because wcstok writes terminators over the delimiters.
    WCHAR buf[] = u",,one,,two;three,";
    std::vector<std::string> tokens;
    // A null first argument continues from the position kept by the previous call. Runs of
    // delimiters, leading and trailing ones included, give no empty tokens.
    for (WCHAR *t = wcstok(buf, u",;"); t; t = wcstok(nullptr, u",;")) tokens.push_back(U8(t));
    EXPECT_EQ(tokens, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(wcstok(nullptr, u",;"), nullptr);  // stays at the end

    WCHAR buf2[] = u"a b";
    // This form keeps the position in the caller's variable.
    WCHAR *ctx = nullptr;
    EXPECT_EQ(U8(wcstok(buf2, u" ", &ctx)), "a");
    EXPECT_EQ(U8(wcstok(nullptr, u" ", &ctx)), "b");
    EXPECT_EQ(wcstok(nullptr, u" ", &ctx), nullptr);
}

TEST(TextStrings, CaseMapping) {
    // Each pair must map in both directions. Most Latin, Greek and Cyrillic pairs here differ by
    // 0x20, but others differ by 1, by 0x50 or, for 0xFF and 0x178, by 0x79.
    const struct {
        WCHAR lower, upper;
    } pairs[] = {
        {u'a', u'A'},       {u'z', u'Z'},         {0xE9, 0xC9},   {0xE0, 0xC0},   {0xFE, 0xDE},
        {0xFF, 0x178},      {0x101, 0x100},       {0x142, 0x141}, {0x17E, 0x17D}, {0x3B1, 0x391},
        {0x430, 0x410},     {0x451, 0x401},
    };
    for (const auto &p : pairs) {
        EXPECT_EQ(towupper(p.lower), p.upper) << std::hex << int(p.lower);
        EXPECT_EQ(towlower(p.upper), p.lower) << std::hex << int(p.upper);
        EXPECT_TRUE(iswlower(p.lower) && iswupper(p.upper) && iswalpha(p.lower));
    }
    // These have no partner. '{' and '@' border the ASCII letters, and 0xF7 and 0xD7 lie 0x20
    // apart among the Latin-1 letters, so a plain offset would wrongly turn one into the other.
    for (WCHAR same : {WCHAR(u'{'), WCHAR(u'@'), WCHAR(0xF7), WCHAR(0xD7), WCHAR(0xDF), WCHAR(u'5')}) {
        EXPECT_EQ(towupper(same), same) << std::hex << int(same);
        EXPECT_EQ(towlower(same), same) << std::hex << int(same);
    }
    // Each call below changes this array in place, so every expected text starts from the previous
    // result.
    WCHAR s[] = u"Stra\u00DFe \u00E9t\u00E9";
    EXPECT_EQ(std::u16string(_wcsupr(s)), u"STRA\u00DFE \u00C9T\u00C9");
    EXPECT_EQ(std::u16string(CharLowerW(s)), u"stra\u00DFe \u00E9t\u00E9");
    // A pointer whose high bits are zero is one character.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(CharUpperW(reinterpret_cast<LPWSTR>(uintptr_t(u'q')))), uintptr_t(u'Q'));
    // Only the first three characters change, and the return value is the number processed.
    EXPECT_EQ(CharUpperBuffW(s, 3), 3u);
    EXPECT_EQ(std::u16string(s).substr(0, 4), u"STRa");
}

TEST(TextStrings, CharacterClasses) {
    EXPECT_TRUE(iswspace(u' ') && iswspace(u'\t') && iswspace(u'\r') && iswspace(0xA0) && iswspace(0x3000));
    // Zero is not a space, so a loop that skips spaces stops at the terminator.
    EXPECT_FALSE(iswspace(u'x') || iswspace(0));
    EXPECT_TRUE(iswdigit(u'7'));
    EXPECT_FALSE(iswdigit(0xB2));  // superscript two is not a digit for parsing
    EXPECT_TRUE(iswxdigit(u'f') && iswxdigit(u'F') && !iswxdigit(u'g'));
    EXPECT_TRUE(iswpunct(u'!') && iswpunct(0xBF) && !iswpunct(u'a') && !iswpunct(u' '));
    EXPECT_TRUE(iswcntrl(0x1F) && iswcntrl(0x85) && !iswcntrl(u'a'));
    EXPECT_TRUE(iswalnum(0xC5) && !iswalnum(u'-'));
}

TEST(TextStrings, ParsingNumbers) {
    // `consumed` is measured from the start of the input, leading spaces and sign included: "
    // -123xyz" uses 2 + 1 + 3 = 6. An overflowing number is still consumed to its last digit while
    // the value is held at the limit. In base 36 "zz" is 35 * 36 + 35 = 1295.
    const struct {
        const WCHAR *in;
        int base;
        LONG value;
        size_t consumed;
        bool range;
    } cases[] = {
        {u"  -123xyz", 10, -123, 6, false},
        {u"+42", 10, 42, 3, false},
        {u"0x1F", 0, 31, 4, false},
        {u"0x1F", 16, 31, 4, false},
        {u"017", 0, 15, 3, false},
        {u"0x", 16, 0, 1, false},  // "0" parsed, the x is left
        {u"zz", 36, 1295, 2, false},
        {u"abc", 10, 0, 0, false},  // nothing parsed: end stays at the start
        {u"2147483647", 10, INT32_MAX, 10, false},
        {u"2147483648", 10, INT32_MAX, 10, true},
        {u"-2147483648", 10, INT32_MIN, 11, false},
        {u"-2147483649", 10, INT32_MIN, 11, true},
        {u"12", 1, 0, 0, false},  // invalid base
    };
    for (const auto &c : cases) {
        WCHAR *end = nullptr;
        // A successful parse does not clear errno, so a range error from the previous row would
        // otherwise carry over.
        errno = 0;
        EXPECT_EQ(wcstol(c.in, &end, c.base), c.value) << U8(c.in);
        EXPECT_EQ(static_cast<size_t>(end - c.in), c.consumed) << U8(c.in);
        EXPECT_EQ(errno == ERANGE, c.range) << U8(c.in);
    }
    WCHAR *end = nullptr;
    errno = 0;
    EXPECT_EQ(wcstoul(u"4294967295", &end, 10), 0xFFFFFFFFu);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(wcstoul(u"4294967296", &end, 10), 0xFFFFFFFFu);
    EXPECT_EQ(errno, ERANGE);
    // The minus sign negates the unsigned value, so 1 wraps to 4294967295.
    EXPECT_EQ(wcstoul(u"-1", &end, 10), 0xFFFFFFFFu);
    EXPECT_EQ(wcstoul(u"ffffFFFF", &end, 16), 0xFFFFFFFFu);
    EXPECT_EQ(_wtoi(u" 77 "), 77);
    // Text without a number gives 0, the same as a parsed zero.
    EXPECT_EQ(_wtoi(u"x"), 0);
    EXPECT_EQ(_wtol(u"-9"), -9);
    EXPECT_EQ(_wtoi64(u"9223372036854775807"), INT64_MAX);
    EXPECT_EQ(_wtoi64(u"-9223372036854775808"), INT64_MIN);
}

TEST(TextStrings, FormattingNumbers) {
    WCHAR buf[72];
    EXPECT_EQ(U8(_itow(-255, buf, 10)), "-255");
    // Other radixes print the 32-bit pattern: 2^32 - 255 is 0xFFFFFF01.
    EXPECT_EQ(U8(_itow(-255, buf, 16)), "ffffff01");  // only radix 10 is signed
    EXPECT_EQ(U8(_itow(INT32_MIN, buf, 10)), "-2147483648");
    EXPECT_EQ(U8(_ultow(0xFFFFFFFFu, buf, 2)), std::string(32, '1'));
    EXPECT_EQ(U8(_ultow(0, buf, 10)), "0");
    // The magnitude of INT64_MIN does not fit in a signed 64-bit value, so this row catches a
    // plain negation.
    EXPECT_EQ(U8(_i64tow(INT64_MIN, buf, 10)), "-9223372036854775808");
    EXPECT_EQ(U8(_ui64tow(UINT64_MAX, buf, 36)), "3w5e11264sgsf");
    EXPECT_EQ(U8(_ltow(35, buf, 36)), "z");
}

TEST(TextStrings, Win32Strings) {
    WCHAR buf[6];
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(lstrcpynW(buf, u"abcdefgh", 4), buf);  // n - 1 characters and a terminator
    EXPECT_EQ(std::u16string(buf), u"abc");
    // Cell 3 holds the terminator and cell 4 is untouched: unlike wcsncpy, this copy does not pad.
    EXPECT_EQ(buf[4], u'#');
    lstrcpynW(buf, u"abc", 1);
    EXPECT_EQ(buf[0], u'\0');
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenW(u"abc"), 3);
    lstrcpyW(buf, u"ab");
    EXPECT_EQ(std::u16string(lstrcatW(buf, u"cd")), u"abcd");
    // A null source makes the call return null instead of the destination.
    EXPECT_EQ(lstrcatW(buf, nullptr), nullptr);
}

TEST(TextStrings, SafeStrings) {
    WCHAR buf[4];
    EXPECT_EQ(StringCchCopyW(buf, 4, u"abc"), S_OK);
    EXPECT_EQ(StringCchCopyW(buf, 4, u"abcd"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), u"abc");
    EXPECT_EQ(StringCchCopyW(buf, 0, u"a"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCbCopyW(buf, sizeof buf, u"xy"), S_OK);
    // "xyzw" would need five cells, so z is appended, the result is terminated and the error tells
    // of the loss.
    EXPECT_EQ(StringCchCatW(buf, 4, u"zw"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), u"xyz");
    // Appending nothing to a full buffer succeeds, since no further cell is needed.
    EXPECT_EQ(StringCbCatW(buf, sizeof buf, u""), S_OK);
    EXPECT_EQ(StringCchCopyNW(buf, 4, u"abcdef", 2), S_OK);
    EXPECT_EQ(std::u16string(buf), u"ab");
    size_t n = 99;
    EXPECT_EQ(StringCchLengthW(u"abc", 4, &n), S_OK);
    EXPECT_EQ(n, 3u);
    // The limit must leave room for the terminator: "abc" needs 4, so with 3 none is found.
    EXPECT_EQ(StringCchLengthW(u"abc", 3, &n), STRSAFE_E_INVALID_PARAMETER);
    // Limit and result are both in bytes: four cells make 8, and the length without the terminator
    // is 6.
    EXPECT_EQ(StringCbLengthW(u"abc", 8, &n), S_OK);
    EXPECT_EQ(n, 6u);
    WCHAR unterminated[2] = {u'a', u'b'};
    // With no terminator within the given size there is no end to append at, so the call rejects
    // the buffer.
    EXPECT_EQ(StringCchCatW(unterminated, 2, u"c"), STRSAFE_E_INVALID_PARAMETER);
}

}  // namespace

// Code pages: Windows-1252 for CP_ACP/CP_OEMCP, UTF-8, lengths and buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ce/kernel.h"
#include "ce/text.h"

namespace {

// Checks the conversions between UTF-16 and byte text for Windows-1252 and UTF-8. ToCp and FromCp
// wrap the two Windows calls with a 64-unit buffer and an explicit length, so no terminator is
// counted, and they turn a result of 0 into "<fail>", which an empty input would give as well.
// Tests that depend on exact sizes, terminators or error codes call the Windows functions
// directly, clearing the last error first where they check it. The ce::text helpers are held to
// the same expected results.
std::string ToCp(UINT cp, const std::u16string &s, DWORD flags = 0, BOOL *used = nullptr, const char *def = nullptr) {
    char buf[64];
    int n = WideCharToMultiByte(cp, flags, s.data(), static_cast<int>(s.size()), buf, sizeof buf, def, used);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<fail>";
}

std::u16string FromCp(UINT cp, const std::string &s, DWORD flags = 0) {
    WCHAR buf[64];
    int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), buf, 64);
    return n > 0 ? std::u16string(buf, static_cast<size_t>(n)) : u"<fail>";
}

// Bytes 0x80 to 0x9F are where Windows-1252 departs from Latin-1, so most pairs come from there.
// 0x81, 0x8D and 0x9D have no printable character and map to the control code of the same value,
// which keeps the round trip lossless.
TEST(TextCodePage, Windows1252BothWays) {
    const struct {
        unsigned char byte;
        char16_t wide;
    } pairs[] = {
        {0x41, u'A'},    {0x7F, 0x7F},    {0x80, 0x20AC}, {0x82, 0x201A}, {0x8A, 0x0160}, {0x8C, 0x0152},
        {0x91, 0x2018},  {0x99, 0x2122},  {0x9F, 0x0178}, {0x81, 0x0081}, {0x8D, 0x008D}, {0x9D, 0x009D},
        {0xA0, 0x00A0},  {0xE9, 0x00E9},  {0xFF, 0x00FF},
    };
    for (UINT cp : {UINT(CP_ACP), UINT(CP_OEMCP)}) {
        for (const auto &p : pairs) {
            std::string b(1, static_cast<char>(p.byte));
            EXPECT_EQ(FromCp(cp, b), std::u16string(1, p.wide)) << std::hex << int(p.byte);
            // Preset to TRUE so that the check below proves the call clears it when no default
            // character was needed.
            BOOL used = TRUE;
            EXPECT_EQ(ToCp(cp, std::u16string(1, p.wide), 0, &used), b) << std::hex << int(p.byte);
            EXPECT_FALSE(used);
        }
    }
}

TEST(TextCodePage, UnmappableBecomesDefaultChar) {
    // A null def selects the built-in "?". U+0080 has no byte because 0x80 is taken by the euro
    // sign. The surrogate pair turns four UTF-16 units into three bytes.
    const struct {
        std::u16string in;
        const char *def;
        std::string want;
    } cases[] = {
        {u"A\u4E2DB", nullptr, "A?B"},
        {u"\u0080\u0100", nullptr, "??"},        // C1 control without a byte, Latin Extended
        {u"x\U0001F600y", nullptr, "x?y"},       // one default for a surrogate pair
        {std::u16string{0xD800, u'z'}, nullptr, "?z"},  // lone surrogate
        {u"\u4E2D", "*", "*"},
    };
    for (const auto &c : cases) {
        BOOL used = FALSE;
        EXPECT_EQ(ToCp(CP_ACP, c.in, 0, &used, c.def), c.want);
        EXPECT_TRUE(used);
    }
}

TEST(TextCodePage, LengthsAndBuffers) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // -1 counts and writes the terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, buf, 8, nullptr, nullptr), 4);
    EXPECT_STREQ(buf, "abc");
    // Size queries.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, nullptr, 0, nullptr, nullptr), 4);
    // With an explicit length of 3 the terminator is not part of the input, so it is not counted
    // either.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", 3, nullptr, 0, nullptr, nullptr), 3);
    // The euro sign takes three bytes in UTF-8, and the terminator makes four.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", -1, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xE2\x82\xAC", 3, nullptr, 0), 1);
    // Short buffers fail with ERROR_INSUFFICIENT_BUFFER.
    std::memset(buf, '#', sizeof buf);
    SetLastError(0);
    // The text needs 4 bytes with its terminator but only 3 are offered. The byte just past that
    // limit must keep its filler.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, buf, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(buf[3], '#') << "wrote past the buffer";
    WCHAR wbuf[4] = {u'#', u'#', u'#', u'#'};
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wbuf, 3), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(wbuf[3], u'#');
    SetLastError(0);
    // A three-byte sequence does not fit in 2 bytes, and the call fails instead of writing part of
    // a character.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, buf, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    // Exact fit succeeds.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wbuf, 4), 4);
    EXPECT_EQ(std::u16string(wbuf), u"abc");
}

TEST(TextCodePage, BadArguments) {
    char buf[8];
    BOOL used;
    // The calls are wrapped in lambdas so that each one runs inside the loop, after the last error
    // is cleared. Unsupported flags or flag combinations report ERROR_INVALID_FLAGS; the other bad
    // arguments report ERROR_INVALID_PARAMETER.
    const struct {
        const char *what;
        std::function<int()> call;
        DWORD error;
    } cases[] = {
        {"null input", [&] { return WideCharToMultiByte(CP_ACP, 0, nullptr, -1, buf, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"zero length", [&] { return WideCharToMultiByte(CP_ACP, 0, u"a", 0, buf, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"unknown code page", [&] { return WideCharToMultiByte(437, 0, u"a", 1, buf, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"output size without buffer",
         [&] { return WideCharToMultiByte(CP_ACP, 0, u"a", 1, nullptr, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"used-default flag with UTF-8",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, buf, 8, nullptr, &used); }, ERROR_INVALID_PARAMETER},
        {"flags with UTF-8",
         [&] { return WideCharToMultiByte(CP_UTF8, WC_COMPOSITECHECK, u"a", 1, buf, 8, nullptr, nullptr); },
         ERROR_INVALID_FLAGS},
        {"MB null input", [&] { return MultiByteToWideChar(CP_ACP, 0, nullptr, -1, nullptr, 0); },
         ERROR_INVALID_PARAMETER},
        {"MB precomposed and composite",
         [&] { return MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED | MB_COMPOSITE, "a", 1, nullptr, 0); },
         ERROR_INVALID_FLAGS},
        {"MB flags with UTF-8", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, nullptr, 0); },
         ERROR_INVALID_FLAGS},
    };
    for (const auto &c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST(TextCodePage, Utf8) {
    // One character for each UTF-8 length from 1 to 4 bytes, plus a space: 6 UTF-16 units against
    // 11 bytes.
    const std::u16string text = u"h\u00E9\u20AC \U0001F600";
    const std::string utf8 = "h\xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(ToCp(CP_UTF8, text), utf8);
    EXPECT_EQ(FromCp(CP_UTF8, utf8), text);
    EXPECT_EQ(ce::text::ToUtf8(text), utf8);
    EXPECT_EQ(ce::text::FromUtf8(utf8), text);

    // Each ill-formed piece becomes one U+FFFD; MB_ERR_INVALID_CHARS refuses it.
    const struct {
        // A valid but cut-off start of a sequence counts as one piece, so F0 9F 98 gives a single
        // U+FFFD. Bytes that cannot begin or continue a sequence count one by one, so ED A0 80
        // gives three. The literal before "A" is split because the hex escape would otherwise
        // swallow the letter as a digit.
        std::string in;
        std::u16string want;
    } bad[] = {
        {"a\x80z", u"a\uFFFDz"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},           // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xE2\x82" "A", u"\uFFFDA"},             // truncated in the middle
        {"\xF0\x9F\x98", u"\uFFFD"},              // truncated at the end
        {"\xF5\x80", u"\uFFFD\uFFFD"},            // beyond U+10FFFF
    };
    for (const auto &b : bad) {
        EXPECT_EQ(FromCp(CP_UTF8, b.in), b.want);
        SetLastError(0);
        WCHAR buf[16];
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, b.in.data(), int(b.in.size()), buf, 16), 0);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
    }
    // A lone low surrogate is replaced by U+FFFD, which is EF BF BD in UTF-8; with
    // WC_ERR_INVALID_CHARS the same input fails.
    EXPECT_EQ(ToCp(CP_UTF8, u"a\xDC00"), "a\xEF\xBF\xBD");
    SetLastError(0);
    char buf[16];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, u"a\xDC00", 2, buf, 16, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(TextCodePage, Compositions) {
    BOOL used = FALSE;
    // Each base letter and its combining mark are joined before the lookup, so four units become
    // the two bytes for é and Š, with no default used.
    EXPECT_EQ(ToCp(CP_ACP, u"e\u0301S\u030C", WC_COMPOSITECHECK, &used), "\xE9\x8A");
    EXPECT_FALSE(used);
    EXPECT_EQ(ToCp(CP_ACP, u"e\u0301", 0, &used), "e?");  // without the check the mark stands alone
    EXPECT_TRUE(used);
    // No single character exists for q with an acute accent, so the second flag decides:
    // WC_DISCARDNS drops the mark, WC_DEFAULTCHAR replaces the whole pair with one "?", and
    // WC_SEPCHARS converts the two separately, where only the mark becomes "?".
    EXPECT_EQ(ToCp(CP_ACP, u"q\u0301", WC_COMPOSITECHECK | WC_DISCARDNS), "q");
    EXPECT_EQ(ToCp(CP_ACP, u"q\u0301x", WC_COMPOSITECHECK | WC_DEFAULTCHAR), "?x");
    EXPECT_EQ(ToCp(CP_ACP, u"q\u0301", WC_COMPOSITECHECK | WC_SEPCHARS), "q?");
    // The reverse direction splits each accented letter into base and mark, so two bytes give four
    // units.
    EXPECT_EQ(FromCp(CP_ACP, "\xE9\x8A", MB_COMPOSITE), u"e\u0301S\u030C");
    EXPECT_EQ(FromCp(CP_ACP, "\xE9", MB_PRECOMPOSED), u"\u00E9");
}

TEST(TextCodePage, AnsiHelpers) {
    // The helper takes no default character, and the unmappable last character comes out as "?".
    EXPECT_EQ(ce::text::ToAnsi(u"\u20AC\u00E9\u4E2D"), "\x80\xE9?");
    EXPECT_EQ(ce::text::FromAnsi("\x80\xE9"), u"\u20AC\u00E9");
}

}  // namespace

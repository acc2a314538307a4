// String, registry and conversion helpers; command line; validity checks;
// mapped file; string buffer.
#include <cstdlib>

#include "toolbox_fixture.h"

using namespace tbtest;

// Checks the helpers at their boundaries: a buffer filled to its last character, a value of the
// wrong size, an empty or null text, a file that is missing or empty. Buffers are often filled
// with a marker character first, so that a missing terminator or an unwanted write shows. Several
// tests also read the platform's debug-break count, which tells whether a helper reported a
// problem on the way. The command-line tests record handler calls in the shared list gCalls, which
// has to be cleared before each Parse.
class ToolboxHelperTest : public ToolboxTest {};

TEST_F(ToolboxHelperTest, BoundedCopyAndAppend) {
    WCHAR buf[8];
    buf[0] = u'x';
    StrCopyW(buf, u"abc", 0);
    EXPECT_EQ(buf[0], u'x') << "capacity 0 leaves the buffer untouched";
    StrCopyW(buf, u"abc", 1);
    EXPECT_EQ(buf[0], 0);
    StrCopyW(buf, u"abcdefghij", size_t{8});
    // The capacity counts the terminator: 8 leaves room for seven characters, so the ten-character
    // source ends after "abcdefg".
    EXPECT_EQ(std::u16string(buf), u"abcdefg");
    StrCatW(buf, u"zz", 8);
    EXPECT_EQ(std::u16string(buf), u"abcdefg") << "full buffer: nothing appended";
    StrCopyW(buf, u"ab", 8);
    StrCatW(buf, u"cdefghij", 8);
    // The capacity passed to an append is that of the whole buffer, not the room left: two
    // characters are there already, so five of the eight new ones fit before the terminator.
    EXPECT_EQ(std::u16string(buf), u"abcdefg");

    // A buffer not terminated within its capacity: no room, terminated at the end.
    WCHAR raw[6] = {u'a', u'b', u'c', u'd', u'e', u'f'};
    StrCatW(raw, u"xyz", 4);
    // The comparison has an explicit length of 4 so that the terminator itself is compared.
    // Capacity 4 is less than the array's 6, which leaves raw[4] and raw[5] as guards behind the
    // permitted area.
    EXPECT_EQ(std::u16string(raw, 4), std::u16string(u"abc\0", 4));
    EXPECT_EQ(raw[4], u'e') << "nothing written past the capacity";
    char rawA[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    StrCatA(rawA, "xyz", 4);
    EXPECT_EQ(rawA[3], 0);
    EXPECT_EQ(rawA[4], 'e');
    char a[5];
    StrCopyA(a, "hello", 5);
    EXPECT_STREQ(a, "hell");
}

TEST_F(ToolboxHelperTest, BoundedPrint) {
    struct Case {
        const WCHAR *arg;
        int result;
        const char16_t *text;
    };
    // Unlike the copy, the print does not cut: seven characters fit into 8 and return 7, eight
    // return 0 and leave an empty text. An empty result also returns 0, so a caller cannot tell
    // the two apart by the return value.
    const Case cases[] = {{u"1234567", 7, u"1234567"}, {u"12345678", 0, u""}, {u"", 0, u""}};
    for (const Case &c : cases) {
        // The marker makes the empty cases meaningful: the buffer reads as "" only if the print
        // wrote a terminator over it.
        WCHAR buf[8] = {u'?'};
        EXPECT_EQ(StrPrintfW(buf, 8, u"%s", c.arg), c.result);
        EXPECT_EQ(std::u16string(buf), c.text);
    }
    char b[4];
    EXPECT_EQ(StrPrintfA(b, 4, "%d", 123), 3);
    EXPECT_EQ(StrPrintfA(b, 4, "%d", 1234), 0);
    EXPECT_STREQ(b, "");
}

TEST_F(ToolboxHelperTest, RegistryHelpers) {
    const WCHAR *key = u"Software\\TbTest";
    DWORD dw = 7;
    EXPECT_FALSE(ReadRegDword(HKEY_CURRENT_USER, key, u"missing", &dw));
    // A failed read must keep the caller's value, so a default can be placed in the variable
    // before the call.
    EXPECT_EQ(dw, 7u);
    HKEY h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &h), ERROR_SUCCESS) << "readers create the key";
    RegCloseKey(h);
    BYTE two[2] = {1, 2};
    ASSERT_TRUE(WriteRegBinary(HKEY_CURRENT_USER, key, u"short", two, 2));
    EXPECT_FALSE(ReadRegDword(HKEY_CURRENT_USER, key, u"short", &dw));
    EXPECT_TRUE(ReadRegBinary(HKEY_CURRENT_USER, key, u"short", two, 2));
    BYTE three[3] = {9, 9, 9};
    EXPECT_FALSE(ReadRegBinary(HKEY_CURRENT_USER, key, u"short", three, 3));
    EXPECT_EQ(three[0], 9) << "a value of another size leaves the buffer untouched";
    ASSERT_TRUE(WriteRegBool(HKEY_CURRENT_USER, key, u"b", true));
    bool b = false;
    EXPECT_TRUE(ReadRegBool(HKEY_CURRENT_USER, key, u"b", &b));
    EXPECT_TRUE(b);
    // A bool is stored in a form that the DWORD reader accepts, with true as 1.
    EXPECT_TRUE(ReadRegDword(HKEY_CURRENT_USER, key, u"b", &dw));
    EXPECT_EQ(dw, 1u);
    EXPECT_FALSE(ReadRegDword(HKEY_CURRENT_USER, key, u"b", nullptr));

    std::u16string forty(40, u'w');
    ASSERT_TRUE(WriteRegString(HKEY_CURRENT_USER, key, u"s", forty.c_str()));
    WCHAR text[32];
    for (auto &c : text) c = u'?';
    // Forty characters do not fit into 32. The array was filled with '?' and had no terminator, so
    // the zero found at index 31 was put there by the failing read.
    EXPECT_FALSE(ReadRegString(HKEY_CURRENT_USER, key, u"s", text, 32));
    EXPECT_EQ(text[31], 0);
    WCHAR big[64];
    EXPECT_TRUE(ReadRegString(HKEY_CURRENT_USER, key, u"s", big, 64));
    EXPECT_EQ(std::u16string(big), forty);
    // A string stored without its terminator ends where its data ends.
    HKEY w;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_WRITE, &w), ERROR_SUCCESS);
    // Eight bytes are four UTF-16 characters and no terminator. The value is written with the
    // registry call itself so that the exact byte count is under the test's control.
    RegSetValueExW(w, u"bare", 0, REG_SZ, reinterpret_cast<const BYTE *>(u"abcd"), 8);
    RegCloseKey(w);
    for (auto &c : big) c = u'?';
    EXPECT_TRUE(ReadRegString(HKEY_CURRENT_USER, key, u"bare", big, 64));
    EXPECT_EQ(std::u16string(big), u"abcd");
}

TEST_F(ToolboxHelperTest, TextHolders) {
    CToolBoxAnsiText stop(u"abc;def", u';');
    EXPECT_STREQ(stop.GetText(), "abc");
    // Both a narrow and a wide text can be given to this constructor, so a bare nullptr would be
    // ambiguous without the cast.
    CToolBoxAnsiText none(static_cast<const WCHAR *>(nullptr));
    EXPECT_FALSE(none.HasText());
    EXPECT_STREQ(none.GetText(), "");
    CToolBoxAnsiText copy("key=value", '=');
    EXPECT_STREQ(copy.GetText(), "key");
    CToolBoxWideText wide("caf\xe9");
    EXPECT_EQ(std::u16string(wide.GetText()), u"caf\u00e9");
    CToolBoxWideText wstop(u"a b", u' ');
    EXPECT_EQ(std::u16string(wstop.GetText()), u"a");

    CToolBoxByteText bytes(u"A\u0104B");
    EXPECT_STREQ(bytes.Result(), "A?B");
    CToolBoxByteText empty(u"");
    // An empty text gives a null Result here, unlike GetText of the holders above, which gives ""
    // even when no text is held.
    EXPECT_EQ(empty.Result(), nullptr);

    CToolBoxVisibleWideText vis(u"a\r\nb");
    EXPECT_EQ(std::u16string(vis.Result()), u"a<cr><lf>b");

    const BYTE data[] = {0x41, 0x0D, 0x0A, 0x07};
    // The third argument decides how an unprintable byte such as 0x07 appears: as its hex code in
    // brackets when true, as '?' when false. The bytes named by the last two arguments get their
    // tags either way.
    EXPECT_STREQ(CToolBoxVisibleBytes(data, 4, true, 0x0D, 0x0A).Result(), "A<cr><lf>[07]");
    EXPECT_STREQ(CToolBoxVisibleBytes(data, 4, false, 0x0D, 0x0A).Result(), "A<cr><lf>?");

    BYTE seventeen[17];
    // The values run 0x01, 0x11 up to 0xF1 for index 15; index 16 gives 257, which the cast cuts
    // to 0x01. The seventeenth byte shows that the dump starts a new line after sixteen, keeping
    // the space after each byte.
    for (int i = 0; i < 17; ++i) seventeen[i] = static_cast<BYTE>(i * 16 + 1);
    CToolBoxHexDump dump(seventeen, 17);
    EXPECT_STREQ(dump.Result(), "01 11 21 31 41 51 61 71 81 91 a1 b1 c1 d1 e1 f1 \n01 ");
}

TEST_F(ToolboxHelperTest, RandomInRange) {
    std::srand(1234);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(RandomInRange(5, 5), 5);
    // The whole 32-bit range: no overflow, always in range.
    bool low = false, high = false;
    // The distance between these bounds is 4294967295, which does not fit into a signed int.
    // Requiring both a negative and a non-negative result catches a range that collapsed to one
    // half.
    for (int i = 0; i < 2000; ++i) {
        int r = RandomInRange(INT32_MIN, INT32_MAX);
        low = low || r < 0;
        high = high || r >= 0;
    }
    EXPECT_TRUE(low && high);
    for (int i = 0; i < 500; ++i) {
        int r = RandomInRange(-3, 3);
        EXPECT_GE(r, -3);
        EXPECT_LE(r, 3);
    }
    EXPECT_EQ(ce::system::DebugBreakCount(), 0u);
}

TEST_F(ToolboxHelperTest, ResStringAndFileTime) {
    HINSTANCE mod = reinterpret_cast<HINSTANCE>(0x10000);
    ce::system::RegisterStringTable(mod, {{5, u"Hello"}});
    CToolBoxResString s(mod, 5);
    EXPECT_EQ(std::u16string(s.GetText()), u"Hello");
    CToolBoxResString missing(mod, 6);
    EXPECT_EQ(std::u16string(missing.GetText()), u"");
    EXPECT_EQ(ce::system::DebugBreakCount(), 1u) << "a missing string is reported";
    FILETIME ft{};
    EXPECT_TRUE(GetSystemFileTime(&ft));
    // The high half counts steps of 2^32 times 100 ns, about seven minutes each, since 1601, so
    // zero would mean the structure was not filled.
    EXPECT_NE(ft.dwHighDateTime, 0u);
}

// ---- command line ------------------------------------------------------------------
namespace {
std::vector<std::u16string> gCalls;
// Records "index:value", for example "0:7". The index is turned into a single digit, so the option
// lists of these tests must stay below ten entries. Returning true lets Parse go on to the next
// token.
bool OnOption(const WCHAR *value, int index) {
    gCalls.push_back(std::u16string(1, static_cast<char16_t>(u'0' + index)) + u":" + value);
    return true;
}
bool OnDefault(const WCHAR *token) {
    gCalls.push_back(std::u16string(u"d:") + token);
    return true;
}
}  // namespace

TEST_F(ToolboxHelperTest, CommandLineTokens) {
    CToolBoxCmdLine cl(u"  -o   \"C:\\My Files\"  'say\"hi'\r\n-PORTcom5  \"open");
    std::vector<std::u16string> tokens;
    while (WCHAR *t = cl.NextToken()) tokens.push_back(t);
    // Spaces and line ends separate tokens, and the enclosing quotes are dropped. The last token's
    // quote is not closed, so it runs to the end of the text.
    EXPECT_EQ(tokens, (std::vector<std::u16string>{u"-o", u"C:\\My Files", u"say\"hi", u"-PORTcom5", u"open"}));
    EXPECT_EQ(cl.NextToken(), nullptr);

    // A tab is an ordinary character; each kind of quote is kept inside the other.
    CToolBoxCmdLine nested(u"a\tb \"it's here\" 'say \"hi\"' \"x'\"y' z");
    tokens.clear();
    while (WCHAR *t = nested.NextToken()) tokens.push_back(t);
    // The last token is built from pieces: the double quotes hold x', then y follows directly,
    // then a single quote opens and keeps the space and z up to the end of the text. The pieces
    // join to x'y z.
    EXPECT_EQ(tokens, (std::vector<std::u16string>{u"a\tb", u"it's here", u"say \"hi\"", u"x'y z"}));

    CToolBoxCmdLine empty;
    EXPECT_FALSE(empty.SetText(u"x")) << "inverted: FALSE when a text is held";
    EXPECT_TRUE(empty.SetText(nullptr));
    EXPECT_EQ(empty.NextToken(), nullptr);
}

TEST_F(ToolboxHelperTest, CommandLinePrefixMatching) {
    const PFN_TOOLBOX_OPTION handlers[] = {OnOption, OnOption};
    const WCHAR *const portFirst[] = {u"port", u"p", nullptr};
    const WCHAR *const pFirst[] = {u"p", u"port", nullptr};
    gCalls.clear();
    EXPECT_TRUE(CToolBoxCmdLine(u"-port7 /PORT x -q", portFirst, handlers, OnDefault).Parse());
    // Names match without regard to case, and what follows the name in the same token is the
    // value: "-port7" gives 7, "/PORT" an empty value. The separate token x is not taken as that
    // value; it goes to the default handler, as does q without its dash.
    EXPECT_EQ(gCalls, (std::vector<std::u16string>{u"0:7", u"0:", u"d:x", u"d:q"}));
    gCalls.clear();
    EXPECT_TRUE(CToolBoxCmdLine(u"-port7", pFirst, handlers, OnDefault).Parse());
    // The first name in list order that is a prefix wins, not the longest: with "p" before "port",
    // "-port7" is option 0 with the value "ort7". Longer names therefore belong before their own
    // prefixes.
    EXPECT_EQ(gCalls, (std::vector<std::u16string>{u"0:ort7"}));
    gCalls.clear();
    EXPECT_FALSE(CToolBoxCmdLine(u"-p1 /x -p2", pFirst, handlers, nullptr).Parse());
    EXPECT_EQ(gCalls, (std::vector<std::u16string>{u"0:1"})) << "stops at the unhandled option";
    gCalls.clear();
    EXPECT_TRUE(CToolBoxCmdLine(u"", pFirst, handlers, nullptr).Parse());
    EXPECT_TRUE(gCalls.empty());
}

// ---- validity checks, mapped file ------------------------------------------------------------
TEST_F(ToolboxHelperTest, ValidityChecks) {
    WCHAR *text = static_cast<WCHAR *>(LocalAlloc(LMEM_FIXED, 8 * sizeof(WCHAR)));
    StrCopyW(text, u"abc", 8);
    EXPECT_TRUE(IsReadableStringW(text));
    EXPECT_TRUE(IsWritableStringW(text));
    EXPECT_TRUE(IsReadableStringW(u"literal"));
    // A literal lies in read-only storage, so it passes the read check above but must fail the
    // write check.
    EXPECT_FALSE(IsWritableStringW(const_cast<WCHAR *>(u"literal")));
    EXPECT_FALSE(IsReadableStringW(reinterpret_cast<const WCHAR *>(0x10)));
    EXPECT_FALSE(IsReadableStringW(nullptr));
    EXPECT_TRUE(IsReadableStringA("abc"));
    EXPECT_FALSE(IsReadablePtr(reinterpret_cast<void *>(0x20), 4));
    LocalFree(text);
    // Only the address is probed here; the freed memory is not read by the test itself.
    EXPECT_FALSE(IsReadablePtr(text, 2)) << "freed block";
}

TEST_F(ToolboxHelperTest, MappedFile) {
    {
        CToolBoxMappedFile f;
        EXPECT_FALSE(f.Open(u"\\missing.bin"));
        EXPECT_EQ(f.m_dwSize, 0u);
    }
    HANDLE h = CreateFileW(u"\\data.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD w;
    WriteFile(h, "mapped", 6, &w, nullptr);
    CloseHandle(h);
    CloseHandle(CreateFileW(u"\\empty.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    {
        CToolBoxMappedFile f;
        ASSERT_TRUE(f.Open(u"\\data.bin"));
        EXPECT_EQ(f.m_dwSize, 6u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.m_pView), 6), "mapped");
        EXPECT_FALSE(f.Open(u"\\data.bin")) << "one attempt per object";
    }
    {
        CToolBoxMappedFile f;
        EXPECT_FALSE(f.Open(u"\\missing.bin"));
        // A failed attempt uses up the object just as a successful one does, so even an existing
        // file is refused afterwards.
        EXPECT_FALSE(f.Open(u"\\data.bin"));
    }
    {
        CToolBoxMappedFile f;
        EXPECT_FALSE(f.Open(u"\\empty.bin"));
        EXPECT_EQ(f.m_dwSize, 0u);
    }
}

// ---- string buffer -------------------------------------------------------------------
TEST_F(ToolboxHelperTest, StringBufferCapacities) {
    CToolBoxStringBuffer sb(16);
    ASSERT_TRUE(sb.Set(u"12345"));
    // Growth adds the constructor's 16 to the length needed: 5 + 16 = 21. The next ten characters
    // make 15 and still fit, so the capacity stays; ten more make 25, and the buffer grows to 25 +
    // 16 = 41.
    EXPECT_EQ(sb.GetCapacity(), 21u);
    ASSERT_TRUE(sb.Append(u"abcdefghij"));
    EXPECT_EQ(sb.GetCapacity(), 21u);
    ASSERT_TRUE(sb.AppendN(u"ABCDEFGHIJxxx", 10));
    EXPECT_EQ(sb.GetCapacity(), 41u);
    EXPECT_EQ(std::u16string(sb.GetText()), u"12345abcdefghijABCDEFGHIJ");
    EXPECT_EQ(sb.GetLength(), 25u);
    ASSERT_TRUE(sb.Set(u""));
    EXPECT_EQ(std::u16string(sb.GetText()), u"");
    EXPECT_EQ(sb.GetLength(), 0u);
    sb.Clear();
    sb.Free();
    EXPECT_EQ(sb.GetCapacity(), 0u);
    CToolBoxStringBuffer fresh(4);
    fresh.Clear();
    // Empty texts on a buffer never allocated: nothing to store, still empty.
    EXPECT_TRUE(fresh.Set(u""));
    EXPECT_TRUE(fresh.Append(u""));
    EXPECT_TRUE(fresh.AppendN(u"x", 0));
    EXPECT_EQ(std::u16string(fresh.GetText()), u"");
    EXPECT_EQ(fresh.GetLength(), 0u);
    EXPECT_EQ(ce::system::DebugBreakCount(), 0u);
}

TEST_F(ToolboxHelperTest, StringBufferOwnTextAndFailures) {
    CToolBoxStringBuffer sb(0);
    ASSERT_TRUE(sb.Set(u"abcd"));
    // Appending the buffer's own text grows (moves) the storage first.
    ASSERT_TRUE(sb.Append(sb.GetText()));
    EXPECT_EQ(std::u16string(sb.GetText()), u"abcdabcd");
    // The source lies inside the buffer: from index 2 of "abcdabcd" three characters are "cda".
    // They must survive a move of the storage during the append.
    ASSERT_TRUE(sb.AppendN(sb.GetText() + 2, 3));
    EXPECT_EQ(std::u16string(sb.GetText()), u"abcdabcdcda");
    // The source overlaps the destination: the text from index 4, "abcdcda", has to move to the
    // front of the same storage.
    ASSERT_TRUE(sb.Set(sb.GetText() + 4));
    EXPECT_EQ(std::u16string(sb.GetText()), u"abcdcda");

    // length + n would wrap 32 bits: refused, content kept.
    EXPECT_FALSE(sb.Reserve(0xFFFFFFFFu));
    // The text has 7 characters, and 7 + 0xFFFFFFFF would wrap to 6, which would look like a small
    // request that already fits.
    EXPECT_EQ(std::u16string(sb.GetText()), u"abcdcda");

    // A failed Set keeps the old text and its length.
    ce::system::MemoryConfig small = ce::system::GetEmulatedMemory();
    std::u16string big(50000, u'z');
    ce::system::MemoryConfig tiny = small;
    tiny.totalPhys = 64 * 1024;
    tiny.totalVirtual = 64 * 1024;
    ce::system::SetEmulatedMemory(tiny);
    // The text needs 100000 bytes while the device now has 65536, so the allocation fails. The
    // result is kept in a variable so that the normal memory size is back before the expectations
    // run.
    bool ok = sb.Set(big.c_str());
    ce::system::SetEmulatedMemory(small);
    EXPECT_FALSE(ok);
    EXPECT_EQ(std::u16string(sb.GetText()), u"abcdcda");
    EXPECT_EQ(sb.GetLength(), 7u);
}

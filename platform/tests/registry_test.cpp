// Registry: values, keys, enumeration, deleted keys, persistence.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "ce/internal/modules.h"
#include "ce/registry.h"
#include "device_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

// Gives the UTF-16 code units as little-endian bytes, whatever the host's byte order: u"A" becomes
// 41 00, and the terminator adds 00 00. Nothing is checked or converted, so embedded nuls and lone
// surrogates pass through.
Bytes Wide(std::u16string_view s, bool terminator) {
    Bytes b;
    for (char16_t c : s) {
        b.push_back(BYTE(c));
        b.push_back(BYTE(c >> 8));
    }
    if (terminator) b.insert(b.end(), {0, 0});
    return b;
}

// Boots a device whose registry is backed by a text file under Root(). Several tests shut it down
// and boot it again to see what reached that file. They must end with a booted device, because the
// fixture does its own shutdown afterwards.
class RegistryTest : public ce::testing::DeviceTest {
protected:
    void Configure(ce::BootOptions &o) override {
        o.registryFile = "Windows/registry.txt";
        // Copied after registryFile is set, so that a later Boot(opts_) opens the same file.
        opts_ = o;
    }
    // Opens the key if it exists, else creates it. A failure is recorded but does not stop the
    // test, and the result may then be null. The caller closes the handle.
    HKEY Create(HKEY root, const char16_t *path, DWORD *disp = nullptr) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &k, disp), ERROR_SUCCESS);
        return k;
    }
    // The assertion leaves this helper only; a test goes on after a failed Set.
    void Set(HKEY k, const char16_t *name, DWORD type, const Bytes &b) {
        ASSERT_EQ(RegSetValueExW(k, name, 0, type, b.data(), DWORD(b.size())), ERROR_SUCCESS);
    }
    // Value bytes and type, read in two steps (size query, then data).
    bool Get(HKEY k, const char16_t *name, DWORD *type, Bytes *out) {
        DWORD size = 0;
        if (RegQueryValueExW(k, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return false;
        // Filled with 0xEE so that bytes the query does not write cannot pass for zeros.
        out->assign(size, 0xEE);
        DWORD size2 = size;
        LONG r = RegQueryValueExW(k, name, nullptr, type, out->data(), &size2);
        // Both calls must agree on the size. For an empty value data() may be null, and the second
        // call is then another size query.
        return r == ERROR_SUCCESS && size2 == size;
    }
    ce::BootOptions opts_;
};

TEST_F(RegistryTest, QueryReportsSizeAndLeavesSmallBufferUntouched) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL");
    Set(k, u"FirmwareLocation", REG_SZ, Wide(u"\\Storage\\ATT", true));
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(k, u"FirmwareLocation", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // 12 characters and the terminator, 13 units of 2 bytes.
    EXPECT_EQ(size, 26u);

    BYTE small[8];
    // A pattern that is not in the value, so that even a partial copy into the short buffer shows.
    std::memset(small, 0xAA, sizeof small);
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(k, u"FirmwareLocation", nullptr, &type, small, &size), ERROR_MORE_DATA);
    // The needed size is reported on failure too, so a caller can allocate and try again.
    EXPECT_EQ(size, 26u);
    for (BYTE b : small) EXPECT_EQ(b, 0xAA);

    BYTE big[64];
    // The size is both input and output: it must be set to the buffer's capacity again before each
    // call that passes data.
    size = sizeof big;
    ASSERT_EQ(RegQueryValueExW(k, u"FirmwareLocation", nullptr, &type, big, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 26u);
    // Read as a nul-ended string, which works because the terminator was stored as part of the
    // value.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(big)), u"\\Storage\\ATT");

    size = sizeof big;
    EXPECT_EQ(RegQueryValueExW(k, u"Missing", nullptr, &type, big, &size), ERROR_FILE_NOT_FOUND);
    // A data buffer without a size pointer is refused, since its capacity would be unknown.
    EXPECT_EQ(RegQueryValueExW(k, u"FirmwareLocation", nullptr, nullptr, big, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    DWORD disp = 0;
    HKEY a = Create(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL", &disp);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    // The leading, doubled and trailing backslashes add no empty path parts, so this reaches the
    // key that a holds.
    HKEY b = Create(HKEY_LOCAL_MACHINE, u"\\SOFTWARE\\\\tavrel inc\\qdl\\", &disp);  // extra separators too
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    Set(a, u"CarrierIndex", REG_DWORD, {3, 0, 0, 0});
    // Written through the other handle in other letters, yet it replaces the 3: the read through a
    // below gives 5.
    Set(b, u"CARRIERINDEX", REG_DWORD, {5, 0, 0, 0});

    DWORD v = 0, size = 4, type = 0;
    ASSERT_EQ(RegQueryValueExW(a, u"carrierindex", nullptr, &type, reinterpret_cast<BYTE *>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 5u);

    WCHAR name[64];
    DWORD cch = 64;
    ASSERT_EQ(RegEnumValueW(a, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // The second write changed the data but not the spelling given by the first.
    EXPECT_EQ(std::u16string(name), u"CarrierIndex");
    HKEY parent;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software", 0, KEY_READ, &parent), ERROR_SUCCESS);
    cch = 64;
    ASSERT_EQ(RegEnumKeyExW(parent, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Tavrel Inc");
    // The count returned on success leaves out the terminator.
    EXPECT_EQ(cch, 10u);
    for (HKEY k : {a, b, parent}) RegCloseKey(k);

    HKEY none;
    // The two roots are separate trees; a path made under one is not found under the other.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tavrel Inc", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EnumerationInCreationOrderThenNoMoreItems) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Tavrel Inc\\USB");
    // Chosen so that creation order differs from sorted order, which would be alpha, Mid, Zeta.
    for (const char16_t *sub : {u"Zeta", u"alpha", u"Mid"}) RegCloseKey(Create(k, sub));
    Set(k, u"B", REG_DWORD, {1, 0, 0, 0});
    Set(k, u"LongerName", REG_BINARY, {1, 2, 3, 4, 5, 6});

    std::vector<std::u16string> keys;
    WCHAR name[32];
    DWORD cch;
    LONG r;
    // The comma expression sets cch back to 32 before each call, because a successful call
    // replaces it with the name's length. The loop ends at the first result other than
    // ERROR_SUCCESS, which is 0.
    for (DWORD i = 0; cch = 32, (r = RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr)) == 0; ++i)
        keys.push_back(name);
    EXPECT_EQ(r, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Zeta", u"alpha", u"Mid"}));

    cch = 4;  // "Zeta" needs 5 with its terminator
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    BYTE data[2] = {0x55, 0x55};
    DWORD type = 0, cb = sizeof data;
    cch = 32;
    // The value has 6 bytes and the buffer 2: the call reports the full size in cb and leaves the
    // buffer alone, as RegQueryValueExW does.
    EXPECT_EQ(RegEnumValueW(k, 1, name, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 6u);
    EXPECT_EQ(data[0], 0x55);
    cch = 32;
    EXPECT_EQ(RegEnumValueW(k, 2, name, &cch, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    DWORD subKeys, maxKey, values, maxName, maxData;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, &maxKey, nullptr, &values, &maxName, &maxData,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 3u);
    // Lengths are in characters without the terminator: 5 for "alpha", 10 for "LongerName". The
    // data maximum is in bytes, 6 from the binary value.
    EXPECT_EQ(maxKey, 5u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 10u);
    EXPECT_EQ(maxData, 6u);
    RegCloseKey(k);
}

TEST_F(RegistryTest, DeleteKeyTakesSubKeysAndOpenHandlesSeeItDeleted) {
    // Creates the missing parents as well. This handle stays open on the lowest key while its
    // parent is deleted.
    HKEY leaf = Create(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\FwDownload\\Deep");
    Set(leaf, u"X", REG_DWORD, {1, 0, 0, 0});
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"software\\tavrel inc\\fwdownload"), ERROR_SUCCESS);

    DWORD size = 0;
    // The handle is still valid but its key is gone, which is a different error from a missing
    // value or a closed handle.
    EXPECT_EQ(RegQueryValueExW(leaf, u"X", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExW(leaf, u"Y", 0, REG_DWORD, reinterpret_cast<const BYTE *>("\1\0\0\0"), 4),
              ERROR_KEY_DELETED);
    HKEY again = Create(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\FwDownload\\Deep");  // a new, empty key
    EXPECT_EQ(RegQueryValueExW(again, u"X", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // Creating the same path again does not revive the old handle; it stays tied to the deleted
    // key.
    EXPECT_EQ(RegQueryValueExW(leaf, u"X", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Nothing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(again, u"X"), ERROR_FILE_NOT_FOUND);

    // A handle to a deleted key must still be closed, and that succeeds once. From then on the
    // error is ERROR_INVALID_HANDLE instead of ERROR_KEY_DELETED.
    EXPECT_EQ(RegCloseKey(leaf), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(leaf), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(leaf, u"X", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    RegCloseKey(again);
}

// Every value comes back byte for byte after a save and a new boot.
TEST_F(RegistryTest, PersistenceRoundTripKeepsExactBytes) {
    // Holds raw bytes rather than text, so that data which is malformed for its type can be listed
    // too.
    struct Case {
        const char16_t *name;
        DWORD type;
        Bytes data;
    };
    // Many entries do not fit their type: an odd byte count, no terminator, a lone surrogate, a
    // DWORD of 2 bytes. They must not be repaired on the way through the file. Strings with inner
    // nuls are built with an explicit length, since the literal alone would end at the first one;
    // "one\0two\0\0" has 9 units. The entry with an empty name is the key's default value.
    const std::vector<Case> cases = {
        {u"Terminated", REG_SZ, Wide(u"\\Storage\\fw", true)},
        {u"Unterminated", REG_SZ, Wide(u"abc", false)},
        {u"OddLength", REG_SZ, {0x41, 0x00, 0x42}},
        {u"EmptySz", REG_SZ, {}},
        {u"EmbeddedNul", REG_SZ, Wide(std::u16string(u"a\0b", 3), true)},
        {u"Escapes", REG_SZ, Wide(u"q\"b\\s\r\n\u00e9\u4e2d\U0001F600", true)},
        {u"LoneSurrogate", REG_SZ, Wide(std::u16string(1, char16_t(0xD800)), true)},
        {u"Expand", REG_EXPAND_SZ, Wide(u"%windir%\\x", true)},
        {u"Multi", REG_MULTI_SZ, Wide(std::u16string(u"one\0two\0\0", 9), false)},
        {u"MultiEmpty", REG_MULTI_SZ, {0, 0}},
        {u"MultiOdd", REG_MULTI_SZ, Wide(std::u16string(u"a\0\0b", 4), false)},
        {u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {u"ShortDword", REG_DWORD, {1, 2}},
        {u"Binary", REG_BINARY, {0x00, 0xFF, 0x10}},
        {u"EmptyBinary", REG_BINARY, {}},
        {u"None", REG_NONE, {7}},
        {u"Custom", 0x1234, {9, 8}},
        {u"", REG_SZ, Wide(u"default", true)},
        {u"Name \"quoted\" \\ x", REG_DWORD, {1, 0, 0, 0}},
    };
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\Mixed Case");
    for (auto &c : cases) Set(k, c.name, c.type, c.data);
    RegCloseKey(k);
    // A key without values has nothing but its section to carry it through the file.
    RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Empty Key"));

    // Called directly to check its result, which Shutdown's own save does not show here.
    ASSERT_TRUE(ce::registry::Save());
    ce::Shutdown();
    ce::Boot(opts_);

    // Opened in capitals to show that lookups ignore case after a load too; the enumeration below
    // still finds the original spelling.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TAVREL INC\\MIXED CASE", 0, KEY_READ, &k), ERROR_SUCCESS);
    for (auto &c : cases) {
        // Narrows each unit to a char for the trace, which suits these ASCII names.
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        DWORD type = 0;
        Bytes got;
        ASSERT_TRUE(Get(k, c.name, &type, &got));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(got, c.data);
    }
    DWORD values = 0;
    RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
    // The loop finds each expected value; the count also rules out extra ones, such as a value
    // split in two by the file format.
    EXPECT_EQ(values, cases.size());
    WCHAR name[32];
    DWORD cch = 32;
    HKEY parent;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc", 0, KEY_READ, &parent), ERROR_SUCCESS);
    ASSERT_EQ(RegEnumKeyExW(parent, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Mixed Case");
    HKEY empty;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Empty Key", 0, KEY_READ, &empty), ERROR_SUCCESS);
    for (HKEY h : {k, parent, empty}) RegCloseKey(h);
}

TEST_F(RegistryTest, ShutdownSavesReadableText) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL");
    Set(k, u"CarrierIndex", REG_DWORD, {3, 0, 0, 0});
    Set(k, u"FirmwareLocation", REG_SZ, Wide(u"\\Storage\\ATT", true));
    Set(k, u"Images", REG_MULTI_SZ, Wide(std::u16string(u"a\0b\0\0", 5), false));
    RegCloseKey(k);
    // No explicit Save: the shutdown has to write the file, so it is read only after this.
    ce::Shutdown();

    std::ifstream f(Root() + "/Windows/registry.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // Values appear in the order they were set. A DWORD is padded to eight hex digits, backslashes
    // are doubled in the file and again in this literal, and the multi-string's closing nuls are
    // not shown as an empty item.
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Tavrel Inc\\QDL]\n"
                        "\"CarrierIndex\"=dword:00000003\n"
                        "\"FirmwareLocation\"=\"\\\\Storage\\\\ATT\"\n"
                        "\"Images\"=multi_sz:\"a\",\"b\"\n"),
              std::string::npos)
        << text;
    ce::Boot(opts_);  // for the fixture's own shutdown
}

TEST_F(RegistryTest, LoadTextAppliesFixtureAndReportsBadLines) {
    // Input may be looser than what a save writes: CRLF line ends, the short root name, blanks
    // around names and the equals sign, and a DWORD with fewer than eight digits.
    EXPECT_TRUE(ce::registry::LoadText("; fixture\r\n"
                                       "[HKLM\\Software\\Tavrel Inc\\QDL]\r\n"
                                       "  \"MaximumRetries\" = dword:a\r\n"
                                       "@=\"dflt\"\r\n"
                                       "\"Raw\"=hex(1):41, 00\r\n"));
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\Software\\Tavrel Inc\\QDL\\", 0, 0, &k), ERROR_SUCCESS);
    DWORD type;
    Bytes b;
    ASSERT_TRUE(Get(k, u"maximumretries", &type, &b));
    // The digits are hexadecimal: "a" is 10, stored little-endian.
    EXPECT_EQ(b, (Bytes{10, 0, 0, 0}));
    // A null name reads the default value, which the text writes as @.
    ASSERT_TRUE(Get(k, nullptr, &type, &b));
    EXPECT_EQ(b, Wide(u"dflt", true));
    ASSERT_TRUE(Get(k, u"Raw", &type, &b));
    // The number in hex(1) gives the type, and 1 is REG_SZ. The bytes are stored as written, with
    // no terminator added.
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(b, (Bytes{0x41, 0x00}));

    // A false result does not mean that nothing was applied: the lines that can be read still take
    // effect, as "Good" shows after the bad line before it.
    EXPECT_FALSE(ce::registry::LoadText("\"Orphan\"=dword:1\n"
                                        "[HKEY_NOWHERE\\x]\n"
                                        "[HKEY_CURRENT_USER\\Ok]\n"
                                        "\"Bad\"=dword:zz\n"
                                        "\"Good\"=dword:2\n"));
    HKEY ok;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Ok", 0, 0, &ok), ERROR_SUCCESS);
    EXPECT_TRUE(Get(ok, u"Good", &type, &b));
    EXPECT_FALSE(Get(ok, u"Bad", &type, &b));
    RegCloseKey(ok);

    ce::registry::Clear();
    DWORD size;
    // Clear treats open handles as a key deletion does: k remains a handle, but its key is gone.
    EXPECT_EQ(RegQueryValueExW(k, u"Raw", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Ok", 0, 0, &ok), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
}


// Binary mode keeps line ends as they are, which the byte-for-byte comparisons need. A file that
// cannot be opened gives an empty string.
std::string ReadAll(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces the whole content; the stream is flushed and closed when it goes out of scope, so the
// next boot sees the full text.
void WriteAll(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A save cut short where a killed process would stop (before any of the
// text, or halfway through it): the registry file the folder held stays
// whole, byte for byte, and the next boot reads it cleanly.
TEST_F(RegistryTest, ASaveCutShortLeavesTheOldFileWhole) {
    const std::string file = Root() + "/Windows/registry.txt";
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL");
    Set(k, u"CarrierIndex", REG_DWORD, {1, 0, 0, 0});
    RegCloseKey(k);
    // Writes the good file that both cuts below must leave alone.
    ce::Shutdown();
    for (bool half : {false, true}) {
        SCOPED_TRACE(half ? "cut halfway" : "cut at once");
        const std::string old = ReadAll(file);
        // Makes sure that each round starts from a file holding the value 1, so an empty or
        // missing file cannot pass as unchanged.
        ASSERT_NE(old.find("\"CarrierIndex\"=dword:00000001"), std::string::npos) << old;
        ce::Boot(opts_);
        k = Create(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL");
        Set(k, u"CarrierIndex", REG_DWORD, {2, 0, 0, 0});
        Set(k, u"FirmwareLocation", REG_SZ, Wide(u"\\Storage\\VZW", true));
        RegCloseKey(k);
        // Set just before the shutdown whose save it is to cut. The new text has one more value
        // than the old, so half the old size falls inside it.
        ce::registry::CutNextSave(half ? old.size() / 2 : 0);
        ce::Shutdown();
        EXPECT_EQ(ReadAll(file), old);
        ce::Boot(opts_);
        EXPECT_TRUE(ce::registry::LastBootLoad().dropped.empty());
        // This boot read the old values, so the save made here still holds 1 for the next round.
        ce::Shutdown();
    }
    ce::Boot(opts_);  // for the fixture's own shutdown
}

// A registry file with unreadable lines: every dropped line is reported, the
// lines after them still load, and the original is kept beside the file
// before shutdown saves what was read; a kept original is never replaced.
TEST_F(RegistryTest, BadLinesAtBootAreReportedAndTheOriginalIsKept) {
    const std::string file = Root() + "/Windows/registry.txt";
    const std::string bad1 =
        "[HKEY_LOCAL_MACHINE\\Software\\Tavrel Inc\\QDL]\n"
        "\"CarrierIndex\"=dword:00000003\n"
        "\"Broken\"=dword:xyz\n"
        "\"FirmwareLocation\"=\"\\\\Storage\\\\ATT\"\n"
        "[HKEY_NOWHERE\\Lost]\n"
        "\"InLostKey\"=dword:1\n"
        "[HKEY_CURRENT_USER\\After]\n"
        "\"Last\"=hex:01,02\n";
    // The fixture has already booted a device. It must be down before the file is replaced, or its
    // own save at shutdown would overwrite the text written here.
    ce::Shutdown();
    std::filesystem::create_directories(Root() + "/Windows");
    WriteAll(file, bad1);
    ce::Boot(opts_);

    auto report = ce::registry::LastBootLoad();
    ASSERT_EQ(report.dropped.size(), 3u);
    EXPECT_EQ(report.dropped[0], "line 3: bad value data: \"Broken\"=dword:xyz");
    EXPECT_EQ(report.dropped[1], "line 5: unknown root or bad key name: [HKEY_NOWHERE\\Lost]");
    // A refused section also ends the one before it; otherwise this value would land in the QDL
    // key.
    EXPECT_EQ(report.dropped[2], "line 6: value outside a readable key section: \"InLostKey\"=dword:1");
    // Each dropped line counts as one fault, and its log entry contains the same text as the
    // report.
    EXPECT_EQ(ce::GetCounters().platformFaults, 3u);
    auto faults = ce::FaultLog();
    ASSERT_EQ(faults.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NE(faults[i].find(report.dropped[i]), std::string::npos) << faults[i];
    EXPECT_EQ(report.keptAs, file + ".bad");
    // The copy is made during the boot, before any save can replace the original.
    EXPECT_EQ(ReadAll(file + ".bad"), bad1);

    HKEY k;
    DWORD type;
    Bytes b;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL", 0, 0, &k), ERROR_SUCCESS);
    EXPECT_TRUE(Get(k, u"FirmwareLocation", &type, &b));  // after the bad line
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"After", 0, 0, &k), ERROR_SUCCESS);
    EXPECT_TRUE(Get(k, u"Last", &type, &b));
    RegCloseKey(k);

    ce::Shutdown();  // saves what was read
    // The save writes what was loaded, so the unreadable line is gone from the file and survives
    // only in the kept copy.
    EXPECT_EQ(ReadAll(file).find("Broken"), std::string::npos);
    EXPECT_EQ(ReadAll(file + ".bad"), bad1);

    // A second bad boot keeps its original under the next free name.
    const std::string bad2 = "[HKLM\\X]\n\"Y\"=\n";
    // The device is down at this point, so no save can follow and replace the new bad text.
    WriteAll(file, bad2);
    ce::Boot(opts_);
    report = ce::registry::LastBootLoad();
    ASSERT_EQ(report.dropped.size(), 1u);
    EXPECT_EQ(report.keptAs, file + ".bad.1");
    EXPECT_EQ(ReadAll(file + ".bad.1"), bad2);
    EXPECT_EQ(ReadAll(file + ".bad"), bad1);

    // A clean file leaves no report and keeps nothing aside.
    ce::Shutdown();
    // The shutdown before this rewrote the file from what was loaded, so this boot reads clean
    // text.
    ce::Boot(opts_);
    report = ce::registry::LastBootLoad();
    EXPECT_TRUE(report.dropped.empty());
    EXPECT_TRUE(report.keptAs.empty());
    EXPECT_FALSE(std::filesystem::exists(file + ".bad.2"));
}

// When the original of a file that did not load cleanly cannot be kept
// aside (here "<file>.bad" is a link into a folder that does not exist),
// the file is never saved over: its bytes survive the shutdown.
TEST_F(RegistryTest, AFileWhoseOriginalCannotBeKeptIsNotSavedOver) {
    const std::string file = Root() + "/Windows/registry.txt";
    const std::string bad = "[HKLM\\Software\\Kept]\n\"A\"=dword:1\n\"Broken\"=dword:xyz\n";
    ce::Shutdown();
    std::filesystem::create_directories(Root() + "/Windows");
    WriteAll(file, bad);
    // The name is taken by a link, but nothing can be written through it because the target's
    // folder is missing.
    std::filesystem::create_symlink(Root() + "/no such folder/registry.txt.bad", file + ".bad");
    ce::Boot(opts_);
    auto report = ce::registry::LastBootLoad();
    EXPECT_EQ(report.dropped.size(), 1u);
    EXPECT_TRUE(report.keptAs.empty());
    auto faults = ce::FaultLog();
    // One fault for the dropped line, then one for the original that could not be kept.
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_NE(faults[1].find("could not be kept aside"), std::string::npos) << faults[1];
    // Changes the registry after the load, so a save at shutdown would clearly differ from the
    // original bytes.
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Later");
    Set(k, u"B", REG_DWORD, Bytes{2, 0, 0, 0});
    RegCloseKey(k);
    ce::Shutdown();
    EXPECT_EQ(ReadAll(file), bad) << "the registry was saved over a file whose original was not kept";
    // The device boots on without the file; the fixture checks the faults of this boot only.
    std::filesystem::remove(file);
    ce::Boot(opts_);
}

TEST_F(RegistryTest, LoadTextListsEveryDroppedLine) {
    std::vector<std::string> dropped;
    EXPECT_FALSE(ce::registry::LoadText("[HKCU\\A]\n\"a\"=dword:1\n\"b\"=\n[HKCU\\B\n\"c\"=dword:3\n\"d\"=hex:0g\n",
                                        &dropped));
    ASSERT_EQ(dropped.size(), 4u);
    // rfind with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(dropped[0].rfind("line 3: ", 0), 0u) << dropped[0];
    EXPECT_EQ(dropped[1].rfind("line 4: section without ']'", 0), 0u) << dropped[1];
    EXPECT_EQ(dropped[2].rfind("line 5: value outside", 0), 0u) << dropped[2];
    EXPECT_EQ(dropped[3].rfind("line 6: ", 0), 0u) << dropped[3];
}

// The parser on a byte buffer alone: no device, the device's registry untouched,
// and its canonical text reads back to itself.
TEST_F(RegistryTest, ParseTextWorksOnABufferAlone) {
    const std::string text = "[HKLM\\Software\\A]\r\n\"n\"=dword:7\n@=\"x\"\n\"bad\"=dword:\n[HKCU\\B]\n";
    std::string canonical;
    std::vector<std::string> dropped;
    EXPECT_FALSE(ce::registry::ParseText(text, &canonical, &dropped));
    EXPECT_EQ(dropped.size(), 1u);
    // The canonical form spells out the root names, puts HKEY_CURRENT_USER first although the
    // input has it last, gives the implied parent "Software" a section of its own and keeps the
    // empty key B.
    EXPECT_EQ(canonical,
              "; Registry of the emulated device\n"
              "\n[HKEY_CURRENT_USER\\B]\n"
              "\n[HKEY_LOCAL_MACHINE\\Software]\n"
              "\n[HKEY_LOCAL_MACHINE\\Software\\A]\n"
              "\"n\"=dword:00000007\n"
              "@=\"x\"\n");
    std::string again;
    // Succeeds where the first parse returned false, because the bad line did not reach the
    // canonical text.
    EXPECT_TRUE(ce::registry::ParseText(canonical, &again));
    EXPECT_EQ(again, canonical);
    HKEY k;
    // The parsed key must not appear in the running device's registry.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\A", 0, 0, &k), ERROR_FILE_NOT_FOUND);

    ce::Shutdown();  // no device at all
    std::string offline;
    EXPECT_TRUE(ce::registry::ParseText(canonical, &offline));
    EXPECT_EQ(offline, canonical);
    // Needed for the fixture's shutdown, since the parse above ran with the device down.
    ce::Boot(opts_);
}

// The write-failure hook: the writes it refuses return its error and leave
// the value as it was; it is told the key by root and canonical path,
// however the key was opened; it may read the registry; it is gone when
// removed and after a new boot.
TEST_F(RegistryTest, AWriteFailureHookRefusesTheWritesItNames) {
    const Bytes before = Wide(u"\\Storage\\ATT", true), after = Wide(u"\\Storage\\VZ", true);
    HKEY qdl = Create(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL");
    Set(qdl, u"FirmwareLocation", REG_SZ, before);
    // One call of the hook. The views are copied into strings so that they can be compared after
    // the call, and the defaulted == lets whole vectors be compared.
    struct Asked {
        HKEY root;
        std::u16string path, name;
        bool operator==(const Asked &) const = default;
    };
    std::vector<Asked> asked;
    // Captures asked and qdl by reference, so it must be removed before they go out of scope; that
    // happens further down.
    ce::registry::SetWriteFailure([&](HKEY root, std::u16string_view path, std::u16string_view name) -> LONG {
        asked.push_back({root, std::u16string(path), std::u16string(name)});
        DWORD size = 0;  // the registry is usable from the hook
        // Would hang or fail if the registry held a non-recursive lock while it asks the hook.
        EXPECT_EQ(RegQueryValueExW(qdl, u"FirmwareLocation", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
        // Compares exact spelling, so the refusals below also prove that the path arrives in its
        // canonical form.
        return root == HKEY_LOCAL_MACHINE && path == u"Software\\Tavrel Inc\\QDL" && name == u"FirmwareLocation"
                   ? ERROR_WRITE_FAULT
                   : ERROR_SUCCESS;
    });
    // The same key through a differently spelt path and through a sub-key of
    // an open key; the value name as the writer spells it.
    HKEY software = nullptr, nested = nullptr, spelt = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, 0, &software), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(software, u"tavrel inc\\qdl", 0, nullptr, 0, 0, nullptr, &nested, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\TAVREL INC\\Qdl", 0, 0, &spelt), ERROR_SUCCESS);
    for (HKEY k : {qdl, nested, spelt}) {
        // Emptied for each handle, so that the comparison shows exactly one question per write.
        asked.clear();
        EXPECT_EQ(RegSetValueExW(k, u"FirmwareLocation", 0, REG_SZ, after.data(), DWORD(after.size())),
                  ERROR_WRITE_FAULT);
        EXPECT_EQ(asked, (std::vector<Asked>{{HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL", u"FirmwareLocation"}}));
        DWORD type = 0;
        Bytes now;
        ASSERT_TRUE(Get(k, u"FirmwareLocation", &type, &now));
        // A refused write leaves the old bytes in place, not a partly changed or missing value.
        EXPECT_EQ(now, before);
    }
    // Writes it does not name go through: another value, another root, the root itself.
    Set(qdl, u"CarrierIndex", REG_DWORD, {5, 0, 0, 0});
    HKEY user = Create(HKEY_CURRENT_USER, u"Software\\Tavrel Inc\\QDL");
    Set(user, u"FirmwareLocation", REG_SZ, after);
    asked.clear();
    Set(HKEY_CURRENT_USER, u"Top", REG_DWORD, {1, 0, 0, 0});
    // For a value set directly on a root the path is empty.
    EXPECT_EQ(asked, (std::vector<Asked>{{HKEY_CURRENT_USER, u"", u"Top"}}));

    ce::registry::SetWriteFailure(nullptr);
    // The same write that was refused before now succeeds, which shows that null removes the hook.
    Set(qdl, u"FirmwareLocation", REG_SZ, after);
    // Refuses every write and is left in place on purpose. It captures nothing, so it does not
    // depend on this test's locals.
    ce::registry::SetWriteFailure([](HKEY, std::u16string_view, std::u16string_view) -> LONG { return ERROR_ACCESS_DENIED; });
    for (HKEY k : {qdl, nested, spelt, software, user}) RegCloseKey(k);
    ce::Shutdown();
    ce::Boot(opts_);
    HKEY fresh = Create(HKEY_LOCAL_MACHINE, u"Software\\Tavrel Inc\\QDL");
    // Succeeds only if the boot dropped the hook that refuses everything.
    Set(fresh, u"FirmwareLocation", REG_SZ, before);
    RegCloseKey(fresh);
}

}  // namespace

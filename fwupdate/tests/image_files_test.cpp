// Image files: the Intel HEX converter, the CWE header reader, the search,
// the name joining and the validation per operation and device type.
#include <cstring>

#include "image_files.h"
#include "image_fixture.h"

using namespace fwtest;

namespace {

// Result of one conversion. The 0xAAAAAAAA start values make an output that HexToBin left unset
// stand out in a failed comparison.
struct Bin {
    bool ok = false;
    DWORD start = 0xAAAAAAAA, end = 0xAAAAAAAA, length = 0xAAAAAAAA;
    std::vector<uint8_t> bytes;
};

// Converts `text`, of which only the first `length` characters count (the
// rest lies beyond the text's end); the text sits in a buffer of exactly
// that size when `length` is the whole text.
Bin Convert(const std::string &text, size_t length = std::string::npos) {
    if (length == std::string::npos) length = text.size();
    // The copy has no terminating NUL, so a converter that looks for one instead of honouring
    // `length` runs off the end of the allocation.
    std::vector<char> exact(text.begin(), text.end());
    Bin b;
    BYTE *out = HexToBin(exact.data(), length, &b.start, &b.end, &b.length);
    if (out) {
        b.ok = true;
        b.bytes.assign(out, out + b.length);
        // HexToBin hands over a buffer that the caller must release with LocalFree; the bytes are
        // copied out first.
        LocalFree(out);
    }
    return b;
}

// Adds the folder \img and a fresh UpdateInfo that points to it. Tests that walk a table
// initialize info_ again per row, because the functions under test write their results into it.
class ImageFilesTest : public FwTest {
protected:
    void SetUp() override {
        FwTest::SetUp();
        CreateDirectoryW(u"\\img", nullptr);
        InitUpdateInfo(&info_);
        StrCopyW(info_.szFolder, u"\\img", static_cast<size_t>(260));
    }
    // 520 is the capacity of the file name fields in characters, twice the 260 of the folder
    // field.
    void Name(WCHAR *field, const WCHAR *text) { StrCopyW(field, text, static_cast<size_t>(520)); }
    UpdateInfo info_;
};

}  // namespace

// ---- Intel HEX ------------------------------------------------------------------------------------------

TEST_F(ImageFilesTest, HexToBinTable) {
    // The end record holds no data: count 00, address 0000, type 01. Its checksum is the two's
    // complement of the byte sum, here 0x100 - 0x01 = 0xFF. In the next record the bytes add up to
    // 0x0E, which gives F2.
    const std::string eof = ":00000001FF\r\n";
    // Two records written out by hand: 4 data bytes at 0 and the end record.
    Bin simple = Convert(":0400000001020304F2\r\n" + eof);
    ASSERT_TRUE(simple.ok);
    EXPECT_EQ(simple.start, 0u);
    // `end` is the address of the last byte, not the one after it: 4 bytes from 0 end at 3.
    EXPECT_EQ(simple.end, 3u);
    EXPECT_EQ(simple.length, 4u);
    EXPECT_EQ(simple.bytes, (std::vector<uint8_t>{1, 2, 3, 4}));

    // Extended linear address 0x0800 first, data at 0x2000: the image starts at the base 0x08000000.
    Bin based = Convert(":020000040800F2\r\n" + HexRecord(0x2000, 0, {0xAA, 0xBB}) + eof);
    ASSERT_TRUE(based.ok);
    EXPECT_EQ(based.start, 0x08002000u);
    EXPECT_EQ(based.end, 0x08002001u);
    // The length runs from the base, not from the first data byte: 0x08002001 - 0x08000000 + 1 =
    // 0x2002, though only two bytes carry data. The 0x2000 bytes before them are fill, which the
    // count below confirms.
    EXPECT_EQ(based.length, 0x2002u);
    EXPECT_EQ(std::count(based.bytes.begin(), based.bytes.begin() + 0x2000, 0xFF), 0x2000);
    EXPECT_EQ(based.bytes[0x2000], 0xAA);

    // Gaps are 0xFF; a later extended address changes the upper address, not the base.
    Bin gaps = Convert(HexRecord(0, 0, {1}) + HexRecord(0, 4, {0x00, 0x01}) + HexRecord(0x0002, 0, {2}) + eof);
    ASSERT_TRUE(gaps.ok);
    // The first data record fixes the base at 0. The later upper address 0x0001 puts byte 2 at
    // 0x00010002, so the length is 0x10002 + 1.
    EXPECT_EQ(gaps.length, 0x10003u);
    EXPECT_EQ(gaps.bytes[1], 0xFF);
    EXPECT_EQ(gaps.bytes[0x10002], 2);

    // A record below the base is skipped; start linear address and unknown types change nothing.
    Bin below = Convert(HexRecord(0, 4, {0x08, 0x00}) + HexRecord(0x10, 0, {9}) + HexRecord(0, 4, {0x00, 0x00}) +
                        HexRecord(0x20, 0, {7}) + HexRecord(0, 5, {1, 2, 3, 4}) + HexRecord(0, 6, {5}) + eof);
    ASSERT_TRUE(below.ok);
    // The base is 0x08000000. Had the record at 0x20 been counted, the start would have dropped to
    // 0x20; as it is skipped, the image is just the byte at offset 0x10 with 0x10 bytes of fill
    // before it.
    EXPECT_EQ(below.start, 0x08000010u);
    EXPECT_EQ(below.length, 0x11u);

    // A wrong checksum only warns: the data stay.
    Bin bad = Convert(HexRecord(0, 0, {5, 6}, 0x12) + eof);
    ASSERT_TRUE(bad.ok);
    EXPECT_EQ(bad.bytes, (std::vector<uint8_t>{5, 6}));

    // The last byte of the buffer may be written; one more is refused.
    // (A data record first: the first extended address would otherwise become the base.)
    Bin full = Convert(HexRecord(0, 0, {9}) + HexRecord(0, 4, {0x00, 0x4F}) + HexRecord(0xFFFC, 0, {1, 2, 3, 4}) + eof);
    ASSERT_TRUE(full.ok);
    // The last record starts at 0x004FFFFC and its 4 bytes end at 0x004FFFFF, so the buffer is
    // filled exactly, to 0x500000 bytes counted from base 0.
    EXPECT_EQ(full.length, kHexBufferSize);
    EXPECT_EQ(full.bytes[kHexBufferSize - 1], 4);

    // Texts for which HexToBin must return null, with no partial image even when some records
    // before the bad one were good.
    struct NoImage {
        const char *what;
        std::string text;
    };
    // Most rows begin with a valid data record, which fixes the base at 0 and shows that the later
    // record causes the refusal. "One byte past" reaches 0x4FFFFD + 4 = 0x500001. "Wrapping" ends
    // at 0xFFFFFF80 + 0x80 = 0x100000000, which is 0 in 32 bits. "Above 4 GB" has its own base
    // 0xFFFF0000, so its offsets are small and only the address overflow can refuse it.
    const NoImage refused[] = {
        {"no data", eof},
        {"empty", ""},
        {"lower-case digits are no record", ":04000000deadbeefa8\r\n"},
        {"type 2", HexRecord(0, 0, {1}) + HexRecord(0, 2, {0x10, 0x00}) + eof},
        {"type 3", HexRecord(0, 0, {1}) + HexRecord(0, 3, {0, 0, 0, 0}) + eof},
        {"past the buffer", HexRecord(0, 0, {9}) + HexRecord(0, 4, {0x00, 0x50}) + HexRecord(0, 0, {1}) + eof},
        {"one byte past", HexRecord(0, 0, {9}) + HexRecord(0, 4, {0x00, 0x4F}) + HexRecord(0xFFFD, 0, {1, 2, 3, 4}) + eof},
        // 32-bit arithmetic would wrap this record's length to a small one.
        {"wrapping", HexRecord(0, 0, {1}) + HexRecord(0, 4, {0xFF, 0xFF}) + HexRecord(0xFF80, 0, std::vector<uint8_t>(0x80, 0x55)) + eof},
        {"above 4 GB", HexRecord(0, 4, {0xFF, 0xFF}) + HexRecord(0xFFF0, 0, std::vector<uint8_t>(0x20, 1)) + eof},
    };
    for (const NoImage &c : refused) EXPECT_FALSE(Convert(c.text).ok) << c.what;
}

TEST_F(ImageFilesTest, HexToBinNeverReadsPastTheText) {
    // The second record is cut off by the text's length; the bytes after it
    // (outside the text) would complete it.
    const std::string first = HexRecord(0, 0, {1, 2, 3, 4});
    const std::string second = HexRecord(4, 0, {5, 6, 7, 8});
    // There is no end record here: reaching the end of the text must also finish the conversion
    // and keep the data read so far.
    const std::string text = first + second;
    // The cuts start with nothing of the second record and stop one character before its checksum
    // is complete, so each of them must drop that record as a whole.
    for (size_t cut = first.size(); cut < text.size() - 2; ++cut) {  // (the record is whole without its line end)
        Bin b = Convert(text, cut);
        ASSERT_TRUE(b.ok) << cut;
        EXPECT_EQ(b.length, 4u) << "cut at " << cut;
    }
    // A header of fewer than 11 characters ends the scan.
    EXPECT_FALSE(Convert(":0400000001", 10).ok);
}

// ---- CWE headers and names ----------------------------------------------------------------------------

TEST_F(ImageFilesTest, CweHeaderTable) {
    // One header file and what ReadCweHeader must make of it. `type` is 0 for firmware and 1 for
    // configuration; type and version matter only where `ok` is true.
    struct Case {
        const char *what;
        std::vector<uint8_t> file;
        bool ok;
        BYTE type;
        std::string version;
    };
    std::string exact84 = CweVersion("ZQM7K42C-03.14.27.00", "?");
    // The subtraction is unsigned, so the text built above must not be longer than 84 characters.
    // The padding holds no separator and thus only lengthens the last field.
    exact84 += std::string(84 - exact84.size(), 'P');  // the eighth field runs to byte 84
    // The version text is split at '_': the fourth field is the FW version and the sixth decides
    // the type, '?' meaning firmware. In "A_B_C_V2_E_CAR_?_H" the '?' is the seventh field, so the
    // result is configuration. At least eight fields are needed, which is why "A_B_C_D_E_?_G" is
    // refused although its sixth field is '?'. Versions are cut to 15 characters plus the
    // terminator.
    const Case cases[] = {
        {"firmware", CweFile("SPKG", "9X15", CweVersion("03.14.27", "?")), true, 0, "03.14.27"},
        {"configuration", CweFile("FILE", "9X30", CweVersion("03.14.27", "GENERIC")), true, 1, "03.14.27"},
        {"letter case", CweFile("spkg", "9x15", CweVersion("v1", "?")), true, 0, "v1"},
        {"PRI '?' alone is not firmware", CweFile("SPKG", "9X15", "A_B_C_V2_E_CAR_?_H"), true, 1, "V2"},
        {"runs of separators count as one", CweFile("SPKG", "9X15", "__A__B_C_V3___E_?_G_H"), true, 0, "V3"},
        {"long FW version cut to the text", CweFile("SPKG", "9X15", CweVersion(std::string(40, '7'), "?")), true, 0,
         std::string(15, '7')},
        {"84 bytes without a NUL", CweFile("SPKG", "9X15", exact84), true, 0, "ZQM7K42C-03.14."},
        {"long carrier", CweFile("SPKG", "9X15", CweVersion("V4", std::string(30, 'C'))), true, 1, "V4"},
        {"seven fields", CweFile("SPKG", "9X15", "A_B_C_D_E_?_G"), false, 0, ""},
        {"wrong type", CweFile("ABCD", "9X15", CweVersion("V", "?")), false, 0, ""},
        {"wrong product", CweFile("SPKG", "9X25", CweVersion("V", "?")), false, 0, ""},
        {"short file", std::vector<uint8_t>(300, 'x'), false, 0, ""},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(WriteBytes(u"\\img\\x.cwe", c.file));
        // Neither 0 nor 1, so a success that leaves the type unset fails the comparison.
        BYTE type = 0xEE;
        // The version buffer sits between guards: nothing is written past its 16 bytes.
        char guarded[48];
        std::memset(guarded, 'G', sizeof guarded);
        // The 48 bytes split into 16 of guard, 16 for the version and 16 of guard, so the second
        // guard starts at offset 32.
        char *version = guarded + 16;
        bool ok = ReadCweHeader(u"\\img\\x.cwe", &type, 16, version);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (ok) {
            EXPECT_EQ(type, c.type) << c.what;
            EXPECT_EQ(std::string(version), c.version) << c.what;
        }
        // The guards are checked for refused files too: a failing read must not write outside the
        // buffer either.
        EXPECT_EQ(std::string(guarded, 16), std::string(16, 'G')) << c.what;
        EXPECT_EQ(std::string(guarded + 32, 16), std::string(16, 'G')) << c.what;
    }
}

TEST_F(ImageFilesTest, InterestedNamesAndTheEmergencySet) {
    struct Case {
        const char16_t *path;
        bool ok;
        const char16_t *lowered;
    };
    // The extension has to be the end of the name, yet "a.spk.spk" is refused although it ends in
    // an accepted one, so a plain ends-with test would not do.
    const Case cases[] = {
        {u"\\img\\A.CWE", true, u"\\img\\a.cwe"},
        {u"\\img\\b.nvu", true, u"\\img\\b.nvu"},
        {u"\\img\\c.spk", true, u"\\img\\c.spk"},
        {u"\\img\\a.spk.spk", false, u"\\img\\a.spk.spk"},
        {u"\\img\\a.cwe.bak", false, u"\\img\\a.cwe.bak"},
        {u"\\img\\amss.mbn", false, u"\\img\\amss.mbn"},
    };
    for (const Case &c : cases) {
        // The function lowers the path in place, so it needs a writable copy instead of the
        // literal.
        WCHAR path[64];
        StrCopyW(path, c.path, static_cast<size_t>(64));
        EXPECT_EQ(IsInterestedImageFile(path), c.ok) << Narrow(c.path);
        EXPECT_EQ(std::u16string(path), std::u16string(c.lowered));
    }
    // These checks tie names to positions in the table; an entry inserted before one of them or a
    // changed order fails here.
    EXPECT_EQ(std::u16string(kEmergencyFiles[0]), u"ENPRG9x00.hex");
    EXPECT_EQ(std::u16string(kEmergencyFiles[3]), u"ENPRG9x35.mbn");
    EXPECT_EQ(std::u16string(kEmergencyFiles[11]), u"sbl2_eraseflash.mbn");
    EXPECT_EQ(std::u16string(kEmergencyFiles[13]), u"appsboot.mbn");
}

TEST_F(ImageFilesTest, SearchWithoutArguments) {
    // Expected names are bare, without the folder. The files hold just "x", so this search must go
    // by name alone and not read a header.
    struct Case {
        const char *what;
        std::vector<const char16_t *> files;
        bool ok;
        const char16_t *image1, *image2;
    };
    // A single .spk wins over a .cwe and leaves the second name empty, while an .nvu takes the
    // second place beside a .cwe and the first when alone. Two files of one kind are ambiguous and
    // refused, and then neither name may be filled, even where "fw.cwe" itself was unique.
    const Case cases[] = {
        {"cwe and nvu", {u"fw.cwe", u"cfg.nvu"}, true, u"fw.cwe", u"cfg.nvu"},
        {"spk first", {u"a.spk", u"fw.cwe"}, true, u"a.spk", u""},
        {"two spk", {u"a.spk", u"b.spk", u"fw.cwe"}, false, u"", u""},
        {"nvu alone", {u"cfg.nvu"}, true, u"cfg.nvu", u""},
        {"two cwe", {u"a.cwe", u"b.cwe"}, false, u"", u""},
        {"two nvu", {u"fw.cwe", u"a.nvu", u"b.nvu"}, false, u"", u""},
        {"nothing", {u"readme.txt"}, false, u"", u""},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Each row gets its own folder, \sa, \sb and so on, so files of earlier rows cannot add to
        // the search.
        std::u16string folder = u"\\s" + std::u16string(1, char16_t(u'a' + n++));
        CreateDirectoryW(folder.c_str(), nullptr);
        for (const char16_t *f : c.files) ASSERT_TRUE(WriteText((folder + u"\\" + f).c_str(), "x"));
        WCHAR image1[520] = {}, image2[520] = {};
        EXPECT_EQ(SearchImageFilesIn(folder.c_str(), image1, image2, 520), c.ok) << c.what;
        EXPECT_EQ(std::u16string(image1), std::u16string(c.image1)) << c.what;
        EXPECT_EQ(std::u16string(image2), std::u16string(c.image2)) << c.what;
    }
}

// ---- validation ---------------------------------------------------------------------------------------------

TEST_F(ImageFilesTest, ValidationTable) {
    // These four files are what the rows below count on. uqcn.mbn is left out on purpose of the
    // "u3k" row, and fw.cwe and cfg.cwe share version V1 so that they form a pair.
    WriteText(u"\\img\\fw.spk", "spk");
    WriteText(u"\\img\\amss.mbn", "a");
    WriteBytes(u"\\img\\fw.cwe", CweFile("SPKG", "9X15", CweVersion("V1", "?")));
    WriteBytes(u"\\img\\cfg.cwe", CweFile("FILE", "9X15", CweVersion("V1", "GENERIC")));
    // One call of ValidateImageFiles: result 0 accepts, 1 means that a folder or file does not
    // exist, and 2 that a needed file was not given. out1 and out2 are the names as left in info_,
    // on failure too.
    struct Case {
        const char *what;
        DWORD op, type;
        const char16_t *folder, *file1, *file2;
        DWORD result;
        const char16_t *out1, *out2;
        const char *console;
    };
    // A bare name is joined to the folder before its existence is checked, so a missing "x.spk" is
    // left as "\img\x.spk". With result 2 the names stay as given. The same single file passes for
    // DEV_9X15 but yields 2 for DEV_U5K, which needs both. For DEV_U3K with a folder the given
    // name is replaced by the two fixed .mbn names. DEV_9X25, and DEV_9X30 with a pair, keep their
    // names unjoined and unchecked.
    const Case cases[] = {
        {"emergency", OP_EMERGENCY, DEV_9X00, u"\\img", u"", u"", 0, u"", u"", ""},
        {"emergency, no folder", OP_EMERGENCY, DEV_9X00, u"\\none", u"", u"", 1, u"", u"",
         "Specified folder does not exist."},
        {"emergency, root folder", OP_ERASE, DEV_9X15, u"\\", u"", u"", 0, u"", u"", ""},
        {"9x15 emergency with its package", OP_EMERGENCY, DEV_9X15, u"\\img", u"fw.spk", u"", 0, u"\\img\\fw.spk", u"",
         ""},
        {"9x15 emergency, package missing", OP_EMERGENCY, DEV_9X15, u"\\img", u"no.spk", u"", 1, u"\\img\\no.spk", u"",
         "Specified image file does not exist."},
        {"9x00 bare name", OP_NORMAL, DEV_9X00, u"\\img", u"fw.spk", u"", 0, u"\\img\\fw.spk", u"", ""},
        {"quoted folder with backslash", OP_NORMAL, DEV_9X00, u"\"\\img\\\"", u"fw.spk", u"", 0, u"\\img\\fw.spk", u"",
         ""},
        {"quoted bare name", OP_NORMAL, DEV_9X00, u"\\img", u"\"fw.spk\"", u"", 0, u"\\img\\fw.spk", u"", ""},
        {"path kept", OP_NORMAL, DEV_9X00, u"\\none", u"\\img\\fw.spk", u"", 0, u"\\img\\fw.spk", u"", ""},
        {"9x00 missing", OP_NORMAL, DEV_9X00, u"\\img", u"x.spk", u"", 1, u"\\img\\x.spk", u"",
         "Specified image file does not exist."},
        {"9x15 single", OP_NORMAL, DEV_9X15, u"\\img", u"fw.spk", u"", 0, u"\\img\\fw.spk", u"", ""},
        {"9x15 only image 2", OP_NORMAL, DEV_9X15, u"\\img", u"", u"cfg.cwe", 2, u"", u"cfg.cwe",
         "Missing firmware or configuration image file on u5k devices."},
        {"9x15 pair found", OP_NORMAL, DEV_9X15, u"\\img", u"", u"", 0, u"\\img\\fw.cwe", u"\\img\\cfg.cwe", ""},
        {"u5k pair given", OP_NORMAL, DEV_U5K, u"\\img", u"fw.cwe", u"cfg.cwe", 0, u"\\img\\fw.cwe", u"\\img\\cfg.cwe",
         ""},
        {"u5k one given", OP_NORMAL, DEV_U5K, u"\\img", u"fw.cwe", u"", 2, u"fw.cwe", u"",
         "Missing firmware or configuration image file on u5k devices."},
        {"u5k configuration missing", OP_NORMAL, DEV_U5K, u"\\img", u"fw.cwe", u"no.cwe", 1, u"\\img\\fw.cwe",
         u"\\img\\no.cwe", "Specified configuration image file does not exist."},
        {"u3k", OP_NORMAL, DEV_U3K, u"\\img", u"x.cwe", u"", 1, u"\\img\\amss.mbn", u"\\img\\uqcn.mbn",
         "Could not find uqcn.mbn file in the specified folder."},
        {"u3k without folder", OP_NORMAL, DEV_U3K, u"", u"x.cwe", u"", 0, u"x.cwe", u"", ""},
        {"9x25 unchecked", OP_NORMAL, DEV_9X25, u"\\img", u"none.spk", u"", 0, u"none.spk", u"", ""},
        {"9x30 pair unchecked", OP_NORMAL, DEV_9X30, u"\\img", u"a", u"b", 0, u"a", u"b", ""},
        {"9x30 single checked", OP_NORMAL, DEV_9X30, u"\\img", u"none.spk", u"", 1, u"\\img\\none.spk", u"",
         "Specified image file does not exist."},
    };
    for (const Case &c : cases) {
        // Validation rewrites the names, so each row starts from a fresh structure; the console is
        // cleared for the same reason.
        InitUpdateInfo(&info_);
        info_.dwOperation = c.op;
        info_.dwDeviceType = c.type;
        StrCopyW(info_.szFolder, c.folder, static_cast<size_t>(260));
        Name(info_.szFile1, c.file1);
        Name(info_.szFile2, c.file2);
        ClearConsole();
        EXPECT_EQ(ValidateImageFiles(&info_), c.result) << c.what;
        EXPECT_EQ(Narrow(info_.szFile1), Narrow(c.out1)) << c.what;
        EXPECT_EQ(Narrow(info_.szFile2), Narrow(c.out2)) << c.what;
        // A row with a message needs it only somewhere in the output, while an empty text demands
        // that nothing at all was printed.
        if (*c.console)
            EXPECT_NE(Console().find(c.console), std::string::npos) << c.what << ": " << Console();
        else
            EXPECT_EQ(Console(), "") << c.what;
    }
}

TEST_F(ImageFilesTest, U5kPairingByCweHeaders) {
    // result is 0 for a matching pair, 8 when firmware was found without a configuration of the
    // same version, and 1 when no file has a usable header. With 8 the names found so far are
    // still filled in.
    struct Case {
        const char *what;
        std::vector<std::pair<const char16_t *, std::vector<uint8_t>>> files;
        DWORD result;
        const char16_t *out1, *out2;
    };
    // Versions are compared without regard to case, so "V7" matches "v7", and the found names come
    // back lowered: A.CWE becomes a.cwe. In "long versions" the two texts differ only in their
    // 31st character; cut to 15 characters both are fifteen '1's and match.
    const Case cases[] = {
        {"pair",
         {{u"A.CWE", CweFile("SPKG", "9X15", CweVersion("V7", "?"))},
          {u"b.cwe", CweFile("FILE", "9X15", CweVersion("v7", "ATT"))}},
         0, u"\\p0\\a.cwe", u"\\p0\\b.cwe"},
        {"only firmware", {{u"a.cwe", CweFile("SPKG", "9X15", CweVersion("V7", "?"))}}, 8, u"\\p1\\a.cwe", u""},
        {"versions differ",
         {{u"a.cwe", CweFile("SPKG", "9X15", CweVersion("V7", "?"))},
          {u"b.nvu", CweFile("FILE", "9X15", CweVersion("V8", "ATT"))}},
         8, u"\\p2\\a.cwe", u"\\p2\\b.nvu"},
        {"nothing usable",
         {{u"a.cwe", CweFile("XXXX", "9X15", CweVersion("V7", "?"))}, {u"b.txt", {1, 2, 3}}}, 1, u"", u""},
        // Long FW versions are cut to the 16-byte texts on both sides, then compared.
        {"long versions",
         {{u"a.cwe", CweFile("SPKG", "9X15", CweVersion(std::string(30, '1') + "A", "?"))},
          {u"b.cwe", CweFile("FILE", "9X15", CweVersion(std::string(30, '1') + "B", "ATT"))}},
         0, u"\\p4\\a.cwe", u"\\p4\\b.cwe"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // The digit is the row's index, and the expected paths above contain it (\p0 to \p4), so a
        // row inserted in the middle shifts the folders of those after it.
        std::u16string folder = u"\\p" + std::u16string(1, char16_t(u'0' + n++));
        CreateDirectoryW(folder.c_str(), nullptr);
        for (const auto &f : c.files) ASSERT_TRUE(WriteBytes((folder + u"\\" + f.first).c_str(), f.second));
        InitUpdateInfo(&info_);
        info_.dwDeviceType = DEV_U5K;
        StrCopyW(info_.szFolder, folder.c_str(), static_cast<size_t>(260));
        EXPECT_EQ(SearchU5kFiles(&info_), c.result) << c.what;
        EXPECT_EQ(Narrow(info_.szFile1), Narrow(c.out1)) << c.what;
        EXPECT_EQ(Narrow(info_.szFile2), Narrow(c.out2)) << c.what;
    }
}

TEST_F(ImageFilesTest, FolderOptionLosesItsQuotesWhereItIsRead) {
    // Connects the image file code to the option parser; the fixture's TearDown removes the hooks
    // again.
    InstallImageFileHooks();
    CreateDirectoryW(u"\\my img", nullptr);
    struct Case {
        const char *what;
        std::vector<const char16_t *> args;
        DWORD result;
        const char16_t *folder;
    };
    // The quotes and one trailing backslash go, but a root folder keeps its backslash: trimming it
    // would leave an empty folder. The first argument is the program's name, so the options start
    // at the second.
    const Case cases[] = {
        {"quoted, trailing backslash", {u"pxn", u"-o", u"emergency", u"-d", u"9x00", u"-fd", u"\"\\my img\\\""}, 0,
         u"\\my img"},
        {"plain", {u"pxn", u"-o", u"emergency", u"-d", u"9x00", u"-fd", u"\\img"}, 0, u"\\img"},
        {"root", {u"pxn", u"-o", u"emergency", u"-d", u"9x00", u"-fd", u"\\"}, 0, u"\\"},
        {"quoted root", {u"pxn", u"-o", u"emergency", u"-d", u"9x00", u"-fd", u"\"\\\""}, 0, u"\\"},
    };
    for (const Case &c : cases) {
        // Also drops the \img that SetUp stored; otherwise the "plain" row would pass even if the
        // parser ignored -fd.
        InitUpdateInfo(&info_);
        std::vector<const WCHAR *> argv(c.args.begin(), c.args.end());
        EXPECT_EQ(ParseUpdateOptions(static_cast<int>(argv.size()), argv.data(), u"\\Windows\\Flashwright.exe", &info_),
                  c.result)
            << c.what;
        EXPECT_EQ(Narrow(info_.szFolder), Narrow(c.folder)) << c.what;
    }
}

TEST_F(ImageFilesTest, TooLongJoinedPath) {
    // Each part fits its own field: the folder has 256 characters of at most 259, the file name
    // 263 + 4 = 267 of at most 519. Joined with a backslash they make 256 + 1 + 267 = 524, too
    // many for the 520-character field with its terminator. The join must be refused with 2 and a
    // message, not cut short.
    std::u16string folder = u"\\" + std::u16string(255, u'f');
    StrCopyW(info_.szFolder, folder.c_str(), static_cast<size_t>(260));
    Name(info_.szFile1, (std::u16string(263, u'n') + u".spk").c_str());
    EXPECT_EQ(PrepareImagePaths(&info_), 2u);
    EXPECT_NE(Console().find("Specified image path and/or file name 1 are too long"), std::string::npos);
}

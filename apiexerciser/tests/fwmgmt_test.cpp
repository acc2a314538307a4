// The firmware management category against the simulated module: its table,
// the reference decision of its compared tests, the image lists it prints and
// the requests and entries it builds (golden bytes), the IDs and build IDs it
// refuses, counts and paths the library leaves beyond their buffers, and the
// category run whole with and without the reference library.
#include <algorithm>

#include "category_fixture.h"

namespace apxtest {
namespace {

using FwTest = CategoryTest<CUlvoApiFwMgmt>;
using kit::sim::ulvo::StoredImage;
using Bytes = std::vector<uint8_t>;

// Bytes from hex digits (blanks ignored).
Bytes Hex(const std::string &digits) {
    Bytes out;
    std::string d;
    for (char c : digits)
        if (c != ' ') d.push_back(c);
    // Two digits make one byte, so "01 FE" gives 0x01 0xFE. A digit left over at the end is
    // dropped silently, and std::stoi throws when a pair starts with something other than a hex
    // digit.
    for (size_t i = 0; i + 1 < d.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(d.substr(i, 2), nullptr, 16)));
    return out;
}
// Joins the parts in the order given, so an expected request can mix hex fields with ASCII build
// IDs.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Ascii(const std::string &s) { return Bytes(s.begin(), s.end()); }
// Takes at most 32 digits, because std::copy has no bound of its own against the 16-byte array.
// Fewer digits leave the tail zero.
std::array<uint8_t, 16> Id(const std::string &digits) {
    std::array<uint8_t, 16> id{};
    Bytes b = Hex(digits);
    std::copy(b.begin(), b.end(), id.begin());
    return id;
}

StoredImage Image(uint8_t type, uint8_t slot, const std::string &id, const std::string &build, uint8_t failures = 0) {
    StoredImage i;
    i.type = type;
    i.slot = slot;
    i.failures = failures;
    i.id = Id(id);
    i.build = build;
    return i;
}

class FwMgmtTest : public FwTest {
protected:
    // Replaces the module's images with two of type 0 and two of type 1. Both types include an
    // all-zero ID, which DeleteAllImage keeps for type 0 and deletes for type 1. As the list is
    // assigned and not appended to, a second call restores the same four images after a test has
    // deleted some.
    void StoreImages() {
        module_->With([](kit::sim::ulvo::UlvoState &s) {
            s.images = {Image(0, 0, "000102030405060708090A0B0C0D0E0F", "MODEM-A", 1),
                        Image(0, 1, "00000000000000000000000000000000", "ZERO"),
                        Image(1, 2, "FEDCBA9876543210FEDCBA9876543210", "K4810-STSUVH-1564"),
                        Image(1, 3, "00000000000000000000000000000000", "")};
            s.executing[0] = 1;
        });
    }
    std::vector<StoredImage> Images() { return module_->State().images; }
};

TEST_F(FwMgmtTest, TableNamesOrdinalsAndDefaults) {
    // A row holds the test name, its ordinal and its default parameters. DeleteAllImage lists 164,
    // the call that reads the stored list, although its deletions go out through 165. Tests below
    // that run without parameters depend on these defaults, so a changed default also changes
    // their expected bytes and lines.
    CheckTable({
        {u"GetFirmwareInfo", {24}, {}},
        {u"GetImageStoreW", {34}, {}},
        {u"UpgradeFirmware2kW", {147}, {{u"ImagePath", u"\\Storage Card\\Images\\Tavrel\\2"}}},
        {u"GetImageInfo", {32}, {{u"ImagePath", u"\\Storage Card\\Images\\Tavrel\\2"}}},
        {u"GetImagesPreference", {162}, {}},
        {u"SetImagesPreference", {163},
         {{u"ForceDownload", u"0"}, {u"ModemIndex", u"FF"}, {u"Modem ImageId", u"0123456789abcdef0123456789abcdef"},
          {u"Modem BuildId", u"K4810-STSUGNZ-1547"}, {u"Pri ImageId", u"fedcba9876543210fedcba9876543210"},
          {u"Pri BuildId", u"K4810-STSUGNZ-1547"}}},
        {u"GetStoredImages", {164}, {}},
        {u"DeleteStoredImage", {165},
         {{u"ImageType", u"1"}, {u"ImageId", u"FEDCBA9876543210FEDCBA9876543210"}, {u"BuildId", u"K4810-STSUVH-1564"}}},
        {u"ResetDevice", {166}, {}},
        {u"GetBARMode", {193}, {}},
        {u"SetBARMode", {194}, {}},
        {u"DeleteAllImage", {164}, {{u"ImageType", u"1"}}},
    });
    EXPECT_EQ(std::u16string(CUlvoApiFwMgmt::kCategoryName), u"Firmware Management");
}

// The constructor leaves the reference library handle as the others stored it.
TEST_F(FwMgmtTest, ConstructorKeepsTheReferenceHandle) {
    // The handle has to be set before the second object is constructed; otherwise there would be
    // no stored value for that constructor to disturb.
    UseReference();
    CUlvoApiFwMgmt other(nullptr);
    EXPECT_EQ(GetReferenceLibrary(), ref_);
}

TEST_F(FwMgmtTest, ReferenceDecisionOfTheComparedTests) {
    // The first line list is what a successful call prints and the second what a failing one
    // prints. GetFirmwareInfo shows its status in hex, so its 0x042f is the same 1071 that the two
    // BAR mode tests print in decimal.
    CheckCompare({u"GetFirmwareInfo", 24, {},
                  {"->FuncGetFirmwareInfo", "<-Return: 0x0000", "<-FwId: 0x101 Tech: 1 Carrier: 2 Region: 1 Gps: 1"},
                  {"->FuncGetFirmwareInfo", "<-Return: 0x042f"},
                  [](UlvoScript &s) { s.Out(2, 3); }, "PPPFF", "FFPFF", "0x0005"});
    CheckCompare({u"GetBARMode", 193, {}, {"->FuncGetBARMode", "<-Result: 0000", "<-Download Mode: 0."},
                  {"->FuncGetBARMode", "**Result: 1071"}, [](UlvoScript &s) { s.Out(0, 1); }, "PPPFF", "FFPFF"});
    // SetBARMode prints just a result and has no output value to alter, so no script is passed and
    // the fourth outcome is a dash.
    CheckCompare({u"SetBARMode", 194, {}, {"->FuncSetBARMode", "<-Result: 0000"}, {"->FuncSetBARMode", "**Result: 1071"},
                  nullptr, "PPP-F", "FFP-F"});
}

TEST_F(FwMgmtTest, ImageStorePathUpgradeAndImageInfo) {
    // Seven runs are made before the output is taken, so the one expected list further down must
    // follow their order. UpgradeFirmware2kW adds a single line per run, as it prints no call
    // line.
    EXPECT_TRUE(Run(u"GetImageStoreW"));
    EXPECT_TRUE(Run(u"UpgradeFirmware2kW", {{u"ImagePath", u"\\Storage Card\\Up"}}));
    EXPECT_FALSE(Run(u"GetImageInfo"));  // no such file
    // The directory must exist before CreateFileW can create a file in it.
    CreateDirectoryW(u"\\Storage Card", nullptr);
    HANDLE f = CreateFileW(u"\\Storage Card\\amss.mbn", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(f, "MBN!", 4, &n, nullptr);
    CloseHandle(f);
    EXPECT_TRUE(Run(u"GetImageInfo", {{u"ImagePath", u"\\Storage Card\\amss.mbn"}}));
    // A success that writes nothing shows the presets.
    module_->AddScript(UlvoScript::Status(32, 0, 1));
    EXPECT_TRUE(Run(u"GetImageInfo", {{u"ImagePath", u"\\Storage Card\\amss.mbn"}}));
    // Both failures are queued first and matched by ordinal, so the two runs below meet them
    // independently of each other. The last argument limits a script to one call.
    module_->AddScript(UlvoScript::Status(34, 1071, 1));
    module_->AddScript(UlvoScript::Status(147, 1070, 1));
    EXPECT_FALSE(Run(u"GetImageStoreW"));
    EXPECT_FALSE(Run(u"UpgradeFirmware2kW"));
    EXPECT_EQ(Take(), (Lines{"->FuncGetImageStoreW", "<-Image store path[260]: \\IPSM\\Images\\Tavrel",
                             "<-UpgradeFirmware2kW Success[0]", "->FuncGetImageInfo", "**GetImageInfoW failed: 8",
                             "->FuncGetImageInfo", "<-FwId: 0x101 Tech: 1 Carrier: 2 Region: 1 Gps: 1",
                             "->FuncGetImageInfo", "<-FwId: 0xffffffff Tech: -1 Carrier: -1 Region: -1 Gps: -1",
                             "->FuncGetImageStoreW", "**GetImageInfoW failed: 1071", "**UpgradeFirmware2kW ERROR[1070]"}));
    // The second upgrade got its scripted 1070 and left no trace in the module's state, so the one
    // recorded path is that of the first run.
    const auto upgrades = module_->State().upgrades;
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0], u"\\Storage Card\\Up");
    // Both calls of ordinal 34, the good one and the scripted failure, must pass the full capacity
    // in characters. It is the same 260 that the success line prints in brackets.
    for (auto &c : ApiCalls())
        if (c.ordinal == 34) {
            EXPECT_EQ(c.args[0].value, 260u);
        }
}

// A path that fills all 260 characters without a terminator is shown whole and no further.
TEST_F(FwMgmtTest, ImageStorePathFillingTheBuffer) {
    // The script offers 300 characters for an array of 260, so printing that searched for a
    // terminator would run past the array. The expected line has exactly 260.
    module_->AddScript(UlvoScript::Status(34, 0).OutWide(1, std::u16string(300, u'p')));
    EXPECT_TRUE(Run(u"GetImageStoreW"));
    EXPECT_EQ(Take(), (Lines{"->FuncGetImageStoreW", "<-Image store path[260]: " + std::string(260, 'p')}));
}

TEST_F(FwMgmtTest, StoredImagesArePrintedFieldByField) {
    StoreImages();
    // In the sum below, 1 is the count of types. A type adds 4 bytes for type, maximum, executing
    // index and number of images. An image adds 19 for slot, failures, 16 ID bytes and the build
    // length, followed by the build ID itself. For type 0 that makes 4 + 26 + 23 = 53 bytes, for
    // type 1 it makes 4 + 36 + 19 = 59.
    EXPECT_TRUE(Run(u"GetStoredImages"));
    // 1 + (4 + 19 + 7 + 19 + 4) + (4 + 19 + 17 + 19) bytes
    EXPECT_EQ(Take(), (Lines{"->FuncGetStoredImages", "<-ImageListSize (BYTES): 113, ListSize (elements): 2",
                             "<-ImageType: 0, MaxImages: 4, ExecutingImage: 1, ImageIdSize: 2",
                             "<-    StorageIndex: 0, FailureCount: 1", "<-    ImageID: 000102030405060708090A0B0C0D0E0F",
                             "<-    BuildIDLength: 7", "<-    BuildID: MODEM-A", "<-    StorageIndex: 1, FailureCount: 0",
                             "<-    ImageID: 00000000000000000000000000000000", "<-    BuildIDLength: 4",
                             "<-    BuildID: ZERO", "<-ImageType: 1, MaxImages: 4, ExecutingImage: 0, ImageIdSize: 2",
                             "<-    StorageIndex: 2, FailureCount: 0", "<-    ImageID: FEDCBA9876543210FEDCBA9876543210",
                             "<-    BuildIDLength: 17", "<-    BuildID: K4810-STSUVH-1564",
                             "<-    StorageIndex: 3, FailureCount: 0", "<-    ImageID: 00000000000000000000000000000000",
                             "<-    BuildIDLength: 0", "<-    BuildID: "}));
    // A failed call prints nothing beyond the call line, not even its status; the return value
    // alone reports it.
    module_->AddScript(UlvoScript::Status(164, 1071, 1));
    EXPECT_FALSE(Run(u"GetStoredImages"));
    EXPECT_EQ(Take(), (Lines{"->FuncGetStoredImages"}));
    // Counts beyond the size returned: the whole entries within it are shown, and the test fails.
    module_->AddScript(UlvoScript::Status(164, 0, 1).Out(0, 24).OutBytes(1, Cat({Hex("01 00 04 00 09 05 07"), Bytes(17, 0x41)})));
    // The 24 bytes are the count, one 4-byte header and one 19-byte entry head. The header claims
    // 9 images, and the last byte, 0x41, announces a build ID of 65 bytes that are not there. So
    // the header is printed with its raw 9, no image follows, and the error line closes the
    // output.
    EXPECT_FALSE(Run(u"GetStoredImages"));
    EXPECT_EQ(Take(), (Lines{"->FuncGetStoredImages", "<-ImageListSize (BYTES): 24, ListSize (elements): 1",
                             "<-ImageType: 0, MaxImages: 4, ExecutingImage: 0, ImageIdSize: 9",
                             "**Stored image list incomplete: its counts name more than its 24 bytes hold"}));
}

TEST_F(FwMgmtTest, DeleteStoredImageSendsTheEntryItWasGiven) {
    StoreImages();
    EXPECT_TRUE(Run(u"DeleteStoredImage"));
    auto call = ApiCalls().back();
    // The entry is 1 type byte, 16 ID bytes, 1 length byte and the 17 characters of the build ID,
    // 35 in all. The 11 in the expected bytes is that length in hex.
    EXPECT_EQ(call.args[0].value, 35u);
    EXPECT_EQ(call.args[1].bytes, Cat({Hex("01 FEDCBA9876543210FEDCBA9876543210 11"), Ascii("K4810-STSUVH-1564")}));
    // One of the four stored images is gone. The repeated run below still sends its request, and
    // the refusal, 1070, comes from the module.
    EXPECT_EQ(Images().size(), 3u);
    EXPECT_FALSE(Run(u"DeleteStoredImage"));  // no longer there
    EXPECT_EQ(Take(), (Lines{"->FuncDeleteStoredImages", "<-Result: 0", "->FuncDeleteStoredImages", "**Result: 1070"}));
}

// IDs that are not exactly 32 hex digits and build IDs beyond the entry are refused.
TEST_F(FwMgmtTest, DeleteStoredImageRefusesWhatDoesNotFit) {
    const std::u16string id32 = u"FEDCBA9876543210FEDCBA9876543210";
    // The ID cases are one digit short, one digit long, a wrong first character and an empty text.
    // The build ID limit follows from the 64-byte entry: 64 - 1 - 16 - 1 = 46, so 47 is the first
    // length refused.
    struct Case {
        std::u16string id, build;
        std::string error;
    } cases[] = {
        {u"FEDCBA9876543210FEDCBA987654321", u"B", "Invalid image ID (32 hexadecimal digits expected): FEDCBA9876543210FEDCBA987654321"},
        {id32 + u"0", u"B", "Invalid image ID (32 hexadecimal digits expected): FEDCBA9876543210FEDCBA98765432100"},
        {u"GEDCBA9876543210FEDCBA9876543210", u"B", "Invalid image ID (32 hexadecimal digits expected): GEDCBA9876543210FEDCBA9876543210"},
        {u"", u"B", "Invalid image ID (32 hexadecimal digits expected): "},
        {id32, std::u16string(47, u'b'), "Build ID too long: 47 bytes (at most 46)"},
    };
    for (const Case &c : cases) {
        // The calls of the case before are dropped, so the zero count below belongs to this case
        // and shows that the refusal comes before the library is called.
        module_->ClearCalls();
        EXPECT_FALSE(Run(u"DeleteStoredImage", {{u"ImageId", c.id}, {u"BuildId", c.build}}));
        EXPECT_EQ(module_->CountCalls(165), 0u);
        EXPECT_EQ(Take(), (Lines{"->FuncDeleteStoredImages", "**" + c.error}));
    }
    // 46 bytes fill the 64-byte entry.
    Run(u"DeleteStoredImage", {{u"ImageId", u"fedcba9876543210fedcba9876543210"}, {u"BuildId", std::u16string(46, u'b')}});
    // The run's own result is left unchecked, since the request is what matters here. The length
    // byte 2E is 46, and 18 + 46 makes 64. The ID given in lower case must produce the same bytes
    // as upper case.
    auto call = ApiCalls().back();
    EXPECT_EQ(call.args[0].value, 64u);
    EXPECT_EQ(call.args[1].bytes, Cat({Hex("01 FEDCBA9876543210FEDCBA9876543210 2E"), Bytes(46, 'b')}));
}

TEST_F(FwMgmtTest, SetImagesPreferenceBuildsTheRequest) {
    StoreImages();
    EXPECT_TRUE(Run(u"SetImagesPreference"));
    auto call = ApiCalls().back();
    // The leading 02 counts the entries. An entry is type, ID, length and build ID, where 12 is 18
    // in hex. The size is therefore 1 + 2 * (18 + 18) = 73. Type 0 takes the Modem parameters and
    // type 1 the Pri parameters, in that order.
    const Bytes request = Cat({Hex("02 00 0123456789abcdef0123456789abcdef 12"), Ascii("K4810-STSUGNZ-1547"),
                               Hex("01 fedcba9876543210fedcba9876543210 12"), Ascii("K4810-STSUGNZ-1547")});
    EXPECT_EQ(call.args[0].value, 73u);
    EXPECT_EQ(call.args[1].bytes, request);
    // Argument 2 carries the force flag and argument 3 the modem index, where the default text FF
    // becomes 255.
    EXPECT_EQ(call.args[2].value, 0u);
    EXPECT_EQ(call.args[3].value, 255u);
    // The array for the types to download is offered with room for 2, one per entry of the
    // request. The type 1 ID asked for is the one StoreImages put in slot 2, though under another
    // build ID, so type 0 alone is left to download.
    EXPECT_EQ(call.args[4].value, 2u);
    // The carrier configuration image is stored already.
    EXPECT_EQ(Take(), (Lines{"->FuncSetImagesPreference", "<-Result: 0, Number of images need to be downloaded: 1",
                             "<-    ImageType: 0 need to be downloaded"}));
    // The preference read back.
    EXPECT_TRUE(Run(u"GetImagesPreference"));
    // The list comes back with the same 73 bytes. IDs are printed in upper case whatever case they
    // were entered in.
    EXPECT_EQ(Take(), (Lines{"->FuncGetImagesPreference", "<-Result: 0",
                             "<-ImageListSize (BYTES): 73, ListSize (elements): 2", "<-    ImageType: 0",
                             "<-    ImageID: 0123456789ABCDEF0123456789ABCDEF", "<-    BuildIDLength: 18",
                             "<-    BuildID: K4810-STSUGNZ-1547", "<-    ImageType: 1",
                             "<-    ImageID: FEDCBA9876543210FEDCBA9876543210", "<-    BuildIDLength: 18",
                             "<-    BuildID: K4810-STSUGNZ-1547"}));
    // The modem index and the force flag.
    struct Index {
        const char16_t *value;
        uint64_t index;
    } indexes[] = {{u"FF", 255}, {u"1FF", 255}, {u"ff", 0}, {u"3", 3}, {u"258", 2}};
    // A plain number is read as decimal and cut to a byte, so 258 becomes 2. An upper-case FF in
    // the text selects 255, even in 1FF, which would be 1 as a number. Lower-case ff is not
    // recognised and counts as a number without digits, 0.
    for (const Index &i : indexes) {
        EXPECT_TRUE(Run(u"SetImagesPreference", {{u"ModemIndex", i.value}, {u"ForceDownload", u"1"}}));
        EXPECT_EQ(ApiCalls().back().args[3].value, i.index) << Narrow(i.value);
        EXPECT_EQ(ApiCalls().back().args[2].value, 1u);
    }
    // Drops the output of the five runs above, so the next comparison holds just the two scripted
    // failures.
    Take();
    module_->AddScript(UlvoScript::Status(163, 1071, 1));
    module_->AddScript(UlvoScript::Status(162, 1070, 1));
    // The two failures look different: SetImagesPreference stops after its call line, while
    // GetImagesPreference also prints the status.
    EXPECT_FALSE(Run(u"SetImagesPreference"));
    EXPECT_FALSE(Run(u"GetImagesPreference"));
    EXPECT_EQ(Take(), (Lines{"->FuncSetImagesPreference", "->FuncGetImagesPreference", "**Result: 1070"}));
}

TEST_F(FwMgmtTest, SetImagesPreferenceRefusesWhatDoesNotFit) {
    struct Case {
        // These replace the defaults by name and the remaining parameters keep theirs, so a case
        // changes nothing but the value under test. The limit on build IDs is shared: 256 bytes
        // less the count and two 18-byte entry heads leave 256 - 1 - 36 = 219, and 110 + 110 is
        // one too many.
        std::vector<std::pair<std::u16string, std::u16string>> params;
        std::string error;
    } cases[] = {
        {{{u"Modem ImageId", u"0123"}}, "Invalid image ID (32 hexadecimal digits expected): 0123"},
        {{{u"Pri ImageId", u"fedcba9876543210fedcba987654321x"}},
         "Invalid image ID (32 hexadecimal digits expected): fedcba9876543210fedcba987654321x"},
        {{{u"Modem BuildId", std::u16string(110, u'm')}, {u"Pri BuildId", std::u16string(110, u'p')}},
         "Build IDs too long: 220 bytes (at most 219 together)"},
    };
    for (const Case &c : cases) {
        module_->ClearCalls();
        EXPECT_FALSE(Run(u"SetImagesPreference", c.params));
        EXPECT_EQ(module_->CountCalls(163), 0u);
        EXPECT_EQ(Take(), (Lines{"->FuncSetImagesPreference", "**" + c.error}));
    }
    // 110 + 109 is exactly 219 and fills the 256-byte request to its last byte. Neither build ID
    // has a limit of its own at this length.
    EXPECT_TRUE(Run(u"SetImagesPreference", {{u"Modem BuildId", std::u16string(110, u'm')}, {u"Pri BuildId", std::u16string(109, u'p')}}));
    EXPECT_EQ(ApiCalls().back().args[0].value, 256u);
}

// A count of image types beyond the array shows the array's 256 entries, cleared where not written.
TEST_F(FwMgmtTest, TypesToDownloadAreShownWithinTheirArray) {
    // Argument 4 returns the count and argument 5 the types. The script claims 300 for both, more
    // than the two places offered and more than the array of 256.
    module_->AddScript(UlvoScript::Status(163, 0, 1).Out(4, 300).OutBytes(5, Bytes(300, 1)));
    EXPECT_TRUE(Run(u"SetImagesPreference"));
    Lines lines = Take();
    // The call line and the result line come first, then one line for each array entry. The
    // assertion has to stop the test on a wrong size because the indexes below depend on it.
    ASSERT_EQ(lines.size(), 2u + 256u);
    // The count is printed as the library returned it; just the loop over the types is limited to
    // the array.
    EXPECT_EQ(lines[1], "<-Result: 0, Number of images need to be downloaded: 300");
    EXPECT_EQ(lines[2], "<-    ImageType: 1 need to be downloaded");  // the library wrote the two it was given room for
    EXPECT_EQ(lines[3], "<-    ImageType: 1 need to be downloaded");
    EXPECT_EQ(lines[4], "<-    ImageType: 0 need to be downloaded");
    EXPECT_EQ(lines.back(), "<-    ImageType: 0 need to be downloaded");
    // A preference list whose count runs beyond its size shows its whole entries, and the test fails.
    module_->AddScript(UlvoScript::Status(162, 0, 1).Out(0, 19).OutBytes(1, Cat({Hex("05 01 000102030405060708090A0B0C0D0E0F 00")})));
    // 19 bytes hold the count and one entry with an empty build ID, 1 + 18, while the count claims
    // 5. That entry is printed in full, and the error line comes after it.
    EXPECT_FALSE(Run(u"GetImagesPreference"));
    EXPECT_EQ(Take(), (Lines{"->FuncGetImagesPreference", "<-Result: 0",
                             "<-ImageListSize (BYTES): 19, ListSize (elements): 5", "<-    ImageType: 1",
                             "<-    ImageID: 000102030405060708090A0B0C0D0E0F", "<-    BuildIDLength: 0",
                             "<-    BuildID: ",
                             "**Image preference list incomplete: its count names more than its 19 bytes hold"}));
}

TEST_F(FwMgmtTest, DeleteAllImageDeletesOneTypeKeepingZeroModemIds) {
    StoreImages();
    // Of the two type 0 images just MODEM-A is deleted. ZERO has the all-zero ID and is passed
    // over without a line.
    EXPECT_TRUE(Run(u"DeleteAllImage", {{u"ImageType", u"0"}}));
    EXPECT_EQ(Take(), (Lines{"->FuncDeleteAllImages", "<-Deleting : 0, Build ID: MODEM-A", "<-Result: 0"}));
    auto calls = ApiCalls();
    // 18 bytes of type, ID and length plus the 7 characters of MODEM-A. The entry is built from
    // the stored list and not from parameters.
    EXPECT_EQ(calls.back().args[0].value, 25u);
    EXPECT_EQ(calls.back().args[1].bytes, Cat({Hex("00 000102030405060708090A0B0C0D0E0F 07"), Ascii("MODEM-A")}));
    // Type 1: every carrier configuration image, the all-zero ID too; a failed deletion goes on.
    module_->AddScript(UlvoScript::Status(165, 1070, 1));
    // The default type is 1. The script fails one deletion, so K4810-STSUVH-1564 stays stored and
    // the image after it is still deleted. The test passes all the same: a failed deletion shows
    // in its line, not in the return value.
    EXPECT_TRUE(Run(u"DeleteAllImage"));
    EXPECT_EQ(Take(), (Lines{"->FuncDeleteAllImages", "<-Deleting : 1, Build ID: K4810-STSUVH-1564", "**Result: 1070",
                             "<-Deleting : 1, Build ID: ", "<-Result: 0"}));
    // ZERO was kept by the type 0 run and the other image by its failed deletion.
    auto left = Images();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].build, "ZERO");
    EXPECT_EQ(left[1].build, "K4810-STSUVH-1564");
    // Nothing of the type: only the call line. A failed list: only the call line, and a fail.
    EXPECT_TRUE(Run(u"DeleteAllImage", {{u"ImageType", u"7"}}));
    module_->AddScript(UlvoScript::Status(164, 1071, 1));
    EXPECT_FALSE(Run(u"DeleteAllImage"));
    EXPECT_EQ(Take(), (Lines{"->FuncDeleteAllImages", "->FuncDeleteAllImages"}));
}

// A stored-image list of 30 bytes naming 3 images holds one: each test that
// reads it shows that entry (or deletes it) and an error line, and counts as
// an error of the category.
TEST_F(FwMgmtTest, IncompleteStoredListsShowAnErrorLineAndFail) {
    // One type, then type 1, maximum 4, executing 0 and a claim of 3 images, then slot 0, no
    // failures, the ID and length 6. That is 1 + 4 + 19 + 6 = 30 bytes, so the first image is
    // whole and nothing remains for the other two.
    const Bytes list = Cat({Hex("01 01 04 00 03 00 00 FEDCBA9876543210FEDCBA9876543210 06"), Ascii("ZQ-P01")});
    ASSERT_EQ(list.size(), 30u);
    const std::string error = "**Stored image list incomplete: its counts name more than its 30 bytes hold";
    struct Case {
        const char16_t *test;
        Lines lines;
    } cases[] = {
        {u"GetStoredImages",
         {"->FuncGetStoredImages", "<-ImageListSize (BYTES): 30, ListSize (elements): 1",
          "<-ImageType: 1, MaxImages: 4, ExecutingImage: 0, ImageIdSize: 3", "<-    StorageIndex: 0, FailureCount: 0",
          "<-    ImageID: FEDCBA9876543210FEDCBA9876543210", "<-    BuildIDLength: 6", "<-    BuildID: ZQ-P01", error}},
        {u"DeleteAllImage", {"->FuncDeleteAllImages", error, "<-Deleting : 1, Build ID: ZQ-P01", "<-Result: 0"}},
    };
    for (const Case &c : cases) {
        // The image is stored again for every case. The script changes just the list that is read,
        // so the module needs a matching image for the deletion to succeed.
        module_->With([](kit::sim::ulvo::UlvoState &s) {
            s.images = {Image(1, 0, "FEDCBA9876543210FEDCBA9876543210", "ZQ-P01")};
        });
        module_->AddScript(UlvoScript::Status(164, 0, 1).Out(0, list.size()).OutBytes(1, list));
        // The test is run through Execute and not Run, since the number of errors of the category
        // is what is checked. The parameters are the defaults from the table.
        CFuncList one;
        one.AddFunction(u"Firmware Management", c.test, Entry(c.test)->defaults);
        int total = 0;
        EXPECT_EQ(category_->Execute(one, &total), 1) << Narrow(c.test);
        EXPECT_EQ(total, 1);
        // GetStoredImages prints the error after the images, DeleteAllImage before the first
        // deletion.
        EXPECT_EQ(Take(), c.lines) << Narrow(c.test);
    }
    // Holds because DeleteAllImage is the last case; GetStoredImages leaves its image in place.
    EXPECT_TRUE(Images().empty());
}

// A stored build ID longer than the 64-byte deletion entry holds is skipped with an error line.
TEST_F(FwMgmtTest, DeleteAllImageSkipsEntriesThatDoNotFit) {
    // The build ID that just fits stands between two that do not, so the test also shows that a
    // skipped image does not end the loop.
    module_->With([](kit::sim::ulvo::UlvoState &s) {
        s.images = {Image(1, 0, "11111111111111111111111111111111", std::string(47, 'L')),
                    Image(1, 1, "22222222222222222222222222222222", std::string(46, 'M')),
                    Image(1, 2, "33333333333333333333333333333333", std::string(255, 'N'))};
    });
    module_->ClearCalls();
    // Skipped images do not make the test fail, unlike an incomplete list.
    EXPECT_TRUE(Run(u"DeleteAllImage"));
    EXPECT_EQ(Take(), (Lines{"->FuncDeleteAllImages", "**Build ID too long to delete: 47 bytes (at most 46), skipped",
                             "<-Deleting : 1, Build ID: " + std::string(46, 'M'), "<-Result: 0",
                             "**Build ID too long to delete: 255 bytes (at most 46), skipped"}));
    // The two images skipped never reach the library, and both are still stored afterwards.
    EXPECT_EQ(module_->CountCalls(165), 1u);
    EXPECT_EQ(ApiCalls().back().args[0].value, 64u);
    EXPECT_EQ(Images().size(), 2u);
}

TEST_F(FwMgmtTest, ResetDevicePassesWhateverItsStatus) {
    EXPECT_TRUE(Run(u"ResetDevice"));
    module_->AddScript(UlvoScript::Status(166, 1071, 1));
    EXPECT_TRUE(Run(u"ResetDevice"));
    EXPECT_EQ(Take(), (Lines{"->FuncResetDevice", "<-Result: 0", "->FuncResetDevice", "**Result: 1071"}));
    // The scripted 1071 answers the second call without a reset, so the module counts one.
    EXPECT_EQ(module_->State().resets, 1u);
}

TEST_F(FwMgmtTest, WholeCategoryRunsWithAndWithoutTheReference) {
    // GetImageInfo fails with an error line when its file is missing, and the loop below accepts
    // no line starting with two asterisks.
    CreateDefaultImageFile();
    for (bool reference : {false, true}) {
        // The round without the reference has to come first, because nothing in the loop undoes
        // UseReference.
        if (reference) UseReference();
        // The round before deleted both type 1 images, so the list is filled again. Without that,
        // DeleteStoredImage would fail with 1070 in the second round.
        StoreImages();
        module_->ClearCalls();
        // 12 is the number of rows in the category's table, so a new test there changes this
        // number too.
        Lines lines = RunWhole(12, 0);
        for (auto &l : lines) EXPECT_NE(l.substr(0, 2), "**") << l;
        // Three tests are compared, the ones with ordinals 24, 193 and 194. With the reference
        // loaded, each of them calls it exactly once.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Response matches reference DLL"), reference ? 3 : 0);
        for (uint16_t ordinal : {24, 193, 194}) EXPECT_EQ(module_->CountCalls(ordinal, kLibRef), reference ? 1u : 0u);
        // the stored carrier configuration images went with DeleteStoredImage and DeleteAllImage
        EXPECT_EQ(Images().size(), 2u);
    }
}

}  // namespace
}  // namespace apxtest

// Texts that fill their buffers to the last byte: registry values stored
// without a terminator that exactly fill the room of their read, carrier.txt
// and a preference reply with no zero byte anywhere. Each is read within its
// bytes (an overrun shows under the address sanitizer; a lost terminator also
// shows as a longer text).
#include <algorithm>
#include <cstring>
#include <memory>

#include "presetdial_fixture.h"

namespace presetdial_test {
namespace {

using kit::sim::ulvo::UlvoScript;

// A text value of exactly the characters given, stored without a terminator.
void SetUnterminated(const std::u16string &name, const std::u16string &value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kQdlKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.data()),
                             DWORD(value.size() * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(PresetdialTest, RegistryTextsThatFillTheirReadAreTerminated) {
    // The root read with room for 520 bytes: 260 characters fill it; the last is dropped.
    const std::u16string root = u"\\" + std::u16string(259, u'q');
    SetUnterminated(u"FwRootLocation", root);
    Start();
    Driver d = Dialog();
    EXPECT_EQ(d.Text(IDC_ROOT), root.substr(0, 259));
    d.Click(IDCANCEL);
    Finish();
    std::u16string kept;
    ASSERT_TRUE(applets::rig::GetQdlText(u"FwRootLocation", &kept));
    EXPECT_EQ(kept, root);  // shown cut, stored whole
    applets::rig::DeleteQdlValue(u"FwRootLocation");

    // A build id read with room for 255 bytes: 127 characters fill it; 126 are used.
    StoreAB("VZ,5,Carrier B;");
    ASSERT_TRUE(applets::rig::SetQdlDword(u"ForceFWDownload", 0));
    SetUnterminated(u"ModemBuildID5", std::u16string(127, u'M'));
    rig_.Ulvo()->AddScript(UlvoScript::Status(120, 0));  // the power calls answer, the module stays
    capture_->Clear();
    ce::system::ClearMessageBoxes();
    Start();
    d = Dialog();
    ASSERT_TRUE(d.Click(IDC_SWITCH));
    EXPECT_EQ(Finish(), 0u);
    EXPECT_EQ(capture_->Count(u"ModemBuildID5 registry key = " + std::u16string(126, u'M') + u"!!!"), 1u);
    auto set = CallsOf(163);
    ASSERT_EQ(set.size(), 1u);
}

// Bytes on the heap with nothing after them.
std::unique_ptr<char[]> Exact(const std::string &bytes) {
    std::unique_ptr<char[]> p(new char[bytes.size()]);
    std::memcpy(p.get(), bytes.data(), bytes.size());
    return p;
}

TEST(PresetdialTexts, SearchesStayWithinTheBytesRead) {
    // carrier.txt of 255 bytes and no zero: a folder that is not there, one
    // whose entry runs to the end, and one found before it.
    std::string txt = "ATT,3,Carrier A;" + std::string(255 - 16 - 9, 'x') + "VZ,5,Carr";
    ASSERT_EQ(txt.size(), 255u);
    auto t = Exact(txt);
    CarrierEntry e;
    EXPECT_EQ(FindCarrier(t.get(), txt.size(), "SPR", &e), CarrierFind::NotFound);
    EXPECT_EQ(FindCarrier(t.get(), txt.size(), "VZ", &e), CarrierFind::Malformed);
    ASSERT_EQ(FindCarrier(t.get(), txt.size(), "ATT", &e), CarrierFind::Found);
    EXPECT_EQ(e.index, 3u);
    EXPECT_EQ(e.name, u"Carrier A");

    // A preference reply of 255 bytes and no zero.
    const struct {
        std::string tail;
        const char16_t *name;
    } replies[] = {{"", u"Unknown"}, {"UQSU", u""}, {"UQSUV", u"Verizon"}};
    for (auto &r : replies) {
        std::string reply = std::string(1, '\x02') + std::string(254 - r.tail.size(), 'y') + r.tail;
        ASSERT_EQ(reply.size(), 255u);
        auto p = Exact(reply);
        EXPECT_EQ(CarrierNameFromPreference(reinterpret_cast<const uint8_t *>(p.get()), reply.size()),
                  std::u16string(r.name))
            << r.tail;
    }
}

// Wanbridge's device id, as "VID_%4.4X&PID_%4.4X" makes it; anything else
// tells nothing. The characters are given with nothing after them.
TEST(PresetdialTexts, DeviceIdsAreReadOnlyInWanbridgesForm) {
    const struct {
        std::u16string text;
        bool ok;
        uint16_t vendor, product;
    } cases[] = {
        {u"VID_7A5C&PID_0A00", true, 0x7A5C, 0x0A00},
        {u"VID_7a5c&PID_0a15", true, 0x7A5C, 0x0A15},
        {std::u16string(u"VID_FFFF&PID_0000\0junk", 22), true, 0xFFFF, 0x0000},
        {u"", false, 0, 0},
        {u"VID_7A5C&PID_0A0", false, 0, 0},      // a digit short
        {u"VID_7A5C&PID_0A000", false, 0, 0},    // one too many
        {u"vid_7A5C&pid_0A00", false, 0, 0},     // not as Wanbridge writes it
        {u"VID_7A5C PID_0A00", false, 0, 0},
        {u"VID_7A5G&PID_0A00", false, 0, 0},
        {u"VID_7A5C&PID_0A0\uFF10", false, 0, 0},  // a full-width digit
    };
    for (const auto &c : cases) {
        std::unique_ptr<char16_t[]> p(new char16_t[c.text.size()]);
        std::copy(c.text.begin(), c.text.end(), p.get());
        uint16_t vendor = 0, product = 0;
        EXPECT_EQ(ParseDeviceId(p.get(), c.text.size(), &vendor, &product), c.ok) << Narrow(c.text);
        EXPECT_EQ(vendor, c.vendor);
        EXPECT_EQ(product, c.product);
    }
}

}  // namespace
}  // namespace presetdial_test

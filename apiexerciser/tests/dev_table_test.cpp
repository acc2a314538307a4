// The device connectivity category's table against a table written out by
// hand: names in order, the ordinals each test calls with its defaults (each
// run from a connected library) and the default parameters.
#include "category_fixture.h"

namespace apxtest {
namespace {

using DevTableTest = CategoryTest<CUlvoApiDev>;

TEST_F(DevTableTest, TableNamesOrdinalsAndDefaults) {
    const std::vector<TableRow> rows = {
        {u"Find and connect to device", {84, 151}, {}},
        {u"DUZAZO2kEnumerateDevices", {82}, {}},
        {u"DUZAZOConnect", {84}, {}},
        {u"DUZAZO2kConnect", {81}, {{u"DeviceID", u"0"}, {u"DeviceKey", u"0"}}},
        {u"DUZAZODisconnect", {85}, {}},
        {u"DUZAZOGetConnectedDeviceID", {86}, {}},
        {u"DUZAZO2kGetConnectedDeviceID", {83}, {}},
        {u"ZeqSetDeviceRemovalCallback", {151}, {{u"Enable", u"1"}}},
        {u"InvokeApiCrash", {159}, {{u"CrashMethod", u"0"}}},
    };
    CheckTableEntries(CUlvoApiDev::s_table, rows);
    for (const TableRow &r : rows) {
        ASSERT_EQ(DUZAZOConnect(), 0u);
        EXPECT_EQ(OrdinalsOf(r.name), r.ordinals) << Narrow(r.name);
    }
    EXPECT_EQ(std::u16string(CUlvoApiDev::kCategoryName), u"Device Connectivity");
}

}  // namespace
}  // namespace apxtest

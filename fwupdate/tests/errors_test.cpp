// Error codes, their texts, the dispatcher's primary error and the final status code.
#include "fw_fixture.h"

using namespace fwtest;

namespace {

// A nonzero primary comes back unchanged, as in {20, 5, 4}, which gives 4; with primary 0 the
// result is worked out from state and secondary together.
TEST(PrimaryError, Table) {
    struct Case {
        // In state 18, secondaries 204, 205 and 208 give 0 while 200 and 207 give 84; in state 1,
        // secondary 3 passes through as 3 but 5 becomes 82.
        DWORD state, secondary, primary, expected;
    } cases[] = {
        {1, 0, 0, 0},     {1, 3, 0, 3},      {1, 5, 0, 82},     {1, 69, 0, 82},   {1, 0, 4, 4},
        {3, 0, 0, 0},     {3, 204, 0, 51},   {3, 201, 0, 51},   {4, 60, 0, 76},   {5, 53, 0, 77},
        {6, 1, 0, 78},    {7, 1, 0, 79},     {8, 1, 0, 80},     {9, 1, 0, 79},    {16, 1, 0, 79},
        {17, 60, 0, 81},  {18, 0, 0, 0},     {18, 204, 0, 0},   {18, 205, 0, 0},  {18, 208, 0, 0},
        {18, 207, 0, 84}, {18, 200, 0, 84},  {2, 7, 0, 0},      {19, 5, 0, 0},    {20, 5, 4, 4},
        {0, 9, 0, 0},     {5, 0, 67, 67},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row,
    // labelled by its state and secondary.
    for (auto &c : cases)
        EXPECT_EQ(GetPrimaryErrorFor(c.state, c.secondary, c.primary), c.expected)
            << "state " << c.state << " secondary " << c.secondary;
}

TEST(ErrorTexts, Lookups) {
    EXPECT_EQ(Narrow(LookupErrorText(0)), "Not applicable");
    EXPECT_EQ(Narrow(LookupErrorText(82)), "Failed in checking modem mode");
    EXPECT_EQ(Narrow(LookupErrorText(66)), "Failed in initiazing comport");
    EXPECT_EQ(Narrow(LookupErrorText(208)), "UlvoApi does not support this API");
    // Codes without a text give a null pointer, whether small like 9 or large like 5000;
    // ErrorTextOrUnknown turns that null into a printable text.
    EXPECT_EQ(LookupErrorText(9), nullptr);
    EXPECT_EQ(LookupErrorText(300), nullptr);
    EXPECT_EQ(LookupErrorText(5000), nullptr);
    EXPECT_EQ(Narrow(ErrorTextOrUnknown(9)), "Unknown error");

    struct Case {
        // The secondary selects how the code is read: 0 is "Successful" under 55 but unknown under
        // 77.
        DWORD secondary, code;
        const char *text;
    } cases[] = {
        {0, 128, "Invalid image type in CWE header"},
        {54, 148, "Secure update failed - other errors"},
        {0, 200, "Unknown device error code"},
        {54, 2, "Data parsing failure"},
        {54, 5, "Unknown device error code"},
        {53, 6, "Block 0 write protected"},
        {55, 1, "Authentication failure"},
        {55, 0, "Successful"},
        {77, 0, "Unknown device error code"},
        {0, 0xFFFFFFFF, "Unknown device error code"},
    };
    for (auto &c : cases) EXPECT_EQ(Narrow(LookupDeviceErrorText(c.secondary, c.code)), c.text) << c.code;
}

TEST(FinalStatusCode, Table) {
    UpdateInfo info;
    InitUpdateInfo(&info);
    struct Case {
        // Result 0 maps to 1, and other results are offset by 5000, so 82 becomes 5082.
        DWORD result, secondary, moduleResult, expected;
    } cases[] = {
        {0, 0, 0, 1},
        {1, 0, 0, 5001},
        {82, 5, 0, 5082},
        {67, 0, 0, 5067},
        // The module's failure code stands for a failed final status check ...
        {84, 207, 0x23, 0x23},
        // ... but never a result left from an earlier attempt or a success code.
        {84, 200, 0x23, 5084},
        {84, 207, 0, 5084},
        {84, 207, 1, 5084},
    };
    for (auto &c : cases) {
        // All rows share one info, so dwResult is overwritten before each call to keep a previous
        // row's value out.
        info.status.dwResult = c.moduleResult;
        EXPECT_EQ(FinalStatusCode(c.result, c.secondary, info), c.expected) << c.result << "/" << c.secondary;
    }
}

}  // namespace

// The SIM toolkit category against the simulated module: its table, the
// buffers the terminal response and the envelope command send, the lengths
// refused outside the buffer, the event registration and its indications,
// and the category run whole with and without the reference library.
#include "category_fixture.h"

namespace apxtest {
namespace {

using CatTest = CategoryTest<CUlvoApiCat>;

// Writes a pattern over the stack the next test's buffers will take.
__attribute__((noinline)) void DirtyStack() {
    volatile BYTE junk[16384];
    for (size_t i = 0; i < sizeof(junk); ++i) junk[i] = 0xAA;
}

std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST_F(CatTest, TableNamesOrdinalsAndDefaults) {
    const std::vector<TableRow> rows = {
        {u"CATSendTerminalResponse", {4}, {{u"UIM Ref ID", u"0"}, {u"Terminal Response Length", u"0"}, {u"Terminal Response", u"0"}}},
        {u"CATSendEnvelopeCommand", {3}, {{u"Envelope Command", u"0"}, {u"Envelope Command Length", u"0"}}},
        {u"SetCATEventCallback", {98}, {{u"Event Mask", u"0"}, {u"Enable", u"1"}}},
    };
    CheckTableEntries(CUlvoApiCat::s_table, rows);
    for (const TableRow &r : rows) {
        module_->ClearCalls();
        Run(r.name);
        std::vector<uint16_t> ordinals;
        for (auto &c : ApiCalls()) ordinals.push_back(c.ordinal);
        EXPECT_EQ(ordinals, r.ordinals) << Narrow(r.name);
    }
    EXPECT_EQ(std::u16string(CUlvoApiCat::kCategoryName), u"CAT");
}

TEST_F(CatTest, TerminalResponseBufferIsFilledWithZeroCharacters) {
    struct Case {
        std::u16string text, length;
        std::string sent;
    } cases[] = {
        {u"0", u"0", ""},                                  // the defaults: nothing of the buffer
        {u"AB", u"5", std::string("AB\0", 3) + "00"},      // text and terminator, then the filling
        {u"ABCDEF", u"3", "ABC"},                          // cut to the length, no terminator
        {u"", u"4", std::string("\0", 1) + "000"},
        {std::u16string(300, u'x'), u"256", std::string(256, 'x')},  // never beyond the buffer
    };
    for (const Case &c : cases) {
        module_->ClearCalls();
        DirtyStack();
        EXPECT_TRUE(Run(u"CATSendTerminalResponse", {{u"UIM Ref ID", u"7"}, {u"Terminal Response", c.text},
                                                     {u"Terminal Response Length", c.length}}));
        auto calls = ApiCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].ordinal, 4u);
        EXPECT_EQ(calls[0].args[0].value, 7u);
        EXPECT_EQ(calls[0].args[1].value, c.sent.size());
        EXPECT_EQ(calls[0].Text(2), c.sent) << Narrow(c.text) << " " << Narrow(c.length);
    }
    EXPECT_EQ(Take().front(), "->FuncCATSendTerminalResponse");
}

// The return line keeps kind result and pads with spaces.
TEST_F(CatTest, GoldenLinesOfTheTwoSends) {
    EXPECT_TRUE(Run(u"CATSendTerminalResponse"));
    EXPECT_TRUE(Run(u"CATSendEnvelopeCommand"));
    module_->AddScript(UlvoScript::Status(4, 7));
    module_->AddScript(UlvoScript::Status(3, 1071));
    EXPECT_FALSE(Run(u"CATSendTerminalResponse"));
    EXPECT_FALSE(Run(u"CATSendEnvelopeCommand"));
    EXPECT_EQ(Take(), (Lines{"->FuncCATSendTerminalResponse", "<-Return:    0", "->FuncCATSendEnvelopeCommand",
                             "<-Return: 0000", "->FuncCATSendTerminalResponse", "<-Return:    7",
                             "->FuncCATSendEnvelopeCommand", "<-Return: 1071"}));
}

// The envelope buffer is cleared: after the text comes zeros, not what the stack held.
TEST_F(CatTest, EnvelopeBufferIsClearedAndTheTypeComesFromTheCommand) {
    DirtyStack();
    EXPECT_TRUE(Run(u"CATSendEnvelopeCommand", {{u"Envelope Command", u"12"}, {u"Envelope Command Length", u"256"}}));
    auto calls = ApiCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0].value, 12u);
    std::vector<uint8_t> want = Bytes("12");
    want.resize(256, 0);
    EXPECT_EQ(calls[0].args[2].bytes, want);
}

// Lengths outside the 256-byte buffers are refused before the library sees them.
TEST_F(CatTest, LengthsOutsideTheBufferAreRefused) {
    struct Case {
        const char16_t *test, *param, *value;
        uint16_t ordinal;
    } cases[] = {
        {u"CATSendTerminalResponse", u"Terminal Response Length", u"257", 4},
        {u"CATSendTerminalResponse", u"Terminal Response Length", u"-1", 4},
        {u"CATSendTerminalResponse", u"Terminal Response Length", u"4294967296", 4},
        {u"CATSendEnvelopeCommand", u"Envelope Command Length", u"300", 3},
        {u"CATSendEnvelopeCommand", u"Envelope Command Length", u"-5", 3},
    };
    for (const Case &c : cases) {
        module_->ClearCalls();
        EXPECT_FALSE(Run(c.test, {{c.param, c.value}})) << Narrow(c.value);
        EXPECT_EQ(module_->CountCalls(c.ordinal), 0u) << Narrow(c.value);
        const std::string call = c.ordinal == 4 ? "->FuncCATSendTerminalResponse" : "->FuncCATSendEnvelopeCommand";
        EXPECT_EQ(Take(), (Lines{call, "**" + Narrow(c.param) + " out of range (0 to 256): " + Narrow(c.value)}));
    }
    // 256 itself is the whole buffer.
    EXPECT_TRUE(Run(u"CATSendEnvelopeCommand", {{u"Envelope Command Length", u"256"}}));
}

TEST_F(CatTest, EventRegistrationFollowsEnableAndItsIndicationsReachTheList) {
    EXPECT_TRUE(Run(u"SetCATEventCallback", {{u"Event Mask", u"FF"}}));
    auto calls = ApiCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[1].value, 255u);
    EXPECT_EQ(module_->State().registrations[kLibApi].count(98), 1u);
    EXPECT_EQ(Take(), (Lines{"->FuncSetCATEventCallback", "<-Result: 0"}));

    module_->Indicate(98, {5, 3}, {"abc"});
    EXPECT_EQ(TakeAtLeast(1), (Lines{"<<Event ID: 5, Event Length: 3"}));

    // Enable 0 clears without reading the mask.
    module_->ClearCalls();
    EXPECT_TRUE(Run(u"SetCATEventCallback", {{u"Enable", u"0"}, {u"Event Mask", u"FF"}}));
    calls = ApiCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].args[0].present);
    EXPECT_EQ(calls[0].args[1].value, 0u);
    EXPECT_EQ(module_->State().registrations[kLibApi].count(98), 0u);
    module_->Indicate(98, {6, 1}, {"x"});
    Sleep(200);
    EXPECT_EQ(Take(), (Lines{"->FuncSetCATEventCallback", "<-Result: 0"}));

    module_->AddScript(UlvoScript::Status(98, 1071));
    EXPECT_FALSE(Run(u"SetCATEventCallback"));
    EXPECT_EQ(Take(), (Lines{"->FuncSetCATEventCallback", "**Result: 1071"}));
}

// The whole category, with and without the reference library: no comparison.
TEST_F(CatTest, WholeCategoryRunsWithAndWithoutTheReference) {
    for (bool reference : {false, true}) {
        if (reference) UseReference();
        EXPECT_EQ(RunWhole(3, 0), (Lines{"->FuncCATSendTerminalResponse", "<-Return:    0", "->FuncCATSendEnvelopeCommand",
                                 "<-Return: 0000", "->FuncSetCATEventCallback", "<-Result: 0"}));
        module_->AddScript(UlvoScript::Status(3, 1070, 1));
        RunWhole(3, 1);
    }
    EXPECT_EQ(module_->CountCalls(4, kLibRef) + module_->CountCalls(3, kLibRef) + module_->CountCalls(98, kLibRef), 0u);
}

}  // namespace
}  // namespace apxtest

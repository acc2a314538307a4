// Parameter lists, function lists, the category bodies, the hex routines and
// the bounded 8-bit text conversions of the tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apilists.h"
#include "apitest.h"
#include "apx_fixture.h"

namespace apxtest {
namespace {

// GetAt returning FALSE past the last pair is what ends the loop. The pairs come out in list
// order, so the comparisons built on this check positions as well as contents.
std::vector<std::string> Pairs(const CParamList &l) {
    std::vector<std::string> out;
    CString n, v;
    for (int i = 0; l.GetAt(i, n, v); ++i) out.push_back(Narrow(n.Str()) + "=" + Narrow(v.Str()));
    return out;
}

TEST(ParamList, SetParamReplacesInPlaceAppendsNewNamesAndRefusesEmptyOnes) {
    CParamList l;
    EXPECT_TRUE(l.SetParam(u"A", u"1"));
    EXPECT_TRUE(l.SetParam(u"B", u"2"));
    EXPECT_TRUE(l.SetParam(u"A", u"3"));
    // The second write to A kept its slot in front of B. A list that removed and appended would
    // give B=2, A=3 here.
    EXPECT_EQ(Pairs(l), (std::vector<std::string>{"A=3", "B=2"}));
    EXPECT_TRUE(l.SetParam(u"a", u"4"));  // names are case-sensitive
    EXPECT_EQ(Pairs(l), (std::vector<std::string>{"A=3", "B=2", "a=4"}));
    EXPECT_FALSE(l.SetParam(u"", u"x"));
    // The refused empty name left no pair behind, so the count is still that of A, B and a.
    EXPECT_EQ(l.GetCount(), 3);
    EXPECT_TRUE(l.GetValue(u"missing").IsEmpty());
    CString n, v;
    // Three pairs occupy indexes 0 to 2, so 3 is the first index past the end. Pairs depends on
    // this FALSE to stop.
    EXPECT_FALSE(l.GetAt(3, n, v));
    EXPECT_FALSE(l.GetAt(-1, n, v));
}

TEST(ParamList, CopyFromMergesKeepingOtherPairs) {
    CParamList a, b;
    a.SetParam(u"X", u"1");
    a.SetParam(u"Y", u"2");
    b.SetParam(u"Y", u"20");
    b.SetParam(u"Z", u"30");
    // Y is in both lists and takes the value 20 at its old position, Z is new and goes to the end,
    // and X, which b lacks, stays as it was.
    a.CopyFrom(b);
    EXPECT_EQ(Pairs(a), (std::vector<std::string>{"X=1", "Y=20", "Z=30"}));
}

TEST(FuncList, FirstElementOfANameWinsAndParametersAreOwnCopies) {
    CParamList p1, p2;
    p1.SetParam(u"Enable", u"1");
    p2.SetParam(u"Enable", u"0");
    CFuncList l;
    // F goes in twice with different values, so the lookup below shows which element answers for a
    // repeated name.
    l.AddFunction(u"Cat", u"F", &p1);
    l.AddFunction(u"Cat", u"F", &p2);
    l.AddFunction(u"Cat", u"G", nullptr);
    p1.SetParam(u"Enable", u"9");  // the list keeps its copy
    CParamList got;
    EXPECT_TRUE(l.GetParams(u"F", got));
    EXPECT_EQ(Pairs(got), (std::vector<std::string>{"Enable=1"}));
    // Function names are matched with case, as parameter names are.
    EXPECT_FALSE(l.GetParams(u"f", got));
    EXPECT_TRUE(l.Contains(u"G"));
    // A function added with a null parameter list is still found. Its parameters read as an empty
    // list, so TRUE here means that the name exists, not that it has parameters.
    CParamList g;
    EXPECT_TRUE(l.GetParams(u"G", g));
    EXPECT_EQ(g.GetCount(), 0);
    CParamList edit;
    edit.SetParam(u"Enable", u"7");
    // SetParams changes an element that is already there and returns FALSE for an unknown name
    // instead of adding it.
    EXPECT_TRUE(l.SetParams(u"F", edit));
    EXPECT_FALSE(l.SetParams(u"H", edit));
    CFuncList copy;
    // The copy is taken after the edit, so the value 7 below must have travelled with it.
    copy.CopyFrom(l);
    CParamList after;
    copy.GetParams(u"F", after);
    EXPECT_EQ(Pairs(after), (std::vector<std::string>{"Enable=7"}));
    CString cat;
    // The copy holds three elements, so index 5 is out of range. Both the returned name and the
    // category read as empty, and no error is raised.
    EXPECT_TRUE(copy.GetAt(5, &cat).IsEmpty());
    EXPECT_TRUE(cat.IsEmpty());
    EXPECT_EQ(Narrow(copy.GetAt(2, &cat).Str()), "G");
    EXPECT_EQ(Narrow(cat.Str()), "Cat");
}

TEST(Hex, BytesToTextAndPairToByteFollowTheirArithmetic) {
    const BYTE bytes[] = {0x01, 0xAB};
    WCHAR text[8] = {u'x', u'x', u'x', u'x', u'x', 0};
    // Two bytes fill exactly four characters. The fifth x must survive, and the 0 placed behind it
    // beforehand is what ends the string for the comparison.
    HexBytesToText(bytes, 2, text);
    EXPECT_EQ(std::u16string(text), u"01ABx");  // no terminator written
    // The last two rows are not hex digits and pin the plain arithmetic: letter minus 'a' plus 10,
    // high part shifted by four, both ORed and cut to a byte. For z that is 35, or 0x23, so 0x230
    // | 0x23 = 0x233 leaves 0x33.
    struct Case {
        char high, low;
        BYTE want;
    } cases[] = {{'a', 'F', 0xAF}, {'0', '9', 0x09}, {'F', 'f', 0xFF}, {'g', '0', 0x00}, {'z', 'z', 0x33}};
    for (const Case &c : cases) EXPECT_EQ(HexPairToByte(c.high, c.low), c.want) << c.high << c.low;
}

// 8-bit parameters always end within their buffer (cut when longer).
TEST(Conversions, ParamToAnsiAlwaysTerminatesWithinTheBuffer) {
    // The size counts the terminator: 15 characters fit in 16 bytes, while 16 are cut to 15 and
    // return FALSE. With size 1 there is room for the terminator alone.
    struct Case {
        std::u16string value;
        size_t size;
        std::string want;
        BOOL whole;
    } cases[] = {
        {u"", 16, "", TRUE},
        {u"0", 16, "0", TRUE},
        {u"123456789012345", 16, "123456789012345", TRUE},
        {u"1234567890123456", 16, "123456789012345", FALSE},
        {std::u16string(300, u'x'), 256, std::string(255, 'x'), FALSE},
        {u"caf\u00e9", 8, "caf\xe9", TRUE},
        {u"abc", 1, "", FALSE},
    };
    for (const Case &c : cases) {
        // Eight extra '#' bytes follow the stated size, so a write past the end lands in owned
        // memory and shows up as a changed byte.
        std::vector<char> buf(c.size + 8, '#');
        EXPECT_EQ(apx::ParamToAnsi(CString(c.value), buf.data(), c.size), c.whole) << Narrow(c.value);
        EXPECT_EQ(std::string(buf.data()), c.want);
        EXPECT_EQ(buf[c.size], '#') << "nothing written past the buffer";
        // The buffer began as all '#', so a zero in its last byte even for a short text shows that
        // the conversion writes there too, not just behind the text.
        EXPECT_EQ(buf[c.size - 1], 0);
    }
}

// Outputs are read within their fields, terminated or not.
TEST(Conversions, WidenFieldStopsAtTheTerminatorOrTheFieldEnd) {
    char field[16];
    std::memset(field, 'K', sizeof field);  // no terminator at all
    EXPECT_EQ(Narrow(apx::WidenField(field, sizeof field).Str()), std::string(16, 'K'));
    EXPECT_EQ(apx::FieldLength(field, sizeof field), 16u);
    // The K bytes behind index 3 remain, so the length must come from the terminator and not from
    // the field size.
    field[3] = 0;
    EXPECT_EQ(Narrow(apx::WidenField(field, sizeof field).Str()), "KKK");
    char other[16];
    std::memset(other, 'K', sizeof other);
    other[3] = 0;
    // Index 9 lies behind the terminator at 3, so this difference must not count. Index 2, changed
    // below, lies before it and must.
    other[9] = 'z';
    EXPECT_TRUE(apx::FieldTextEqual(field, other, 16));
    other[2] = 'q';
    EXPECT_FALSE(apx::FieldTextEqual(field, other, 16));
}

// Leading blanks are skipped and reading stops at the first character that is no digit, so "
// -42xyz" gives -42. Text without a number and an absent parameter both give 0, and hex digits may
// mix cases.
TEST(Conversions, NumbersReadAsTheRunTimeReadsThem) {
    CParamList p;
    p.SetParam(u"D", u"  -42xyz");
    p.SetParam(u"N", u"no number");
    p.SetParam(u"H", u"1aF");
    EXPECT_EQ(apx::ParamDecimal(&p, u"D"), -42);
    EXPECT_EQ(apx::ParamDecimal(&p, u"N"), 0);
    EXPECT_EQ(apx::ParamDecimal(&p, u"missing"), 0);
    EXPECT_EQ(apx::ParamHex(&p, u"H"), 0x1AFu);
}

// ---- the category bodies on a table of their own ----

std::vector<std::string> g_ran;
// Notes which body ran and the V it was given. The list is dereferenced without a check, so a body
// must receive a real list even when its run element was added with null.
BOOL Record(CParamList *p, const char *name, BOOL result) {
    g_ran.push_back(std::string(name) + ":" + Narrow(p->GetValue(u"V").Str()));
    return result;
}
BOOL TestA(CParamList *p) { return Record(p, "A", TRUE); }
BOOL TestB(CParamList *p) { return Record(p, "B", FALSE); }
BOOL TestC(CParamList *p) { return Record(p, "C", TRUE); }
// The table keeps only the address of this list, so a test can fill it later and the new value is
// seen when the functions are listed.
CParamList g_defaultsB;

class TableCategory : public CApiCategory {
public:
    BOOL GetAvailFuncList(CFuncList &list) override { return ListTable(kTable, list, u"Table"); }
    int Execute(CFuncList &runList, int *total) override { return RunTable(kTable, runList, total); }
    static const ApiFuncEntry kTable[];
};
// The EndOfList row closes the table. It is not a function itself, which is why three entries are
// expected in the available list.
const ApiFuncEntry TableCategory::kTable[] = {
    {u"A", TestA, nullptr}, {u"B", TestB, &g_defaultsB}, {u"C", TestC, nullptr}, {u"EndOfList", nullptr, nullptr}};

TEST(Category, RunsSelectedEntriesInTableOrderOnceWithTheFirstElementsParameters) {
    g_defaultsB.SetParam(u"V", u"default");
    TableCategory cat;
    CFuncList avail;
    cat.GetAvailFuncList(avail);
    ASSERT_EQ(avail.GetCount(), 3);
    CParamList b;
    avail.GetParams(u"B", b);
    EXPECT_EQ(Narrow(b.GetValue(u"V").Str()), "default");

    CParamList v1, v2;
    v1.SetParam(u"V", u"first");
    v2.SetParam(u"V", u"second");
    CFuncList run;
    run.AddFunction(u"", u"C", nullptr);
    run.AddFunction(u"", u"B", &v1);
    run.AddFunction(u"", u"Z", nullptr);  // in no table: runs nothing
    run.AddFunction(u"", u"B", &v2);
    // The record is a global, so it is emptied before the run whose order is checked.
    g_ran.clear();
    // Starting from -1 shows that Execute really sets the total.
    int total = -1;
    EXPECT_EQ(cat.Execute(run, &total), 1);
    EXPECT_EQ(total, 2);
    // The run list was C, B, Z, B, yet B comes first because the table order decides. B runs once
    // with v1, the earlier of its two elements, and C shows an empty V because it had no
    // parameters. Z is not counted in the total.
    EXPECT_EQ(g_ran, (std::vector<std::string>{"B:first", "C:"}));
    CFuncList empty;
    // The total still holds 2 from the run before, so the 0 below shows that an empty run list
    // resets it.
    EXPECT_EQ(cat.Execute(empty, &total), 0);
    EXPECT_EQ(total, 0);
}

}  // namespace
}  // namespace apxtest

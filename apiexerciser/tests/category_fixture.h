// A fixture for the tests of one category: the module, both libraries, a
// status list, the category (its defaults set) and a connected API library;
// a test of the table runs by name with its defaults or given parameters.
// CheckTable holds a category's table against a table written out by hand:
// names in order, the ordinals each test calls and the default parameters.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apx_fixture.h"
#include "categories.h"
#include "ulvoapi_mgmt.h"

namespace apxtest {

using Lines = std::vector<std::string>;

// One test's reference decision (CategoryTest::CheckCompare).
struct CompareRow {
    const char16_t *test;
    uint16_t ordinal;
    std::vector<std::pair<std::u16string, std::u16string>> params;  // changes to the defaults
    Lines ownOk;      // the lines of this library's part, status 0 (call line first)
    Lines ownFailed;  // the same, status 1071
    // Outputs of a reference answer with the same status that differ (nullptr: status only).
    std::function<void(UlvoScript &)> differentOutputs;
    // Verdicts per reference case: 'P' pass, 'F' fail, '-' not tried.
    const char *verdictOk;
    const char *verdictFailed;
    std::string refStatus5 = "0005";  // the reference status 5 as the line prints it
    Lines beforeRef = {};
    Lines afterRef = {};
    uint16_t refOrdinal = 0;  // the reference function called (0: the same)
    std::function<void(kit::sim::ulvo::UlvoModule &)> prepare = nullptr;
};

// One row of a table written out by hand.
struct TableRow {
    const char16_t *name;
    std::vector<uint16_t> ordinals;  // the API ordinals the test calls with its defaults, in order
    std::vector<std::pair<std::u16string, std::u16string>> defaults;  // display order
};

inline void CheckTableEntries(const ApiFuncEntry *table, const std::vector<TableRow> &rows);

// The file that the default "ImagePath" of the firmware tests names.
inline void CreateDefaultImageFile() {
    CreateDirectoryW(u"\\Storage Card", nullptr);
    CreateDirectoryW(u"\\Storage Card\\Images", nullptr);
    CreateDirectoryW(u"\\Storage Card\\Images\\Tavrel", nullptr);
    HANDLE f = CreateFileW(u"\\Storage Card\\Images\\Tavrel\\2", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
}

template <class Category>
class CategoryTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        BindApi();
        capture_ = std::make_unique<StatusCapture>();
        category_ = std::make_unique<Category>(nullptr);  // sets the parameter defaults
        ASSERT_EQ(DUZAZOConnect(), 0u);
        module_->ClearCalls();
    }
    void TearDown() override {
        DUZAZODisconnect();
        if (ref_)
            if (auto d = ReferenceFunction<PFN_DUZAZODisconnect>("DUZAZODisconnect")) d();
        category_.reset();
        capture_.reset();
        ModuleTest::TearDown();
    }
    // The reference library loaded (by file name) and connected.
    void UseReference(const char16_t *name = u"UlvoConnectionMgmt.dll") {
        LoadReference(name);
        if (auto c = ReferenceFunction<PFN_DUZAZOConnect>("DUZAZOConnect")) {
            ASSERT_EQ(c(), 0u);
        }
        module_->ClearCalls();
    }
    const ApiFuncEntry *Entry(const char16_t *name) {
        for (const ApiFuncEntry *e = Category::s_table; e->test; ++e)
            if (std::u16string(e->name) == name) return e;
        ADD_FAILURE() << Narrow(name) << " not in the table";
        return nullptr;
    }
    // Runs one test with its default parameters, changed by `changes` (name, value).
    BOOL Run(const char16_t *name, std::vector<std::pair<std::u16string, std::u16string>> changes = {}) {
        const ApiFuncEntry *e = Entry(name);
        if (!e) return FALSE;
        CParamList p;
        if (e->defaults) p.CopyFrom(*e->defaults);
        for (auto &c : changes) p.SetParam(CString(c.first), CString(c.second));
        return e->test(&p);
    }
    // Runs one test with exactly these parameters.
    BOOL RunWith(const char16_t *name, const CParamList &params) {
        const ApiFuncEntry *e = Entry(name);
        if (!e) return FALSE;
        CParamList p;
        p.CopyFrom(params);
        return e->test(&p);
    }
    Lines Take() { return capture_->Take(); }
    // The calls this library made since the last ClearCalls.
    std::vector<kit::sim::ulvo::CallIn> ApiCalls() {
        std::vector<kit::sim::ulvo::CallIn> out;
        for (auto &c : module_->Calls())
            if (c.library == kLibApi) out.push_back(c);
        return out;
    }
    // Waits (virtual time) until the status list holds `count` more lines.
    Lines TakeAtLeast(size_t count) {
        Lines all;
        for (int i = 0; i < 200 && all.size() < count; ++i) {
            Lines more = Take();
            all.insert(all.end(), more.begin(), more.end());
            if (all.size() < count) Sleep(20);
        }
        return all;
    }

    // The whole category run as the engine runs it (every function of its
    // list): the number of tests and of errors checked; the lines it added.
    Lines RunWhole(int tests, int errors) {
        CFuncList all;
        EXPECT_TRUE(category_->GetAvailFuncList(all));
        EXPECT_EQ(all.GetCount(), tests);
        int total = 0;
        EXPECT_EQ(category_->Execute(all, &total), errors);
        EXPECT_EQ(total, tests);
        return Take();
    }

    // The ordinals this library's calls of one run of the test had.
    std::vector<uint16_t> OrdinalsOf(const char16_t *name) {
        module_->ClearCalls();
        Run(name);
        std::vector<uint16_t> ordinals;
        for (auto &c : ApiCalls()) ordinals.push_back(c.ordinal);
        return ordinals;
    }
    // The table against rows written out by hand, and the ordinals each test calls.
    void CheckTable(const std::vector<TableRow> &rows) {
        CheckTableEntries(Category::s_table, rows);
        for (const TableRow &r : rows) EXPECT_EQ(OrdinalsOf(r.name), r.ordinals) << Narrow(r.name);
        Take();
    }

    // The reference decision of one test: this library's status 0 and 1071
    // under each reference case (absent, name missing, same status and equal
    // outputs, same status and different outputs, different status).
    void CheckCompare(const CompareRow &row) {
        HMODULE partial = LoadLibraryW(u"UlvoConnectionMgmt_NoMgmt.dll");
        ASSERT_NE(partial, nullptr);
        ASSERT_TRUE(link_->UseFor(partial));
        if (!ref_) UseReference();
        const uint16_t refOrdinal = row.refOrdinal ? row.refOrdinal : row.ordinal;
        for (ULONG own : {0ul, 1071ul}) {
            for (int ref = 0; ref < 5; ++ref) {
                const char verdict = (own == 0 ? row.verdictOk : row.verdictFailed)[ref];
                if (verdict == '-') continue;
                SetReferenceLibrary(ref == 0 ? nullptr : ref == 1 ? partial : ref_);
                module_->ClearScripts();
                if (row.prepare) row.prepare(*module_);
                if (own != 0) module_->AddScript(UlvoScript::Status(row.ordinal, own).Only(kLibApi));
                if (ref == 2 && own != 0) module_->AddScript(UlvoScript::Status(refOrdinal, own).Only(kLibRef));
                if (ref == 3) {
                    UlvoScript s = UlvoScript::Status(refOrdinal, own).Only(kLibRef);
                    if (row.differentOutputs) row.differentOutputs(s);
                    module_->AddScript(s);
                }
                if (ref == 4) module_->AddScript(UlvoScript::Status(refOrdinal, 5).Only(kLibRef));
                Take();
                module_->ClearCalls();
                const BOOL result = Run(row.test, row.params);
                Lines want = own == 0 ? row.ownOk : row.ownFailed;
                if (ref >= 2) {
                    want.insert(want.end(), row.beforeRef.begin(), row.beforeRef.end());
                    if (ref == 2) want.push_back("Response matches reference DLL");
                    if (ref == 3) want.push_back("**Response differs from reference DLL");
                    if (ref == 4) want.push_back("**Reference returned a different status code: " + row.refStatus5);
                    want.insert(want.end(), row.afterRef.begin(), row.afterRef.end());
                }
                const char *names[] = {"absent", "name missing", "same/equal", "same/different", "different status"};
                EXPECT_EQ(Take(), want) << Narrow(row.test) << " own " << own << ", reference " << names[ref];
                EXPECT_EQ(result, verdict == 'P') << Narrow(row.test) << " own " << own << ", reference " << names[ref];
                EXPECT_EQ(module_->CountCalls(refOrdinal, kLibRef), ref >= 2 ? 1u : 0u) << Narrow(row.test);
            }
        }
        module_->ClearScripts();
        SetReferenceLibrary(ref_);
        FreeLibrary(partial);
    }

    std::unique_ptr<StatusCapture> capture_;
    std::unique_ptr<Category> category_;
};

// The table's names, the entries' defaults and "EndOfList" against `rows`.
inline void CheckTableEntries(const ApiFuncEntry *table, const std::vector<TableRow> &rows) {
    size_t i = 0;
    for (; table[i].test; ++i) {
        ASSERT_LT(i, rows.size()) << "more entries than expected: " << Narrow(table[i].name);
        EXPECT_EQ(std::u16string(table[i].name), std::u16string(rows[i].name)) << "entry " << i;
        std::vector<std::pair<std::u16string, std::u16string>> have;
        if (table[i].defaults)
            for (int k = 0; k < table[i].defaults->GetCount(); ++k) {
                CString n, v;
                table[i].defaults->GetAt(k, n, v);
                have.emplace_back(n.GetString(), v.GetString());
            }
        EXPECT_EQ(have, rows[i].defaults) << Narrow(rows[i].name);
        if (rows[i].defaults.empty()) {
            EXPECT_EQ(table[i].defaults, nullptr) << Narrow(rows[i].name);
        }
    }
    EXPECT_EQ(i, rows.size());
    EXPECT_EQ(std::u16string(table[i].name), u"EndOfList");
    EXPECT_EQ(table[i].defaults, nullptr);
}

}  // namespace apxtest

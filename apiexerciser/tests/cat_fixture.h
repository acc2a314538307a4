// A category of tests against the simulated module: its table run entry by
// entry with its default parameters (or given ones), the status lines taken
// as "<prefix><text>", and the checks of a table against a hand-written one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apx_fixture.h"
#include "categories.h"

namespace apxtest {
// Kept apart from the management categories' fixture of the same names.
inline namespace netcat {

using Lines = std::vector<std::string>;

// One row of a hand-written table: entry name and its parameters in display
// order ("name=value"); `sharesWith` names an earlier entry whose list object
// the entry shares (empty: a list of its own, or none when `params` is empty
// and `hasList` is false).
struct TableRow {
    const char16_t *name;
    bool hasList;
    std::vector<std::string> params;
    const char16_t *sharesWith = nullptr;
};

void CheckTable(const ApiFuncEntry *table, const std::vector<TableRow> &want);
// The same where further pairs of entries (both sharing a first entry's list) share one list too.
void CheckTableShared(const ApiFuncEntry *table, const std::vector<TableRow> &want,
                      const std::vector<std::pair<const char16_t *, const char16_t *>> &alsoShared);

// Whether `got` is `a` and `b` interleaved, each in its own order (the lines of
// a test and those of the handlers that the library calls on its own thread).
bool IsInterleaving(const Lines &got, const Lines &a, const Lines &b);

template <class Category>
class CategoryTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        BindApi();
        capture_ = std::make_unique<StatusCapture>();
        category_ = std::make_unique<Category>(nullptr);  // sets the parameter defaults
    }
    void TearDown() override {
        DUZAZODisconnect();
        if (ref_) {
            if (auto d = ReferenceFunction<PFN_DUZAZODisconnect>("DUZAZODisconnect")) d();
        }
        category_.reset();
        capture_.reset();
        ModuleTest::TearDown();
    }
    void ConnectBoth() {
        ASSERT_EQ(DUZAZOConnect(), 0u);
        if (ref_) {
            if (auto c = ReferenceFunction<PFN_DUZAZOConnect>("DUZAZOConnect")) {
                ASSERT_EQ(c(), 0u);
            }
        }
        capture_->Take();
    }
    const ApiFuncEntry *Entry(const char16_t *name) {
        for (const ApiFuncEntry *e = Category::s_table; e->test; ++e)
            if (std::u16string(e->name) == name) return e;
        ADD_FAILURE() << Narrow(name) << " not in the table";
        return nullptr;
    }
    // The entry's default parameters with `changes` ("name", "value") applied.
    CParamList Defaults(const char16_t *name, std::initializer_list<std::pair<const char16_t *, const char16_t *>> changes = {}) {
        CParamList p;
        if (const ApiFuncEntry *e = Entry(name))
            if (e->defaults) p.CopyFrom(*e->defaults);
        for (const auto &c : changes) p.SetParam(c.first, c.second);
        return p;
    }
    BOOL Run(const char16_t *name, const CParamList *params = nullptr) {
        const ApiFuncEntry *e = Entry(name);
        if (!e) return FALSE;
        CParamList p;
        if (params)
            p.CopyFrom(*params);
        else if (e->defaults)
            p.CopyFrom(*e->defaults);
        return e->test(&p);
    }
    BOOL Run(const char16_t *name, std::initializer_list<std::pair<const char16_t *, const char16_t *>> changes) {
        CParamList p = Defaults(name, changes);
        return Run(name, &p);
    }
    Lines Take() { return capture_->Take(); }
    // Takes lines until `count` have come (the library's handler thread adds
    // them), waiting in virtual time; what came within 10 s.
    Lines TakeAtLeast(size_t count) {
        Lines all = Take();
        const DWORD start = GetTickCount();
        while (all.size() < count && GetTickCount() - start < 10000) {
            Sleep(20);
            for (auto &l : Take()) all.push_back(l);
        }
        return all;
    }
    const kit::sim::ulvo::CallIn &LastCall(uint16_t ordinal, uint8_t library = kLibApi) {
        calls_ = module_->Calls();
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
            if (it->ordinal == ordinal && it->library == library) return *it;
        static kit::sim::ulvo::CallIn none;
        ADD_FAILURE() << "no call of " << ordinal;
        return none;
    }

    std::unique_ptr<StatusCapture> capture_;
    std::unique_ptr<Category> category_;
    std::vector<kit::sim::ulvo::CallIn> calls_;
};

}  // namespace netcat
}  // namespace apxtest

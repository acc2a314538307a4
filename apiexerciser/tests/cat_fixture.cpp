/*
 * Compares a category's table of tests with the rows a test expects, and decides whether a list of
 * lines is two sequences merged. The table check reports through gtest expectations and gives up
 * early only when the number of entries differs. The merge check just returns its verdict, so the
 * caller has to assert it.
 */
#include "cat_fixture.h"

namespace apxtest {
inline namespace netcat {

void CheckTable(const ApiFuncEntry *table, const std::vector<TableRow> &want) { CheckTableShared(table, want, {}); }

void CheckTableShared(const ApiFuncEntry *table, const std::vector<TableRow> &want,
                      const std::vector<std::pair<const char16_t *, const char16_t *>> &alsoShared) {
    size_t n = 0;
    while (table[n].test) ++n;
    EXPECT_EQ(std::u16string(table[n].name), u"EndOfList");
    EXPECT_EQ(table[n].defaults, nullptr);
    // Has to be fatal, as the loop below reads want[i] for every i below n.
    ASSERT_EQ(n, want.size());
    for (size_t i = 0; i < n; ++i) {
        const TableRow &w = want[i];
        const ApiFuncEntry &e = table[i];
        SCOPED_TRACE(Narrow(w.name));
        EXPECT_EQ(std::u16string(e.name), w.name) << "entry " << i + 1;
        EXPECT_EQ(e.defaults != nullptr, w.hasList);
        if (!e.defaults) continue;
        std::vector<std::string> got;
        for (int k = 0; k < e.defaults->GetCount(); ++k) {
            CString name, value;
            e.defaults->GetAt(k, name, value);
            got.push_back(Narrow(name.Str()) + "=" + Narrow(value.Str()));
        }
        EXPECT_EQ(got, w.params);
        // Each pair of entries is compared once, by list address, the earlier entry first. With A,
        // B and C on one list, B and C can both name A in sharesWith, but B and C are then
        // expected to share only if alsoShared holds {B, C}.
        for (size_t j = 0; j < i; ++j) {
            const bool shared = table[j].defaults == e.defaults;
            bool want_shared = w.sharesWith && std::u16string(table[j].name) == w.sharesWith;
            for (const auto &pair : alsoShared)
                if (std::u16string(table[j].name) == pair.first && std::u16string(e.name) == pair.second) want_shared = true;
            EXPECT_EQ(shared, want_shared) << "list shared with " << Narrow(table[j].name);
        }
    }
}

}  // namespace netcat
}  // namespace apxtest

namespace apxtest {
inline namespace netcat {

// Follows both sources at every step instead of settling for the first match. With a = x y, b = x
// z and got = x z x y, taking the first x from a fails at z; the table also keeps the x of b and
// reaches the end through can[0][1], can[0][2], can[1][2] and can[2][2].
bool IsInterleaving(const Lines &got, const Lines &a, const Lines &b) {
    if (got.size() != a.size() + b.size()) return false;
    // can[i][j]: the first i of a and the first j of b make the first i + j of got.
    std::vector<std::vector<char>> can(a.size() + 1, std::vector<char>(b.size() + 1, 0));
    can[0][0] = 1;
    // A cell is set only from one with a smaller i or j, so in this order each is final before it
    // is read.
    for (size_t i = 0; i <= a.size(); ++i)
        for (size_t j = 0; j <= b.size(); ++j) {
            if (!can[i][j]) continue;
            const std::string &next = got[i + j < got.size() ? i + j : 0];
            if (i + j == got.size()) continue;
            if (i < a.size() && a[i] == next) can[i + 1][j] = 1;
            if (j < b.size() && b[j] == next) can[i][j + 1] = 1;
        }
    return can[a.size()][b.size()] != 0;
}

}  // namespace netcat
}  // namespace apxtest

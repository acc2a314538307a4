// The function tree's controller on a tree of the test thread: branches from
// runs of category names, skipped empty names, the selection in tree order,
// and the children's check marks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apx_fixture.h"
#include "funcavail.h"

namespace apxtest {
namespace {

// Gives each test a real tree control with check boxes, the single child of a dialog that has no
// parent and no procedure. The tests build its items through CFuncAvailCtrl and read them back
// through tree_, so what is checked is the control's own content.
class TreeTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ce::ui::DialogTemplate t;
        t.style = WS_POPUP | WS_CAPTION;
        t.cx = 100;
        t.cy = 100;
        t.caption = u"Tree";
        t.items = {{WC_TREEVIEWW, u"", 1012, 0, 0, 100, 100, TVS_CHECKBOXES | WS_VISIBLE}};
        dialog_ = ce::ui::CreateDialogFromTemplate(nullptr, t, nullptr, nullptr, 0);
        tree_.SubclassWindow(GetDlgItem(dialog_, 1012));
    }
    void TearDown() override {
        // The wrapper lets go of the control while the window still exists; DestroyWindow then
        // takes the dialog and its child down together.
        tree_.UnsubclassWindow();
        DestroyWindow(dialog_);
        DeviceTest::TearDown();
    }
    // The tree as "Category: f1 f2" lines.
    std::vector<std::string> Shape() {
        // Only two levels are walked, roots and their direct children. An empty tree gives an
        // empty vector, which is what the case without functions expects.
        std::vector<std::string> out;
        for (HTREEITEM r = tree_.GetRootItem(); r; r = tree_.GetNextSiblingItem(r)) {
            std::string line = Narrow(tree_.GetItemText(r).Str()) + ":";
            for (HTREEITEM c = tree_.GetChildItem(r); c; c = tree_.GetNextSiblingItem(c))
                line += " " + Narrow(tree_.GetItemText(c).Str());
            out.push_back(line);
        }
        return out;
    }
    HWND dialog_ = nullptr;
    CTreeCtrl tree_;
};

TEST_F(TreeTest, BranchesFollowRunsOfCategoryNames) {
    // Only neighbours share a branch: A, B, A gives three roots, the last A not joining the first.
    // In the third case A's one function has an empty name, so A gets no branch at all.
    struct Case {
        std::vector<std::pair<const char16_t *, const char16_t *>> functions;
        std::vector<std::string> shape;
    } cases[] = {
        {{{u"A", u"a1"}, {u"A", u"a2"}, {u"B", u"b1"}}, {"A: a1 a2", "B: b1"}},
        {{{u"A", u"a1"}, {u"B", u"b1"}, {u"A", u"a2"}}, {"A: a1", "B: b1", "A: a2"}},
        {{{u"A", u""}, {u"B", u"b1"}}, {"B: b1"}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        // All cases share one control, so the items of the case before must go first.
        tree_.DeleteAllItems();
        CFuncList list;
        for (auto &f : c.functions) list.AddFunction(f.first, f.second, nullptr);
        CFuncAvailCtrl ctrl;
        // Either pointer being null is refused. The valid call follows on the same controller, and
        // Shape() then also shows that the refused calls left no items behind.
        EXPECT_FALSE(ctrl.Initialize(nullptr, &list));
        EXPECT_FALSE(ctrl.Initialize(&tree_, nullptr));
        ASSERT_TRUE(ctrl.Initialize(&tree_, &list));
        EXPECT_EQ(Shape(), c.shape);
    }
}

TEST_F(TreeTest, SelectionListsTickedLeavesInTreeOrderWithoutCategories) {
    CFuncList list;
    for (const char16_t *f : {u"a1", u"a2", u"a3"}) list.AddFunction(u"A", f, nullptr);
    list.AddFunction(u"B", u"b1", nullptr);
    CFuncAvailCtrl ctrl;
    ASSERT_TRUE(ctrl.Initialize(&tree_, &list));
    HTREEITEM a = tree_.GetRootItem();
    HTREEITEM b = tree_.GetNextSiblingItem(a);
    // Ticked in another order than the tree's; the categories' own marks do not count.
    tree_.SetCheck(tree_.GetChildItem(b), TRUE);
    tree_.SetCheck(tree_.GetNextSiblingItem(tree_.GetChildItem(a)), TRUE);
    tree_.SetCheck(a, TRUE);
    CFuncList selection;
    // An entry from before the call must vanish: the count is 2 afterwards, not 3, so the list is
    // replaced and not appended to.
    selection.AddFunction(u"old", u"old", nullptr);
    ASSERT_TRUE(ctrl.GetSelectedFunctions(selection));
    ASSERT_EQ(selection.GetCount(), 2);
    CString cat;
    // a2 comes first although b1 was ticked before it. The category comes back empty even though
    // both functions were added under one.
    EXPECT_EQ(Narrow(selection.GetAt(0, &cat).Str()), "a2");
    EXPECT_TRUE(cat.IsEmpty());
    EXPECT_EQ(Narrow(selection.GetAt(1).Str()), "b1");
    // A ticked category whose leaves are all clear yields nothing.
    ASSERT_TRUE(ctrl.SetChildrenCheck(a, FALSE));
    // SetChildrenCheck(a) reaches only a's leaves, so b1 has to be cleared on its own for the
    // count to drop to 0.
    tree_.SetCheck(tree_.GetChildItem(b), FALSE);
    ASSERT_TRUE(ctrl.GetSelectedFunctions(selection));
    EXPECT_EQ(selection.GetCount(), 0);
    ASSERT_TRUE(ctrl.SetChildrenCheck(a, TRUE));
    ASSERT_TRUE(ctrl.GetSelectedFunctions(selection));
    EXPECT_EQ(selection.GetCount(), 3);
}

}  // namespace
}  // namespace apxtest

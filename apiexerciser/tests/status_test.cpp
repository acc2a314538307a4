// The status list: prefixes and log levels by kind, golden lines of the
// status formats the tests use, the 10000-row window, and the singleton that
// library threads reach while the dialog destroys it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apitest.h"
#include "apx_fixture.h"

namespace apxtest {
namespace {

using Lines = std::vector<std::string>;

class StatusTest : public ce::testing::DeviceTest {};

TEST_F(StatusTest, KindsGiveTheirPrefixesAndUnknownKindsNone) {
    StatusCapture cap;
    const int kinds[] = {0, 1, 2, 3, 4, 7, -1};
    for (int k : kinds) CStatusCtrl::Add(u"x", k);
    EXPECT_EQ(cap.Take(), (Lines{"x", "**x", "<-x", "->x", "<<x", "x", "x"}));
}

// The status formats the categories print, as the list shows them.
TEST_F(StatusTest, GoldenLinesOfTheStatusFormats) {
    StatusCapture cap;
    apx::ReturnLine(0);
    apx::ReturnLine(1071);
    apx::ReturnLine(3, u"Result: %04d");
    apx::LineF(kStatusResult, u"Return: %4d", 7);
    apx::LineF(kStatusResult, u"Return: %4d", 12345);
    apx::LineF(kStatusResult, u"Result: %d", 0);
    apx::LineF(kStatusError, u"Result: %d", 1070);
    apx::LineF(kStatusResult, u"Return: %04d ", 5);  // a trailing blank is part of some texts
    apx::LineF(kStatusResult, u"Bytes sent: %I64u", static_cast<unsigned long long>(0x123456789ull));
    apx::LineF(kStatusResult, u"Bytes received: %I64d", -5000000000ll);
    apx::LineF(kStatusIndication, u"Device Removal 0x%04x", 1u);
    apx::LineF(kStatusResult, u"Number of devices: %i", 0);
    EXPECT_EQ(cap.Take(), (Lines{"<-Return: 0000", "**Return: 1071", "**Result: 0003", "<-Return:    7",
                                 "<-Return: 12345", "<-Result: 0", "**Result: 1070", "<-Return: 0005 ",
                                 "<-Bytes sent: 4886718345", "<-Bytes received: -5000000000",
                                 "<<Device Removal 0x0001", "<-Number of devices: 0"}));
}

TEST_F(StatusTest, TheListKeepsTheLatest10000Rows) {
    const int kRows = 10001;
    StatusCapture cap;
    for (int i = 0; i < kRows; ++i) apx::LineF(kStatusInfo, u"line %d", i);
    Lines rows = cap.Take();
    ASSERT_EQ(rows.size(), 10000u);
    EXPECT_EQ(rows.front(), "line 1");
    EXPECT_EQ(rows.back(), "line 10000");
    EXPECT_EQ(CStatusCtrl::Get()->RowCount(), 10000u);
}

TEST_F(StatusTest, LinesWithoutAStatusListAreDropped) {
    CStatusCtrl::Add(u"before", kStatusInfo);
    EXPECT_FALSE(static_cast<bool>(CStatusCtrl::Get()));
    EXPECT_EQ(CStatusCtrl::Create(nullptr), nullptr);
    {
        StatusCapture cap;
        CStatusCtrl::Add(u"during", kStatusInfo);
        EXPECT_EQ(cap.Take(), (Lines{"during"}));
    }
    CStatusCtrl::Add(u"after", kStatusInfo);
    EXPECT_FALSE(static_cast<bool>(CStatusCtrl::Get()));
}

struct Holder {
    HANDLE got = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool added = false;
    ~Holder() {
        CloseHandle(got);
        CloseHandle(release);
    }
};

DWORD WINAPI HoldReference(LPVOID p) {
    auto *h = static_cast<Holder *>(p);
    CStatusCtrl::Ref ref = CStatusCtrl::Get();
    SetEvent(h->got);
    WaitForSingleObject(h->release, INFINITE);
    if (ref) h->added = ref->AddMessage(u"late line", kStatusIndication) == 1;
    return 0;
}

DWORD WINAPI DestroyList(LPVOID) {
    CStatusCtrl::Destroy();
    return 0;
}

// A library thread that holds the status list keeps it alive: Destroy waits
// for it, and the list is never used after it was deleted.
TEST_F(StatusTest, DestroyWaitsForAThreadThatHoldsTheList) {
    StatusCapture cap;
    Holder h;
    HANDLE holder = CreateThread(nullptr, 0, HoldReference, &h, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(h.got, 10000), WAIT_OBJECT_0);
    HANDLE destroyer = CreateThread(nullptr, 0, DestroyList, nullptr, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(destroyer, 500), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(h.release);
    EXPECT_EQ(WaitForSingleObject(holder, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(destroyer, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(h.added);
    EXPECT_FALSE(static_cast<bool>(CStatusCtrl::Get()));
    CloseHandle(holder);
    CloseHandle(destroyer);
}

}  // namespace
}  // namespace apxtest

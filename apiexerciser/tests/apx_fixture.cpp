/*
 * Puts a simulated module under the loaded libraries and lets tests watch the status output,
 * either on the test's own thread or through the whole program. ModuleTest builds the simulation
 * first, then loads the library and points the direct link at it; its teardown releases the
 * libraries before it quiesces the link. StatusCapture and ProgramTest both turn status rows into
 * narrow strings, one by pumping the thread's messages, the other through the UI driver, so tests
 * can compare them alike.
 */
#include "apx_fixture.h"

#include "apilists.h"
#include "settings.h"
#include "toolboxdebug.h"

namespace apxtest {

// Each UTF-16 unit gives one character, so the length is kept, but two texts that differ only
// outside ASCII can come out equal.
std::string Narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// A failed assertion here skips the test body but not TearDown, which therefore checks each member
// before using it.
void ModuleTest::SetUp() {
    DeviceTest::SetUp();
    qmi_ = std::make_shared<kit::sim::qmi::QmiModule>();
    module_ = kit::sim::ulvo::UlvoModule::Install(qmi_);
    link_ = kit::sim::ulvo::DirectLink::Attach(qmi_);
    api_ = LoadLibraryW(u"UlvoApi.dll");
    ASSERT_NE(api_, nullptr);
    ASSERT_TRUE(link_->UseFor(api_));
}

// The order matters: the imports are unbound and the reference is cleared while the libraries are
// still loaded, and the module's actions are awaited only after the link is quiesced.
void ModuleTest::TearDown() {
    if (bound_) apx::UnloadUlvoApi();
    SetReferenceLibrary(nullptr);
    if (ref_) FreeLibrary(ref_);
    if (api_) FreeLibrary(api_);
    if (link_) link_->Quiesce();
    if (module_) module_->WaitActions();
    DeviceTest::TearDown();
}

void ModuleTest::BindApi() {
    DWORD missing = 0;
    ASSERT_TRUE(apx::LoadUlvoApi(&missing)) << missing;
    bound_ = true;
}

// Call it at most once per test: ref_ holds one handle, and TearDown frees only that one.
void ModuleTest::LoadReference(const char16_t *name) {
    ref_ = LoadLibraryW(name);
    ASSERT_NE(ref_, nullptr);
    ASSERT_TRUE(link_->UseFor(ref_));
    SetReferenceLibrary(ref_);
}

namespace {
HKEY SettingsKey() {
    HKEY key = nullptr;
    DWORD disp = 0;
    RegCreateKeyExW(HKEY_CURRENT_USER, apx::SettingsKeyPath(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disp);
    return key;
}
}  // namespace

void ModuleTest::SetSetting(const char16_t *name, const std::u16string &value) {
    HKEY key = SettingsKey();
    // The size is in bytes and counts the terminating zero: a two-character value is stored as 6
    // bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

void ModuleTest::SetSetting(const char16_t *name, DWORD value) {
    HKEY key = SettingsKey();
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
    RegCloseKey(key);
}

// ---- StatusCapture ----

StatusCapture::StatusCapture() {
    ce::ui::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION;
    t.cx = 200;
    t.cy = 100;
    t.caption = u"Capture";
    t.items = {{WC_LISTVIEWW, u"", 1000, 0, 0, 200, 100, LVS_REPORT | LVS_NOCOLUMNHEADER | WS_VISIBLE}};
    dialog_ = ce::ui::CreateDialogFromTemplate(nullptr, t, nullptr, nullptr, 0);
    list_.SubclassWindow(GetDlgItem(dialog_, 1000));
    CStatusCtrl::Create(&list_);
}

// The status control goes first because it was created on list_, and the list lets go of its
// window before that window is destroyed.
StatusCapture::~StatusCapture() {
    CStatusCtrl::Destroy();
    list_.UnsubclassWindow();
    DestroyWindow(dialog_);
}

std::vector<std::string> StatusCapture::Take() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_STATUS_FLUSH) {
            if (CStatusCtrl::Ref s = CStatusCtrl::Get()) s->Flush();
            continue;
        }
        DispatchMessageW(&msg);
    }
    std::vector<std::string> out;
    // taken_ outlives the call, so a row is returned once: with 3 rows taken and 2 added since,
    // the next call returns rows 3 and 4.
    for (; taken_ < list_.GetItemCount(); ++taken_)
        out.push_back(Narrow((list_.GetItemText(taken_, 1) + list_.GetItemText(taken_, 2)).Str()));
    return out;
}

// ---- ProgramTest ----

void ProgramTest::Start() {
    CreateDirectoryW(u"\\Windows", nullptr);  // the program's folder, where its log goes
    RegisterApiExerciserResources();
    process_ = ce::StartProcess(kApiExerciserImage, u"", ApiExerciserMain);
    ASSERT_NE(process_, nullptr);
    HWND top = ce::ui::Driver::WaitForWindow(u"ApiExerciser");
    ASSERT_NE(top, nullptr);
    ui_ = std::make_unique<ce::ui::Driver>(top);
    ui_->Sync();
}

void ProgramTest::TearDown() {
    // Puts the system's CreateThread back, so that a replacement set by one test does not reach
    // the next.
    CApiHelper::s_createThread = &::CreateThread;
    if (process_) {
        if (ui_) ui_->CaptionOk();
        // The program has to end before the base teardown frees the libraries; the wait gives up
        // after 60 seconds.
        WaitForSingleObject(process_, 60000);
        CloseHandle(process_);
        process_ = nullptr;
    }
    ModuleTest::TearDown();
}

std::vector<std::string> ProgramTest::Status() {
    ui_->Sync();
    std::vector<std::string> rows;
    const int n = ui_->Rows(IDC_STATUS_LIST);
    for (int i = 0; i < n; ++i)
        rows.push_back(Narrow(ui_->Cell(IDC_STATUS_LIST, i, 1) + ui_->Cell(IDC_STATUS_LIST, i, 2)));
    return rows;
}

// The rows are read before the time is checked, so even a zero timeout looks once. The unsigned
// subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 it gives 32. To find a
// repeated line again, pass the last index plus one as from.
int ProgramTest::WaitForLine(const std::string &line, int from, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        auto rows = Status();
        for (int i = from; i < static_cast<int>(rows.size()); ++i)
            if (rows[static_cast<size_t>(i)] == line) return i;
        if (GetTickCount() - start > timeoutMs) return -1;
        Sleep(50);
    }
}

DWORD ProgramTest::Close() {
    EXPECT_TRUE(ui_->CaptionOk());
    EXPECT_EQ(WaitForSingleObject(process_, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    // Cleared so that TearDown does not wait for the process and close its handle a second time.
    process_ = nullptr;
    return code;
}

// Sharing for writing lets the log be read while the program still has it open. A log that cannot
// be opened gives the same empty string as an empty one.
std::string ProgramTest::LogText() {
    // The log lies beside the program.
    HANDLE h = CreateFileW(u"\\Windows\\ApiExerciser.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::string bytes;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) bytes.append(buf, n);
    CloseHandle(h);
    return bytes;
}

}  // namespace apxtest

// The modem API binding against the library stand-in (its calls reach the
// simulated module's vendor service directly): loading, missing functions,
// the operations, the image preference list, the statuses 1070/1071 and the
// bounds of what the library hands back.
#include <cstring>
#include <regex>

#include "ce/loader.h"
#include "flows.h"
#include "image_fixture.h"
#include "kit/sim/qmi_service.h"
#include "kit/sim/ulvo_module.h"
#include "ulvo_wrapper.h"

using namespace fwtest;
using namespace kit::sim::ulvo;

namespace {

constexpr uint16_t kOrdConnect = 84, kOrdDisconnect = 85, kOrdWwanConnect = 401, kOrdGetPref = 162,
                   kOrdSetPref = 163, kOrdReset = 166, kOrdBoot = 314, kOrdNoWait = 402, kOrdInfo = 404,
                   kOrdStatus = 405;

// Holds the simulated module, the direct link to it and the update request. Tests pick a library
// with UseLibrary, run the wrapper inside AsProgram and then check the log and the recorded calls.
class UlvoWrapperTest : public FwTest {
protected:
    // The request is initialized before the global g_Modem gets its address. Both image files
    // really exist, the firmware as file 1 and the configuration as file 2.
    void SetUp() override {
        FwTest::SetUp();
        qmi_ = std::make_shared<kit::sim::qmi::QmiModule>();
        module_ = UlvoModule::Install(qmi_);
        link_ = DirectLink::Attach(qmi_);
        InitUpdateInfo(&info_);
        g_Modem.AttachRequest(&info_, false);
        CreateDirectoryW(u"\\img", nullptr);
        WriteText(u"\\img\\fw.cwe", "firmware image");
        WriteText(u"\\img\\uqcn.cwe", "configuration image");
        StrCopyW(info_.szFile1, u"\\img\\fw.cwe", static_cast<size_t>(520));
        StrCopyW(info_.szFile2, u"\\img\\uqcn.cwe", static_cast<size_t>(520));
        info_.dwDeviceType = DEV_U5K;
    }
    // g_Modem outlives the test, so it must let go of info_, and the removed flag that one test
    // sets is cleared. The library is freed before its name is unregistered; the link is quieted
    // and pending actions of the module are waited for before the base class cleans up.
    void TearDown() override {
        g_Modem.AttachRequest(nullptr, false);
        g_Modem.m_bDeviceRemoved.store(false);
        if (api_) FreeLibrary(api_);
        ce::system::UnregisterLibrary(u"UlvoApi.dll");
        link_->Quiesce();
        module_->WaitActions();
        FwTest::TearDown();
    }
    // The library the wrapper will load from the program's folder: the stand-in
    // or one of its variants, on the direct path to the module.
    void UseLibrary(const char16_t *variant = nullptr) {
        // The variant is loaded only to learn its Linux path. That path is then registered under
        // the name the wrapper asks for, and this first reference is given back.
        if (variant) {
            HMODULE v = LoadLibraryW(variant);
            ASSERT_NE(v, nullptr);
            ce::system::RegisterLibrary(u"UlvoApi.dll", ce::system::ModuleLinuxPath(v));
            FreeLibrary(v);
        }
        // The test keeps a reference of its own, so the library stays loaded, with its link to the
        // module, while wrappers load and free it.
        api_ = LoadLibraryW(u"UlvoApi.dll");
        ASSERT_NE(api_, nullptr);
        ASSERT_TRUE(link_->UseFor(api_));
    }
    // Runs `body` as the program \Windows\Flashwright.exe, with the log open.
    void AsProgram(const std::function<void()> &body, const char16_t *image = u"\\Windows\\Flashwright.exe") {
        // The image path sets the folder in which the wrapper looks for the library and in which
        // the log is written. A failed assertion in the body leaves only the body, so
        // TbdUninitialize still runs before the log is read.
        ce::RunProcess(image, u"", [&](const std::u16string &) {
            OpenTestLog();
            body();
            TbdUninitialize();
            return 0;
        });
        // Cuts the path at its last backslash: \Apps\Flashwright.exe gives \Apps.
        std::u16string folder = image;
        log_ = TestLog(folder.substr(0, folder.rfind(u'\\')));
    }
    bool Logged(const std::string &text) const { return log_.find(text) != std::string::npos; }
    size_t Calls(uint16_t ordinal) { return module_->CountCalls(ordinal); }

    std::shared_ptr<kit::sim::qmi::QmiModule> qmi_;
    std::shared_ptr<UlvoModule> module_;
    std::shared_ptr<DirectLink> link_;
    HMODULE api_ = nullptr;
    UpdateInfo info_;
    std::string log_;
};

// Answers the calls of `ordinal` with the statuses in turn (the last one repeats).
UlvoScript Sequence(uint16_t ordinal, std::vector<uint32_t> statuses) {
    UlvoScript script = UlvoScript::Status(ordinal, 0);
    // Shared, so copies of the script count on together instead of each starting again from the
    // first status.
    auto next = std::make_shared<size_t>(0);
    script.fn = [next, statuses](const CallIn &, CallOut &out) {
        // The index stops at the last entry: {1071, 7} answers 1071, 7, 7 and so on. The list must
        // not be empty, since size() - 1 would wrap around.
        out.status = statuses[std::min(*next, statuses.size() - 1)];
        ++*next;
    };
    return script;
}

// Sixteen bytes counting up from the first, so Id(0x10) is 10 to 1F. A byte out of place shows in
// a comparison.
std::array<uint8_t, 16> Id(uint8_t first) {
    std::array<uint8_t, 16> id{};
    for (size_t i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(first + i);
    return id;
}

}  // namespace

// Optional functions may be missing and the wrapper still initializes, but a required one or the
// whole library may not. An uninitialized wrapper must then refuse ResetModem and log why.
TEST_F(UlvoWrapperTest, LoadingOutcomes) {
    struct Case {
        const char *what;
        const char16_t *variant;
        const char16_t *image;
        bool initialized;
        const char *log;
    };
    const Case cases[] = {
        {"stand-in", nullptr, u"\\Windows\\Flashwright.exe", true, "ZeqWWANConnect loaded at 0x"},
        {"no library in the program's folder", nullptr, u"\\Apps\\Flashwright.exe", false,
         "LoadLibrary for \\Apps\\UlvoApi.dll failed"},
        {"no ZeqWWANConnect", u"ulvoapi_nowwanconnect.dll", u"\\Windows\\Flashwright.exe", true,
         "Failed to load ZeqWWANConnect"},
        {"no GetImageInfo3KW", u"ulvoapi_noimageinfo.dll", u"\\Windows\\Flashwright.exe", false,
         "Failed to retrieve function pointers"},
        {"no optional functions", u"ulvoapi_nooptional.dll", u"\\Windows\\Flashwright.exe", true,
         "ZeqGetFwUpdateStatus loaded at 0x0"},
    };
    CreateDirectoryW(u"\\Apps", nullptr);
    for (const Case &c : cases) {
        UseLibrary(c.variant);
        // reset starts as true, so the false of the failing cases must come from the call.
        bool initialized = false, reset = true;
        AsProgram(
            [&] {
                CUlvoApiWrapper w;
                w.Initialize();
                initialized = w.IsInitialized();
                reset = w.ResetModem();
                if (initialized) w.DeInit();
            },
            c.image);
        EXPECT_EQ(initialized, c.initialized) << c.what;
        EXPECT_EQ(reset, c.initialized) << c.what;
        EXPECT_TRUE(Logged(c.log)) << c.what << "\n" << log_;
        if (!c.initialized) {
            EXPECT_TRUE(Logged("UlvoApiWrapper not initialized")) << c.what;
        }
        // The next case registers another library under the same name. The null keeps TearDown
        // from freeing this one a second time.
        FreeLibrary(api_);
        api_ = nullptr;
        ce::system::UnregisterLibrary(u"UlvoApi.dll");
    }
    // The variant without ZeqWWANConnect connected with DUZAZOConnect; the others with ZeqWWANConnect.
    EXPECT_EQ(Calls(kOrdConnect), 1u);
    // Three of the five cases initialize. Two of them connect this way and one the other way, and
    // all three reset.
    EXPECT_EQ(Calls(kOrdWwanConnect), 2u);
    EXPECT_EQ(Calls(kOrdReset), 3u);
}

TEST_F(UlvoWrapperTest, ImagePreferenceListAndTheRequiredImages) {
    UseLibrary();
    module_->With([](UlvoState &s) {
        // The module already stores the image with the firmware file's id but none with the
        // configuration's. Unless a script says otherwise, only the configuration is needed.
        s.imageInfo[u"\\img\\fw.cwe"] = ImageInfo{0, Id(0x10), "FW1"};
        s.imageInfo[u"\\img\\uqcn.cwe"] = ImageInfo{1, Id(0x40), "CFG22"};
        StoredImage stored;
        stored.type = 0;
        stored.id = Id(0x10);
        s.images = {stored};
    });
    // Golden bytes: count 2; type 0, id 10..1F, length 3, "FW1"; type 1, id 40..4F, length 5, "CFG22".
    std::vector<uint8_t> golden = {2, 0};
    for (int i = 0; i < 16; ++i) golden.push_back(static_cast<uint8_t>(0x10 + i));
    // The last 1 is already the type of the second entry, whose id follows in the next loop.
    golden.insert(golden.end(), {3, 'F', 'W', '1', 1});
    for (int i = 0; i < 16; ++i) golden.push_back(static_cast<uint8_t>(0x40 + i));
    golden.insert(golden.end(), {5, 'C', 'F', 'G', '2', '2'});

    // The flags and FileCount after each answer to the preference call. An answer that makes no
    // sense, such as a count of 7, leaves both files to be sent.
    struct Case {
        const char *what;
        std::function<void()> script;
        bool ok;
        DWORD libError;
        BYTE file1, file2;
        DWORD fileCount;
    };
    const Case cases[] = {
        {"configuration only (firmware stored)", [] {}, true, 0, 0, 1, 0xDEADBEEF},
        {"none needed",
         [this] { module_->AddScript(UlvoScript::Status(kOrdSetPref, 0, 1).Out(4, 0)); }, true, 0, 0, 0, 0},
        {"both needed",
         [this] { module_->AddScript(UlvoScript::Status(kOrdSetPref, 0, 1).Out(4, 2).OutBytes(5, {0, 1})); }, true, 0,
         1, 1, 0xDEADBEEF},
        {"firmware only",
         [this] { module_->AddScript(UlvoScript::Status(kOrdSetPref, 0, 1).Out(4, 1).OutBytes(5, {0})); }, true, 0, 1,
         0, 0xDEADBEEF},
        {"odd count", [this] { module_->AddScript(UlvoScript::Status(kOrdSetPref, 0, 1).Out(4, 7)); }, true, 0, 1, 1,
         0xDEADBEEF},
        {"not supported", [this] { module_->AddScript(UlvoScript::Status(kOrdSetPref, 1071, 1)); }, false, 1071, 1, 1,
         0xDEADBEEF},
        {"invalid operation", [this] { module_->AddScript(UlvoScript::Status(kOrdSetPref, 1070, 1)); }, false, 1070, 1,
         1, 0xDEADBEEF},
        {"reset refused", [this] { module_->AddScript(UlvoScript::Status(kOrdReset, 1003, 1)); }, false, 0, 0, 1,
         0xDEADBEEF},
    };
    for (const Case &c : cases) {
        c.script();
        // The module counts calls over the whole test, so each case looks at the difference.
        const size_t resets = Calls(kOrdReset);
        HKEY h = nullptr;
        DWORD disp = 0;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kFwDownloadKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disp);
        // Removed before each case, so 0xDEADBEEF means that this run wrote no FileCount. Only
        // "none needed" writes it, as 0.
        RegDeleteValueW(h, u"FileCount");
        RegCloseKey(h);
        bool ok = false;
        DWORD libError = 0;
        // The call clears the flags of files that are not needed, so both are set again for each
        // case.
        info_.bDownloadFile1 = info_.bDownloadFile2 = 1;
        AsProgram([&] {
            CUlvoApiWrapper w;
            ASSERT_TRUE(w.Initialize());
            ok = w.ResetUlvoToQdlMode(&info_, &libError);
            w.DeInit();
        });
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(libError, c.libError) << c.what;
        EXPECT_EQ(info_.bDownloadFile1, c.file1) << c.what;
        EXPECT_EQ(info_.bDownloadFile2, c.file2) << c.what;
        EXPECT_EQ(Value(kFwDownloadKey, u"FileCount"), c.fileCount) << c.what;
        // The reset follows every answered preference, also "none needed".
        EXPECT_EQ(Calls(kOrdReset) - resets, c.libError ? 0u : 1u) << c.what;
        EXPECT_EQ(module_->State().preference, c.libError ? module_->State().preference : golden) << c.what;
        module_->ClearScripts();
    }
    EXPECT_EQ(module_->State().preference, golden);
    // Each connect has its disconnect, also in the cases that failed.
    EXPECT_EQ(Calls(kOrdConnect) + Calls(kOrdWwanConnect), Calls(kOrdDisconnect));
}

TEST_F(UlvoWrapperTest, ImageIdsAreShownWithinTheirBytes) {
    UseLibrary();
    // Sixteen id bytes without a NUL and a build id of more than 32 characters.
    UlvoScript wide = UlvoScript::Status(kOrdInfo, 0);
    // The type is chosen by the path in the call: 1 for the file with uqcn in its name, otherwise
    // 0. The build id of 40 characters is longer than the 32 that fit into an entry.
    wide.fn = [](const CallIn &in, CallOut &out) {
        out.Value(3, in.args[2].wide.find(u"uqcn") != std::u16string::npos ? 1 : 0);
        out.Bytes(4, std::vector<uint8_t>(16, 'I'));
        out.Wide(7, std::u16string(40, u'B'));
    };
    module_->AddScript(wide);
    DWORD size = 0;
    BYTE list[256];
    // The filler shows how far the list was written.
    std::memset(list, 0xEE, sizeof list);
    bool ok = false;
    AsProgram([&] {
        CUlvoApiWrapper w;
        ASSERT_TRUE(w.Initialize());
        ASSERT_EQ(w.ConnectToDevice(1), 0u);
        ok = w.GetImageIds(&info_, &size, list);
        w.DeInit();
    });
    ASSERT_TRUE(ok);
    // One count byte and two entries of type, 16 id bytes, length and 32 characters: 1 + 2 * 50 =
    // 101. The first length is therefore at 18 and the second type at 51, and byte 101 must still
    // hold the filler.
    ASSERT_EQ(size, 1u + 2 * (1 + 16 + 1 + 32));
    EXPECT_EQ(list[0], 2);
    EXPECT_EQ(list[1], 0);
    EXPECT_EQ(list[18], 32);
    EXPECT_EQ(list[19 + 32], 1);
    EXPECT_EQ(list[size], 0xEE);
    // The line end directly after sixteen letters shows that the output stopped at the id and did
    // not run into the bytes behind it.
    EXPECT_TRUE(std::regex_search(log_, std::regex("Image ID: I{16}\r?\n"))) << log_;
    EXPECT_TRUE(std::regex_search(log_, std::regex("Build ID: B{32}\r?\n"))) << log_;
}

TEST_F(UlvoWrapperTest, StatusAnswersAreKeptToTheirBuffers) {
    UseLibrary();
    // The library says the reference text is 200 bytes and fills the whole 256-byte log without a terminator.
    module_->AddScript(UlvoScript::Status(kOrdStatus, 0)
                           .Out(0, 1)
                           .Out(1, 0)
                           .Out(2, 7)
                           .Out(3, 200)
                           .OutBytes(4, std::vector<uint8_t>(200, 'R'))
                           .Out(5, 300)
                           .OutBytes(6, std::vector<uint8_t>(300, 'L')));
    info_.dwStatusCheckDelay = 0;
    bool ok = false;
    // The sizes go in as the room of the buffers and come back as lengths. The library claims 200
    // and 300, but 16 and 256 must come back.
    BYTE supported = 1, refSize = 16;
    WORD logSize = 256;
    AsProgram([&] {
        CUlvoApiWrapper w;
        ASSERT_TRUE(w.Initialize());
        ok = w.CheckFwUpdateStatus(&supported, &info_.status.dwResult, &info_.status.bImageType,
                                   &info_.status.dwRefData, &refSize, info_.status.szRefString, &logSize,
                                   info_.status.szLogString);
        w.DeInit();
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(refSize, 16);
    EXPECT_EQ(logSize, 256);
    // The last byte is given up for the terminator, so 255 letters of the text remain in the log.
    EXPECT_EQ(info_.status.szLogString[255], 0);
    EXPECT_TRUE(std::regex_search(log_, std::regex("RefString: R{16}\r?\n"))) << log_;
    EXPECT_TRUE(std::regex_search(log_, std::regex("Log string: L{255}\r?\n"))) << log_;
}

TEST_F(UlvoWrapperTest, ConnectRetriesKeepAwakeAndBootSwitch) {
    UseLibrary();
    // Two failed connects, then the module answers: retry setting 0 goes on until it does.
    module_->AddScript(UlvoScript::Status(kOrdWwanConnect, 3, 2));
    // 99 is not among the expected results, so a call that never ran cannot pass.
    DWORD connect = 99, removed = 99;
    bool awake = false, boot = false;
    const DWORD before = GetTickCount();
    DWORD elapsed = 0;
    // The preference query answers 1070 and 0 while the module is up, then fails as it resets.
    module_->AddScript(Sequence(kOrdNoWait, {1070, 0, 5}));
    AsProgram([&] {
        CUlvoApiWrapper w;
        ASSERT_TRUE(w.Initialize());
        connect = w.ConnectToDevice(0);
        elapsed = GetTickCount() - before;
        w.DeInit();
        // The same wrapper works again after DeInit once it is initialized anew.
        ASSERT_TRUE(w.Initialize());
        awake = w.KeepModemAwake();
        boot = w.ResetDeviceToDownloadMode();
        // From here the module counts as gone. Retry setting 0 must then give up with 8 instead of
        // going on.
        g_Modem.m_bDeviceRemoved.store(true);
        removed = w.ConnectToDevice(0);
        w.DeInit();
        // Every operation of a de-initialized wrapper refuses.
        EXPECT_FALSE(w.ResetModem());
    });
    EXPECT_EQ(connect, 0u);
    // The two failed connects cost two waits, together at least 2000 ms.
    EXPECT_GE(elapsed, 2000u);
    EXPECT_TRUE(Logged("Connection to device established on retry: 2"));
    EXPECT_TRUE(awake);
    // The wrapper goes on asking through 1070 and 0 and stops at 5, so three calls are made. The
    // older preference call is not used while this one is available.
    EXPECT_EQ(Calls(kOrdNoWait), 3u);
    EXPECT_EQ(Calls(kOrdGetPref), 0u);
    EXPECT_TRUE(Logged("device is probably resetting"));
    EXPECT_TRUE(boot);
    EXPECT_EQ(Calls(kOrdBoot), 1u);
    EXPECT_EQ(removed, 8u);
}

TEST_F(UlvoWrapperTest, KeepAwakeFallsBackToGetImagesPreference) {
    UseLibrary(u"ulvoapi_nooptional.dll");
    // 1071 still counts as an answer from a module that is up, and the 7 ends the asking, which
    // makes two calls.
    module_->AddScript(Sequence(kOrdGetPref, {1071, 7}));
    bool awake = false, status = true;
    // supported starts as 1 and status as true, so the refusal has to change both.
    BYTE supported = 1, refSize = 16;
    WORD logSize = 256;
    AsProgram([&] {
        CUlvoApiWrapper w;
        ASSERT_TRUE(w.Initialize());
        awake = w.KeepModemAwake();
        status = w.CheckFwUpdateStatus(&supported, &info_.status.dwResult, &info_.status.bImageType,
                                       &info_.status.dwRefData, &refSize, info_.status.szRefString, &logSize,
                                       info_.status.szLogString);
        w.DeInit();
    });
    EXPECT_TRUE(awake);
    EXPECT_EQ(Calls(kOrdGetPref), 2u);
    EXPECT_FALSE(status);
    EXPECT_EQ(supported, 0);
    EXPECT_TRUE(Logged("ZeqGetFwUpdateStatus is not supported in current UlvoApi"));
}

// The program as a user runs it: transcripts, exit codes, registry values,
// events, the single instance, the log file and the progress dialog.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "ce/internal/object.h"
#include "ce/liveview.h"
#include "ce/resources.h"
#include "ce/ui.h"
#include "fw_fixture.h"

// The environment table of the C library; posix_spawn below takes it explicitly, so the child
// process sees the same variables as the test.
extern char **environ;

using namespace fwtest;

namespace {

// Counts the pulses of the two global events while a run goes on.
class EventWatch {
public:
    // The events are created by name, so these handles and those of the program refer to the same
    // objects. They are manual-reset and start unset. The thread comes last, because Run copies
    // the handles as soon as it starts.
    EventWatch() {
        start_ = CreateEventW(nullptr, TRUE, FALSE, kStartEventName);
        complete_ = CreateEventW(nullptr, TRUE, FALSE, kCompleteEventName);
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    // The thread waits on these handles, so it has to be over before they are closed.
    ~EventWatch() {
        Stop();
        CloseHandle(start_);
        CloseHandle(complete_);
        CloseHandle(stop_);
    }
    // May be called more than once: Order and the destructor both do, and the null thread_ makes
    // the second call return at once. stop_ is manual-reset and stays set, so it ends both waits
    // in Run, the short one after a pulse and then the main one.
    void Stop() {
        if (!thread_) return;
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    // Ends the watching before it reads, so order_ is not touched by two threads and later pulses
    // are not counted. Call it once the run is over: "SC" is a start pulse followed by a
    // completion pulse, "" is no pulse at all.
    std::string Order() {
        Stop();
        return order_;
    }

private:
    // Static because CreateThread takes a plain function; the object comes in through the
    // parameter.
    static DWORD WINAPI Run(LPVOID p) {
        auto *self = static_cast<EventWatch *>(p);
        // When several handles are set, the wait reports the lowest index. With stop_ in front, a
        // stop wins over a pulse that is still set.
        HANDLE hs[3] = {self->stop_, self->start_, self->complete_};
        for (;;) {
            DWORD r = WaitForMultipleObjects(3, hs, FALSE, INFINITE);
            if (r == WAIT_OBJECT_0) return 0;
            // Index 1 is the start event and adds S, index 2 the completion event and adds C.
            self->order_ += r == WAIT_OBJECT_0 + 1 ? "S" : "C";
            // Past the pulse (set, 100 ms, reset).
            WaitForSingleObject(self->stop_, 150);
        }
    }
    HANDLE start_, complete_, stop_, thread_;
    std::string order_;
};

class ShellTest : public FwTest {
public:
    // The defaults of the tests here: an image file that exists, with one byte as its content, and
    // one serial port. Tests for a missing file name missing.spk, and the test without a module
    // clears the ports again.
    void SetUp() override {
        FwTest::SetUp();
        WriteDeviceFile(u"\\Windows\\fw.spk");
        backend_.ports.insert(u"ZEQ5:");
    }
    // An existing file is replaced, which SecondInstance uses to plant a log of its own. The text
    // is written without its terminating NUL.
    static void WriteDeviceFile(const WCHAR *path, const char *text = "x") {
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        WriteFile(h, text, static_cast<DWORD>(strlen(text)), &n, nullptr);
        CloseHandle(h);
    }
    int Run(const std::u16string &args) { return RunFlashwright(args); }
    // The console with the elapsed time made stable.
    std::string Transcript() {
        // The time differs from run to run. "Total time elapsed: 1234 ms" becomes "Total time
        // elapsed: N ms", so whole transcripts can be compared character by character.
        return std::regex_replace(Console(), std::regex("Total time elapsed: [0-9]+ ms"), "Total time elapsed: N ms");
    }
    // Asks only whether the value can be read as a DWORD and drops its content. This tells a value
    // that was never written from one written as 0.
    static bool HasValue(const WCHAR *key, const WCHAR *name) {
        DWORD v = 0;
        return ReadRegDword(HKEY_LOCAL_MACHINE, key, name, &v);
    }
    // A module that streams and is done: success.
    void ScriptSuccess() {
        // The flow returns 0 in each state, so no step fails. In state 5 it plays the whole
        // download: a status, progress 1 of 2 and 2 of 2, the image marked as sent, then the move
        // to state 18. Tests that need a later failure copy this flow and step in at state 18.
        backend_.answers = {{PROTO_SSDP, 0}};
        backend_.flow = [](CModem &m, DWORD state) -> DWORD {
            if (state == 5) {
                m.NotifyStatus(20);
                m.NotifyProgress(1, 2);
                m.NotifyProgress(2, 2);
                m.m_bImageSent.store(true);
                m.SetState(18);
            }
            return 0;
        };
    }
};

// A -v run prints its one line and leaves no trace: no event is pulsed and neither status value
// appears. The watch is made before the run, since a pulse lasts only a short time.
TEST_F(ShellTest, VersionTranscript) {
    EventWatch events;
    EXPECT_EQ(Run(u"-v -f fw.spk"), 0);
    EXPECT_EQ(Console(), "s:PXN version: 1.0.0.1\r\n");
    EXPECT_EQ(events.Order(), "");
    EXPECT_FALSE(HasValue(kFwDownloadKey, u"UpdateInProgress"));
    EXPECT_FALSE(HasValue(kQdlKey, u"FwDownloadErr"));
}

// Without a version resource -v still ends the run.
TEST_F(ShellTest, VersionWithoutResourceEndsTheRun) {
    RegisterFlashwrightResources();
    // The removal has to follow the registration, which would otherwise put the version back. The
    // start through RunProcess then finds the program without it.
    ce::system::UnregisterVersionInfo(u"Flashwright.exe");
    EXPECT_EQ(ce::RunProcess(kFlashwrightImage, u"-v -f fw.spk -a", FlashwrightMain), 0);
    EXPECT_EQ(Console(), "");
    // No probe was made, so the run ended before it looked for a module, although the arguments
    // also name an image.
    EXPECT_TRUE(backend_.Probes().empty());
    EXPECT_FALSE(HasValue(kFwDownloadKey, u"UpdateInProgress"));
}

TEST_F(ShellTest, HelpTranscript) {
    EXPECT_EQ(Run(u"-h"), 0);
    std::string t = Transcript();
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins with
    // this text". The other transcript tests use the same form.
    EXPECT_EQ(t.rfind("s:PXN version: 1.0.0.1\r\ni:\r\ni:PXN usage: \r\n\r\ni:  pxn -o [normal/emergency]", 0), 0u) << t;
    EXPECT_NE(t.find("i:  -ignswto\tIgnore switching to boot&hold mode time out error\r\n\r\n"), std::string::npos);
    // Without -a the program waits for Enter.
    EXPECT_EQ(t.substr(t.size() - 28), "Press Enter to continue ... ");
    EXPECT_FALSE(HasValue(kFwDownloadKey, u"UpdateInProgress"));
}

// On the virtual clock a person may take their time at the prompt: the
// console read is a block, so the watchdog finds no stall even after a
// minute of its reckoning, and the run ends as before once Enter comes.
TEST_F(ShellTest, APersonWhoTakesTimeAtThePromptIsNoStall) {
    ce::SetStallWatchdog(5000);
    // The prompt has to read the real stdin here, since only then does a person's wait take place.
    // The other tests take the scripted input.
    SetConsoleInput({});  // the console itself, typed into through a pipe
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The old stdin is kept in saved while the read end of the pipe takes its place. clearerr
    // drops an end-of-file mark left by an earlier read, which could end the prompt before
    // anything is typed.
    const int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    clearerr(stdin);
    RegisterFlashwrightResources();
    HANDLE process = ce::StartProcess(kFlashwrightImage, u"-h", FlashwrightMain);
    std::string looks[3];
    bool prompted = false;
    std::thread person([&] {
        // Waits up to ten real seconds until the program sits at its prompt and the main thread
        // waits for the process. If that never happens, prompted stays false and the test fails
        // further down, but the thread still goes on to send Enter.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !prompted && std::chrono::steady_clock::now() < until;)
            prompted = ce::PersonWaits() > 0 && ce::WaitersOn(process) > 0;
        ce::kern::StallWatch watch;
        const auto t0 = std::chrono::steady_clock::now();
        // Look is handed the time instead of reading a clock, so the looks at 0, 6 and 60 seconds
        // take no real waiting.
        looks[0] = watch.Look(t0);
        looks[1] = watch.Look(t0 + std::chrono::seconds(6));
        looks[2] = watch.Look(t0 + std::chrono::seconds(60));
        // Sent after the looks, because it ends the wait that they examine. The main thread waits
        // without a limit, so this byte has to be written on every path.
        EXPECT_EQ(write(fds[1], "\n", 1), 1);
    });
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    // The join comes before prompted and looks are read, as the thread writes both without a lock.
    person.join();
    // stdin goes back to its old descriptor before anything is checked, so later tests do not read
    // from the closed pipe.
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    clearerr(stdin);
    EXPECT_TRUE(prompted);
    for (auto &l : looks) EXPECT_EQ(l, "");
    // Starts at 1, so a query that fails cannot pass for exit code 0.
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    CloseHandle(process);
    EXPECT_EQ(code, 0u);
    const std::string t = Transcript();
    EXPECT_EQ(t.substr(t.size() - 28), "Press Enter to continue ... ");
}

// An unknown operation is refused after the start was announced, so the run still pulses both
// events and writes its result to both keys.
TEST_F(ShellTest, BadArgumentsTranscript) {
    EventWatch events;
    EXPECT_EQ(Run(u"-o erase -a"), 2);
    std::string t = Transcript();
    EXPECT_EQ(t.rfind("s:PXN version: 1.0.0.1\r\ns:Unknown operation type.\r\n"
                      "s:Firmware download failed - invalid arguments.\r\ni:\r\ni:PXN usage: \r\n",
                      0),
              0u)
        << t;
    // 29 is the length of the expected line with its CR LF. With -a nothing follows it, in
    // particular no prompt for Enter.
    EXPECT_EQ(t.substr(t.size() - 29), "i:Total time elapsed: N ms.\r\n");
    // One failure in two forms: FwDownloadErr holds 5000 plus the exit code, here 5002, while
    // Error holds the bare exit code 2.
    EXPECT_EQ(Value(kQdlKey, u"FwDownloadErr"), 5002u);
    EXPECT_EQ(Value(kFwDownloadKey, u"Error"), 2u);
    EXPECT_EQ(Value(kFwDownloadKey, u"UpdateInProgress"), 0u);
    EXPECT_EQ(Value(kFwDownloadKey, u"State"), 2u);
    EXPECT_EQ(events.Order(), "SC");
}

TEST_F(ShellTest, NoModuleTranscript) {
    // Takes away the port that SetUp added. With no scripted answer either, the mode check finds
    // nothing to talk to and fails with 82.
    backend_.ports.clear();
    EventWatch events;
    EXPECT_EQ(Run(u"-f fw.spk -a"), 82);
    // The whole transcript is compared, so the order of the lines and the empty line after the
    // mode check count too.
    EXPECT_EQ(Transcript(),
              "s:PXN version: 1.0.0.1\r\n"
              "s:Checking modem mode ... \r\n"
              "\r\n"
              "s:Firmware download failed.\r\n"
              "s:Primary error code: 82 - Failed in checking modem mode.\r\n"
              "s:Secondary error code: 5 - Neither NDIS adapter nor serial port is available.\r\n"
              "i:Total time elapsed: N ms.\r\n");
    EXPECT_EQ(Value(kQdlKey, u"FwDownloadErr"), 5082u);
    EXPECT_EQ(Value(kFwDownloadKey, u"Error"), 82u);
    // State ends at 3 here but at 2 after bad arguments, so it shows how far a failed run came.
    EXPECT_EQ(Value(kFwDownloadKey, u"State"), 3u);
    EXPECT_EQ(events.Order(), "SC");
}

TEST_F(ShellTest, SuccessfulRunValues) {
    ScriptSuccess();
    EventWatch events;
    EXPECT_EQ(Run(u"-f fw.spk -a"), 0);
    std::string t = Transcript();
    // The two progress notes of the script, 1 of 2 and 2 of 2, leave a single dot on a line of its
    // own.
    EXPECT_NE(t.find("s:Downloading firmware ...\r\n.\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("s:Firmware image download succeeded.\r\ns:Final Firmware update succeeded.\r\n"),
              std::string::npos)
        << t;
    // Success is stored as 1, not as 5000 plus exit code 0; Error beside it holds the plain 0.
    EXPECT_EQ(Value(kQdlKey, u"FwDownloadErr"), 1u);
    EXPECT_EQ(Value(kFwDownloadKey, u"Error"), 0u);
    EXPECT_EQ(Value(kFwDownloadKey, u"UpdateInProgress"), 0u);
    EXPECT_EQ(Value(kFwDownloadKey, u"FileCount"), 0x11111111u);
    EXPECT_EQ(Value(kFwDownloadKey, u"BytesDownloaded"), 0u);
    // The time itself cannot be foreseen, so the test asks only for something other than
    // 0xDEADBEEF, the answer for a value that is not there.
    EXPECT_NE(Value(kFwDownloadKey, u"UpdateTime"), 0xDEADBEEFu);
    EXPECT_EQ(events.Order(), "SC");
    // The log: the port-less name in the program's folder, with the request.
    std::string log = ReadDeviceFile(u"\\Windows\\pxn.txt");
    EXPECT_NE(log.find("Firmware update request: op type: normal, device type: 9x15"), std::string::npos);
    // Kept: lines before the log opens are lost.
    EXPECT_EQ(log.find("Running in no GUI mode"), std::string::npos);
}

// A table of failures with the exit code and the final status each one leaves. Most statuses are
// 5000 plus the exit code, such as 51 and 5051; the exception is a final check that failed in the
// module, which stores the module's own result.
TEST_F(ShellTest, ExitCodesAndFinalStatus) {
    struct Case {
        const char *what;
        std::u16string args;
        std::function<void(ShellTest &)> script;
        int exitCode;
        DWORD finalStatus;
    };
    const std::vector<Case> cases = {
        {"missing file", u"-f missing.spk -a", nullptr, 1, 5001},
        {"version mismatch", u"-f fw.spk -a",
         [](ShellTest &) { SetImageHooks({nullptr, [](UpdateInfo *) -> DWORD { return 8; }}); }, 8, 5008},
        {"switch failure", u"-f fw.spk -a",
         [](ShellTest &s) {
             // The module answers on the DM protocol only and the switch itself returns 65. The
             // run ends with 51, the code of the step, not with the 65 beneath it.
             s.backend_.answers = {{PROTO_DM, 0}};
             s.backend_.dmSwitchResult = 65;
         },
         51, 5051},
        // The module's own code for a failed final status check of this run.
        {"final check fails", u"-f fw.spk -a",
         [](ShellTest &s) {
             s.ScriptSuccess();
             // Copied before flow is replaced, and captured by value below: the new function still
             // calls the old one long after this script has returned.
             auto success = s.backend_.flow;
             s.backend_.flow = [success](CModem &m, DWORD state) -> DWORD {
                 // The other states go to the successful flow, so the image is sent and the run
                 // reaches state 18 before it fails.
                 if (state != 18) return success(m, state);
                 // With 207 the module's result counts: 0x23 becomes the final status as it is,
                 // without 5000 added.
                 m.GetUpdateInfo()->status.dwResult = 0x23;
                 return 207;
             };
         },
         84, 0x23},
        // A failed check without the module's failure: 5084.
        {"final check cannot connect", u"-f fw.spk -a",
         [](ShellTest &s) {
             s.ScriptSuccess();
             auto success = s.backend_.flow;
             s.backend_.flow = [success](CModem &m, DWORD state) -> DWORD {
                 if (state != 18) return success(m, state);
                 // The same result is set as in the case above, but with 200 it must not be used,
                 // and the status falls back to 5000 + 84.
                 m.GetUpdateInfo()->status.dwResult = 0x23;
                 return 200;
             };
         },
         84, 5084},
        {"u3k with -q", u"-d u3k -q -f fw.spk -a", nullptr, 201, 5201},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is shared by all the cases, so answers, flow, switch result and image hooks
        // go back to their defaults first. Otherwise the version mismatch would also stop the
        // cases after it.
        backend_.answers.clear();
        backend_.flow = nullptr;
        backend_.dmSwitchResult = 0;
        SetImageHooks({});
        // A case with nullptr has an empty function, which tests as false; it runs with the
        // defaults alone.
        if (c.script) c.script(*this);
        EXPECT_EQ(Run(c.args), c.exitCode);
        EXPECT_EQ(Value(kQdlKey, u"FwDownloadErr"), c.finalStatus);
        EXPECT_EQ(Value(kFwDownloadKey, u"Error"), static_cast<DWORD>(c.exitCode));
    }
}

TEST_F(ShellTest, FailedStatusCheckReport) {
    ScriptSuccess();
    auto success = backend_.flow;
    backend_.flow = [success](CModem &m, DWORD state) -> DWORD {
        if (state != 18) return success(m, state);
        // Filled in just before the failure is returned, since the report at the end of the run
        // prints from this structure.
        UpdateStatus &st = m.GetUpdateInfo()->status;
        st.dwResult = 0x23;
        st.bImageType = 1;
        st.dwRefData = 7;
        // The module's texts fill their fields without a terminator.
        std::memset(st.szRefString, 'R', sizeof st.szRefString);
        std::memset(st.szLogString, 'L', sizeof st.szLogString);
        return 207;
    };
    EXPECT_EQ(Run(u"-f fw.spk -a"), 84);
    std::string t = Transcript();
    // The primary code is that of the failed step, which is also the exit code; the secondary one
    // is what the flow returned.
    EXPECT_NE(t.find("s:Primary error code: 84 - Failed in checking FW update status.\r\n"
                     "s:Secondary error code: 207 - Final FW update fail.\r\n"),
              std::string::npos)
        << t;
    // The numbers are printed in hex. The strings have to stop after exactly 16 and 256 characters
    // with the line end right behind them, so the length must come from the field and not from a
    // NUL.
    EXPECT_NE(t.find("s:Final firmware update failure report - Result code: 0x23\r\n"
                     "s:Details - Image type: 0x1, Ref data: 0x7, Ref string: " +
                     std::string(16, 'R') + "\r\ns:Log string: " + std::string(256, 'L') + "\r\n"),
              std::string::npos)
        << t;
}

TEST_F(ShellTest, UnknownErrorTexts) {
    backend_.answers = {{PROTO_SSDP, 0}};
    // Each state fails with 9, so the run ends at its first step. A code without a text must still
    // give a complete line.
    backend_.flow = [](CModem &, DWORD) -> DWORD { return 9; };  // no text for 9
    EXPECT_EQ(Run(u"-f fw.spk -a"), 77);
    EXPECT_NE(Transcript().find("s:Secondary error code: 9 - Unknown error.\r\n"), std::string::npos) << Transcript();
}

// A reset alone succeeds without a download. It pulses only the completion event and writes no
// FileCount, yet it stores the same final values as a successful update.
TEST_F(ShellTest, ResetOnlyRun) {
    backend_.answers = {{PROTO_SSDP, 0}};
    EventWatch events;
    EXPECT_EQ(Run(u"-reset -a"), 0);
    // Kept: a -reset run ends with the download lines.
    EXPECT_NE(Transcript().find("s:Firmware image download succeeded.\r\ns:Final Firmware update succeeded.\r\n"),
              std::string::npos)
        << Transcript();
    EXPECT_EQ(Transcript().find("Checking modem mode"), std::string::npos) << "no status reports";
    EXPECT_EQ(events.Order(), "C");
    EXPECT_FALSE(HasValue(kFwDownloadKey, u"FileCount"));
    EXPECT_EQ(Value(kFwDownloadKey, u"UpdateInProgress"), 0u);
    EXPECT_EQ(Value(kQdlKey, u"FwDownloadErr"), 1u);
}

// Kept: the status keys are written, never created.
TEST_F(ShellTest, StatusKeysAreNotCreated) {
    // Both keys are taken away before the run. It still ends with the code for the missing file,
    // so a status that cannot be stored does not change the outcome.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kFwDownloadKey);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kQdlKey);
    EXPECT_EQ(Run(u"-f missing.spk -a"), 1);
    HKEY h = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kQdlKey, 0, KEY_READ, &h), ERROR_SUCCESS);
}

// With -silent the console stays empty and no Enter is asked for, even without -a. The error goes
// to the log, whose wording differs from the console's: "not exist" there, "does not exist" here.
TEST_F(ShellTest, SilentAndCase) {
    EXPECT_EQ(Run(u"-silent -f missing.spk"), 1);
    EXPECT_EQ(Console(), "");
    EXPECT_NE(ReadDeviceFile(u"\\Windows\\pxn.txt").find("Download failed, folder or file not exist"),
              std::string::npos);
    // Kept: only the lower-case spelling counts.
    EXPECT_EQ(Run(u"-SILENT -f missing.spk -a"), 1);
    EXPECT_NE(Console().find("folder or file does not exist"), std::string::npos);
    ClearConsole();
    EXPECT_EQ(Run(u"-GUI -f missing.spk -a"), 1);
    // No window is left over from the run, as -GUI in capitals does not ask for the dialog.
    EXPECT_TRUE(ce::ui::TopLevelWindows(false).empty());
}

TEST_F(ShellTest, LogFileNameFromThePort) {
    // The log name takes the port without its colon, so zeq5: gives pxn_zeq5.txt.
    EXPECT_EQ(Run(u"-p zeq5: -f missing.spk -a"), 1);
    EXPECT_NE(ReadDeviceFile(u"\\Windows\\pxn_zeq5.txt").find("ArgV"), std::string::npos);
    // Only the part after the last backslash gets into the name: ..\..\x gives pxn_x.txt, which
    // keeps the log in the program's folder whatever the port argument holds.
    EXPECT_EQ(Run(u"-p ..\\..\\x -f missing.spk -a"), 1);
    EXPECT_NE(ReadDeviceFile(u"\\Windows\\pxn_x.txt").find("ArgV"), std::string::npos);
}

// A program folder that does not exist holds no log: the console says so once.
TEST_F(ShellTest, LogThatCannotBeOpenedIsReportedOnce) {
    // A folder can be removed only when it is empty, so the image file from SetUp goes first.
    ASSERT_TRUE(DeleteFileW(u"\\Windows\\fw.spk"));
    ASSERT_TRUE(RemoveDirectoryW(u"\\Windows"));
    EXPECT_EQ(Run(u"-f missing.spk -a"), 1);
    const std::string line = "e:Cannot open the log file \\Windows\\pxn.txt, the run goes on without a log.\r\n";
    const std::string t = Console();
    EXPECT_EQ(t.rfind("s:PXN version: 1.0.0.1\r\n" + line, 0), 0u) << t;
    // The first message starts right after the version line, at position 24, which is less than
    // the length of the message. A search from line.size() therefore skips the first one and can
    // find only a second.
    EXPECT_EQ(t.find(line, line.size()), std::string::npos) << t;
    // A log that opens is not mentioned.
    ASSERT_TRUE(CreateDirectoryW(u"\\Windows", nullptr));
    // Drops the output of the first run, which does hold the message.
    ClearConsole();
    EXPECT_EQ(Run(u"-f missing.spk -a"), 1);
    EXPECT_EQ(Console().find("Cannot open the log file"), std::string::npos) << Console();
}

// A second instance ends with 6, writes nothing and leaves the running one's log alone.
TEST_F(ShellTest, SecondInstance) {
    WriteDeviceFile(u"\\Windows\\pxn.txt", "the running instance's log\r\n");
    // The test plays the running instance by holding the mutex itself. The handle stays open until
    // both runs are over, since the name goes away with its last handle.
    HANDLE running = CreateMutexW(nullptr, TRUE, kInstanceMutexName);
    EventWatch events;
    EXPECT_EQ(Run(u"-f fw.spk -a"), 6);
    EXPECT_EQ(Console(),
              "s:PXN version: 1.0.0.1\r\n"
              "s:Another PXN instance has been running, exit this instance now ...\r\n");
    // The planted text is unchanged, so the second instance ended before it opened the log.
    EXPECT_EQ(ReadDeviceFile(u"\\Windows\\pxn.txt"), "the running instance's log\r\n");
    EXPECT_EQ(events.Order(), "");
    EXPECT_FALSE(HasValue(kQdlKey, u"FwDownloadErr"));
    // -multi runs beside it.
    EXPECT_EQ(Run(u"-multi -f missing.spk -a"), 1);
    CloseHandle(running);
}

// The same with the running instance in another Linux process on the same
// device folder; its end, however it ends, frees the name.
TEST_F(ShellTest, SecondInstanceAcrossLinuxProcesses) {
    // out carries the child's output to the test, in carries input to the child. The test keeps
    // in[1] open without writing, so the child sees no end of input and stays at its prompt.
    int out[2], in[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(in), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // The child must not keep the test's ends of the pipes; with its own copy of in[1] it could
    // never see the end of its input.
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::string root = Root();
    // The same root gives both processes the same device folder. Without -a the help run waits for
    // Enter, which keeps the instance alive as long as the test needs it.
    const char *argv[] = {FLASHWRIGHT_BIN, "--root", root.c_str(), "-h", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, FLASHWRIGHT_BIN, &fa, nullptr, const_cast<char **>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The test gives up the child's ends. If it kept out[1], the read below would block for ever
    // after an early end of the child instead of returning 0.
    close(out[1]);
    close(in[0]);
    // The other instance holds the name once it waits for Enter.
    std::string seen;
    char buf[4096];
    // The prompt may arrive split over several reads, so the text is collected and searched as a
    // whole. A read of 0 or less means that the child ended or the pipe failed, and the test stops
    // there.
    while (seen.find("Press Enter") == std::string::npos) {
        ssize_t n = read(out[0], buf, sizeof buf);
        ASSERT_GT(n, 0) << seen;
        seen.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(Run(u"-f fw.spk -a"), 6);
    // SIGKILL lets the child release nothing by itself. waitpid then makes sure that it is gone
    // before the next run asks for the name.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    close(in[1]);
    ClearConsole();
    // The run gets past the instance check: it ends with 1 for the missing file instead of 6.
    EXPECT_EQ(Run(u"-f missing.spk -a"), 1);
    EXPECT_EQ(Console().find("Another PXN instance"), std::string::npos);
}

// ---- the progress dialog ---------------------------------------------------------------------

class DialogTest : public ShellTest {
protected:
    // These tests create the dialog and send it the TAVREL_WM messages without starting the
    // program, so the messages and the resources have to be registered here.
    void SetUp() override {
        ShellTest::SetUp();
        RegisterFwUpdateMessages();
        RegisterFlashwrightResources();
    }
    // The buffer starts zeroed, so a control without text gives an empty string; at most 127
    // characters are fetched.
    static std::u16string ItemText(HWND dlg, int id) {
        WCHAR text[128] = {};
        GetDlgItemTextW(dlg, id, text, 128);
        return text;
    }
    // Empties the queue and returns without waiting. Sent messages have taken effect already, but
    // posted ones, such as the updates of the progress bar, need this before a check.
    static void Pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
};

TEST_F(DialogTest, ProcedureDrivenHeadless) {
    // Comes before the creation, which would fail if a class used by the template were not known
    // yet.
    RegisterProgressDialog(GetModuleHandleW(nullptr));
    HWND dlg = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(102), nullptr, ProgressDialogProc, 0);
    ASSERT_NE(dlg, nullptr);
    // The controls by their use here: 1000 is Close, 1001 the list of states, 1002 the progress
    // bar and 1003 the status text.
    HWND close = GetDlgItem(dlg, 1000);
    EXPECT_FALSE(IsWindowEnabled(close));
    struct Case {
        DWORD code;
        const char *text;
    } cases[] = {{0, "Firmware download incomplete"},
                 {1, "Firmware download successful"},
                 {5001, "Firmware file not found!"},
                 {5082, "Module mode check failed."},
                 {0x23, "Firmware download error:35"}};
    for (auto &c : cases) {
        // Close is disabled again for each code, so its state afterwards comes from this message
        // alone. Only code 0, an incomplete download, leaves it disabled. A code without a text of
        // its own is shown in decimal, 0x23 as 35.
        EnableWindow(close, FALSE);
        SendMessageW(dlg, TAVREL_WM_FWUPDATE_STATUS, c.code, 0);
        EXPECT_EQ(Narrow(ItemText(dlg, 1003)), c.text);
        EXPECT_EQ(IsWindowEnabled(close) != FALSE, c.code != 0) << c.code;
    }
    SendMessageW(dlg, TAVREL_WM_FWUPDATE_STATE, reinterpret_cast<WPARAM>(u"Checking modem mode ..."), 0);
    SendMessageW(dlg, TAVREL_WM_FWUPDATE_STATE, reinterpret_cast<WPARAM>(u"Downloading firmware ..."), 0);
    // Each state message adds a row, and earlier rows stay.
    EXPECT_EQ(SendDlgItemMessageW(dlg, 1001, LB_GETCOUNT, 0, 0), 2);
    SendMessageW(dlg, TAVREL_WM_FWUPDATE_PROGRESS, 40, 100);
    Pump();
    EXPECT_EQ(SendDlgItemMessageW(dlg, 1002, PBM_GETPOS, 0, 0), 40);
    // Kept: Enter closes the dialog (the default push button's command).
    ce::ui::PressKey(dlg, VK_RETURN);
    MSG msg;
    bool quit = false;
    // IsDialogMessageW is what turns Enter into the command of the default button. WM_QUIT is
    // looked for before it, as that message belongs to no window. Peeking instead of waiting lets
    // the test fail, not hang, when no quit comes.
    while (!quit && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            quit = true;
            break;
        }
        if (!IsDialogMessageW(dlg, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    EXPECT_TRUE(quit);
    EXPECT_FALSE(IsWindow(dlg));
}

// Kept: progress goes to the dialog as a truncated single-precision percentage.
TEST_F(DialogTest, ProgressReports) {
    RegisterProgressDialog(GetModuleHandleW(nullptr));
    HWND dlg = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(102), nullptr, ProgressDialogProc, 0);
    ASSERT_NE(dlg, nullptr);
    // ReportProgress takes no window and uses this global. It is cleared before the dialog is
    // destroyed, so nothing reports to a window that is gone.
    g_hDlg = dlg;
    struct Case {
        DWORD done, total;
        // Fractions are cut, not rounded: 2 of 3 is 66.67 and gives 66, and 99999 of 100000 gives
        // 99, so 100 is shown only at the end.
        LRESULT pos;
    } cases[] = {{1, 3, 33}, {2, 3, 66}, {3, 3, 100}, {0, 5, 0}, {99999, 100000, 99}};
    for (auto &c : cases) {
        ReportProgress(c.done, c.total);
        Pump();
        EXPECT_EQ(SendDlgItemMessageW(dlg, 1002, PBM_GETPOS, 0, 0), c.pos) << c.done << "/" << c.total;
    }
    g_hDlg = nullptr;
    DestroyWindow(dlg);
    Pump();
}

// The dialog of a -gui run as the live view shows it on a terminal of 80 x
// 24: whole from the start, its rows pressed together, the progress bar and
// Close in view. Once the final status came, Close has the focus and shows
// its mark; Enter closes the dialog.
TEST_F(DialogTest, OnATerminalOf80x24TheDialogIsWholeAndCloseTakesTheFocus) {
    using ce::ui::LiveView;
    ce::ui::SetDialogRoom(80, 24 - LiveView::kFooterRows);  // as the live view's Start does
    RegisterProgressDialog(GetModuleHandleW(nullptr));
    HWND dlg = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(102), nullptr, ProgressDialogProc, 0);
    // The room is needed only while the dialog is laid out. It is reset before the assertion, so a
    // failed creation does not leave it set for later tests.
    ce::ui::SetDialogRoom(0, 0);
    ASSERT_NE(dlg, nullptr);
    SetDlgItemTextW(dlg, 1003, u"Firmware update incomplete");
    for (const char16_t *line : {u"Checking modem mode ...", u"Switching device to boot & hold mode ..."})
        SendMessageW(dlg, TAVREL_WM_FWUPDATE_STATE, reinterpret_cast<WPARAM>(line), 0);
    SendMessageW(dlg, TAVREL_WM_FWUPDATE_PROGRESS, 40, 100);
    Pump();
    LiveView view;
    const std::string event = "USB bus: module 9x15 (serial): released 7A5C:0A15";
    // Draws a new frame on each call, so the same lambda shows the screen before and after the
    // final status.
    auto screen = [&] {
        std::string out;
        for (auto &l : view.Frame(80, 24, event)) out += l + "\n";
        return out;
    };
// The 24 rows are 22 of the dialog and two below it, the event and the keys. The bar is 71 cells
// wide, and 40 percent of that is 28.4, so 28 are filled. Close is still disabled and drawn in
// round brackets.
EXPECT_EQ(screen(),
              "+- PXN ------------------------------------------------------------------------+\n"
              "|                                                                              |\n"
              "|  [Firmware update incomplete                                             ]   |\n"
              "|  +-----------------------------------------------------------------------+   |\n"
              "|  |Checking modem mode ...                                                |   |\n"
              "|  |Switching device to boot & hold mode ...                               |   |\n"
              "|  |                                                                       |   |\n"
              "|  |                                                                       |   |\n"
              "|  |                                                                       |   |\n"
              "|  |                                                                       |   |\n"
              "|  |                                                                       |   |\n"
              "|  |                                                                       |   |\n"
              "|  |                                                                       |   |\n"
              "|  |                                                                       |   |\n"
              "|  |                                                                       |   |\n"
              "|  +-----------------------------------------------------------------------+   |\n"
              "|                                                                              |\n"
              "|  [############################...........................................]   |\n"
              "|                                  ( Close )                                   |\n"
              "|                                                                              |\n"
              "|                                                                              |\n"
              "+------------------------------------------------------------------------------+\n"
              "USB bus: module 9x15 (serial): released 7A5C:0A15\n"
              "Tab: next control  arrows: move  Space: press/tick/edit cell  Enter/Esc\n");

    SendMessageW(dlg, TAVREL_WM_FWUPDATE_STATUS, 1, 0);
    const std::string done = screen();
    // The final status enables Close, now in square brackets, and the star in front marks the
    // focus. The match starts at the left border, so the column is checked as well.
    EXPECT_NE(done.find("\n|                                 *[ Close ]"), std::string::npos) << done;
    // The key goes through the view, as from a terminal, and takes effect only when the loop below
    // handles the messages.
    view.Press(LiveView::Key::Enter);
    MSG msg;
    bool quit = false;
    while (!quit && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        quit = msg.message == WM_QUIT;
        if (!quit && !IsDialogMessageW(dlg, &msg)) DispatchMessageW(&msg);
    }
    EXPECT_TRUE(quit);
    EXPECT_FALSE(IsWindow(dlg));
}

// A -gui run: the dialog follows the run and stays until Close; its text
// rendering is what the user sees.
TEST_F(DialogTest, GuiRunRendering) {
    ScriptSuccess();
    struct Watch {
        std::string rendering;
        // Runs beside the program, because the -gui run does not return while its dialog is open.
        // It looks every 50 ms for a window whose Close is enabled, the sign that the final status
        // came, keeps the rendering and presses Enter.
        static DWORD WINAPI Run(LPVOID p) {
            auto *w = static_cast<Watch *>(p);
            for (;;) {
                auto windows = ce::ui::TopLevelWindows(true);
                if (!windows.empty()) {
                    HWND dlg = windows.front();
                    if (IsWindowEnabled(GetDlgItem(dlg, 1000))) {
                        Sleep(100);  // the progress bar's posted updates
                        w->rendering = ce::ui::RenderWindow(dlg);
                        ce::ui::PressKey(dlg, VK_RETURN);
                        return 0;
                    }
                }
                Sleep(50);
            }
        }
    } watch;
    HANDLE h = CreateThread(nullptr, 0, Watch::Run, &watch, 0, nullptr);
    EXPECT_EQ(Run(u"-gui -f fw.spk"), 0);
    // The rendering is read only after the thread has ended, as it is written there without a
    // lock.
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    const std::string &r = watch.rendering;
    EXPECT_NE(r.find("PXN"), std::string::npos) << r;
    EXPECT_NE(r.find("Firmware download successful"), std::string::npos) << r;
    EXPECT_NE(r.find("Checking modem mode ..."), std::string::npos) << r;
    EXPECT_NE(r.find("Downloading firmware ..."), std::string::npos) << r;
    EXPECT_NE(r.find("[ Close ]"), std::string::npos) << r;
    EXPECT_NE(r.find("####"), std::string::npos) << r;
    std::printf("%s", r.c_str());
    // The console stays quiet about the dots with a dialog.
    EXPECT_EQ(Console().find("\r\n.\r\n"), std::string::npos);
}

}  // namespace

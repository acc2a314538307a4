// Debug log: filter, registry over-rides, line format, rotation, alter event,
// scramble, start-up from a record, trace scope, assertions, close.
#include <regex>

#include "toolbox_fixture.h"

using namespace tbtest;

namespace {

// The first key holds settings common to all instances, the second those of the instance "Tst".
// The key's last part is the instance text passed to TbdInitialize, so tests that open the log
// under another name need another key.
const WCHAR *kCommon = u"Software\\ToolBoxDebug";
const WCHAR *kInst = u"Software\\ToolBoxDebug\\Tst";

// Opens the log without a file, lines going to the debugger output.
void OpenDebugOnly() {
    // The file sink is switched off before the start-up, which is why a null file name is accepted
    // there.
    TbdSetSwitch(TBDS_OutputToFile, false);
    TbdSetSwitch(TBDS_OutputToDebug, true);
    // A failing ASSERT leaves only this helper, not the test that called it; the test then runs on
    // with a closed log.
    ASSERT_TRUE(TbdInitialize(nullptr, u"Tst", 0, true));
}

// The start-up record as ApiExerciser fills it.
TbdConfig ApiExerciserRecord() {
    // The empty braces zero the whole record, so a class switch not named below stays off.
    // StartFromConfigRegistryWins relies on this for TBCT_READ.
    TbdConfig cfg{};
    cfg.level = 1;
    cfg.bAllFunctions = cfg.bAllMemory = cfg.bInfo = true;
    cfg.dwMaxLogSize = 100000;
    cfg.hRegRoot = HKEY_CURRENT_USER;
    cfg.bLogOwnVersion = true;
    StrCopyW(cfg.szLibraryName, u"ApiExerciser", MAX_PATH);
    return cfg;
}

// Drops the recorded message boxes, beeps and breaks. The platform adds them up over the whole
// test, so a loop that expects exact numbers per case has to call this first.
void ClearRecords() {
    ce::system::ClearMessageBoxes();
    ce::system::ClearMessageBeeps();
    ce::system::ResetDebugBreakCount();
}

}  // namespace

// Observes the log from outside: the debugger output through a capture, the bytes of the log file,
// and the platform's records of message boxes, beeps and debug breaks. Tests that write a file run
// inside AsProgram, because a plain file name is placed in the running program's folder. Each test
// starts from the log's initial values: both thresholds 3, the information class off, assertions
// shown in a message box.
class TbdLogTest : public ToolboxTest {};

TEST_F(TbdLogTest, FilterTable) {
    struct Case {
        int cls, level, fileThr, debugThr;
        bool classOn, written;
    };
    // A line passes if its class is 6, or if its class is switched on and its level reaches at
    // least one of the two thresholds. For example level 1 with thresholds 1 and 3 is written,
    // level 0 with the same thresholds is not. Classes outside the table, here 7 and -1, are
    // dropped without a report.
    const Case cases[] = {
        {4, 3, 3, 3, false, false},  // initial settings: class off
        {4, 3, 3, 3, true, true},    {4, 2, 3, 3, true, false},  {4, 0, 3, 0, true, true},  // thresholds are alternatives
        {4, 1, 1, 3, true, true},    {4, 0, 1, 3, true, false},  {6, 0, 3, 3, false, true},  // class 6 always
        {6, -5, 3, 3, false, true},  {0, 3, 0, 0, false, false}, {0, 3, 0, 0, true, true},  // class 0 only by setter
        {7, 3, 0, 0, true, false},   {-1, 3, 0, 0, true, false}, {5, 9, 3, 3, true, true},
    };
    OpenDebugOnly();
    ce::system::DebugCapture cap;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        for (int k = 0; k < TBDCT_LAST; ++k) TbdSetClassEnable(k, false);
        // The range test keeps the bad class numbers away from the setter, which would count a
        // debug break and fail the check at the end.
        if (c.classOn && c.cls >= 0 && c.cls < TBDCT_LAST) TbdSetClassEnable(c.cls, true);
        TbdSetTraceLevel(c.fileThr, 1);
        // The second argument selects the threshold: 1 sets the file's, 2 the debugger's, and 0
        // sets both, as other tests use it.
        TbdSetTraceLevel(c.debugThr, 2);
        cap.Clear();
        TbdLog(c.cls, c.level, u"marker %d", n);
        EXPECT_EQ(cap.Count(u"marker "), c.written ? 1u : 0u);
        ++n;
    }
    EXPECT_EQ(ce::system::DebugBreakCount(), 0u);
}

TEST_F(TbdLogTest, RegistryOverrides) {
    struct Value {
        HKEY root;
        const WCHAR *key, *name;
        const WCHAR *text;  // null: DWORD
        DWORD dw;
    };
    struct Case {
        const char *what;
        std::vector<Value> values;
        // These are the values expected after the start-up. A case without an effective registry
        // value expects the built-in ones: 3, 3, 100000000 and false.
        LONG fileLevel, debugLevel, maxLog;
        bool info;
    };
    const WCHAR *kLong = u"TBDOL_ERRORxxxxxxxxxxxxxxxxxxxxx";  // 32 characters
    // The cases fix the order of precedence: a value of the instance key beats the common key, a
    // value for one sink beats the one for all sinks, and HKEY_CURRENT_USER beats
    // HKEY_LOCAL_MACHINE. A text that is no level name changes nothing. The names read as numbers:
    // TBDOL_TRACE 0, TBDOL_INFORMATION 1, TBDOL_ERROR 2.
    const std::vector<Case> cases = {
        {"none", {}, 3, 3, 100000000, false},
        {"common level", {{HKEY_CURRENT_USER, kCommon, u"TraceLevel", u"TBDOL_ERROR", 0}}, 2, 2, 100000000, false},
        {"instance wins",
         {{HKEY_CURRENT_USER, kCommon, u"TraceLevel", u"TBDOL_ERROR", 0},
          {HKEY_CURRENT_USER, kInst, u"TraceLevelAll", u"TBDOL_TRACE", 0}},
         0, 0, 100000000, false},
        {"lower case", {{HKEY_LOCAL_MACHINE, kCommon, u"TraceLevel", u"tbdol_error", 0}}, 2, 2, 100000000, false},
        {"file over all",
         {{HKEY_CURRENT_USER, kCommon, u"TraceLevel", u"TBDOL_ERROR", 0},
          {HKEY_CURRENT_USER, kCommon, u"TraceLevelFile", u"TBDOL_TRACE", 0}},
         0, 2, 100000000, false},
        {"not a level", {{HKEY_CURRENT_USER, kCommon, u"TraceLevel", u"LOUD", 0}}, 3, 3, 100000000, false},
        {"too long in HKCU, HKLM read",
         {{HKEY_CURRENT_USER, kCommon, u"TraceLevel", kLong, 0},
          {HKEY_LOCAL_MACHINE, kCommon, u"TraceLevel", u"TBDOL_INFORMATION", 0}},
         1, 1, 100000000, false},
        {"HKCU wins over HKLM",
         {{HKEY_CURRENT_USER, kCommon, u"TBCT_INFO", nullptr, 0}, {HKEY_LOCAL_MACHINE, kCommon, u"TBCT_INFO", nullptr, 1}},
         3, 3, 100000000, false},
        {"class from HKLM", {{HKEY_LOCAL_MACHINE, kInst, u"TBCT_INFO", nullptr, 7}}, 3, 3, 100000000, true},
        {"size", {{HKEY_CURRENT_USER, kCommon, u"MaxLogSize", nullptr, 5000}}, 3, 3, 5000, false},
        {"size 0 refused", {{HKEY_CURRENT_USER, kCommon, u"MaxLogSize", nullptr, 0}}, 3, 3, 100000000, false},
        {"size negative refused",
         {{HKEY_CURRENT_USER, kCommon, u"MaxLogSize", nullptr, 0x80000000u}}, 3, 3, 100000000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the values of the previous case would still be found by the next start-up.
        ce::registry::Clear();
        for (const Value &v : c.values) {
            if (v.text)
                ASSERT_TRUE(WriteRegString(v.root, v.key, v.name, v.text));
            else
                ASSERT_TRUE(WriteRegDword(v.root, v.key, v.name, v.dw));
        }
        TbdResetForTest();
        TbdSetSwitch(TBDS_OutputToFile, false);
        ASSERT_TRUE(TbdInitialize(nullptr, u"Tst", 0, true));
        EXPECT_EQ(TbdGetFileLevel(), c.fileLevel);
        EXPECT_EQ(TbdGetDebugLevel(), c.debugLevel);
        // The registry holds an unsigned DWORD but the limit is a signed LONG: 0x80000000 would be
        // a negative size, so it is refused like 0 and the default stays.
        EXPECT_EQ(TbdGetMaxLogSize(), c.maxLog);
        EXPECT_EQ(TbdGetClassEnable(TBCT_INFO), c.info);
        TbdClose();
    }
}

TEST_F(TbdLogTest, RefusedSwitchChangesAreLogged) {
    WriteRegDword(HKEY_CURRENT_USER, kCommon, u"OutputToFile", 0);
    // The common key is applied first and turns the file off before it was opened; the instance's
    // 1 then comes too late and is refused with a message. The debugger output is enabled as well
    // so that the capture can see that message.
    WriteRegDword(HKEY_CURRENT_USER, kInst, u"OutputToFile", 1);
    WriteRegDword(HKEY_CURRENT_USER, kCommon, u"OutputToDebug", 1);
    WriteRegDword(HKEY_CURRENT_USER, kCommon, u"OutputDateTimeInHeader", 0);
    ce::system::DebugCapture cap;
    // An ASSERT inside such a lambda ends only the lambda and with it the emulated program; the
    // checks behind AsProgram still run.
    AsProgram([&] {
        ASSERT_TRUE(TbdInitialize(u"x.txt", u"Tst", 0, true));
        EXPECT_FALSE(TbdGetSwitch(TBDS_OutputToFile));
        EXPECT_TRUE(TbdGetSwitch(TBDS_OutputDateTimeInHeader));
        TbdClose();
    });
    EXPECT_FALSE(Exists(u"\\Windows\\x.txt"));
    EXPECT_EQ(cap.Count(u"TBD : \"OutputToFile\" can NOT be enabled from the registry if it was initially disabled"),
              1u);
    EXPECT_EQ(cap.Count(u"TBD : \"OutputDateTimeInHeader\" can NOT be enabled or disabled from the registry"), 1u);
}

TEST_F(TbdLogTest, LineFormatHeaderAndLengthLimit) {
    std::string text;
    AsProgram([&] {
        ASSERT_TRUE(TbdInitialize(u"fmt.txt", u"Tst", 0, true));
        EXPECT_STREQ(Narrow(TbdGetLogPath()).c_str(), "\\Windows\\fmt.txt");
        TbdSetClassEnable(TBCT_INFO, true);
        // Both thresholds at 0 let every level of the enabled class through, which the lines with
        // levels 0 to 2 need.
        TbdSetTraceLevel(0, 0);
        TbdLog(TBCT_INFO, 1, u"hello %s %d", u"world", 42);
        TbdSetSwitch(TBDS_OutputTickCount, true);
        TbdLog(TBCT_INFO, 3, u"ticks");
        TbdSetSwitch(TBDS_OutputTickCount, false);
        // Two limits meet here. A message of 1024 characters is accepted and then cut with its
        // line to 1023 characters; one of 1025 does not fit the message buffer and is logged
        // empty.
        std::u16string exact(1024, u'a'), over(1025, u'b');
        TbdLog(TBCT_INFO, 2, u"%s", exact.c_str());
        TbdLog(TBCT_INFO, 0, u"%s", over.c_str());
        // Level 7 has no letter and is shown as '?'; the null format gives an empty message
        // instead of a failure.
        TbdLog(TBCT_INFO, 7, nullptr);
        TbdClose();
    });
    text = ReadFileBytes(u"\\Windows\\fmt.txt");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\0'), std::string::npos) << "no terminator bytes in the file";
    // rfind with position 0 can match only at the start of the text, so this is a "begins with"
    // check. The tests below use the same form.
    EXPECT_EQ(text.rfind("\r\n======= Tst -", 0), 0u);
    EXPECT_NE(text.find(" =======\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n=======\r\nLog Ended"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");

    // Matches the local time with milliseconds, then the counter in seconds with six decimals. The
    // letter before the colon follows the level: t for 0, i for 1, E for 3.
    const std::string ts = R"(\d\d:\d\d:\d\d\.\d{3} \d+\.\d{6})";
    EXPECT_TRUE(std::regex_search(text, std::regex("\nTst " + ts + R"( 0x[0-9a-f]{8} i :   hello world 42\r\n)")));
    EXPECT_TRUE(std::regex_search(text, std::regex("\nTst " + ts + R"( 0x[0-9a-f]{8}TC 0x[0-9a-f]{8} :  E :   ticks\r\n)")));
    EXPECT_TRUE(std::regex_search(text, std::regex("\nTst " + ts + R"( 0x[0-9a-f]{8} t :   \r\n)")))
        << "an over-long message is logged empty";
    EXPECT_TRUE(std::regex_search(text, std::regex(R"( \? : \r\n)"))) << "null format, unknown level";

    size_t a = text.find("aaaa");
    ASSERT_NE(a, std::string::npos);
    // Measures the line from behind the previous line end up to and including its own CR LF, so
    // the 1023 characters cover prefix, message and line end together.
    size_t start = text.rfind('\n', a) + 1;
    size_t end = text.find("\r\n", a) + 2;
    EXPECT_EQ(end - start, 1023u) << "a line holds at most 1023 characters and keeps its end";
}

TEST_F(TbdLogTest, RotationReplacesReadOnlyBackup) {
    std::string before;
    AsProgram([&] {
        HANDLE h = CreateFileW(u"\\Windows\\rot.txt_BACKUP", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD w;
        WriteFile(h, "old", 3, &w, nullptr);
        CloseHandle(h);
        // The read-only attribute would make a plain overwrite of the old backup fail, so the
        // rotation has to get past it.
        ASSERT_TRUE(SetFileAttributesW(u"\\Windows\\rot.txt_BACKUP", FILE_ATTRIBUTE_READONLY));

        ASSERT_TRUE(TbdInitialize(u"rot.txt", u"Tst", 300, true));
        int i = 0;
        // Fill up to the limit; the line that finds the file at the limit rotates first.
        while (static_cast<LONG>(ReadFileBytes(u"\\Windows\\rot.txt").size()) < 300) TbdLog(6, 3, u"line %d", i++);
        // This is the file as the next line will find it, at 300 bytes or more. The rotation must
        // move exactly these bytes to the backup, which is compared after the program's end.
        before = ReadFileBytes(u"\\Windows\\rot.txt");
        TbdLog(6, 3, u"after rotation");
        std::string now = ReadFileBytes(u"\\Windows\\rot.txt");
        EXPECT_EQ(now.rfind("Tst ", 0), 0u) << "the emptied file starts with the new line";
        EXPECT_NE(now.find("after rotation\r\n"), std::string::npos);
        // One line end means that the header is not written again after a rotation; it would bring
        // several of its own.
        EXPECT_EQ(CountOf(now, "\r\n"), 1u);
        TbdClose();
    });
    EXPECT_EQ(ReadFileBytes(u"\\Windows\\rot.txt_BACKUP"), before);
}

TEST_F(TbdLogTest, AlterEventRereadsRegistryOnce) {
    OpenDebugOnly();
    EXPECT_EQ(TbdGetFileLevel(), 3);
    WriteRegString(HKEY_LOCAL_MACHINE, kInst, u"TraceLevelFile", u"TBDOL_TRACE");
    // The log creates this event at start-up under its instance name in upper case. OpenEventW
    // finds only existing events, so a valid handle also proves that it was created.
    HANDLE ev = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"ToolBoxDebug_AlterEvent_TST");
    ASSERT_NE(ev, nullptr);
    TbdLog(6, 0, u"before");
    EXPECT_EQ(TbdGetFileLevel(), 3) << "nothing re-read without the event";
    // The signal has no effect by itself; the next TbdLog call polls the event and reads the
    // registry before it goes on.
    SetEvent(ev);
    TbdLog(6, 0, u"poll");
    EXPECT_EQ(TbdGetFileLevel(), 0);
    // The first poll consumed the signal. This new value must therefore stay unread, although
    // another line is logged after it.
    WriteRegString(HKEY_LOCAL_MACHINE, kInst, u"TraceLevelFile", u"TBDOL_ERROR");
    TbdLog(6, 0, u"poll again");
    EXPECT_EQ(TbdGetFileLevel(), 0) << "one signal, one re-read";
    CloseHandle(ev);
}

TEST_F(TbdLogTest, ScrambleRoundTrip) {
    WriteRegDword(HKEY_CURRENT_USER, u"Software\\Tavrel Inc", u"enable encrypt", 1);
    AsProgram([&] {
        ASSERT_TRUE(TbdInitialize(u"enc.txt", u"Tst", 0, true));
        TbdLog(6, 3, u"secret line");
        TbdClose();
    });
    std::string raw = ReadFileBytes(u"\\Windows\\enc.txt");
    // An empty file would also contain no "secret", so the next check means something only once
    // this one has passed.
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.find("secret"), std::string::npos);
    std::string plain = raw;
    // The scrambling is an XOR of every byte with one mask, so applying the same mask again gives
    // back the plain text.
    for (char &c : plain) c = static_cast<char>(c ^ TbdScrambleMask());
    EXPECT_EQ(plain.rfind("\r\n======= Tst -", 0), 0u) << "the header is scrambled too";
    EXPECT_NE(plain.find("secret line\r\n"), std::string::npos);
}

TEST_F(TbdLogTest, StartFromConfigRegistryWins) {
    ce::system::VersionInfo vi;
    vi.fileVersion[0] = 1, vi.fileVersion[1] = 2, vi.fileVersion[2] = 3, vi.fileVersion[3] = 4;
    ce::system::RegisterVersionInfo(u"\\Windows\\Flashwright.exe", vi);
    // The record asks for level 1, but this value is applied over it and leaves the threshold at
    // 3. The size limit has no registry value, so the record's 100000 holds.
    WriteRegString(HKEY_CURRENT_USER, u"Software\\ToolBoxDebug\\ApiExerciser", u"TraceLevel", u"TBDOL_NONE");
    const TbdConfig cfg = ApiExerciserRecord();
    AsProgram([&] {
        EXPECT_TRUE(TbdInitializeFromConfig(u"ApiExerciser.txt", u"ApiExerciser", true, &cfg, nullptr));
        EXPECT_EQ(TbdGetFileLevel(), 3);
        EXPECT_EQ(TbdGetMaxLogSize(), 100000);
        EXPECT_TRUE(TbdGetClassEnable(TBDCT_ALL_FUNCTIONS));
        EXPECT_FALSE(TbdGetClassEnable(TBCT_READ));
        TbdLog(TBCT_INFO, 1, u"dropped line");
        TbdLog(TBCT_INFO, 3, u"error line");
        TbdUninitialize();
    });
    std::string text = ReadFileBytes(u"\\Windows\\ApiExerciser.txt");
    // The start-up switches classes on and would report each change, but at a level below 3. The
    // absence of these lines shows that the thresholds were not lowered on the way, even for a
    // moment.
    EXPECT_EQ(text.find("Class enable state change"), std::string::npos) << "filtered: thresholds still 3";
    EXPECT_NE(text.find("Version: 1.2.3.4\r\n"), std::string::npos);
    EXPECT_EQ(text.find("dropped line"), std::string::npos);
    EXPECT_NE(text.find("error line"), std::string::npos);
    EXPECT_EQ(text.find("Default logging level:"), std::string::npos);
}

// With the programs' record (level 1, class 4 on) and no registry values the
// start-up writes "Default logging level:" as an information line, before the
// version line.
TEST_F(TbdLogTest, StartFromConfigWritesTheDefaultLevelLine) {
    const TbdConfig cfg = ApiExerciserRecord();
    AsProgram([&] {
        EXPECT_TRUE(TbdInitializeFromConfig(u"ApiExerciser.txt", u"ApiExerciser", true, &cfg, nullptr));
        TbdUninitialize();
    });
    const std::string text = ReadFileBytes(u"\\Windows\\ApiExerciser.txt");
    const std::string written = " i :   Default logging level:\r\n";
    // The search text includes the level letter and the CR LF, so it finds the line only as an
    // information line with nothing behind the colon. The second search starts behind it to rule
    // out a repetition.
    const size_t line = text.find(written);
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_EQ(text.find("Default logging level:", line + written.size()), std::string::npos) << "written once";
    EXPECT_LT(line, text.find("Version: "));
}

TEST_F(TbdLogTest, LibraryVersionFallsBackToProgramFolder) {
    TbdConfig cfg{};
    cfg.level = 1;
    cfg.bInfo = true;
    // With this switch off the version of the named library is wanted instead of the program's
    // own. The library exists nowhere on the device, so both ways of finding it fail.
    cfg.bLogOwnVersion = false;
    StrCopyW(cfg.szLibraryName, u"nolib.dll", MAX_PATH);
    AsProgram([&] {
        EXPECT_TRUE(TbdInitializeFromConfig(u"lib.txt", u"Tst", true, &cfg, nullptr));
        TbdUninitialize();
    });
    std::string text = ReadFileBytes(u"\\Windows\\lib.txt");
    EXPECT_NE(text.find(" E :   Failed to load library: nolib.dll\r\n"), std::string::npos);
    EXPECT_NE(text.find(R"( i :   ProcessId = 0x)"), std::string::npos);
    EXPECT_NE(text.find(" i :   \\Windows\\Flashwright.exe\r\n"), std::string::npos);
    // The second attempt uses the full path in the program's folder; its failure is logged
    // separately from the one for the bare name.
    EXPECT_NE(text.find(R"(Failed to load library: \Windows\nolib.dll)"), std::string::npos);
    EXPECT_EQ(text.find("Version:"), std::string::npos);
}

TEST_F(TbdLogTest, ConfigFileNameMustStayInLogFolder) {
    // Each name could lead out of the log folder: the dot names and path separators to another
    // folder, a colon to a drive, a device or a stream-like name.
    const WCHAR *refused[] = {u"..", u".", u"..\\up.txt", u"sub/x.txt", u"C:x.txt", u"COM1:", u"ZEQ5:x.txt",
                              u"log:"};
    AsProgram([&] {
        for (const WCHAR *name : refused) {
            SCOPED_TRACE(Narrow(name));
            // The start-up returns true although no log was opened, so that a program does not
            // stop because of its log. Only TbdIsInitialized tells whether lines will be kept.
            EXPECT_TRUE(TbdInitializeFromConfig(name, u"Tst", true, nullptr, nullptr)) << "the log stays closed";
            EXPECT_FALSE(TbdIsInitialized());
        }
        // "com1" inside a longer plain name is no device, so a check that looks for the letters
        // alone would refuse too much.
        EXPECT_TRUE(TbdIsPlainFileName(u"pxn_com1.txt"));
        EXPECT_TRUE(TbdInitializeFromConfig(u"pxn_com1.txt", u"Tst", true, nullptr, nullptr));
        EXPECT_TRUE(TbdIsInitialized());
        TbdUninitialize();
    });
    EXPECT_TRUE(Exists(u"\\Windows\\pxn_com1.txt"));
    EXPECT_FALSE(Exists(u"\\up.txt"));
    EXPECT_FALSE(Exists(u"\\Windows\\sub\\x.txt"));
    EXPECT_TRUE(ce::system::MessageBoxes().empty());
}

TEST_F(TbdLogTest, ClosedLogStartupReportsAndStillReturnsTrue) {
    // A log file that cannot be opened: the folder does not exist.
    TbdConfig cfg{};
    cfg.level = 1;
    AsProgram([&] {
        // The registry name replaces "a.txt". It is a full path into a folder that does not exist,
        // so creating the file fails.
        WriteRegString(HKEY_CURRENT_USER, u"Software\\ToolBoxDebug\\Tst", u"OutputFileName", u"\\nowhere\\x.txt");
        EXPECT_TRUE(TbdInitializeFromConfig(u"a.txt", u"Tst", true, &cfg, nullptr));
    });
    // The start-up still applies the record to the closed log, and each setter called on a closed
    // log raises an assertion, which by default shows a message box.
    EXPECT_FALSE(TbdIsInitialized());
    // Start-up failure, four class switches, the level and the over-ride read.
    EXPECT_EQ(ce::system::MessageBoxes().size(), 7u);
}

TEST_F(TbdLogTest, TraceScopeTotalsWithVirtualTime) {
    LONG total = 0, calls = 0;
    OpenDebugOnly();
    TbdSetClassEnable(TBDCT_ALL_FUNCTIONS, true);
    // The scope's lines have level 2 and the letter h, so the initial thresholds of 3 would drop
    // them.
    TbdSetTraceLevel(2, 0);
    ce::system::DebugCapture cap;
    const DWORD durations[] = {5, 10, 15};
    for (DWORD d : durations) {
        // The constructor writes the "+" line. The destructor adds the elapsed time and one call
        // to the caller's two counters and then writes the "-" line with the new sums: 5, then 5 +
        // 10 = 15, then 30. Sleep moves virtual time, which makes the durations exact.
        CTbdTraceScope scope(u"CModem::DeInit", &total, &calls);
        Sleep(d);
    }
    EXPECT_EQ(total, 30);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(cap.Count(u" h : + CModem::DeInit\r\n"), 3u);
    EXPECT_EQ(cap.Count(u"- CModem::DeInit (Duration = 5ms - Total time = 5ms - Total calls = 1)"), 1u);
    EXPECT_EQ(cap.Count(u"- CModem::DeInit (Duration = 10ms - Total time = 15ms - Total calls = 2)"), 1u);
    EXPECT_EQ(cap.Count(u"- CModem::DeInit (Duration = 15ms - Total time = 30ms - Total calls = 3)"), 1u);

    std::u16string longName(300, u'n');
    LONG t2 = 0, c2 = 0;
    cap.Clear();
    { CTbdTraceScope scope(longName.c_str(), &t2, &c2); }
    // A name of 300 characters is cut to 259 in the line, and the line end is kept.
    EXPECT_EQ(cap.Count(u"+ " + std::u16string(259, u'n') + u"\r\n"), 1u);
}

TEST_F(TbdLogTest, AssertOutcomes) {
    struct Case {
        bool ui, brk;
        int answer;
        size_t boxes;
        uint64_t breaks;
    };
    // With the message box on, the answer alone decides: No prevents the break although the break
    // switch is on, Yes breaks although it is off. Without the box the break switch decides.
    const Case cases[] = {
        {true, true, IDNO, 1, 0}, {true, false, IDYES, 1, 1}, {false, true, 0, 0, 1}, {false, false, 0, 0, 0},
    };
    OpenDebugOnly();
    ce::system::DebugCapture cap;
    for (const Case &c : cases) {
        ClearRecords();
        // The responder refers to the case of the current round, so it is set again in each round
        // and removed after the loop.
        ce::system::SetMessageBoxResponder([&](HWND, std::u16string_view, std::u16string_view, UINT) { return c.answer; });
        TbdSetSwitch(TBDS_UseAssertUI, c.ui);
        TbdSetSwitch(TBDS_AssertsBreakIntoDebugger, c.brk);
        EXPECT_FALSE(TbdAssert(false, "x == 1", "file.cpp", 12));
        EXPECT_EQ(ce::system::MessageBoxes().size(), c.boxes);
        EXPECT_EQ(ce::system::DebugBreakCount(), c.breaks);
        EXPECT_EQ(ce::system::MessageBeeps(), std::vector<UINT>{0xFFFFFFFFu});
    }
    // The failure is logged in all four cases, whatever the box and the break switch do.
    EXPECT_EQ(cap.Count(u"TBD : ASSERT FAILURE in \"file.cpp\" at line 12 : x == 1"), 4u);

    ClearRecords();
    ce::system::SetMessageBoxResponder({});
    TbdSetSwitch(TBDS_UseAssertUI, true);
    EXPECT_FALSE(TbdAssert(false, "p", "f.cpp", 7));
    auto boxes = ce::system::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"ASSERT FAILURE\r\nFile: f.cpp\r\nLine: 7\r\nExpression: p\r\nBreak into the debugger?");
    EXPECT_EQ(boxes[0].caption, u"Tst");
    EXPECT_EQ(boxes[0].type, 0x10134u);

    ClearRecords();
    EXPECT_TRUE(TbdAssert(true, "ok", "f.cpp", 1));
    // A threshold of 4 lies above the level of an error. With both sinks there, a failed assertion
    // shows nothing and does not break, but it still returns false to its caller.
    TbdSetTraceLevel(4, 0);
    EXPECT_FALSE(TbdAssert(false, "quiet", "f.cpp", 2));
    EXPECT_TRUE(ce::system::MessageBoxes().empty());
    EXPECT_EQ(ce::system::DebugBreakCount(), 0u);
    EXPECT_TRUE(ce::system::MessageBeeps().empty());
}

TEST_F(TbdLogTest, NullTimeBufferIsReportedNotWritten) {
    TbdSetSwitch(TBDS_UseAssertUI, false);
    EXPECT_FALSE(TbdFormatLocalTime(nullptr));
    EXPECT_FALSE(TbdFormatTimestamp(nullptr, 128));
    // Each refused call raises one assertion. With the box switched off and the break switch at
    // its initial value, that becomes one debug break per call, even though no log is open.
    EXPECT_EQ(ce::system::DebugBreakCount(), 2u);
}

TEST_F(TbdLogTest, InstanceTextNeedNotOutliveTheLog) {
    auto *name = new std::u16string(u"Transient");
    TbdSetSwitch(TBDS_OutputToFile, false);
    ASSERT_TRUE(TbdInitialize(nullptr, name->c_str(), 0, true));
    TbdClose();
    // The instance text is freed before the assertion below. A log that still used it after
    // TbdClose would read freed memory for the caption, instead of falling back to its own default
    // name.
    delete name;
    EXPECT_FALSE(TbdAssert(false, "after close", "f.cpp", 3));
    auto boxes = ce::system::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, u"ToolBoxDebug");
}

TEST_F(TbdLogTest, SettersRefuseWhileClosedAndBadClass) {
    TbdSetSwitch(TBDS_UseAssertUI, false);
    TbdSetTraceLevel(0, 0);
    TbdSetClassEnable(TBCT_INFO, true);
    TbdLogSettings();
    // One break for each of the three refused calls. The count is not cleared afterwards, so the
    // bad class below brings it to 4.
    EXPECT_EQ(ce::system::DebugBreakCount(), 3u);
    EXPECT_EQ(TbdGetFileLevel(), 3);
    OpenDebugOnly();
    TbdSetClassEnable(TBDCT_LAST, true);
    // TBDCT_LAST is one past the highest class, the smallest number the setter has to refuse.
    EXPECT_EQ(ce::system::DebugBreakCount(), 4u);
    EXPECT_FALSE(TbdGetClassEnable(TBDCT_LAST));
    ce::system::DebugCapture cap;
    TbdLogSettings();
    EXPECT_EQ(cap.Count(u"TBD :   Output file name = [Not using output file]"), 1u);
    EXPECT_EQ(cap.Count(u"TBD :   TraceLevelFile = TBDOL_NONE"), 1u);
    EXPECT_EQ(cap.Count(u"TBD :     TBCT_READ = false"), 1u);
}

TEST_F(TbdLogTest, CloseLeavesNothingBehind) {
    OpenDebugOnly();
    EXPECT_TRUE(TbdInitialize(nullptr, u"Other", 0, true)) << "already open: true, nothing changes";
    TbdClose();
    ce::system::DebugCapture cap;
    TbdLog(6, 3, u"after close");
    // Polling and checking the file must do nothing once the log is closed: its event and file
    // handles are gone, and using them would count as a platform fault at the end of the test.
    TbdCheckAlterEvent();
    CheckLogFile();
    EXPECT_EQ(cap.Count(u"after close"), 0u);
    // Open again with the same event name: the old handle is gone.
    OpenDebugOnly();
    TbdLog(6, 3, u"reopened");
    // The capture has been running since the first close, so a single match also proves that the
    // line logged while closed was not kept and written after the reopening.
    EXPECT_EQ(cap.Count(u"Tst "), 1u);
    TbdClose();
    EXPECT_EQ(ce::GetCounters().platformFaults, 0u);
}

TEST_F(TbdLogTest, HierarchicalWriter) {
    OpenDebugOnly();
    TbdSetTraceLevel(0, 0);
    ce::system::DebugCapture cap;
    TbdLogHierarchical(TBCT_INFO, 1, u"via read");
    EXPECT_EQ(cap.Count(u"via read"), 0u);
    // The information class itself stays off. In this writer the read class carries it along, so
    // the same call that was dropped above is now written.
    TbdSetClassEnable(TBCT_READ, true);
    TbdLogHierarchical(TBCT_INFO, 1, u"via read");
    TbdLogHierarchical(TBDCT_NULL, 1, u"null class");
    TbdLogHierarchical(6, 2, u"always");
    EXPECT_EQ(cap.Count(u" i : via read\r\n"), 1u);
    EXPECT_EQ(cap.Count(u"null class"), 0u);
    EXPECT_EQ(cap.Count(u" ? : always\r\n"), 1u);
    EXPECT_EQ(cap.Count(u"Tst : "), 2u);
}

// ---- start-up failures, rotation limits, switches, line text ------------------------------
TEST_F(TbdLogTest, FailedStartUpDropsTheInstanceText) {
    struct Case {
        const char *what;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        // They run inside the emulated program, just before the start-up.
        void (*arrange)();
    };
    const Case cases[] = {
        {"alter event name held by a mutex",
         [] { CreateMutexW(nullptr, FALSE, u"ToolBoxDebug_AlterEvent_TRANSIENT"); }},
        {"log folder missing",
         [] { WriteRegString(HKEY_CURRENT_USER, u"Software\\ToolBoxDebug\\Transient", u"OutputFileName",
                             u"\\nowhere\\x.txt"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ce::registry::Clear();
        ClearRecords();
        AsProgram([&] {
            c.arrange();
            auto *name = new std::u16string(u"Transient");
            EXPECT_FALSE(TbdInitialize(u"t.txt", name->c_str(), 0, true));
            // The text is overwritten before it is freed: a log still holding it
            // would show the X's (and AddressSanitizer a read of freed memory).
            std::fill(name->begin(), name->end(), u'X');
            delete name;
            EXPECT_FALSE(TbdAssert(false, "later", "f.cpp", 9));
        });
        auto boxes = ce::system::MessageBoxes();
        // The first box comes from the failed start-up, while the text was still valid; the second
        // comes from the assertion after it was freed.
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(boxes[0].caption, u"Transient") << "the start-up report still names the instance";
        EXPECT_EQ(boxes[1].caption, u"ToolBoxDebug");
    }
}

TEST_F(TbdLogTest, RotationAtExactlyTheLimit) {
    // The limit is changed through the registry and the alter event, so it can
    // be set to the file's size as it stands.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, u"ToolBoxDebug_AlterEvent_TST");
    // Setting a limit takes effect with the next line: its poll re-reads the registry before the
    // file size is checked. The event is created before the log opens it under the same name, and
    // it resets itself after one poll.
    auto limit = [&](DWORD bytes) {
        WriteRegDword(HKEY_CURRENT_USER, kInst, u"MaxLogSize", bytes);
        SetEvent(ev);
    };
    const WCHAR *log = u"\\Windows\\exact.txt";
    AsProgram([&] {
        ASSERT_TRUE(TbdInitialize(u"exact.txt", u"Tst", 100000, true));
        for (int i = 0; i < 3; ++i) TbdLog(6, 3, u"line %d", i);
        std::string full = ReadFileBytes(log);
        // A limit one byte above the size leaves room, so the next line is appended even though it
        // makes the file larger than the limit. The check concerns the size before the write, not
        // after it.
        limit(static_cast<DWORD>(full.size()) + 1);
        TbdLog(6, 3, u"one byte below the limit");
        EXPECT_EQ(ReadFileBytes(log).rfind(full, 0), 0u) << "below the limit: appended";

        full = ReadFileBytes(log);
        limit(static_cast<DWORD>(full.size()));
        TbdLog(6, 3, u"at the limit");
        std::string now = ReadFileBytes(log);
        EXPECT_EQ(now.rfind("Tst ", 0), 0u) << "the file reached the limit: rotated first";
        EXPECT_EQ(CountOf(now, "\r\n"), 1u);
        EXPECT_EQ(ReadFileBytes(u"\\Windows\\exact.txt_BACKUP"), full);

        // With the file sink off the size is still checked for every passing line.
        WriteRegDword(HKEY_CURRENT_USER, kInst, u"OutputToFile", 0);
        limit(static_cast<DWORD>(now.size()));
        TbdLog(6, 3, u"not written");
        // The line's poll turned the file sink off and set the limit to the current size. The
        // rotation still happens, but no new line follows, so the log is left empty.
        EXPECT_EQ(ReadFileBytes(log), "");
        EXPECT_EQ(ReadFileBytes(u"\\Windows\\exact.txt_BACKUP"), now);
        TbdClose();
    });
    CloseHandle(ev);
}

TEST_F(TbdLogTest, RotationKeepsTheLogWithoutAWrittenBackup) {
    struct Case {
        const char *what;
        std::u16string folder, name;  // the name is relative to the program's folder
        bool backupIsFolder;
    };
    // "\Windows\" + 120 + "\" + 129 characters: a log path of 259 characters,
    // whose backup name, cut to fit, is the log's own name.
    const std::u16string longFolder = u"\\Windows\\" + std::u16string(120, u'd');
    const Case cases[] = {
        {"the backup cannot be written", u"", u"keep.txt", true},
        {"no room for the backup name", longFolder, std::u16string(120, u'd') + u"\\" + std::u16string(129, u'f'),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        std::u16string path;
        AsProgram([&] {
            if (!c.folder.empty()) {
                ASSERT_TRUE(CreateDirectoryW(c.folder.c_str(), nullptr));
            }
            path = u"\\Windows\\" + c.name;
            if (c.backupIsFolder) {
                // A folder under the backup's name makes it impossible to create the backup file
                // there.
                ASSERT_TRUE(CreateDirectoryW((path + u"_BACKUP").c_str(), nullptr));
            }
            // The limit of 200 bytes is passed well before the tenth line, so the rotation is
            // attempted repeatedly. Every attempt must give up before emptying the log.
            ASSERT_TRUE(TbdInitialize(c.name.c_str(), u"Tst", 200, true));
            ASSERT_EQ(std::u16string(TbdGetLogPath()), path);
            for (int i = 0; i < 10; ++i) TbdLog(6, 3, u"line %d", i);
            TbdClose();
        });
        text = ReadFileBytes(path.c_str());
        EXPECT_EQ(text.rfind("\r\n======= Tst -", 0), 0u) << "the log was never emptied";
        for (int i = 0; i < 10; ++i) EXPECT_NE(text.find("line " + std::to_string(i) + "\r\n"), std::string::npos);
    }
}

TEST_F(TbdLogTest, CreateNewFlag) {
    for (bool createNew : {false, true}) {
        SCOPED_TRACE(createNew);
        AsProgram([&] {
            HANDLE h = CreateFileW(u"\\Windows\\cn.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            DWORD w;
            // The earlier text has no line end. The header starts with its own CR LF, so an
            // appended header still begins on a new line.
            WriteFile(h, "earlier run", 11, &w, nullptr);
            CloseHandle(h);
            ASSERT_TRUE(TbdInitialize(u"cn.txt", u"Tst", 0, createNew));
            TbdClose();
        });
        std::string text = ReadFileBytes(u"\\Windows\\cn.txt");
        if (createNew)
            EXPECT_EQ(text.rfind("\r\n======= Tst -", 0), 0u) << "a new file";
        else
            EXPECT_EQ(text.rfind("earlier run\r\n======= Tst -", 0), 0u) << "appended to the file";
    }
}

TEST_F(TbdLogTest, OutputToFileOffAndOnAgainFromTheRegistry) {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, u"ToolBoxDebug_AlterEvent_TST");
    AsProgram([&] {
        ASSERT_TRUE(TbdInitialize(u"sw.txt", u"Tst", 0, true));
        TbdLog(6, 3, u"first");
        WriteRegDword(HKEY_CURRENT_USER, kInst, u"OutputToFile", 0);
        SetEvent(ev);
        // This line picks up the change itself: its poll turns the sink off first, so it is
        // already missing from the file.
        TbdLog(6, 3, u"while off");
        EXPECT_FALSE(TbdGetSwitch(TBDS_OutputToFile));
        WriteRegDword(HKEY_CURRENT_USER, kInst, u"OutputToFile", 1);
        SetEvent(ev);
        // Switching on again is allowed here because the log was started with its file open. The
        // poll comes before the write, so this line is the first one back in the file.
        TbdLog(6, 3, u"on again");
        EXPECT_TRUE(TbdGetSwitch(TBDS_OutputToFile));
        TbdClose();
    });
    CloseHandle(ev);
    std::string text = ReadFileBytes(u"\\Windows\\sw.txt");
    EXPECT_NE(text.find(" E :   first\r\n"), std::string::npos);
    EXPECT_EQ(text.find("while off"), std::string::npos);
    EXPECT_NE(text.find(" E :   on again\r\n"), std::string::npos);
    EXPECT_EQ(text.find("can NOT be enabled"), std::string::npos);
}

TEST_F(TbdLogTest, AssertIsSilentOnlyWhenBothThresholdsAreAboveNone) {
    struct Case {
        LONG file, debug;
        bool reported;
    };
    // One threshold at 3 is enough to report the assertion, whichever sink it belongs to; only 4
    // and 4 together silence it.
    const Case cases[] = {{4, 3, true}, {3, 4, true}, {4, 4, false}, {3, 3, true}};
    OpenDebugOnly();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << "/" << c.debug);
        ClearRecords();
        TbdSetTraceLevel(c.file, 1);
        TbdSetTraceLevel(c.debug, 2);
        EXPECT_FALSE(TbdAssert(false, "x", "f.cpp", 1));
        EXPECT_EQ(ce::system::MessageBoxes().size(), c.reported ? 1u : 0u);
        EXPECT_EQ(ce::system::MessageBeeps().size(), c.reported ? 1u : 0u);
    }
}

TEST_F(TbdLogTest, HierarchicalCutsALongMessage) {
    OpenDebugOnly();
    ce::system::DebugCapture cap;
    // All three lengths exceed the line's limit once the prefix and CR LF are added: even 10239
    // characters of message alone would fill the whole line.
    for (size_t n : {10239u, 10241u, 12000u}) {
        SCOPED_TRACE(n);
        cap.Clear();
        std::u16string message(n, u'x');
        TbdLogHierarchical(6, 3, u"%s", message.c_str());
        const std::u16string all = cap.All();
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all.size(), 10239u) << "the line is cut at its limit";
        EXPECT_EQ(all.substr(all.size() - 2), u"\r\n");
        const size_t xs = static_cast<size_t>(std::count(all.begin(), all.end(), u'x'));
        // TbdLog empties a message that is too long, this writer shortens it. More than 10100 of
        // the 10239 characters must come from the message, which leaves fewer than 139 for prefix
        // and line end.
        EXPECT_GT(xs, 10100u) << "the message is cut, not emptied";
    }
}

TEST_F(TbdLogTest, FilteredLinePollsTheAlterEventFirst) {
    // A line of a class that is off still polls the event: the re-read it
    // starts switches the class on, and the same line is written.
    OpenDebugOnly();
    HANDLE ev = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"ToolBoxDebug_AlterEvent_TST");
    ASSERT_NE(ev, nullptr);
    ce::system::DebugCapture cap;
    TbdLog(TBCT_INFO, 3, u"class off");
    WriteRegDword(HKEY_CURRENT_USER, kInst, u"TBCT_INFO", 1);
    // This setting is always refused with a message. Counting that message shows that the registry
    // was read exactly once.
    WriteRegDword(HKEY_CURRENT_USER, kInst, u"OutputDateTimeInHeader", 0);
    SetEvent(ev);
    TbdLog(TBCT_INFO, 3, u"switched on by this line's poll");
    EXPECT_EQ(cap.Count(u"class off"), 0u);
    EXPECT_EQ(cap.Count(u"TBD : \"OutputDateTimeInHeader\" can NOT be enabled or disabled from the registry"), 1u);
    EXPECT_EQ(cap.Count(u" E :   switched on by this line's poll\r\n"), 1u);
    CloseHandle(ev);
}

TEST_F(TbdLogTest, LinesWhileTheLogClosesAndReopens) {
    // Lines (filtered ones poll before they count as users of the log) from
    // other threads while the log closes and opens again, its alter event
    // signalled: no assertion, the callers' last error kept.
    ClearRecords();
    // A fixed number of lines: a close waits for users in virtual time, which
    // moves only once the workers are done or blocked.
    struct Worker {
        // Both workers add to this counter, and it lives on the test's stack, so the test must
        // wait for both threads before it reads the counter or returns.
        std::atomic<int> lostErrors{0};
        static DWORD Run(LPVOID p) {
            auto *w = static_cast<Worker *>(p);
            for (int i = 0; i < 3000; ++i) {
                SetLastError(0x1234);
                TbdLog(TBCT_INFO, (i & 1) ? 3 : 0, u"line %d", i);
                // Logging must not disturb the error code a caller is about to read. The check is
                // made on the even rounds, right after the call and before Sleep can change the
                // code.
                if ((i & 1) == 0 && GetLastError() != 0x1234) w->lostErrors++;
                Sleep(0);
            }
            return 0;
        }
    } worker;
    HANDLE threads[2];
    for (HANDLE &t : threads) t = CreateThread(nullptr, 0, Worker::Run, &worker, 0, nullptr);
    for (int round = 0; round < 20; ++round) {
        OpenDebugOnly();
        HANDLE ev = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"ToolBoxDebug_AlterEvent_TST");
        ASSERT_NE(ev, nullptr);
        // The signalled event makes a worker's poll likely to be reading the registry just as
        // TbdClose starts, which is the overlap this test is after.
        SetEvent(ev);
        Sleep(0);
        TbdClose();
        CloseHandle(ev);
    }
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    EXPECT_EQ(worker.lostErrors.load(), 0);
    EXPECT_TRUE(ce::system::MessageBoxes().empty());
    EXPECT_EQ(ce::system::DebugBreakCount(), 0u);
}

TEST_F(TbdLogTest, AClosingLogDoesNotFailALineThatIsApplyingTheOverRides) {
    // A line's poll finds the alter event signalled and holds its use of the
    // log; a close starts right then (and waits for that use): the over-rides
    // still apply without an assertion.
    OpenDebugOnly();
    HANDLE ev = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"ToolBoxDebug_AlterEvent_TST");
    ASSERT_NE(ev, nullptr);
    ClearRecords();
    // Static, because the hook and the closing thread are lambdas without captures and can reach
    // only static variables.
    static HANDLE closer;
    gTbdAlterPollHook = [] {
        // The hook removes itself first, so that later polls do not start a second close.
        gTbdAlterPollHook = nullptr;
        closer = CreateThread(
            nullptr, 0, [](LPVOID) -> DWORD { TbdClose(); return 0; }, nullptr, 0, nullptr);
        while (TbdIsInitialized()) Sleep(0);  // the close has begun: closed to new callers
    };
    SetEvent(ev);
    TbdLog(TBCT_INFO, 3, u"a line that polls");
    gTbdAlterPollHook = nullptr;
    // A null handle would mean that the hook did not run, and the checks below would then prove
    // nothing. The wait that follows ends only if the close is released by the line that held the
    // log.
    ASSERT_NE(closer, nullptr);
    EXPECT_EQ(WaitForSingleObject(closer, INFINITE), WAIT_OBJECT_0);
    CloseHandle(closer);
    CloseHandle(ev);
    EXPECT_TRUE(ce::system::MessageBoxes().empty());
    EXPECT_EQ(ce::system::DebugBreakCount(), 0u);
}

TEST_F(TbdLogTest, LineTextInTheFile) {
    // Every character of the line reaches the file in the ANSI code page,
    // plain ASCII as well as characters the code page maps or replaces.
    std::u16string ascii;
    // Starts at 1 because a zero would end the text. The characters are passed as an argument of
    // "%s", so the percent sign among them is not read as a format.
    for (WCHAR c = 1; c < 0x80; ++c) ascii += c;
    const std::u16string other = u"caf\u00e9 \u20ac \u0104";
    ce::SetTimeZoneBias(0);
    // A fixed clock and no time zone offset make the time in the prefix predictable: 09:05:07.042,
    // with hours and milliseconds padded by zeros.
    ce::SetWallClock(2026, 3, 4, 9, 5, 7, 42);
    AsProgram([&] {
        ASSERT_TRUE(TbdInitialize(u"text.txt", u"Tst", 0, true));
        TbdLog(6, 3, u"<%s>", ascii.c_str());
        TbdLog(6, 3, u"<%s>", other.c_str());
        TbdClose();
    });
    std::string text = ReadFileBytes(u"\\Windows\\text.txt");
    std::string expectAscii(ascii.size(), '\0');
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, ascii.c_str(), static_cast<int>(ascii.size()), expectAscii.data(),
                                  static_cast<int>(expectAscii.size()), nullptr, nullptr),
              static_cast<int>(ascii.size()));
    EXPECT_NE(text.find("<" + expectAscii + ">\r\n"), std::string::npos);
    // The code page holds é as 0xE9 and the euro sign as 0x80; U+0104 has no place in it and
    // becomes '?'.
    EXPECT_NE(text.find("<caf\xe9 \x80 ?>\r\n"), std::string::npos);
    EXPECT_NE(text.find("\nTst 09:05:07.042 "), std::string::npos);
}

TEST_F(TbdLogTest, CounterSecondsAsThePrintfWouldWriteThem) {
    // The values surround the places where a hand-made conversion would slip: just below and above
    // one second, a number of seconds close to 2^32, and 2^53 + 1, the first whole number a double
    // cannot hold. The result must include the rounding of the cast, since the print is the
    // reference.
    const LONGLONG counts[] = {0, 1, 999999, 1000000, 1000001, 123456789012LL, 4294967295999999LL,
                               7999999999999999LL, 8000000000000000LL, 9007199254740993LL};
    const LONGLONG frequencies[] = {1000000, 3579545, 1000};
    for (LONGLONG f : frequencies) {
        for (LONGLONG c : counts) {
            SCOPED_TRACE(testing::Message() << c << " / " << f);
            WCHAR got[64], want[64];
            const bool ok = TbdFormatCounterSeconds(got, 64, c, f);
            const int n = StrPrintfW(want, 64, u" %.6f", static_cast<double>(c) / static_cast<double>(f));
            EXPECT_EQ(ok, n > 0);
            EXPECT_EQ(std::u16string(got), std::u16string(want));
            // Too small a buffer: empty and false, as the print gives.
            const int len = static_cast<int>(wcslen(want));
            // A capacity equal to the length has no room for the terminator, one more is just
            // enough: " 0.000001" has nine characters, so 9 fails and 10 works.
            EXPECT_FALSE(TbdFormatCounterSeconds(got, len, c, f));
            EXPECT_EQ(got[0], 0);
            EXPECT_TRUE(TbdFormatCounterSeconds(got, len + 1, c, f));
        }
    }
}

TEST_F(TbdLogTest, LinesGoBehindBytesAnotherHandleAppended) {
    // The log file is shared for writing: each line is written at the end of
    // the file as it stands, and bytes written through another handle count
    // towards the size limit.
    const WCHAR *log = u"\\Windows\\shared.txt";
    AsProgram([&] {
        ASSERT_TRUE(TbdInitialize(u"shared.txt", u"Tst", 100000, true));
        TbdLog(6, 3, u"first");
        HANDLE other = CreateFileW(log, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        auto append = [&](const std::string &bytes) {
            // The handle keeps its own position, which does not follow the log's writes; without
            // this move the bytes would overwrite log lines.
            SetFilePointer(other, 0, nullptr, FILE_END);
            DWORD w;
            WriteFile(other, bytes.data(), static_cast<DWORD>(bytes.size()), &w, nullptr);
        };
        append("OUTSIDE\r\n");
        TbdLog(6, 3, u"second");
        std::string text = ReadFileBytes(log);
        // The outside text stands between the two lines, so the log looked for the end of the file
        // again instead of continuing at its own last position.
        EXPECT_NE(text.find(" E :   first\r\nOUTSIDE\r\nTst "), std::string::npos);
        EXPECT_NE(text.find(" E :   second\r\n"), std::string::npos);

        // Fills the file to exactly 100000 bytes, the limit given at start-up. A log that counted
        // only its own bytes would see a small file and append the third line without rotating.
        append(std::string(100000 - ReadFileBytes(log).size(), '.'));
        std::string full = ReadFileBytes(log);
        TbdLog(6, 3, u"third");
        EXPECT_EQ(ReadFileBytes(u"\\Windows\\shared.txt_BACKUP"), full) << "the outside bytes reached the limit";
        EXPECT_EQ(CountOf(ReadFileBytes(log), "\r\n"), 1u);
        CloseHandle(other);
        TbdClose();
    });
}

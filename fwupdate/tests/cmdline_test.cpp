// The argument splitter, the option map and the request parser.
#include "fw_fixture.h"

using namespace fwtest;

namespace {

std::string Joined(const std::vector<std::u16string> &v) {
    std::string out;
    for (auto &s : v) out += "<" + Narrow(s) + ">";
    return out;
}

TEST(SplitCommandLine, Table) {
    struct Case {
        std::u16string line;
        const char *args;
    } cases[] = {
        {u"\"\\Windows\\Flashwright.exe\" -a", "<\"\\Windows\\Flashwright.exe\"><-a>"},
        {u"\"\\Windows\\Flashwright.exe\" ", "<\"\\Windows\\Flashwright.exe\">"},
        // Two blanks give an empty argument.
        {u"a  b", "<a><><b>"},
        {u"a b ", "<a><b>"},
        // Quotes toggle and stay; a blank inside quotes does not split.
        {u"-fd \"my folder\" -a", "<-fd><\"my folder\"><-a>"},
        {u"a\"b c\"d e", "<a\"b c\"d><e>"},
        // Text of quotes only after the last blank is no argument.
        {u"a \"\"", "<a>"},
        {u"a \"x", "<a><\"x>"},
        {u"", ""},
        {u" ", "<>"},
    };
    for (auto &c : cases) EXPECT_EQ(Joined(SplitCommandLine(c.line)), c.args) << Narrow(c.line);
}

std::string MapText(const CCmdLine &cmd) {
    std::string out;
    for (auto &[name, param] : cmd) {
        out += Narrow(name) + "=";
        for (auto &v : param.m_strings) out += "[" + Narrow(v) + "]";
        out += " ";
    }
    return out;
}

TEST(OptionMap, Table) {
    struct Case {
        std::vector<std::u16string> args;
        const char *map;
    } cases[] = {
        {{u"pxn", u"-a"}, "-a=[] "},
        // A value follows its option; further plain arguments join its list.
        {{u"pxn", u"-f", u"a.cwe", u"b.nvu"}, "-f=[a.cwe][b.nvu] "},
        // Plain arguments before the first option are dropped.
        {{u"pxn", u"x", u"-q"}, "-q=[] "},
        // The first occurrence wins; the second one's value goes nowhere.
        {{u"pxn", u"-f", u"a.cwe", u"-f", u"c.cwe"}, "-f=[a.cwe] "},
        // An option that takes no value swallows the next argument.
        {{u"pxn", u"-a", u"a.cwe"}, "-a=[a.cwe] "},
        // "-5" is a value, "-" alone is a value too.
        {{u"pxn", u"-slot", u"-5"}, "-slot=[-5] "},
        {{u"pxn", u"-p", u"-"}, "-p=[-] "},
        // Options are compared exactly (the update thread lower-cases first).
        {{u"pxn", u"-GUI", u"-gui"}, "-GUI=[] -gui=[] "},
        {{u"pxn", u"-o", u"", u"-d"}, "-d=[] -o=[] "},
    };
    for (auto &c : cases) {
        CCmdLine cmd;
        cmd.Parse(c.args);
        EXPECT_EQ(MapText(cmd), c.map) << Joined(c.args);
    }
    CCmdLine cmd;
    EXPECT_EQ(cmd.Parse(std::vector<std::u16string>{u"pxn", u"-f", u"a", u"b", u"-q"}), 2);
    EXPECT_EQ(Narrow(cmd.GetValue(u"-f", 1)), "b");
    EXPECT_EQ(Narrow(cmd.GetValue(u"-f", 2, u"def")), "def");
    EXPECT_EQ(Narrow(cmd.GetValue(u"-x", 0, u"def")), "def");
    EXPECT_FALSE(CCmdLine::IsOption(nullptr));
    EXPECT_FALSE(CCmdLine::IsOption(u"-"));
    EXPECT_FALSE(CCmdLine::IsOption(u"-9x15"));
    EXPECT_TRUE(CCmdLine::IsOption(u"-x"));
}

// The log file name keeps a plain name in the log folder whatever -p holds.
TEST(LogFileName, PortKeptToPlainCharacters) {
    struct Case {
        std::u16string port;
        const char *name;
    } cases[] = {
        {u"", "pxn.txt"},
        {u"zeq5:", "pxn_zeq5.txt"},
        {u"com12", "pxn_com12.txt"},
        {u"..\\..\\windows\\x", "pxn_windowsx.txt"},
        {u"a/b:c", "pxn_abc.txt"},
        {u"abcdefghijklmnopqrstuvwxyz", "pxn_abcdefghijklmnop.txt"},
        {u"::", "pxn_.txt"},
    };
    for (auto &c : cases) {
        std::u16string name = LogFileNameForPort(c.port);
        EXPECT_EQ(Narrow(name), c.name) << Narrow(c.port);
        EXPECT_TRUE(TbdIsPlainFileName(name.c_str()));
    }
}

class ParseOptions : public FwTest {
protected:
    DWORD Parse(std::vector<std::u16string> args, UpdateInfo *info) {
        args.insert(args.begin(), u"\"\\windows\\flashwright.exe\"");
        std::vector<const WCHAR *> argv;
        for (auto &a : args) argv.push_back(a.c_str());
        InitUpdateInfo(info);
        return ParseUpdateOptions(static_cast<int>(argv.size()), argv.data(), u"\\Windows\\Flashwright.exe", info);
    }
    static DWORD AcceptAll(UpdateInfo *) { return 0; }
};

TEST_F(ParseOptions, DefaultsAndFields) {
    SetImageHooks({nullptr, AcceptAll});
    UpdateInfo info;
    ASSERT_EQ(Parse({u"-o", u"normal", u"-d", u"9x30"}, &info), 0u);
    EXPECT_EQ(info.dwOperation, 0u);
    EXPECT_EQ(info.dwDeviceType, 3u);
    EXPECT_EQ(info.dwTimeout, 300000u);
    EXPECT_EQ(info.dwConnectRetries, 120u);
    EXPECT_EQ(info.dwConnectDelay, 0u);
    EXPECT_EQ(info.dwStatusCheckDelay, 5000u);
    EXPECT_EQ(info.dwSlot, 0xFFu);
    EXPECT_EQ(info.dwBaudRate, 115200u);
    EXPECT_EQ(Narrow(info.szFolder), "\\Windows");
    EXPECT_EQ(info.bResetBeforeDownload, 1);
    EXPECT_EQ(info.bFinalStatusCheck, 1);
    EXPECT_EQ(info.status.bImageType, 0xFF);
    EXPECT_EQ(info.status.dwRefData, 0xFFFFFFFFu);
}

TEST_F(ParseOptions, Table) {
    SetImageHooks({nullptr, AcceptAll});
    struct Case {
        std::vector<std::u16string> args;
        DWORD result;
        std::function<void(const UpdateInfo &)> check;
    };
    std::vector<Case> cases = {
        // Operation and device type are substrings, tested in order.
        {{u"-o", u"abnormal", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwOperation, 0u); }},
        {{u"-o", u"emergency", u"-d", u"9x00"}, 0, [](auto &i) { EXPECT_EQ(i.dwOperation, 1u); }},
        {{u"-o", u"erase", u"-q"}, 2, nullptr},
        {{u"-d", u"my9x25x", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwDeviceType, 2u); }},
        {{u"-d", u"9x99", u"-q"}, 2, nullptr},
        {{u"-d", u"u3k", u"-o", u"emergency"}, 2, nullptr},
        {{u"-d", u"u5k", u"-o", u"emergency"}, 2, nullptr},
        // -p: upper case, at most 7 characters; never for u3k.
        {{u"-p", u"zeq5:", u"-q"}, 0, [](auto &i) { EXPECT_EQ(Narrow(i.szPort), "ZEQ5:"); }},
        {{u"-p", u"com123456789", u"-q"}, 0, [](auto &i) { EXPECT_EQ(Narrow(i.szPort), "COM1234"); }},
        {{u"-d", u"u3k", u"-p", u"zeq5:"}, 0, [](auto &i) { EXPECT_EQ(Narrow(i.szPort), ""); }},
        // Clamps.
        {{u"-timeout", u"0", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwTimeout, 300000u); }},
        {{u"-timeout", u"4", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwTimeout, 300000u); }},
        {{u"-timeout", u"71582", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwTimeout, 71582u * 60000u); }},
        // Minutes whose milliseconds do not fit stop at the largest that does.
        {{u"-timeout", u"71583", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwTimeout, 71582u * 60000u); }},
        {{u"-timeout", u"2000000", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwTimeout, 71582u * 60000u); }},
        {{u"-connectretry", u"5000", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwConnectRetries, 1000u); }},
        {{u"-connectretry", u"-1", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwConnectRetries, 1000u); }},
        {{u"-connectdelay", u"121", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwConnectDelay, 120000u); }},
        {{u"-connectdelay", u"10", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwConnectDelay, 10000u); }},
        // Seconds whose milliseconds wrap are clamped before they are scaled.
        {{u"-connectdelay", u"4294968", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwConnectDelay, 120000u); }},
        {{u"-statuscheckdelay", u"61", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwStatusCheckDelay, 60000u); }},
        {{u"-statuscheckdelay", u"4294968", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwStatusCheckDelay, 60000u); }},
        // -slot unchecked: -5 is a value taken as unsigned.
        {{u"-slot", u"-5", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwSlot, 0xFFFFFFFBu); }},
        {{u"-slot", u"abc", u"-q"}, 0, [](auto &i) { EXPECT_EQ(i.dwSlot, 0u); }},
        {{u"-nsc", u"-force", u"-ignswto"}, 0,
         [](auto &i) {
             EXPECT_EQ(i.bFinalStatusCheck, 0);
             EXPECT_EQ(i.bForce, 1);
             EXPECT_EQ(i.bIgnoreSwitchTimeout, 1);
         }},
        // Files: the first occurrence of -f wins; -fd names the folder.
        {{u"-fd", u"\\img", u"-f", u"a.cwe", u"b.nvu"}, 0,
         [](auto &i) {
             EXPECT_EQ(Narrow(i.szFolder), "\\img");
             EXPECT_EQ(Narrow(i.szFile1), "a.cwe");
             EXPECT_EQ(Narrow(i.szFile2), "b.nvu");
         }},
        {{u"-f", u"a.cwe", u"-f", u"c.cwe"}, 0,
         [](auto &i) {
             EXPECT_EQ(Narrow(i.szFile1), "a.cwe");
             EXPECT_EQ(Narrow(i.szFile2), "");
         }},
        // A single argument is file 1, whatever it is; not for u5k or emergency.
        {{u"-multi"}, 0, [](auto &i) { EXPECT_EQ(Narrow(i.szFile1), "-multi"); }},
        {{u"image.spk"}, 0, [](auto &i) { EXPECT_EQ(Narrow(i.szFile1), "image.spk"); }},
    };
    for (auto &c : cases) {
        UpdateInfo info;
        std::string what;
        for (auto &a : c.args) what += Narrow(a) + " ";
        EXPECT_EQ(Parse(c.args, &info), c.result) << what;
        if (c.check) {
            SCOPED_TRACE(what);
            c.check(info);
        }
    }
}

TEST_F(ParseOptions, FailuresPrintTheirLineAndStopBeforeTheRequestLog) {
    UpdateInfo info;
    EXPECT_EQ(Parse({u"-o", u"erase", u"-q"}, &info), 2u);
    EXPECT_EQ(Console(), "s:Unknown operation type.\r\n");
    ClearConsole();
    EXPECT_EQ(Parse({u"-d", u"x", u"-q"}, &info), 2u);
    EXPECT_EQ(Console(), "s:Unknown device type.\r\n");
    ClearConsole();
    EXPECT_EQ(Parse({u"-d", u"u5k", u"-o", u"emergency"}, &info), 2u);
    EXPECT_EQ(Console(), "s:Only normal image download is allowed for Ulvo5000 devices.\r\n");
}

TEST_F(ParseOptions, ImageSearchAndValidation) {
    UpdateInfo info;
    // No argument: the search runs in the program's folder (none found: 1).
    EXPECT_EQ(Parse({}, &info), 1u);
    // The default validation: named files must exist.
    EXPECT_EQ(Parse({u"-f", u"missing.cwe"}, &info), 1u);
    HANDLE h = CreateFileW(u"\\Windows\\fw.cwe", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(Parse({u"-fd", u"\\windows", u"-f", u"fw.cwe"}, &info), 0u);
    EXPECT_EQ(info.bDownloadFile1, 1);
    EXPECT_EQ(info.bDownloadFile2, 0);
    // -reset skips the validation.
    InitUpdateInfo(&info);
    info.bResetOnly = 1;
    std::vector<const WCHAR *> argv{u"pxn", u"-reset"};
    EXPECT_EQ(ParseUpdateOptions(2, argv.data(), u"\\Windows\\Flashwright.exe", &info), 0u);
}

}  // namespace

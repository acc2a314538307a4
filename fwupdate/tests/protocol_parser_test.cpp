// The answer parsers of SSDP, SDP, DMSS download, DM and HIP: one table per
// protocol, each answer sent by the scripted module to the request named.
#include "protocol_dmss.h"
#include "protocol_fixture.h"
#include "protocol_streaming.h"

using namespace fwtest;

namespace {
// Adds no terminator; rows that need the module to end its text append {0} themselves.
Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// The parentheses matter: they ask for n copies of c, where braces would list two elements.
Bytes Repeat(BYTE c, size_t n) { return Bytes(n, c); }
}  // namespace

// Plays the module's side through the port's responder, which Write calls after releasing its
// lock, so the responder can queue an answer from inside the write.
class ProtocolParserTest : public ProtocolTest {
protected:
    // Sends a request; the module answers the first write with `answer`.
    DWORD Ask(const std::function<DWORD()> &request, const Bytes &answer) {
        // Limits the answer to the first write. If the protocol sends the request again, the
        // repeat meets silence, so a rejected answer cannot be followed by a second copy of
        // itself.
        bool answered = false;
        port_->responder = [&, answer](const Bytes &) {
            if (!answered) port_->Queue(answer);
            answered = true;
        };
        DWORD rc = request();
        // The responder holds a reference to `answered`, which ends with this call, so it must be
        // removed before returning.
        port_->responder = nullptr;
        return rc;
    }
    // One exchange: the request, the module's answer, the expected result, a text the log must
    // contain exactly once, and a closer look at what was parsed. A null `logged` or `check` skips
    // that step.
    struct Row {
        const char *what;
        std::function<DWORD()> request;
        Bytes answer;
        DWORD rc;
        const char16_t *logged;
        std::function<void()> check;
    };
    // Runs the rows on one protocol object without reopening it, so parsed state carries over from
    // row to row. Some tables depend on that, and moving a row can change what it proves.
    void RunTable(CProtocol &p, const std::vector<Row> &rows) {
        // Creates capture_, which the loop uses without a null test.
        CaptureLog();
        ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            // Drops what earlier rows logged; otherwise the same message from two rows would be
            // counted twice.
            capture_->Clear();
            // An expectation, not an assertion, so that one wrong row does not hide the rows after
            // it.
            EXPECT_EQ(Ask(r.request, r.answer), r.rc);
            if (r.logged) {
                EXPECT_EQ(LogCount(r.logged), 1u) << Log();
            }
            if (r.check) r.check();
        }
        p.Shutdown();
    }
};

TEST_F(ProtocolParserTest, Ssdp) {
    CSsdpProtocol p;
    OpenUnframedRequest open;
    OpenUnframedResponse openAnswer;
    DoneTransferResponse done;
    // The text has 28 characters and the field 32 bytes; resize fills the last four with zeros.
    Bytes magic = Text("VOVE high speed protocol tgt");
    magic.resize(32);
    // An open or done into a fresh answer record, as the flow makes them.
    auto freshOpen = [&] {
        // Several rows check that statusReceived is false. A record reused from a row that did
        // receive a status could show that row's value.
        openAnswer = {};
        return p.OpenUnframedData(&open, &openAnswer);
    };
    auto freshDone = [&] {
        done = {};
        return p.DoneTransfer(&done);
    };
    // The positions after the magic depend on two counts: 3 gives the length of the text "abc",
    // and 2 says that two 32-bit values follow before the final byte 0x30. Numbers have their low
    // byte first, so 34 12 is 0x1234.
    Bytes hello = Cat({{0x02}, magic, {7, 6}, Le32(0x11223344), Le32(5), {3, 'a', 'b', 'c'}, {0x34, 0x12}, {2, 0},
                       Le32(0xA), Le32(0xB), {0x30}});
    // SSDP status words are read low byte first: 00 01 is 0x100, and 05 09 in the short answer
    // logs as 0x905 although 09 belongs to the check. statusReceived tells such a value from a
    // real status. In the hello with too large a count, the eleven zeros cover both 32-bit values,
    // an empty text and value3; FF FF is then the count with nothing behind it, and the hello
    // still succeeds.
    RunTable(p, {
        {"hello", [&] { return p.HelloRequest(); }, Frame(hello), 0, nullptr,
         [&] {
             const HelloResponse &h = p.GetHelloResponse();
             EXPECT_EQ(std::string(h.magic, 28), "VOVE high speed protocol tgt");
             EXPECT_EQ(h.version, 7);
             EXPECT_EQ(h.value1, 0x11223344u);
             // The text arrives without a terminator, so this also shows that the parser adds one.
             EXPECT_STREQ(h.text, "abc");
             EXPECT_EQ(h.value3, 0x1234);
             EXPECT_EQ(h.count, 2);
             EXPECT_EQ(h.values[1], 0xBu);
             // Found only if the parser steps over exactly the two counted values, eight bytes.
             EXPECT_EQ(h.features, 0x30);
         }},
        {"hello answered unframed", [&] { return p.HelloRequest(); }, {0x02, 0x00}, 68, nullptr, nullptr},
        {"hello answered by another code", [&] { return p.HelloRequest(); }, Frame({0x26, 0, 0}), 68, nullptr, nullptr},
        {"hello with a count above its bytes", [&] { return p.HelloRequest(); },
         Frame(Cat({{0x02}, magic, {6, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xFF}})), 0, nullptr,
         [&] { EXPECT_EQ(p.GetHelloResponse().count, 0xFFFF); }},
        {"open accepted", [&] { return p.OpenUnframedData(&open, &openAnswer); }, Frame({0x26, 0, 0, 1, 4, 3, 2, 1}), 0,
         nullptr, [&] { EXPECT_EQ(openAnswer.value2, 0x01020304u); }},
        {"open: image already there", [&] { return p.OpenUnframedData(&open, &openAnswer); }, Frame({0x26, 7, 0, 1}), 30,
         nullptr, [&] { EXPECT_EQ(openAnswer.status, 7); }},
        {"open: status above a byte", [&] { return p.OpenUnframedData(&open, &openAnswer); }, Frame({0x26, 0, 1, 1}), 68,
         u"Open unframed response error: 0x100", nullptr},
        // Whether the status word came with the answer.
        {"open: status word received", freshOpen, {0x7E, 0x26, 0x05, 0x00, 0x96, 0x6D, 0x7E}, 68,
         u"Open unframed response error: 0x5", [&] { EXPECT_TRUE(openAnswer.statusReceived); }},
        // 7E 26, then the check 4C B4 and the flag: the check is no status.
        {"open: answer cut after its code", freshOpen, {0x7E, 0x26, 0x4C, 0xB4, 0x7E}, 68,
         u"Open unframed response error: 0xb44c", [&] { EXPECT_FALSE(openAnswer.statusReceived); }},
        // 7E 26 05, then the check 09 2F of 26 05 and the flag: one status byte is no word.
        {"open: answer with one status byte", freshOpen, {0x7E, 0x26, 0x05, 0x09, 0x2F, 0x7E}, 68,
         u"Open unframed response error: 0x905", [&] { EXPECT_FALSE(openAnswer.statusReceived); }},
        {"open: error message instead", freshOpen, Frame(Cat({{0x0D}, Le32(3), Text("Invalid length"), {0}})), 68,
         u"Received error message: Invalid length", [&] { EXPECT_FALSE(openAnswer.statusReceived); }},
        {"open: answered as a done", freshOpen, Frame({0x2A, 2, 0, 0x80}), 68, nullptr,
         [&] { EXPECT_FALSE(openAnswer.statusReceived); }},
        {"done", [&] { return p.DoneTransfer(&done); }, Frame(Cat({{0x2A, 0, 0, 0x0D}, Text("ok"), {0}})), 0, nullptr,
         [&] { EXPECT_STREQ(done.text, "ok"); }},
        {"done with status 2", freshDone, Frame(Cat({{0x2A, 2, 0, 0x0D}, Text("flash write failed"), {0}})), 68,
         u"Done response error: 0x2, type: 13",
         [&] {
             // A row has room for one logged text; the module's description is a second message
             // and is counted here. The type 13 in the first one is the byte 0x0D after the
             // status.
             EXPECT_EQ(LogCount(u"Error description: flash write failed"), 1u);
             EXPECT_TRUE(done.statusReceived);
         }},
        {"done text cut at 255", [&] { return p.DoneTransfer(&done); },
         Frame(Cat({{0x2A, 1, 0, 5}, Repeat('x', 600), {0}})), 68, nullptr,
         [&] { EXPECT_EQ(strlen(done.text), 255u); }},
        {"error message", freshDone, Frame(Cat({{0x0D}, Le32(0x17), Text("bad crc"), {0}})), 68,
         u"Received error message: bad crc",
         [&] {
             // The error message carries no status word. The record must not show 0x17, the number
             // in the message, or the 1 that the previous row received.
             EXPECT_FALSE(done.statusReceived);
             EXPECT_EQ(done.status, 0x00FF);
         }},
    });
}

TEST_F(ProtocolParserTest, Sdp) {
    CSdpProtocol p;
    const BYTE data[4] = {1, 2, 3, 4};
    SdpStreamWriteRequest write;
    write.length = 4;
    write.data = data;
    SdpPartitionRequest part;
    part.tableLength = 4;
    part.table = data;
    SdpOpenImageRequest open;
    // A status byte does not decide the result here: the partition table answer 1A 05 returns 0,
    // and the 5 is available only from GetLastStatus. A log or error message in place of the
    // expected answer returns 68 but leaves its text readable; a log text ends at the line break.
    RunTable(p, {
        {"hello", [&] { return p.HelloRequest(); }, Frame(Cat({{0x02}, Repeat('m', 32), {3, 2}})), 0, nullptr, nullptr},
        {"stream write", [&] { return p.StreamWrite(&write); }, Frame({0x08}), 0, nullptr, nullptr},
        {"stream write answered as close", [&] { return p.StreamWrite(&write); }, Frame({0x16}), 68, nullptr, nullptr},
        {"reset", [&] { return p.ResetDevice(); }, Frame({0x0C}), 0, nullptr, nullptr},
        {"close", [&] { return p.CloseImage(); }, Frame({0x16}), 0, nullptr, nullptr},
        {"security mode", [&] { return p.SetSecurityMode(1); }, Frame({0x18}), 0, nullptr, nullptr},
        {"partition table", [&] { return p.SendPartitionTable(&part); }, Frame({0x1A, 5}), 0, nullptr,
         [&] { EXPECT_EQ(p.GetLastStatus(), 5); }},
        {"open multi-image", [&] { return p.OpenMultiImages(&open); }, Frame({0x1C, 0}), 0, nullptr,
         [&] { EXPECT_EQ(p.GetLastStatus(), 0); }},
        {"log message", [&] { return p.StreamWrite(&write); }, Frame(Cat({{0x0E}, Text("erase 0:SBL1\nrest")})), 68,
         u"Received log message: erase 0:SBL1", [&] { EXPECT_STREQ(p.GetModuleText(), "erase 0:SBL1"); }},
        {"error message", [&] { return p.CloseImage(); }, Frame(Cat({{0x0D}, Le32(3), Text("no image"), {0}})), 68,
         u"Received error message: no image", nullptr},
        {"unknown code", [&] { return p.CloseImage(); }, Frame({0x44}), 68, nullptr, nullptr},
        {"missing record", [&] { return p.StreamWrite(nullptr); }, {}, 2, nullptr, nullptr},
    });
}

TEST_F(ProtocolParserTest, SdpModuleTextsAreCappedAndBoundedByTheAnswer) {
    CaptureLog();
    CSdpProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    // Long texts without an end are cut at 511 characters.
    EXPECT_EQ(Ask([&] { return p.CloseImage(); }, Frame(Cat({{0x0E}, Repeat('L', 1500)}))), 68u);
    EXPECT_EQ(strlen(p.GetModuleText()), 511u);
    // An error message has four bytes between its code and the text, a log message none, so both
    // text offsets are tried against the same limit.
    EXPECT_EQ(Ask([&] { return p.CloseImage(); }, Frame(Cat({{0x0D}, Le32(1), Repeat('E', 3000)}))), 68u);
    EXPECT_EQ(strlen(p.GetModuleText()), 511u);
    // A short text after a long answer does not pick up the old bytes.
    EXPECT_EQ(Ask([&] { return p.CloseImage(); }, {0x7E, 0x0E, 'h', 'i'}), 68u);
    // The answer has neither check nor closing flag, so the text has to end where the received
    // bytes end. Reading on would add characters from the long answer before it.
    EXPECT_STREQ(p.GetModuleText(), "hi");
    p.Shutdown();
}

TEST_F(ProtocolParserTest, DmssDownload) {
    CDmssDlProtocol p;
    DmssParameters params;
    WCHAR version[40] = {};
    const BYTE block[4] = {1, 2, 3, 4};
    Write32Request write;
    write.length = 4;
    write.data = block;
    // Longer than the protocol keeps: 31 characters come back even though the caller's buffer has
    // 40 places.
    std::string forty = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
    // The order of the rows counts. The parameters row with 08 00 (2048) is capped to 1017, and
    // the next row sends a write size of 1 after a no-op; finding 1017 still there proves that the
    // unrequested answer was not stored. An unrequested version, by contrast, returns 68. The
    // buffer of 5 is an exact fit for "V123" and its terminator.
    RunTable(p, {
        {"ack", [&] { return p.NoOp(); }, Frame({0x02}), 0, u"ACK received for NO OP command", nullptr},
        {"ack without the flag", [&] { return p.NoOp(); }, {0x02, 0x6A, 0xD3, 0x7E}, 0, nullptr, nullptr},
        {"nak", [&] { return p.NoOp(); }, Frame({0x03, 0x00, 0x05}), 73, u"NAK received with reason code: 0x5", nullptr},
        {"parameters", [&] { return p.GetParameters(&params); }, Frame({0x08, 5, 2, 0x01, 0x00, 7, 8, 9}), 0, nullptr,
         [&] {
             EXPECT_EQ(params.protocolVersion, 5);
             EXPECT_EQ(params.minProtocolVersion, 2);
             // The high byte comes first: 01 00 is 256, where the other order would give 1.
             EXPECT_EQ(params.maxWriteSize, 256);
             EXPECT_EQ(params.model, 7);
             EXPECT_EQ(params.deviceSize, 8);
             EXPECT_EQ(params.deviceType, 9);
         }},
        {"parameters capped to 1017", [&] { return p.GetParameters(&params); }, Frame({0x08, 5, 2, 0x08, 0x00, 0, 0, 0}),
         0, nullptr, [&] { EXPECT_EQ(params.maxWriteSize, 1017); }},
        {"parameters after a no-op are ignored", [&] { return p.NoOp(); }, Frame({0x08, 9, 9, 0, 1, 0, 0, 0}), 0, nullptr,
         [&] { EXPECT_EQ(params.maxWriteSize, 1017); }},
        {"version of 40 characters", [&] { return p.GetSwVersionInfo(version, 40); },
         Frame(Cat({{0x0D, 40}, Text(forty)})), 0, nullptr,
         [&] { EXPECT_EQ(Narrow(version), forty.substr(0, 31)); }},
        {"version into a short text", [&] { return p.GetSwVersionInfo(version, 5); }, Frame(Cat({{0x0D, 4}, Text("V123")})),
         0, nullptr, [&] { EXPECT_EQ(Narrow(version), "V123"); }},
        {"version after a no-op", [&] { return p.NoOp(); }, Frame(Cat({{0x0D, 4}, Text("V123")})), 68, nullptr, nullptr},
        {"unknown code", [&] { return p.NoOp(); }, Frame({0x99}), 68, nullptr, nullptr},
        {"write answered", [&] { return p.Write32(&write); }, Frame({0x02}), 0, nullptr, nullptr},
    });
}

TEST_F(ProtocolParserTest, DmssVersionOf32CharactersStaysTerminated) {
    CDmssDlProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    // Twice the length of the answer, so the cut to 31 characters comes from the protocol's own
    // text and not from the caller's size.
    WCHAR version[64];
    EXPECT_EQ(Ask([&] { return p.GetSwVersionInfo(version, 64); }, Frame(Cat({{0x0D, 32}, Repeat('V', 32)}))), 0u);
    EXPECT_EQ(strlen(p.GetVersionText()), 31u);
    EXPECT_EQ(Narrow(version), std::string(31, 'V'));
    p.Shutdown();
}

TEST_F(ProtocolParserTest, DmssWriteIsResentOnceAfterANak) {
    CDmssDlProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    const BYTE block[2] = {9, 9};
    Write32Request write;
    write.length = 2;
    write.data = block;
    // Ask would answer just the first write. Here the repeat needs its own answer, so the
    // responder works through a list: a NAK with reason 1, then an acknowledgement.
    std::vector<Bytes> answers{Frame({0x03, 0, 1}), Frame({0x02})};
    size_t n = 0;
    port_->responder = [&](const Bytes &) {
        // Writes beyond the list get no answer, which also keeps the index in range.
        if (n < answers.size()) port_->Queue(answers[n++]);
    };
    EXPECT_EQ(p.Write32(&write), 0u);
    EXPECT_EQ(port_->Writes().size(), 2u);
    // The repeat must be the same frame byte for byte.
    EXPECT_EQ(port_->Writes()[0], port_->Writes()[1]);
    answers = {Frame({0x03, 0, 1}), Frame({0x03, 0, 2})};
    n = 0;
    EXPECT_EQ(p.Write32(&write), 73u);
    // The port's record goes on from the first half: two writes there and two here. A fifth would
    // mean a second resend.
    EXPECT_EQ(port_->Writes().size(), 4u);
    // The reason of the last NAK is kept, not the 1 of the first.
    EXPECT_EQ(p.GetNakReason(), 2);
    p.Shutdown();
}

TEST_F(ProtocolParserTest, DmssParametersWithoutAWriteSizeFail) {
    CDmssDlProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    DmssParameters params;
    // An acknowledgement satisfies the request but leaves no block size.
    EXPECT_EQ(Ask([&] { return p.GetParameters(&params); }, Frame({0x02})), 68u);
    // A write size of zero fails like a missing one, and the next call shows that 1 is the
    // smallest value accepted.
    EXPECT_EQ(Ask([&] { return p.GetParameters(&params); }, Frame({0x08, 5, 2, 0, 0, 0, 0, 0})), 68u);
    EXPECT_EQ(Ask([&] { return p.GetParameters(&params); }, Frame({0x08, 5, 2, 0, 1, 0, 0, 0})), 0u);
    EXPECT_EQ(params.maxWriteSize, 1);
    p.Shutdown();
}

TEST_F(ProtocolParserTest, Dm) {
    CDmProtocol p;
    // The fields have fixed widths and no terminators: 11 for a date, 8 for a time, 8 for the
    // directory. That is why the checks below build strings with explicit lengths. The numbers
    // after them have their low byte first, so 34 12 is 0x1234.
    Bytes version = Cat({{0x00}, Text("Jan 01 2020"), Text("12:00:00"), Text("Feb 02 2021"), Text("13:14:15"),
                         Text("ABCDEFGH"), {1, 2, 3, 0x34, 0x12, 5, 0x78, 0x56}});
    // DM answers start directly with their code. Here they come without check or flag and are
    // accepted, while the same code inside a frame begins with 7E and returns 68.
    RunTable(p, {
        {"version", [&] { return p.GetVersionNum(); }, version, 0, nullptr,
         [&] {
             const DmVersionInfo &v = p.GetVersionInfo();
             EXPECT_EQ(std::string(v.compDate, 11), "Jan 01 2020");
             EXPECT_EQ(std::string(v.relTime, 8), "13:14:15");
             EXPECT_EQ(v.mobModel, 3);
             EXPECT_EQ(v.mobFirmRev, 0x1234);
             EXPECT_EQ(v.slotCycleIndex, 5);
             EXPECT_EQ(v.voc, 0x5678);
             WCHAR dir[16];
             // The eight characters are split into pairs joined by underscores, which makes 11
             // characters and a terminator, so 16 places are enough.
             EXPECT_TRUE(p.GetVersionDir(dir, 16));
             EXPECT_EQ(Narrow(dir), "AB_CD_EF_GH");
         }},
        {"version answered by another code", [&] { return p.GetVersionNum(); }, {0x01, 0x00}, 68, nullptr, nullptr},
        {"framed answer", [&] { return p.GetVersionNum(); }, Frame({0x00}), 68, nullptr, nullptr},
        {"diagnostic version", [&] { return p.GetDiagVersion(); }, {0x1C, 0x07}, 0, nullptr, nullptr},
        {"reset", [&] { return p.ResetModem(); }, {0x29, 0x02, 0x00}, 0, nullptr, nullptr},
        {"switch", [&] { return p.SwitchToDmssDownloader(1000); }, {0x3A}, 0, nullptr, nullptr},
        {"version with an empty directory", [&] { return p.GetVersionNum(); }, Bytes{0x00}, 0, nullptr,
         [&] {
             // An answer of the code alone is a valid version, but it must not leave the
             // "ABCDEFGH" of the first row behind; with no directory characters the call reports
             // failure.
             WCHAR dir[16];
             EXPECT_FALSE(p.GetVersionDir(dir, 16));
         }},
    });
}

TEST_F(ProtocolParserTest, Hip) {
    CHipProtocol p;
    // The flag carries over between rows: 0 clears it, 5 leaves it at 0, 1 sets it. The escaped
    // answer then has a real change to show, from 1 back to 0. Its 7D 5E must shrink to one byte
    // first, or the id 43 and the value after it would be read one place off.
    RunTable(p, {
        {"boot-and-hold cleared", [&] { return p.SendNoOp(); }, {0x7E, 0x00, 0x01, 0x43, 0x00, 0x7E}, 0, nullptr,
         [&] { EXPECT_EQ(p.GetBootHoldFlag(), 0); }},
        {"other value leaves it", [&] { return p.SendNoOp(); }, {0x7E, 0x00, 0x01, 0x43, 0x05, 0x7E}, 0, nullptr,
         [&] { EXPECT_EQ(p.GetBootHoldFlag(), 0); }},
        {"boot-and-hold set", [&] { return p.SendNoOp(); }, {0x7E, 0x00, 0x01, 0x43, 0x01, 0x7E}, 0, nullptr,
         [&] { EXPECT_EQ(p.GetBootHoldFlag(), 1); }},
        {"escaped answer", [&] { return p.SendNoOp(); }, {0x7E, 0x7D, 0x5E, 0x01, 0x43, 0x00, 0x7E}, 0, nullptr,
         [&] { EXPECT_EQ(p.GetBootHoldFlag(), 0); }},
        {"wrong id", [&] { return p.SendNoOp(); }, {0x7E, 0x00, 0x01, 0x44, 0x00, 0x7E}, 68, nullptr, nullptr},
    });
}

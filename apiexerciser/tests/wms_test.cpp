// The "SMS" tests against the simulated module: the table against a
// hand-written one, a message written, listed, read, decoded and deleted
// through the module's store, the status-only reference step, the text
// encoders and decoders with golden lines, the new-message indication, and
// counts and lengths from the library bounded by their buffers.
#include <gtest/gtest.h>

#include "cat_fixture.h"
#include "ulvoapi_wms.h"

namespace apxtest {
namespace {

using WmsTest = CategoryTest<CUlvoApiWms>;

// The 48 hex digits make 24 bytes, the MessageSize=24 that SaveSMS lists beside this text, so the
// two have to change together. The store test also pins what the text decodes to: relative
// validity 167, destination +14165550123 and the 11 characters "Hello World".
const char kDefaultMessage[] = "11000B914161550521F30000A70BC8329BFD065DDF723619";

// Later tests lean on these defaults, since Run is given only the parameters that differ from
// them. A bare Run(u"SaveSMS") therefore stores 24 bytes in format 6, and a changed default shows
// up here as well as in the expected lines further down.
TEST_F(WmsTest, TableAndDefaultsAsListed) {
    // SetSMSRoutes and SetRoutes list the same four parameters, so one list serves both rows.
    const std::vector<std::string> routes = {"Message Type=0", "Message Class=0", "Route Storage=0", "Receipt Action=0"};
    const std::vector<TableRow> want = {
        {u"DeleteSMS", true, {"StorageType=1", "MessageIndex=-1", "MessageTag=-1"}},
        {u"GetSMSList", true, {"StorageType=1", "MessageTag=-1"}},
        {u"GetSMS", true, {"StorageType=1", "MessageIndex=0"}},
        {u"ModifySMSStatus", true, {"StorageType=1", "MessageIndex=0", "MessageTag=0"}},
        {u"SaveSMS", true, {"StorageType=1", "MessageFormat=6", "MessageSize=24", std::string("Message=") + kDefaultMessage}},
        {u"SendSMS", true, {"MessageFormat=6", "MessageSize=0", "Message="}},
        {u"GetSMSCAddress", false, {}},
        {u"SetSMSCAddress", true, {"SmscAddress=+14165550100", "SmscType=145"}},
        {u"GetSMSRoutes", false, {}},
        {u"SetSMSRoutes", true, routes},
        {u"GetRoutes", false, {}},
        {u"SetRoutes", true, routes, u"SetSMSRoutes"},
        {u"SetNewSMSCallback", true, {"Enable=1"}},
        {u"ReadWCDMATextMsg", true, {"StorageType=1", "MessageIndex=1"}},
        {u"ReadCDMATextMsg", true, {"StorageType=1", "MessageIndex=1"}},
        {u"StoreWCDMATextMsg", true,
         {"StorageType=1", "Message Reference Number=1", "Reject Duplicates=0", "Status Report Request=0",
          "Reply Path=0", "Validity Format=3", "Validity Period=11030110111292", "Encoding Alphabet=0",
          "Destination Address=", "Text Message=Hello World!"}},
        {u"SendWCDMATextMsg", true,
         {"Destination Address=", "Text Message=Hello World!", "Message Reference Number=1", "Reject Duplicates=0",
          "Status Report Request=0", "Reply Path=0", "Validity Format=0", "Validity Period=", "Encoding Alphabet=0"}},
        {u"SendCDMATextMsg", true,
         {"Destination Address=", "Text Message=Hello World!", "StorageType=1", "Message Reference Number=1",
          "Validity Format=0", "Validity Period=", "Encoding Alphabet=0"}},
        {u"SetSMSProtocol", true, {"MessageProtocol=0"}},
        {u"GetSMSProtocol", false, {}},
    };
    CheckTable(CUlvoApiWms::s_table, want);
    // The function list built by the category has the category's own name as its first entry,
    // which is "SMS" here.
    CFuncList list;
    EXPECT_TRUE(category_->GetAvailFuncList(list));
    CString cat;
    list.GetAt(0, &cat);
    EXPECT_EQ(Narrow(cat.Str()), "SMS");
}

// Builds the dump lines expected from GetSMS, one per byte, in lower case whatever the case of the
// input: "11000B" gives "<-11", "<-00" and "<-0b". The bound i + 1 < size leaves out a last digit
// that has no partner.
std::vector<std::string> ByteLines(const std::string &hex) {
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        std::string b = hex.substr(i, 2);
        for (auto &c : b) c = static_cast<char>(std::tolower(c));
        out.push_back("<-" + b);
    }
    return out;
}

// ---- a message through the store ----

TEST_F(WmsTest, MessageWrittenListedReadDecodedAndDeleted) {
    ConnectBoth();
    EXPECT_TRUE(Run(u"SaveSMS"));
    EXPECT_EQ(Take(), (Lines{"->FuncSaveSMS", "<-Result: 0000", "<-Message saved at index: 0"}));
    // Call 90 is what SaveSMS makes on the library. Its third argument is the message size, taken
    // from the MessageSize parameter.
    EXPECT_EQ(LastCall(90).args.at(2).value, 24u);

    EXPECT_TRUE(Run(u"GetSMSList"));
    // The default MessageTag=-1 means no filter: the tag argument is left out of the call
    // altogether. The run with tag 2 further down shows the opposite case, where the value 2 is
    // handed over.
    EXPECT_FALSE(LastCall(54).args.at(1).present);
    EXPECT_EQ(Take(), (Lines{"->FuncGetSMSList", "<-Result: 0000", "<-Modem reports there are 1 SMS messages",
                             "<-Message Index: 0 Message Tag: 3"}));

    EXPECT_TRUE(Run(u"GetSMS"));
    // Three heading lines come first, then one line for each of the 24 bytes.
    Lines want = {"->FuncGetSMS", "<-Result: 0000", "<-Selected SMS is 24 bytes long. Format: 6, Tag: 3"};
    for (auto &l : ByteLines(kDefaultMessage)) want.push_back(l);
    EXPECT_EQ(Take(), want);

    // The index must be given because this entry defaults to 1, while the saved message sits at 0.
    // Its tag 3 (MO Draft) selects the MO decoder; a message tagged 1 goes to the MT decoder
    // instead, as the decoder test below shows.
    EXPECT_TRUE(Run(u"ReadWCDMATextMsg", {{u"MessageIndex", u"0"}}));
    EXPECT_EQ(Take(), (Lines{"->FuncReadWCDMATextMsg", "<-GetSMS()Result:    0", "<-MessageTag: MO Draft (3)",
                             "<-WCDMADecodeMOTextMsg()  Result:    0", "<-Duplicates[0] Reply[0] Status[0]",
                             "<-Relative Validity Period [167]", "<-DestinationAddress: +14165550123",
                             "<-ScAddress: +14165550100", "<-ConCat: 0  RefNum: 0, TotalSeq: 0 SeqNum: 0",
                             "<-MessageLength: 11", "<-message: Hello World"}));

    // Retags the draft from 3 to 2, so the list filtered by tag 2 still finds one message.
    EXPECT_TRUE(Run(u"ModifySMSStatus", {{u"MessageTag", u"2"}}));
    EXPECT_TRUE(Run(u"GetSMSList", {{u"MessageTag", u"2"}}));
    EXPECT_EQ(LastCall(54).args.at(1).value, 2u);
    // Only the index is overridden, so the tag keeps its -1 and is omitted from the call. This
    // deletes by index alone.
    EXPECT_TRUE(Run(u"DeleteSMS", {{u"MessageIndex", u"0"}}));
    EXPECT_TRUE(LastCall(6).args.at(1).present);
    EXPECT_FALSE(LastCall(6).args.at(2).present);
    EXPECT_TRUE(Run(u"GetSMSList"));
    // Reading index 0 from the emptied store has to fail with 1050, and without a reference
    // library to compare with, that status makes the test itself fail.
    EXPECT_FALSE(Run(u"GetSMS"));
    EXPECT_EQ(Take(), (Lines{"->FuncModifySMSStatus", "<-Result: 0000", "<-ModifySMSStatus completed successfully",
                             "->FuncGetSMSList", "<-Result: 0000", "<-Modem reports there are 1 SMS messages",
                             "<-Message Index: 0 Message Tag: 2",
                             "->FuncDeleteSMS", "<-Result: 0000", "<-DeleteSMS completed successfully",
                             "->FuncGetSMSList", "<-Result: 0000", "<-Modem reports there are 0 SMS messages",
                             "->FuncGetSMS", "**Result: 1050"}));
    EXPECT_TRUE(module_->State().sms.empty());
}

// Follows long and short texts through encoding and then saving or sending. 400 characters are
// more than two messages of 160 seven-bit characters can hold, so the encoder returns three
// segments and each is saved under its own index, 0 to 2.
TEST_F(WmsTest, TextStoredInSegmentsAndSent) {
    ConnectBoth();
    // Three segments of the default alphabet.
    EXPECT_TRUE(Run(u"StoreWCDMATextMsg", {{u"Destination Address", u"+15555550123"},
                                           {u"Text Message", CString(u'x', 400).GetString()}}));
    EXPECT_EQ(Take(), (Lines{"->FuncStoreWCDMATextMsg", "FuncStoreWCDMATextMsg()  SMSC address: +14165550100",
                             "<-WCDMAEncodeMOTextMsg()  Result:    0",
                             "<-SaveSMS()  Result:    0  Segment[1] Index[0]",
                             "<-SaveSMS()  Result:    0  Segment[2] Index[1]",
                             "<-SaveSMS()  Result:    0  Segment[3] Index[2]"}));
    const auto &enc = LastCall(156);
    EXPECT_EQ(enc.Text(3).substr(0, 12), "+15555550123");
    // The default validity period "11030110111292" is read as pairs of hex digits, so its 14
    // digits become these seven bytes.
    EXPECT_EQ(enc.args.at(11).bytes, (std::vector<uint8_t>{0x11, 0x03, 0x01, 0x10, 0x11, 0x12, 0x92}));
    EXPECT_EQ(enc.args.at(4).value, 400u);
    EXPECT_EQ(module_->State().sms.size(), 3u);

    // The module cannot tell its SMSC: the built-in one is used, without a line.
    module_->AddScript(UlvoScript::Status(53, 1071).Times(1));
    // The SMSC query fails once with 1071, yet the run passes. The default text "Hello World!" has
    // 12 characters and fits one segment, hence a single SendSMS line and one entry in sentSms.
    EXPECT_TRUE(Run(u"SendWCDMATextMsg"));
    EXPECT_EQ(Take(), (Lines{"->FuncSendWCDMATextMsg", "<-WCDMAEncodeMOTextMsg()  Result:    0",
                             "<-SendSMS()  Result:    0  Segment[1] failure[0]"}));
    EXPECT_EQ(LastCall(156).Text(6).substr(0, 12), "+14165550100");
    EXPECT_EQ(module_->State().sentSms.size(), 1u);

    // A text the alphabet cannot hold: the 897 line, and the test still passes.
    module_->AddScript(UlvoScript::Status(156, 897).Out(12, 8).Times(1));
    // The alphabet that would work is reported by the encoder itself: output 12 of call 156 is
    // scripted as 8, output 8 of call 161 as 4, and these numbers end the two error lines. Nothing
    // is saved or sent after either failure.
    EXPECT_TRUE(Run(u"StoreWCDMATextMsg"));
    module_->AddScript(UlvoScript::Status(161, 897).Out(8, 4).Times(1));
    EXPECT_TRUE(Run(u"SendCDMATextMsg", {{u"Validity Period", u"ffff"}, {u"StorageType", u"9"}}));
    // The script for call 161 was good for one call only, so this run reaches the simulated
    // encoder and goes on to SendSMS.
    EXPECT_TRUE(Run(u"SendCDMATextMsg", {{u"Destination Address", u"5551234"}}));
    EXPECT_EQ(Take(), (Lines{"->FuncStoreWCDMATextMsg", "FuncStoreWCDMATextMsg()  SMSC address: +14165550100",
                             "**WCDMAEncodeMOTextMsg()  Result:  897",
                             "**ZEQ_ERR_API_IMPOSSIBLE_ENCODING possible encoding: 8",
                             "->FuncSendCDMATextMsg", "**CDMAEncodeMOTextMsg()  Result:  897",
                             "**ZEQ_ERR_API_IMPOSSIBLE_ENCODING possible encoding: 4",
                             "->FuncSendCDMATextMsg", "<-CDMAEncodeMOTextMsg()  Result:    0",
                             "<-SendSMS()  Result:    0 failure[0]"}));
    // The CDMA entry sends with format 0, where the SendSMS entry defaults to format 6.
    EXPECT_EQ(LastCall(91).args.at(0).value, 0u);
}

// ---- the status-only reference step ----

TEST_F(WmsTest, ReferenceStepComparesStatusesOnly) {
    LoadReference();
    ConnectBoth();
    // With no Only() the script answers both libraries. Both return 1050, so the run passes
    // although the read itself failed.
    module_->AddScript(UlvoScript::Status(52, 1050));  // both fail alike
    EXPECT_TRUE(Run(u"GetSMS"));
    // Only the reference gives another address here. Both statuses are 0, so the outputs may
    // differ and the step still reports a match.
    module_->AddScript(UlvoScript::Status(53, 0).Only(kLibRef).OutText(1, "+10000000000"));  // different outputs
    EXPECT_TRUE(Run(u"GetSMSCAddress"));
    // The store is empty, so the program's library returns 1050 while the reference is scripted to
    // return 5. The statuses differ and the run fails.
    module_->AddScript(UlvoScript::Status(70, 5).Only(kLibRef));
    EXPECT_FALSE(Run(u"ModifySMSStatus"));
    // The message goes out twice, once through each library. Mixed-case digits are accepted, and
    // "0A1b" must arrive as 0A 1B on both sides.
    EXPECT_TRUE(Run(u"SendSMS", {{u"MessageSize", u"2"}, {u"Message", u"0A1b"}}));
    EXPECT_EQ(Take(), (Lines{"->FuncGetSMS", "**Result: 1050", "Response matches reference DLL",
                             "->FuncGetSMSCAddress", "<-Result: 0000", "<-GetSMSCAddress completed successfully",
                             "<-SMSC Address Type: 145, SMSC Address: +14165550100", "Response matches reference DLL",
                             "->FuncModifySMSStatus", "**Result: 1050", "**Reference returned a different status code: 0005",
                             "->FuncSendSMS", "<-Result: 0000", "->Attempting to send with reference DLL",
                             "Response matches reference DLL"}));
    EXPECT_EQ(LastCall(91, kLibRef).args.at(2).bytes, (std::vector<uint8_t>{0x0A, 0x1B}));
    EXPECT_EQ(LastCall(91).args.at(2).bytes, (std::vector<uint8_t>{0x0A, 0x1B}));
    // Entries without a reference step never ask it.
    EXPECT_TRUE(Run(u"GetSMSRoutes"));
    EXPECT_EQ(module_->CountCalls(213, kLibRef), 0u);
}

// ---- routes, protocol, indication ----

TEST_F(WmsTest, RoutesProtocolAndTheNewMessageIndication) {
    ConnectBoth();
    // SetRoutes packs a route into four single bytes, so 260 (0x104) is cut to its low byte 4, and
    // the echoed line shows 4 as well.
    EXPECT_TRUE(Run(u"SetRoutes", {{u"Message Type", u"260"}, {u"Route Storage", u"1"}}));
    EXPECT_EQ(LastCall(154).args.at(1).bytes, (std::vector<uint8_t>{4, 0, 1, 0}));
    // The same 260 stays whole here because each of the four fields takes four bytes, low byte
    // first: 4, 1, 0, 0 is 4 + 1 * 256.
    EXPECT_TRUE(Run(u"SetSMSRoutes", {{u"Message Type", u"260"}}));
    EXPECT_EQ(LastCall(212).args.at(1).bytes,
              (std::vector<uint8_t>{4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // 257 is narrowed to its low byte, 1, before the call. The scripted 1071 makes the run fail,
    // though its line keeps the "<-" mark instead of "**".
    module_->AddScript(UlvoScript::Status(222, 1071));
    EXPECT_FALSE(Run(u"SetSMSProtocol", {{u"MessageProtocol", u"257"}}));
    EXPECT_EQ(LastCall(222).args.at(0).value, 1u);
    EXPECT_TRUE(Run(u"SetNewSMSCallback"));
    EXPECT_EQ(Take(), (Lines{"->FuncSetRoutes", "<-Result:    0", "<-1 routes set",
                             "<-Route: 1; Message Type: 4; Message Class: 0", "<-Route: 1; Route Storage: 1; ReceiptAction: 0",
                             "->FuncSetSMSRoutes", "->Setting Type: 260; Class: 0; Storage: 0; Value: 0", "<-Result:    0",
                             "->FuncSetSMSProtocol", "<-Result: 1071", "->FuncSetNewSmsCallback", "<-Result: 0"}));
    // The callback has to be registered by the run above before the message comes in, as the two
    // indication lines come from it. The index is taken from the module and not assumed.
    const uint32_t index = module_->ReceiveSms(1, 6, {0x04, 0x00});
    EXPECT_EQ(TakeAtLeast(2), (Lines{"<<New SMS message: StorageType 1",
                                     "<<New SMS message: nMessageIndex " + std::to_string(index)}));
}

// ---- decoders: golden lines ----

TEST_F(WmsTest, DecodedFieldsAreShown) {
    ConnectBoth();
    const uint32_t mt = module_->ReceiveSms(1, 6, std::vector<uint8_t>(30, 0x11));
    const uint32_t cdma = module_->ReceiveSms(1, 0, std::vector<uint8_t>(40, 0x22));
    // Drops whatever the two arrivals may have logged, so that the next Take starts at the first
    // run.
    TakeAtLeast(0);
    // A received GSM/WCDMA message: month 0, then SEPT.
    module_->AddScript(UlvoScript::Status(157, 0).OutText(2, "+1555").Out(3, 2).OutWide(4, u"hi").OutText(6, "+1416")
                           .Out(7, 1).Out(8, 0).Out(9, 1).OutBytes(10, {0x26, 0x00, 0x17, 0x09, 0x05, 0x07, 0x08})
                           .Out(11, 1).Out(12, 77).Out(13, 3).Out(14, 2).Times(1));
    // The index is written as the single character '0' + mt, which works only for indexes 0 to 9.
    // The same form is used for the other received messages, so a test that first fills the store
    // with ten or more needs a real number conversion.
    EXPECT_TRUE(Run(u"ReadWCDMATextMsg", {{u"MessageIndex", std::to_wstring(mt).size() ? CString(std::u16string(1, char16_t(u'0' + mt)).c_str()).GetString() : u""}}));
    module_->AddScript(UlvoScript::Status(157, 0).OutBytes(10, {0x26, 0x09, 0x17, 0x09, 0x05, 0x07, 0x08}).Times(1));
    Run(u"ReadWCDMATextMsg", {{u"MessageIndex", CString(std::u16string(1, char16_t(u'0' + mt)).c_str()).GetString()}});
    const Lines lines = Take();
    // The first read yields eleven lines, so the twelfth is already the heading of the second
    // read.
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 12),
              (Lines{"->FuncReadWCDMATextMsg", "<-GetSMS()Result:    0", "<-MessageTag: MT Unread (1)",
                     "<-WCDMADecodeMTTextMsg()  Result:    0", "<-More[1] Reply[0] Status[1]",
                     "<-TimeStamp: 2026 Month[0] 17 09:05:07  8", "<-OriginatingAddress: +1555", "<-ScAddress: +1416",
                     "<-ConCat: 1  RefNum: 77, TotalSeq: 3 SeqNum: 2", "<-MessageLength: 2", "<-message: hi",
                     "->FuncReadWCDMATextMsg"}));
    // The second read starts at lines[11] and its time stamp is the sixth line, so 11 + 5 = 16.
    EXPECT_EQ(lines[16], "<-TimeStamp: 2026 SEPT 17 09:05:07  8");

    // A CDMA message: time stamp unavailable, priority and alert named.
    module_->AddScript(UlvoScript::Status(160, 0).OutText(4, "5551234").Out(5, 3).OutWide(6, u"abc").Out(7, 2)
                           .OutBytes(10, {255, 255, 0, 0, 0, 0, 0}).OutBytes(11, {10, 12, 31, 23, 59, 58, 0})
                           .Out(12, 255).Out(14, 1).Out(15, 0).Out(16, 7).Times(1));
    // A named string keeps the pointer from GetString valid for the several runs that use it; a
    // temporary would last only until the end of its own statement.
    const CString cdmaIndex(std::u16string(1, char16_t(u'0' + cdma)).c_str());
    EXPECT_TRUE(Run(u"ReadCDMATextMsg", {{u"MessageIndex", cdmaIndex.GetString()}}));
    EXPECT_EQ(Take(), (Lines{"->FuncReadCDMATextMsg", "<-GetSMS()Result:    0", "<-MessageTag: MT Unread (1)",
                             "<-CDMADecodeMTTextMsg()  Result:    0", "<-SendAddress: 5551234", "<-UserAck[1] ReadAck[0]",
                             "<-TimeStamp: Unavailable", "<-Absolute Validity Period: 2010 DEC 31 23:59:58  0",
                             "<-Relative Validity Period: Unavailable", "<-Priority: Urgent", "<-Alert: UNKNOWN[7]",
                             "<-textMessageLength: 3", "<-textMessage: abc"}));
    // The decoder is given the stored length, 40, as its first argument.
    EXPECT_EQ(LastCall(160).args.at(0).value, 40u);

    // Wrong formats and a tag without a decoder.
    EXPECT_FALSE(Run(u"ReadCDMATextMsg", {{u"MessageIndex", CString(std::u16string(1, char16_t(u'0' + mt)).c_str()).GetString()}}));
    EXPECT_FALSE(Run(u"ReadWCDMATextMsg", {{u"MessageIndex", cdmaIndex.GetString()}}));
    // Tag 2 (MO Sent) has no CDMA decoder. The run still passes, the decode count stays put, and
    // the lines show the starting values of the fields, such as a text length of 240 beside an
    // empty text.
    module_->With([&](kit::sim::ulvo::UlvoState &s) {
        for (auto &m : s.sms)
            if (m.index == cdma) m.tag = 2;
    });
    const size_t decodes = module_->CountCalls(160);
    EXPECT_TRUE(Run(u"ReadCDMATextMsg", {{u"MessageIndex", cdmaIndex.GetString()}}));
    EXPECT_EQ(module_->CountCalls(160), decodes);
    EXPECT_EQ(Take(), (Lines{"->FuncReadCDMATextMsg", "<-GetSMS()Result:    0", "->NON CDMA message index",
                             "->FuncReadWCDMATextMsg", "<-GetSMS()Result:    0", "->NON WCDMA message index",
                             "->FuncReadCDMATextMsg", "<-GetSMS()Result:    0", "<-MessageTag: MO Sent (2)",
                             "<-Absolute Validity Period: 2000 Month[0]  0 00:00:00  0",
                             "<-Relative Validity Period: 0", "<-Priority: Unavailable", "<-Alert: Unavailable",
                             "<-textMessageLength: 240", "<-textMessage: "}));
}

// Runs one stored message through each validity format by scripting the MO decoder, call 158, anew
// for every case.
TEST_F(WmsTest, ValidityPeriodsOfAMessageToBeSent) {
    ConnectBoth();
    const uint32_t index = module_->ReceiveSms(1, 6, std::vector<uint8_t>(20, 0x01));
    // A received message is tagged 1 and would go to the MT decoder. Tag 3 makes it a draft, whose
    // decoder is the one that reports a validity period.
    module_->With([&](kit::sim::ulvo::UlvoState &s) { s.sms.back().tag = 3; });
    TakeAtLeast(0);
    const CString idx(std::u16string(1, char16_t(u'0' + index)).c_str());
    // One case: the format for output 10, the seven validity bytes for output 11, and the line
    // they must produce. Format 0 ignores its bytes, format 1 uses the first as a decimal number,
    // format 2 prints all seven as hex, and format 3 reads them as a date. Month byte 0x13 has no
    // name and shows as its decimal value 19.
    struct Case {
        uint8_t format;
        std::vector<uint8_t> vp;
        std::string line;
    } cases[] = {
        {0, {1, 2, 3, 4, 5, 6, 7}, "<-No Validity Period Present"},
        {1, {167, 0, 0, 0, 0, 0, 0}, "<-Relative Validity Period [167]"},
        {2, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD}, "<-Enhanced Validity Period [0123456789abcd]"},
        {3, {0x11, 0x03, 0x01, 0x10, 0x11, 0x12, 0x92}, "<-Validity Period: 2011 MAR  1 10:11:12 92"},
        {3, {0x11, 0x13, 0x01, 0x10, 0x11, 0x12, 0x92}, "<-Validity Period: 2011 Month[19]  1 10:11:12 92"},
        {9, {}, "<-UNKNOWN Validity Period Format [9]"},
    };
    for (const Case &c : cases) {
        UlvoScript s = UlvoScript::Status(158, 0).Out(10, c.format).Times(1);
        // The unknown format 9 has no bytes to script; its line depends on the format number
        // alone.
        if (!c.vp.empty()) s.OutBytes(11, c.vp);
        module_->AddScript(s);
        EXPECT_TRUE(Run(u"ReadWCDMATextMsg", {{u"MessageIndex", idx.GetString()}}));
        const Lines lines = Take();
        // Guards the index below. The validity line is the sixth, after the heading, GetSMS, tag,
        // decoder and flag lines.
        ASSERT_GE(lines.size(), 7u);
        EXPECT_EQ(lines[5], c.line);
    }
}

// ---- bounds: counts, lengths and fields from the library and the parameters ----

TEST_F(WmsTest, CountsBeyondTheBuffersShowOnlyWhatFits) {
    ConnectBoth();
    std::vector<uint8_t> records;
    // Sixty records of two 32-bit values, low byte first: the index i and the tag 1. That is 60 *
    // 8 = 480 bytes.
    for (uint32_t i = 0; i < 60; ++i)
        for (uint32_t v : {i, 1u})
            for (int b = 0; b < 4; ++b) records.push_back(static_cast<uint8_t>(v >> (8 * b)));
    module_->AddScript(UlvoScript::Status(54, 0).Out(2, 70).OutBytes(3, records));
    EXPECT_TRUE(Run(u"GetSMSList"));
    Lines lines = Take();
    // Three heading lines and 60 records make 63, although 70 were reported.
    ASSERT_EQ(lines.size(), 4u + 59u);
    EXPECT_EQ(lines[2], "<-Modem reports there are 70 SMS messages");
    EXPECT_EQ(lines.back(), "<-Message Index: 59 Message Tag: 1");

    module_->AddScript(UlvoScript::Status(52, 0).Out(4, 600).OutBytes(5, std::vector<uint8_t>(512, 0xAB)));
    EXPECT_TRUE(Run(u"GetSMS"));
    lines = Take();
    ASSERT_EQ(lines.size(), 3u + 512u);
    EXPECT_EQ(lines[2], "<-Selected SMS is 600 bytes long. Format: 0, Tag: 0");

    // 240 bytes are 15 routes of 16 bytes, so routes 16 to 20 of the reported 20 are not shown.
    module_->AddScript(UlvoScript::Status(213, 0).Out(0, 20).OutBytes(1, std::vector<uint8_t>(240, 0)));
    EXPECT_TRUE(Run(u"GetSMSRoutes"));
    lines = Take();
    ASSERT_EQ(lines.size(), 3u + 15u);
    EXPECT_EQ(lines[2], "<-Modem reports there are 20 routes");
    EXPECT_EQ(lines.back(), "<-Route: 15; Type: 0; Class: 0; Storage: 0; Value: 0");

    // 80 bytes are 20 routes of four bytes. Each takes two lines, which gives the 40 lines after
    // the heading.
    module_->AddScript(UlvoScript::Status(155, 0).Out(0, 30).OutBytes(1, std::vector<uint8_t>(80, 2)));
    EXPECT_TRUE(Run(u"GetRoutes"));
    lines = Take();
    ASSERT_EQ(lines.size(), 3u + 40u);
    EXPECT_EQ(lines.back(), "<-Route: 20; Route Storage: 2; ReceiptAction: 2");
}

TEST_F(WmsTest, MessageSizeIsBoundedByTheBuffer) {
    ConnectBoth();
    const std::u16string full(512, u'a');
    EXPECT_FALSE(Run(u"SaveSMS", {{u"MessageSize", u"257"}, {u"Message", full.c_str()}}));
    // The size is unsigned, so -1 becomes 4294967295 and is caught by the same upper limit as 257.
    EXPECT_FALSE(Run(u"SendSMS", {{u"MessageSize", u"-1"}}));
    EXPECT_EQ(Take(), (Lines{"->FuncSaveSMS", "**MessageSize 257 exceeds the 256-byte message buffer",
                             "->FuncSendSMS", "**MessageSize 4294967295 exceeds the 256-byte message buffer"}));
    // Both refusals happen before the library is reached.
    EXPECT_EQ(module_->CountCalls(90) + module_->CountCalls(91), 0u);
    // At the limit: 256 bytes of 512 digits.
    EXPECT_TRUE(Run(u"SaveSMS", {{u"MessageSize", u"256"}, {u"Message", full.c_str()}}));
    EXPECT_EQ(LastCall(90).args.at(3).bytes, std::vector<uint8_t>(256, 0xAA));
    // A last single digit pairs with the terminator; a longer size than the text is passed as it stands.
    EXPECT_TRUE(Run(u"SaveSMS", {{u"Message", u"123"}}));
    const auto &bytes = LastCall(90).args.at(3).bytes;
    // The default size of 24 still applies although the text has only three digits, so the call
    // carries 24 bytes.
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], HexPairToByte('3', 0));
    EXPECT_EQ(bytes[2], 0);
    Take();
}

// Every limit leaves room for the terminator: 39 bytes in a 40-byte SMSC field, 13 in a 14-byte
// address. A text that is too long fails the run with an error line and is not cut to fit.
TEST_F(WmsTest, TextFieldsThatDoNotFitAreRefused) {
    ConnectBoth();
    // The SMSC texts: 39 bytes fit, 40 do not.
    EXPECT_TRUE(Run(u"SetSMSCAddress", {{u"SmscAddress", CString(u'1', 39).GetString()}}));
    EXPECT_EQ(module_->State().smscAddress, std::string(39, '1'));
    EXPECT_FALSE(Run(u"SetSMSCAddress", {{u"SmscAddress", CString(u'2', 40).GetString()}}));
    EXPECT_FALSE(Run(u"SetSMSCAddress", {{u"SmscType", CString(u'3', 255).GetString()}}));
    // The destination address: 13 bytes fit, 14 do not; the validity period: 14 digits fit, 15 do not.
    EXPECT_TRUE(Run(u"SendWCDMATextMsg", {{u"Destination Address", u"1234567890123"}}));
    EXPECT_FALSE(Run(u"SendWCDMATextMsg", {{u"Destination Address", u"12345678901234"}}));
    EXPECT_FALSE(Run(u"SendCDMATextMsg", {{u"Destination Address", u"12345678901234"}}));
    EXPECT_FALSE(Run(u"StoreWCDMATextMsg", {{u"Validity Period", u"110301101112920"}}));
    // Only the two runs with fitting texts reached the library, one through call 124 and one
    // through call 156. The CDMA encoder was not called at all.
    EXPECT_EQ(module_->CountCalls(124), 1u);
    EXPECT_EQ(module_->CountCalls(156), 1u);
    EXPECT_EQ(module_->CountCalls(161), 0u);
    const Lines lines = Take();
    const Lines errors = {"**SmscAddress is longer than 39 bytes", "**SmscType is longer than 39 bytes",
                          "**Destination Address is longer than 13 bytes", "**Destination Address is longer than 13 bytes",
                          "**Validity Period is longer than 14 digits"};
    Lines got;
    // rfind with position 0 can match only at the start of the line, so this keeps the lines that
    // begin with the error mark.
    for (const auto &l : lines)
        if (l.rfind("**", 0) == 0) got.push_back(l);
    EXPECT_EQ(got, errors);
}

TEST_F(WmsTest, LengthsFromTheLibraryAreNotPassedBackBeyondTheirRoom) {
    ConnectBoth();
    // A segment whose length byte exceeds its 176 bytes: not saved; the next one is.
    std::vector<uint8_t> segs(885, 0);
    segs[0] = 200;
    segs[177] = 3;
    segs[178] = 0x01;
    module_->AddScript(UlvoScript::Status(156, 0).Out(0, 2).OutBytes(1, segs).Times(1));
    // A segment that is passed over does not fail the run.
    EXPECT_TRUE(Run(u"StoreWCDMATextMsg"));
    EXPECT_EQ(module_->CountCalls(90), 1u);
    EXPECT_EQ(LastCall(90).args.at(2).value, 3u);
    // More segments than the buffer holds: only five.
    module_->AddScript(UlvoScript::Status(156, 0).Out(0, 9).OutBytes(1, std::vector<uint8_t>(885, 1)).Times(1));
    EXPECT_TRUE(Run(u"SendWCDMATextMsg"));
    EXPECT_EQ(module_->CountCalls(91), 5u);
    // A CDMA message longer than its 240 bytes: not sent.
    module_->AddScript(UlvoScript::Status(161, 0).Out(0, 250).Times(1));
    EXPECT_TRUE(Run(u"SendCDMATextMsg"));
    // The count is still the five sends from the step before.
    EXPECT_EQ(module_->CountCalls(91), 5u);
    // A stored message longer than the decoders' 177 bytes: not decoded.
    const uint32_t index = module_->ReceiveSms(1, 0, std::vector<uint8_t>(10, 0));
    // GetSMS is scripted with tag 1 and format 0, so the read gets past the format check and is
    // stopped by the length of 300 alone.
    module_->AddScript(UlvoScript::Status(52, 0).Out(2, 1).Out(3, 0).Out(4, 300).Times(1));
    EXPECT_FALSE(Run(u"ReadCDMATextMsg", {{u"MessageIndex", CString(std::u16string(1, char16_t(u'0' + index)).c_str()).GetString()}}));
    EXPECT_EQ(module_->CountCalls(160), 0u);
    Lines errors;
    for (const auto &l : TakeAtLeast(0))
        if (l.rfind("**", 0) == 0) errors.push_back(l);
    EXPECT_EQ(errors, (Lines{"**Segment[1] length 200 exceeds its 176 bytes", "**Encoded size 250 exceeds the 240-byte buffer",
                             "**Message length 300 exceeds the 177-byte buffer"}));
}

// A false after the text in OutText leaves out the terminator, so a reader that searched for one
// would run past the field. Each output has to be read by its field size instead.
TEST_F(WmsTest, UnterminatedOutputsAreReadWithinTheirFields) {
    ConnectBoth();
    // SMSC fields filled to their 40 bytes: shown with 40 characters each.
    module_->AddScript(UlvoScript::Status(53, 0).OutText(1, std::string(40, 'A'), false).OutText(3, std::string(40, 'T'), false).Times(1));
    EXPECT_TRUE(Run(u"GetSMSCAddress"));
    EXPECT_EQ(Take().back(), "<-SMSC Address Type: " + std::string(40, 'T') + ", SMSC Address: " + std::string(40, 'A'));
    // The encoder gets at most 39 bytes of it, terminated.
    module_->AddScript(UlvoScript::Status(53, 0).OutText(1, std::string(40, 'B'), false).Times(1));
    EXPECT_TRUE(Run(u"SendWCDMATextMsg"));
    // The expected field is 39 times 'B' and a zero in the last of its 40 bytes: the final
    // character gives way to the terminator.
    EXPECT_EQ(LastCall(156).args.at(6).bytes, [] {
        std::vector<uint8_t> f(40, 'B');
        f[39] = 0;
        return f;
    }());
    EXPECT_EQ(Take()[1], "FuncSendWCDMATextMsg()  SMSC address: " + std::string(39, 'B'));
    // A decoded text of all 160 characters and 14-byte addresses without terminators.
    const uint32_t index = module_->ReceiveSms(1, 6, std::vector<uint8_t>(10, 0));
    // Output 3 gives the length, 160, which fills the text completely and leaves no room for a
    // terminator.
    module_->AddScript(UlvoScript::Status(157, 0).OutText(2, std::string(14, 'o'), false).Out(3, 160)
                           .OutWide(4, std::u16string(160, u'm')).OutText(6, std::string(14, 's'), false));
    EXPECT_TRUE(Run(u"ReadWCDMATextMsg", {{u"MessageIndex", CString(std::u16string(1, char16_t(u'0' + index)).c_str()).GetString()}}));
    const Lines lines = TakeAtLeast(0);
    EXPECT_EQ(lines.back(), "<-message: " + std::string(160, 'm'));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "<-OriginatingAddress: " + std::string(14, 'o')), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "<-ScAddress: " + std::string(14, 's')), lines.end());
}

}  // namespace
}  // namespace apxtest

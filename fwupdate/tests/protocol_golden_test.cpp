// Every request of the six serial protocols as the bytes on the port. The
// expected bytes are written out by hand from the field layouts (checks
// computed bit by bit apart from the code), never produced by the code.
#include "protocol_dmss.h"
#include "protocol_fixture.h"
#include "protocol_sahara.h"
#include "protocol_streaming.h"

using namespace fwtest;

namespace {
// One row of a request table: Check names `what` in failures, runs `send`, and holds the first
// write it causes against `bytes`.
struct Golden {
    const char *what;
    std::function<DWORD()> send;
    Bytes bytes;
};
}  // namespace

// Leaves the port's responder unset, so a request is judged by what it wrote and not by how it
// ended.
class ProtocolGoldenTest : public ProtocolTest {
protected:
    // Runs each request on an open protocol with a silent module and compares
    // the first write.
    void Check(CProtocol &p, const std::vector<Golden> &table) {
        ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
        for (const Golden &g : table) {
            SCOPED_TRACE(g.what);
            // The port keeps the writes of the whole test, so the count before the call is the
            // index of this request's first write. Resends after a missing answer land behind it
            // and do not matter.
            size_t before = port_->Writes().size();
            // The result is dropped on purpose: with no answer coming, it says nothing about the
            // bytes.
            g.send();
            auto writes = port_->Writes();
            // Guards the index below, since a request that wrote nothing would leave
            // writes[before] past the end.
            ASSERT_GT(writes.size(), before);
            EXPECT_EQ(writes[before], g.bytes);
        }
        // Gives the port back. ScriptedPort refuses a second Open while it is open, and DmAndHip
        // runs two protocols on the same port.
        p.Shutdown();
    }
};

TEST_F(ProtocolGoldenTest, Ssdp) {
    CSsdpProtocol p;
    OpenUnframedRequest open;
    open.imageSize = 0x1234;
    OpenUnframedRequest withHeader = open;
    // Two of the three header bytes need escaping: 7E 7D 41 goes out as 7D 5E 7D 5D 41. The fields
    // in front stay the same as in the request without header bytes.
    withHeader.headerLength = 3;
    withHeader.header[0] = 0x7E;
    withHeader.header[1] = 0x7D;
    withHeader.header[2] = 0x41;
    OpenUnframedResponse answer;
    UnframedWriteHeader header;
    // A length of three significant bytes shows the byte order: 0x12345 becomes 45 23 01 00. This
    // header has no 7E at either end; two check bytes, DF C0, close it.
    header.length = 0x12345;
    DoneTransferResponse done;
    Check(p, {
        {"hello", [&] { return p.HelloRequest(); },
         {0x7E, 0x01, 0x56, 0x4F, 0x56, 0x45, 0x20, 0x68, 0x69, 0x67, 0x68, 0x20, 0x73, 0x70, 0x65, 0x65, 0x64, 0x20, 0x70, 0x72,
          0x6F, 0x74, 0x6F, 0x63, 0x6F, 0x6C, 0x20, 0x68, 0x73, 0x74, 0x00, 0x00, 0x00, 0x00, 0x06, 0x06, 0x30, 0x05, 0xA9, 0x7E}},
        {"open unframed", [&] { return p.OpenUnframedData(&open, &answer); },
         {0x7E, 0x25, 0x80, 0x34, 0x12, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0xA0, 0x7C, 0x7E}},
        {"open unframed with header bytes", [&] { return p.OpenUnframedData(&withHeader, &answer); },
         {0x7E, 0x25, 0x80, 0x34, 0x12, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x7D, 0x5E, 0x7D, 0x5D, 0x41, 0x8D,
          0x13, 0x7E}},
        {"unframed write header", [&] { return p.UnframedWritePacket(&header); },
         {0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x45, 0x23, 0x01, 0x00, 0xDF, 0xC0}},
        {"done transfer", [&] { return p.DoneTransfer(&done); }, {0x7E, 0x29, 0xBB, 0x4C, 0x7E}},
        {"done final", [&] { return p.DoneFinal(); }, {0x7E, 0x2D, 0x9F, 0x0A, 0x7E}},
    });
}

TEST_F(ProtocolGoldenTest, Sdp) {
    CSdpProtocol p;
    // Both special bytes are in the data, so three bytes become five on the wire: 7D 5E 01 7D 5D.
    // The length itself is not sent; the data follows the offset 00 04 00 00 directly.
    const BYTE data[] = {0x7E, 0x01, 0x7D};
    SdpStreamWriteRequest write;
    write.offset = 0x400;
    write.length = 3;
    write.data = data;
    const BYTE table[] = {0xAA, 0x7E, 0x55};
    SdpPartitionRequest part;
    part.tableLength = 3;
    part.table = table;
    SdpOpenImageRequest named;
    named.imageType = 0x0D;
    // Counts the six characters without a terminator; the request adds a zero byte after them.
    // With no name set, as in `unnamed`, neither name nor zero is sent and the check follows 0D.
    named.nameLength = 6;
    named.name = "0:SBL1";
    SdpOpenImageRequest unnamed;
    unnamed.imageType = 0x0D;
    Check(p, {
        {"hello", [&] { return p.HelloRequest(); },
         {0x7E, 0x01, 0x56, 0x4F, 0x56, 0x45, 0x20, 0x66, 0x61, 0x73, 0x74, 0x20, 0x64, 0x6F, 0x77, 0x6E, 0x6C, 0x6F, 0x61, 0x64,
          0x20, 0x70, 0x72, 0x6F, 0x74, 0x6F, 0x63, 0x6F, 0x6C, 0x20, 0x68, 0x6F, 0x73, 0x74, 0x03, 0x02, 0x01, 0x58, 0x83, 0x7E}},
        {"stream write", [&] { return p.StreamWrite(&write); },
         {0x7E, 0x07, 0x00, 0x04, 0x00, 0x00, 0x7D, 0x5E, 0x01, 0x7D, 0x5D, 0xA8, 0x2E, 0x7E}},
        {"reset", [&] { return p.ResetDevice(); }, {0x7E, 0x0B, 0xAB, 0x4E, 0x7E}},
        {"close", [&] { return p.CloseImage(); }, {0x7E, 0x15, 0x54, 0xB7, 0x7E}},
        {"security mode", [&] { return p.SetSecurityMode(1); }, {0x7E, 0x17, 0x01, 0x57, 0xC6, 0x7E}},
        {"partition table", [&] { return p.SendPartitionTable(&part); },
         {0x7E, 0x19, 0x00, 0xAA, 0x7D, 0x5E, 0x55, 0x02, 0x39, 0x7E}},
        {"open multi-image", [&] { return p.OpenMultiImages(&named); },
         {0x7E, 0x1B, 0x0D, 0x30, 0x3A, 0x53, 0x42, 0x4C, 0x31, 0x00, 0x37, 0x2E, 0x7E}},
        {"open multi-image without a name", [&] { return p.OpenMultiImages(&unnamed); },
         {0x7E, 0x1B, 0x0D, 0x9B, 0xA5, 0x7E}},
    });
}

TEST_F(ProtocolGoldenTest, DmssDownload) {
    CDmssDlProtocol p;
    DmssParameters params;
    const BYTE data[] = {0x7E, 0x00, 0x7D};
    Write32Request write;
    // DMSS puts the high byte first, unlike SSDP and SDP: the address goes out as 2A 00 00 10 and
    // the length 3 as 00 03.
    write.address = 0x2A000010;
    write.length = 3;
    write.data = data;
    // The request record holds just a pointer, so this buffer has to live until Check has run the
    // table.
    std::vector<BYTE> big(2048, 0x11);
    Write32Request bigWrite;
    bigWrite.address = 0x2A000000;
    bigWrite.length = 2048;
    bigWrite.data = big.data();
    WCHAR version[40];
    Check(p, {
        {"go", [&] { return p.Go(0x2A000000); }, {0x7E, 0x05, 0x2A, 0x00, 0x00, 0x00, 0xDE, 0xBA, 0x7E}},
        {"no-op", [&] { return p.NoOp(); }, {0x7E, 0x06, 0x4E, 0x95, 0x7E}},
        {"parameters", [&] { return p.GetParameters(&params); }, {0x7E, 0x07, 0xC7, 0x84, 0x7E}},
        {"reset", [&] { return p.ResetDevice(); }, {0x7E, 0x0A, 0x22, 0x5F, 0x7E}},
        {"software version", [&] { return p.GetSwVersionInfo(version, 40); }, {0x7E, 0x0C, 0x14, 0x3A, 0x7E}},
        {"write", [&] { return p.Write32(&write); },
         {0x7E, 0x0F, 0x2A, 0x00, 0x00, 0x10, 0x00, 0x03, 0x7D, 0x5E, 0x00, 0x7D, 0x5D, 0x71, 0x82, 0x7E}},
        {"write of 2048 bytes goes without its fields", [&] { return p.Write32(&bigWrite); }, {0x7E, 0x0F, 0x8F, 0x08, 0x7E}},
        {"switch to streaming download", [&] { return p.SwitchToStreamingDownload(); },
         {0x7E, 0x70, 0x00, 0x00, 0x14, 0x46, 0x7E}},
    });
}

// DM requests have no opening flag, only the closing 7E, while the HIP probe has one at both ends.
// The argument 0 of the downloader switch adds no byte: 3A is followed by its check.
TEST_F(ProtocolGoldenTest, DmAndHip) {
    CDmProtocol dm;
    Check(dm, {
        {"version", [&] { return dm.GetVersionNum(); }, {0x00, 0x78, 0xF0, 0x7E}},
        {"diagnostic version", [&] { return dm.GetDiagVersion(); }, {0x1C, 0x95, 0x2A, 0x7E}},
        {"control reset", [&] { return dm.ResetModem(); }, {0x29, 0x02, 0x00, 0x59, 0x6A, 0x7E}},
        {"switch to the downloader", [&] { return dm.SwitchToDmssDownloader(0); }, {0x3A, 0xA1, 0x6E, 0x7E}},
    });
    CHipProtocol hip;
    Check(hip, {
        {"probe", [&] { return hip.SendNoOp(); }, {0x7E, 0x00, 0x05, 0x03, 0x00, 0x54, 0x65, 0x73, 0x74, 0x00, 0x7E}},
    });
}

// Does not use Check, because the Hello response is written only as a reaction to a message from
// the module. The Hello is 12 words, which gives the 48 in its second word.
TEST_F(ProtocolGoldenTest, Sahara) {
    CSaharaProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    // The module's Hello (mode 0) is answered with the Hello response.
    port_->Queue(Words({1, 48, 2, 1, 0x400, 0, 0, 0, 0, 0, 0, 0}));
    // Has to come before the other two calls, so that the Hello response is w[0].
    ASSERT_EQ(p.ProcessHello(), 0u);
    p.IssueDone();
    p.ResetDevice();
    auto w = port_->Writes();
    // The reset is looked up with back() because resends make its index depend on the requests
    // before it. If it wrote nothing, back() would be a done packet starting with 05 and the
    // comparison with 07 would fail.
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w[0], (Bytes{0x02, 0, 0, 0, 0x30, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(w[1], (Bytes{0x05, 0, 0, 0, 0x08, 0, 0, 0}));  // done (resent once: no answer)
    EXPECT_EQ(w[2], (Bytes{0x05, 0, 0, 0, 0x08, 0, 0, 0}));
    EXPECT_EQ(w.back(), (Bytes{0x07, 0, 0, 0, 0x08, 0, 0, 0}));  // reset
    p.Shutdown();
}

// SSDP's unframed image write from a file, and SDP's partition table limit.
#include "protocol_fixture.h"
#include "protocol_streaming.h"
#include "kit/crc16.h"

using namespace fwtest;

namespace {
// RecordProgress has no context argument, so its calls collect here; the table test clears the
// list for each row.
std::vector<std::pair<DWORD, DWORD>> g_progress;
void RecordProgress(DWORD pos, DWORD range) { g_progress.emplace_back(pos, range); }
}  // namespace

class ProtocolStreamingTest : public ProtocolTest {
protected:
    // A file with 400 header bytes and `dataBytes` of data, positioned at the data.
    HANDLE ImageFile(DWORD dataBytes, std::vector<BYTE> *data) {
        data->resize(dataBytes);
        for (DWORD i = 0; i < dataBytes; ++i) (*data)[i] = BYTE(i * 13 + (i >> 8));
        // CREATE_ALWAYS empties the file left by the row before, so a short image has no old bytes
        // behind it. The share mode of 0 means that row must have closed its handle first.
        HANDLE f = CreateFileW(u"\\image.cwe", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        std::vector<BYTE> header(400, 0xAB);
        DWORD n = 0;
        WriteFile(f, header.data(), 400, &n, nullptr);
        WriteFile(f, data->data(), dataBytes, &n, nullptr);
        // The writes leave the position at the end of the file, where a read would find nothing.
        // The caller owns the returned handle.
        SetFilePointer(f, 400, nullptr, FILE_BEGIN);
        return f;
    }
};

TEST_F(ProtocolStreamingTest, UnframedWriteTable) {
    struct Row {
        const char *what;
        DWORD fileData;    // data bytes in the file
        DWORD length;      // data bytes announced
        Bytes answer;      // the module's answer once it has them all
        DWORD rc;
        // Sizes of the writes that follow the header, in order.
        std::vector<DWORD> chunks;
        DWORD downloaded;  // BytesDownloaded at the end
        bool statusReceived;
    };
    // The status is the word at bytes 7 and 8 of the answer, so "status 1" is received but still
    // gives 68. In the short file 70010 bytes are announced and 70000 exist: 65536 go out, then
    // the remaining 4464, and the call gives 60. That last piece is written but not counted, so
    // BytesDownloaded stops at 1000 + 65536.
    const Row rows[] = {
        {"one chunk of 64 KB", 65536, 65536, Frame({0x28, 0, 0, 0, 0, 0, 0, 0, 0}), 0, {65536}, 1000 + 65536, true},
        {"65537 bytes in two", 65537, 65537, Frame({0x28, 0, 0, 0, 0, 0, 0, 0, 0}), 0, {65536, 1}, 1000 + 65537, true},
        {"status 1", 100, 100, Frame({0x28, 0, 0, 0, 0, 0, 0, 1, 0}), 68, {100}, 1000 + 100, true},
        // 7E 28, six bytes, then the check 1F 31 and the flag: no status word.
        {"answer cut before its status", 100, 100, {0x7E, 0x28, 0, 0, 0, 0, 0, 0, 0x1F, 0x31, 0x7E}, 68, {100},
         1000 + 100, false},
        {"error message instead", 100, 100, Frame(Cat({{0x0D}, Le32(0x0B), {'x', 0}})), 68, {100}, 1000 + 100, false},
        {"file shorter than announced", 70000, 70010, {}, 60, {65536, 4464}, 1000 + 65536, false},
        {"no answer", 10, 10, {}, 65, {10}, 1000 + 10, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        port_ = std::make_unique<ScriptedPort>();
        SetSerialApi(port_.get());
        // The two values differ on purpose: BytesDownloaded has to end at 1000 plus the data sent,
        // so it continues from the old TotalBytes and not from its own old value.
        g_Modem.SetFwDownloadValue(u"TotalBytes", 1000);
        g_Modem.SetFwDownloadValue(u"BytesDownloaded", 0);
        g_progress.clear();
        g_Modem.SetProgressCallback(RecordProgress);
        std::vector<BYTE> data;
        HANDLE f = ImageFile(r.fileData, &data);
        size_t got = 0;
        bool headerSeen = false;
        port_->responder = [&](const Bytes &w) {
            // The header must stay out of the count, or got would run 13 bytes ahead and miss
            // r.length.
            if (!headerSeen) {
                headerSeen = true;  // the 13-byte header
                return;
            }
            got += w.size();
            // The short file stops at 70000 of 70010 and never gets here. The "no answer" row
            // does, and its empty answer is not queued.
            if (got == r.length && !r.answer.empty()) port_->Queue(r.answer);
        };
        CSsdpProtocol p;
        ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
        // UnframedWriteData is not told the size of this buffer, so it must hold a full kChunk.
        std::vector<BYTE> chunk(CSsdpProtocol::kChunk);
        UnframedWriteResult result;
        EXPECT_EQ(p.UnframedWriteData(f, chunk.data(), r.length, &result), r.rc);
        EXPECT_EQ(result.statusReceived, r.statusReceived);
        CloseHandle(f);
        auto writes = port_->Writes();
        // One more than the chunks, for the header. Fatal on a mismatch because the loop below
        // indexes writes by chunk.
        ASSERT_EQ(writes.size(), r.chunks.size() + 1);
        Bytes header = writes[0];
        EXPECT_EQ(header.size(), 13u);
        EXPECT_EQ(header[0], 0x27);
        // The announced length, low byte first: 70010 is 0x1117A and goes out as 7A 11 01 00.
        EXPECT_EQ(Bytes(header.begin() + 7, header.begin() + 11), Le32(r.length));
        Bytes sent;
        for (size_t i = 0; i < r.chunks.size(); ++i) {
            EXPECT_EQ(writes[i + 1].size(), r.chunks[i]);
            sent.insert(sent.end(), writes[i + 1].begin(), writes[i + 1].end());
        }
        EXPECT_EQ(sent, Bytes(data.begin(), data.begin() + sent.size()));
        // Grows by the announced length even when the file turns out shorter.
        EXPECT_EQ(Value(kFwDownloadKey, u"TotalBytes"), 1000 + r.length);
        EXPECT_EQ(Value(kFwDownloadKey, u"BytesDownloaded"), r.downloaded);
        // Once all the data is out, State is 8 and the last progress call is 1 of 1, even if the
        // answer is bad or never comes. Only the short file is exempt.
        if (r.rc != 60) {
            EXPECT_EQ(Value(kFwDownloadKey, u"State"), 8u);
            EXPECT_EQ(g_progress.back(), std::make_pair(DWORD(1), DWORD(1)));
        }
        p.Shutdown();
        g_Modem.SetProgressCallback(nullptr);
    }
}

TEST_F(ProtocolStreamingTest, OpenAnsweredWithStatus7WritesNothingMore) {
    CSsdpProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    port_->responder = [&](const Bytes &) { port_->Queue(Frame({0x26, 7, 0, 1, 0, 0, 0, 0})); };
    OpenUnframedRequest open;
    OpenUnframedResponse answer;
    EXPECT_EQ(p.OpenUnframedData(&open, &answer), 30u);
    // The open request alone: the refusal is followed by no data and no second try.
    EXPECT_EQ(port_->Writes().size(), 1u);
    p.Shutdown();
}

TEST_F(ProtocolStreamingTest, PartitionTableMustFitItsFrame) {
    CSdpProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    port_->responder = [&](const Bytes &) { port_->Queue(Frame({0x1A, 0})); };
    struct Row {
        DWORD length;
        // 0x7E and 0x7D each take two bytes once escaped, 0x11 takes one.
        BYTE fill;
        DWORD rc;
    };
    // Six bytes surround the table: two flags, two bytes before it and two check bytes. With 0x7D,
    // 2045 * 2 + 6 is exactly 4096 and 2046 gives 4098; with 0x11 the limit falls between 4090 and
    // 4091.
    const Row rows[] = {
        {2000, 0x7E, 0},   // 4000 escaped bytes: fits
        {2045, 0x7D, 0},   // 4096 bytes escaped
        {2046, 0x7D, 74},  // escaped above 4096
        {4090, 0x11, 0},   // 4096 bytes with nothing to escape
        {4091, 0x11, 74},
        {70000, 0x11, 74},  // more than 16 bits of length
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.length);
        std::vector<BYTE> table(r.length, r.fill);
        SdpPartitionRequest req;
        req.tableLength = r.length;
        req.table = table.data();
        // One port serves all rows, so writes are counted from here.
        size_t before = port_->Writes().size();
        EXPECT_EQ(p.SendPartitionTable(&req), r.rc);
        auto writes = port_->Writes();
        if (r.rc != 0) {
            EXPECT_EQ(writes.size(), before);  // nothing sent
            continue;
        }
        ASSERT_EQ(writes.size(), before + 1);
        BYTE decoded[4096];
        // Decodes the frame but keeps both flags, hence r.length + 6 below.
        DWORD n = HdlcTranslate(decoded, writes.back().data(), DWORD(writes.back().size()), false);
        ASSERT_EQ(n, r.length + 6);
        EXPECT_EQ(Bytes(decoded + 3, decoded + 3 + r.length), Bytes(table.begin(), table.end()));
        // Skips the two flags. A CRC run over data and its own check bytes ends at the constant
        // 0xF0B8 when they match.
        EXPECT_EQ(ComputeCrc16(0xFFFF, decoded + 1, n - 2), 0xF0B8);
    }
    p.Shutdown();
}

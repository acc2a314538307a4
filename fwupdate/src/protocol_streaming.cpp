// SSDP and SDP on the serial port (see protocol_streaming.h).
#include "protocol_streaming.h"

#include <algorithm>
#include <cstring>

#include "ToolBox.h"
#include "fwstatus.h"
#include "kit/crc16.h"
#include "modem.h"
#include "toolboxdebug.h"

namespace {
// Speaks two related streaming protocols over the serial port, with hello handling, module texts
// and length checks shared in a base class. Command methods store an opcode and pointers to the
// caller's structures, then SendCommand has BuildRequest encode them and ParseResponse fill in the
// answer. In SSDP an image is opened, announced by an unframed header, streamed as raw bytes and
// closed by a done request; SDP wraps its data in frames instead. Because the stored pointers are
// used during the exchange, the structures must outlive it.
void SetMagic(char (&magic)[32], const char *text) {
    memset(magic, 0, sizeof magic);
    // A text of 32 characters fills the array with no terminator, so the magic has to be handled
    // by size and not as a string.
    memcpy(magic, text, std::min(strlen(text), sizeof magic));
}
}  // namespace

// ---- shared ----------------------------------------------------------------------------
DWORD CStreamingProtocolBase::BuildHello(TBuffer &b) {
    b.PutByte(0x7E);
    b.PutByte(0x01);
    // The whole array is sent, zero padding included, which makes the hello 37 bytes long before
    // the frame check.
    for (char c : m_szMagic) b.PutByte(BYTE(c));
    b.PutByte(m_bVersion);
    b.PutByte(m_bCompatibleVersion);
    b.PutByte(m_bFeatures);
    return FinishHdlcFrame(b) ? 0 : 2;
}

void CStreamingProtocolBase::ParseHelloResponse(TBuffer &b, DWORD received) {
    HelloResponse &r = m_HelloResponse;
    // A short or partial answer must not leave values of an earlier hello behind.
    memset(&r, 0, sizeof r);
    for (char &c : r.magic) c = char(b.GetByte());
    r.version = b.GetByte();
    r.compatibleVersion = b.GetByte();
    r.value1 = b.GetLong();
    r.value2 = b.GetLong();
    r.textLength = b.GetByte();
    for (int i = 0; i < r.textLength; ++i) r.text[i] = char(b.GetByte());
    r.value3 = b.GetWord();
    r.count = b.GetWord();
    // The values past the first 256 are read and dropped; nothing lies past
    // the bytes received, so reading stops there.
    for (DWORD i = 0; i < r.count && b.GetIndex() + 4u <= received; ++i) {
        // With a count of 300 and all values present, 256 are stored and 44 are read just to bring
        // the index to the features byte. r.count keeps the module's figure, so users of values
        // must limit it to 256 themselves.
        DWORD v = b.GetLong();
        if (i < 256) r.values[i] = v;
    }
    r.features = b.GetByte();
}

void CStreamingProtocolBase::ReadModuleText(Transaction *t, WORD from, BYTE stop) {
    // A start at or past the end of the reply gives length 0 instead of wrapping to a huge
    // unsigned number.
    DWORD n = t->received > from ? t->received - from : 0;
    CopyBoundedText(m_szText, sizeof m_szText, t->data + from, n, stop);
}

// Tells a real status word from one read past the end of a short reply. With the index at 2, a
// reply of 7 bytes has room for it and one of 6 does not. It must be called before the word is
// read, since reading moves the index.
bool CStreamingProtocolBase::WordReceived(const Transaction *t) {
    // The two bytes, then the 16-bit frame check and the closing flag.
    return DWORD(t->buffer.GetIndex()) + 2 + 3 <= t->received;
}

// ---- SSDP ------------------------------------------------------------------------------
CSsdpProtocol::CSsdpProtocol() {
    wcscpy(m_szName, u"SSDP");
    // 28 characters, so four zero bytes follow in the hello.
    SetMagic(m_szMagic, "VOVE high speed protocol hst");
    m_bVersion = 6;
    m_bCompatibleVersion = 6;
    m_bFeatures = 0x30;
}
CSsdpProtocol::~CSsdpProtocol() = default;

DWORD CSsdpProtocol::SendTestCmds() {
    DWORD rc = HelloRequest();
    if (rc == 0)
        g_Modem.m_dwProtocolFound.store(PROTO_SSDP);
    else
        StopReadThread();
    return rc;
}

// Encodes the request chosen by m_bCommand and the matching pointer member. All are framed except
// 0x27, the header for raw data. An unknown opcode returns 57.
DWORD CSsdpProtocol::BuildRequest(Transaction *t) {
    CProtocol::BuildRequest(t);
    TBuffer &b = t->buffer;
    b.SetSize(WORD(kTransactionBytes));
    switch (m_bCommand) {
    case 0x01:
        return BuildHello(b);
    case 0x25: {
        const OpenUnframedRequest &r = *m_pOpenRequest;
        b.PutByte(0x7E);
        b.PutByte(0x25);
        b.PutByte(r.imageType);
        b.PutLong(r.imageSize);
        b.PutByte(0x01);
        b.PutLong(0x04000000);
        b.PutWord(0);
        // headerLength is capped at the size of the array, so a larger value can't read past it.
        for (WORD i = 0; i < std::min<WORD>(r.headerLength, sizeof r.header); ++i) b.PutByte(r.header[i]);
        return FinishHdlcFrame(b) ? 0 : 2;
    }
    case 0x27: {
        const UnframedWriteHeader &h = *m_pWriteHeader;
        b.PutByte(0x27);
        b.PutWord(h.value1);
        b.PutLong(h.value2);
        b.PutLong(h.length);
        // The check covers the 11 header bytes and is added by hand, low byte first, giving 13
        // bytes with no flags and no escaping.
        uint16_t fcs = kit::hdlc::Fcs(b.GetData(), b.GetIndex());
        b.PutByte(BYTE(fcs & 0xFF));
        b.PutByte(BYTE(fcs >> 8));
        return 0;
    }
    case 0x29:
    case 0x2D:
        b.PutByte(0x7E);
        b.PutByte(m_bCommand);
        return FinishHdlcFrame(b) ? 0 : 2;
    default:
        return 57;
    }
}

// Accepts a reply if it belongs to the pending command and there is a structure to fill; otherwise
// it returns 68. A nonzero status also fails, but the structure is filled by then, so the caller
// can read the details.
DWORD CSsdpProtocol::ParseResponse(Transaction *t) {
    TBuffer &b = t->buffer;
    b.SetIndex(0);
    if (t->received < 2 || b.GetByte() != 0x7E) return 68;
    BYTE code = b.GetByte();
    switch (code) {
    case 0x02:
        if (m_bCommand != 0x01) return 68;
        ParseHelloResponse(b, t->received);
        return 0;
    case 0x26: {
        if (m_bCommand != 0x25 || !m_pOpenResponse) return 68;
        OpenUnframedResponse &r = *m_pOpenResponse;
        // Taken before GetWord, while the index still points at the status.
        r.statusReceived = WordReceived(t);
        r.status = b.GetWord();
        r.value = b.GetByte();
        r.value2 = b.GetLong();
        if (r.status == 0) return 0;
        // Status 7 has its own result, 30, so that the caller can tell it from the other refusals.
        if (r.status == 7) return 30;
        TbdLog(TBCT_INFO, 3, u"Open unframed response error: 0x%x", r.status);
        return 68;
    }
    case 0x28: {
        if (m_bCommand != 0x27 || !m_pWriteResult) return 68;
        UnframedWriteResult &r = *m_pWriteResult;
        r.value1 = b.GetWord();
        r.value2 = b.GetLong();
        // Here the status follows two other fields, so the test waits until those have been read.
        r.statusReceived = WordReceived(t);
        r.status = b.GetWord();
        if (r.status == 0) return 0;
        TbdLog(TBCT_INFO, 3, u"Unframed write response error: 0x%x", r.status);
        return 68;
    }
    case 0x2A: {
        if (m_bCommand != 0x29 || !m_pDoneResponse) return 68;
        DoneTransferResponse &r = *m_pDoneResponse;
        r.statusReceived = WordReceived(t);
        r.status = b.GetWord();
        r.imageType = b.GetByte();
        DWORD from = b.GetIndex();
        // The text runs from the current index to a zero byte or the end of what was received, and
        // is cut to the size of r.text.
        CopyBoundedText(r.text, sizeof r.text, t->data + from, t->received > from ? t->received - from : 0, 0);
        if (r.status == 0) return 0;
        TbdLog(TBCT_INFO, 3, u"Done response error: 0x%x, type: %d", r.status, r.imageType);
        TbdLog(TBCT_INFO, 3, u"Error description: %S", r.text);
        return 68;
    }
    case 0x0D:
        // Skips the four bytes before the text. This message is taken whatever command is pending,
        // and it fails that command.
        b.GetLong();
        ReadModuleText(t, b.GetIndex(), 0x7E);
        TbdLog(TBCT_INFO, 3, u"Received error message: %S", m_szText);
        return 68;
    default:
        return 68;
    }
}

DWORD CSsdpProtocol::HelloRequest() {
    m_bCommand = 0x01;
    return SendCommand(true, 1000);
}

DWORD CSsdpProtocol::OpenUnframedData(OpenUnframedRequest *request, OpenUnframedResponse *answer) {
    if (!request || !answer) return 2;
    m_bCommand = 0x25;
    m_pOpenRequest = request;
    m_pOpenResponse = answer;
    return SendCommand(true, 1000);
}

DWORD CSsdpProtocol::UnframedWritePacket(UnframedWriteHeader *header) {
    if (!header) return 2;
    m_bCommand = 0x27;
    m_pWriteHeader = header;
    // Does not wait, because the answer comes after the raw data; UnframedWriteData picks it up.
    return SendCommand(false, 0);
}

DWORD CSsdpProtocol::DoneTransfer(DoneTransferResponse *answer) {
    if (!answer) return 2;
    m_bCommand = 0x29;
    m_pDoneResponse = answer;
    // Allows two minutes for the answer, against one second for the hello and open requests.
    return SendCommand(true, 120000);
}

DWORD CSsdpProtocol::DoneFinal() {
    m_bCommand = 0x2D;
    return SendCommand(false, 0);
}

// Announces length bytes, copies them from file to port in chunks, then waits for the module's
// verdict and parses it. The buffer must hold kChunk bytes, or length if that is smaller. The file
// is read from its current position.
DWORD CSsdpProtocol::UnframedWriteData(HANDLE file, BYTE *buffer, DWORD length, UnframedWriteResult *answer) {
    static LONG s_lTime, s_lCalls;
    CTbdTraceScope scope(u"CSsdpProtocol::UnframedWriteData", &s_lTime, &s_lCalls);
    if (!buffer || !answer) return 2;
    DWORD total = 0;
    if (!ReadRegDword(HKEY_LOCAL_MACHINE, kFwDownloadKey, u"TotalBytes", &total)) total = 0;
    // The total grows with each image: with 1000 already recorded and a length of 500, TotalBytes
    // becomes 1500 and BytesDownloaded runs from 1000 to 1500.
    g_Modem.SetFwDownloadValue(u"TotalBytes", total + length);

    UnframedWriteHeader header;
    header.length = length;
    // Must be in place before the answer is parsed, since ParseResponse rejects a 0x28 reply
    // without it.
    m_pWriteResult = answer;
    DWORD rc = UnframedWritePacket(&header);
    m_bDumpData.store(0);
    DWORD sent = 0;
    if (rc == 0) {
        while (sent < length) {
            DWORD want = std::min(length - sent, kChunk);
            DWORD got = 0;
            // A file that ends early stops the loop with sent below length, which is reported as
            // 60 below.
            if (!ReadFile(file, buffer, want, &got, nullptr) || got == 0) break;
            if (!WriteBytes(buffer, got)) break;
            // Progress shows the bytes sent before this chunk, so the first report is 0 and
            // completion is reported after the loop.
            g_Modem.NotifyProgress(sent, length);
            g_Modem.SetFwDownloadValue(u"BytesDownloaded", total + sent);
            sent += got;  // what was read and written, not what was asked for
        }
    }
    // A failed header and an incomplete transfer both end as 60; the header's own error code is
    // not passed on.
    if (rc != 0 || sent < length) {
        rc = 60;
    } else {
        g_Modem.NotifyProgress(1, 1);
        g_Modem.SetFwDownloadValue(u"BytesDownloaded", total + length);
        g_Modem.NotifyStatus(21);
        g_Modem.SetFwDownloadValue(u"State", 8);
        // The header was sent without waiting, so the wait for the answer takes place here, on the
        // event of the current transaction. Without a transaction the wait counts as failed and
        // gives 58.
        Transaction *t = m_pTransaction.load();
        DWORD w = t ? WaitForSingleObject(t->event, 120000) : WAIT_FAILED;
        if (w == WAIT_OBJECT_0) {
            // m_bCommand is still 0x27 from the header, which is what lets the parser accept this
            // reply.
            rc = ParseResponse(t);
        } else if (w == WAIT_TIMEOUT) {
            TbdLog(TBCT_INFO, 3, u"Timeout while waiting for %s protocol response", m_szName);
            rc = 65;
        } else {
            TbdLog(TBCT_INFO, 3, u"WaitForSingleObject failed: %d", GetLastError());
            rc = 58;
        }
    }
    // Reached on success and on failure alike once the header has been tried.
    m_bDumpData.store(1);
    return rc;
}

// ---- SDP -------------------------------------------------------------------------------
CSdpProtocol::CSdpProtocol() {
    wcscpy(m_szName, u"SDP");
    // Exactly 32 characters, so this magic fills the array without padding.
    SetMagic(m_szMagic, "VOVE fast download protocol host");
    m_bVersion = 3;
    m_bCompatibleVersion = 2;
    m_bFeatures = 0x01;
}
CSdpProtocol::~CSdpProtocol() = default;

DWORD CSdpProtocol::SendTestCmds() {
    DWORD rc = HelloRequest();
    if (rc == 0)
        g_Modem.m_dwProtocolFound.store(PROTO_SDP);
    else
        StopReadThread();
    return rc;
}

// The hello has its own builder; the other requests share the flag and opcode, then add their
// fields. StreamWrite and the other callers check the pointers beforehand, because they are used
// here without a test.
DWORD CSdpProtocol::BuildRequest(Transaction *t) {
    CProtocol::BuildRequest(t);
    TBuffer &b = t->buffer;
    b.SetSize(WORD(kTransactionBytes));
    if (m_bCommand == 0x01) return BuildHello(b);
    b.PutByte(0x7E);
    b.PutByte(m_bCommand);
    switch (m_bCommand) {
    case 0x07: {
        const SdpStreamWriteRequest &r = *m_pStreamWrite;
        b.PutLong(r.offset);
        for (DWORD i = 0; i < r.length; ++i) b.PutByte(r.data[i]);
        break;
    }
    case 0x0B:
    case 0x15:
        break;
    case 0x17:
        b.PutByte(m_bMode);
        break;
    case 0x19: {
        // The table goes whole or not at all: the frame must fit after escaping.
        const SdpPartitionRequest &r = *m_pPartition;
        // The six bytes are the two flags, the opcode, r.flag and the 16-bit frame check. Escaping
        // can still make a table of permitted size too long, so a failed finish also returns 74.
        if (r.tableLength > kMaxFrameBytes - 6) return 74;
        b.PutByte(r.flag);
        for (DWORD i = 0; i < r.tableLength; ++i) b.PutByte(r.table[i]);
        return FinishHdlcFrame(b) ? 0 : 74;
    }
    case 0x1B: {
        const SdpOpenImageRequest &r = *m_pOpenImage;
        b.PutByte(r.imageType);
        // A name is sent with a terminating zero; without one the request ends after the image
        // type and no zero is added.
        if (r.nameLength != 0) {
            if (r.nameLength > kMaxFrameBytes) return 2;
            for (DWORD i = 0; i < r.nameLength; ++i) b.PutByte(BYTE(r.name[i]));
            b.PutByte(0);
        }
        break;
    }
    default:
        return 57;
    }
    return FinishHdlcFrame(b) ? 0 : 2;
}

// Error and log messages are handled first, since they can arrive in place of any reply; both end
// the pending command with 68. What remains must answer the command that was sent.
DWORD CSdpProtocol::ParseResponse(Transaction *t) {
    TBuffer &b = t->buffer;
    b.SetIndex(0);
    if (t->received == 0) return 68;
    if (b.PeekByte(0) == 0x7E) b.GetByte();
    BYTE code = b.GetByte();
    switch (code) {
    case 0x0D:
        b.GetLong();
        ReadModuleText(t, b.GetIndex(), 0x7E);
        TbdLog(TBCT_INFO, 3, u"Received error message: %S", m_szText);
        return 68;
    case 0x0E:
        ReadModuleText(t, b.GetIndex(), '\n');
        TbdLog(TBCT_INFO, 3, u"Received log message: %S", m_szText);
        return 68;
    default:
        break;
    }
    // A reply code is the request opcode plus one, so 0x1B is answered by 0x1C.
    if (code != m_bCommand + 1) return 68;
    switch (code) {
    case 0x02:
        ParseHelloResponse(b, t->received);
        return 0;
    case 0x1A:
    case 0x1C:
        // The status is stored but not judged: a refusal also returns 0, so callers must look at
        // m_bStatus after a partition table or open request.
        m_bStatus = b.GetByte();
        return 0;
    case 0x08:
    case 0x0C:
    case 0x16:
    case 0x18:
        return 0;
    default:
        return 68;
    }
}

DWORD CSdpProtocol::HelloRequest() {
    m_bCommand = 0x01;
    return SendCommand(true, 1000);
}
DWORD CSdpProtocol::StreamWrite(SdpStreamWriteRequest *request) {
    // Up to 1024 bytes go in one write, and an empty write may have a null data pointer. Bad
    // arguments return before the members change.
    if (!request || (request->length && !request->data) || request->length > 1024) return 2;
    m_bCommand = 0x07;
    m_pStreamWrite = request;
    return SendCommand(true, 1000);
}
DWORD CSdpProtocol::ResetDevice() {
    m_bCommand = 0x0B;
    return SendCommand(true, 1000);
}
DWORD CSdpProtocol::CloseImage() {
    m_bCommand = 0x15;
    return SendCommand(true, 1000);
}
DWORD CSdpProtocol::SetSecurityMode(BYTE mode) {
    m_bCommand = 0x17;
    m_bMode = mode;
    return SendCommand(true, 1000);
}
DWORD CSdpProtocol::SendPartitionTable(SdpPartitionRequest *request) {
    if (!request || (request->tableLength && !request->table)) return 2;
    m_bCommand = 0x19;
    m_pPartition = request;
    // Waits five seconds, where the other SDP commands wait one.
    return SendCommand(true, 5000);
}
DWORD CSdpProtocol::OpenMultiImages(SdpOpenImageRequest *request) {
    // An empty name needs no pointer, matching the branch in BuildRequest that leaves the name
    // out.
    if (!request || (request->nameLength && !request->name)) return 2;
    m_bCommand = 0x1B;
    m_pOpenImage = request;
    return SendCommand(true, 1000);
}

// DMSS download, DM and HIP (see protocol_dmss.h).
#include "protocol_dmss.h"

#include <algorithm>
#include <cstring>

#include "modem.h"
#include "toolboxdebug.h"

namespace {
// Builds the requests and parses the replies of three serial protocols. In DMSS and DM a command
// method stores its opcode and arguments in members and calls SendCommand; BuildRequest turns
// those members into bytes, and ParseResponse judges the reply by the same members and keeps what
// it carried. They must therefore be set before SendCommand and stay unchanged until it returns.
// HIP sends one fixed probe instead. Each SendTestCmds records its protocol in g_Modem on success
// and stops the read thread on failure.
void PutBe16(TBuffer &b, WORD v) {
    b.PutByte(BYTE(v >> 8));
    b.PutByte(BYTE(v));
}
// High half first: 0x12345678 goes out as 12 34 56 78.
void PutBe32(TBuffer &b, DWORD v) {
    PutBe16(b, WORD(v >> 16));
    PutBe16(b, WORD(v));
}
WORD GetBe16(TBuffer &b) {
    // The high byte is read in its own statement because the operands of | have no fixed order of
    // evaluation.
    WORD hi = b.GetByte();
    return WORD(hi << 8 | b.GetByte());
}
}  // namespace

// ---- DMSS download ---------------------------------------------------------------------
CDmssDlProtocol::CDmssDlProtocol() { wcscpy(m_szName, u"DMSS_DL"); }
CDmssDlProtocol::~CDmssDlProtocol() = default;

DWORD CDmssDlProtocol::SendTestCmds() {
    DWORD rc = NoOp();
    if (rc == 0)
        g_Modem.m_dwProtocolFound.store(PROTO_DMSS);
    else
        StopReadThread();
    return rc;
}

// Lays out the opening flag, the opcode and its big-endian fields; FinishHdlcFrame then completes
// the frame. Opcodes without fields take the default branch and go out bare.
DWORD CDmssDlProtocol::BuildRequest(Transaction *t) {
    CProtocol::BuildRequest(t);
    TBuffer &b = t->buffer;
    b.SetSize(WORD(kTransactionBytes));
    b.PutByte(0x7E);
    b.PutByte(m_bCommand);
    switch (m_bCommand) {
    case 0x05:
        PutBe32(b, m_dwGoAddress);
        break;
    case 0x0F:
        if (m_pWrite->length < 2048) {
            PutBe32(b, m_pWrite->address);
            PutBe16(b, m_pWrite->length);
            for (WORD i = 0; i < m_pWrite->length; ++i) b.PutByte(m_pWrite->data[i]);
        }
        break;
    case 0x70:
        PutBe16(b, 0);
        break;
    default:
        break;
    }
    return FinishHdlcFrame(b) ? 0 : 2;
}

DWORD CDmssDlProtocol::ParseResponse(Transaction *t) {
    TBuffer &b = t->buffer;
    b.SetIndex(0);
    // The opening flag is optional here, so the code is found with or without it.
    if (b.PeekByte(0) == 0x7E) b.GetByte();
    BYTE code = b.GetByte();
    switch (code) {
    // An acknowledgement completes whichever command is pending and fills in no data, which is why
    // GetParameters checks its result again.
    case 0x02:
        if (m_bCommand == 0x06) TbdLog(TBCT_INFO, 1, u"ACK received for NO OP command");
        return 0;
    case 0x03:
        // The reason is kept for GetNakReason, and the 73 returned below is what makes Write32 try
        // again.
        m_wNakReason = GetBe16(b);
        TbdLog(TBCT_INFO, 3, u"NAK received with reason code: 0x%x", m_wNakReason);
        return 73;
    case 0x08:
        if (m_bCommand == 0x07 && m_pParams) {
            DmssParameters &p = *m_pParams;
            p.protocolVersion = b.GetByte();
            p.minProtocolVersion = b.GetByte();
            // An offer of 2048 is cut to 1017, while a smaller one such as 512 is kept.
            p.maxWriteSize = std::min<WORD>(GetBe16(b), kMaxWriteSize);
            p.model = b.GetByte();
            p.deviceSize = b.GetByte();
            p.deviceType = b.GetByte();
        }
        return 0;
    case 0x0D: {
        if (m_bCommand != 0x0C) return 68;
        BYTE n = b.GetByte();
        // Clearing first keeps the tail of a longer, earlier version from showing behind a shorter
        // one.
        memset(m_szVersion, 0, sizeof m_szVersion);
        // At most 31 characters: the text stays terminated.
        BYTE keep = std::min<BYTE>(n, sizeof m_szVersion - 1);
        for (BYTE i = 0; i < keep; ++i) m_szVersion[i] = char(b.GetByte());
        return 0;
    }
    default:
        return 68;
    }
}

DWORD CDmssDlProtocol::Go(DWORD address) {
    m_bCommand = 0x05;
    m_dwGoAddress = address;
    return SendCommand(true, 1000);
}
DWORD CDmssDlProtocol::NoOp() {
    m_bCommand = 0x06;
    return SendCommand(true, 1000);
}
// The reply is written straight into params, so it must stay valid during the call. A null pointer
// still sends the request but stores nothing.
DWORD CDmssDlProtocol::GetParameters(DmssParameters *params) {
    m_bCommand = 0x07;
    m_pParams = params;
    DWORD rc = SendCommand(true, 1000);
    // An acknowledgement satisfies the request too; the write loop needs a
    // block size, so a request that leaves none fails here.
    if (rc == 0 && params && params->maxWriteSize == 0) {
        TbdLog(TBCT_INFO, 3, u"Maximum write size of 0 in the download parameters");
        rc = 68;
    }
    return rc;
}
DWORD CDmssDlProtocol::ResetDevice() {
    m_bCommand = 0x0A;
    return SendCommand(true, 1000);
}
DWORD CDmssDlProtocol::GetSwVersionInfo(WCHAR *text, DWORD size) {
    m_bCommand = 0x0C;
    DWORD rc = SendCommand(true, 1000);
    if (rc == 0 && text && size) {
        DWORD i = 0;
        // Going through BYTE prevents sign extension where char is signed: 0xE9 becomes 0x00E9,
        // not 0xFFE9.
        for (; i + 1 < size && i < sizeof m_szVersion && m_szVersion[i]; ++i) text[i] = WCHAR(BYTE(m_szVersion[i]));
        text[i] = 0;
    }
    return rc;
}
// Sends one block and waits for the answer. Zero length needs no data pointer. A refusal (73) is
// retried once with the same request, and the second result is final; other errors are returned at
// once.
DWORD CDmssDlProtocol::Write32(Write32Request *request) {
    if (!request || (request->length && request->length < 2048 && !request->data)) return 2;
    m_bCommand = 0x0F;
    m_pWrite = request;
    m_bDumpData.store(0);
    DWORD rc = SendCommand(true, 1000);
    if (rc == 73) rc = SendCommand(true, 1000);
    // Raised again whether the write succeeded or not.
    m_bDumpData.store(1);
    return rc;
}
DWORD CDmssDlProtocol::SwitchToStreamingDownload() {
    m_bCommand = 0x70;
    return SendCommand(true, 1000);
}

// ---- DM --------------------------------------------------------------------------------
CDmProtocol::CDmProtocol() { wcscpy(m_szName, u"DM"); }
CDmProtocol::~CDmProtocol() = default;

DWORD CDmProtocol::SendTestCmds() {
    DWORD rc = GetVersionNum();
    if (rc == 0)
        g_Modem.m_dwProtocolFound.store(PROTO_DM);
    else
        StopReadThread();
    return rc;
}

DWORD CDmProtocol::BuildRequest(Transaction *t) {
    CProtocol::BuildRequest(t);
    TBuffer &b = t->buffer;
    b.SetSize(WORD(kTransactionBytes));
    b.PutByte(m_bCommand);
    // Opcode 0x29 alone carries an argument; the other DM requests are just the opcode.
    if (m_bCommand == 0x29) b.PutWord(2);
    return FinishUnescapedFrame(b) ? 0 : 2;
}

DWORD CDmProtocol::ParseResponse(Transaction *t) {
    TBuffer &b = t->buffer;
    b.SetIndex(0);
    // A DM reply repeats the opcode of its request, so a late answer to a different command is
    // rejected here.
    if (t->received == 0 || b.GetByte() != m_bCommand) return 68;
    if (m_bCommand != 0x00) return 0;
    DmVersionInfo &v = m_Version;
    // The fields are read one by one because the struct need not match the packed reply: 46
    // characters and three bytes put mobFirmRev at offset 49, where a WORD normally needs padding.
    for (char &c : v.compDate) c = char(b.GetByte());
    for (char &c : v.compTime) c = char(b.GetByte());
    for (char &c : v.relDate) c = char(b.GetByte());
    for (char &c : v.relTime) c = char(b.GetByte());
    for (char &c : v.verDir) c = char(b.GetByte());
    v.scm = b.GetByte();
    v.mobCaiRev = b.GetByte();
    v.mobModel = b.GetByte();
    v.mobFirmRev = b.GetWord();
    v.slotCycleIndex = b.GetByte();
    v.voc = b.GetWord();
    return 0;
}

DWORD CDmProtocol::GetVersionNum() {
    m_bCommand = 0x00;
    return SendCommand(true, 1000);
}
DWORD CDmProtocol::GetDiagVersion() {
    m_bCommand = 0x1C;
    return SendCommand(true, 1000);
}
DWORD CDmProtocol::ResetModem() {
    m_bCommand = 0x29;
    return SendCommand(true, 5000);
}
// A timeout of 0 sends the command without waiting for an answer.
DWORD CDmProtocol::SwitchToDmssDownloader(DWORD timeoutMs) {
    m_bCommand = 0x3A;
    return SendCommand(timeoutMs != 0, timeoutMs);
}

// Writes the directory text in pairs joined by underscores, so ABCDEFGH becomes AB_CD_EF_GH. It
// fails while no version has been read, since verDir then starts with zero.
bool CDmProtocol::GetVersionDir(WCHAR *text, DWORD size) const {
    if (!text || size == 0 || m_Version.verDir[0] == 0) return false;
    DWORD o = 0;
    // The bound of 8 matters because a full verDir has no terminator. Output is cut to fit: ABCDEF
    // with size 4 gives AB_ and the terminator.
    for (int i = 0; i < 8 && m_Version.verDir[i]; ++i) {
        if (i && i % 2 == 0) {
            if (o + 1 >= size) break;
            text[o++] = u'_';
        }
        if (o + 1 >= size) break;
        text[o++] = WCHAR(BYTE(m_Version.verDir[i]));
    }
    text[o] = 0;
    return true;
}

// ---- HIP -------------------------------------------------------------------------------
CHipProtocol::CHipProtocol() { wcscpy(m_szName, u"HIP"); }
CHipProtocol::~CHipProtocol() = default;

DWORD CHipProtocol::SendTestCmds() {
    DWORD rc = SendNoOp();
    if (rc == 0)
        g_Modem.m_dwProtocolFound.store(PROTO_HIP);
    else
        StopReadThread();
    return rc;
}

DWORD CHipProtocol::BuildRequest(Transaction *t) {
    CProtocol::BuildRequest(t);
    TBuffer &b = t->buffer;
    b.SetSize(WORD(kTransactionBytes));
    static const BYTE kProbe[] = {0x7E, 0x00, 0x05, 0x03, 0x00, 'T', 'e', 's', 't', 0x00, 0x7E};
    for (BYTE c : kProbe) b.PutByte(c);
    // Translation runs in place over the bytes just written; the index then moves to the new
    // length, and a length of 0 is reported as failure.
    DWORD n = HdlcTranslate(b.GetData(), b.GetData(), b.GetIndex(), true);
    b.SetIndex(WORD(n));
    return n ? 0 : 2;
}

DWORD CHipProtocol::ParseResponse(Transaction *t) {
    TBuffer &b = t->buffer;
    if (t->received < 4 || b.PeekByte(3) != 0x43) return 68;
    BYTE flag = b.PeekByte(4);
    // Values other than 0 and 1, or a reply of just four bytes, leave the earlier flag standing.
    if (t->received > 4 && (flag == 0 || flag == 1)) m_bBootHold = flag;
    return 0;
}

DWORD CHipProtocol::SendNoOp() { return SendCommand(true, 1000); }

// Sahara (see protocol_sahara.h).
#include "protocol_sahara.h"

#include <cstring>

#include "modem.h"
#include "toolboxdebug.h"

// Answers a module that leads the exchange. ProcessHello and ProcessReadData wait for a packet;
// ProcessCommand checks it and leaves the next reply in m_dwCommand, from which BuildRequest or
// GetReplyBytes supplies the bytes. TransferImage repeats the read step until the end packet
// arrives and then sends the done command. A value of 0 in m_dwCommand means that nothing is to be
// sent.
CSaharaProtocol::CSaharaProtocol() { wcscpy(m_szName, u"SAHARA"); }
CSaharaProtocol::~CSaharaProtocol() = default;

DWORD CSaharaProtocol::SendTestCmds() {
    DWORD rc = ProcessHello();
    if (rc == 0) {
        g_Modem.m_dwProtocolFound.store(PROTO_SAHARA);
        return 0;
    }
    // The reset expects a reply, so it comes before the read thread is stopped. Its outcome is
    // just logged; the caller gets the hello error.
    if (ResetDevice() == 0)
        TbdLog(TBCT_INFO, 1, u"Reset device successfully.");
    else
        TbdLog(TBCT_INFO, 3, u"Failed to reset device.");
    StopReadThread();
    return rc;
}

DWORD CSaharaProtocol::ProcessHello() {
    m_dwCommand = 1;
    return WaitDeviceCommand(1000);
}

DWORD CSaharaProtocol::ProcessReadData() {
    m_dwCommand = 3;
    return WaitDeviceCommand(1000);
}

DWORD CSaharaProtocol::ProcessCommand(Transaction *t) {
    TBuffer &b = t->buffer;
    b.SetIndex(0);
    DWORD rc = 68;
    DWORD command = b.GetLong();
    DWORD length = b.GetLong();
    // The length counts the whole packet: 12 words of 4 bytes make 48, of which the first six are
    // read.
    if (command == 1 && length == 48) {
        m_Hello.version = b.GetLong();
        m_Hello.compatibleVersion = b.GetLong();
        m_Hello.maxCommandLength = b.GetLong();
        m_Hello.mode = b.GetLong();
        m_dwMode = m_Hello.mode;
        if (m_Hello.mode != 0) {
            TbdLog(TBCT_INFO, 3, u"Expected mode mismatch as device expecting mode %d", m_Hello.mode);
            rc = 87;
        } else {
            // The reply repeats the mode the module asked for, which can be just 0 here.
            m_dwResponse[5] = m_Hello.mode;
            m_dwCommand = 2;
            m_dwLength = 48;
            rc = 0;
        }
    } else if (command == 3 && length == 20) {
        m_dwReadImageId = b.GetLong();
        m_dwReadOffset = b.GetLong();
        m_dwReadLength = b.GetLong();
        if (m_dwReadImageId == m_dwExpectedImageId) {
            // The range is checked in 64 bits; one outside the image is not
            // answered at all (the module would take any bytes as image data).
            ULONGLONG end = ULONGLONG(m_dwReadOffset) + m_dwReadLength;
            // Offset 0xFFFFF000 plus length 0x2000 would wrap to 0x1000 in 32 bits and pass. A
            // range ending exactly at the image length is accepted.
            if (!m_pImage || end > m_dwImageLength) {
                TbdLog(TBCT_INFO, 3, u"Read data request outside the image: offset %u, length %u, image %u bytes",
                       m_dwReadOffset, m_dwReadLength, m_dwImageLength);
                rc = 68;
            } else {
                m_dwCommand = 3;
                rc = 0;
            }
        } else {
            rc = 86;
        }
    } else if (command == 4 && length == 16) {
        m_dwEndImageId = b.GetLong();
        m_dwEndStatus = b.GetLong();
        // 88 is no failure but the signal for TransferImage to finish; a nonzero status leaves rc
        // at 68.
        if (m_dwEndStatus == 0) rc = 88;
    }
    // This covers 88 too: the end packet gets no direct reply, and IssueDone sets the next command
    // itself.
    if (rc != 0) m_dwCommand = 0;
    return rc;
}

DWORD CSaharaProtocol::BuildRequest(Transaction *t) {
    if (m_dwCommand == 0) return 0;
    TBuffer &b = t->buffer;
    b.SetSize(WORD(kTransactionBytes));
    b.SetIndex(0);
    memset(t->data, 0, kTransactionBytes);
    switch (m_dwCommand) {
    case 2:
        for (DWORD w : m_dwResponse) b.PutLong(w);
        break;
    case 3:
        break;  // the image bytes go out directly (GetReplyBytes)
    case 5:
    case 7:
        b.PutLong(m_dwCommand);
        b.PutLong(8);
        break;
    default:
        break;
    }
    return 0;
}

// Hands out a pointer into the caller's image without copying. It relies on the range check that
// ProcessCommand made for this request.
bool CSaharaProtocol::GetReplyBytes(const BYTE **bytes, DWORD *length) {
    if (m_dwCommand != 3) return false;
    *bytes = m_pImage + m_dwReadOffset;
    *length = m_dwReadLength;
    return true;
}

DWORD CSaharaProtocol::ParseResponse(Transaction *t) {
    TBuffer &b = t->buffer;
    b.SetIndex(0);
    DWORD command = b.GetLong();
    DWORD length = b.GetLong();
    if ((command == 6 && length == 12) || (command == 8 && length == 8)) return 0;
    return 68;
}

// The image is not copied, so data must stay valid until this returns.
DWORD CSaharaProtocol::TransferImage(DWORD imageId, const BYTE *data, DWORD length) {
    static LONG s_lTime, s_lCalls;
    CTbdTraceScope scope(u"CSaharaProtocol::TransferImage", &s_lTime, &s_lCalls);
    m_dwExpectedImageId = imageId;
    m_pImage = data;
    m_dwImageLength = length;
    DWORD rc;
    // Two good reads and an end packet give 0, 0, 88; other codes end the transfer and go to the
    // caller.
    while ((rc = ProcessReadData()) == 0) {
    }
    if (rc == 88) return IssueDone();
    return rc;
}

DWORD CSaharaProtocol::IssueDone() {
    m_dwCommand = 5;
    m_dwLength = 8;
    return SendCommand(true, 1000);
}

DWORD CSaharaProtocol::ResetDevice() {
    m_dwCommand = 7;
    m_dwLength = 8;
    return SendCommand(true, 1000);
}

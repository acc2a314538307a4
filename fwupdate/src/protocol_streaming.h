// The streaming download protocols on the serial port: SSDP (the module's
// streaming download mode: Hello, open unframed, the unframed write, done,
// done final) and SDP (fast download after a flash programmer).
#pragma once

#include "protocol.h"

struct HelloResponse {
    char magic[32];
    BYTE version;
    BYTE compatibleVersion;
    DWORD value1;
    DWORD value2;
    BYTE textLength;
    char text[256];
    WORD value3;
    WORD count;
    DWORD values[256];
    BYTE features;
};

struct OpenUnframedRequest {
    BYTE imageType = 0x80;
    DWORD imageSize = 0;
    WORD headerLength = 0;  // at most 400, not sent itself
    BYTE header[400] = {};
};
// The answers' `statusReceived` tells whether the status word came with the
// module's answer: it stays false when no answer came, or an error message or
// an answer to another request, or one too short to hold the word.
struct OpenUnframedResponse {
    WORD status = 0;
    BYTE value = 1;
    DWORD value2 = 0;
    bool statusReceived = false;
};
struct UnframedWriteHeader {
    WORD value1 = 0;
    DWORD value2 = 0;
    DWORD length = 0;
};
struct UnframedWriteResult {
    WORD value1 = 0;
    DWORD value2 = 0;
    WORD status = 0x00FF;
    bool statusReceived = false;
};
struct DoneTransferResponse {
    WORD status = 0x00FF;
    BYTE imageType = 0;
    char text[256] = {};
    bool statusReceived = false;
};
struct SdpStreamWriteRequest {
    DWORD offset = 0;
    DWORD length = 0;  // at most 1024
    const BYTE *data = nullptr;
};
struct SdpPartitionRequest {
    BYTE flag = 0;
    DWORD tableLength = 0;
    const BYTE *table = nullptr;
};
struct SdpOpenImageRequest {
    BYTE imageType = 0;
    DWORD nameLength = 0;
    const char *name = nullptr;
};

// Shared by both: the Hello fields and the module's text messages.
class CStreamingProtocolBase : public CProtocol {
public:
    const HelloResponse &GetHelloResponse() const { return m_HelloResponse; }
    const char *GetModuleText() const { return m_szText; }
    BYTE GetCurrentCommand() const { return m_bCommand; }

protected:
    DWORD BuildHello(TBuffer &b);
    void ParseHelloResponse(TBuffer &b, DWORD received);
    // Fills m_szText from the decoded frame (bounded by the bytes received).
    void ReadModuleText(Transaction *t, WORD from, BYTE stop);
    // Whether the answer's word at the buffer's index came whole, ahead of
    // the frame's check and closing flag.
    static bool WordReceived(const Transaction *t);

    BYTE m_bCommand = 0;
    char m_szMagic[32] = {};
    BYTE m_bVersion = 0;
    BYTE m_bCompatibleVersion = 0;
    BYTE m_bFeatures = 0;
    HelloResponse m_HelloResponse = {};
    char m_szText[512] = {};
};

class CSsdpProtocol : public CStreamingProtocolBase {
public:
    CSsdpProtocol();
    ~CSsdpProtocol() override;
    DWORD SendTestCmds() override;
    DWORD BuildRequest(Transaction *t) override;
    DWORD ParseResponse(Transaction *t) override;

    DWORD HelloRequest();
    DWORD OpenUnframedData(OpenUnframedRequest *request, OpenUnframedResponse *answer);
    DWORD UnframedWritePacket(UnframedWriteHeader *header);
    DWORD DoneTransfer(DoneTransferResponse *answer);
    DWORD DoneFinal();
    // The whole unframed write of one image: `file` positioned at the data,
    // `buffer` of 64 KB, `length` data bytes.
    DWORD UnframedWriteData(HANDLE file, BYTE *buffer, DWORD length, UnframedWriteResult *answer);

    static constexpr DWORD kChunk = 0x10000;

protected:
    OpenUnframedRequest *m_pOpenRequest = nullptr;
    OpenUnframedResponse *m_pOpenResponse = nullptr;
    UnframedWriteHeader *m_pWriteHeader = nullptr;
    UnframedWriteResult *m_pWriteResult = nullptr;
    DoneTransferResponse *m_pDoneResponse = nullptr;
};

class CSdpProtocol : public CStreamingProtocolBase {
public:
    CSdpProtocol();
    ~CSdpProtocol() override;
    DWORD SendTestCmds() override;
    DWORD BuildRequest(Transaction *t) override;
    DWORD ParseResponse(Transaction *t) override;

    DWORD HelloRequest();
    DWORD StreamWrite(SdpStreamWriteRequest *request);
    DWORD ResetDevice();
    DWORD CloseImage();
    DWORD SetSecurityMode(BYTE mode);
    DWORD SendPartitionTable(SdpPartitionRequest *request);
    DWORD OpenMultiImages(SdpOpenImageRequest *request);
    BYTE GetLastStatus() const { return m_bStatus; }

protected:
    BYTE m_bMode = 0;
    BYTE m_bStatus = 0;
    SdpStreamWriteRequest *m_pStreamWrite = nullptr;
    SdpPartitionRequest *m_pPartition = nullptr;
    SdpOpenImageRequest *m_pOpenImage = nullptr;
};

// The download flows and the modem API binding behind the engine (see flows.h).
#include "flows.h"

#include <cstring>
#include <string>

#include "ToolBox.h"
#include "fwstatus.h"
#include "image_files.h"
#include "toolboxdebug.h"

namespace {
// A time and a call counter for each traced method, handed by address to its CTbdTraceScope. The
// seven boot stages share the g_lStage pair.
LONG g_lStreamTime, g_lStreamCalls, g_lParamsTime, g_lParamsCalls, g_lProgTime, g_lProgCalls;
LONG g_lLaunchTime, g_lLaunchCalls, g_lPartTime, g_lPartCalls, g_lStageTime, g_lStageCalls;
LONG g_lStatusTime, g_lStatusCalls, g_lImageTime, g_lImageCalls, g_lVerifyTime, g_lVerifyCalls;
LONG g_lEmergTime, g_lEmergCalls;

// Size of the scratch buffer that DownloadImageFiles lends to UnframedWriteData for one file.
constexpr DWORD kWorkBuffer = 0x10000;
// Length of the header at the front of an image file. It travels in the open request, and the data
// write leaves it out.
constexpr DWORD kHeaderLength = 400;
// Largest piece of a boot image sent in one stream write.
constexpr DWORD kSdpBlock = 1024;
// Bytes left out at the front of a converted 9x00 programmer.
constexpr DWORD k9x00Skip = 0x2000;

// These types get their programmer through m_Sahara as raw file bytes, without HEX conversion and
// without a separate launch in state 8.
bool IsSaharaType(DWORD type) { return type == DEV_9X25 || type == DEV_9X30; }

// The file name part of a path (after its last backslash).
const WCHAR *FileNamePart(const WCHAR *path) {
    // Only a backslash separates folders here; a path without one is returned whole.
    const WCHAR *slash = wcsrchr(path, u'\\');
    return slash ? slash + 1 : path;
}

// A file shorter than its header holds no image: 111.
DWORD ReadImageHeader(HANDLE file, DWORD size, const WCHAR *path, BYTE *header) {
    DWORD read = 0;
    // The size test comes first so that a short file is refused before any read. A full read
    // leaves the file position at 400, just past the header.
    if (size < kHeaderLength || !ReadFile(file, header, kHeaderLength, &read, nullptr) || read != kHeaderLength) {
        TbdLog(TBCT_INFO, 3, u"Image file %s is shorter than its %d-byte header", path, kHeaderLength);
        return 111;
    }
    return 0;
}

// The flash programmer of the run's device type and operation (index in kEmergencyFiles).
bool ProgrammerIndex(const UpdateInfo *ui, DWORD *index) {
    // Leaves the index unset and returns false for other types, so callers must test the result
    // before using it.
    switch (ui->dwDeviceType) {
    case DEV_9X00: *index = 0; return true;
    // The erase run of a 9x15 needs a different programmer from its normal download.
    case DEV_9X15: *index = ui->dwOperation == OP_ERASE ? 4 : 1; return true;
    case DEV_9X25: *index = 2; return true;
    case DEV_9X30: *index = 3; return true;
    default: return false;
    }
}

// What one boot loader state sends: how the image is opened, which file follows, and the status to
// report. The table below is indexed by state minus 10, so its order must match the state numbers.
struct BootStage {
    BYTE imageType;
    // Null for images opened by type alone; the four entries of type 14 are told apart by this
    // name.
    const char *partition;
    DWORD status;
    DWORD file;  // index in kEmergencyFiles
    const WCHAR *title;
};
// States 10 to 16.
const BootStage kStages[7] = {
    {15, nullptr, 12, 6, u"CModem::DownloadDeviceBootloader"},
    {17, nullptr, 13, 7, u"CModem::DownloadFailSafeBootloader"},
    {16, nullptr, 14, 8, u"CModem::DownloadOsBootloader"},
    {14, "0:SBL1", 15, 9, u"CModem::DownloadSecondaryBootloader1"},
    {14, "0:SBL2", 16, 10, u"CModem::DownloadSecondaryBootloader2"},
    {14, "0:RPM", 17, 12, u"CModem::DownloadResourcePowerManagement"},
    {14, "0:APPSBL", 18, 13, u"CModem::DownloadApplicationBootloader"},
};
}  // namespace

// Runs the work of one state. Most flows choose the following state themselves through SetState
// when they succeed and leave the state alone on failure; the status check of state 18 only
// returns its result.
DWORD CFlashwrightBackend::RunFlowState(CModem &m, DWORD state) {
    switch (state) {
    case 5: return StreamingDownload(m);
    case 6: return GetDmssDownloadParameters(m);
    case 7: return DownloadFlashProgrammer(m);
    case 8: return LaunchFlashProgrammer(m);
    case 9: return DownloadPartitionTable(m);
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16: return DownloadBootStage(m, state);
    case 18: return CheckFwUpdateStatus(m);
    // A state without a flow here, such as 17, is an incorrect internal state.
    default: return 57;
    }
}

// ---- the normal update, state 5 ----------------------------------------------------------------

DWORD CFlashwrightBackend::StreamingDownload(CModem &m) {
    CTbdTraceScope scope(u"CModem::StreamingDownload", &g_lStreamTime, &g_lStreamCalls);
    UpdateInfo *ui = m.GetUpdateInfo();
    m.SetRegSetting(kFwDownloadKey, u"State", 6);
    const DWORD start = GetTickCount();
    // Counts the files selected for this run, 0 to 2, not the files that were actually sent.
    const DWORD files = (ui->bDownloadFile1 && ui->bDownloadFile2) ? 2 : (ui->bDownloadFile1 || ui->bDownloadFile2) ? 1 : 0;
    m.SetFwDownloadValue(u"FileCount", files);
    DWORD r = 0;
    if (ui->bDownloadFile1) r = DownloadImageFiles(m, ui->szFile1);
    // A first file that is already on the device (30) does not stop the second. Any other error
    // does, and it stays in r.
    if ((r == 0 || r == 30) && ui->bDownloadFile2) r = DownloadImageFiles(m, ui->szFile2);
    // Unsigned subtraction keeps the elapsed time right even if the tick count wraps between the
    // two calls.
    m.SetFwDownloadValue(u"DownloadTime", GetTickCount() - start);
    // Called whether or not the downloads succeeded, before the transfer is closed.
    m.EnableSelectiveSusepend();
    // The transfer is finished even when every file was already on the device. DoneTransfer then
    // replaces the 30 in r, so such a run ends with 0.
    if (r == 0 || r == 30) {
        DoneTransferResponse done;
        r = m_Ssdp.DoneTransfer(&done);
        if (r != 0) {
            r = 55;
            // The device's own status is kept along with error 55, so that its text can be looked
            // up later.
            m.KeepDeviceStatus(done.statusReceived, done.status);
        } else if (m_Ssdp.DoneFinal() != 0) {
            r = 56;
        } else {
            m.m_bImageSent.store(true);
            // The module resets on done final: its removal is expected from here on.
            m.m_bDeviceReset.store(true);
            // Without the final arrival check the flow goes straight to state 19. With it, status
            // 19 is reported and the registry state is set to 9, but only a u3k moves on here.
            if (!m.m_bFinalArrivalCheck.load()) {
                m.SetState(19);
            } else {
                m.NotifyStatus(19);
                m.SetRegSetting(kFwDownloadKey, u"State", 9);
                if (ui->dwDeviceType == DEV_U3K) m.SetState(19);
            }
        }
    }
    return r;
}

DWORD CFlashwrightBackend::VerifyImageFile(CModem &m, const WCHAR *path, HANDLE *pFile, DWORD *pSize) {
    CTbdTraceScope scope(u"CModem::VerifyImageFile", &g_lVerifyTime, &g_lVerifyCalls);
    // Reported before the file is opened, so the status appears even when the file turns out to be
    // missing.
    m.NotifyStatus(3);
    return OpenImageFile(m.GetUpdateInfo(), path, pFile, pSize);
}

// On success the caller owns the open handle and must close it. On failure (100, 101 or 102)
// neither output is written and no handle stays open.
DWORD OpenImageFile(const UpdateInfo *ui, const WCHAR *path, HANDLE *pFile, DWORD *pSize) {
    std::u16string full = path;
    // A path with a backslash is used as given. With -fd naming C:\fw, the bare name a.cwe becomes
    // a.cwe in that folder.
    if (!wcschr(path, u'\\')) {
        // A bare name lives in the image folder: the one named with -fd, else the program's own.
        WCHAR folder[520] = {};
        // ui may be null; the program's folder is then used.
        if (ui && ui->szFolder[0]) {
            StrCopyW(folder, ui->szFolder, static_cast<size_t>(520));
        } else if (!GetProgramFolder(folder, 520)) {
            TbdLog(TBCT_INFO, 3, u"Failed to get current file directory");
            return 102;
        }
        full = JoinFolder(folder, path);
    }
    TbdLog(TBCT_INFO, 1, u"CWE file path: %s", full.c_str());
    HANDLE h = CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        TbdLog(TBCT_INFO, 3, u"Failed to open %s file, GLE = %d", full.c_str(), GetLastError());
        return 100;
    }
    // Only the low 32 bits of the size are asked for, and the value 0xFFFFFFFF is taken as
    // failure.
    DWORD size = GetFileSize(h, nullptr);
    if (size == INVALID_FILE_SIZE) {
        TbdLog(TBCT_INFO, 3, u"Failed to get CWE file size, GLE = %d", GetLastError());
        CloseHandle(h);
        return 101;
    }
    TbdLog(TBCT_INFO, 1, u"CWE file size: %d", size);
    *pFile = h;
    *pSize = size;
    return 0;
}

// Opens one image file, announces it to the module and streams its data. Returns 0 when written,
// 30 when the module already has it, 53 for a refused open, 54 for a failed write, 110 without a
// buffer, or the error of opening or reading the file.
DWORD CFlashwrightBackend::DownloadImageFiles(CModem &m, const WCHAR *path) {
    CTbdTraceScope scope(u"CModem::DownloadImageFiles", &g_lImageTime, &g_lImageCalls);
    BYTE *buffer = static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, kWorkBuffer));
    if (!buffer) return 110;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD size = 0;
    DWORD r = VerifyImageFile(m, path, &file, &size);
    if (r == 0) {
        UpdateInfo *ui = m.GetUpdateInfo();
        m.NotifyStatus(20);
        auto request = std::make_unique<OpenUnframedRequest>();
        request->imageSize = size;
        if (ui->dwDeviceType == DEV_U3K) {
            // The kind of a u3k image is told by its file name, not by the folders above it.
            const WCHAR *name = FileNamePart(path);
            // The match is case-sensitive, and amss wins if a name holds both words. A name with
            // neither leaves the request's default type; CheckImageFile refuses such a file
            // beforehand.
            if (wcsstr(name, u"amss"))
                request->imageType = 5;
            else if (wcsstr(name, u"uqcn"))
                request->imageType = 13;
            // A u3k image has no header, so the whole file is sent as data.
            request->headerLength = 0;
        } else {
            request->headerLength = kHeaderLength;
            r = ReadImageHeader(file, size, path, request->header);
        }
        if (r == 0) {
            OpenUnframedResponse open;
            r = m_Ssdp.OpenUnframedData(request.get(), &open);
            // 30 is passed up unchanged, with nothing written, so that StreamingDownload can go on
            // with the next file.
            if (r == 30) {
                TbdLog(TBCT_INFO, 1, u"Image already on the device");
            } else if (r != 0) {
                m.KeepDeviceStatus(open.statusReceived, open.status);
                r = 53;
            } else {
                UnframedWriteResult write;
                // The subtraction cannot wrap: ReadImageHeader has already refused files under 400
                // bytes. A file of 1000400 bytes sends 1000000 bytes of data.
                r = m_Ssdp.UnframedWriteData(file, buffer, size - request->headerLength, &write);
                m.NotifyProgress(1, 1);
                if (r != 0) {
                    m.KeepDeviceStatus(write.statusReceived, write.status);
                    r = 54;
                }
            }
        }
        // Reached only when the file was opened, so the handle is valid here. The buffer is freed
        // on both paths.
        CloseHandle(file);
    }
    LocalFree(buffer);
    return r;
}

// ---- what the flows would refuse, checked before the module leaves its mode -------------------------

DWORD CFlashwrightBackend::CheckImages(CModem &m, DWORD state) {
    // Repeats the file tests of states 5 and 7 without talking to the module, so that a bad file
    // is found while the module still runs normally. Other states have nothing to check and return
    // 0.
    const UpdateInfo *ui = m.GetUpdateInfo();
    if (state == 5) {
        const struct {
            BYTE download;
            const WCHAR *path;
        } images[] = {{ui->bDownloadFile1, ui->szFile1}, {ui->bDownloadFile2, ui->szFile2}};
        for (const auto &image : images) {
            if (!image.download) continue;
            const DWORD r = CheckImageFile(ui, image.path);
            // The first bad file decides the result; a file not selected for download is not
            // opened at all.
            if (r != 0) return r;
        }
        return 0;
    }
    if (state == 7) {
        DWORD index;
        if (!ProgrammerIndex(ui, &index)) return 0;  // the flow tells
        BYTE *data = nullptr;
        DWORD size = 0, r = ReadEmergencyFile(ui, index, &data, &size);
        // The binary programmers (Sahara) are sent as they are; the HEX ones must convert.
        if (r == 0 && index != 2 && index != 3) {
            // The start and length are not needed here; the conversion is run just to see that it
            // succeeds, and its result is freed at once.
            DWORD start = 0, length = 0;
            BYTE *bin = ProgrammerImage(ui->dwDeviceType, data, size, &start, &length);
            if (bin)
                LocalFree(bin);
            else
                r = 71;
        }
        // A short read returns 72 together with an allocated buffer, so the free depends on the
        // pointer and not on r.
        if (data) LocalFree(data);
        return r;
    }
    return 0;
}

DWORD CFlashwrightBackend::CheckImageFile(const UpdateInfo *ui, const WCHAR *path) {
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD size = 0;
    DWORD r = OpenImageFile(ui, path, &file, &size);
    if (r != 0) return r;
    if (ui->dwDeviceType == DEV_U3K) {
        // For this type the name and size decide everything, so the file can be closed before the
        // tests.
        CloseHandle(file);
        // A u3k image goes without a header, typed by its file name: the
        // module refuses an empty one and one that its name does not type.
        const WCHAR *name = FileNamePart(path);
        if (size == 0 || (!wcsstr(name, u"amss") && !wcsstr(name, u"uqcn"))) {
            TbdLog(TBCT_INFO, 3, u"Image file %s is empty or not named as amss or uqcn image", path);
            return 53;
        }
        return 0;
    }
    BYTE header[kHeaderLength];
    r = ReadImageHeader(file, size, path, header);
    // Closed before the result is examined, so that none of the returns below leaks the handle.
    CloseHandle(file);
    if (r != 0) return r;
    // The module refuses an open whose header names no image it knows; it
    // takes the type in capitals only.
    if (std::memcmp(header + kCweTypeOffset, "SPKG", 4) != 0 && std::memcmp(header + kCweTypeOffset, "FILE", 4) != 0) {
        TbdLog(TBCT_INFO, 3, u"Image file %s has no CWE image type in its header", path);
        return 53;
    }
    return 0;
}

// ---- the emergency download, states 6 to 16 -------------------------------------------------------

DWORD CFlashwrightBackend::GetDmssDownloadParameters(CModem &m) {
    CTbdTraceScope scope(u"CModem::GetDmssDownloadParameters", &g_lParamsTime, &g_lParamsCalls);
    m.NotifyStatus(8);
    // Cleared first so that no value of an earlier run survives a failed request.
    // SendFlashProgrammerData takes its block size from here, so this state must come before the
    // programmer is sent over DMSS.
    m_DmssParameters = DmssParameters();
    DWORD r = m_DmssDl.GetParameters(&m_DmssParameters);
    if (r != 0) return r;
    const DmssParameters &p = m_DmssParameters;
    TbdLog(TBCT_INFO, 1, u"DMSS download parameters: Protocol version: %d, Minimum protocol version: %d",
           p.protocolVersion, p.minProtocolVersion);
    TbdLog(TBCT_INFO, 1, u"Maximum write size: 0x%x, Model: %d, Device size: %d, Device type: 0x%x", p.maxWriteSize,
           p.model, p.deviceSize, p.deviceType);
    m.SetState(7);
    return 0;
}

DWORD CFlashwrightBackend::DownloadFlashProgrammer(CModem &m) {
    CTbdTraceScope scope(u"CModem::DownloadFlashProgrammer", &g_lProgTime, &g_lProgCalls);
    m.NotifyStatus(9);
    UpdateInfo *ui = m.GetUpdateInfo();
    DWORD index;
    if (!ProgrammerIndex(ui, &index)) {
        TbdLog(TBCT_INFO, 3, u"Invalid device type");
        return 2;
    }
    DWORD r = DownloadEmergencyFiles(m, index);
    if (r != 0) return r;
    // A Sahara programmer needs no launch command: the link is shut down and the flow returns to
    // state 1. The other types go to state 8, which starts the programmer at the address kept
    // while sending it.
    if (IsSaharaType(ui->dwDeviceType)) {
        m_Sahara.Shutdown();
        m.SetState(1);
    } else {
        m.SetState(8);
    }
    return 0;
}

DWORD CFlashwrightBackend::LaunchFlashProgrammer(CModem &m) {
    CTbdTraceScope scope(u"CModem::LaunchFlashProgrammer", &g_lLaunchTime, &g_lLaunchCalls);
    m.NotifyStatus(10);
    TbdLog(TBCT_INFO, 1, u"Launch flash programmer at 0x%x", m_dwLaunchAddress);
    // The address was set by SendFlashProgrammerData in state 7, so launching without that state
    // would use a stale one.
    DWORD r = m_DmssDl.Go(m_dwLaunchAddress);
    if (r != 0) return r;
    m_DmssDl.Shutdown();
    // Gives the programmer time to start before state 1: one second for a 9x15, five for the other
    // types.
    m.InterruptibleSleep(m.GetUpdateInfo()->dwDeviceType == DEV_9X15 ? 1000 : 5000);
    m.SetState(1);
    return 0;
}

DWORD CFlashwrightBackend::DownloadPartitionTable(CModem &m) {
    CTbdTraceScope scope(u"CModem::DownloadPartitionTable", &g_lPartTime, &g_lPartCalls);
    m.NotifyStatus(11);
    // The security mode is set before the partition table is sent; if that fails, no table is
    // sent.
    DWORD r = m_Sdp.SetSecurityMode(1);
    if (r == 0) r = DownloadEmergencyFiles(m, 5);
    if (r != 0) return r;
    UpdateInfo *ui = m.GetUpdateInfo();
    // Chooses where the boot stages begin. A 9x00 runs 10, 11, 12 and then 17. An erase run starts
    // at 14, and any other run starts at 13.
    if (ui->dwDeviceType == DEV_9X00)
        m.SetState(10);
    else
        m.SetState(ui->dwOperation == OP_ERASE ? 14 : 13);
    return 0;
}

DWORD CFlashwrightBackend::DownloadBootStage(CModem &m, DWORD state) {
    // Valid for states 10 to 16 only, which RunFlowState guarantees.
    const BootStage &stage = kStages[state - 10];
    CTbdTraceScope scope(stage.title, &g_lStageTime, &g_lStageCalls);
    m.NotifyStatus(stage.status);
    UpdateInfo *ui = m.GetUpdateInfo();
    const bool erase = ui->dwOperation == OP_ERASE;
    SdpOpenImageRequest open;
    open.imageType = stage.imageType;
    if (stage.partition) {
        open.name = stage.partition;
        open.nameLength = static_cast<DWORD>(std::strlen(stage.partition));
    }
    // The image must be opened before its data is streamed and closed afterwards. An error in any
    // of the three steps returns at once, without changing the state.
    DWORD r = m_Sdp.OpenMultiImages(&open);
    if (r != 0) return r;
    // The erase run sends its own second-stage loader.
    DWORD index = (state == 14 && erase) ? 11 : stage.file;
    r = DownloadEmergencyFiles(m, index);
    if (r != 0) return r;
    r = m_Sdp.CloseImage();
    if (r != 0) return r;
    // State 17 follows unless a case below picks another stage. State 12 has no case of its own
    // and so goes to 17.
    DWORD next = 17;
    // A normal 9x15 run goes 13, 14, 15, 17; its erase run goes from 14 to 17. A Sahara device
    // sends just stage 13 and then goes to 17 with its reset marked as expected.
    switch (state) {
    case 10: next = 11; break;
    case 11: next = 12; break;
    case 13:
        if (IsSaharaType(ui->dwDeviceType))
            m.m_bDeviceReset.store(true);
        else
            next = 14;
        break;
    case 14: next = erase ? 17 : 15; break;
    case 15:
    case 16: m.m_bDeviceReset.store(true); break;
    default: break;
    }
    m.SetState(next);
    return 0;
}

// Reads the file with this index and hands it to the sender for its kind, then frees it. An index
// past the table returns 2 before anything is read.
DWORD CFlashwrightBackend::DownloadEmergencyFiles(CModem &m, DWORD index) {
    CTbdTraceScope scope(u"CModem::DownloadEmergencyFiles", &g_lEmergTime, &g_lEmergCalls);
    if (index >= kEmergencyFileCount) return 2;
    BYTE *data = nullptr;
    DWORD size = 0;
    DWORD r = ReadEmergencyFile(m.GetUpdateInfo(), index, &data, &size);
    // Points into the member that ReadEmergencyFile has just filled, so it names the current file
    // in the messages below.
    const WCHAR *name = m_szEmergencyFilePath;
    if (r == 0) {
        // 0, 1 and 4 are HEX programmers, 2 and 3 binary Sahara ones and 5 the partition table.
        // Everything else is a boot image sent in stream writes.
        switch (index) {
        case 0:
        case 1:
        case 4: r = SendFlashProgrammerData(m, data, size); break;
        case 2:
        case 3: r = SendSaharaFlashProgrammerData(data, size); break;
        case 5: r = SendPartitionData(data, size); break;
        default: r = SendImageData(m, data, size); break;
        }
        // Completes the progress display, even after a failed send. The partition table goes out
        // in one request and reports no progress.
        if (index != 5) m.NotifyProgress(1, 1);
        if (r == 0)
            TbdLog(TBCT_INFO, 1, u"Finished downloading %s successfully", name);
        else
            TbdLog(TBCT_INFO, 3, u"Failed downloading %s with ec: %d", name, r);
    }
    if (data) LocalFree(data);
    return r;
}

// Loads a whole file into a LocalAlloc block that the caller frees. With 70 the outputs are not
// written, so callers start them at null; with 72 the block is still handed over and must be freed
// too.
DWORD CFlashwrightBackend::ReadEmergencyFile(const UpdateInfo *ui, DWORD index, BYTE **pData, DWORD *pSize) {
    m_szEmergencyFilePath[0] = 0;
    const std::u16string path = JoinFolder(ui->szFolder, kEmergencyFiles[index]);
    StrCopyW(m_szEmergencyFilePath, path.c_str(), static_cast<size_t>(520));
    const WCHAR *name = m_szEmergencyFilePath;
    HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        TbdLog(TBCT_INFO, 3, u"%s does not exist", name);
        return 70;
    }
    DWORD size = GetFileSize(h, nullptr);
    // An empty file gets one byte, so that a null pointer means just a failed size query or a
    // failed allocation.
    BYTE *data = size == INVALID_FILE_SIZE ? nullptr : static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, size ? size : 1));
    DWORD r = 0;
    if (!data) {
        TbdLog(TBCT_INFO, 3, u"Failed to allocate %d-byte memory for file %s", size, name);
        r = 71;
    } else {
        DWORD read = 0;
        // A read that succeeds but returns fewer bytes than the file's size counts as a failure.
        if (!ReadFile(h, data, size, &read, nullptr) || read < size) {
            TbdLog(TBCT_INFO, 3, u"Failed to read file %s, file size: %d, data read: %d", name, size, read);
            r = 72;
        }
    }
    CloseHandle(h);
    *pData = data;
    *pSize = size;
    return r;
}

// Converts HEX text to a binary block that the caller must free with LocalFree. On failure it
// returns null and writes neither output. The length returned still includes the first 8 KB of a
// 9x00 programmer.
BYTE *CFlashwrightBackend::ProgrammerImage(DWORD type, const BYTE *data, DWORD size, DWORD *pStart, DWORD *pLength) {
    DWORD start = 0, end = 0, length = 0;
    BYTE *bin = HexToBin(reinterpret_cast<const char *>(data), size, &start, &end, &length);
    if (!bin) {
        TbdLog(TBCT_INFO, 3, u"Failed to get a valid pointer for BinData from HEX/BIN conversion");
        return nullptr;
    }
    TbdLog(TBCT_INFO, 1, u"File %s binary version info: Starting addr: 0x%x, Ending addr: 0x%x, Length: 0x%x",
           m_szEmergencyFilePath, start, end, length);
    // The first 8 KB of a 9x00 programmer are not sent: nothing is left of a shorter one.
    if (type == DEV_9X00 && length <= k9x00Skip) {
        TbdLog(TBCT_INFO, 3, u"Flash programmer of 0x%x bytes holds nothing past its first 0x%x", length, k9x00Skip);
        LocalFree(bin);
        return nullptr;
    }
    *pStart = start;
    *pLength = length;
    return bin;
}

DWORD CFlashwrightBackend::SendFlashProgrammerData(CModem &m, const BYTE *data, DWORD size) {
    DWORD start = 0, length = 0;
    const DWORD type = m.GetUpdateInfo()->dwDeviceType;
    BYTE *bin = ProgrammerImage(type, data, size, &start, &length);
    if (!bin) return 71;
    // Kept for state 8, which launches the programmer at this address.
    m_dwLaunchAddress = start;
    const BYTE *p = bin;
    // ProgrammerImage has made sure that the length exceeds the skipped part, so this cannot wrap.
    // The write address below still begins at start.
    if (type == DEV_9X00) {
        p += k9x00Skip;
        length -= k9x00Skip;
    }
    const DWORD block = m_DmssParameters.maxWriteSize;
    // A block size of zero would send nothing and loop forever, so it is reported as an incorrect
    // response (68).
    DWORD r = block ? 0 : 68;
    DWORD address = start, sent = 0;
    while (r == 0 && sent < length) {
        Write32Request request;
        request.address = address;
        // The last block takes what is left. A 9x00 programmer of 0x2500 bytes has 0x500 to send;
        // with blocks of 0x400 it goes out as 0x400 and then 0x100.
        request.length = static_cast<WORD>(length - sent < block ? length - sent : block);
        request.data = p + sent;
        r = m_DmssDl.Write32(&request);
        if (r != 0) break;
        address += request.length;
        sent += request.length;
        m.NotifyProgress(sent, length);
    }
    LocalFree(bin);
    return r;
}

DWORD CFlashwrightBackend::SendImageData(CModem &m, const BYTE *data, DWORD size) {
    DWORD sent = 0, r = 0;
    // A file of 2500 bytes goes out as 1024 bytes at offset 0, 1024 at 1024 and 452 at 2048. An
    // empty file sends nothing and returns 0.
    while (sent < size) {
        SdpStreamWriteRequest request;
        request.offset = sent;
        request.length = size - sent < kSdpBlock ? size - sent : kSdpBlock;
        request.data = data + sent;
        r = m_Sdp.StreamWrite(&request);
        if (r != 0) break;
        sent += request.length;
        // Progress counts just the bytes whose write succeeded.
        m.NotifyProgress(sent, size);
    }
    return r;
}

DWORD CFlashwrightBackend::SendPartitionData(const BYTE *data, DWORD size) {
    // The request points at the caller's buffer, which DownloadEmergencyFiles frees only after
    // this call returns.
    SdpPartitionRequest request;
    request.flag = 0;
    request.tableLength = size;
    request.table = data;
    return m_Sdp.SendPartitionTable(&request);
}

DWORD CFlashwrightBackend::SendSaharaFlashProgrammerData(const BYTE *data, DWORD size) {
    return m_Sahara.TransferImage(13, data, size);
}

// ---- the final update status, state 18 --------------------------------------------------------------

DWORD CFlashwrightBackend::CheckFwUpdateStatus(CModem &m) {
    CTbdTraceScope scope(u"CModem::CheckFwUpdateStatus", &g_lStatusTime, &g_lStatusCalls);
    m.SetRegSetting(kFwDownloadKey, u"State", 10);
    if (!m_pWrapper || !m_pWrapper->IsInitialized()) {
        TbdLog(TBCT_INFO, 3, u"UlvoApiWrapper not initialized");
        return 204;
    }
    UpdateStatus &st = m.GetUpdateInfo()->status;
    // Both sizes start as the capacity of their string buffers. supported starts at 1, so a failed
    // call that leaves it alone is reported as 84, not as unsupported.
    BYTE supported = 1, refSize = sizeof st.szRefString;
    WORD logSize = sizeof st.szLogString;
    if (m_pWrapper->CheckFwUpdateStatus(&supported, &st.dwResult, &st.bImageType, &st.dwRefData, &refSize,
                                        st.szRefString, &logSize, st.szLogString)) {
        // Decided by this status call alone, not by an older error of another call.
        if (m_pWrapper->WasUnsupported()) return 205;
        // 1 is success, and 0xFFFFFFFF, an unknown result, is accepted as success too. Any other
        // value returns 207, with the details left in the run's status.
        if (st.dwResult == 1) {
            TbdLog(TBCT_INFO, 1, u"Final update status: SUCCESSFUL");
            return 0;
        }
        if (st.dwResult == 0xFFFFFFFF) {
            TbdLog(TBCT_INFO, 1, u"Final update status: UNKNOWN, treat it as SUCCESSFUL.");
            return 0;
        }
        TbdLog(TBCT_INFO, 1, u"Final update status: FAILED, result code: 0x%x", st.dwResult);
        return 207;
    }
    TbdLog(TBCT_INFO, 3, u"Failed in checking FW update status");
    // The call itself failed: 208 when the API is reported as not supported, otherwise 84.
    return supported ? 84 : 208;
}

// ---- the modem API binding -------------------------------------------------------------------------------

bool CFlashwrightBackend::WrapperCreate() {
    // With nothrow, a failed allocation gives null and so a false result instead of an exception.
    // An earlier wrapper is deleted by the reset.
    m_pWrapper.reset(new (std::nothrow) CUlvoApiWrapper());
    return m_pWrapper != nullptr;
}
// Like the other calls below, this is harmless without a wrapper: it returns false, and those
// without a result do nothing.
bool CFlashwrightBackend::WrapperInitialize() { return m_pWrapper && m_pWrapper->Initialize(); }
bool CFlashwrightBackend::WrapperInitialized() { return m_pWrapper && m_pWrapper->IsInitialized(); }
bool CFlashwrightBackend::WrapperResetDeviceToDownloadMode() {
    return m_pWrapper && m_pWrapper->ResetDeviceToDownloadMode();
}
DWORD CFlashwrightBackend::WrapperResetUlvoToQdlMode(UpdateInfo *pInfo) {
    if (!m_pWrapper) return 201;
    DWORD libError = 0;
    if (m_pWrapper->ResetUlvoToQdlMode(pInfo, &libError)) return 0;
    // The library's own error is preferred; 201, the failed switch to QDL mode, stands in when it
    // gives none.
    return libError ? libError : 201;
}
bool CFlashwrightBackend::WrapperResetModem() { return m_pWrapper && m_pWrapper->ResetModem(); }
void CFlashwrightBackend::WrapperKeepModemAwake() {
    if (m_pWrapper) m_pWrapper->KeepModemAwake();
}
void CFlashwrightBackend::WrapperDeInit() {
    if (m_pWrapper) m_pWrapper->DeInit();
}
// After this the pointer is null, so a later status check returns 204 until a wrapper is created
// and initialized again.
void CFlashwrightBackend::WrapperDelete() { m_pWrapper.reset(); }

void InstallFlashwrightParts() {
    // Static because g_Modem is given its address and goes on using it after this function
    // returns. Repeated calls install the same object.
    static CFlashwrightBackend backend;
    g_Modem.SetBackend(&backend);
    InstallImageFileHooks();
}

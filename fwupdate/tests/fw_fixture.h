// Shared fixture of Flashwright's tests: a fresh device with the status keys
// that an installed device holds, the console captured, the log reset, and a
// scripted engine backend.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ToolBox.h"
#include "ce/iphlp.h"
#include "ce/platform.h"
#include "ce/system.h"
#include "console.h"
#include "device_fixture.h"
#include "fwstatus.h"
#include "modem.h"
#include "toolboxdebug.h"
#include "update_request.h"

namespace fwtest {

inline std::string Narrow(const std::u16string &s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}
// The null test has to come first, since a std::u16string must not be built from a null pointer.
inline std::string Narrow(const WCHAR *s) { return s ? Narrow(std::u16string(s)) : std::string("(null)"); }

// The protocols, flows and modem API library as a script.
class ScriptedBackend : public CModemBackend {
public:
    // Guards ports, answers, probes and calls inside the methods below. The flags, the result
    // values and flow are read without it, so a test sets them before the program can call the
    // backend from another thread. It is not recursive: a method that holds it must not call
    // Call().
    std::mutex lock;
    std::set<std::u16string> ports;             // ports that open
    // A protocol with no entry here yields 65, so a test lists just the protocols that should
    // behave differently.
    std::map<DWORD, DWORD> answers;             // protocol -> search result (0 answers)
    std::vector<DWORD> probes;                  // protocols searched, in order
    std::vector<std::string> calls;             // other calls, in order
    // Left empty, it makes RunFlowState return 57 for whatever state is asked.
    std::function<DWORD(CModem &, DWORD)> flow;  // states 5-16 and 18
    bool wrapperCreates = true;
    // Answers both WrapperInitialize and WrapperInitialized, so the wrapper cannot load and then
    // report itself uninitialized.
    bool wrapperLoads = false;
    bool qmiSwitchOk = true;
    DWORD dmSwitchResult = 0;
    DWORD dmssSwitchResult = 0;
    DWORD sdpResetResult = 0;
    DWORD ulvoResetResult = 0;
    bool qmiResetOk = true;
    bool slotOk = true;
    // Set while a handler runs: the DeInit order test reads it at shutdown.
    std::atomic<bool> inHandler{false};

    void Call(const std::string &what) {
        std::lock_guard lk(lock);
        calls.push_back(what);
    }
    // Returns a copy taken under the lock, so a test can compare it while a program thread goes on
    // appending.
    std::vector<std::string> Calls() {
        std::lock_guard lk(lock);
        return calls;
    }
    std::vector<DWORD> Probes() {
        std::lock_guard lk(lock);
        return probes;
    }

    bool PortExists(const WCHAR *name) override {
        std::lock_guard lk(lock);
        return ports.count(name) != 0;
    }
    // The search is recorded before its answer is looked up, so failed searches show in probes
    // too. On answer 0 the first listed port is reported as found; with an empty list the result
    // is still 0 but *found keeps its old content.
    DWORD SearchProtocol(DWORD protocol, const std::list<std::u16string> &list, std::u16string *found) override {
        std::lock_guard lk(lock);
        probes.push_back(protocol);
        auto it = answers.find(protocol);
        DWORD r = it == answers.end() ? 65 : it->second;
        if (r == 0 && !list.empty()) *found = list.front();
        return r;
    }
    DWORD DmSwitchToDmssDownloader(DWORD waitMs) override {
        Call("DmSwitch " + std::to_string(waitMs));
        return dmSwitchResult;
    }
    DWORD DmssSwitchToStreamingDownload() override {
        Call("DmssSwitch");
        return dmssSwitchResult;
    }
    DWORD SdpResetDevice() override {
        Call("SdpReset");
        return sdpResetResult;
    }
    DWORD DmResetDevice() override {
        Call("DmReset");
        return 0;
    }
    DWORD DmssResetDevice() override {
        Call("DmssReset");
        return 0;
    }
    void ShutdownProtocol(DWORD protocol) override {
        // The suffix makes a shutdown that overlaps a running handler visible in the call list: a
        // test comparing with the plain "Shutdown <name>" text then fails.
        Call(std::string("Shutdown ") + ProtocolName(protocol) + (inHandler.load() ? " (handler running)" : ""));
    }
    // The script runs without the lock held, so it may itself call back into methods that take it,
    // such as Call. The flag covers exactly the time the script runs.
    DWORD RunFlowState(CModem &m, DWORD state) override {
        inHandler.store(true);
        DWORD r = flow ? flow(m, state) : 57;
        inHandler.store(false);
        return r;
    }
    bool AllocateTransactionSlot() override { return slotOk; }
    void FreeTransactions() override { Call("FreeTransactions"); }
    bool WrapperCreate() override { return wrapperCreates; }
    bool WrapperInitialize() override { return wrapperLoads; }
    bool WrapperInitialized() override { return wrapperLoads; }
    bool WrapperResetDeviceToDownloadMode() override {
        Call("QmiSwitch");
        return qmiSwitchOk;
    }
    DWORD WrapperResetUlvoToQdlMode(UpdateInfo *) override {
        Call("UlvoReset");
        return ulvoResetResult;
    }
    bool WrapperResetModem() override {
        Call("QmiReset");
        return qmiResetOk;
    }
    void WrapperDeInit() override { Call("WrapperDeInit"); }
    void WrapperDelete() override { Call("WrapperDelete"); }
};

// The whole content of a device file (empty when it cannot be opened), read
// while the program may still be writing it.
inline std::string ReadDeviceFile(const WCHAR *path) {
    // Sharing for writing is what lets the open succeed while the program holds the file open for
    // writing; without it the call would fail with a sharing violation and the file would look
    // empty.
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    std::string out;
    // A successful read of 0 bytes marks the end of the file. A failing read ends the loop as
    // well, and what was read up to then is returned.
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
}

// Wires the program's globals to this object for one test: g_Modem gets a pointer to backend_, and
// the console sink captures `this`. Both globals outlive the fixture, so TearDown must detach them
// before the members are destroyed. A derived fixture calls FwTest::SetUp first, then adds its own
// files.
class FwTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ce::system::ResetForTest();
        TbdResetForTest();
        CreateDirectoryW(u"\\Windows", nullptr);
        InstallStatusKeys();
        g_bQuiet.store(false);
        // The sink may be called from other threads than the test's, hence the lock around the
        // append; Console and ClearConsole take the same one.
        SetConsoleSink([this](const std::string &s) {
            std::lock_guard lk(consoleLock_);
            console_ += s;
        });
        // Every prompt is answered with a line end at once, so a test does not block waiting for a
        // key.
        SetConsoleInput([] { return '\n'; });
        g_Modem.SetBackend(&backend_);
        g_Modem.SetStatusCallback(nullptr);
        g_Modem.SetProgressCallback(nullptr);
        // Hooks are cleared here and again in TearDown, so a test that installs them does not
        // change the next one.
        SetImageHooks({});
    }
    void TearDown() override {
        g_Modem.SetBackend(nullptr);
        SetConsoleSink({});
        SetConsoleInput({});
        SetImageHooks({});
        g_bQuiet.store(false);
        g_hDlg = nullptr;
        TbdClose();
        TbdResetForTest();
        DeviceTest::TearDown();
    }

    // Wanbridge in RIL configuration: no network adapter, so the module's
    // return in application mode is not seen.
    static void WithoutNetworkAdapter() {
        HKEY k = nullptr;
        DWORD v = 0;
        // A fatal assertion only leaves this function, not the calling test, and it needs a void
        // return type.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Tavrel Inc\\USB", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(k, u"UseNdisConfiguration", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v);
        RegCloseKey(k);
    }
    static bool UsesNdis() {
        HKEY k = nullptr;
        // Starts at 1 because a missing key or value means that the adapter is in use; only a
        // stored 0, as WithoutNetworkAdapter writes, turns it off. A value wider than a DWORD
        // fails the query and also falls back to 1.
        DWORD v = 1, size = sizeof v;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tavrel Inc\\USB", 0, KEY_READ, &k) != ERROR_SUCCESS) return true;
        if (RegQueryValueExW(k, u"UseNdisConfiguration", nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &size) !=
            ERROR_SUCCESS)
            v = 1;
        RegCloseKey(k);
        return v != 0;
    }
    // The module in application mode is up once Wanbridge's attach has ended
    // with its network adapter (without the adapter: at once).
    static bool WaitForNetworkAdapter() {
        if (!UsesNdis()) return true;
        // Polls every 10 ms for up to 60 seconds. The unsigned difference stays right when the
        // tick count wraps: from 0xFFFFFFF0 to 0x10 it gives 32 ms. The list is asked once more
        // after the loop, so an adapter that appears at the deadline still counts.
        for (DWORD start = GetTickCount(); !AdapterListed() && GetTickCount() - start < 60000;) Sleep(10);
        return AdapterListed();
    }
    static bool AdapterListed() {
        ULONG size = 0;
        // The first call, without a buffer, only asks for the size, and ERROR_BUFFER_OVERFLOW is
        // its expected answer. With no adapters the status differs and the result is false. Should
        // the list grow before the second call, that call fails and the wait loop simply tries
        // again.
        if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return false;
        std::vector<uint8_t> buffer(size);
        auto *first = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
        if (GetAdaptersInfo(first, &size) != ERROR_SUCCESS) return false;
        // The entries are linked inside `buffer`, which therefore has to live until the loop ends.
        for (PIP_ADAPTER_INFO a = first; a; a = a->Next)
            if (std::string(a->AdapterName) == "ZQULVOUSBNDIS1") return true;
        return false;
    }
    static void InstallStatusKeys() {
        for (const WCHAR *path : {kFwDownloadKey, kQdlKey}) {
            HKEY h = nullptr;
            DWORD disp = 0;
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disp);
            RegCloseKey(h);
        }
    }
    static bool ReadDword(const WCHAR *key, const WCHAR *name, DWORD *value) {
        return ReadRegDword(HKEY_LOCAL_MACHINE, key, name, value);
    }
    static DWORD Value(const WCHAR *key, const WCHAR *name) {
        // The odd start value keeps a failed read from passing as a stored 0, provided the read
        // leaves v alone. A test that must tell the two apart uses ReadDword and its result.
        DWORD v = 0xDEADBEEF;
        ReadDword(key, name, &v);
        return v;
    }
    std::string Console() {
        std::lock_guard lk(consoleLock_);
        return console_;
    }
    void ClearConsole() {
        std::lock_guard lk(consoleLock_);
        console_.clear();
    }

public:
    ScriptedBackend backend_;

protected:
    std::mutex consoleLock_;
    std::string console_;
};

// A DEVDETAIL record as the device monitor reads it from its queue.
inline std::vector<BYTE> DevRecord(const std::u16string &name, bool attached) {
    std::vector<BYTE> rec(64, 0);
    auto *d = reinterpret_cast<DEVDETAIL *>(rec.data());
    d->fAttached = attached ? TRUE : FALSE;
    // The name is cut so that it and its terminator fit the 64 bytes; the terminator comes from
    // the zero fill. cbName counts bytes including the terminator: a 5-character name gives (5 +
    // 1) * 2 = 12, and the record is then shrunk to header + 12 bytes.
    const size_t header = offsetof(DEVDETAIL, szName);
    size_t chars = std::min(name.size(), (rec.size() - header) / 2 - 1);
    d->cbName = static_cast<int>((chars + 1) * 2);
    std::memcpy(rec.data() + header, name.data(), chars * 2);
    rec.resize(header + (chars + 1) * 2);
    return rec;
}

}  // namespace fwtest

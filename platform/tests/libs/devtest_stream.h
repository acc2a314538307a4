// Test stream driver "devtest_stream" (prefix TST): records every entry-point
// call into the DevTestControl passed as the activation's bus context.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ce/types.h"

struct DevTestCall {
    std::string fn;          // "Init", "Open", "IOControl", ...
    std::string text;        // Init: active key; Open: "access share"
    DWORD code = 0;          // IOControl code
    std::vector<BYTE> in;    // IOControl / Write input bytes
    DWORD inLen = 0;
    DWORD outLen = 0;
    bool hasReturned = false;  // IOControl got a returned-size pointer
    DWORD process = 0;         // GetCurrentProcessId() during the call
};

struct DevTestControl {
    bool failInit = false;
    DWORD failInitError = 0;
    // Set on the control by Init: the "Name" value of the active key as Init saw it.
    std::u16string nameSeenByInit;
    // IOCTL_POWER_CAPABILITIES answer (DeviceDx).
    BYTE deviceDx = 0x0D;
    // When set, Open waits for this event before it returns.
    HANDLE openGate = nullptr;

    std::mutex lock;
    std::vector<DevTestCall> calls;

    void Add(DevTestCall c) {
        std::lock_guard lk(lock);
        calls.push_back(std::move(c));
    }
    std::vector<DevTestCall> Calls() {
        std::lock_guard lk(lock);
        return calls;
    }
    std::vector<std::string> Names() {
        std::lock_guard lk(lock);
        std::vector<std::string> v;
        for (auto &c : calls) v.push_back(c.fn);
        return v;
    }
    void Clear() {
        std::lock_guard lk(lock);
        calls.clear();
    }
};

// Read blocks until data is written to the same open handle, the handle is
// closed or its process ends (IOCTL_PSL_NOTIFY; the read then fails with
// ERROR_OPERATION_ABORTED), or 10 s pass.
// Output of a GET-style IOControl: bytes 0xA0, 0xA1, ... up to outLen.

// Unit tests of the driver's code, linked in directly: a fresh device, the
// driver's module-wide locks and events, and a fake USB function table that
// records every control transfer and answers GET_ENCAPSULATED_RESPONSE from a
// queue the test fills.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce/debug.h"
#include "device_fixture.h"
#include "wanbridge.h"

namespace wanbridge_test {

using V = std::vector<uint8_t>;

inline V Bytes(std::initializer_list<int> l) {
    V v;
    for (int x : l) v.push_back(uint8_t(x));
    return v;
}

// A QMUX message from the module: header (length from the service message)
// with control flags 0x80, then the service message.
inline V FromModule(uint8_t service, uint8_t client, const V &sdu) {
    V m = {1, 0, 0, 0x80, service, client};
    uint16_t len = uint16_t(5 + sdu.size());
    m[1] = uint8_t(len);
    m[2] = uint8_t(len >> 8);
    m.insert(m.end(), sdu.begin(), sdu.end());
    return m;
}

// A CTL answer from the module: flags 1, the transaction id, message id, then
// the result TLV and `tlvs`.
V CtlAnswer(uint8_t tid, uint16_t msg, uint16_t result, uint16_t error, const V &tlvs = {});

// Runs `f` on a platform thread of its own; the caller waits for and closes
// the handle.
HANDLE Async(std::function<void()> f);

struct FakeUsb {
    struct Transfer {
        uint8_t setup[8];
        V data;
        DWORD bytes = 0;
        DWORD status = USB_NO_ERROR;
    };
    std::mutex m;
    std::vector<V> setups;       // setup packet + OUT data
    std::deque<V> responses;     // answers to GET_ENCAPSULATED_RESPONSE
    std::deque<DWORD> responseLengths;  // bytes "transferred" (default: the answer's size)
    std::map<uint8_t, V> vendorAnswers;  // IN data of vendor requests, by bRequest
    std::vector<std::unique_ptr<Transfer>> transfers;

    static FakeUsb *Current;
    USB_FUNCS funcs{};
    FakeUsb();
    // The QMI requests sent (SEND_ENCAPSULATED_COMMAND data stages).
    std::vector<V> SentQmi();
};

class DriverUnitTest : public ce::testing::DeviceTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // InitializeQMIChannel with the fake stack; the QMI thread starts once
    // the driver is marked active.
    void StartChannel(DWORD interfaceNumber = 8);
    // Queues an answer and raises RESPONSE_AVAILABLE, as the interrupt
    // thread does for the module's notification.
    void Answer(const V &message, DWORD transferred = DWORD(-1));
    // Waits (virtual time) until `n` QMI requests were sent.
    bool WaitSent(size_t n, DWORD ms = 10000);
    static bool WaitFor(const std::function<bool()> &pred, DWORD ms = 10000);

    FakeUsb usb_;
    std::unique_ptr<ce::system::DebugCapture> log_;
    bool channel_ = false;
};

}  // namespace wanbridge_test

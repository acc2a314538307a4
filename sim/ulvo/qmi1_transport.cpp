// The library's path to the module: Wanbridge's QMI client device "QMI1:".
// One open handle is one client of the vendor service (chosen by the share
// mode); a write carries one SDU, and reads give the client's queued SDUs as a
// byte stream, announced by EV_RXCHAR.
#include <windows.h>

#include <atomic>
#include <vector>

#include "kit/sim/ulvo_wire.h"

namespace kit::sim::ulvo {

namespace {

class Qmi1Transport : public Transport {
public:
    bool Open() override {
        h_ = CreateFileW(u"QMI1:", GENERIC_READ | GENERIC_WRITE, kShareMode, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h_ == INVALID_HANDLE_VALUE) {
            h_ = nullptr;
            return false;
        }
        if (!SetCommMask(h_, EV_RXCHAR)) {
            CloseHandle(h_);
            h_ = nullptr;
            return false;
        }
        return true;
    }
    bool Send(const std::vector<uint8_t> &sdu) override {
        DWORD written = 0;
        return h_ && WriteFile(h_, sdu.data(), DWORD(sdu.size()), &written, nullptr) && written != 0;
    }
    int Receive(std::vector<uint8_t> *sdu) override {
        for (;;) {
            size_t n = SduLength(stream_.data(), stream_.size());
            if (n) {
                sdu->assign(stream_.begin(), stream_.begin() + n);
                stream_.erase(stream_.begin(), stream_.begin() + n);
                return 1;
            }
            if (closed_ || !h_) return -1;
            uint8_t buf[2048];
            DWORD got = 0;
            if (!ReadFile(h_, buf, sizeof buf, &got, nullptr)) return -1;
            if (got) {
                stream_.insert(stream_.end(), buf, buf + got);
                continue;
            }
            // A wait that ends without EV_RXCHAR was ended by the driver
            // (the module went away, or the handle closes): nothing more comes.
            DWORD mask = 0;
            if (!WaitCommEvent(h_, &mask, nullptr) || closed_ || !(mask & EV_RXCHAR)) return -1;
        }
    }
    void Close() override {
        if (!closed_.exchange(true) && h_) CloseHandle(h_);  // ends a pending WaitCommEvent
    }
    ~Qmi1Transport() override { Close(); }

private:
    HANDLE h_ = nullptr;
    std::atomic<bool> closed_{false};
    std::vector<uint8_t> stream_;
};

}  // namespace

Transport *MakeQmi1Transport() { return new Qmi1Transport(); }

}  // namespace kit::sim::ulvo

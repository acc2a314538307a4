// The simulated module's download mode: its parser of the requests the
// driver sends (framed requests, the unframed write header and raw image
// data in any chunking).
//
// The input is a sequence of OUT transfers (u16 length + bytes each). The
// frame check of a request is judged by an independent unframer (the
// drivers' table-driven check, not the module's bit-by-bit one). Properties,
// per transfer:
// - a framed request that the unframer rejects counts as malformed, changes
//   no counter but the error count, and gets a "Bad CRC" error unless the
//   module already waits for a Hello;
// - one it accepts is never counted malformed and does what its command
//   says (Hello, open, done, done final; anything else is an error), except
//   that a module waiting for a Hello ignores all but a Hello;
// - a write header is taken exactly when its own check is good;
// - the bytes kept for an image are exactly the data bytes sent after its
//   header, whatever the chunking, and as many as the open announced.
#include <cstring>
#include <string>
#include <vector>

#include "kit/crc16.h"
#include "kit/sim/download_mode.h"
#include "kit/sim/profiles.h"
#include "support.h"

namespace {

using kit::sim::DownloadCounts;
namespace dl = kit::sim::dl;

struct Unframed {
    bool ok = false;
    std::vector<uint8_t> body;  // command and fields, without the check
};

Unframed Unframe(const std::vector<uint8_t> &t) {
    Unframed u;
    if (t.size() < 2 || t.front() != kit::hdlc::kFlag || t.back() != kit::hdlc::kFlag) return u;
    std::vector<uint8_t> inner(t.size());
    size_t n = 0;
    if (!kit::hdlc::Unescape(t.data() + 1, t.size() - 2, inner.data(), inner.size(), &n)) return u;
    if (!kit::hdlc::CheckFcs(inner.data(), n)) return u;
    u.ok = true;
    u.body.assign(inner.begin(), inner.begin() + long(n - 2));
    return u;
}

bool HeaderCheckGood(const std::vector<uint8_t> &t) {
    return t.size() >= 13 && kit::hdlc::Fcs(t.data(), 11) == uint16_t(t[11] | t[12] << 8);
}

enum class St { Ready, Opened, Data, Resync };

bool Starts(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }

int Sum(const DownloadCounts &c) { return c.hellos + c.opens + c.writes + c.dones + c.finals; }

}  // namespace

FUZZ_INITIALIZE_WITH_DEVICE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    auto transfers = fuzz::Chunks(r, 2048, 64);

    auto p = std::make_shared<kit::sim::DownloadModePersonality>();
    kit::sim::SimDevice dev("off the bus",
                            kit::sim::ModuleDescriptors(kit::ids::DeviceType::T9x15, kit::ids::Mode::Download), nullptr);
    St st = St::Ready;
    uint8_t image = 0;
    uint32_t announced = 0;
    std::vector<uint8_t> sent;  // data bytes sent for the image being written
    size_t seen = 0;            // events looked at

    for (const auto &t : transfers) {
        const DownloadCounts before = p->Counts();
        const St was = st;
        p->OnBulkOut(dev, 0x01, t);
        const DownloadCounts after = p->Counts();
        const std::vector<std::string> events = p->Events();
        std::vector<std::string> fresh(events.begin() + long(seen), events.end());
        seen = events.size();

        // Follow the module's state through what it reported, checking the images as they complete.
        bool error = false;
        for (const auto &e : fresh) {
            unsigned a = 0, b = 0;
            if (Starts(e, "hello") || Starts(e, "done")) {
                st = St::Ready;
            } else if (std::sscanf(e.c_str(), "open %u size %u", &a, &b) == 2) {
                st = St::Opened;
                image = uint8_t(a);
                announced = b;
            } else if (std::sscanf(e.c_str(), "write %u header %u", &a, &b) == 2) {
                FUZZ_CHECK(a == image && b == announced);
                st = St::Data;
                sent.assign(t.begin() + 13, t.end());
            } else if (Starts(e, "write") && e.find("complete") != std::string::npos) {
                if (was == St::Data) sent.insert(sent.end(), t.begin(), t.end());
                auto images = p->Images();
                FUZZ_CHECK(images.count(image) == 1);
                FUZZ_CHECK(images[image] == sent);
                FUZZ_CHECK(sent.size() == announced);
                st = St::Ready;
            } else if (Starts(e, "error")) {
                error = true;
                st = St::Resync;
            }
        }
        if (was == St::Data && st == St::Data && !error) sent.insert(sent.end(), t.begin(), t.end());

        const int work = Sum(after) - Sum(before);
        const int malformed = after.malformed - before.malformed;
        const int errors = after.errors - before.errors;
        if (t.empty()) {
            FUZZ_CHECK(fresh.empty() && work == 0 && malformed == 0 && errors == 0);
            continue;
        }
        if (was == St::Data) {
            FUZZ_CHECK(malformed == 0);
            continue;
        }
        if (was == St::Opened && t[0] == dl::kUnframedWrite) {
            FUZZ_CHECK((malformed == 0) == HeaderCheckGood(t));
            continue;
        }
        if (t[0] != kit::hdlc::kFlag) {
            FUZZ_CHECK(work == 0);
            FUZZ_CHECK(malformed == (was == St::Resync ? 0 : 1));
            continue;
        }
        const Unframed u = Unframe(t);
        if (!u.ok) {
            FUZZ_CHECK(malformed == 1 && work == 0);
            FUZZ_CHECK(errors == (was == St::Resync ? 0 : 1));
            continue;
        }
        FUZZ_CHECK(malformed == 0);
        const uint8_t cmd = u.body[0];
        if (was == St::Resync && cmd != dl::kHello) {
            FUZZ_CHECK(fresh.empty() && work == 0 && errors == 0);
            continue;
        }
        switch (cmd) {
        case dl::kHello:
            FUZZ_CHECK(after.hellos == before.hellos + 1 && work == 1);
            break;
        case dl::kOpenUnframed:
            if (u.body.size() >= 13)
                FUZZ_CHECK(after.opens == before.opens + 1 && work == 1);
            else
                FUZZ_CHECK(work == 0 && errors == 1);
            break;
        case dl::kDone:
            FUZZ_CHECK(after.dones == before.dones + 1 && work == 1);
            break;
        case dl::kDoneFinal:
            FUZZ_CHECK(after.finals == before.finals + 1 && work == 1 && p->Finished());
            break;
        default:
            FUZZ_CHECK(work == 0 && errors == 1);
            break;
        }
    }
    fuzz::CheckPlatformHealthy();
    return 0;
}

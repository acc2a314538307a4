// The simulated module's serial protocol engine: its parsers of the requests
// the updater sends on the diagnostic port, in every mode (DM, DMSS download,
// streaming download, fast download, Sahara, HIP).
//
// Input: one byte choosing the start mode, then OUT transfers (u16 length +
// bytes each). Properties:
// - every answer is one write of at most 2048 bytes;
// - in the framed modes every answer is a whole frame whose check an
//   independent unframer (the drivers' table-driven check) accepts; DM
//   answers end in one flag and their check is good; HIP answers are
//   7E-framed; Sahara answers are whole packets whose length word is their size;
// - the module takes the byte stream, not the transfers: the same bytes fed
//   in one piece give the same requests, answers and mode, up to the first
//   re-enumeration or removal (as long as no flagless run was dropped);
// - kept images never exceed what was sent.
#include <string>
#include <vector>

#include "kit/crc16.h"
#include "kit/sim/serial_protocols.h"
#include "support.h"

namespace {

using kit::sim::SerialModule;
using kit::sim::serial::Mode;
using Bytes = std::vector<uint8_t>;

bool GoodChecked(const Bytes &inner) {
    Bytes u(inner.size());
    size_t n = 0;
    if (!kit::hdlc::Unescape(inner.data(), inner.size(), u.data(), u.size(), &n)) return false;
    return kit::hdlc::CheckFcs(u.data(), n);
}

// The answer has the form of `mode`'s answers.
bool Valid(Mode mode, const Bytes &a) {
    if (a.empty() || a.size() > 2048) return false;
    switch (mode) {
    case Mode::Application:
        return a.back() == 0x7E && GoodChecked(Bytes(a.begin(), a.end() - 1));
    case Mode::BootHold:
    case Mode::Streaming:
    case Mode::FastDownload:
        return a.size() >= 5 && a.front() == 0x7E && a.back() == 0x7E && GoodChecked(Bytes(a.begin() + 1, a.end() - 1));
    case Mode::Sahara:
        return a.size() >= 8 && uint32_t(a[4] | a[5] << 8 | a[6] << 16 | uint32_t(a[7]) << 24) == a.size();
    case Mode::Hip:
        return a.front() == 0x7E && a.back() == 0x7E;
    }
    return false;
}

struct Run {
    std::vector<Bytes> answers;
    std::vector<std::pair<uint32_t, Bytes>> requests;
    Mode mode;
    int overflows;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    const uint8_t pick = r.Byte();
    kit::sim::SerialModuleOptions o;
    o.start = Mode(pick % 6);
    o.type = kit::ids::DeviceType((pick >> 3) % 6);
    o.saharaImageSize = 0x3000;
    auto transfers = fuzz::Chunks(r, 2048, 64);

    // Transfer by transfer, stopping after the first re-enumeration or removal.
    auto a = std::make_shared<SerialModule>(o);
    if (o.start == Mode::Sahara) a->Start();
    Bytes all;
    size_t sent = 0;
    for (const auto &t : transfers) {
        // A chunk may switch the mode in place (go, switch to streaming, Sahara done).
        const Mode before = a->CurrentMode();
        const auto answers = a->Feed(t);
        for (const Bytes &ans : answers) FUZZ_CHECK(Valid(before, ans) || Valid(a->CurrentMode(), ans));
        all.insert(all.end(), t.begin(), t.end());
        sent += t.size();
        const auto c = a->Counts();
        if (c.reenumerations || c.pulls) break;
    }
    size_t kept = 0;
    for (const auto &img : a->Images()) kept += img.header.size() + img.data.size();
    FUZZ_CHECK(kept <= sent + 0x3000);

    // The same bytes in one piece.
    auto b = std::make_shared<SerialModule>(o);
    if (o.start == Mode::Sahara) b->Start();
    b->Feed(all);
    if (a->Counts().overflows == 0 && b->Counts().overflows == 0) {
        FUZZ_CHECK(a->Answers() == b->Answers());
        FUZZ_CHECK(a->CurrentMode() == b->CurrentMode());
        const auto ra = a->Requests(), rb = b->Requests();
        FUZZ_CHECK(ra.size() == rb.size());
        for (size_t i = 0; i < ra.size() && i < rb.size(); ++i)
            FUZZ_CHECK(ra[i].code == rb[i].code && ra[i].bytes == rb[i].bytes && ra[i].mode == rb[i].mode);
    }
    return 0;
}

// The module's reader of the modem API library stand-ins' calls: the inputs
// of one call, decoded by the function's argument shapes, and the service
// messages (SDUs) they travel in.
//
// Input: u16 function pick (among the functions with a prototype), then the
// bytes. Properties:
// - inputs the module accepts re-encode, by the layout the libraries write
//   (an independent encoder here), to exactly the bytes given;
// - an SDU the reader accepts encodes back to the same bytes, and the
//   stream splitter names its whole length;
// - a GSM/WCDMA TPDU or a CDMA message the module's text codec reads encodes
//   again (as a DELIVER in UCS2, its text cut to the 70 characters one
//   message holds / the module's CDMA layout) to a message that reads back the same.
#include <string>
#include <vector>

#include "kit/sim/ulvo_manifest.h"
#include "kit/sim/ulvo_module.h"
#include "kit/sim/ulvo_sms.h"
#include "kit/sim/ulvo_wire.h"
#include "support.h"

namespace {

using namespace kit::sim::ulvo;

void U32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

std::vector<uint8_t> Reencode(const std::vector<Arg> &shape, const CallIn &c) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < shape.size(); ++i) {
        const CallIn::In &a = c.args[i];
        if (shape[i].kind == Kind::Value) {
            U32(b, uint32_t(a.value));
            if (shape[i].width == 8) U32(b, uint32_t(a.value >> 32));
            continue;
        }
        b.push_back(a.present ? 1 : 0);
        if (!a.present) continue;
        switch (shape[i].kind) {
        case Kind::Text:
        case Kind::InBytes:
            U32(b, uint32_t(a.bytes.size()));
            b.insert(b.end(), a.bytes.begin(), a.bytes.end());
            break;
        case Kind::WideText:
        case Kind::WidePath:
            U32(b, uint32_t(a.wide.size()));
            for (char16_t ch : a.wide) {
                b.push_back(uint8_t(ch));
                b.push_back(uint8_t(ch >> 8));
            }
            if (shape[i].kind == Kind::WidePath) {
                b.push_back(a.fileFound ? 1 : 0);
                U32(b, uint32_t(a.bytes.size()));
                b.insert(b.end(), a.bytes.begin(), a.bytes.end());
            }
            break;
        case Kind::InOut:
        case Kind::InPtr: U32(b, uint32_t(a.value)); break;
        case Kind::OutBytes:
        case Kind::OutWide: U32(b, a.capacity); break;
        default: break;
        }
    }
    return b;
}

std::vector<const Function *> Callable() {
    std::vector<const Function *> v;
    for (const Function &f : Manifest())
        if (f.args) v.push_back(&f);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::vector<const Function *> fns = Callable();
    if (size < 2) return 0;
    const Function &f = *fns[size_t(data[0] | data[1] << 8) % fns.size()];
    std::vector<uint8_t> in(data + 2, data + size);

    CallIn call;
    if (UlvoModule::DecodeInputs(f, in, &call)) {
        FUZZ_CHECK(call.args.size() == ArgsOf(f).size());
        FUZZ_CHECK(Reencode(ArgsOf(f), call) == in);
    }

    for (bool submit : {false, true}) {
        sms::Decoded d;
        if (!sms::DecodeTpdu(in, submit, &d)) continue;
        FUZZ_CHECK(d.text.size() <= 255);
        if (d.address.find_first_not_of("+0123456789") != std::string::npos || d.address.rfind('+') > 0 ||
            d.address.size() > 20)
            continue;  // nibbles that are no digits do not come back
        sms::Decoded again;
        FUZZ_CHECK(sms::DecodeTpdu(sms::EncodeDeliver(d.address, d.text, d.time, 2), false, &again));
        FUZZ_CHECK(again.address == d.address && again.text == d.text.substr(0, 70) && again.time == d.time);
    }
    sms::CdmaMessage m;
    if (sms::DecodeCdma(in, &m)) {
        std::vector<uint8_t> enc;
        uint8_t possible = 0;
        const uint32_t st = sms::EncodeCdma(m, 2, &enc, &possible);
        FUZZ_CHECK(st == 0 || (st == sms::kTooLong && enc.empty()));
        if (st == 0) {
            sms::CdmaMessage back;
            FUZZ_CHECK(sms::DecodeCdma(enc, &back));
            FUZZ_CHECK(back.address == m.address && back.text == m.text && back.priority == m.priority &&
                       back.alert == m.alert && back.hasTime == m.hasTime && back.time == m.time);
        }
    }

    Sdu sdu;
    if (DecodeSdu(in.data(), in.size(), &sdu)) {
        FUZZ_CHECK(EncodeSdu(sdu) == in);
        FUZZ_CHECK(SduLength(in.data(), in.size()) == in.size());
    }
    return 0;
}

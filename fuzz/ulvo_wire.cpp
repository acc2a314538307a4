// The module's reader of the modem API library stand-ins' calls: the inputs
// of one call, decoded by the function's argument shapes, and the service
// messages (SDUs) they travel in.
//
// Input: u16 function pick (among the functions with a prototype), then the
// bytes. Properties:
// - inputs the module accepts re-encode, by the layout the libraries write
//   (an independent encoder here), to exactly the bytes given;
// - an SDU the reader accepts encodes back to the same bytes, and the
//   stream splitter names its whole length.
#include <string>
#include <vector>

#include "kit/sim/ulvo_manifest.h"
#include "kit/sim/ulvo_module.h"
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

    Sdu sdu;
    if (DecodeSdu(in.data(), in.size(), &sdu)) {
        FUZZ_CHECK(EncodeSdu(sdu) == in);
        FUZZ_CHECK(SduLength(in.data(), in.size()) == in.size());
    }
    return 0;
}

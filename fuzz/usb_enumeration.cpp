// USB descriptors as the host stack reads them while it enumerates a device.
//
// A device model answers GET_DESCRIPTOR with fuzzed bytes: the device
// descriptor (its ids forced to the probe driver's, so the driver is found)
// and the configuration with all it holds (wTotalLength included), each cut
// to what the request asks. An independent reader, written here from the
// record layout of ce/usb.h, says whether enumeration can succeed and what
// the records must hold. Properties: the probe driver is offered the device
// exactly when the reader accepts the descriptors; the records it gets hold
// the device and configuration descriptors as sent, one interface record per
// interface descriptor with its endpoint records, and each lpbExtended holds
// exactly the other descriptors that follow, ending in one 0 byte (a walk by
// bLength stops on it).
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce/loader.h"
#include "ce/usb_bus.h"
#include "support.h"
#include "usb_probe.h"
#include "windows.h"

namespace {

constexpr uint16_t kVid = 0xF0F0, kPid = 0x0F0F;

class Model : public ce::usb::DeviceModel {
public:
    Model(std::vector<uint8_t> dev, std::vector<uint8_t> cfg) : dev_(std::move(dev)), cfg_(std::move(cfg)) {}
    std::string Name() const override { return "fuzzed descriptors"; }
    void OnAttach(ce::usb::BusPort *port) override { port_ = port; }
    void OnDetach() override { port_ = nullptr; }
    void Submit(ce::usb::Urb *u) override {
        u->actual = 0;
        u->error = USB_NO_ERROR;
        const uint8_t *s = u->setup;
        if (u->type != ce::usb::TransferType::Control) {
            u->error = USB_STALL_ERROR;
        } else if (s[0] == 0x80 && s[1] == USB_REQUEST_GET_DESCRIPTOR && (s[3] == 1 || s[3] == 2)) {
            const std::vector<uint8_t> &src = s[3] == 1 ? dev_ : cfg_;
            size_t n = std::min<size_t>({src.size(), size_t(s[6] | s[7] << 8), u->length});
            if (n) std::memcpy(u->buffer, src.data(), n);
            u->actual = uint32_t(n);
        } else if (s[0] == 0x00 && s[1] == USB_REQUEST_SET_CONFIGURATION) {
        } else {
            u->error = USB_STALL_ERROR;
        }
        port_->Complete(u);
    }
    bool Cancel(ce::usb::Urb *) override { return false; }
    void ResetEndpoint(uint8_t) override {}
    bool SupportsSuspend() const override { return false; }
    ce::usb::PowerAnswer Suspend(uint8_t) override { return {false, true}; }
    ce::usb::PowerAnswer Resume(uint8_t) override { return {false, true}; }

private:
    std::vector<uint8_t> dev_, cfg_;
    ce::usb::BusPort *port_ = nullptr;
};

// ---- the independent reader ---------------------------------------------------

struct RefEndpoint {
    std::vector<uint8_t> desc, ext;
};
struct RefInterface {
    std::vector<uint8_t> desc, ext;
    std::vector<RefEndpoint> eps;
};
struct RefConfig {
    std::vector<uint8_t> head, ext;
    std::vector<RefInterface> ifs;
};

// What the stack must build from the configuration bytes it received.
RefConfig Read(const std::vector<uint8_t> &c) {
    RefConfig r;
    r.head.assign(c.begin(), c.begin() + 9);
    // Descriptors follow the configuration descriptor's own bLength; a length
    // below 2 or past the end stops the walk.
    std::vector<std::pair<size_t, size_t>> list;
    for (size_t at = c[0]; at + 2 <= c.size() && c[at] >= 2 && at + c[at] <= c.size(); at += c[at])
        list.push_back({at, c[at]});
    std::vector<uint8_t> *ext = &r.ext;
    for (auto [at, len] : list) {
        const uint8_t type = c[at + 1];
        auto first = c.begin() + long(at);
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && len >= 9) {
            r.ifs.push_back({{first, first + 9}, {}, {}});
            ext = &r.ifs.back().ext;
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= 7 && !r.ifs.empty()) {
            r.ifs.back().eps.push_back({{first, first + 7}, {}});
            ext = &r.ifs.back().eps.back().ext;
        } else {
            ext->insert(ext->end(), first, first + long(len));
        }
    }
    return r;
}

// lpbExtended holds `want`, then one 0 byte, and a walk by bLength ends on it.
void CheckExtended(const UCHAR *got, const std::vector<uint8_t> &want) {
    if (want.empty()) {
        FUZZ_CHECK(got == nullptr);
        return;
    }
    FUZZ_CHECK(got != nullptr);
    FUZZ_CHECK(std::memcmp(got, want.data(), want.size()) == 0);
    FUZZ_CHECK(got[want.size()] == 0);
    size_t at = 0;
    while (got[at] != 0) at += got[at];
    FUZZ_CHECK(at == want.size());
}

template <class T>
std::vector<uint8_t> BytesOf(const T &d) {
    const auto *p = reinterpret_cast<const uint8_t *>(&d);
    return std::vector<uint8_t>(p, p + sizeof d);
}

std::vector<uint8_t> LeDevice(const USB_DEVICE_DESCRIPTOR &d) {
    // Written field by field, little-endian, as on the wire.
    return {d.bLength, d.bDescriptorType, uint8_t(d.bcdUSB), uint8_t(d.bcdUSB >> 8), d.bDeviceClass,
            d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0, uint8_t(d.idVendor), uint8_t(d.idVendor >> 8),
            uint8_t(d.idProduct), uint8_t(d.idProduct >> 8), uint8_t(d.bcdDevice), uint8_t(d.bcdDevice >> 8),
            d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations};
}

std::vector<uint8_t> LeConfig(const USB_CONFIGURATION_DESCRIPTOR &d) {
    return {d.bLength, d.bDescriptorType, uint8_t(d.wTotalLength), uint8_t(d.wTotalLength >> 8), d.bNumInterfaces,
            d.bConfigurationValue, d.iConfiguration, d.bmAttributes, d.MaxPower};
}

std::vector<uint8_t> LeEndpoint(const USB_ENDPOINT_DESCRIPTOR &d) {
    return {d.bLength, d.bDescriptorType, d.bEndpointAddress, d.bmAttributes, uint8_t(d.wMaxPacketSize),
            uint8_t(d.wMaxPacketSize >> 8), d.bInterval};
}

struct Expectation {
    std::vector<uint8_t> dev;
    RefConfig cfg;
};
std::mutex g_mu;
const Expectation *g_expect = nullptr;
int g_offers = 0;

void Observe(LPCUSB_DEVICE d, LPCUSB_INTERFACE iface) {
    std::lock_guard lk(g_mu);
    ++g_offers;
    FUZZ_CHECK(g_expect != nullptr);
    FUZZ_CHECK(iface == nullptr);  // offered as a whole device
    FUZZ_CHECK(d != nullptr && d->lpActiveConfig != nullptr);
    FUZZ_CHECK(LeDevice(d->Descriptor) == std::vector<uint8_t>(g_expect->dev.begin(), g_expect->dev.begin() + 18));
    const USB_CONFIGURATION &c = *d->lpActiveConfig;
    const RefConfig &ref = g_expect->cfg;
    FUZZ_CHECK(LeConfig(c.Descriptor) == ref.head);
    CheckExtended(c.lpbExtended, ref.ext);
    FUZZ_CHECK(c.dwNumInterfaces == ref.ifs.size());
    for (size_t i = 0; i < ref.ifs.size(); ++i) {
        const USB_INTERFACE &in = c.lpInterfaces[i];
        std::vector<uint8_t> want = ref.ifs[i].desc;
        want[4] = uint8_t(ref.ifs[i].eps.size());  // the endpoints actually described
        FUZZ_CHECK(BytesOf(in.Descriptor) == want);
        CheckExtended(in.lpbExtended, ref.ifs[i].ext);
        FUZZ_CHECK((in.lpEndpoints == nullptr) == ref.ifs[i].eps.empty());
        for (size_t e = 0; e < ref.ifs[i].eps.size(); ++e) {
            FUZZ_CHECK(LeEndpoint(in.lpEndpoints[e].Descriptor) == ref.ifs[i].eps[e].desc);
            CheckExtended(in.lpEndpoints[e].lpbExtended, ref.ifs[i].eps[e].ext);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::BootOnce();
    ce::system::RegisterLibrary(u"FuzzUsbProbe.dll", KIT_USB_PROBE_PATH);
    // Our own reference keeps the probe loaded while the stack loads and frees it.
    HMODULE probe = LoadLibraryW(u"FuzzUsbProbe.dll");
    FUZZ_CHECK(probe != nullptr);
    auto set = reinterpret_cast<FUZZ_SET_OBSERVER>(GetProcAddressW(probe, FUZZ_SET_OBSERVER_PROC));
    FUZZ_CHECK(set != nullptr);
    set(Observe);
    FUZZ_CHECK(ce::usb::RegisterClientDriver(ce::usb::DeviceGroup(kVid, kPid), u"FuzzUsbProbe", u"FuzzUsbProbe.dll"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader r(data, size);
    // First byte: length of the device descriptor as sent (18 unless the fuzzer says otherwise).
    const uint8_t devLen = r.Byte();
    Expectation ex;
    ex.dev = r.Bytes(devLen < 0xF0 ? 18 : devLen - 0xF0 + 12);
    if (ex.dev.size() >= 12) {
        ex.dev[8] = uint8_t(kVid), ex.dev[9] = uint8_t(kVid >> 8);
        ex.dev[10] = uint8_t(kPid), ex.dev[11] = uint8_t(kPid >> 8);
    }
    std::vector<uint8_t> cfg = r.Rest();

    // Enumeration succeeds when the device descriptor is whole and of its type,
    // and the configuration's first 9 bytes name a total of 9 or more and the
    // bytes received (up to that total) are of the configuration type.
    bool attach = ex.dev.size() >= 18 && ex.dev[1] == USB_DEVICE_DESCRIPTOR_TYPE && cfg.size() >= 9;
    if (attach) {
        size_t total = size_t(cfg[2] | cfg[3] << 8);
        std::vector<uint8_t> got(cfg.begin(), cfg.begin() + long(std::min(total, cfg.size())));
        attach = total >= 9 && got[1] == USB_CONFIGURATION_DESCRIPTOR_TYPE;
        if (attach) ex.cfg = Read(got);
    }

    {
        std::lock_guard lk(g_mu);
        g_expect = attach ? &ex : nullptr;
        g_offers = 0;
    }
    auto model = std::make_shared<Model>(ex.dev, cfg);
    FUZZ_CHECK(ce::usb::Plug(model));
    FUZZ_CHECK(ce::usb::WaitAttached(model, 60000));
    FUZZ_CHECK(ce::usb::Unplug(model));
    FUZZ_CHECK(ce::usb::WaitDetached(model, 60000));
    {
        std::lock_guard lk(g_mu);
        FUZZ_CHECK(g_offers == (attach ? 1 : 0));
        g_expect = nullptr;
    }
    fuzz::CheckPlatformHealthy();
    return 0;
}

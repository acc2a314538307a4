// The download-mode personality on its own: requests in, what it keeps.
// (Its answers are checked end to end by the download driver's tests.)
#include <gtest/gtest.h>

#include "kit/sim/download_mode.h"
#include "kit/sim/profiles.h"

namespace kit::sim {
namespace {

std::vector<uint8_t> Open(uint8_t type, uint32_t size) {
    return dl::Frame(dl::kOpenUnframed, {type, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16),
                                         uint8_t(size >> 24), 1, 0, 0, 0, 4, 0, 0});
}
std::vector<uint8_t> Header(uint32_t size) {
    std::vector<uint8_t> h = {dl::kUnframedWrite, 0, 0, 0, 0, 0, 0,
                              uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    uint16_t fcs = dl::Fcs16(h.data(), h.size());
    h.push_back(uint8_t(fcs));
    h.push_back(uint8_t(fcs >> 8));
    return h;
}

TEST(DownloadModePersonality, KeepsImagesInAnyChunkingAndResyncsAfterAnError) {
    DownloadModePersonality p;
    SimDevice dev("off the bus", ModuleDescriptors(kit::ids::DeviceType::T9x15, kit::ids::Mode::Download), nullptr);
    std::vector<uint8_t> magic(32, 0);
    std::vector<uint8_t> hello(magic);
    hello.insert(hello.end(), {5, 5, 0x30});
    p.OnBulkOut(dev, 0x01, dl::Frame(dl::kHello, hello));
    p.OnBulkOut(dev, 0x01, Open(dl::kImageAmss, 10));
    auto h = Header(10);
    h.insert(h.end(), {1, 2, 3});  // data in the header's transfer
    p.OnBulkOut(dev, 0x01, h);
    p.OnBulkOut(dev, 0x01, {});  // a zero-length packet changes nothing
    p.OnBulkOut(dev, 0x01, {4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(p.Images()[dl::kImageAmss], (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    // A broken request: error, then everything but a Hello is dropped.
    p.OnBulkOut(dev, 0x01, dl::FrameWithBadCheck(dl::kDone, {}));
    p.OnBulkOut(dev, 0x01, Open(dl::kImageUqcn, 3));
    p.OnBulkOut(dev, 0x01, dl::Frame(dl::kDone, {}));
    DownloadCounts c = p.Counts();
    EXPECT_EQ(c.errors, 1);
    EXPECT_EQ(c.malformed, 1);
    EXPECT_EQ(c.opens, 1);
    EXPECT_EQ(c.dones, 0);
    p.OnBulkOut(dev, 0x01, dl::Frame(dl::kHello, hello));
    p.OnBulkOut(dev, 0x01, dl::Frame(dl::kDone, {}));
    p.OnBulkOut(dev, 0x01, dl::Frame(dl::kDoneFinal, {}));
    EXPECT_EQ(p.Counts().hellos, 2);
    EXPECT_TRUE(p.Finished());
    EXPECT_EQ(p.HelloVersion(), 5);
}

TEST(DownloadModePersonality, FramesEscapeFlagAndEscapeBytes) {
    EXPECT_EQ(dl::Frame(0x02, {0x01}), (std::vector<uint8_t>{0x7E, 0x02, 0x01, 0x7D, 0x5E, 0x2D, 0x7E}));
    EXPECT_EQ(dl::Frame(0x7D, {}).at(1), 0x7D);
    EXPECT_EQ(dl::Frame(0x7D, {}).at(2), 0x5D);
}

}  // namespace
}  // namespace kit::sim

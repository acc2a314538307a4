// End to end: Bootpipe loaded by the USB host stack flashes the simulated
// module in download mode.
#include "bootpipe_fixture.h"

namespace bootpipe_test {
namespace {

// The exact Hello frame the T9x15 runs expect. It differs from kHello6 only in the two version
// bytes (05 05 against 06 06) and in the two check bytes before the closing 7E, so a wrong version
// choice fails the comparison.
const V kHello5 = Bytes({0x7E, 0x01, 0x56, 0x4F, 0x56, 0x45, 0x20, 0x68, 0x69, 0x67, 0x68, 0x20, 0x73, 0x70,
                         0x65, 0x65, 0x64, 0x20, 0x70, 0x72, 0x6F, 0x74, 0x6F, 0x63, 0x6F, 0x6C, 0x20, 0x68,
                         0x73, 0x74, 0x00, 0x00, 0x00, 0x00, 0x05, 0x05, 0x30, 0x09, 0x6C, 0x7E});
const V kHello6 = Bytes({0x7E, 0x01, 0x56, 0x4F, 0x56, 0x45, 0x20, 0x68, 0x69, 0x67, 0x68, 0x20, 0x73, 0x70,
                         0x65, 0x65, 0x64, 0x20, 0x70, 0x72, 0x6F, 0x74, 0x6F, 0x63, 0x6F, 0x6C, 0x20, 0x68,
                         0x73, 0x74, 0x00, 0x00, 0x00, 0x00, 0x06, 0x06, 0x30, 0x05, 0xA9, 0x7E});
const V kDone = Bytes({0x7E, 0x29, 0xBB, 0x4C, 0x7E});
const V kFinal = Bytes({0x7E, 0x2D, 0x9F, 0x0A, 0x7E});

// Splits the OUT transfers into requests: each write header swallows the
// image data (and a closing zero-length packet) that follow it.
std::vector<V> Requests(const std::vector<V> &outs) {
    // Works on a flat list of transfers, since nothing but the size field in a write header tells
    // where image data ends and the next request begins.
    std::vector<V> req;
    for (size_t i = 0; i < outs.size(); ++i) {
        req.push_back(outs[i]);
        // Write headers go out without 7E flags, so they are known by their first byte and their
        // fixed length of 13. The empty check comes first because zero-length packets have no byte
        // 0 to read.
        if (!outs[i].empty() && outs[i][0] == 0x27 && outs[i].size() == 13) {
            // Bytes 7 to 10 hold the image size, low byte first: 7D 0E 00 00 gives 0x0E7D = 3709.
            // The top byte is widened before the shift so that it cannot run into the sign bit of
            // an int.
            uint32_t size = outs[i][7] | outs[i][8] << 8 | outs[i][9] << 16 | uint32_t(outs[i][10]) << 24;
            // Chunks are skipped until their lengths add up to the size or the transfers run out,
            // so a download cut short still ends the loop.
            uint32_t got = 0;
            while (got < size && i + 1 < outs.size()) got += uint32_t(outs[++i].size());
            // Only one empty packet is dropped, and only after a non-empty image. For size 0 the
            // empty transfers stay in the result as requests of their own.
            if (size && i + 1 < outs.size() && outs[i + 1].empty()) ++i;
        }
    }
    return req;
}

// In the framed opens a 7D goes out as 7D 5D and a 7E as 7D 5E, in the check bytes too: the amss
// open ends in 9A 7D 5D for the check 9A 7D. The unframed write headers carry the same values raw.
TEST_F(BootpipeTest, FlashesTheModuleWithByteIdenticalImagesAndGoldenRequests) {
    // Sizes chosen so that sizes and checks need escaping: 3709 = 7D 0E, 126 = 7E, 2942 = 7E 0B.
    Store s = MakeImageSet("\\Storage\\Fw\\ATT", "2", 3709, 126, 2942);
    SelectCarrier(u"\\Storage\\Fw\\ATT", 2);
    auto p = std::make_shared<DownloadModePersonality>();
    auto dev = Plug(DeviceType::T9x15, p);
    ASSERT_TRUE(WaitGone(dev));

    EXPECT_TRUE(p->Finished());
    auto images = p->Images();
    EXPECT_EQ(images[dl::kImageAmss], s.amss);
    EXPECT_EQ(images[dl::kImageApps], s.apps);
    EXPECT_EQ(images[dl::kImageUqcn], s.uqcn);

    // One open and one write header for each image, in the order amss, apps, uqcn, between the
    // Hello and the closing done pair.
    std::vector<V> expect = {
        kHello5,
        Bytes({0x7E, 0x25, 0x05, 0x7D, 0x5D, 0x0E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x9A, 0x7D,
               0x5D, 0x7E}),
        Bytes({0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7D, 0x0E, 0x00, 0x00, 0x69, 0x8C}),
        Bytes({0x7E, 0x25, 0x06, 0x7D, 0x5E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x3C, 0x85,
               0x7E}),
        Bytes({0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x00, 0xBF, 0xB9}),
        Bytes({0x7E, 0x25, 0x0D, 0x7D, 0x5E, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x7D, 0x5E,
               0x15, 0x7E}),
        Bytes({0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7E, 0x0B, 0x00, 0x00, 0x19, 0x90}),
        kDone,
        kFinal,
    };
    // Requests drops the image bytes, which were already compared above, so this checks the
    // control traffic and its order alone.
    EXPECT_EQ(Requests(Outs(*dev)), expect);

    EXPECT_EQ(Logged(u"BOOTPIPE USBDeviceAttach: Done."), 1u);
    // A single Hello response shows that the download ran through without a restart.
    EXPECT_EQ(Logged(u"BOOTPIPE ProcessPacket: Hello response received."), 1u);
    EXPECT_EQ(Logged(u"BOOTPIPE SendData: Finish downloading \\storage\\fw\\att\\2\\amss.mbn"), 1u);
    EXPECT_EQ(Logged(u"BOOTPIPE DisplayMemoryStatus: Mem status: TotalPhys:"), 2u);
    EXPECT_EQ(Logged(u"BOOTPIPE USBDeviceNotifications: Device Removed @ tc"), 1u);
    EXPECT_FALSE(EventExists(u"BOOTPIPE_EVENT"));
    EXPECT_FALSE(EventExists(u"ZEQ_modem_needs_shutdown"));
}

TEST_F(BootpipeTest, OlderProductSkipsAppsAndHonoursNotNeeded) {
    struct Case {
        std::vector<uint8_t> notNeeded;
        std::vector<uint8_t> written;
        const char16_t *skipLog;
    } cases[] = {
        {{}, {dl::kImageAmss, dl::kImageUqcn}, nullptr},
        {{dl::kImageAmss}, {dl::kImageUqcn}, u"No need to download amss file."},
        {{dl::kImageUqcn}, {dl::kImageAmss}, u"no need to download UQCN file."},
    };
    // No apps file at all: the older product never looks for it.
    Store s = MakeImageSet("\\Storage\\Fw\\ATT", "2", 2000, 0, 900);
    SelectCarrier(u"\\Storage\\Fw\\ATT", 2);
    for (const Case &c : cases) {
        // Empties the log so that the counts below cover this case only.
        capture_->Clear();
        DownloadOptions o;
        o.notNeeded = c.notNeeded;
        auto p = std::make_shared<DownloadModePersonality>(o);
        auto dev = Plug(DeviceType::T9x00, p);
        ASSERT_TRUE(WaitGone(dev));
        EXPECT_TRUE(p->Finished());
        auto images = p->Images();
        std::vector<uint8_t> written;
        // Collects which types arrived, in the container's iteration order. The order of sending
        // is checked only by the golden list below.
        for (auto &[type, bytes] : images) written.push_back(type);
        EXPECT_EQ(written, c.written);
        // The lookup is guarded because operator[] on a map would add an empty image for a skipped
        // type, and the comparison would then fail.
        if (images.count(dl::kImageAmss)) {
            EXPECT_EQ(images[dl::kImageAmss], s.amss);
        }
        if (images.count(dl::kImageUqcn)) {
            EXPECT_EQ(images[dl::kImageUqcn], s.uqcn);
        }
        auto req = Requests(Outs(*dev));
        // Stops here if nothing was sent, since front() on an empty vector is undefined.
        ASSERT_FALSE(req.empty());
        EXPECT_EQ(req.front(), kHello6);
        // The full sequence is compared only when nothing is skipped. Sizes are low byte first:
        // 2000 = 0x07D0 gives D0 07, and 900 = 0x0384 gives 84 03. No open for type 06 appears.
        if (c.notNeeded.empty()) {
            std::vector<V> expect = {
                kHello6,
                Bytes({0x7E, 0x25, 0x05, 0xD0, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x6B, 0xFF,
                       0x7E}),
                Bytes({0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x07, 0x00, 0x00, 0xC5, 0x39}),
                Bytes({0x7E, 0x25, 0x0D, 0x84, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x0E, 0xA7,
                       0x7E}),
                Bytes({0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x84, 0x03, 0x00, 0x00, 0x5E, 0xFD}),
                kDone,
                kFinal,
            };
            EXPECT_EQ(req, expect);
        }
        if (c.skipLog) {
            EXPECT_EQ(Logged(c.skipLog), 1u);
        }
    }
}

TEST_F(BootpipeTest, NewerProductWritesAnImageEvenWhenTheModuleSaysNotNeeded) {
    Store s = MakeImageSet("\\Storage\\Fw\\ATT", "2", 700, 300, 200);
    SelectCarrier(u"\\Storage\\Fw\\ATT", 2);
    DownloadOptions o;
    o.notNeeded = {dl::kImageAmss};
    auto p = std::make_shared<DownloadModePersonality>(o);
    auto dev = Plug(DeviceType::T9x15, p);
    ASSERT_TRUE(WaitGone(dev));
    EXPECT_EQ(p->Images()[dl::kImageAmss], s.amss);
    // Amss, apps and uqcn each get one write, although the module reported amss as not needed.
    EXPECT_EQ(p->Counts().writes, 3);
}

TEST_F(BootpipeTest, ModuleWideFlagsStartAfreshAtEachAttach) {
    // Both modules must meet the same loaded driver; an unload in between would clear the state
    // this test is about.
    KeepDriverLoaded();
    // An older module with the "\Windows" layout ...
    MakeImageSet("\\Windows", "3", 400, 0, 300, "_");
    SelectCarrier(u"\\Windows", 3);
    auto p1 = std::make_shared<DownloadModePersonality>();
    auto d1 = Plug(DeviceType::T9x00, p1);
    ASSERT_TRUE(WaitGone(d1));
    ASSERT_TRUE(p1->Finished());
    EXPECT_EQ(p1->HelloVersion(), 6);

    // ... then a newer one with numbered folders: Hello version 5, apps sent, "N\file" paths.
    Store s = MakeImageSet("\\Storage\\Fw\\ATT", "2", 500, 600, 700);
    // The selection must change before the second plug, so that this attach finds the numbered
    // folder.
    SelectCarrier(u"\\Storage\\Fw\\ATT", 2);
    auto p2 = std::make_shared<DownloadModePersonality>();
    auto d2 = Plug(DeviceType::T9x15, p2);
    ASSERT_TRUE(WaitGone(d2));
    ASSERT_TRUE(p2->Finished());
    EXPECT_EQ(p2->HelloVersion(), 5);
    EXPECT_EQ(p2->Images()[dl::kImageApps], s.apps);
    EXPECT_EQ(Logged(u"\\storage\\fw\\att\\2\\apps.mbn file size: 600."), 1u);
}

// No chunk is longer than 0xFFFF bytes, so 0x10000 splits into 0xFFFF and 1. An image of 1024
// fills whole packets and needs an empty one to close it, while 512 is cut to 511 and 1 instead.
TEST_F(BootpipeTest, SendsWholeChunksWithZeroLengthPacketsWhereThePacketSizeDivides) {
    struct Case {
        size_t size;
        std::vector<int> transfers;  // data transfer lengths after the header; 0 = zero-length packet
    } cases[] = {
        {512, {511, 1}},
        {1024, {1024, 0}},
        {1000, {1000}},
        {0x10000, {0xFFFF, 1}},
        {0x20000 - 2, {0xFFFF, 0xFFFF}},
        {0, {0, 0}},  // an empty image still goes out as one (empty, whole-packet) chunk
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        capture_->Clear();
        Store s = MakeImageSet("\\Storage\\Fw\\ATT", "2", c.size, 100, 100);
        // MakeImageSet leaves out a file of size 0, so the empty image has to be written
        // explicitly.
        if (c.size == 0) WriteFile("\\Storage\\Fw\\ATT\\2\\amss.mbn", {});
        SelectCarrier(u"\\Storage\\Fw\\ATT", 2);
        auto p = std::make_shared<DownloadModePersonality>();
        auto dev = Plug(DeviceType::T9x15, p);
        ASSERT_TRUE(WaitGone(dev));
        EXPECT_EQ(p->Images()[dl::kImageAmss], s.amss);
        auto outs = Outs(*dev);
        // Hello, open, header, then the amss data.
        ASSERT_GT(outs.size(), 3 + c.transfers.size());
        // Pins the header to index 2; the data lengths below are read from index 3 on.
        ASSERT_EQ(outs[2].size(), 13u);
        std::vector<int> got;
        for (size_t i = 0; i < c.transfers.size(); ++i) got.push_back(int(outs[3 + i].size()));
        EXPECT_EQ(got, c.transfers);
        // Shows that no further data transfer follows. For 1024 the data is at indexes 3 and 4, so
        // index 5 must open the next frame.
        EXPECT_EQ(outs[3 + c.transfers.size()][0], 0x7E);  // the apps open follows
        EXPECT_EQ(Logged(u"Bytes to send is 512 bytes, force it to 511."), c.size == 512 ? 1u : 0u);
    }
}

TEST_F(BootpipeTest, OutPacketSizesOfZeroAndOneByteNeitherLoopNorOverrun) {
    struct Case {
        uint16_t maxPacket;
        size_t size;
        std::vector<int> transfers;  // lengths after the write header (0 = zero-length packet)
    } cases[] = {
        {1, 1, {0, 1, 0}},  // every transfer fills whole packets: each one, the header too, is closed
        {1, 3, {0, 3, 0}},
        {0, 0, {0}},  // nothing divides by 0: no closing packet, no cut
        {0, 1000, {1000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "packet " << c.maxPacket << ", image " << c.size);
        capture_->Clear();
        Store s = MakeImageSet("\\Storage\\Fw\\ATT", "2", c.size, 100, 100);
        if (c.size == 0) WriteFile("\\Storage\\Fw\\ATT\\2\\amss.mbn", {});
        SelectCarrier(u"\\Storage\\Fw\\ATT", 2);
        auto desc = kit::sim::ModuleDescriptors(DeviceType::T9x15, kit::ids::Mode::Download);
        // Bit 0x80 of an endpoint address marks the IN direction, so only OUT endpoints get the
        // odd packet size and the module's answers are unaffected.
        for (auto &e : desc.interfaces[0].endpoints)
            if (!(e.address & 0x80)) e.maxPacket = c.maxPacket;
        auto p = std::make_shared<DownloadModePersonality>();
        auto dev = std::make_shared<SimDevice>("small packets", desc, p);
        // A driver that loops on empty chunks is stopped by pulling the module.
        dev->AddFault(kit::sim::Fault::PullAfter(0x01, 80));
        ASSERT_TRUE(ce::usb::Plug(dev));
        ASSERT_TRUE(WaitGone(dev));
        // WaitGone also succeeds when the fault pulls the module, so this is what tells a
        // completed download from a stopped loop.
        EXPECT_TRUE(p->Finished());
        EXPECT_EQ(p->Images()[dl::kImageAmss], s.amss);
        auto outs = Outs(*dev);
        // The header has no fixed index here: with one-byte packets the Hello and the open are
        // each followed by an empty packet, which moves it from 2 to 4.
        size_t header = 0;
        while (header < outs.size() && !(outs[header].size() == 13 && outs[header][0] == 0x27)) ++header;
        // Also fails when no header was found, because header then equals outs.size(). It keeps
        // the indexes below in range.
        ASSERT_LT(header + c.transfers.size() + 1, outs.size());
        std::vector<int> got;
        for (size_t i = 0; i < c.transfers.size(); ++i) got.push_back(int(outs[header + 1 + i].size()));
        EXPECT_EQ(got, c.transfers);
        EXPECT_EQ(outs[header + 1 + c.transfers.size()][0], 0x7E);  // the apps open follows
        EXPECT_EQ(Logged(u"force it to 511"), 0u);
    }
}

}  // namespace
}  // namespace bootpipe_test

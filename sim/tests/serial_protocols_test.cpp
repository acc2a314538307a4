// The module's serial protocols driven directly (bytes in as on interface 0's
// bulk OUT, the writes it makes on bulk IN out): golden answer bytes computed
// by hand, the state machine of each mode, the fault scripts.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "kit/crc16.h"
#include "kit/sim/serial_protocols.h"

namespace kit::sim {
namespace {

using serial::Mode;
using Bytes = std::vector<uint8_t>;
using DT = kit::ids::DeviceType;

// Requests are built here with the drivers' table-driven check (the module
// checks bit by bit).
Bytes Body(uint8_t cmd, const Bytes &payload) {
    Bytes b{cmd};
    b.insert(b.end(), payload.begin(), payload.end());
    uint8_t fcs[2];
    kit::hdlc::PutFcs(fcs, kit::hdlc::Fcs(b.data(), b.size()));
    b.push_back(fcs[0]);
    b.push_back(fcs[1]);
    return b;
}
Bytes Esc(const Bytes &b) {
    Bytes o;
    for (uint8_t x : b) {
        if (x == 0x7E || x == 0x7D) {
            o.push_back(0x7D);
            o.push_back(uint8_t(x ^ 0x20));
        } else {
            o.push_back(x);
        }
    }
    return o;
}
Bytes Req(uint8_t cmd, const Bytes &payload = {}) {
    Bytes o{0x7E};
    Bytes e = Esc(Body(cmd, payload));
    o.insert(o.end(), e.begin(), e.end());
    o.push_back(0x7E);
    return o;
}
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes o;
    for (auto &p : parts) o.insert(o.end(), p.begin(), p.end());
    return o;
}
Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + seed * 7 + (i >> 7)) & 0xFF);
    return b;
}

std::shared_ptr<SerialModule> Module(Mode mode, DT type = DT::T9x15) { return MakeSerialModule(type, mode); }

// ---- application mode (DM) ----

TEST(SerialDm, AnswersVersionDiagVersionControlAndDownload) {
    auto m = Module(Mode::Application);
    // The version request exactly as the updater sends it: 00 78 F0 7E.
    EXPECT_EQ(m->Feed({0x00, 0x78, 0xF0, 0x7E}),
              (std::vector<Bytes>{{0x00, 0x44, 0x65, 0x63, 0x20, 0x30, 0x31, 0x20, 0x32, 0x30, 0x32, 0x36, 0x31, 0x32,
                                   0x3A, 0x30, 0x30, 0x3A, 0x30, 0x30, 0x44, 0x65, 0x63, 0x20, 0x30, 0x31, 0x20, 0x32,
                                   0x30, 0x32, 0x36, 0x31, 0x32, 0x3A, 0x30, 0x30, 0x3A, 0x30, 0x30, 0x5A, 0x51, 0x4D,
                                   0x37, 0x4B, 0x34, 0x32, 0x43, 0x01, 0x02, 0x03, 0x04, 0x01, 0x05, 0x06, 0x02, 0xBD,
                                   0x18, 0x7E}}));
    // Cut anywhere: the request is taken once complete.
    EXPECT_TRUE(m->Feed({0x1C, 0x95}).empty());
    EXPECT_EQ(m->Feed({0x2A, 0x7E}), (std::vector<Bytes>{{0x1C, 0x08, 0x00, 0x3A, 0x28, 0x7E}}));
    // Unknown command: 13 + the request; a broken check: nothing.
    EXPECT_EQ(m->Feed({0x4B, 0x01, 0x00, 0xBC, 0x7E}), (std::vector<Bytes>{{0x13, 0x4B, 0x01, 0x7A, 0x1F, 0x7E}}));
    EXPECT_TRUE(m->Feed({0x4B, 0x01, 0x00, 0xBD, 0x7E}).empty());
    EXPECT_EQ(m->Counts().malformed, 1);
    // Control reset (two requests in one transfer): echoed, the module re-enumerates in application mode.
    auto a = m->Feed({0x1C, 0x95, 0x2A, 0x7E, 0x29, 0x02, 0x00, 0x59, 0x6A, 0x7E});
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1], (Bytes{0x29, 0x02, 0x00, 0x59, 0x6A, 0x7E}));
    EXPECT_EQ(m->Counts().reenumerations, 1);
    EXPECT_EQ(m->CurrentMode(), Mode::Application);
    // Download switch: 3A echoed, back in boot-and-hold.
    EXPECT_EQ(m->Feed({0x3A, 0xA1, 0x6E, 0x7E}), (std::vector<Bytes>{{0x3A, 0xA1, 0x6E, 0x7E}}));
    EXPECT_EQ(m->CurrentMode(), Mode::BootHold);
    EXPECT_EQ(m->Counts().reenumerations, 2);
}

// ---- boot-and-hold (DMSS download) ----

TEST(SerialDmss, AnswersAndKeepsTheProgrammerThenGoStartsFastDownload) {
    auto m = Module(Mode::BootHold);
    EXPECT_EQ(m->Feed({0x7E, 0x06, 0x4E, 0x95, 0x7E}), (std::vector<Bytes>{{0x7E, 0x02, 0x6A, 0xD3, 0x7E}}));
    EXPECT_EQ(m->Feed({0x7E, 0x07, 0xC7, 0x84, 0x7E}),
              (std::vector<Bytes>{{0x7E, 0x08, 0x08, 0x02, 0x04, 0x00, 0x5A, 0x10, 0x01, 0xE4, 0x21, 0x7E}}));
    EXPECT_EQ(m->Feed({0x7E, 0x0C, 0x14, 0x3A, 0x7E}),
              (std::vector<Bytes>{{0x7E, 0x0D, 0x0C, 0x53, 0x49, 0x4D, 0x42, 0x4F, 0x4F, 0x54, 0x20, 0x31, 0x2E, 0x30,
                                   0x30, 0x3B, 0x36, 0x7E}}));
    // Go before anything was written: NAK 2 (invalid address).
    EXPECT_EQ(m->Feed({0x7E, 0x05, 0x00, 0x00, 0x10, 0x00, 0xB2, 0x7C, 0x7E}),
              (std::vector<Bytes>{Req(0x03, {0x00, 0x02})}));
    // write32 at 0x1000 of 7E 7D 01 02 (escaped on the wire): ACK, kept.
    const Bytes w32 = {0x7E, 0x0F, 0x00, 0x00, 0x10, 0x00, 0x00, 0x04, 0x7D, 0x5E, 0x7D, 0x5D, 0x01, 0x02, 0x9A, 0xD4, 0x7E};
    EXPECT_EQ(m->Feed(w32), (std::vector<Bytes>{{0x7E, 0x02, 0x6A, 0xD3, 0x7E}}));
    uint32_t base = 0;
    EXPECT_EQ(m->Programmer(&base), (Bytes{0x7E, 0x7D, 0x01, 0x02}));
    EXPECT_EQ(base, 0x1000u);
    // Broken check: NAK 1; unknown command: NAK 6; length not matching the data: NAK 3.
    EXPECT_EQ(m->Feed({0x7E, 0x06, 0x4E, 0x96, 0x7E}), (std::vector<Bytes>{{0x7E, 0x03, 0x00, 0x01, 0x21, 0x38, 0x7E}}));
    EXPECT_EQ(m->Feed(Req(0x44)), (std::vector<Bytes>{{0x7E, 0x03, 0x00, 0x06, 0x9E, 0x4C, 0x7E}}));
    EXPECT_EQ(m->Feed(Req(0x0F, {0, 0, 0x20, 0, 0, 5, 1, 2})), (std::vector<Bytes>{Req(0x03, {0x00, 0x03})}));
    // Above the maximum write size (0x400): NAK 5.
    Bytes big = {0, 0, 0x30, 0, 0x04, 0x01};
    big.resize(big.size() + 0x401, 0x11);
    EXPECT_EQ(m->Feed(Req(0x0F, big)), (std::vector<Bytes>{Req(0x03, {0x00, 0x05})}));
    EXPECT_EQ(m->Counts().naks, 5);
    // Go: ACK, then fast download on the same port.
    EXPECT_EQ(m->Feed({0x7E, 0x05, 0x00, 0x00, 0x10, 0x00, 0xB2, 0x7C, 0x7E}),
              (std::vector<Bytes>{{0x7E, 0x02, 0x6A, 0xD3, 0x7E}}));
    EXPECT_EQ(m->GoAddress(), 0x1000u);
    EXPECT_EQ(m->CurrentMode(), Mode::FastDownload);
    EXPECT_EQ(m->Counts().reenumerations, 0);
}

TEST(SerialDmss, SwitchToStreamingStaysOnThePortResetReenumerates) {
    auto m = Module(Mode::BootHold);
    EXPECT_EQ(m->Feed({0x7E, 0x70, 0x00, 0x00, 0x14, 0x46, 0x7E}), (std::vector<Bytes>{{0x7E, 0x02, 0x6A, 0xD3, 0x7E}}));
    EXPECT_EQ(m->CurrentMode(), Mode::Streaming);
    EXPECT_EQ(m->Counts().reenumerations, 0);

    auto r = Module(Mode::BootHold);
    EXPECT_EQ(r->Feed({0x7E, 0x0A, 0x22, 0x5F, 0x7E}), (std::vector<Bytes>{{0x7E, 0x02, 0x6A, 0xD3, 0x7E}}));
    EXPECT_EQ(r->CurrentMode(), Mode::Application);
    EXPECT_EQ(r->Counts().reenumerations, 1);
    // An empty module comes back in boot-and-hold.
    auto e = MakeEmergencyModule(DT::T9x00);
    EXPECT_EQ(e->CurrentMode(), Mode::BootHold);
    e->Feed({0x7E, 0x0A, 0x22, 0x5F, 0x7E});
    EXPECT_EQ(e->CurrentMode(), Mode::BootHold);
    EXPECT_EQ(MakeEmergencyModule(DT::T9x25)->CurrentMode(), Mode::Sahara);
    EXPECT_EQ(MakeEmergencyModule(DT::T9x30)->CurrentMode(), Mode::Sahara);
    EXPECT_EQ(MakeEmergencyModule(DT::T9x15)->CurrentMode(), Mode::BootHold);
    EXPECT_EQ(MakeEmergencyModule(DT::Ulvo5000)->CurrentMode(), Mode::BootHold);
}

// ---- streaming download on the serial port ----

// A 400-byte image header with the given image type text at 268.
Bytes Header(const char *kind = "FILE") {
    Bytes h = Pattern(400, 9);
    std::memcpy(&h[268], kind, 4);
    return h;
}
Bytes Open(uint8_t type, uint32_t size, const Bytes &header) {
    Bytes p = Cat({{type}, Le32(size), {1, 0, 0, 0, 4, 0, 0}, header});
    return Req(0x25, p);
}
Bytes WriteHeader(uint32_t count) {
    Bytes h = Cat({{0x27, 0, 0, 0, 0, 0, 0}, Le32(count)});
    uint8_t fcs[2];
    kit::hdlc::PutFcs(fcs, kit::hdlc::Fcs(h.data(), h.size()));
    h.push_back(fcs[0]);
    h.push_back(fcs[1]);
    return h;
}
Bytes SsdpHello() {
    Bytes magic = Text("VOVE high speed protocol hst");
    magic.resize(32, 0);
    return Req(0x01, Cat({magic, {6, 6, 0x30}}));
}

// Kept or only counted, the data is taken the same way.
TEST(SerialStreaming, HelloOpenHeaderAndDataInAnyCutsDoneAndFinal) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "data kept" : "data counted");
        SerialModuleOptions opt;
        opt.start = Mode::Streaming;
        opt.keepImageData = keep;
        auto m = MakeSerialModule(opt);
        auto a = m->Feed(SsdpHello());
        ASSERT_EQ(a.size(), 1u);
        ASSERT_GE(a[0].size(), 37u);
        EXPECT_EQ(a[0][1], 0x02);
        EXPECT_EQ(Bytes(a[0].begin() + 2, a[0].begin() + 30), Text("VOVE high speed protocol tgt"));
        EXPECT_EQ(a[0][34], 6);  // version pair as the host sent it
        EXPECT_EQ(a[0][35], 6);

        const Bytes file = Cat({Header(), Pattern(70000, 3)});
        EXPECT_EQ(m->Feed(Open(0x80, uint32_t(file.size()), Bytes(file.begin(), file.begin() + 400))),
                  (std::vector<Bytes>{{0x7E, 0x26, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x76, 0x23, 0x7E}}));
        // Header and the first data bytes in one write, the rest cut unevenly (64 KB writes cut by the driver).
        Bytes stream = Cat({WriteHeader(70000), Bytes(file.begin() + 400, file.end())});
        std::vector<Bytes> got;
        for (size_t at = 0, step = 5; at < stream.size(); at += step, step = step * 3 % 8191 + 1) {
            const size_t to = std::min(stream.size(), at + step);
            auto part = m->Feed(Bytes(stream.begin() + long(at), stream.begin() + long(to)));
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, (std::vector<Bytes>{{0x7E, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x39, 0x7E}}));
        auto images = m->Images();
        ASSERT_EQ(images.size(), 1u);
        EXPECT_TRUE(images[0].complete);
        EXPECT_EQ(images[0].received, 70000u);
        if (keep)
            EXPECT_EQ(images[0].Whole(), file);
        else
            EXPECT_TRUE(images[0].data.empty());
        EXPECT_EQ(images[0].header.size(), 400u);

        EXPECT_EQ(m->Feed(Req(0x29)), (std::vector<Bytes>{{0x7E, 0x2A, 0x00, 0x00, 0x80, 0x00, 0x82, 0x6F, 0x7E}}));
        EXPECT_TRUE(m->Feed(Req(0x2D)).empty());
        EXPECT_EQ(m->CurrentMode(), Mode::Application);
        EXPECT_EQ(m->Counts().reenumerations, 1);
    }
}

TEST(SerialStreaming, OpenStatusFromTheHeaderChecks) {
    struct Case {
        const char *what;
        uint8_t type;
        uint32_t size;
        Bytes header;
        uint8_t status;
    } cases[] = {
        {"good 0x80", 0x80, 1000, Header("SPKG"), 0},
        {"amss without header", 5, 1000, {}, 0},
        {"size 0", 5, 0, {}, 1},
        {"smaller than header", 0x80, 399, Header(), 1},
        {"unknown type", 0x22, 1000, {}, 2},
        {"header above 400", 0x80, 1000, Cat({Header(), {1}}), 3},
        {"header with amss", 5, 1000, Header(), 4},
        {"0x80 without header", 0x80, 1000, {}, 5},
        {"header of another kind", 0x80, 1000, Header("ABCD"), 5},
        {"not needed", 0x0D, 1000, {}, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SerialModuleOptions o;
        o.start = Mode::Streaming;
        o.notNeeded = {0x0D};
        auto m = MakeSerialModule(o);
        m->Feed(SsdpHello());
        auto a = m->Feed(Open(c.type, c.size, c.header));
        ASSERT_EQ(a.size(), 1u);
        ASSERT_GE(a[0].size(), 4u);
        EXPECT_EQ(a[0][1], 0x26);
        EXPECT_EQ(a[0][2], c.status);
        EXPECT_EQ(m->Images().size(), c.status == 0 ? 1u : 0u);
    }
}

TEST(SerialStreaming, ErrorsAnswerWithTextAndOnlyHelloIsTakenAfterwards) {
    auto m = Module(Mode::Streaming);
    // The probes of other protocols reach a streaming module first.
    auto a = m->Feed({0x00, 0x78, 0xF0, 0x7E});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0][1], 0x0D);
    EXPECT_TRUE(m->Feed({0x7E, 0x06, 0x4E, 0x95, 0x7E}).empty());
    // A write header with a wrong count after an open.
    m->Feed(SsdpHello());
    m->Feed(Open(5, 10, {}));
    EXPECT_EQ(m->Feed(WriteHeader(11)).at(0)[1], 0x0D);
    // A broken frame: 0D 17 "Bad CRC".
    m->Feed(SsdpHello());
    Bytes broken = Req(0x29);
    broken[2] ^= 1;
    EXPECT_EQ(m->Feed(broken), (std::vector<Bytes>{{0x7E, 0x0D, 0x17, 0x00, 0x00, 0x00, 0x42, 0x61, 0x64, 0x20, 0x43,
                                                    0x52, 0x43, 0xAF, 0x32, 0x7E}}));
    EXPECT_TRUE(m->Feed(Req(0x29)).empty());
    EXPECT_EQ(m->Feed(SsdpHello()).size(), 1u);
}

// ---- fast download (after the flash programmer) ----

TEST(SerialFastDownload, PartitionTableImagesByOffsetCloseAndReset) {
    auto m = Module(Mode::FastDownload);
    Bytes magic = Text("VOVE fast download protocol host");
    ASSERT_EQ(magic.size(), 32u);
    auto h = m->Feed(Req(0x01, Cat({magic, {3, 2, 1}})));
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0][1], 0x02);
    EXPECT_EQ(m->Feed(Req(0x17, {1})), (std::vector<Bytes>{{0x7E, 0x18, 0xB1, 0x6C, 0x7E}}));
    EXPECT_EQ(m->SecurityMode(), 1);
    const Bytes table = Pattern(3000, 5);
    EXPECT_EQ(m->Feed(Req(0x19, Cat({{0}, table}))), (std::vector<Bytes>{{0x7E, 0x1A, 0x00, 0xA6, 0x67, 0x7E}}));
    EXPECT_EQ(m->PartitionTable(), table);
    EXPECT_EQ(m->Feed(Req(0x1B, Cat({{14}, Text("0:SBL1"), {0}}))), (std::vector<Bytes>{{0x7E, 0x1C, 0x00, 0x76, 0x33, 0x7E}}));
    const Bytes sbl1 = Pattern(2500, 8);
    for (uint32_t off = 0; off < sbl1.size(); off += 1024) {
        uint32_t n = std::min<uint32_t>(1024, uint32_t(sbl1.size()) - off);
        auto a = m->Feed(Req(0x07, Cat({Le32(off), Bytes(sbl1.begin() + off, sbl1.begin() + off + n)})));
        ASSERT_EQ(a.size(), 1u);
        if (off == 1024) {
            EXPECT_EQ(a[0], (Bytes{0x7E, 0x08, 0x00, 0x04, 0x00, 0x00, 0x36, 0xF6, 0x7E}));
        }
    }
    EXPECT_EQ(m->Feed(Req(0x15)), (std::vector<Bytes>{{0x7E, 0x16, 0xCF, 0x85, 0x7E}}));
    auto images = m->Images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].name, "0:SBL1");
    EXPECT_EQ(images[0].type, 14);
    EXPECT_TRUE(images[0].complete);
    EXPECT_EQ(images[0].data, sbl1);
    // Writing with no image open: an error message.
    EXPECT_EQ(m->Feed(Req(0x07, Cat({Le32(0), {1}}))).at(0)[1], 0x0D);
    // Reset: 0C, then the module comes back in boot-and-hold.
    EXPECT_EQ(m->Feed(Req(0x0B)), (std::vector<Bytes>{{0x7E, 0x0C, 0x14, 0x3A, 0x7E}}));
    EXPECT_EQ(m->CurrentMode(), Mode::BootHold);
}

// ---- Sahara ----

TEST(SerialSahara, ModuleSpeaksFirstReadsUnevenPiecesThenDone) {
    const Bytes programmer = Pattern(0x5000, 4);
    auto m = MakeEmergencyModule(DT::T9x25, uint32_t(programmer.size()));
    EXPECT_EQ(m->Start(), (std::vector<Bytes>{{0x01, 0, 0, 0, 0x30, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0, 0, 0,
                                               0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}));
    // Hello response (2, 48, version 2, compatible 1, status 0, mode 0).
    Bytes resp = serial::sahara::Packet({2, 48, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(m->Feed(resp), (std::vector<Bytes>{{0x03, 0, 0, 0, 0x14, 0, 0, 0, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0x50, 0, 0, 0}}));
    // Serve every read with exactly the bytes asked for (cut in two).
    auto plan = DefaultSaharaReads(uint32_t(programmer.size()));
    ASSERT_GT(plan.size(), 4u);
    std::vector<Bytes> last;
    for (size_t i = 0; i < plan.size(); ++i) {
        auto [off, len] = plan[i];
        Bytes piece(programmer.begin() + off, programmer.begin() + off + len);
        Bytes first(piece.begin(), piece.begin() + long(len / 2));
        EXPECT_TRUE(m->Feed(first).empty() || len / 2 == 0);
        last = m->Feed(Bytes(piece.begin() + long(len / 2), piece.end()));
        ASSERT_EQ(last.size(), 1u);
        if (i + 1 < plan.size()) {
            EXPECT_EQ(last[0], serial::sahara::Packet({3, 20, 13, plan[i + 1].first, plan[i + 1].second}));
        }
    }
    EXPECT_EQ(last[0], (Bytes{0x04, 0, 0, 0, 0x10, 0, 0, 0, 0x0D, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m->Feed(serial::sahara::Packet({5, 8})), (std::vector<Bytes>{{0x06, 0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(m->SaharaImage(), programmer);
    EXPECT_EQ(m->CurrentMode(), Mode::FastDownload);
    // Offsets and lengths are uneven.
    EXPECT_NE(plan[3].first % 4, 0u);
}

TEST(SerialSahara, ResetAndBrokenPackets) {
    auto m = MakeEmergencyModule(DT::T9x30, 100);
    m->Start();
    EXPECT_EQ(m->Feed(serial::sahara::Packet({7, 8})), (std::vector<Bytes>{{0x08, 0, 0, 0, 0x08, 0, 0, 0}}));
    EXPECT_EQ(m->Counts().reenumerations, 1);
    EXPECT_EQ(m->CurrentMode(), Mode::Sahara);
    // A Hello response in another mode: end of image with an error status.
    auto a = m->Feed(serial::sahara::Packet({2, 48, 2, 1, 0, 3, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a, (std::vector<Bytes>{serial::sahara::Packet({4, 16, 13, 1})}));
}

// ---- HIP ----

TEST(SerialHip, ProbeAnswer) {
    auto m = Module(Mode::Hip);
    EXPECT_TRUE(m->Feed({0x00, 0x78, 0xF0, 0x7E}).empty());
    EXPECT_EQ(m->Feed({0x7E, 0x00, 0x05, 0x03, 0x00, 0x54, 0x65, 0x73, 0x74, 0x00, 0x7E}),
              (std::vector<Bytes>{{0x7E, 0x00, 0x05, 0x43, 0x01, 0x54, 0x65, 0x73, 0x74, 0x00, 0x7E}}));
    // A message not as long as its length says is not answered: a payload
    // longer or shorter than named, and a long one whose echo would not fit
    // in one write.
    EXPECT_TRUE(m->Feed({0x7E, 0x00, 0x05, 0x03, 0x00, 0x54, 0x65, 0x73, 0x74, 0x00, 0x00, 0x7E}).empty());
    EXPECT_TRUE(m->Feed({0x7E, 0x00, 0x05, 0x03, 0x00, 0x54, 0x65, 0x73, 0x74, 0x7E}).empty());
    Bytes longProbe = {0x7E, 0x00, 0x05, 0x03, 0x00};
    for (int i = 0; i < 1500; ++i) longProbe.insert(longProbe.end(), {0x7D, 0x5E});  // 7E, escaped in the echo
    longProbe.push_back(0x7E);
    EXPECT_TRUE(m->Feed(longProbe).empty());
    m->AddRule(SerialRule::Status(Mode::Hip, serial::hip::kProbe, 0));
    EXPECT_EQ(m->Feed({0x7E, 0x00, 0x05, 0x03, 0x00, 0x54, 0x65, 0x73, 0x74, 0x00, 0x7E}),
              (std::vector<Bytes>{{0x7E, 0x00, 0x05, 0x43, 0x00, 0x54, 0x65, 0x73, 0x74, 0x00, 0x7E}}));
}

// ---- fault scripts ----

TEST(SerialFaults, ScriptsReplaceTheAnswer) {
    struct Case {
        const char *what;
        Mode mode;
        SerialRule rule;
        std::vector<Bytes> feed;  // the last one meets the rule
        std::vector<Bytes> expect;
    };
    const Bytes dmssW32 = Req(0x0F, {0, 0, 0x10, 0, 0, 1, 0xAA});
    std::vector<Case> cases = {
        {"dmss nak on write32", Mode::BootHold, SerialRule::Nak(Mode::BootHold, 0x0F, 7), {dmssW32},
         {Req(0x03, {0x00, 0x07})}},
        {"dm wrong code", Mode::Application, SerialRule::WrongCode(Mode::Application, 0x1C, 0x1D),
         {{0x1C, 0x95, 0x2A, 0x7E}}, {{0x1D, 0x08, 0x00, 0xE6, 0x72, 0x7E}}},
        {"dmss silence", Mode::BootHold, SerialRule::Silence(Mode::BootHold, 0x06), {Req(0x06)}, {}},
        {"ssdp error text on open", Mode::Streaming, SerialRule::ErrorText(Mode::Streaming, 0x25, 0x19, "Target timeout"),
         {SsdpHello(), Open(5, 4, {})}, {Req(0x0D, Cat({{0x19, 0, 0, 0}, Text("Target timeout")}))}},
        {"ssdp done status 2", Mode::Streaming, SerialRule::Status(Mode::Streaming, 0x29, 2), {SsdpHello(), Req(0x29)},
         {Req(0x2A, {0x02, 0x00, 0x00, 0x00})}},
        {"sdp log text", Mode::FastDownload, SerialRule::LogText(Mode::FastDownload, 0x17, "erasing"), {Req(0x17, {1})},
         {{0x7E, 0x0E, 0x65, 0x72, 0x61, 0x73, 0x69, 0x6E, 0x67, 0x0A, 0xD6, 0x71, 0x7E}}},
        {"sdp error before answer", Mode::FastDownload,
         SerialRule::On(Mode::FastDownload, 0x17, SerialRule::Do::Normal).Before(serial::sdp::ErrorMessage(1, "x")),
         {Req(0x17, {1})}, {Req(0x0D, {1, 0, 0, 0, 'x'}), {0x7E, 0x18, 0xB1, 0x6C, 0x7E}}},
        {"raw", Mode::BootHold, SerialRule::RawAnswer(Mode::BootHold, 0x06, {1, 2, 3}), {Req(0x06)}, {{1, 2, 3}}},
        {"sahara wrong image id", Mode::Sahara, SerialRule::Status(Mode::Sahara, 3, 14),
         {serial::sahara::Packet({2, 48, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0})}, {serial::sahara::Packet({3, 20, 14, 0, 0x50})}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        SerialModuleOptions o;
        o.start = c.mode;
        o.saharaImageSize = 0x100;
        auto m = MakeSerialModule(o);
        m->AddRule(c.rule);
        std::vector<Bytes> got;
        for (auto &f : c.feed) got = m->Feed(f);
        EXPECT_EQ(got, c.expect);
    }
}

TEST(SerialFaults, SwitchesWithAndWithoutReenumerationAndRemoval) {
    // 0x70 with re-enumeration: the module leaves and returns in streaming mode.
    auto m = Module(Mode::BootHold);
    m->AddRule(SerialRule::SwitchTo(Mode::BootHold, 0x70, Mode::Streaming, true));
    m->Feed(Req(0x70, {0, 0}));
    EXPECT_EQ(m->CurrentMode(), Mode::Streaming);
    EXPECT_EQ(m->Counts().reenumerations, 1);
    // The DM download switch without re-enumeration.
    auto d = Module(Mode::Application);
    d->AddRule(SerialRule::SwitchTo(Mode::Application, 0x3A, Mode::BootHold, false));
    EXPECT_EQ(d->Feed({0x3A, 0xA1, 0x6E, 0x7E}).size(), 1u);
    EXPECT_EQ(d->CurrentMode(), Mode::BootHold);
    EXPECT_EQ(d->Counts().reenumerations, 0);
    // Removal at a named point: no answer, and nothing is taken afterwards.
    auto p = Module(Mode::FastDownload);
    p->AddRule(SerialRule::PullAt(Mode::FastDownload, 0x19));
    EXPECT_TRUE(p->Feed(Req(0x19, {0, 1, 2})).empty());
    EXPECT_TRUE(p->Feed(Req(0x17, {1})).empty());
    EXPECT_EQ(p->Counts().pulls, 1);
    // Removal in the middle of a streaming image.
    auto s = Module(Mode::Streaming);
    s->AddRule(SerialRule::AfterBytes(Mode::Streaming, 1000, SerialRule::Do::Pull));
    s->Feed(SsdpHello());
    s->Feed(Open(5, 5000, {}));
    EXPECT_TRUE(s->Feed(Cat({WriteHeader(5000), Pattern(3000, 1)})).empty());
    EXPECT_EQ(s->Counts().pulls, 1);
    EXPECT_FALSE(s->Images().at(0).complete);
    // An error in the middle of an image (target time-out), then only Hello.
    auto e = Module(Mode::Streaming);
    e->AddRule(SerialRule::AfterBytes(Mode::Streaming, 100, SerialRule::Do::Error, 0x19));
    e->Feed(SsdpHello());
    e->Feed(Open(5, 500, {}));
    auto a = e->Feed(Cat({WriteHeader(500), Pattern(200, 1)}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0][1], 0x0D);
    EXPECT_EQ(a[0][2], 0x19);
}

}  // namespace
}  // namespace kit::sim

// The frame check and the framing helpers shared by the download drivers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kit/crc16.h"
#include "kit/sim/download_mode.h"

namespace {

TEST(BootpipeFrame, CheckValueResidueAndTable) {
    const char *text = "123456789";
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    EXPECT_EQ(kit::hdlc::Fcs(p, 9), 0x906E);
    EXPECT_EQ(uint16_t(~ComputeCrc16(0xFFFF, p, 9)), 0x906E);

    // The check appended low byte first leaves the good residue.
    uint8_t framed[11];
    std::memcpy(framed, p, 9);
    kit::hdlc::PutFcs(framed + 9, kit::hdlc::Fcs(p, 9));
    EXPECT_EQ(framed[9], 0x6E);
    EXPECT_EQ(framed[10], 0x90);
    EXPECT_EQ(ComputeCrc16(0xFFFF, framed, 11), 0xF0B8);
    EXPECT_TRUE(kit::hdlc::CheckFcs(framed, 11));
    framed[3] ^= 0x01;
    EXPECT_FALSE(kit::hdlc::CheckFcs(framed, 11));
    EXPECT_FALSE(kit::hdlc::CheckFcs(framed, 2));

    EXPECT_EQ(kit::hdlc::kCrcTable[0], 0x0000);
    EXPECT_EQ(kit::hdlc::kCrcTable[1], 0x1189);
    EXPECT_EQ(kit::hdlc::kCrcTable[2], 0x2312);
    EXPECT_EQ(kit::hdlc::kCrcTable[3], 0x329B);
    // Table-driven and bit-by-bit agree on every single byte and on a long run.
    for (int b = 0; b < 256; ++b) {
        uint8_t x = uint8_t(b);
        ASSERT_EQ(kit::hdlc::Fcs(&x, 1), kit::sim::dl::Fcs16(&x, 1)) << b;
    }
    std::vector<uint8_t> run(4096);
    for (size_t i = 0; i < run.size(); ++i) run[i] = uint8_t(i * 7 + (i >> 3));
    EXPECT_EQ(kit::hdlc::Fcs(run.data(), run.size()), kit::sim::dl::Fcs16(run.data(), run.size()));
}

TEST(BootpipeFrame, EscapeAndUnescape) {
    const uint8_t in[] = {0x01, 0x7E, 0x02, 0x7D, 0x5E, 0x7E};
    uint8_t out[16];
    size_t n = kit::hdlc::Escape(in, sizeof in, out, sizeof out);
    const uint8_t expect[] = {0x01, 0x7D, 0x5E, 0x02, 0x7D, 0x5D, 0x5E, 0x7D, 0x5E};
    ASSERT_EQ(n, sizeof expect);
    EXPECT_EQ(0, std::memcmp(out, expect, n));
    EXPECT_EQ(kit::hdlc::Escape(in, sizeof in, out, 8), 0u);  // does not fit

    uint8_t back[16];
    size_t m = 0;
    ASSERT_TRUE(kit::hdlc::Unescape(out, n, back, sizeof back, &m));
    ASSERT_EQ(m, sizeof in);
    EXPECT_EQ(0, std::memcmp(back, in, m));
    // An escape byte with nothing after it is refused.
    const uint8_t dangling[] = {0x02, 0x7D};
    EXPECT_FALSE(kit::hdlc::Unescape(dangling, 2, back, sizeof back, &m));
}

// The byte-table update, one byte at a time, as the reference.
uint16_t ByteTableCrc(uint16_t crc, const uint8_t *data, size_t len) {
    for (size_t i = 0; i < len; ++i) crc = uint16_t(kit::hdlc::kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

TEST(BootpipeFrame, WideStepsGiveTheByteTableValuesForEveryLengthAndStart) {
    std::vector<uint8_t> data((size_t(1) << 20) + 64);
    uint32_t x = 12345;
    for (auto &b : data) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    // Every length 0-64 from every start within 16 bytes, from several registers.
    for (uint16_t init : {uint16_t(0xFFFF), uint16_t(0x0000), uint16_t(0x1D0F), uint16_t(0xF0B8)})
        for (size_t start = 0; start < 16; ++start)
            for (size_t len = 0; len <= 64; ++len)
                ASSERT_EQ(ComputeCrc16(init, data.data() + start, len), ByteTableCrc(init, data.data() + start, len))
                    << "register " << init << ", start " << start << ", length " << len;
    // Long runs at odd starts and lengths.
    for (size_t start : {0u, 1u, 13u})
        for (size_t len : {size_t(1) << 20, (size_t(1) << 20) - 3, size_t(65535)})
            ASSERT_EQ(ComputeCrc16(0xFFFF, data.data() + start, len), ByteTableCrc(0xFFFF, data.data() + start, len))
                << start << " " << len;
    // And the bit-by-bit check.
    EXPECT_EQ(kit::hdlc::Fcs(data.data() + 7, 65535), kit::sim::dl::Fcs16(data.data() + 7, 65535));
}

}  // namespace

// The diagnostic port's HDLC codec, the frame check it shares, and TBuffer.
#include "kit/crc16.h"
#include "protocol_fixture.h"

using namespace fwtest;

// The tests feed fixed byte strings to the frame check, HdlcTranslate, TBuffer and DumpData and
// compare the exact bytes, lengths and log lines that come back. Encoding and decoding share
// HdlcTranslate, which returns the output length, with 0 for refused input. TBuffer is a view over
// the caller's storage with a moving index, so its tests look at both the index and the storage
// behind it. Several failures show only in the log, which is why CaptureLog comes first in those
// tests and the capture is cleared before each case.
class ProtocolCodecTest : public ProtocolTest {};

TEST_F(ProtocolCodecTest, CheckValueAndGoodRegister) {
    const char *check = "123456789";
    EXPECT_EQ(kit::hdlc::Fcs(reinterpret_cast<const uint8_t *>(check), 9), 0x906E);
    // The check bytes of a sent frame leave the good register value.
    const uint8_t frame[] = {0x29, 0x02, 0x7E, 0xD8};
    // The check travels low byte first, so 7E D8 is the value 0xD87E. Running the CRC over payload
    // and check together, without the final inversion that Fcs applies, ends at the constant
    // 0xF0B8 for an intact frame, so a receiver need not split the check off.
    EXPECT_EQ(ComputeCrc16(0xFFFF, frame, sizeof frame), 0xF0B8);
}

TEST_F(ProtocolCodecTest, TranslateTable) {
    CaptureLog();
    struct Case {
        const char *what;
        Bytes in;
        bool encode;
        Bytes out;
        size_t decodeErrors;
    };
    // Only input with 0x7E at both ends counts as a frame to encode; there the outer flags stay
    // and each inner 0x7E or 0x7D grows to 7D 5E or 7D 5D. Decoding reverses this: 7E 29 02 7D 5E
    // D8 7E shrinks from seven bytes to six.
    const Case cases[] = {
        {"unframed input is copied", {0x00, 0x7E, 0x7D, 0x41}, true, {0x00, 0x7E, 0x7D, 0x41}, 0},
        {"unframed input is copied (decode)", {0x29, 0x7D, 0x5E}, false, {0x29, 0x7D, 0x5E}, 0},
        {"payload escapes", {0x7E, 0x25, 0x7E, 0x7D, 0x41, 0x7E}, true, {0x7E, 0x25, 0x7D, 0x5E, 0x7D, 0x5D, 0x41, 0x7E}, 0},
        {"payload unescapes", {0x7E, 0x25, 0x7D, 0x5E, 0x7D, 0x5D, 0x41, 0x7E}, false, {0x7E, 0x25, 0x7E, 0x7D, 0x41, 0x7E}, 0},
        // 29 02 with its check 7E D8: the check's 0x7E travels escaped.
        {"FCS escape encoded", {0x7E, 0x29, 0x02, 0x7E, 0xD8, 0x7E}, true, {0x7E, 0x29, 0x02, 0x7D, 0x5E, 0xD8, 0x7E}, 0},
        {"FCS escape decoded", {0x7E, 0x29, 0x02, 0x7D, 0x5E, 0xD8, 0x7E}, false, {0x7E, 0x29, 0x02, 0x7E, 0xD8, 0x7E}, 0},
        {"FCS 0x7D decoded", {0x7E, 0x29, 0xA2, 0x74, 0x7D, 0x5D, 0x7E}, false, {0x7E, 0x29, 0xA2, 0x74, 0x7D, 0x7E}, 0},
        {"unknown escape dropped", {0x7E, 0x02, 0x7D, 0x31, 0x7E}, false, {0x7E, 0x02, 0x7E}, 1},
        {"escape before the closing flag dropped", {0x7E, 0x02, 0x7D, 0x7E}, false, {0x7E, 0x02, 0x7E}, 1},
        {"decoding stops at the closing flag", {0x7E, 0x02, 0x7E, 0x33, 0x44}, false, {0x7E, 0x02, 0x7E}, 0},
        {"bytes 0x5E/0x5D alone are data", {0x7E, 0x5E, 0x5D, 0x7E}, false, {0x7E, 0x5E, 0x5D, 0x7E}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        capture_->Clear();
        BYTE out[64] = {};
        DWORD n = HdlcTranslate(out, c.in.data(), DWORD(c.in.size()), c.encode);
        EXPECT_EQ(Bytes(out, out + n), c.out);
        // The searched text stops before the offending byte's value, so it matches whichever
        // escape was bad; rows expecting 0 also prove that good input logs no error.
        EXPECT_EQ(LogCount(u"Error in decoding data 0x7D 0x"), c.decodeErrors);
    }
    capture_->Clear();
    BYTE out[8];
    const Bytes bad{0x7E, 0x02, 0x7D, 0x31, 0x7E};
    HdlcTranslate(out, bad.data(), DWORD(bad.size()), false);
    EXPECT_EQ(LogCount(u"Error in decoding data 0x7D 0x31"), 1u);
    // A null output gives length 0 instead of a write.
    EXPECT_EQ(HdlcTranslate(nullptr, bad.data(), 5, false), 0u);
}

TEST_F(ProtocolCodecTest, FramesAbove4096BytesAreRefused) {
    // 4094 payload bytes with nothing to escape fit exactly; one escape more does not.
    std::vector<BYTE> frame(4096, 0x11);
    // Without flags at both ends the data would be copied as it is, and the escape set below would
    // not lengthen it.
    frame.front() = frame.back() = 0x7E;
    std::vector<BYTE> out(8192);
    EXPECT_EQ(HdlcTranslate(out.data(), frame.data(), 4096, true), 4096u);
    // One inner 0x7D becomes two bytes, so the output would need 4097 and the call returns 0.
    frame[10] = 0x7D;
    EXPECT_EQ(HdlcTranslate(out.data(), frame.data(), 4096, true), 0u);
    // Here the input length alone is over the limit, so even unframed data that would merely be
    // copied is refused.
    std::vector<BYTE> big(4097, 0x11);
    EXPECT_EQ(HdlcTranslate(out.data(), big.data(), 4097, false), 0u);
    // In place, as the builders use it.
    std::vector<BYTE> inPlace{0x7E, 0x7D, 0x7E, 0x7E};
    // The four bytes grow to six in the same storage, so the vector needs the room beforehand. The
    // encoder must also not overwrite input it has yet to read: the inner 7D 7E becomes 7D 5D 7D
    // 5E.
    inPlace.resize(16);
    EXPECT_EQ(HdlcTranslate(inPlace.data(), inPlace.data(), 4, true), 6u);
    EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + 6), (Bytes{0x7E, 0x7D, 0x5D, 0x7D, 0x5E, 0x7E}));
}

TEST_F(ProtocolCodecTest, TBufferBoundaryTable) {
    CaptureLog();
    enum Op { PutB, PutW, PutL, PutLL, GetB, GetW, GetL, GetLL, PeekB, PeekW, PeekL, PokeB, PokeW, PokeL, IncB, IncU, IdxB, IdxU };
    // The index is where the view's cursor starts; pos is the argument of the Peek, Poke and Index
    // calls and the step of the Increment calls.
    struct Case {
        Op op;
        WORD size, index, pos;
        bool ok;
        const char16_t *failure;
    };
    // Rows come mostly in pairs around the limit: PutLong at index 4 of 8 ends at 8 and fits, at 5
    // it would end at 9. An increment may land on the size itself (1 + 3 = 4), while IndexB at 4
    // fails because no byte lies there. With 0xFFFF + 1, a 16-bit sum would wrap to 0 and pass
    // wrongly.
    const Case cases[] = {
        {PutB, 4, 3, 0, true, nullptr},
        {PutB, 4, 4, 0, false, u"TBuffer::PutByte - DUZAZO_ERR_MEMORY_ERROR"},
        {PutW, 4, 2, 0, true, nullptr},
        {PutW, 4, 3, 0, false, u"TBuffer::PutWord - DUZAZO_ERR_MEMORY_ERROR"},
        {PutL, 8, 4, 0, true, nullptr},
        {PutL, 8, 5, 0, false, u"TBuffer::PutLong - DUZAZO_ERR_MEMORY_ERROR"},
        {PutLL, 8, 0, 0, true, nullptr},
        {PutLL, 8, 1, 0, false, u"TBuffer::PutLongLong - DUZAZO_ERR_MEMORY_ERROR"},
        {GetB, 4, 3, 0, true, nullptr},
        {GetB, 4, 4, 0, false, u"TBuffer::GetByte - DUZAZO_ERR_MALFORMED_QMI_RESPONSE_RECEIVED"},
        {GetW, 4, 3, 0, false, u"TBuffer::GetWord - DUZAZO_ERR_MALFORMED_QMI_RESPONSE_RECEIVED"},
        {GetL, 8, 4, 0, true, nullptr},
        {GetL, 8, 5, 0, false, u"TBuffer::GetLong - DUZAZO_ERR_MALFORMED_QMI_RESPONSE_RECEIVED"},
        {GetLL, 8, 1, 0, false, u"TBuffer::GetLongLong - DUZAZO_ERR_MALFORMED_QMI_RESPONSE_RECEIVED"},
        {PeekB, 4, 0, 3, true, nullptr},
        {PeekB, 4, 0, 4, false, u"TBuffer::PeekByte - DUZAZO_ERR_MALFORMED_QMI_RESPONSE_RECEIVED"},
        {PeekW, 4, 0, 3, false, u"TBuffer::PeekWord - DUZAZO_ERR_MALFORMED_QMI_RESPONSE_RECEIVED"},
        {PeekL, 4, 0, 0, true, nullptr},
        {PeekL, 4, 0, 1, false, u"TBuffer::PeekLong - DUZAZO_ERR_MALFORMED_QMI_RESPONSE_RECEIVED"},
        {PokeB, 4, 0, 4, false, u"TBuffer::PokeByte - DUZAZO_ERR_MEMORY_ERROR"},
        {PokeW, 4, 0, 2, true, nullptr},
        {PokeW, 4, 0, 3, false, u"TBuffer::PokeWord - DUZAZO_ERR_MEMORY_ERROR"},
        {PokeL, 4, 0, 1, false, u"TBuffer::PokeLong - DUZAZO_ERR_MEMORY_ERROR"},
        {PokeL, 0xFFFF, 0, 0xFFFC, false, u"TBuffer::PokeLong - DUZAZO_ERR_MEMORY_ERROR"},  // no 16-bit wrap
        {IncB, 4, 1, 3, true, nullptr},
        {IncB, 4, 2, 3, false, u"TBuffer::IncrementIndexB - DUZAZO_ERR_MEMORY_ERROR"},
        {IncU, 4, 2, 3, false, u"TBuffer::IncrementIndexU - DUZAZO_ERR_MALFORMED_QMI_RESPONSE_RECEIVED"},
        {IncU, 0xFFFF, 0xFFFF, 1, false, u"TBuffer::IncrementIndexU - DUZAZO_ERR_MALFORMED_QMI_RESPONSE_RECEIVED"},
        {IdxB, 4, 0, 3, true, nullptr},
        {IdxB, 4, 0, 4, false, u"TBuffer::IndexB - DUZAZO_ERR_MEMORY_ERROR"},
        {IdxU, 4, 0, 4, false, u"TBuffer::IndexU - DUZAZO_ERR_MALFORMED_QMI_RESPONSE_RECEIVED"},
    };
    // One byte more than the largest WORD size, so that even a view of 0xFFFF bytes has a byte
    // behind it to watch.
    static BYTE storage[0x10000];
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(row++);
        capture_->Clear();
        // No byte of the pattern is zero, which the Peek rows depend on: a zero result can then
        // only mean failure. Refilling for each row removes what the previous one wrote.
        for (size_t i = 0; i < sizeof storage; ++i) storage[i] = BYTE(0xA0 + i % 16);
        const BYTE before[8] = {storage[0], storage[1], storage[2], storage[3],
                                storage[4], storage[5], storage[6], storage[7]};
        TBuffer b(storage, c.size);
        b.SetIndex(c.index);
        bool ok = false;
        ULONGLONG got = 0;
        switch (c.op) {
        case PutB: ok = b.PutByte(0x11) != nullptr; break;
        case PutW: ok = b.PutWord(0x2211) != nullptr; break;
        case PutL: ok = b.PutLong(0x44332211) != nullptr; break;
        case PutLL: ok = b.PutLongLong(0x8877665544332211ull) != nullptr; break;
        // A Get returns just the value, so success is read from the index having moved.
        case GetB: got = b.GetByte(); ok = b.GetIndex() != c.index; break;
        case GetW: got = b.GetWord(); ok = b.GetIndex() != c.index; break;
        case GetL: got = b.GetLong(); ok = b.GetIndex() != c.index; break;
        case GetLL: got = b.GetLongLong(); ok = b.GetIndex() != c.index; break;
        // A Peek leaves the index alone, so a nonzero value is the only sign of success.
        case PeekB: got = b.PeekByte(c.pos); ok = got != 0; break;
        case PeekW: got = b.PeekWord(c.pos); ok = got != 0; break;
        case PeekL: got = b.PeekLong(c.pos); ok = got != 0; break;
        case PokeB: ok = b.PokeByte(c.pos, 0x11) != nullptr; break;
        case PokeW: ok = b.PokeWord(c.pos, 0x2211) != nullptr; break;
        case PokeL: ok = b.PokeLong(c.pos, 0x44332211) != nullptr; break;
        case IncB: ok = b.IncrementIndexB(c.pos) != nullptr; break;
        case IncU: ok = b.IncrementIndexU(c.pos) != nullptr; break;
        case IdxB: ok = b.IndexB(c.pos) != nullptr; break;
        case IdxU: ok = b.IndexU(c.pos) != nullptr; break;
        }
        EXPECT_EQ(ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(LogCount(c.failure), 1u) << Log();
            EXPECT_EQ(got, 0u);
            // Nothing changes: the index stays, no byte is written.
            if (c.op != IdxB && c.op != IdxU) {
                EXPECT_EQ(b.GetIndex(), c.index);
            }
            EXPECT_EQ(memcmp(storage, before, 8), 0);
            // The tail matters for the 0xFFFF views: a PokeLong at 0xFFFC that slipped through
            // would change the last four bytes of the storage.
            for (size_t i = 0xFFF0; i < 0x10000; ++i) ASSERT_EQ(storage[i], BYTE(0xA0 + i % 16));
        } else {
            EXPECT_EQ(LogCount(u"DUZAZO"), 0u);
        }
    }
}

TEST_F(ProtocolCodecTest, TBufferLittleEndianAndCopyFrom) {
    BYTE a[16] = {};
    TBuffer b(a, 16);
    // Each Put returns the buffer, so the calls chain. They write 1 + 2 + 4 + 8 = 15 bytes, and
    // the values are chosen so that low byte first yields 1 to 15 in order.
    b.PutByte(0x01)->PutWord(0x0302)->PutLong(0x07060504)->PutLongLong(0x0F0E0D0C0B0A0908ull);
    EXPECT_EQ(b.GetIndex(), 15);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(a[i], i + 1);
    b.SetIndex(1);
    EXPECT_EQ(b.GetWord(), 0x0302);
    // PeekLong takes an absolute position, and the index stays at the 3 that GetWord left.
    EXPECT_EQ(b.PeekLong(3), 0x07060504u);
    EXPECT_EQ(b.GetIndex(), 3);

    BYTE small[4] = {};
    TBuffer dst(small, 4);
    TBuffer src(a, 16);
    EXPECT_EQ(dst.CopyFrom(src), nullptr);  // larger than the view: refused, nothing copied
    EXPECT_EQ(small[0], 0);
    TBuffer src3(a, 3);
    // CopyFrom takes over size and index along with the bytes: the view of 4 becomes one of 3, and
    // the next GetByte reads a[1], which is 2.
    src3.SetIndex(1);
    EXPECT_NE(dst.CopyFrom(src3), nullptr);
    EXPECT_EQ(dst.GetSize(), 3);
    EXPECT_EQ(dst.GetIndex(), 1);
    EXPECT_EQ(dst.GetByte(), 0x02);
}

TEST_F(ProtocolCodecTest, DumpDataLines) {
    CaptureLog();
    // The two overrides only make the class usable here; DumpData itself calls for no port or
    // transaction.
    struct Dumper : CProtocol {
        DWORD SendTestCmds() override { return 0; }
        DWORD ParseResponse(Transaction *) override { return 0; }
    } d;
    Bytes bytes;
    // Eighteen bytes fill one row of 16 and leave two for a short row, whose hex column is padded
    // by 14 × 3 spaces to keep the text aligned.
    for (int i = 0; i < 18; ++i) bytes.push_back(BYTE(0x30 + i));
    // 0x7E is printed as its character, while the control byte 0x1F shows as a dot.
    bytes[1] = 0x7E;
    bytes[2] = 0x1F;
    d.DumpData(bytes.data(), DWORD(bytes.size()), true);
    std::string log = Log();
    EXPECT_NE(log.find("<<<<<-----"), std::string::npos);
    EXPECT_NE(log.find("   30 7E 1F 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F   0~.3456789:;<=>?"), std::string::npos) << log;
    EXPECT_NE(log.find("   40 41 " + std::string(14 * 3, ' ') + "  @A"), std::string::npos) << log;
    d.DumpData(bytes.data(), 1, false);
    EXPECT_NE(Log().find("----->>>>>"), std::string::npos);
}

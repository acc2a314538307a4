// Sahara sessions against a scripted module: the module speaks first, then
// sends one packet after each thing the updater writes.
#include "protocol_fixture.h"
#include "protocol_sahara.h"

using namespace fwtest;

namespace {
// The length argument changes only the length field. The packet stays twelve words, so Hello(0,
// 44) is still 48 bytes long but announces 44.
Bytes Hello(DWORD mode, DWORD length = 48) { return Words({1, length, 2, 1, 0x400, mode, 0, 0, 0, 0, 0, 0}); }
Bytes Read(DWORD image, DWORD offset, DWORD length) { return Words({3, 20, image, offset, length}); }
Bytes End(DWORD image, DWORD status) { return Words({4, 16, image, status}); }
Bytes DoneResponse() { return Words({6, 12, 0}); }
Bytes HelloResponse() { return Words({2, 48, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}); }
Bytes Done() { return Words({5, 8}); }
Bytes Reset() { return Words({7, 8}); }

std::vector<BYTE> Image() {
    std::vector<BYTE> image(5000);
    // i * 31 alone would repeat every 256 bytes. Adding i / 256 shifts each block by one, so data
    // served 256 bytes off does not compare equal.
    for (size_t i = 0; i < image.size(); ++i) image[i] = BYTE(i * 31 + i / 256);
    return image;
}
Bytes Slice(DWORD offset, DWORD length) {
    // Built once and shared by all rows. The range is not checked here, so offset + length must
    // stay within the 5000 bytes.
    static const std::vector<BYTE> image = Image();
    return Bytes(image.begin() + offset, image.begin() + offset + length);
}
}  // namespace

class ProtocolSaharaTest : public ProtocolTest {};

TEST_F(ProtocolSaharaTest, SessionTable) {
    const std::vector<BYTE> image = Image();
    struct Row {
        const char *what;
        std::vector<Bytes> module;  // the first at once, then one per write of the updater
        DWORD probeRc;
        DWORD transferRc;  // (not run when the probe fails)
        // Compared whole and in order, so an extra, missing or resent packet fails the row.
        std::vector<Bytes> writes;
    };
    // In the first row the Hello is queued at once, the Hello response releases Read(13, 0, 100),
    // those 100 bytes release the read of 4900, these release the end of image, and Done releases
    // its response. Two rows probe the range check: 4990 + 11 is 5001, one past the end, and
    // 0xFFFFFFF0 + 0x20 wraps to 0x10, which a 32-bit sum would take for a valid end. Both must
    // give 68 with no data written.
    const Row rows[] = {
        {"whole exchange",
         {Hello(0), Read(13, 0, 100), Read(13, 100, 4900), End(13, 0), DoneResponse()},
         0, 0,
         {HelloResponse(), Slice(0, 100), Slice(100, 4900), Done()}},
        {"uneven offsets and lengths",
         {Hello(0), Read(13, 4095, 3), Read(13, 1, 4096), Read(13, 4999, 1), End(13, 0), DoneResponse()},
         0, 0,
         {HelloResponse(), Slice(4095, 3), Slice(1, 4096), Slice(4999, 1), Done()}},
        {"first 4096 bytes of the programmer",
         {Hello(0), Read(13, 0, 4096), End(13, 0), DoneResponse()}, 0, 0,
         {HelloResponse(), Slice(0, 4096), Done()}},
        {"reset response taken as the done answer",
         {Hello(0), End(13, 0), Words({8, 8})}, 0, 0, {HelloResponse(), Done()}},
        {"other answer to done", {Hello(0), End(13, 0), Read(13, 0, 4)}, 0, 68, {HelloResponse(), Done()}},
        {"mode 1 Hello", {Hello(1), Words({8, 8})}, 87, 0, {Reset()}},
        {"Hello of 44 bytes", {Hello(0, 44), Words({8, 8})}, 68, 0, {Reset()}},
        {"no Hello", {}, 85, 0, {Reset(), Reset()}},
        {"read for another image", {Hello(0), Read(7, 0, 16)}, 0, 86, {HelloResponse()}},
        {"end of image with an error", {Hello(0), Read(13, 0, 8), End(13, 3)}, 0, 68, {HelloResponse(), Slice(0, 8)}},
        {"no next command", {Hello(0), Read(13, 0, 8)}, 0, 85, {HelloResponse(), Slice(0, 8)}},
        {"range past the end", {Hello(0), Read(13, 4990, 11)}, 0, 68, {HelloResponse()}},
        {"range that wraps in 32 bits", {Hello(0), Read(13, 0xFFFFFFF0u, 0x20)}, 0, 68, {HelloResponse()}},
        {"unknown packet", {Hello(0), Words({9, 8})}, 0, 68, {HelloResponse()}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        port_ = std::make_unique<ScriptedPort>();
        // Must follow the replacement directly, since the serial API still points at the port just
        // destroyed.
        SetSerialApi(port_.get());
        port_->syncFirstRead = true;
        size_t next = 0;
        // Queued before Initialize because the module speaks first. The "no Hello" row has an
        // empty list and starts in silence.
        if (!r.module.empty()) port_->Queue(r.module[next++]);
        // Once the list is used up the module stays silent, which is how "no next command" reaches
        // its time-out result of 85.
        port_->responder = [&](const Bytes &) {
            if (next < r.module.size()) port_->Queue(r.module[next++]);
        };
        CSaharaProtocol p;
        ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
        EXPECT_EQ(p.SendTestCmds(), r.probeRc);
        if (r.probeRc == 0) {
            // 13 is the image number the module has to ask for; the row that reads image 7 expects
            // 86.
            EXPECT_EQ(p.TransferImage(13, image.data(), DWORD(image.size())), r.transferRc);
        }
        EXPECT_EQ(port_->Writes(), r.writes);
        p.Shutdown();
    }
}

TEST_F(ProtocolSaharaTest, HelloSentBeforeAnyRequestIsKept) {
    // The module's Hello is read as soon as the read thread starts.
    port_->syncFirstRead = true;
    port_->Queue(Hello(0));
    CSaharaProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    EXPECT_EQ(p.ProcessHello(), 0u);
    EXPECT_EQ(p.GetModuleHello().maxCommandLength, 0x400u);
    p.Shutdown();
}

TEST_F(ProtocolSaharaTest, LargeReadIsServedWhole) {
    // A reply above 64 KB goes in pieces the port can take, all of it.
    std::vector<BYTE> image(200000);
    // Bytes 64 KB apart differ in their top bit, so two neighbouring 64 KB pieces sent in the
    // wrong order would show.
    for (size_t i = 0; i < image.size(); ++i) image[i] = BYTE(i ^ (i >> 9));
    port_->syncFirstRead = true;
    // A result of 0 refuses the block and any other is the number of bytes taken, so a single
    // write of all 150001 bytes would never get through.
    port_->writeRule = [](size_t, DWORD size) { return size > 65536 ? 0 : int(size); };
    std::vector<Bytes> module{Hello(0), Read(13, 3, 150001), End(13, 0), DoneResponse()};
    size_t next = 0;
    port_->Queue(module[next++]);
    size_t dataBytes = 0;
    port_->responder = [&](const Bytes &w) {
        // Writes are told apart by size alone: 48 is the Hello response and 8 is Done. Everything
        // else counts as image data.
        if (w.size() != 48 && w.size() != 8) dataBytes += w.size();
        // The end of image may follow only the last data piece. Answering each piece, as the table
        // test does, would end the image too early.
        if (w.size() == 48 || w.size() == 8 || dataBytes == 150001)
            if (next < module.size()) port_->Queue(module[next++]);
    };
    CSaharaProtocol p;
    ASSERT_TRUE(p.Initialize(u"ZEQ5:"));
    ASSERT_EQ(p.SendTestCmds(), 0u);
    EXPECT_EQ(p.TransferImage(13, image.data(), DWORD(image.size())), 0u);
    Bytes served;
    auto writes = port_->Writes();
    // Leaves out the Hello response at the front and Done at the back. Written as i + 1 < size()
    // because size() - 1 would wrap if nothing had been written.
    for (size_t i = 1; i + 1 < writes.size(); ++i) served.insert(served.end(), writes[i].begin(), writes[i].end());
    EXPECT_EQ(served, Bytes(image.begin() + 3, image.begin() + 3 + 150001));
    p.Shutdown();
}

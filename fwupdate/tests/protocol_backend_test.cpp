// The serial protocols behind the engine's backend calls.
#include "protocol_backend.h"
#include "protocol_fixture.h"

using namespace fwtest;

// A scripted port stands in for the module: its responder queues an answer for each write it
// knows, the search tries the port names in turn, and the later DM calls run on the port the
// search left open, until ShutdownProtocol closes it.
class ProtocolBackendTest : public ProtocolTest {};

TEST_F(ProtocolBackendTest, SearchAndCommands) {
    CProtocolBackend b;
    // The DM version answer on ZEQ6: only.
    Bytes version = Cat({{0x00}, Bytes(38, '1'), {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, Bytes(8, 0)});
    // Silence on any other port forces the search past ZEQ5: to the second name.
    port_->responder = [&](const Bytes &w) {
        if (port_->openNames.back() != u"ZEQ6:") return;
        if (w[0] == 0x00) port_->Queue(version);
        if (w[0] == 0x29) port_->Queue({0x29, 0x02, 0x00});
    };
    std::u16string found;
    EXPECT_EQ(b.SearchProtocol(PROTO_DM, {u"ZEQ5:", u"ZEQ6:"}, &found), 0u);
    EXPECT_EQ(found, u"ZEQ6:");
    EXPECT_EQ(g_Modem.m_dwProtocolFound.load(), DWORD(PROTO_DM));
    char text[17] = {};
    EXPECT_TRUE(b.ReadDmAppVersion(text, sizeof text));
    EXPECT_STREQ(text, "AB_CD_EF_GH");
    EXPECT_EQ(b.DmResetDevice(), 0u);
    EXPECT_EQ(port_->Writes().back(), (Bytes{0x29, 0x02, 0x00, 0x59, 0x6A, 0x7E}));
    b.ShutdownProtocol(PROTO_DM);
    EXPECT_FALSE(b.m_Dm.IsOpen());
    EXPECT_FALSE(port_->isOpen);
    EXPECT_EQ(b.SearchProtocol(99, {u"ZEQ5:"}, &found), 57u);
}

// Layouts and codes of the device structures, and the IP helper's adapter list.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "ce/device_control.h"
#include "devices_test_util.h"

namespace {

// Programs and drivers pass these codes as plain numbers, so the values themselves are pinned. A
// code holds the device type from bit 16 up, the function from bit 2 and the method in the two
// lowest bits: 0x001B0050 is function 20 of type 0x1B, and neighbouring functions lie 4 apart.
TEST(DevicesLayout, DeviceControlCodes) {
    const struct {
        DWORD code, expected;
    } table[] = {
        {IOCTL_SERIAL_SET_BREAK_ON, 0x001B0004},  {IOCTL_SERIAL_SET_BREAK_OFF, 0x001B0008},
        {IOCTL_SERIAL_SET_DTR, 0x001B000C},       {IOCTL_SERIAL_CLR_DTR, 0x001B0010},
        {IOCTL_SERIAL_SET_RTS, 0x001B0014},       {IOCTL_SERIAL_CLR_RTS, 0x001B0018},
        {IOCTL_SERIAL_SET_XOFF, 0x001B001C},      {IOCTL_SERIAL_SET_XON, 0x001B0020},
        {IOCTL_SERIAL_GET_WAIT_MASK, 0x001B0024}, {IOCTL_SERIAL_SET_WAIT_MASK, 0x001B0028},
        {IOCTL_SERIAL_WAIT_ON_MASK, 0x001B002C},  {IOCTL_SERIAL_GET_COMMSTATUS, 0x001B0030},
        {IOCTL_SERIAL_GET_MODEMSTATUS, 0x001B0034}, {IOCTL_SERIAL_GET_PROPERTIES, 0x001B0038},
        {IOCTL_SERIAL_SET_TIMEOUTS, 0x001B003C},  {IOCTL_SERIAL_GET_TIMEOUTS, 0x001B0040},
        {IOCTL_SERIAL_PURGE, 0x001B0044},         {IOCTL_SERIAL_SET_QUEUE_SIZE, 0x001B0048},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, 0x001B004C}, {IOCTL_SERIAL_GET_DCB, 0x001B0050},
        {IOCTL_SERIAL_SET_DCB, 0x001B0054},       {IOCTL_SERIAL_ENABLE_IR, 0x001B0058},
        {IOCTL_SERIAL_DISABLE_IR, 0x001B005C},    {IOCTL_PSL_NOTIFY, 0x010303FF},
        {IOCTL_POWER_CAPABILITIES, 0x00321000},   {IOCTL_POWER_GET, 0x00321004},
        {IOCTL_POWER_SET, 0x00321008},
    };
    // The comparison prints decimal numbers; the hex value in the message helps to find the row.
    for (auto &e : table) EXPECT_EQ(e.code, e.expected) << std::hex << e.expected;
}

// The DCB's flag bits sit in its third DWORD, lowest bit first.
TEST(DevicesLayout, DcbFlagBits) {
    // Each row sets one field of a zeroed DCB. The two control fields are two bits wide:
    // fDtrControl starts at bit 4, so 2 gives 0x20, and fRtsControl starts at bit 12, so 3 gives
    // 0x3000.
    const struct {
        void (*set)(DCB &);
        DWORD word;
    } bits[] = {
        {[](DCB &d) { d.fBinary = 1; }, 0x1},           {[](DCB &d) { d.fParity = 1; }, 0x2},
        {[](DCB &d) { d.fOutxCtsFlow = 1; }, 0x4},      {[](DCB &d) { d.fOutxDsrFlow = 1; }, 0x8},
        {[](DCB &d) { d.fDtrControl = 2; }, 0x20},      {[](DCB &d) { d.fDsrSensitivity = 1; }, 0x40},
        {[](DCB &d) { d.fTXContinueOnXoff = 1; }, 0x80}, {[](DCB &d) { d.fOutX = 1; }, 0x100},
        {[](DCB &d) { d.fInX = 1; }, 0x200},            {[](DCB &d) { d.fErrorChar = 1; }, 0x400},
        {[](DCB &d) { d.fNull = 1; }, 0x800},           {[](DCB &d) { d.fRtsControl = 3; }, 0x3000},
        {[](DCB &d) { d.fAbortOnError = 1; }, 0x4000},
    };
    for (auto &b : bits) {
        DCB d{};
        b.set(d);
        BYTE raw[sizeof(DCB)];
        std::memcpy(raw, &d, sizeof(d));
        // Put together from the bytes at offset 8, lowest first, so the check is on the memory
        // layout and not on the bit-field names. The cast keeps the top byte from being shifted
        // into the sign bit of an int.
        DWORD word = raw[8] | raw[9] << 8 | raw[10] << 16 | static_cast<DWORD>(raw[11]) << 24;
        EXPECT_EQ(word, b.word);
        EXPECT_EQ(DcbFlags(d), b.word);
        DCB back{};
        SetDcbFlags(back, b.word);
        // Comparing the whole structure also shows that SetDcbFlags changed no byte outside the
        // flag word.
        EXPECT_EQ(std::memcmp(&back, &d, sizeof(d)), 0);
    }
    // Three WORDs follow the flags at 12, 14 and 16, which puts ByteSize at 18; from there on the
    // fields are single bytes up to EvtChar at 25.
    EXPECT_EQ(offsetof(DCB, wReserved), 12u);
    EXPECT_EQ(offsetof(DCB, ByteSize), 18u);
    EXPECT_EQ(offsetof(DCB, XonChar), 21u);
    EXPECT_EQ(offsetof(DCB, EvtChar), 25u);
}

TEST(DevicesLayout, RecordSizesAndOffsets) {
    EXPECT_EQ(sizeof(DCB), 28u);
    EXPECT_EQ(sizeof(COMMTIMEOUTS), 20u);
    EXPECT_EQ(sizeof(COMSTAT), 12u);
    // The last member, a single WCHAR at offset 60, ends at 62; DWORD alignment rounds the size up
    // to 64.
    EXPECT_EQ(sizeof(COMMPROP), 64u);
    EXPECT_EQ(offsetof(COMMPROP, wSettableData), 40u);
    EXPECT_EQ(offsetof(COMMPROP, dwCurrentTxQueue), 44u);
    EXPECT_EQ(offsetof(COMMPROP, wcProvChar), 60u);
    EXPECT_EQ(sizeof(SERIAL_DEV_STATUS), 16u);
    EXPECT_EQ(sizeof(DEVICE_PSL_NOTIFY), 16u);
    EXPECT_EQ(sizeof(POWER_CAPABILITIES), 48u);
    // Three single bytes come first and are padded to 4. Power and Latency then take five DWORDs
    // each, 20 bytes, which gives the offsets 24 and 44.
    EXPECT_EQ(offsetof(POWER_CAPABILITIES, Power), 4u);
    EXPECT_EQ(offsetof(POWER_CAPABILITIES, Latency), 24u);
    EXPECT_EQ(offsetof(POWER_CAPABILITIES, Flags), 44u);
    EXPECT_EQ(sizeof(CEDEVICE_POWER_STATE), 4u);
    EXPECT_EQ(sizeof(POWER_BROADCAST), 16u);
    EXPECT_EQ(offsetof(POWER_BROADCAST, SystemPowerState), 12u);
    EXPECT_EQ(sizeof(MSGQUEUEOPTIONS), 20u);
    EXPECT_EQ(sizeof(MSGQUEUEINFO), 28u);
    EXPECT_EQ(offsetof(DEVDETAIL, szName), 28u);
}

class DevicesAdapters : public ce::testing::DeviceTest {};

TEST_F(DevicesAdapters, GetAdaptersInfoSizeQueryAndList) {
    ULONG len = 0;
    // A fresh device has no adapters, and that is reported as ERROR_NO_DATA, not as a buffer that
    // is too small.
    EXPECT_EQ(GetAdaptersInfo(nullptr, &len), static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    ce::devices::AdapterInfo a;
    a.name = "ZQUlvoUSBNDIS1";
    a.description = "modem";
    a.address = {2, 0x50, 0xF3, 0, 0, 1};
    a.ipAddress = "192.168.1.2";
    ce::devices::AddAdapter(a);
    a.name = "LOOP1";
    // The second adapter has no hardware address but keeps the description and IP address of the
    // first.
    a.address.clear();
    ce::devices::AddAdapter(a);

    EXPECT_EQ(GetAdaptersInfo(nullptr, &len), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(len, 2 * sizeof(IP_ADAPTER_INFO));
    std::vector<BYTE> buf(len);
    // One byte short has to fail like the size query does, and the size needed is written back
    // over the short one.
    ULONG shortLen = len - 1;
    EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &shortLen),
              static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(shortLen, len);
    auto *info = reinterpret_cast<PIP_ADAPTER_INFO>(buf.data());
    ASSERT_EQ(GetAdaptersInfo(info, &len), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_STREQ(info->AdapterName, "ZQUlvoUSBNDIS1");
    EXPECT_EQ(info->AddressLength, 6u);
    EXPECT_EQ(info->Address[2], 0xF3);
    // The pointer leads into the same record of the caller's buffer, so a record copied elsewhere
    // would still point at the old place.
    EXPECT_EQ(info->CurrentIpAddress, &info->IpAddressList);
    EXPECT_STREQ(info->IpAddressList.IpAddress.String, "192.168.1.2");
    ASSERT_NE(info->Next, nullptr);
    EXPECT_STREQ(info->Next->AdapterName, "LOOP1");
    EXPECT_NE(info->Next->Index, info->Index);
    EXPECT_EQ(info->Next->Next, nullptr);

    EXPECT_TRUE(ce::devices::RemoveAdapter("ZQUlvoUSBNDIS1"));
    // The variable still holds the size for two records; zero makes this a plain size query again,
    // which now has to ask for one.
    len = 0;
    EXPECT_EQ(GetAdaptersInfo(nullptr, &len), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(len, sizeof(IP_ADAPTER_INFO));
}

}  // namespace

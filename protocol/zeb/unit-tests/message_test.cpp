// ZEB messages byte for byte: requests as a tool sends them, answers as a
// device sends them.
#include "zeb/message.h"

#include "hex.h"
#include "ipv4.h"

#include <gtest/gtest.h>

namespace {

using testing_support::Bytes;
using testing_support::Hex;
using testing_support::Ip;

// DISCOVER to the broadcast MAC with reply_broadcast 01 is 17 bytes, with length 00 02 and two
// zero payload bytes. TOGGLE_MODE with one byte is 16 bytes, and REBOOT with no payload is just
// the 15-byte header.
TEST(ZebWire, RequestsAreTheDocumentedBytes)
{
    const uint8_t discover_payload[2] = {0, 0};
    EXPECT_EQ(Hex(zeb::EncodeRequest(zeb::kDiscover, zeb::kAnyMac, true, discover_payload)),
              "18 D6 E2 2D 00 FF FF FF FF FF FF 01 00 00 02 00 00");
    const uint8_t normal[1] = {1};
    EXPECT_EQ(Hex(zeb::EncodeRequest(zeb::kToggleMode, {2, 0, 0, 0, 0, 1}, false, normal)),
              "18 D6 E2 2D 07 02 00 00 00 00 01 00 00 00 01 01");
    EXPECT_EQ(Hex(zeb::EncodeRequest(zeb::kReboot, {2, 0, 0, 0, 0, 1}, false, {})),
              "18 D6 E2 2D 02 02 00 00 00 00 01 00 00 00 00");
}

TEST(ZebWire, HeaderNeedsMagicAndFifteenBytes)
{
    // Function 0x87 is the response to function 7, status is 05, and the length 01 02 is read as
    // 0x0102 even though no payload follows. DecodeHeader accepts this because it never compares
    // the length with the size.
    auto good = Bytes("18 D6 E2 2D 87 02 00 00 00 00 01 01 05 01 02");
    auto header = zeb::DecodeHeader(good);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->function, 0x87);
    EXPECT_EQ(header->mac, (zeb::Mac{2, 0, 0, 0, 0, 1}));
    EXPECT_EQ(header->reply_broadcast, 1);
    EXPECT_EQ(header->status, 5);
    EXPECT_EQ(header->payload_length, 0x0102);

    std::vector<uint8_t> encoded(15);
    // Re-encoding the decoded header reproduces the same 15 bytes.
    zeb::EncodeHeader(*header, encoded);
    EXPECT_EQ(encoded, good);

    // Fourteen bytes are one short of a header, and the next datagram differs only in the last
    // magic byte.
    EXPECT_FALSE(zeb::DecodeHeader(Bytes("18 D6 E2 2D 87 02 00 00 00 00 01 01 05 01")));
    EXPECT_FALSE(zeb::DecodeHeader(Bytes("18 D6 E2 2E 87 02 00 00 00 00 01 01 05 01 02")));
}

// Every case is judged as an answer to kToggleMode. The second case is accepted with status 05
// because DecodeResponse ignores the status.
TEST(ZebWire, ResponsesMustMatchFunctionAndLength)
{
    struct Case {
        const char* bytes;
        bool accepted;
    } cases[] = {
        {"18 D6 E2 2D 87 02 00 00 00 00 01 00 00 00 01 01", true},
        {"18 D6 E2 2D 87 02 00 00 00 00 01 00 05 00 00", true},
        {"18 D6 E2 2D 07 02 00 00 00 00 01 00 00 00 01 01", false},    // a request
        {"18 D6 E2 2D 82 02 00 00 00 00 01 00 00 00 01 00", false},    // another function
        {"18 D6 E2 2D 87 02 00 00 00 00 01 00 00 00 02 01", false},    // shorter than it says
        {"18 D6 E2 2D 87 02 00 00 00 00 01 00 00 00 01 01 00", false}, // longer than it says
    };
    for (const Case& c : cases)
        EXPECT_EQ(zeb::DecodeResponse(Bytes(c.bytes), zeb::kToggleMode).has_value(), c.accepted) << c.bytes;
}

zeb::DeviceDescription Demo()
{
    zeb::DeviceDescription device;
    device.mac = {2, 0, 0, 0, 0, 1};
    device.product = "Demo Controller";
    device.usb_id = 0x1A2B;
    device.serial = "020000000001";
    device.platform_version = {2, 10, 3};
    device.bootloader_version = {1, 4, 2};
    device.dhcp = false;
    device.address = 0x0A4DA8C0; // 192.168.77.10 as it lies in memory on a little-endian host
    device.netmask = 0x00FFFFFF;
    device.gateway = 0x014DA8C0;
    return device;
}

// A whole 350-byte DISCOVER answer with function 0x80 and payload length 335, written as 01 4F.
std::vector<uint8_t> DiscoverResponse(const zeb::DeviceDescription& device)
{
    std::vector<uint8_t> datagram(zeb::kDiscoverResponseSize);
    zeb::EncodeHeader({.function = zeb::kDiscover | zeb::kResponseBit,
                       .mac = device.mac,
                       .reply_broadcast = 1,
                       .payload_length = zeb::kDiscoverPayloadSize},
                      datagram);
    // The template subspan gives the fixed-extent span of 335 bytes that EncodeDiscoverPayload's
    // parameter requires.
    zeb::EncodeDiscoverPayload(device, std::span(datagram).subspan<zeb::kHeaderSize, zeb::kDiscoverPayloadSize>());
    return datagram;
}

TEST(ZebWire, DiscoverPayloadAtItsOffsets)
{
    auto datagram = DiscoverResponse(Demo());
    // Status 00 and length 01 4F come first. Then come the unwritten byte at offset 15, the USB id
    // 0x1A2B stored little-endian as 2B 1A 00 00, and the 15-character product starting at offset
    // 20.
    std::string expected = "18 D6 E2 2D 80 02 00 00 00 00 01 01 00 01 4F"
                           " 00 2B 1A 00 00"
                           " 44 65 6D 6F 20 43 6F 6E 74 72 6F 6C 6C 65 72";
    auto want = Bytes(expected);
    // NULs pad the product field up to the info MAC at offset 52.
    want.resize(52, 0);
    // Next come the MAC, DHCP 00, then address, netmask and gateway, and the platform version 02
    // 0A 03. A zero follows at offset 74, then the bootloader version at 75 and the ASCII serial
    // at 78 to 89.
    auto rest = Bytes("02 00 00 00 00 01 00 C0 A8 4D 0A FF FF FF 00 C0 A8 4D 01 02 0A 03 00 01 04 02"
                      " 30 32 30 30 30 30 30 30 30 30 30 31");
    want.insert(want.end(), rest.begin(), rest.end());
    // The reserved tail is zero up to 350 bytes.
    want.resize(350, 0);
    EXPECT_EQ(Hex(datagram), Hex(want));
}

TEST(ZebWire, DiscoverRoundTripsAndCutsLongTexts)
{
    auto device = Demo();
    // The product is 40 characters, so it is cut to the 32-byte field, which then holds no NUL;
    // TextField reads it back to the field's end.
    device.product = std::string(40, 'P'); // a full field has no NUL
    device.dhcp = true;
    auto decoded = zeb::DecodeDiscoverResponse(DiscoverResponse(device));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->product, std::string(32, 'P'));
    EXPECT_EQ(decoded->serial, device.serial);
    EXPECT_EQ(decoded->mac, device.mac);
    EXPECT_EQ(decoded->usb_id, device.usb_id);
    EXPECT_TRUE(decoded->dhcp);
    EXPECT_EQ(decoded->address, device.address);
    EXPECT_EQ(decoded->netmask, device.netmask);
    EXPECT_EQ(decoded->gateway, device.gateway);
    EXPECT_EQ(decoded->platform_version, device.platform_version);
    EXPECT_EQ(decoded->bootloader_version, device.bootloader_version);
}

TEST(ZebWire, OnlySuccessfulWholeDiscoverAnswersDescribeADevice)
{
    auto datagram = DiscoverResponse(Demo());
    auto failed = datagram;
    // A status of kFailed alone is enough to refuse the description.
    failed[zeb::kStatusOffset] = zeb::kFailed;
    EXPECT_FALSE(zeb::DecodeDiscoverResponse(failed));
    auto cut = datagram;
    // At 349 bytes the header still claims 335 payload bytes, so DecodeResponse already refuses
    // the datagram.
    cut.pop_back();
    EXPECT_FALSE(zeb::DecodeDiscoverResponse(cut));
    // This header-only answer has status 01 and length 0. It passes DecodeResponse but fails both
    // the 350-byte check and the status check.
    EXPECT_FALSE(zeb::DecodeDiscoverResponse(Bytes("18 D6 E2 2D 80 02 00 00 00 00 01 00 01 00 00")));
}

TEST(ZebWire, NetworkSettingsPayloadBytes)
{
    zeb::NetworkSettings settings{.dhcp = 0, .address = Ip("192.168.77.10"), .netmask = Ip("255.255.255.0"),
                                  .gateway = Ip("192.168.77.1")};
    auto payload = zeb::EncodeNetworkSettings(settings);
    EXPECT_EQ(Hex(std::vector<uint8_t>(payload.begin(), payload.end())), "00 C0 A8 4D 0A FF FF FF 00 C0 A8 4D 01");
    auto decoded = zeb::DecodeNetworkSettings(payload);
    EXPECT_EQ(decoded.dhcp, 0);
    EXPECT_EQ(decoded.address, settings.address);
    EXPECT_EQ(decoded.netmask, settings.netmask);
    EXPECT_EQ(decoded.gateway, settings.gateway);
    // DHCP 1 with default addresses gives 01 followed by twelve zeros.
    auto dhcp = zeb::EncodeNetworkSettings({.dhcp = 1});
    EXPECT_EQ(Hex(std::vector<uint8_t>(dhcp.begin(), dhcp.end())), "01 00 00 00 00 00 00 00 00 00 00 00 00");
}

} // namespace

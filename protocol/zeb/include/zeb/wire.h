// The ZEB wire format: a 15-byte header, then the payload. Codes, sizes and
// the offset of every field; message.h encodes and decodes with them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeb {

constexpr uint16_t kPort = 4334;
// A daemon's receive buffer: room for any request and the largest response.
constexpr size_t kBufferSize = 1400;

constexpr uint8_t kMagic[4] = {0x18, 0xD6, 0xE2, 0x2D};

// Header fields.
constexpr size_t kMagicOffset = 0;
constexpr size_t kFunctionOffset = 4;
constexpr size_t kMacOffset = 5;
constexpr size_t kReplyBroadcastOffset = 11;
constexpr size_t kStatusOffset = 12;
constexpr size_t kPayloadLengthOffset = 13;
constexpr size_t kHeaderSize = 15;

constexpr uint8_t kResponseBit = 0x80;

enum Function : uint8_t {
    kDiscover = 0,
    kNetworkSettings = 1,
    kReboot = 2,
    kAuthentication = 3,
    kTimeGet = 4,
    kTimeSet = 5,
    kClearStatus = 6,
    kToggleMode = 7,
};

enum Status : uint8_t {
    kSuccess = 0,
    kBadLength = 1,
    kNotSupported = 2,
    kBadParameter = 3,
    kFailed = 4,
    kWrongDevice = 5,
};

// DISCOVER response payload.
constexpr size_t kDiscoverPayloadSize = 335;
constexpr size_t kDiscoverResponseSize = kHeaderSize + kDiscoverPayloadSize; // 350
constexpr size_t kUsbIdOffset = 16;      // 4, little-endian
constexpr size_t kProductOffset = 20;    // 32, NUL-padded
constexpr size_t kProductSize = 32;
constexpr size_t kInfoMacOffset = 52;    // 6
constexpr size_t kDhcpOffset = 58;       // 1
constexpr size_t kAddressOffset = 59;    // 4, network order
constexpr size_t kNetmaskOffset = 63;    // 4
constexpr size_t kGatewayOffset = 67;    // 4
constexpr size_t kPlatformVersionOffset = 71;   // 4
constexpr size_t kBootloaderVersionOffset = 75; // 3
constexpr size_t kSerialOffset = 78;     // 12
constexpr size_t kSerialSize = 12;
constexpr size_t kReservedSize = 260;     // zero
static_assert(kSerialOffset + kSerialSize + kReservedSize == kDiscoverResponseSize);
static_assert(kDiscoverResponseSize <= kBufferSize);

// Request payloads.
constexpr uint16_t kDiscoverRequestPayload = 2;
constexpr uint16_t kNetworkSettingsPayload = 13; // DHCP flag, address, netmask, gateway
constexpr uint16_t kRebootPayload = 0;
constexpr uint16_t kToggleModePayload = 1;
constexpr size_t kSettingsDhcpOffset = 15;
constexpr size_t kSettingsAddressOffset = 16;
constexpr size_t kSettingsNetmaskOffset = 20;
constexpr size_t kSettingsGatewayOffset = 24;

// Responses that carry one byte of payload.
constexpr size_t kShortResponseSize = kHeaderSize + 1;

} // namespace zeb

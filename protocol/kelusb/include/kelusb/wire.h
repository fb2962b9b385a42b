// The USB management protocol: one bulk transfer per request, one per
// response, no header. Byte 0 is the command code; the code fixes where
// every other field lies, in requests and responses alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelusb {

// Every request and response fits the daemon's bulk buffer.
constexpr size_t kBufferSize = 512;

enum Command : uint8_t {
    kPlatformVersion = 0,
    kNoop4 = 4,
    kRecoveryMode = 5,
    kDeviceInfo = 11,
    kNoop12 = 12,
    kPlatformVersionEx = 13,
    kSerialNumber = 14,
    kBootloaderVersion = 15,
    kInterfaceCount = 48,
    kGetNetworkInfo = 49,
    kSetNetworkInfo = 50,
    kInterfaceName = 51,
    kReboot = 255,
};

// The answer to a code the device does not know: this byte, then the code.
constexpr uint8_t kUnsupported = 0x80;

// Field offsets, and the lengths of the responses that have a fixed one.
constexpr size_t kCodeOffset = 0;
constexpr size_t kUnsupportedCodeOffset = 1; // after kUnsupported: the code
constexpr size_t kUnsupportedSize = 2;
constexpr size_t kStatusOffset = 1;     // 4, 12: always 0
constexpr size_t kNoopSize = 2;
constexpr size_t kVersionOffset = 3;    // 0, 13: major, minor, patch (bytes 1 and 2 are 0)
constexpr size_t kVersionExtraOffset = 6; // 13: the fourth byte, 0
constexpr size_t kPlatformVersionSize = 6;
constexpr size_t kPlatformVersionExSize = 7;
constexpr size_t kBootloaderVersionOffset = 1; // 15: major, minor, patch
constexpr size_t kBootloaderVersionSize = 4;
constexpr size_t kIndexOffset = 1;      // 49, 50, 51: the interface index
constexpr size_t kCountOffset = 1;      // 11: the chunk count; 48: the interface count
constexpr size_t kInterfaceCountSize = 2;
constexpr size_t kDhcpOffset = 2;       // 49, 50
constexpr size_t kAddressOffset = 3;    // 49, 50: 4 bytes, network order
constexpr size_t kNetmaskOffset = 7;
constexpr size_t kGatewayOffset = 11;
constexpr size_t kNetworkInfoSize = 15; // the response to 49, and the request 50
constexpr size_t kEchoOffset = 1;       // 50: the DHCP flag as the device took it
constexpr size_t kEchoSize = 2;
constexpr size_t kInfoOffsetOffset = 2; // 11: 4 bytes, big-endian, signed
constexpr size_t kInfoRequestSize = 6;
constexpr size_t kInfoTextOffset = 6;   // 11: the chunk's text, or the length
constexpr size_t kNameLengthOffset = 2; // 51
constexpr size_t kNameOffset = 3;       // 51
constexpr size_t kSerialOffset = 1;     // 14: 12 characters
constexpr size_t kSerialSize = 12;
constexpr size_t kCodeOnlySize = 1;     // 5, 255, and 11 refused

// The most characters one device-information chunk carries.
constexpr uint8_t kDeviceInfoChunk = 249;
static_assert(kInfoTextOffset + kDeviceInfoChunk <= kBufferSize);

} // namespace kelusb

// ZEB messages as values: the header, requests, and the device description
// that a DISCOVER answer carries. Plain functions of bytes, shared by the
// daemon, the configuration client and the tests.
#pragma once

#include "zeb/wire.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zeb {

using Mac = std::array<uint8_t, 6>;
constexpr Mac kAnyMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct Header {
    uint8_t function = 0; // with the response bit
    Mac mac{};
    uint8_t reply_broadcast = 0;
    uint8_t status = 0;
    uint16_t payload_length = 0;
};

// The header of a datagram that starts with the magic and holds at least a
// header; nothing otherwise.
std::optional<Header> DecodeHeader(std::span<const uint8_t> datagram);

// Writes the magic and `header` into the first kHeaderSize bytes of `out`.
void EncodeHeader(const Header& header, std::span<uint8_t> out);

// A whole request: header (status 0) and payload.
std::vector<uint8_t> EncodeRequest(uint8_t function, const Mac& mac, bool reply_broadcast,
                                   std::span<const uint8_t> payload);

// A response to `function`: the right function byte, and exactly as long as
// its header says. Its header, or nothing.
std::optional<Header> DecodeResponse(std::span<const uint8_t> datagram, uint8_t function);

// What a DISCOVER answer says of one device interface.
struct DeviceDescription {
    Mac mac{};
    std::string product;
    uint32_t usb_id = 0;
    std::string serial;
    std::array<uint8_t, 3> platform_version{};
    std::array<uint8_t, 3> bootloader_version{};
    bool dhcp = false;
    uint32_t address = 0; // network byte order
    uint32_t netmask = 0;
    uint32_t gateway = 0;

    bool operator==(const DeviceDescription&) const = default;
};

// The description in a successful 350-byte DISCOVER response; nothing for
// any other datagram.
std::optional<DeviceDescription> DecodeDiscoverResponse(std::span<const uint8_t> datagram);

// The 335-byte payload of a DISCOVER response, at `payload` (offset 15 of the
// datagram). Product and serial are cut to their fields.
void EncodeDiscoverPayload(const DeviceDescription& device, std::span<uint8_t, kDiscoverPayloadSize> payload);

// What a NETWORK_SETTINGS request asks for.
struct NetworkSettings {
    uint8_t dhcp = 0;     // non-zero: DHCP; 0: the static values below
    uint32_t address = 0; // network byte order
    uint32_t netmask = 0;
    uint32_t gateway = 0;
};

// The 13-byte payload of a NETWORK_SETTINGS request, and back.
std::array<uint8_t, kNetworkSettingsPayload> EncodeNetworkSettings(const NetworkSettings& settings);
NetworkSettings DecodeNetworkSettings(std::span<const uint8_t, kNetworkSettingsPayload> payload);

} // namespace zeb

/*
 * Encodes and decodes ZEB datagrams with the offsets from wire.h: the magic, the rest of a 15-byte
 * header, then a payload. EncodeRequest builds a whole request on top of EncodeHeader. Replies are
 * checked in layers: DecodeHeader checks the magic and size, DecodeResponse checks the function
 * and exact length, and DecodeDiscoverResponse checks the DISCOVER size and a success status. The
 * payload encoders and decoders take datagram offsets and subtract kHeaderSize, so the same
 * constants serve whole datagrams and bare payloads. Addresses are copied in the order they are
 * held, so a value kept in network byte order reaches the wire unchanged.
 */
#include "zeb/message.h"

#include "kel/byte_order.h"

#include <algorithm>

namespace zeb {

namespace {

// Text up to the first NUL, or the whole field when it holds none: a 32-byte product field of 32
// letters decodes to all 32.
std::string TextField(std::span<const uint8_t> field)
{
    return std::string(field.begin(), std::find(field.begin(), field.end(), 0));
}

// The field is zero-filled first, so shorter text is NUL-padded. Longer text is cut to the field
// size, and text exactly the field's size leaves no NUL.
void StoreTextField(const std::string& text, std::span<uint8_t> field)
{
    std::fill(field.begin(), field.end(), 0);
    std::copy_n(text.begin(), std::min(text.size(), field.size()), field.begin());
}

} // namespace

std::optional<Header> DecodeHeader(std::span<const uint8_t> datagram)
{
    // Only the magic and the minimum size are checked here; payload_length is not compared with
    // the datagram's size, which DecodeResponse does.
    if (datagram.size() < kHeaderSize || !std::equal(std::begin(kMagic), std::end(kMagic), datagram.begin()))
        return std::nullopt;
    Header header;
    header.function = datagram[kFunctionOffset];
    std::copy_n(datagram.begin() + kMacOffset, header.mac.size(), header.mac.begin());
    header.reply_broadcast = datagram[kReplyBroadcastOffset];
    header.status = datagram[kStatusOffset];
    // The length is big-endian: bytes 01 02 give 0x0102.
    header.payload_length = kel::LoadBe16(&datagram[kPayloadLengthOffset]);
    return header;
}

// `out` must hold at least kHeaderSize bytes. Bytes after the header are left as they are.
void EncodeHeader(const Header& header, std::span<uint8_t> out)
{
    std::copy(std::begin(kMagic), std::end(kMagic), out.begin() + kMagicOffset);
    out[kFunctionOffset] = header.function;
    std::copy(header.mac.begin(), header.mac.end(), out.begin() + kMacOffset);
    out[kReplyBroadcastOffset] = header.reply_broadcast;
    out[kStatusOffset] = header.status;
    kel::StoreBe16(&out[kPayloadLengthOffset], header.payload_length);
}

std::vector<uint8_t> EncodeRequest(uint8_t function, const Mac& mac, bool reply_broadcast,
                                   std::span<const uint8_t> payload)
{
    // Header and payload go into one buffer. The header's status stays 0 from Header's default,
    // and its length field is the payload's size.
    std::vector<uint8_t> request(kHeaderSize + payload.size());
    EncodeHeader({.function = function,
                  .mac = mac,
                  .reply_broadcast = static_cast<uint8_t>(reply_broadcast ? 1 : 0),
                  .payload_length = static_cast<uint16_t>(payload.size())},
                 request);
    std::copy(payload.begin(), payload.end(), request.begin() + kHeaderSize);
    return request;
}

std::optional<Header> DecodeResponse(std::span<const uint8_t> datagram, uint8_t function)
{
    auto header = DecodeHeader(datagram);
    // The function byte must be the request's with the response bit set, for example 0x87 for
    // kToggleMode. The size must be exactly 15 plus payload_length. The status is not checked, so
    // a failure answer is still returned.
    if (!header || header->function != (function | kResponseBit) ||
        datagram.size() != kHeaderSize + header->payload_length)
        return std::nullopt;
    return header;
}

std::optional<DeviceDescription> DecodeDiscoverResponse(std::span<const uint8_t> datagram)
{
    auto header = DecodeResponse(datagram, kDiscover);
    // Exactly 350 bytes with status kSuccess. Since DecodeResponse already checked the length,
    // this also means payload_length is 335.
    if (!header || datagram.size() != kDiscoverResponseSize || header->status != kSuccess)
        return std::nullopt;
    DeviceDescription device;
    // The MAC comes from the header; the MAC field at offset 52 is not read.
    device.mac = header->mac;
    // The USB id is little-endian, unlike the header's big-endian length.
    device.usb_id = kel::LoadLe32(&datagram[kUsbIdOffset]);
    device.product = TextField(datagram.subspan(kProductOffset, kProductSize));
    device.serial = TextField(datagram.subspan(kSerialOffset, kSerialSize));
    // Three bytes are taken for each version.
    std::copy_n(&datagram[kPlatformVersionOffset], 3, device.platform_version.begin());
    std::copy_n(&datagram[kBootloaderVersionOffset], 3, device.bootloader_version.begin());
    device.dhcp = datagram[kDhcpOffset] != 0;
    // The address, netmask and gateway keep the wire's byte order, so each field holds network
    // order.
    device.address = kel::Load32(&datagram[kAddressOffset]);
    device.netmask = kel::Load32(&datagram[kNetmaskOffset]);
    device.gateway = kel::Load32(&datagram[kGatewayOffset]);
    return device;
}

void EncodeDiscoverPayload(const DeviceDescription& device, std::span<uint8_t, kDiscoverPayloadSize> payload)
{
    // The zero fill covers the reserved tail and payload byte 0 (datagram offset 15), which
    // nothing below writes.
    std::fill(payload.begin(), payload.end(), 0);
    // Offsets are the datagram's; the payload starts at the header's end.
    auto at = [&](size_t offset) { return payload.data() + (offset - kHeaderSize); };
    // at(16) is payload index 1. Every offset used is at least kHeaderSize, so the subtraction
    // stays in the payload.
    kel::StoreLe32(at(kUsbIdOffset), device.usb_id);
    StoreTextField(device.product, {at(kProductOffset), kProductSize});
    // The device's MAC is written into the info field as well as being in the header.
    std::copy(device.mac.begin(), device.mac.end(), at(kInfoMacOffset));
    *at(kDhcpOffset) = device.dhcp ? 1 : 0;
    kel::Store32(at(kAddressOffset), device.address);
    kel::Store32(at(kNetmaskOffset), device.netmask);
    kel::Store32(at(kGatewayOffset), device.gateway);
    std::copy(device.platform_version.begin(), device.platform_version.end(), at(kPlatformVersionOffset));
    std::copy(device.bootloader_version.begin(), device.bootloader_version.end(), at(kBootloaderVersionOffset));
    StoreTextField(device.serial, {at(kSerialOffset), kSerialSize});
}

std::array<uint8_t, kNetworkSettingsPayload> EncodeNetworkSettings(const NetworkSettings& settings)
{
    // The array is value-initialized, so it starts zeroed.
    std::array<uint8_t, kNetworkSettingsPayload> payload{};
    // Offsets are the datagram's; the payload starts at the header's end.
    auto at = [&](size_t offset) { return payload.data() + (offset - kHeaderSize); };
    *at(kSettingsDhcpOffset) = settings.dhcp;
    // The DHCP flag sits at payload index 0, then address, netmask and gateway at indices 1, 5 and
    // 9, four bytes each, in the order they are held.
    kel::Store32(at(kSettingsAddressOffset), settings.address);
    kel::Store32(at(kSettingsNetmaskOffset), settings.netmask);
    kel::Store32(at(kSettingsGatewayOffset), settings.gateway);
    return payload;
}

NetworkSettings DecodeNetworkSettings(std::span<const uint8_t, kNetworkSettingsPayload> payload)
{
    auto at = [&](size_t offset) { return payload.data() + (offset - kHeaderSize); };
    // The DHCP byte is returned as it stands, not reduced to 0 or 1.
    return {*at(kSettingsDhcpOffset), kel::Load32(at(kSettingsAddressOffset)), kel::Load32(at(kSettingsNetmaskOffset)),
            kel::Load32(at(kSettingsGatewayOffset))};
}

} // namespace zeb

// ZEB request handling: one datagram in, its response written over it.
#include "exports.h"

#include "kel/byte_order.h"
#include "vantrel.h"
#include "zeb/message.h"

#include <algorithm>
#include <cstring>

std::atomic<uint8_t> gPerformReset{0};

namespace zeb {

namespace {

constexpr const char* kFunctionNames[] = {
    "ZEB_FUNC_DISCOVER",     "ZEB_FUNC_NETWORK_SETTINGS", "ZEB_FUNC_REBOOT",       "ZEB_FUNC_AUTHENTICATION",
    "ZEB_FUNC_TIME_GET",     "ZEB_FUNC_TIME_SET",         "ZEB_FUNC_CLEAR_STATUS", "ZEB_FUNC_TOGGLE_MODE",
};

// A handled function: its status and, on success, its payload length.
struct Outcome {
    Status status;
    uint16_t payload = 0;
};

Outcome Fail(Status status) { return {status}; }

Outcome Discover(const ZebEndpoint& endpoint, uint8_t* buffer, uint16_t payload)
{
    if (payload != kDiscoverRequestPayload)
        return Fail(kBadLength);
    std::memset(buffer + kHeaderSize, 0, kDiscoverPayloadSize);
    kel::StoreLe32(buffer + kUsbIdOffset, kel_plt_GetUsbProductId());
    char* product = nullptr;
    kel_plt_GetPlatformProductName(&product);
    if (product != nullptr)
        std::strncpy(reinterpret_cast<char*>(buffer + kProductOffset), product, kProductSize);
    std::memcpy(buffer + kInfoMacOffset, endpoint.mac, sizeof endpoint.mac);
    if (!kel_plt_GetNetworkInfo(endpoint.name, buffer + kDhcpOffset, reinterpret_cast<uint32_t*>(buffer + kAddressOffset),
                                reinterpret_cast<uint32_t*>(buffer + kNetmaskOffset),
                                reinterpret_cast<uint32_t*>(buffer + kGatewayOffset)))
        return Fail(kFailed);
    uint8_t* version = buffer + kPlatformVersionOffset;
    kel_plt_GetPlatformVersion(&version[0], &version[1], &version[2], &version[3]);
    uint8_t* bootloader = buffer + kBootloaderVersionOffset;
    kel_plt_GetBootloaderVersion(&bootloader[0], &bootloader[1], &bootloader[2]);
    kel_plt_GetSerialNumber(reinterpret_cast<char*>(buffer + kSerialOffset));
    return {kSuccess, kDiscoverPayloadSize};
}

Outcome NetworkSettings(const ZebEndpoint& endpoint, uint8_t* buffer, uint16_t payload)
{
    if (payload != kNetworkSettingsPayload)
        return Fail(kBadLength);
    uint8_t scratch = 0;
    if (!kel_plt_SetNetworkInfo(endpoint.name, buffer[kSettingsDhcpOffset], kel::Load32(buffer + kSettingsAddressOffset),
                                kel::Load32(buffer + kSettingsNetmaskOffset),
                                kel::Load32(buffer + kSettingsGatewayOffset), 1, &scratch))
        return Fail(kFailed);
    buffer[kHeaderSize] = 0;
    return {kSuccess, 1};
}

Outcome Reboot(uint8_t* buffer, uint16_t payload)
{
    if (payload != kRebootPayload)
        return Fail(kBadLength);
    gPerformReset.store(1);
    buffer[kHeaderSize] = 0;
    return {kSuccess, 1};
}

Outcome ToggleMode(uint8_t* buffer, uint16_t payload)
{
    if (payload != kToggleModePayload)
        return Fail(kBadLength);
    uint8_t wanted = buffer[kHeaderSize];
    if (wanted > 1)
        return Fail(kBadParameter);
    // The client learns from the payload whether the switch took effect.
    if (wanted != kel_plt_GetCurrentMode()) {
        kel_plt_ToggleMode(wanted);
        buffer[kHeaderSize] = static_cast<uint8_t>(kel_plt_GetCurrentMode());
    }
    return {kSuccess, 1};
}

Outcome Handle(const ZebEndpoint& endpoint, uint8_t* buffer, uint16_t payload)
{
    uint8_t function = buffer[kFunctionOffset];
    _msg(7, "%s: Received %s\n", endpoint.name,
         function <= kToggleMode ? kFunctionNames[function] : "unsupported function code");
    bool mac_matches = std::memcmp(buffer + kMacOffset, endpoint.mac, sizeof endpoint.mac) == 0;
    switch (function) {
    case kDiscover:
        return Discover(endpoint, buffer, payload);
    case kNetworkSettings:
        return mac_matches ? NetworkSettings(endpoint, buffer, payload) : Fail(kWrongDevice);
    case kReboot:
        return mac_matches ? Reboot(buffer, payload) : Fail(kWrongDevice);
    case kToggleMode:
        return mac_matches ? ToggleMode(buffer, payload) : Fail(kWrongDevice);
    default:
        return Fail(kNotSupported);
    }
}

} // namespace

} // namespace zeb

using namespace zeb;

extern "C" unsigned ProcessZebMessage(ZebEndpoint* endpoint, uint8_t* buffer, uint16_t length)
{
    std::span<uint8_t> datagram(buffer, length);
    auto header = DecodeHeader(datagram);
    if (!header)
        return 0; // not ZEB, or not even a header: nothing to answer
    if (header->function & kResponseBit)
        return 0; // a response is never answered

    Outcome outcome = length == kHeaderSize + header->payload_length ? Handle(*endpoint, buffer, header->payload_length)
                                                                     : Fail(kBadLength);
    if (outcome.status != kSuccess) {
        _msg(7, "%s: An error occurred while processing the request: %d\n", endpoint->name, outcome.status);
        if (header->reply_broadcast != 0)
            return 0; // a broadcast reply never carries an error
        outcome.payload = 0;
    }
    header->function |= kResponseBit;
    std::copy(std::begin(endpoint->mac), std::end(endpoint->mac), header->mac.begin());
    header->status = outcome.status;
    header->payload_length = outcome.payload;
    EncodeHeader(*header, std::span(buffer, kHeaderSize));
    return kHeaderSize + outcome.payload;
}

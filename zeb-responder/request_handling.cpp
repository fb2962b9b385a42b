// ZEB request handling: one datagram in, its response written over it.
#include "exports.h"

#include "vantrel.h"
#include "zeb/message.h"

#include <algorithm>
#include <cstring>

// Set to 1 by a handled REBOOT. Stopping() and RunResponder read it, so the supervisor ends and
// the restart comes only after every interface thread has been joined.
std::atomic<uint8_t> gPerformReset{0};

namespace zeb {

namespace {

// Indexed by function code. Handle looks a name up only for codes up to kToggleMode.
constexpr const char* kFunctionNames[] = {
    "ZEB_FUNC_DISCOVER",     "ZEB_FUNC_NETWORK_SETTINGS", "ZEB_FUNC_REBOOT",       "ZEB_FUNC_AUTHENTICATION",
    "ZEB_FUNC_TIME_GET",     "ZEB_FUNC_TIME_SET",         "ZEB_FUNC_CLEAR_STATUS", "ZEB_FUNC_TOGGLE_MODE",
};

// A handled function: its status and, on success, its payload length.
struct Outcome {
    // The status the response header carries.
    Status status;
    // Bytes the handler wrote after the header. ProcessZebMessage sends them only on success and
    // sets this to 0 otherwise.
    uint16_t payload = 0;
};

// A failure writes no payload, so payload stays 0.
Outcome Fail(Status status) { return {status}; }

// The library's product name, or "" when it has none.
const char* ProductName()
{
    // Stays null if the library reports no name, which gives the empty fallback below.
    char* product = nullptr;
    kel_plt_GetPlatformProductName(&product);
    return product != nullptr ? product : "";
}

Outcome Discover(const ZebEndpoint& endpoint, uint8_t* buffer, uint16_t payload)
{
    if (payload != kDiscoverRequestPayload)
        return Fail(kBadLength);
    DeviceDescription device;
    std::copy(std::begin(endpoint.mac), std::end(endpoint.mac), device.mac.begin());
    device.usb_id = kel_plt_GetUsbProductId();
    device.product = ProductName();
    uint8_t dhcp = 0;
    if (!kel_plt_GetNetworkInfo(endpoint.name, &dhcp, &device.address, &device.netmask, &device.gateway))
        return Fail(kFailed);
    device.dhcp = dhcp != 0;
    // The platform version's fourth part is read but not sent.
    uint8_t always_zero = 0;
    auto& platform = device.platform_version;
    kel_plt_GetPlatformVersion(&platform[0], &platform[1], &platform[2], &always_zero);
    auto& bootloader = device.bootloader_version;
    kel_plt_GetBootloaderVersion(&bootloader[0], &bootloader[1], &bootloader[2]);
    char serial[kSerialSize] = {};
    kel_plt_GetSerialNumber(serial);
    // The serial buffer may be full with no NUL, so strnlen bounds the copy to kSerialSize
    // characters.
    device.serial.assign(serial, ::strnlen(serial, sizeof serial));
    EncodeDiscoverPayload(device, std::span<uint8_t, kDiscoverPayloadSize>(buffer + kHeaderSize, kDiscoverPayloadSize));
    return {kSuccess, kDiscoverPayloadSize};
}

Outcome NetworkSettings(const ZebEndpoint& endpoint, uint8_t* buffer, uint16_t payload)
{
    if (payload != kNetworkSettingsPayload)
        return Fail(kBadLength);
    // Reads the settings from the request payload in place. The response then overwrites the
    // payload's first byte.
    auto settings =
        DecodeNetworkSettings(std::span<const uint8_t, kNetworkSettingsPayload>(buffer + kHeaderSize, payload));
    uint8_t scratch = 0;
    if (!kel_plt_SetNetworkInfo(endpoint.name, settings.dhcp, settings.address, settings.netmask, settings.gateway, 1,
                                &scratch))
        return Fail(kFailed);
    buffer[kHeaderSize] = 0;
    return {kSuccess, 1};
}

Outcome Reboot(uint8_t* buffer, uint16_t payload)
{
    if (payload != kRebootPayload)
        return Fail(kBadLength);
    // Only flags the reset. The success response is still built, and the restart waits for the
    // supervisor to stop.
    gPerformReset.store(1);
    buffer[kHeaderSize] = 0;
    return {kSuccess, 1};
}

Outcome ToggleMode(uint8_t* buffer, uint16_t payload)
{
    if (payload != kToggleModePayload)
        return Fail(kBadLength);
    // Must be 0 or 1. If it already equals the current mode, the request byte goes back unchanged.
    // Otherwise the byte is replaced by the mode read after the toggle, so a toggle that did not
    // take reports the old mode.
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
    // DISCOVER answers whatever MAC the request carries. The other functions need the endpoint's
    // own MAC, else kWrongDevice.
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

// Returns the number of bytes to send back, with 0 meaning no reply. The response overwrites the
// request in buffer.
extern "C" unsigned ProcessZebMessage(ZebEndpoint* endpoint, uint8_t* buffer, uint16_t length)
{
    std::span<uint8_t> datagram(buffer, length);
    auto header = DecodeHeader(datagram);
    if (!header)
        return 0; // not ZEB, or not even a header: nothing to answer
    if (header->function & kResponseBit)
        return 0; // a response is never answered

    // The datagram must be exactly the header plus the declared payload. A longer or shorter
    // datagram gets kBadLength without calling a handler.
    Outcome outcome = length == kHeaderSize + header->payload_length ? Handle(*endpoint, buffer, header->payload_length)
                                                                     : Fail(kBadLength);
    if (outcome.status != kSuccess) {
        _msg(7, "%s: An error occurred while processing the request: %d\n", endpoint->name, outcome.status);
        // An error to a request with reply_broadcast set gets no reply at all.
        if (header->reply_broadcast != 0)
            return 0; // a broadcast reply never carries an error
        outcome.payload = 0;
    }
    // Reuses the request header. It marks the header as a response, puts in this endpoint's MAC,
    // and sets the outcome's status and length. The handler's payload bytes are already in place.
    header->function |= kResponseBit;
    std::copy(std::begin(endpoint->mac), std::end(endpoint->mac), header->mac.begin());
    header->status = outcome.status;
    header->payload_length = outcome.payload;
    EncodeHeader(*header, std::span(buffer, kHeaderSize));
    // For example, a successful REBOOT returns kHeaderSize + 1.
    return kHeaderSize + outcome.payload;
}

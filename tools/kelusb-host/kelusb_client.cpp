/*
 * Implements the host side of a request/response management protocol over an abstract Transport.
 * Each call builds a request with the function code at kCodeOffset plus any arguments, and runs
 * one Exchange: a Send followed by a Receive bounded by timeout_. The reply is accepted only when
 * Answers finds the code echoed and at least the expected size; fields are then read at fixed
 * offsets. Any failure becomes nullopt, or false for the bool calls. DeviceInfo alone needs
 * several exchanges in order: first the length, then chunks. The Client keeps only a reference to
 * the transport, so the transport must outlive it.
 */
#include "kelusb_client.h"

#include "kel/byte_order.h"
#include "kelusb/wire.h"

#include <algorithm>

namespace kelusb {

namespace {

// A response of at least `size` bytes to `code`.
bool Answers(const std::optional<std::vector<uint8_t>>& response, uint8_t code, size_t size)
{
    // The size test runs before the index, so a missing response, or one shorter than `size`, is
    // rejected without being read.
    return response && response->size() >= size && (*response)[kCodeOffset] == code;
}

std::vector<uint8_t> DeviceInfoRequest(uint8_t count, uint32_t offset)
{
    // The buffer starts zero-filled, so any byte not set below goes out as zero.
    std::vector<uint8_t> request(kInfoRequestSize);
    request[kCodeOffset] = kDeviceInfo;
    request[kCountOffset] = count;
    kel::StoreBe32(&request[kInfoOffsetOffset], offset);
    return request;
}

// Three version bytes from `at` on.
std::array<uint8_t, 3> Version(const std::vector<uint8_t>& response, size_t at)
{
    // This does not check bounds; callers rely on Answers having already checked the response
    // size.
    return {response[at], response[at + 1], response[at + 2]};
}

} // namespace

std::optional<std::vector<uint8_t>> Client::Exchange(std::span<const uint8_t> request)
{
    if (!transport_.Send(request))
        return std::nullopt;
    // When Send fails, Receive is never called and the result is nothing.
    return transport_.Receive(timeout_);
}

std::optional<std::array<uint8_t, 3>> Client::PlatformVersion()
{
    const uint8_t request[] = {kPlatformVersion};
    auto response = Exchange(request);
    if (!Answers(response, kPlatformVersion, kPlatformVersionSize))
        return std::nullopt;
    return Version(*response, kVersionOffset);
}

std::optional<std::array<uint8_t, 4>> Client::PlatformVersionEx()
{
    const uint8_t request[] = {kPlatformVersionEx};
    auto response = Exchange(request);
    if (!Answers(response, kPlatformVersionEx, kPlatformVersionExSize))
        return std::nullopt;
    auto version = Version(*response, kVersionOffset);
    return std::array<uint8_t, 4>{version[0], version[1], version[2], (*response)[kVersionExtraOffset]};
}

std::optional<std::array<uint8_t, 3>> Client::BootloaderVersion()
{
    const uint8_t request[] = {kBootloaderVersion};
    auto response = Exchange(request);
    if (!Answers(response, kBootloaderVersion, kBootloaderVersionSize))
        return std::nullopt;
    return Version(*response, kBootloaderVersionOffset);
}

std::optional<std::string> Client::SerialNumber()
{
    const uint8_t request[] = {kSerialNumber};
    auto response = Exchange(request);
    // The minimum size is kSerialOffset itself, so a response that ends there yields "".
    if (!Answers(response, kSerialNumber, kSerialOffset))
        return std::nullopt;
    return std::string(response->begin() + kSerialOffset, response->end());
}

std::optional<int> Client::InterfaceCount()
{
    const uint8_t request[] = {kInterfaceCount};
    auto response = Exchange(request);
    if (!Answers(response, kInterfaceCount, kInterfaceCountSize))
        return std::nullopt;
    return (*response)[kCountOffset];
}

std::optional<std::string> Client::InterfaceName(uint8_t index)
{
    const uint8_t request[] = {kInterfaceName, index};
    auto response = Exchange(request);
    if (!Answers(response, kInterfaceName, kNameOffset) ||
        response->size() != kNameOffset + (*response)[kNameLengthOffset])
        return std::nullopt;
    return std::string(response->begin() + kNameOffset, response->end());
}

std::optional<NetworkInfo> Client::GetNetworkInfo(uint8_t index)
{
    const uint8_t request[] = {kGetNetworkInfo, index};
    auto response = Exchange(request);
    // A response for a different interface index is rejected, even if its code and size are right.
    if (!Answers(response, kGetNetworkInfo, kNetworkInfoSize) || (*response)[kIndexOffset] != index)
        return std::nullopt;
    const uint8_t* r = response->data();
    // The fields are copied as loaded, with no byte swapping, keeping the byte order NetworkInfo
    // documents.
    return NetworkInfo{r[kDhcpOffset] != 0, kel::Load32(r + kAddressOffset), kel::Load32(r + kNetmaskOffset),
                       kel::Load32(r + kGatewayOffset)};
}

std::optional<uint8_t> Client::SetNetworkInfo(uint8_t index, const NetworkInfo& settings)
{
    std::vector<uint8_t> request(kNetworkInfoSize);
    request[kCodeOffset] = kSetNetworkInfo;
    request[kIndexOffset] = index;
    request[kDhcpOffset] = settings.dhcp ? 1 : 0;
    kel::Store32(&request[kAddressOffset], settings.address);
    kel::Store32(&request[kNetmaskOffset], settings.netmask);
    kel::Store32(&request[kGatewayOffset], settings.gateway);
    auto response = Exchange(request);
    if (!Answers(response, kSetNetworkInfo, kEchoSize))
        return std::nullopt;
    // Success returns only the echoed byte, not the settings the device applied.
    return (*response)[kEchoOffset];
}

std::optional<std::string> Client::DeviceInfo()
{
    // Count 1 at offset 0 asks for the length. A response exactly one byte past kInfoTextOffset
    // carries it; any other valid size means the device has no text.
    auto length_response = Exchange(DeviceInfoRequest(1, 0));
    if (!Answers(length_response, kDeviceInfo, kCodeOnlySize))
        return std::nullopt;
    if (length_response->size() != kInfoTextOffset + 1)
        return std::string(); // the device has no text
    size_t length = (*length_response)[kInfoTextOffset];
    std::string text;
    // Chunks until the end: the chunk that reaches it makes the device
    // fetch a fresh text for the next read.
    while (text.size() < length) {
        // Text offsets are 1-based, since offset 0 returned the length. The first chunk asks for
        // offset 1; after 10 bytes have been read, the next asks for offset 11.
        auto chunk = Exchange(DeviceInfoRequest(kDeviceInfoChunk, static_cast<uint32_t>(text.size() + 1)));
        if (!Answers(chunk, kDeviceInfo, kCodeOnlySize))
            return std::nullopt;
        if (chunk->size() <= kInfoTextOffset)
            break; // the text changed under us: what was read is all there is
        text.append(chunk->begin() + kInfoTextOffset, chunk->end());
    }
    return text;
}

bool Client::RecoveryMode()
{
    const uint8_t request[] = {kRecoveryMode};
    // True means only that the device echoed the code in a large enough response.
    return Answers(Exchange(request), kRecoveryMode, kCodeOnlySize);
}

bool Client::Reboot()
{
    const uint8_t request[] = {kReboot};
    return Answers(Exchange(request), kReboot, kCodeOnlySize);
}

} // namespace kelusb

// USB request handling: one request in the bulk buffer, its response
// written over it. Bytes a command does not write keep what they held.
#include "exports.h"

#include "kel/byte_order.h"
#include "kelusb/wire.h"
#include "vantrel.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kelusb {

namespace {

// The device-information text being read in chunks; the library owns it
// and frees it on its next kel_plt_GetDeviceInfo call, which is made only
// once this pointer has been dropped.
char* gDeviceInfoText = nullptr;

// Names longer than an interface name never come back from the library.
constexpr int kNameBufferSize = 100;

// The name of interface `index`, or "" when there is none: the library
// then fails cleanly on the empty name.
void InterfaceName(uint8_t index, char (&name)[kNameBufferSize])
{
    std::memset(name, 0, sizeof name);
    kel_plt_GetInterfaceName(index, name, sizeof name);
    name[sizeof name - 1] = '\0';
}

int DeviceInfo(uint8_t* m)
{
    if (m[kCountOffset] > kDeviceInfoChunk)
        m[kCountOffset] = kDeviceInfoChunk;
    std::memset(m + kInfoTextOffset, 0, kBufferSize - kInfoTextOffset);
    if (gDeviceInfoText == nullptr)
        kel_plt_GetDeviceInfo(&gDeviceInfoText);
    auto offset = static_cast<int32_t>(kel::LoadBe32(m + kInfoOffsetOffset));
    size_t length = gDeviceInfoText ? std::strlen(gDeviceInfoText) : 0;

    if (offset == 0) {
        if (m[kCountOffset] != 1)
            return kCodeOnlySize;
        m[kInfoTextOffset] = static_cast<uint8_t>(length);
        return static_cast<int>(kInfoTextOffset) + 1;
    }
    if (gDeviceInfoText == nullptr || offset < 0 || static_cast<size_t>(offset) > length)
        return kCodeOnlySize;
    size_t start = static_cast<size_t>(offset) - 1;
    size_t n = std::min<size_t>(kDeviceInfoChunk, length - start);
    std::memcpy(m + kInfoTextOffset, gDeviceInfoText + start, n);
    if (start + n == length)
        gDeviceInfoText = nullptr; // read to its end: the next read fetches it afresh
    return static_cast<int>(kInfoTextOffset + n);
}

int Handle(uint8_t* m, uint8_t* reboot)
{
    switch (m[kCodeOffset]) {
    case kPlatformVersion: {
        uint8_t dropped;
        std::fill(m + 1, m + kVersionOffset, 0);
        uint8_t* version = m + kVersionOffset;
        kel_plt_GetPlatformVersion(&version[0], &version[1], &version[2], &dropped);
        return kPlatformVersionSize;
    }
    case kNoop4:
    case kNoop12:
        m[kStatusOffset] = 0;
        return kNoopSize;
    case kRecoveryMode:
        kel_plt_ToggleMode(0);
        return kCodeOnlySize;
    case kDeviceInfo:
        return DeviceInfo(m);
    case kPlatformVersionEx: {
        std::fill(m + 1, m + kVersionOffset, 0);
        uint8_t* version = m + kVersionOffset;
        kel_plt_GetPlatformVersion(&version[0], &version[1], &version[2], m + kVersionExtraOffset);
        return kPlatformVersionExSize;
    }
    case kSerialNumber: {
        int length = kel_plt_GetSerialNumber(reinterpret_cast<char*>(m + kSerialOffset));
        return static_cast<int>(kSerialOffset) + std::clamp(length, 0, static_cast<int>(kSerialSize));
    }
    case kBootloaderVersion: {
        uint8_t* version = m + kBootloaderVersionOffset;
        kel_plt_GetBootloaderVersion(&version[0], &version[1], &version[2]);
        return kBootloaderVersionSize;
    }
    case kInterfaceCount:
        std::memset(m + 1, 0, kBufferSize - 1);
        m[kCountOffset] = static_cast<uint8_t>(kel_plt_GetInterfaceCount());
        return kInterfaceCountSize;
    case kGetNetworkInfo: {
        char name[kNameBufferSize];
        InterfaceName(m[kIndexOffset], name);
        kel_plt_GetNetworkInfo(name, m + kDhcpOffset, reinterpret_cast<uint32_t*>(m + kAddressOffset),
                               reinterpret_cast<uint32_t*>(m + kNetmaskOffset),
                               reinterpret_cast<uint32_t*>(m + kGatewayOffset));
        return static_cast<int>(kNetworkInfoSize);
    }
    case kSetNetworkInfo: {
        uint8_t echo = 0;
        char name[kNameBufferSize];
        InterfaceName(m[kIndexOffset], name);
        kel_plt_SetNetworkInfo(name, m[kDhcpOffset], kel::Load32(m + kAddressOffset), kel::Load32(m + kNetmaskOffset),
                               kel::Load32(m + kGatewayOffset), 1, &echo);
        m[kEchoOffset] = echo;
        return kEchoSize;
    }
    case kInterfaceName: {
        constexpr int kRoom = static_cast<int>(kBufferSize - kNameOffset); // 509
        std::memset(m + kNameOffset, 0, kRoom);
        int length = kel_plt_GetInterfaceName(m[kIndexOffset], reinterpret_cast<char*>(m + kNameOffset), kRoom);
        length = std::clamp(length, 0, kRoom - 1);
        m[kNameLengthOffset] = static_cast<uint8_t>(length);
        return static_cast<int>(kNameOffset) + length;
    }
    case kReboot:
        std::atomic_ref<uint8_t>(*reboot).store(1); // both loops look at it
        return kCodeOnlySize;
    default:
        m[kUnsupportedCodeOffset] = m[kCodeOffset];
        m[kCodeOffset] = kUnsupported;
        return kUnsupportedSize;
    }
}

} // namespace

} // namespace kelusb

extern "C" int ProcessKelUsbMessage(uint8_t* message, uint8_t* reboot)
{
    return kelusb::Handle(message, reboot);
}

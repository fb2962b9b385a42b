#include "functionfs_blocks.h"

#include "kel/byte_order.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

namespace sandbox::ffs {

namespace {

constexpr uint32_t kKnownFlags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_SS_DESC |
                                 FUNCTIONFS_HAS_MS_OS_DESC | FUNCTIONFS_VIRTUAL_ADDR | FUNCTIONFS_EVENTFD |
                                 FUNCTIONFS_ALL_CTRL_RECIP | FUNCTIONFS_CONFIG0_SETUP;
// ep0 refuses shorter writes before it looks at them, in either stage.
constexpr size_t kShortestBlock = 16;
// FunctionFS keeps 31 endpoint slots, the first for ep0.
constexpr unsigned kEndpointSlots = 31;
// Class descriptors FunctionFS accepts after an interface of that class.
constexpr uint8_t kClassDescriptor = USB_TYPE_CLASS | 0x01;
constexpr uint8_t kHidDescriptorSize = 9;
constexpr uint8_t kCcidDescriptorSize = 54;
constexpr uint8_t kOtgDescriptorSize = 3;
// The ceiling of fs.nr_open: no process has a descriptor this high.
constexpr uint32_t kMostDescriptors = 0x7FFFFFC0;
constexpr size_t kOsDescriptorHeader = sizeof(usb_os_desc_header);
// The largest kmalloc of the board's kernel (4 KiB pages, MAX_ORDER 11).
constexpr uint64_t kLargestAllocation = uint64_t{4} << 20;

// Byte offsets inside the descriptors FunctionFS looks into.
constexpr size_t kLengthAt = 0, kTypeAt = 1;
constexpr size_t kInterfaceNumberAt = 2, kInterfaceClassAt = 5, kInterfaceStringAt = 8;
constexpr size_t kEndpointAddressAt = 2;
constexpr size_t kFunctionStringAt = 7;

uint32_t Le32At(std::span<const uint8_t> block, size_t at) { return kel::LoadLe32(block.data() + at); }

struct Speed {
    std::vector<uint8_t> endpoints;
    unsigned interfaces = 0;
};

// Parses `count` descriptors of one speed from the start of `data`; the bytes
// they take, or -EINVAL.
long ParseSpeed(std::span<const uint8_t> data, uint32_t count, Speed& speed, unsigned& strings)
{
    size_t used = 0;
    int interface_class = -1;
    for (uint32_t i = 0; i < count; ++i) {
        std::span<const uint8_t> d = data.subspan(used);
        if (d.size() < 2 || d.size() < d[kLengthAt])
            return -EINVAL;
        uint8_t length = d[kLengthAt];
        switch (d[kTypeAt]) {
        case USB_DT_INTERFACE:
            if (length != USB_DT_INTERFACE_SIZE)
                return -EINVAL;
            speed.interfaces = std::max(speed.interfaces, d[kInterfaceNumberAt] + 1u);
            strings = std::max<unsigned>(strings, d[kInterfaceStringAt]);
            interface_class = d[kInterfaceClassAt];
            break;
        case USB_DT_ENDPOINT:
            if (length != USB_DT_ENDPOINT_SIZE && length != USB_DT_ENDPOINT_AUDIO_SIZE)
                return -EINVAL;
            if ((d[kEndpointAddressAt] & USB_ENDPOINT_NUMBER_MASK) == 0 || speed.endpoints.size() + 1 >= kEndpointSlots)
                return -EINVAL;
            speed.endpoints.push_back(d[kEndpointAddressAt]);
            break;
        case USB_DT_INTERFACE_ASSOCIATION:
            if (length != USB_DT_INTERFACE_ASSOCIATION_SIZE)
                return -EINVAL;
            strings = std::max<unsigned>(strings, d[kFunctionStringAt]);
            break;
        case USB_DT_SS_ENDPOINT_COMP:
            if (length != USB_DT_SS_EP_COMP_SIZE)
                return -EINVAL;
            break;
        case USB_DT_OTG:
            if (length != kOtgDescriptorSize)
                return -EINVAL;
            break;
        case kClassDescriptor:
            if (!(interface_class == USB_CLASS_HID && length == kHidDescriptorSize) &&
                !(interface_class == USB_CLASS_CSCID && length == kCcidDescriptorSize))
                return -EINVAL;
            break;
        default: // device, configuration, string, ...: the gadget's, not a function's
            return -EINVAL;
        }
        used += length;
    }
    return static_cast<long>(used);
}

} // namespace

int ParseDescriptors(std::span<const uint8_t> block, Descriptors& out)
{
    if (block.size() < kShortestBlock || Le32At(block, 4) != block.size())
        return -EINVAL;
    Descriptors parsed;
    size_t at = 0;
    switch (Le32At(block, 0)) {
    case FUNCTIONFS_DESCRIPTORS_MAGIC:
        parsed.flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC;
        at = 8;
        break;
    case FUNCTIONFS_DESCRIPTORS_MAGIC_V2:
        parsed.flags = Le32At(block, 8);
        if (parsed.flags & ~kKnownFlags)
            return -ENOSYS;
        at = 12;
        break;
    default:
        return -EINVAL;
    }
    if (parsed.flags & FUNCTIONFS_EVENTFD) {
        // The writer's eventfd number comes next. A number that no process
        // can have open fails as in the kernel; any other names a descriptor
        // of the writer's, which a file system cannot look at.
        if (block.size() - at < 4)
            return -EINVAL;
        return Le32At(block, at) >= kMostDescriptors ? -EBADF : -EOPNOTSUPP;
    }

    // Full, high and super speed, each present when its flag is set.
    uint32_t counts[3] = {};
    for (unsigned speed = 0; speed < 3; ++speed) {
        if (!(parsed.flags & (1u << speed)))
            continue;
        if (block.size() - at < 4)
            return -EINVAL;
        counts[speed] = Le32At(block, at);
        at += 4;
    }
    uint32_t os_descriptors = 0;
    if (parsed.flags & FUNCTIONFS_HAS_MS_OS_DESC) {
        if (block.size() - at < 4)
            return -EINVAL;
        os_descriptors = Le32At(block, at);
        at += 4;
    }

    size_t first_descriptor = at;
    for (uint32_t count : counts) {
        if (count == 0)
            continue;
        Speed speed;
        long used = ParseSpeed(block.subspan(at), count, speed, parsed.strings);
        if (used < 0)
            return static_cast<int>(used);
        // Every speed must describe the same endpoints in the same order.
        if (parsed.endpoints.empty() && parsed.interfaces == 0) {
            parsed.endpoints = std::move(speed.endpoints);
            parsed.interfaces = speed.interfaces;
        } else if (speed.endpoints != parsed.endpoints || speed.interfaces != parsed.interfaces) {
            return -EINVAL;
        }
        at += static_cast<size_t>(used);
    }
    if (at == first_descriptor)
        return -EINVAL;
    // OS descriptors follow the speeds': the kernel refuses a block too short
    // for the first one's header; whole ones are not served here.
    if (os_descriptors != 0)
        return block.size() - at < kOsDescriptorHeader ? -EINVAL : -EOPNOTSUPP;
    if (at != block.size())
        return -EINVAL;
    out = std::move(parsed);
    return 0;
}

int CheckStrings(std::span<const uint8_t> block, unsigned needed)
{
    if (block.size() < kShortestBlock || Le32At(block, 0) != FUNCTIONFS_STRINGS_MAGIC ||
        Le32At(block, 4) != block.size())
        return -EINVAL;
    uint32_t strings = Le32At(block, 8);
    uint32_t languages = Le32At(block, 12);
    if ((strings == 0) != (languages == 0) || strings < needed)
        return -EINVAL;
    if (needed == 0)
        return 0; // FunctionFS then looks no further
    // FunctionFS allocates its tables for the counts before it reads a
    // string: the board's 32-bit kernel fails counts that would pass its
    // allocator's limit with ENOMEM.
    const uint64_t table = (uint64_t{languages} + 1) * 4 + uint64_t{languages} * 8 +
                           uint64_t{languages} * (uint64_t{needed} + 1) * 8;
    if (table > kLargestAllocation)
        return -ENOMEM;
    size_t at = 16;
    // Each pass takes at least one byte or fails, so large counts end soon.
    for (uint32_t language = 0; language < languages; ++language) {
        if (block.size() - at < 3)
            return -EINVAL;
        at += 2; // the language code
        for (uint32_t string = 0; string < strings; ++string) {
            std::span<const uint8_t> rest = block.subspan(at);
            auto nul = std::find(rest.begin(), rest.end(), uint8_t{0});
            if (nul == rest.end())
                return -EINVAL;
            at += static_cast<size_t>(nul - rest.begin()) + 1;
        }
    }
    return at == block.size() ? 0 : -EINVAL;
}

std::vector<std::string> EndpointFileNames(const Descriptors& descriptors)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < descriptors.endpoints.size(); ++i) {
        if (descriptors.flags & FUNCTIONFS_VIRTUAL_ADDR) {
            char name[8];
            std::snprintf(name, sizeof name, "ep%02x", descriptors.endpoints[i]);
            names.emplace_back(name);
        } else {
            names.push_back("ep" + std::to_string(i + 1));
        }
    }
    return names;
}

} // namespace sandbox::ffs

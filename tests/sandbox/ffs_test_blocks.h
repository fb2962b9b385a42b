// The descriptor and strings blocks of the device's USB function, byte for
// byte, and small helpers for tests that take them apart.
#pragma once

#include "kel/byte_order.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <linux/usb/functionfs.h>
#include <utility>
#include <vector>

namespace ffs_test {

// Version 2 layout: full- and high-speed descriptors, virtual endpoint
// addresses; one vendor interface with a bulk IN (0x83) and a bulk OUT (0x02)
// endpoint.
inline std::vector<uint8_t> Descriptors()
{
    return {
        0x03, 0, 0, 0, 66, 0, 0, 0, 0x13, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, // header, flags, counts
        9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 1,                              // full speed: interface
        7, 5, 0x83, 2, 0, 0, 0,                                          //   bulk IN
        7, 5, 0x02, 2, 0, 0, 0,                                          //   bulk OUT
        9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 1,                              // high speed: interface
        7, 5, 0x83, 2, 0, 2, 0,                                          //   bulk IN, 512 bytes
        7, 5, 0x02, 2, 0, 2, 0,                                          //   bulk OUT, 512 bytes
    };
}

// One language (0x0409) with one string, "kelusb".
inline std::vector<uint8_t> Strings()
{
    return {2, 0, 0, 0, 25, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x09, 0x04, 'k', 'e', 'l', 'u', 's', 'b', 0};
}

// Offsets into Descriptors().
constexpr size_t kFlagsAt = 8;
constexpr size_t kFullSpeedCountAt = 12;
constexpr size_t kFullSpeedInterfaceAt = 20;
constexpr size_t kFullSpeedInAt = 29;
constexpr size_t kHighSpeedInAt = 52;
constexpr size_t kHighSpeedOutAt = 59;

inline void SetLe32(std::vector<uint8_t>& block, size_t at, uint32_t value) { kel::StoreLe32(&block[at], value); }

// Makes the length field agree with the block's size again.
inline void FixLength(std::vector<uint8_t>& block) { SetLe32(block, 4, static_cast<uint32_t>(block.size())); }

// Descriptor blocks that FunctionFS refuses, each made from Descriptors(),
// with the error that the write to ep0 gets.
struct BadDescriptors {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    int error;
};

inline std::vector<BadDescriptors> BadDescriptorBlocks()
{
    return {
        BadDescriptors{"ShorterThanAHeader", [](auto& b) { b.resize(12), FixLength(b); }, EINVAL},
        BadDescriptors{"LengthFieldDisagrees", [](auto& b) { SetLe32(b, 4, 65); }, EINVAL},
        BadDescriptors{"EmptyWrite", [](auto& b) { b.clear(); }, EINVAL},
        BadDescriptors{"StringsMagic", [](auto& b) { SetLe32(b, 0, FUNCTIONFS_STRINGS_MAGIC); }, EINVAL},
        BadDescriptors{"UnknownMagic", [](auto& b) { SetLe32(b, 0, 7); }, EINVAL},
        BadDescriptors{"UnknownFlag", [](auto& b) { SetLe32(b, kFlagsAt, 0x13 | 0x100); }, ENOSYS},
        BadDescriptors{"EventFdThatNoProcessHas",
                       [](auto& b) {
                           SetLe32(b, kFlagsAt, 0x13 | FUNCTIONFS_EVENTFD);
                           b.insert(b.begin() + 12, {0xFF, 0xFF, 0xFF, 0xFF});
                           FixLength(b);
                       },
                       EBADF},
        BadDescriptors{"OsDescriptorCountedButAbsent",
                       [](auto& b) {
                           SetLe32(b, kFlagsAt, 0x13 | FUNCTIONFS_HAS_MS_OS_DESC);
                           b.insert(b.begin() + 20, {1, 0, 0, 0});
                           FixLength(b);
                       },
                       EINVAL},
        BadDescriptors{"CountsAbsentForAFlaggedSpeed", [](auto& b) { b.resize(16), FixLength(b); }, EINVAL},
        BadDescriptors{"NoDescriptorsAtAll",
                       [](auto& b) {
                           SetLe32(b, kFlagsAt, FUNCTIONFS_HAS_FS_DESC);
                           SetLe32(b, kFullSpeedCountAt, 0);
                           b.resize(16);
                           FixLength(b);
                       },
                       EINVAL},
        BadDescriptors{"OneDescriptorMoreThanWritten", [](auto& b) { SetLe32(b, kFullSpeedCountAt, 4); }, EINVAL},
        BadDescriptors{"OneDescriptorLessThanWritten", [](auto& b) { SetLe32(b, kFullSpeedCountAt, 2); }, EINVAL},
        BadDescriptors{"SpeedsListEndpointsInAnotherOrder",
                       [](auto& b) { std::swap(b[kHighSpeedInAt + 2], b[kHighSpeedOutAt + 2]); }, EINVAL},
        BadDescriptors{"SpeedsDifferInEndpoints", [](auto& b) { b[kHighSpeedOutAt + 2] = 0x01; }, EINVAL},
        BadDescriptors{"EndpointNumberZero", [](auto& b) { b[kFullSpeedInAt + 2] = 0x80; }, EINVAL},
        BadDescriptors{"DescriptorRunsPastTheBlock", [](auto& b) { b[kHighSpeedOutAt] = 9; }, EINVAL},
        BadDescriptors{"DescriptorLengthZero", [](auto& b) { b[kFullSpeedInAt] = 0; }, EINVAL},
        BadDescriptors{"InterfaceOfWrongLength",
                       [](auto& b) {
                           b[kFullSpeedInterfaceAt] = 10;
                           b.insert(b.begin() + kFullSpeedInterfaceAt + 9, 0);
                           FixLength(b);
                       },
                       EINVAL},
        BadDescriptors{"DeviceDescriptorInAFunction", [](auto& b) { b[kFullSpeedInterfaceAt + 1] = 1; }, EINVAL},
        BadDescriptors{"TrailingBytes", [](auto& b) { b.push_back(0), FixLength(b); }, EINVAL},
    };
}

// Strings blocks that FunctionFS refuses, each made from Strings(), after
// descriptors that use `needed` strings, with the error that the write gets.
struct BadStrings {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    unsigned needed;
    int error = EINVAL;
};

inline std::vector<BadStrings> BadStringBlocks()
{
    return {
        BadStrings{"DescriptorsMagic", [](auto& b) { SetLe32(b, 0, FUNCTIONFS_DESCRIPTORS_MAGIC_V2); }, 1},
        BadStrings{"LengthFieldDisagrees", [](auto& b) { SetLe32(b, 4, 24); }, 1},
        BadStrings{"ShorterThanAHeader", [](auto& b) { b.resize(15), FixLength(b); }, 0},
        BadStrings{"FewerStringsThanTheDescriptorsUse", [](auto&) {}, 2},
        BadStrings{"StringsWithoutLanguages", [](auto& b) { SetLe32(b, 12, 0); }, 1},
        BadStrings{"LanguagesWithoutStrings", [](auto& b) { SetLe32(b, 8, 0); }, 0},
        BadStrings{"StringWithoutItsNul", [](auto& b) { b.pop_back(), FixLength(b); }, 1},
        BadStrings{"TrailingBytes", [](auto& b) { b.push_back('x'), FixLength(b); }, 1},
        BadStrings{"SecondLanguageMissing", [](auto& b) { SetLe32(b, 12, 2); }, 1},
        BadStrings{"HugeCounts",
                   [](auto& b) {
                       SetLe32(b, 8, 0xFFFFFFFF);
                       SetLe32(b, 12, 0xFFFFFFFF);
                   },
                   1, ENOMEM},
    };
}

} // namespace ffs_test

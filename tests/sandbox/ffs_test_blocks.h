// The descriptor and strings blocks of the device's USB function, byte for
// byte, and small helpers for tests that take them apart.
#pragma once

#include "kel/byte_order.h"

#include <cstdint>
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

} // namespace ffs_test

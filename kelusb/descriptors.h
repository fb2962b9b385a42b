// The function's FunctionFS blocks, written once each to ep0: the
// descriptors (version 2 layout) and the strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelusb {

constexpr size_t kDescriptorsSize = 66;
constexpr size_t kStringsSize = 25;

extern const std::array<uint8_t, kDescriptorsSize> gFfsDescriptors;
extern const std::array<uint8_t, kStringsSize> gFfsStrings;

} // namespace kelusb

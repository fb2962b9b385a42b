// Whether static IPv4 settings can work on an interface at all: checked
// whole before anything is changed, so a request that would cut the device
// off its network is refused instead of half applied.
#pragma once

#include <cstdint>

namespace vantrel {

// What is wrong with the settings (values in network byte order; a gateway
// of 0 means none), or null when they can be applied.
const char* StaticSettingsProblem(uint32_t address, uint32_t netmask, uint32_t gateway);

} // namespace vantrel

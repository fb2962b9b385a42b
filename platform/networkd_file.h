// The systemd-networkd file that keeps an interface's IPv4 settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

std::string NetworkdFilePath(std::string_view ifname);

// Leading one bits of a netmask in network byte order, from the first
// octet's top bit up to the first zero bit.
int PrefixLength(uint32_t netmask);

// The whole file: DHCP, or the static address, prefix and gateway.
std::string NetworkdFileText(std::string_view ifname, bool dhcp, uint32_t address, uint32_t netmask,
                             uint32_t gateway);

} // namespace vantrel

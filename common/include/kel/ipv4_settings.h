// Whether static IPv4 settings can work on an interface at all: checked
// whole before anything is changed, so a request that would cut the device
// off its network is refused instead of half applied.
#pragma once

#include <arpa/inet.h>
#include <bit>
#include <cstdint>

namespace kel {

namespace detail {

// 0.0.0.0/8, 127.0.0.0/8, multicast and the reserved 240.0.0.0/4 (with the
// broadcast address) are never an interface's own address.
inline bool IsHostAddress(uint32_t host_order)
{
    uint32_t first_octet = host_order >> 24;
    return first_octet != 0 && first_octet != 127 && first_octet < 224;
}

} // namespace detail

// What is wrong with the settings (values in network byte order; a gateway
// of 0 means none), or null when they can be applied. The device checks
// with it before it changes anything; the configuration client before it
// sends a request.
inline const char* StaticSettingsProblem(uint32_t address, uint32_t netmask, uint32_t gateway)
{
    uint32_t a = ntohl(address), m = ntohl(netmask), g = ntohl(gateway);
    if (!detail::IsHostAddress(a))
        return "the address is not a host address";
    if (m == 0)
        return "the netmask is empty";
    if (std::countl_one(m) + std::countr_zero(m) != 32)
        return "the netmask is not contiguous";
    // Below /31 a subnet has a network and a broadcast address of its own.
    bool has_edges = std::countl_one(m) <= 30;
    auto is_edge = [&](uint32_t value) { return has_edges && ((value & ~m) == 0 || (value | m) == ~uint32_t{0}); };
    if (is_edge(a))
        return "the address is the subnet's network or broadcast address";
    if (gateway == 0)
        return nullptr;
    if (g == a)
        return "the gateway is the address itself";
    if ((g & m) != (a & m))
        return "the gateway is outside the subnet";
    if (is_edge(g))
        return "the gateway is the subnet's network or broadcast address";
    return nullptr;
}

} // namespace kel

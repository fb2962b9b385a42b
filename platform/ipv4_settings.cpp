#include "ipv4_settings.h"

#include <arpa/inet.h>
#include <bit>

namespace vantrel {

namespace {

// 0.0.0.0/8, 127.0.0.0/8, multicast and the reserved 240.0.0.0/4 (with the
// broadcast address) are never an interface's own address.
bool IsHostAddress(uint32_t host_order)
{
    uint32_t first_octet = host_order >> 24;
    return first_octet != 0 && first_octet != 127 && first_octet < 224;
}

} // namespace

const char* StaticSettingsProblem(uint32_t address, uint32_t netmask, uint32_t gateway)
{
    uint32_t a = ntohl(address), m = ntohl(netmask), g = ntohl(gateway);
    if (!IsHostAddress(a))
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

} // namespace vantrel

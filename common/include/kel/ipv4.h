// IPv4 values (network byte order in memory) as people write them, and
// netmasks as prefix lengths.
#pragma once

#include <arpa/inet.h>
#include <bit>
#include <cstdint>
#include <string>

namespace kel {

inline std::string DottedQuad(uint32_t address)
{
    char text[INET_ADDRSTRLEN];
    in_addr value{address};
    ::inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

// Leading one bits of a netmask held as a host-order number (the first
// octet in the top bits), up to its first zero bit.
constexpr int LeadingOnes(uint32_t host_order_mask) { return std::countl_one(host_order_mask); }

// The prefix length of a netmask in network byte order.
inline int PrefixLength(uint32_t netmask) { return LeadingOnes(ntohl(netmask)); }

// The netmask (network byte order) of a prefix length from 0 to 32.
inline uint32_t NetmaskOfPrefix(int prefix)
{
    return htonl(prefix <= 0 ? 0 : prefix >= 32 ? ~uint32_t{0} : ~uint32_t{0} << (32 - prefix));
}

} // namespace kel

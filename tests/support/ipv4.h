// IPv4 values as the library passes them: network byte order in memory.
#pragma once

#include "kel/ipv4.h"

#include <arpa/inet.h>
#include <cstdint>
#include <string>

namespace testing_support {

inline uint32_t Ip(const char* dotted)
{
    in_addr value{};
    ::inet_pton(AF_INET, dotted, &value);
    return value.s_addr;
}

inline std::string Dotted(uint32_t address) { return kel::DottedQuad(address); }

} // namespace testing_support

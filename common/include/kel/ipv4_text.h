// IPv4 values (network byte order in memory) as people write them.
#pragma once

#include <arpa/inet.h>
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

} // namespace kel

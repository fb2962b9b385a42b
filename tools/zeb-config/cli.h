// The command line's common words: how it fails, and the numbers and
// addresses it reads.
#pragma once

#include <cstdint>
#include <string>

namespace zebclient {

// A usage error: one line, exit status 2.
int Usage(const std::string& problem);
// A failure: one line, exit status 1.
int Fail(const std::string& message);
// A decimal number from low to high, the whole text.
bool ParseNumber(const char* text, long low, long high, long& value);
// A dotted IPv4 address, in network byte order.
bool ParseAddress(const std::string& text, uint32_t& address);

// Static IPv4 settings, each value in network byte order.
struct StaticSettings {
    uint32_t address = 0;
    uint32_t netmask = 0;
    uint32_t gateway = 0; // 0: none
};

// Reads ADDRESS/PREFIX and a GATEWAY ("" for none), refusing settings that
// would cut a device off before anything is sent: 0, or the exit status of
// the refusal (its line written).
int ReadStaticSettings(const std::string& cidr, const std::string& gateway, StaticSettings& settings);
// "192.168.1.10/24, gateway 192.168.1.1" or "..., no gateway".
std::string Describe(const StaticSettings& settings);

} // namespace zebclient

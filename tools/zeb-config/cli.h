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

// How a command ends: its exit status (0 done, 1 failed, 2 misused) and its
// one line. The command line prints it; the finder page shows the same words.
struct Outcome {
    int status = 0;
    std::string text;
};
inline Outcome Done(std::string text) { return {0, std::move(text)}; }
inline Outcome Failure(std::string text) { return {1, std::move(text)}; }
inline Outcome Misuse(std::string text) { return {2, std::move(text)}; }
// Prints it as the command line does (a done line on standard output, the
// others through Fail and Usage); the exit status.
int Report(const Outcome& outcome);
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
// would cut a device off before anything is sent: status 0 (and no text), or
// the refusal.
Outcome ReadStaticSettings(const std::string& cidr, const std::string& gateway, StaticSettings& settings);
// "192.168.1.10/24, gateway 192.168.1.1" or "..., no gateway".
std::string Describe(const StaticSettings& settings);

} // namespace zebclient

/*
 * Holds the command line's shared endings and parsers. Each Outcome maps to an exit status: 0
 * prints its text on standard output, 1 goes through Fail and 2 through Usage, both on standard
 * error. The parsers read numbers and dotted IPv4 addresses, and ReadStaticSettings combines them
 * into network-order StaticSettings. It tells text that cannot be read (status 2) apart from
 * settings that kel::StaticSettingsProblem refuses (status 1).
 */
#include "cli.h"

#include "text.h"

#include "kel/ipv4.h"
#include "kel/ipv4_settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zebclient {

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "zeb-config: %s (see 'zeb-config --help')\n", problem.c_str());
    return 2;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "zeb-config: %s\n", message.c_str());
    return 1;
}

int Report(const Outcome& outcome)
{
    if (outcome.status == 2)
        return Usage(outcome.text);
    if (outcome.status != 0)
        return Fail(outcome.text);
    std::printf("%s\n", outcome.text.c_str());
    // Flushed at once so that a done line shows up even when standard output is a pipe.
    std::fflush(stdout);
    return 0;
}

// errno catches values outside long's range and end catches trailing text or empty text. value is
// written even when the result is false.
bool ParseNumber(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

// address is left unchanged when the text does not parse.
bool ParseAddress(const std::string& text, uint32_t& address)
{
    in_addr value{};
    if (::inet_pton(AF_INET, text.c_str(), &value) != 1)
        return false;
    address = value.s_addr;
    return true;
}

Outcome ReadStaticSettings(const std::string& cidr, const std::string& gateway, StaticSettings& settings)
{
    auto slash = cidr.find('/');
    long prefix = 0;
    // Reset first, so a refused reading never leaves values from an earlier call.
    settings = {};
    if (slash == std::string::npos || !ParseAddress(cidr.substr(0, slash), settings.address) ||
        !ParseNumber(cidr.c_str() + slash + 1, 0, 32, prefix))
        return Misuse("not an address with a prefix: " + cidr + " (write it as 192.168.1.10/24)");
    // An empty gateway keeps the 0 that means none.
    if (!gateway.empty() && !ParseAddress(gateway, settings.gateway))
        return Misuse("not an IPv4 address: " + gateway);
    settings.netmask = kel::NetmaskOfPrefix(static_cast<int>(prefix));
    if (const char* problem = kel::StaticSettingsProblem(settings.address, settings.netmask, settings.gateway))
        return Failure("refusing " + cidr + (settings.gateway ? " gateway " + gateway : "") + ": " + problem);
    return {};
}

std::string Describe(const StaticSettings& settings)
{
    return AddressWithPrefix(settings.address, settings.netmask) +
           (settings.gateway ? ", gateway " + kel::DottedQuad(settings.gateway) : ", no gateway");
}

} // namespace zebclient

// The kernel's IPv4 route table as /proc/net/route prints it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace vantrel {

// The gateway (network byte order) when `line` is the default route through
// `ifname`: fields interface, destination "00000000", gateway in hex.
std::optional<uint32_t> DefaultGatewayOf(std::string_view line, std::string_view ifname);

// The first default route through `ifname` in a route table read in pieces
// of at most 99 characters; the rest of a longer line is no line of its own.
std::optional<uint32_t> FindDefaultGateway(FILE* routes, std::string_view ifname);

} // namespace vantrel

// The kernel's IPv4 route table as /proc/net/route prints it.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vantrel {

// The gateway (network byte order) when `line` is the default route through
// `ifname`: fields interface, destination "00000000", gateway in hex.
std::optional<uint32_t> DefaultGatewayOf(std::string_view line, std::string_view ifname);

// Looks for the first default route through an interface in a route table
// that arrives in chunks of any size, as it is read. Only the first 99
// characters of a line are looked at: the rest of a longer line is no line
// of its own.
class DefaultRouteScan {
public:
    explicit DefaultRouteScan(std::string_view ifname) : ifname_(ifname) {}
    // Takes the next chunk; false once the route is found.
    bool Feed(std::string_view chunk);
    // The gateway, after the last chunk.
    std::optional<uint32_t> Finish();

private:
    void EndLine();

    std::string_view ifname_;
    char line_[99];
    size_t size_ = 0;
    std::optional<uint32_t> gateway_;
};

// The same for a whole table in memory.
std::optional<uint32_t> FindDefaultGateway(std::string_view table, std::string_view ifname);

} // namespace vantrel

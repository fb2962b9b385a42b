#include "route_table.h"

#include <charconv>

namespace vantrel {

namespace {

// Fields are separated by runs of blanks and tabs.
std::string_view NextField(std::string_view& rest)
{
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t");
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
}

} // namespace

std::optional<uint32_t> DefaultGatewayOf(std::string_view line, std::string_view ifname)
{
    std::string_view interface = NextField(line);
    std::string_view destination = NextField(line);
    std::string_view gateway = NextField(line);
    if (gateway.empty() || interface != ifname || destination != "00000000")
        return std::nullopt;
    // The kernel prints the gateway as it lies in memory, so the number read
    // back is already in network byte order.
    uint32_t value = 0;
    auto [end, error] = std::from_chars(gateway.data(), gateway.data() + gateway.size(), value, 16);
    if (error != std::errc{} || end == gateway.data())
        return std::nullopt;
    return value;
}

std::optional<uint32_t> FindDefaultGateway(FILE* routes, std::string_view ifname)
{
    char piece[100];
    bool line_start = true;
    while (std::fgets(piece, sizeof piece, routes) != nullptr) {
        std::string_view text(piece);
        bool starts_line = line_start;
        line_start = !text.empty() && text.back() == '\n';
        if (!starts_line)
            continue;
        if (auto gateway = DefaultGatewayOf(text, ifname))
            return gateway;
    }
    return std::nullopt;
}

} // namespace vantrel

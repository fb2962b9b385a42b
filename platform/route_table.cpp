/*
 * Finds the first default route through one interface in /proc/net/route text. NextField splits a
 * line at runs of blanks and tabs, and DefaultGatewayOf judges one line. DefaultRouteScan copies
 * chunks into a fixed line buffer and judges the line at each newline, then once more in Finish
 * for a last line without one. FindDefaultGateway feeds a whole table as a single chunk.
 */
#include "route_table.h"

#include <algorithm>
#include <charconv>

namespace vantrel {

namespace {

// Fields are separated by runs of blanks and tabs.
std::string_view NextField(std::string_view& rest)
{
    size_t start = rest.find_first_not_of(" \t");
    // A rest of blanks only yields an empty field and empties rest, so later calls also yield
    // empty fields.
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
    // from_chars stops at the first non-hex character, so 0100000Azz reads as 0x0100000A; more
    // than 32 bits fails.
    if (error != std::errc{} || end == gateway.data())
        return std::nullopt;
    return value;
}

bool DefaultRouteScan::Feed(std::string_view chunk)
{
    while (!gateway_ && !chunk.empty()) {
        size_t end = chunk.find('\n');
        size_t taken = end == std::string_view::npos ? chunk.size() : end + 1;
        // Bytes past the 99-character buffer are consumed but dropped, so a 150-character line
        // keeps its first 99 and its newline still ends it.
        size_t kept = std::min(taken, sizeof line_ - size_);
        chunk.copy(line_ + size_, kept);
        size_ += kept;
        chunk.remove_prefix(taken);
        if (end != std::string_view::npos)
            EndLine();
    }
    return !gateway_;
}

std::optional<uint32_t> DefaultRouteScan::Finish()
{
    if (size_ > 0)
        EndLine(); // a last line without its newline
    return gateway_;
}

void DefaultRouteScan::EndLine()
{
    if (!gateway_)
        gateway_ = DefaultGatewayOf(std::string_view(line_, size_), ifname_);
    size_ = 0;
}

std::optional<uint32_t> FindDefaultGateway(std::string_view table, std::string_view ifname)
{
    DefaultRouteScan scan(ifname);
    scan.Feed(table);
    return scan.Finish();
}

} // namespace vantrel

#include "dhcp_config.h"

#include <cstdio>

namespace vantrel {

namespace {

// The line from its first character that is neither a blank nor a tab.
std::string_view Statement(std::string_view line)
{
    size_t start = line.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

} // namespace

std::string ClientIdText(std::span<const uint8_t> identifier)
{
    std::string text = "00:";
    for (size_t i = 0; i < identifier.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", identifier[i]);
        text += hex;
    }
    return text;
}

std::string RewriteClientId(std::string_view config, const std::optional<std::string>& identifier_text)
{
    std::string out;
    out.reserve(config.size() + 64);
    while (!config.empty()) {
        size_t end = config.find('\n');
        std::string_view line = config.substr(0, end == std::string_view::npos ? config.size() : end + 1);
        config.remove_prefix(line.size());
        std::string_view statement = Statement(line);
        if (statement.starts_with("send dhcp-client-identifier"))
            continue; // an earlier identifier, in whatever block
        out += line;
        if (identifier_text && statement.starts_with("interface")) {
            if (out.back() != '\n')
                out += '\n'; // a last line without its line feed
            out += "  send dhcp-client-identifier " + *identifier_text + ";\n";
        }
    }
    return out;
}

} // namespace vantrel

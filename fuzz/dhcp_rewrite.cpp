// The DHCP client file rewrite: the first byte chooses the identifier (its
// length, up to the 40 bytes the library takes; 0xFF: no identifier), the
// bytes after it are the identifier, the rest is the file.
#include "dhcp_config.h"
#include "require.h"

#include <string>
#include <vector>

namespace {

constexpr std::string_view kIdentifierStatement = "send dhcp-client-identifier";

std::string_view Statement(std::string_view line)
{
    size_t start = line.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

// The next line of `text`, its line feed included.
std::string_view TakeLine(std::string_view& text)
{
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::optional<std::string> identifier;
    size_t used = 1;
    if (data[0] != 0xFF) {
        size_t length = std::min<size_t>(data[0] % (vantrel::kLongestClientId + 1), size - 1);
        identifier = vantrel::ClientIdText({data + 1, length});
        used += length;
    }
    std::string_view config(reinterpret_cast<const char*>(data + used), size - used);

    std::string rewritten = vantrel::RewriteClientId(config, identifier);

    // Line by line: every line but the old identifiers comes through in
    // order (a last line without its line feed may gain one), and the new
    // identifier follows every interface statement and appears nowhere else.
    const std::string added = identifier ? "  send dhcp-client-identifier " + *identifier + ";\n" : "";
    std::string_view out = rewritten;
    while (!config.empty()) {
        std::string_view line = TakeLine(config);
        std::string_view statement = Statement(line);
        if (statement.starts_with(kIdentifierStatement))
            continue;
        std::string_view kept = TakeLine(out);
        bool same = kept == line || (config.empty() && line.back() != '\n' && kept.substr(0, line.size()) == line &&
                                     kept.size() == line.size() + 1 && kept.back() == '\n');
        fuzz::Require(same, "every other line comes through as it was, in order");
        if (identifier && statement.starts_with("interface"))
            fuzz::Require(TakeLine(out) == added, "the new identifier follows every interface statement");
    }
    fuzz::Require(out.empty(), "nothing else is added");
    return 0;
}

// The DHCP client's per-interface configuration, rewritten to send a
// chosen client identifier: a plain function of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel {

// The longest identifier taken whole; a longer one is refused.
constexpr size_t kLongestClientId = 40;

// "00:" (hardware type 0), then each byte as two upper-case hex digits,
// separated by ':'. No bytes: "00:" alone.
std::string ClientIdText(std::span<const uint8_t> identifier);

// The configuration with every active "send dhcp-client-identifier" line
// dropped and, when `identifier_text` is given, the line
// "  send dhcp-client-identifier <text>;" added after every interface
// statement. Commented lines and all other lines stay as they are.
std::string RewriteClientId(std::string_view config, const std::optional<std::string>& identifier_text);

} // namespace vantrel

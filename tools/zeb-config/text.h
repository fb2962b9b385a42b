// What the client prints, whichever way it reached a device: versions,
// JSON strings and aligned columns.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zebclient {

// "3.2.1"
std::string Version(const std::array<uint8_t, 3>& version);
// "192.168.1.10/24", from an address and a netmask in network byte order.
std::string AddressWithPrefix(uint32_t address, uint32_t netmask);
// A JSON string: UTF-8 passes through; quotes, backslashes and control
// characters are escaped, and bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& text);
// Rows as columns two blanks apart, each line ended by a line feed.
std::string Columns(const std::vector<std::vector<std::string>>& rows);

} // namespace zebclient

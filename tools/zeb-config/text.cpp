/*
 * Formats values for output: dotted addresses with prefix lengths, three-part versions, JSON
 * string literals checked byte by byte as UTF-8, and left-aligned text columns.
 */
#include "text.h"

#include "kel/ipv4.h"

#include <algorithm>
#include <cstdio>

namespace zebclient {

std::string AddressWithPrefix(uint32_t address, uint32_t netmask)
{
    return kel::DottedQuad(address) + "/" + std::to_string(kel::PrefixLength(netmask));
}

std::string Version(const std::array<uint8_t, 3>& version)
{
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
}

// JSON text: UTF-8 passes through; quotes, backslashes and control
// characters are escaped, and bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
            continue;
        }
        // The lead byte gives the sequence length. 0xC0, 0xC1, stray continuation bytes and leads
        // above 0xF4 get 0, so they are replaced at once.
        size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 2 : (c & 0xF0) == 0xE0 ? 3
                                   : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 4 : 0;
        // A sequence cut off by the end of the text is invalid. Only its first byte is replaced
        // and the rest is looked at again, so a trailing "\xe2\x82" becomes two U+FFFD.
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (!valid) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out + "\"";
}

std::string Columns(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length; the widths grow to cover the longest row seen.
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    std::string table;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i)
            line += row[i] + (i + 1 < row.size() ? std::string(widths[i] - row[i].size() + 2, ' ') : "");
        table += line + "\n";
    }
    return table;
}

} // namespace zebclient

// Bytes written as hexadecimal text, for datagrams in tests: "18 D6 E2 2D".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Takes two hex digits per byte and skips every other character, so "18 D6", "18d6" and "1 8d:6"
// all give {0x18, 0xD6}. A trailing odd digit is dropped.
inline std::vector<uint8_t> Bytes(std::string_view hex)
{
    std::vector<uint8_t> bytes;
    unsigned value = 0;
    int digits = 0;
    for (char c : hex) {
        int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (nibble < 0)
            continue;
        value = value << 4 | static_cast<unsigned>(nibble);
        if (++digits == 2) {
            bytes.push_back(static_cast<uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return bytes;
}

// Uppercase bytes separated by single spaces, with no leading space. {0x18, 0xD6} gives "18 D6",
// and no bytes give an empty string.
inline std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    // A space, two digits and the NUL.
    char byte[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", bytes[i]);
        text += byte;
    }
    return text;
}

} // namespace testing_support

// The texts of the sysfs GPIO files and what they mean: the codes written
// to the direction and edge files, and the pin values read back.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kelgpio {

// One table for both files: a direction code indexes it directly, an edge
// code with an offset of 2.
inline constexpr std::array<std::string_view, 6> kTexts{"in", "out", "none", "rising", "falling", "both"};
inline constexpr int kEdgeOffset = 2;

// The text of a code, or nothing for a code outside the table.
constexpr std::optional<std::string_view> DirectionText(int direction)
{
    if (direction < 0 || direction >= kEdgeOffset)
        return std::nullopt;
    return kTexts[static_cast<size_t>(direction)];
}

constexpr std::optional<std::string_view> EdgeText(int edge)
{
    if (edge < 0 || edge >= static_cast<int>(kTexts.size()) - kEdgeOffset)
        return std::nullopt;
    return kTexts[static_cast<size_t>(edge + kEdgeOffset)];
}

// What the bytes read from a direction file mean: 0 when they begin "in",
// 1 for anything else.
constexpr int DirectionOf(std::string_view read) { return read.starts_with("in") ? 0 : 1; }

// What the bytes read from an edge file mean: 3, 2 or 1 when they begin
// "both", "falling" or "rising", 0 for anything else.
constexpr int EdgeOf(std::string_view read)
{
    if (read.starts_with("both"))
        return 3;
    if (read.starts_with("falling"))
        return 2;
    if (read.starts_with("rising"))
        return 1;
    return 0;
}

// The value in the bytes read from a value file: the decimal digits up to
// the first other byte. Only the bytes read count (the file holds no
// terminator). Nothing when they do not begin with a digit.
constexpr std::optional<int> ValueOf(std::string_view read)
{
    int value = 0;
    size_t digits = 0;
    // At most 4 bytes are read; more digits than an int holds are refused.
    for (; digits < read.size() && digits < 9 && read[digits] >= '0' && read[digits] <= '9'; ++digits)
        value = value * 10 + (read[digits] - '0');
    if (digits == 0 || (digits < read.size() && read[digits] >= '0' && read[digits] <= '9'))
        return std::nullopt;
    return value;
}

} // namespace kelgpio

// A pin's direction or edge file: one read or one write of its text, with
// the file's own failure lines.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kelgpio {

struct Attribute {
    const char* path_format;
    size_t read_size; // how much of the file a read takes
    const char* open_for_reading_failed;
    const char* read_failed;
    const char* open_for_writing_failed;
    const char* write_failed;
};

inline constexpr size_t kLargestAttributeRead = 10;

struct AttributeText {
    std::array<char, kLargestAttributeRead> bytes{};
    size_t size = 0;
    std::string_view view() const { return {bytes.data(), size}; }
};

extern const Attribute kDirection;
extern const Attribute kEdge;

// The bytes read, or nothing after reporting why.
std::optional<AttributeText> ReadAttribute(const Attribute& attribute, int pin);
// 0 once the whole text was written; -errno after reporting why.
int WriteAttribute(const Attribute& attribute, int pin, std::string_view text);

// The pin's edge code, or nothing after reporting why.
std::optional<int> ReadEdge(int pin);

} // namespace kelgpio

// The two blocks a FunctionFS function writes to ep0 before it can be bound,
// checked as the kernel checks them: first the descriptors, then the strings.
// Pure functions, apart from the file system that serves them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sandbox::ffs {

struct Descriptors {
    uint32_t flags = 0;             // FUNCTIONFS_HAS_FS_DESC, ...; the legacy layout implies full and high speed
    std::vector<uint8_t> endpoints; // addresses, in the order of the first speed's descriptors
    unsigned interfaces = 0;
    unsigned strings = 0; // the highest string index the descriptors use
};

// 0 with `out` filled, or -EINVAL for a malformed block, -ENOSYS for an
// unknown flag, -EOPNOTSUPP for what this stand-in does not serve (an eventfd,
// Microsoft OS descriptors). `out` is untouched on failure.
int ParseDescriptors(std::span<const uint8_t> block, Descriptors& out);

// 0, or -EINVAL unless `block` is a strings block with at least `needed`
// strings in every language.
int CheckStrings(std::span<const uint8_t> block, unsigned needed);

// The endpoint files FunctionFS creates, in endpoint order: named after the
// address ("ep83") with FUNCTIONFS_VIRTUAL_ADDR, else numbered ("ep1").
std::vector<std::string> EndpointFileNames(const Descriptors& descriptors);

} // namespace sandbox::ffs

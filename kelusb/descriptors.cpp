#include "descriptors.h"

#include <cstddef>

namespace kelusb {

namespace {

constexpr uint8_t kVendorSpecific = 0xFF;
constexpr uint8_t kBulk = 0x02;
constexpr uint8_t kEndpointIn = 0x83;  // IN, endpoint 3
constexpr uint8_t kEndpointOut = 0x02; // OUT, endpoint 2
constexpr uint32_t kDescriptorsMagicV2 = 3;
constexpr uint32_t kStringsMagic = 2;
// Full- and high-speed descriptors present. Not the virtual-address flag
// (0x10): with it FunctionFS hands the host the function's own addresses,
// which current kernels then cannot match with the endpoints the controller
// assigned (on a controller whose first bulk IN endpoint is not 3 the host
// cannot configure the device). Without it the kernel puts the assigned
// addresses in, and names the endpoint files by the descriptors' order:
// ep1 (IN) and ep2 (OUT).
constexpr uint32_t kFlags = 0x01 | 0x02;

// Appends bytes to a block at compile time; every field little-endian.
template <size_t N>
struct Block {
    std::array<uint8_t, N> bytes{};
    size_t at = 0;

    constexpr void Byte(uint8_t value) { bytes[at++] = value; }
    constexpr void Le16(uint16_t value)
    {
        Byte(static_cast<uint8_t>(value));
        Byte(static_cast<uint8_t>(value >> 8));
    }
    constexpr void Le32(uint32_t value)
    {
        Le16(static_cast<uint16_t>(value));
        Le16(static_cast<uint16_t>(value >> 16));
    }
    // Interface 0, alternate setting 0, two endpoints, vendor specific,
    // interface string 1.
    constexpr void Interface()
    {
        for (uint8_t b : std::array<uint8_t, 9>{9, 4, 0, 0, 2, kVendorSpecific, kVendorSpecific, kVendorSpecific, 1})
            Byte(b);
    }
    constexpr void BulkEndpoint(uint8_t address, uint16_t max_packet)
    {
        Byte(7);
        Byte(5);
        Byte(address);
        Byte(kBulk);
        Le16(max_packet);
        Byte(0); // interval
    }
};

constexpr std::array<uint8_t, kDescriptorsSize> Descriptors()
{
    Block<kDescriptorsSize> block;
    block.Le32(kDescriptorsMagicV2);
    block.Le32(kDescriptorsSize);
    block.Le32(kFlags);
    block.Le32(3); // full-speed descriptors
    block.Le32(3); // high-speed descriptors
    block.Interface();
    block.BulkEndpoint(kEndpointIn, 0);
    block.BulkEndpoint(kEndpointOut, 0);
    block.Interface();
    block.BulkEndpoint(kEndpointIn, 512);
    block.BulkEndpoint(kEndpointOut, 512);
    return block.at == kDescriptorsSize ? block.bytes : throw "the descriptor block is not 66 bytes";
}

constexpr std::array<uint8_t, kStringsSize> Strings()
{
    Block<kStringsSize> block;
    block.Le32(kStringsMagic);
    block.Le32(kStringsSize);
    block.Le32(1);      // strings per language
    block.Le32(1);      // languages
    block.Le16(0x0409); // English (United States)
    for (char c : "kelusb") // with its NUL
        block.Byte(static_cast<uint8_t>(c));
    return block.at == kStringsSize ? block.bytes : throw "the strings block is not 25 bytes";
}

} // namespace

constinit const std::array<uint8_t, kDescriptorsSize> gFfsDescriptors = Descriptors();
constinit const std::array<uint8_t, kStringsSize> gFfsStrings = Strings();

} // namespace kelusb

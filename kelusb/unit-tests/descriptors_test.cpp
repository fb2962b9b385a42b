// The function's blocks byte for byte, as FunctionFS must receive them.
#include "descriptors.h"

#include "hex.h"

#include <gtest/gtest.h>

namespace {

using testing_support::Hex;

TEST(KelUsbBlocks, DescriptorsAreTheVersionTwoLayout)
{
    // The whole array is copied so every byte is compared; a change in any block's length, order
    // or value fails the one string comparison.
    std::vector<uint8_t> bytes(kelusb::gFfsDescriptors.begin(), kelusb::gFfsDescriptors.end());
    EXPECT_EQ(Hex(bytes), "03 00 00 00 42 00 00 00 03 00 00 00 03 00 00 00 03 00 00 00 "
                          "09 04 00 00 02 FF FF FF 01 07 05 83 02 00 00 00 07 05 02 02 00 00 00 "
                          "09 04 00 00 02 FF FF FF 01 07 05 83 02 00 02 00 07 05 02 02 00 02 00");
}

TEST(KelUsbBlocks, StringsNameTheInterface)
{
    // Likewise the whole strings block, byte for byte.
    std::vector<uint8_t> bytes(kelusb::gFfsStrings.begin(), kelusb::gFfsStrings.end());
    EXPECT_EQ(Hex(bytes), "02 00 00 00 19 00 00 00 01 00 00 00 01 00 00 00 09 04 6B 65 6C 75 73 62 00");
}

} // namespace

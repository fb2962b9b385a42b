// What FunctionFS accepts as descriptors and strings, without a file system.
#include "ffs_test_blocks.h"
#include "functionfs_blocks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <linux/usb/functionfs.h>

namespace {

using namespace ffs_test;
using sandbox::ffs::CheckStrings;
using sandbox::ffs::Descriptors;
using sandbox::ffs::EndpointFileNames;
using sandbox::ffs::ParseDescriptors;

// The shared block has full and high speed with virtual addresses (0x13 is FUNCTIONFS_HAS_FS_DESC
// | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_VIRTUAL_ADDR). It has interface 0 with string index 1 and
// bulk IN 0x83 before bulk OUT 0x02. So the files take the addresses in that order, and the
// strings block must hold at least one string.
TEST(FunctionFsBlocks, TakesTheFunctionsDescriptors)
{
    Descriptors parsed;
    ASSERT_EQ(ParseDescriptors(ffs_test::Descriptors(), parsed), 0);
    EXPECT_EQ(parsed.flags, 0x13u);
    EXPECT_EQ(parsed.endpoints, (std::vector<uint8_t>{0x83, 0x02}));
    EXPECT_EQ(parsed.interfaces, 1u);
    EXPECT_EQ(parsed.strings, 1u);
    EXPECT_EQ(EndpointFileNames(parsed), (std::vector<std::string>{"ep83", "ep02"}));
    EXPECT_EQ(CheckStrings(Strings(), parsed.strings), 0);
}

TEST(FunctionFsBlocks, TakesTheLegacyLayoutWithNumberedEndpointFiles)
{
    // magic 1: length, full- and high-speed counts, no flags word.
    std::vector<uint8_t> block = ffs_test::Descriptors();
    // Removing the four flags bytes at offset 8 puts the two counts right after the length, where
    // the legacy magic expects them. That layout implies full and high speed but never
    // FUNCTIONFS_VIRTUAL_ADDR, so the files are numbered in endpoint order.
    block.erase(block.begin() + 8, block.begin() + 12);
    SetLe32(block, 0, FUNCTIONFS_DESCRIPTORS_MAGIC);
    FixLength(block);
    Descriptors parsed;
    ASSERT_EQ(ParseDescriptors(block, parsed), 0);
    EXPECT_EQ(EndpointFileNames(parsed), (std::vector<std::string>{"ep1", "ep2"}));
}

TEST(FunctionFsBlocks, TakesSuperSpeedWithCompanionsAndAnEmptyOsDescriptorCount)
{
    std::vector<uint8_t> block = ffs_test::Descriptors();
    SetLe32(block, kFlagsAt, 0x13 | FUNCTIONFS_HAS_SS_DESC | FUNCTIONFS_HAS_MS_OS_DESC);
    // Counts: full, high, super, then the OS descriptor count.
    std::vector<uint8_t> counts = {5, 0, 0, 0, 0, 0, 0, 0};
    // Offset 20 comes after magic, length, flags and the full- and high-speed counts. The eight
    // bytes give five super-speed descriptors and zero OS descriptors. A zero OS count means
    // ParseDescriptors looks at nothing past the speeds.
    block.insert(block.begin() + 20, counts.begin(), counts.end());
    // An interface (9 bytes), then each bulk endpoint (7 bytes, 1024-byte packets) with its 6-byte
    // companion: 35 bytes. The endpoints are in the same order as the other speeds, which the
    // parser requires.
    std::vector<uint8_t> super = {9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 1, 7, 5, 0x83, 2, 0, 4, 0, 6, 0x30, 0, 0, 0, 0,
                                  7, 5, 0x02, 2, 0, 4, 0, 6, 0x30, 0, 0, 0, 0};
    block.insert(block.end(), super.begin(), super.end());
    FixLength(block);
    Descriptors parsed;
    ASSERT_EQ(ParseDescriptors(block, parsed), 0);
    EXPECT_EQ(parsed.endpoints, (std::vector<uint8_t>{0x83, 0x02}));
}

class RefusedDescriptors : public testing::TestWithParam<BadDescriptors> {};

TEST_P(RefusedDescriptors, AsTheKernelDoes)
{
    std::vector<uint8_t> block = ffs_test::Descriptors();
    GetParam().change(block);
    Descriptors parsed;
    // The sentinel shows that a refused block leaves `out` as it was, so a caller's earlier result
    // survives a failed write.
    parsed.strings = 99;
    EXPECT_EQ(ParseDescriptors(block, parsed), -GetParam().error);
    EXPECT_EQ(parsed.strings, 99u) << "nothing is filled in on failure";
}

INSTANTIATE_TEST_SUITE_P(
    FunctionFsBlocks, RefusedDescriptors, testing::ValuesIn(BadDescriptorBlocks()),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FunctionFsBlocks, RefusesMoreThanThirtyEndpoints)
{
    auto block_with = [](int endpoints) {
        // Version 2 magic with only full speed. The full-speed count covers the interface plus
        // every endpoint, and the interface's endpoint count byte is set to match.
        std::vector<uint8_t> block = {0x03, 0, 0, 0, 0, 0, 0, 0, FUNCTIONFS_HAS_FS_DESC, 0, 0, 0, 0, 0, 0, 0};
        SetLe32(block, kFullSpeedCountAt, static_cast<uint32_t>(1 + endpoints));
        block.insert(block.end(), {9, 4, 0, 0, static_cast<uint8_t>(endpoints), 0xFF, 0xFF, 0xFF, 0});
        for (int i = 0; i < endpoints; ++i) {
            // IN 1..15, then OUT 1..15, then repeats.
            auto address = static_cast<uint8_t>((i < 15 ? 0x80 : 0) | (i % 15 + 1));
            block.insert(block.end(), {7, 5, address, 2, 0, 0, 0});
        }
        FixLength(block);
        return block;
    };
    Descriptors parsed;
    EXPECT_EQ(ParseDescriptors(block_with(30), parsed), 0);
    EXPECT_EQ(parsed.endpoints.size(), 30u);
    EXPECT_EQ(ParseDescriptors(block_with(31), parsed), -EINVAL);
}

class RefusedStrings : public testing::TestWithParam<BadStrings> {};

TEST_P(RefusedStrings, AsTheKernelDoes)
{
    std::vector<uint8_t> block = Strings();
    GetParam().change(block);
    // Some cases carry huge counts. The one-second bound shows that refusal comes from the
    // allocation limit or from running out of bytes, not from looping over the counts.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckStrings(block, GetParam().needed), -GetParam().error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "counts bound nothing";
}

INSTANTIATE_TEST_SUITE_P(
    FunctionFsBlocks, RefusedStrings, testing::ValuesIn(BadStringBlocks()),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FunctionFsBlocks, TakesStringsInSeveralLanguagesAndIgnoresTheRestWhenNoneAreNeeded)
{
    std::vector<uint8_t> two = Strings();
    // Offset 12 is the language count. The second language adds its little-endian code and one
    // NUL-terminated string.
    SetLe32(two, 12, 2);
    two.insert(two.end(), {0x07, 0x04, 'k', 'e', 'l', 0});
    FixLength(two);
    EXPECT_EQ(CheckStrings(two, 1), 0);
    // Magic 2 with length 16: a bare header with no strings and no languages, allowed because both
    // counts are zero.
    std::vector<uint8_t> none = {2, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(CheckStrings(none, 0), 0);
    // With no string needed, FunctionFS checks only the header.
    std::vector<uint8_t> unchecked = Strings();
    // The stray byte would leave the walk short of the block's end (EINVAL), but with nothing
    // needed CheckStrings returns before it walks the strings.
    unchecked.push_back('x');
    FixLength(unchecked);
    EXPECT_EQ(CheckStrings(unchecked, 0), 0);
}

} // namespace

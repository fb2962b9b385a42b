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
    block.insert(block.begin() + 20, counts.begin(), counts.end());
    std::vector<uint8_t> super = {9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 1, 7, 5, 0x83, 2, 0, 4, 0, 6, 0x30, 0, 0, 0, 0,
                                  7, 5, 0x02, 2, 0, 4, 0, 6, 0x30, 0, 0, 0, 0};
    block.insert(block.end(), super.begin(), super.end());
    FixLength(block);
    Descriptors parsed;
    ASSERT_EQ(ParseDescriptors(block, parsed), 0);
    EXPECT_EQ(parsed.endpoints, (std::vector<uint8_t>{0x83, 0x02}));
}

struct BadDescriptors {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    int error;
};

class RefusedDescriptors : public testing::TestWithParam<BadDescriptors> {};

TEST_P(RefusedDescriptors, AsTheKernelDoes)
{
    std::vector<uint8_t> block = ffs_test::Descriptors();
    GetParam().change(block);
    Descriptors parsed;
    parsed.strings = 99;
    EXPECT_EQ(ParseDescriptors(block, parsed), -GetParam().error);
    EXPECT_EQ(parsed.strings, 99u) << "nothing is filled in on failure";
}

INSTANTIATE_TEST_SUITE_P(
    FunctionFsBlocks, RefusedDescriptors,
    testing::Values(
        BadDescriptors{"ShorterThanAHeader", [](auto& b) { b.resize(12), FixLength(b); }, EINVAL},
        BadDescriptors{"LengthFieldDisagrees", [](auto& b) { SetLe32(b, 4, 65); }, EINVAL},
        BadDescriptors{"EmptyWrite", [](auto& b) { b.clear(); }, EINVAL},
        BadDescriptors{"StringsMagic", [](auto& b) { SetLe32(b, 0, FUNCTIONFS_STRINGS_MAGIC); }, EINVAL},
        BadDescriptors{"UnknownMagic", [](auto& b) { SetLe32(b, 0, 7); }, EINVAL},
        BadDescriptors{"UnknownFlag", [](auto& b) { SetLe32(b, kFlagsAt, 0x13 | 0x100); }, ENOSYS},
        BadDescriptors{"EventFdFlag", [](auto& b) { SetLe32(b, kFlagsAt, 0x13 | FUNCTIONFS_EVENTFD); }, EOPNOTSUPP},
        BadDescriptors{"OsDescriptors",
                       [](auto& b) {
                           SetLe32(b, kFlagsAt, 0x13 | FUNCTIONFS_HAS_MS_OS_DESC);
                           b.insert(b.begin() + 20, {1, 0, 0, 0});
                           FixLength(b);
                       },
                       EOPNOTSUPP},
        BadDescriptors{"CountsAbsentForAFlaggedSpeed", [](auto& b) { b.resize(16), FixLength(b); }, EINVAL},
        BadDescriptors{"NoDescriptorsAtAll",
                       [](auto& b) {
                           SetLe32(b, kFlagsAt, FUNCTIONFS_HAS_FS_DESC);
                           SetLe32(b, kFullSpeedCountAt, 0);
                           b.resize(16);
                           FixLength(b);
                       },
                       EINVAL},
        BadDescriptors{"OneDescriptorMoreThanWritten", [](auto& b) { SetLe32(b, kFullSpeedCountAt, 4); }, EINVAL},
        BadDescriptors{"OneDescriptorLessThanWritten", [](auto& b) { SetLe32(b, kFullSpeedCountAt, 2); }, EINVAL},
        BadDescriptors{"SpeedsListEndpointsInAnotherOrder",
                       [](auto& b) { std::swap(b[kHighSpeedInAt + 2], b[kHighSpeedOutAt + 2]); }, EINVAL},
        BadDescriptors{"SpeedsDifferInEndpoints", [](auto& b) { b[kHighSpeedOutAt + 2] = 0x01; }, EINVAL},
        BadDescriptors{"EndpointNumberZero", [](auto& b) { b[kFullSpeedInAt + 2] = 0x80; }, EINVAL},
        BadDescriptors{"DescriptorRunsPastTheBlock", [](auto& b) { b[kHighSpeedOutAt] = 9; }, EINVAL},
        BadDescriptors{"DescriptorLengthZero", [](auto& b) { b[kFullSpeedInAt] = 0; }, EINVAL},
        BadDescriptors{"InterfaceOfWrongLength",
                       [](auto& b) {
                           b[kFullSpeedInterfaceAt] = 10;
                           b.insert(b.begin() + kFullSpeedInterfaceAt + 9, 0);
                           FixLength(b);
                       },
                       EINVAL},
        BadDescriptors{"DeviceDescriptorInAFunction", [](auto& b) { b[kFullSpeedInterfaceAt + 1] = 1; }, EINVAL},
        BadDescriptors{"TrailingBytes", [](auto& b) { b.push_back(0), FixLength(b); }, EINVAL}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FunctionFsBlocks, RefusesMoreThanThirtyEndpoints)
{
    auto block_with = [](int endpoints) {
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

struct BadStrings {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    unsigned needed;
};

class RefusedStrings : public testing::TestWithParam<BadStrings> {};

TEST_P(RefusedStrings, WithEinval)
{
    std::vector<uint8_t> block = Strings();
    GetParam().change(block);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckStrings(block, GetParam().needed), -EINVAL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "counts bound nothing";
}

INSTANTIATE_TEST_SUITE_P(
    FunctionFsBlocks, RefusedStrings,
    testing::Values(BadStrings{"DescriptorsMagic", [](auto& b) { SetLe32(b, 0, FUNCTIONFS_DESCRIPTORS_MAGIC_V2); }, 1},
                    BadStrings{"LengthFieldDisagrees", [](auto& b) { SetLe32(b, 4, 24); }, 1},
                    BadStrings{"ShorterThanAHeader", [](auto& b) { b.resize(15), FixLength(b); }, 0},
                    BadStrings{"FewerStringsThanTheDescriptorsUse", [](auto&) {}, 2},
                    BadStrings{"StringsWithoutLanguages", [](auto& b) { SetLe32(b, 12, 0); }, 1},
                    BadStrings{"LanguagesWithoutStrings", [](auto& b) { SetLe32(b, 8, 0); }, 0},
                    BadStrings{"StringWithoutItsNul", [](auto& b) { b.pop_back(), FixLength(b); }, 1},
                    BadStrings{"TrailingBytes", [](auto& b) { b.push_back('x'), FixLength(b); }, 1},
                    BadStrings{"SecondLanguageMissing", [](auto& b) { SetLe32(b, 12, 2); }, 1},
                    BadStrings{"HugeCounts",
                               [](auto& b) {
                                   SetLe32(b, 8, 0xFFFFFFFF);
                                   SetLe32(b, 12, 0xFFFFFFFF);
                               },
                               1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FunctionFsBlocks, TakesStringsInSeveralLanguagesAndIgnoresTheRestWhenNoneAreNeeded)
{
    std::vector<uint8_t> two = Strings();
    SetLe32(two, 12, 2);
    two.insert(two.end(), {0x07, 0x04, 'k', 'e', 'l', 0});
    FixLength(two);
    EXPECT_EQ(CheckStrings(two, 1), 0);
    std::vector<uint8_t> none = {2, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(CheckStrings(none, 0), 0);
    // With no string needed, FunctionFS checks only the header.
    std::vector<uint8_t> unchecked = Strings();
    unchecked.push_back('x');
    FixLength(unchecked);
    EXPECT_EQ(CheckStrings(unchecked, 0), 0);
}

} // namespace

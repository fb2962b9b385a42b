// The logger's priority prefix and line ends, and the thread lookup.
#include "exports.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Nothing is set up first: the logger needs no set-up.
TEST(Logger, ClampsTheLevelAndEndsTheLine)
{
    testing::internal::CaptureStderr();
    _msg(0, "zero\n");
    _msg(1, "one");
    _msg(2, "two %d", 2);
    _msg(6, "%s: Cleaning up\n", "eth0");
    _msg(7, "seven\n");
    _msg(8, "eight");
    _msg(9, "nine\n");
    _msg(static_cast<unsigned>(-1), "minus one");
    _msg(4, "%s", "text ending in a newline\n"); // the format decides, not the text
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    _msg(3, ""); // an empty format counts as not ending in a newline
#pragma GCC diagnostic pop
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<2>zero\n<2>one\n<2>two 2\n<6>eth0: Cleaning up\n<7>seven\n<7>eight\n<7>nine\n<7>minus one\n"
              "<4>text ending in a newline\n\n<3>\n");
}

TEST(InterfaceThreadList, LookupByInterfaceName)
{
    InterfaceThread first{}, second{};
    std::strcpy(first.endpoint.name, "eth0");
    std::strcpy(second.endpoint.name, "eth1");
    first.next = &second;
    second.prev = &first;
    ifaddrs entry{};
    char name[16] = "eth1";
    entry.ifa_name = name;
    EXPECT_EQ(GetInterfaceThread(&first, &entry), &second);
    EXPECT_EQ(GetInterfaceThread(&second, &entry), &second);
    std::strcpy(name, "eth0");
    EXPECT_EQ(GetInterfaceThread(&first, &entry), &first);
    EXPECT_EQ(GetInterfaceThread(&second, &entry), nullptr) << "the walk starts at the given record";
    std::strcpy(name, "eth");
    EXPECT_EQ(GetInterfaceThread(&first, &entry), nullptr);
    EXPECT_EQ(GetInterfaceThread(nullptr, &entry), nullptr);
}

} // namespace

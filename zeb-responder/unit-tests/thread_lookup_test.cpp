// The interface thread lookup by name.
#include "exports.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// GetInterfaceThread walks forward through next pointers from the record it is given and compares
// whole names.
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
    // second has no next, so the earlier record is never reached.
    EXPECT_EQ(GetInterfaceThread(&second, &entry), nullptr) << "the walk starts at the given record";
    // A prefix does not match, because strncmp compares up to the full name size.
    std::strcpy(name, "eth");
    EXPECT_EQ(GetInterfaceThread(&first, &entry), nullptr);
    // An empty list finds nothing.
    EXPECT_EQ(GetInterfaceThread(nullptr, &entry), nullptr);
}

} // namespace

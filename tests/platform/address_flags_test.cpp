// The address dump and flag lookup against the real kernel.
#include "ipv4.h"
#include "sandbox.h"
#include "vantrel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using testing_support::Ip;

// Mask applied to the flags byte that nlh_GetAddressFlags reports. The tests expect it set for an
// address added with no third argument, and clear for one added with 3600.
constexpr uint8_t kPermanent = 0x80;

// Holds the return code and the flags byte of one call, so each case can check both.
struct Lookup {
    int result;
    uint8_t flags;
};

Lookup FlagsOf(const char* ifname, const char* address)
{
    // Both fields start at values the call should overwrite. If the call leaves flags at 0xff, the
    // exact-zero checks in NotFoundGivesZeroFlags fail.
    Lookup lookup{-2, 0xff};
    // A result of 0 means the lookup ran, whether or not the address was found. Only an unusable
    // interface name gives -1 here.
    lookup.result = nlh_GetAddressFlags(ifname, Ip(address), &lookup.flags);
    return lookup;
}

TEST(AddressFlags, StaticAddressIsPermanentLeasedIsNot)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::AddLink("eth1");
        sandbox::AddAddress("eth0", "192.168.1.10/24");
        sandbox::AddAddress("eth1", "192.168.2.10/24", 3600);

        Lookup fixed = FlagsOf("eth0", "192.168.1.10");
        EXPECT_EQ(fixed.result, 0);
        EXPECT_EQ(fixed.flags & kPermanent, kPermanent);
        Lookup leased = FlagsOf("eth1", "192.168.2.10");
        EXPECT_EQ(leased.result, 0);
        EXPECT_EQ(leased.flags & kPermanent, 0);
    });
}

TEST(AddressFlags, NotFoundGivesZeroFlags)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::AddAddress("eth0", "192.168.1.10/24");
        // The label eth0:1 puts this address under an alias label. The cases below show that
        // lookups match on the label, not on the device.
        sandbox::Must("ip addr add 192.168.1.20/24 dev eth0 label eth0:1");

        struct Case {
            const char* ifname;
            const char* address;
            int result;
            bool permanent;
        };
        // A miss is not an error: a wrong label, an unknown address and an absent interface all
        // give result 0. "eth0abcdefghijkl" is 16 characters, one more than IFNAMSIZ leaves room
        // for, and it is the only case that gives -1.
        for (Case c : {Case{"eth0", "192.168.1.20", 0, false}, // an alias is not the interface
                       Case{"eth0:1", "192.168.1.20", 0, true}, Case{"eth0", "192.168.1.99", 0, false},
                       Case{"eth1", "192.168.1.10", 0, false}, Case{"eth0abcdefghijkl", "192.168.1.10", -1, false}}) {
            Lookup lookup = FlagsOf(c.ifname, c.address);
            EXPECT_EQ(lookup.result, c.result) << c.ifname << " " << c.address;
            EXPECT_EQ(lookup.flags & kPermanent, c.permanent ? kPermanent : 0) << c.ifname << " " << c.address;
            // For a miss the whole byte must be 0, not just the permanent bit. That proves the
            // flags are written even when nothing matched.
            if (!c.permanent) {
                EXPECT_EQ(lookup.flags, 0) << c.ifname << " " << c.address;
            }
        }
    });
}

TEST(AddressFlags, SameAddressOnTwoInterfacesFoundUnderEachLabel)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::AddLink("eth1");
        sandbox::AddAddress("eth0", "10.0.0.1/24", 3600);
        sandbox::AddAddress("eth1", "10.0.0.1/24");
        // The address is the same on both links, so only the label can make these two lookups
        // differ.
        EXPECT_EQ(FlagsOf("eth0", "10.0.0.1").flags & kPermanent, 0);
        EXPECT_EQ(FlagsOf("eth1", "10.0.0.1").flags & kPermanent, kPermanent);
    });
}

TEST(AddressDump, RecordsHoldTheKernelsView)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        sandbox::AddAddress("eth0", "192.168.1.10/24");
        // For this peer address the test expects a prefix of 0 and no broadcast.
        sandbox::Must("ip addr add 10.1.1.1 peer 10.1.1.2/32 dev eth0");

        AddressInfo* list = nullptr;
        // Fills a singly linked list through next, in the kernel's dump order. Loopback comes
        // first.
        ASSERT_EQ(ProcessNetlinkMessages(RTM_GETADDR, &list), 0);
        std::vector<std::string> seen;
        for (const AddressInfo* record = list; record; record = record->next) {
            seen.push_back(std::string(record->label) + " " + testing_support::Dotted(record->address) + "/" +
                           std::to_string(record->prefixlen) + " brd " +
                           testing_support::Dotted(record->broadcast));
            EXPECT_EQ(record->family, AF_INET);
        }
        // Takes the head's address so it can reset the caller's pointer to null after freeing.
        FreeAddressInfoList(&list);
        EXPECT_EQ(list, nullptr);
        // Comparing vectors also checks the order of the records.
        EXPECT_EQ(seen, (std::vector<std::string>{"lo 127.0.0.1/8 brd 0.0.0.0",
                                                  "eth0 192.168.1.10/24 brd 192.168.1.255",
                                                  "eth0 10.1.1.1/0 brd 0.0.0.0"}));
    });
}

TEST(AddressDump, LargeDumpSpansSeveralDatagrams)
{
    sandbox::Expect([] {
        sandbox::AddLink("eth0");
        // About 80 bytes an address: far more than one 8 KiB datagram.
        constexpr int kAddresses = 400;
        {
            // One file for ip -batch adds all 400 addresses in one process. i / 200 gives third
            // octets 0 and 1, and i % 200 + 1 gives 1 to 200. For example, i = 399 gives
            // 10.2.1.200.
            std::ofstream batch("/tmp/addresses");
            for (int i = 0; i < kAddresses; ++i)
                batch << "addr add 10.2." << i / 200 << "." << (i % 200 + 1) << "/16 dev eth0\n";
        }
        sandbox::Must("ip -batch /tmp/addresses");

        AddressInfo* list = nullptr;
        ASSERT_EQ(ProcessNetlinkMessages(RTM_GETADDR, &list), 0);
        int on_eth0 = 0;
        // All 400 records must arrive, which needs every datagram of the dump to be read.
        for (const AddressInfo* record = list; record; record = record->next)
            on_eth0 += std::string(record->label) == "eth0";
        FreeAddressInfoList(&list);
        EXPECT_EQ(on_eth0, kAddresses);
        EXPECT_EQ(FlagsOf("eth0", "10.2.1.200").flags & kPermanent, kPermanent) << "the last address";
    });
}

} // namespace

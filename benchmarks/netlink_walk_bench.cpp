// The netlink walk over one datagram of an address dump: N address
// messages and the end of the dump, walked into records and freed.
#include "netlink_dump.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

// Passed to WalkDatagram and written into every message header, so the walk finds each message
// belonging to the dump it expects.
constexpr vantrel::DumpId kDump{1, 4242};

// The datagram, 4-byte aligned as the kernel sends it.
class Datagram {
public:
    // One RTM_NEWADDR message: an ifaddrmsg and then five attributes, each padded to 4 bytes by
    // Append.
    void AddAddress(const std::string& label, uint32_t address, uint8_t flags)
    {
        size_t start = Begin(RTM_NEWADDR);
        ifaddrmsg header{};
        header.ifa_family = AF_INET;
        header.ifa_prefixlen = 24;
        header.ifa_flags = flags;
        header.ifa_index = 2;
        Append(&header, sizeof header);
        Attribute(IFA_ADDRESS, &address, 4);
        Attribute(IFA_LOCAL, &address, 4);
        uint32_t broadcast = address | 0xFF000000u;
        Attribute(IFA_BROADCAST, &broadcast, 4);
        // The label's length includes its terminating NUL. For "eth0", rta_len is 4 + 5 = 9, and
        // Append pads the attribute to 12 bytes.
        Attribute(IFA_LABEL, label.c_str(), label.size() + 1);
        ifa_cacheinfo cache{};
        Attribute(IFA_CACHEINFO, &cache, sizeof cache);
        // Writes the message length only now that all of its attributes are appended.
        End(start);
    }
    void AddDone()
    {
        size_t start = Begin(NLMSG_DONE);
        // The payload of the end-of-dump message is one 32-bit value, here 0.
        int32_t zero = 0;
        Append(&zero, sizeof zero);
        End(start);
    }
    const void* data() const { return words_.data(); }
    size_t size() const { return size_; }

private:
    size_t Begin(uint16_t type)
    {
        // Returns the header's offset so that End can fill in its length afterwards.
        size_t start = size_;
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = NLM_F_MULTI;
        header.nlmsg_seq = kDump.sequence;
        header.nlmsg_pid = kDump.port;
        Append(&header, sizeof header);
        return start;
    }
    void End(size_t start)
    {
        // Measures from the header to the current end. Since size_ is already aligned, this
        // includes the padding. nlmsg_len is the header's first field, so writing at `start` sets
        // it.
        uint32_t length = static_cast<uint32_t>(size_ - start);
        std::memcpy(reinterpret_cast<uint8_t*>(words_.data()) + start, &length, sizeof length);
    }
    void Attribute(uint16_t type, const void* payload, size_t size)
    {
        rtattr header{};
        header.rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
        header.rta_type = type;
        Append(&header, sizeof header);
        Append(payload, size);
    }
    void Append(const void* bytes, size_t size)
    {
        // Rounds the end up to a multiple of 4. New words from resize are zero, and size_ is
        // always a multiple of 4, so the padding bytes are zero.
        size_t aligned = NLMSG_ALIGN(size_ + size);
        words_.resize((aligned + 3) / 4);
        std::memcpy(reinterpret_cast<uint8_t*>(words_.data()) + size_, bytes, size);
        size_ = aligned;
    }

    // Storing words instead of bytes is what makes the buffer start 4-byte aligned.
    std::vector<uint32_t> words_;
    size_t size_ = 0;
};

void WalkDump(benchmark::State& state)
{
    Datagram datagram;
    // The address count comes from Arg(2), Arg(8) or Arg(32).
    const int addresses = static_cast<int>(state.range(0));
    // Addresses differ by i << 16. Even-numbered entries are IFA_F_PERMANENT and odd ones carry no
    // flags, so both cases are walked.
    for (int i = 0; i < addresses; ++i)
        datagram.AddAddress("eth" + std::to_string(i), 0x0A4DA8C0u + (static_cast<uint32_t>(i) << 16),
                           i % 2 ? 0 : IFA_F_PERMANENT);
    // The datagram is built once, outside the timed loop.
    datagram.AddDone();
    for (auto _ : state) {
        AddressInfo* head = nullptr;
        vantrel::AddressListBuilder list(&head);
        auto result = vantrel::WalkDatagram(datagram.data(), datagram.size(), list, kDump);
        benchmark::DoNotOptimize(result);
        // The list is freed each pass, so memory does not grow with the iterations.
        FreeAddressInfoList(&head);
    }
    // Items are counted per address, so the runs with 2, 8 and 32 addresses give comparable costs
    // per address.
    state.SetItemsProcessed(state.iterations() * addresses);
}

} // namespace

BENCHMARK(WalkDump)->Arg(2)->Arg(8)->Arg(32);

// The address dump's parsing, fed with hand-built netlink messages.
#include "netlink_dump.h"

#include "ipv4.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using vantrel::AddressListBuilder;

using testing_support::Ip;

// Builds one datagram of netlink messages, 4-byte aligned as the kernel sends them.
class Datagram {
public:
    // One route attribute: its type and raw payload. NewAddress frames it with an rtattr header
    // and pads it.
    struct Attribute {
        uint16_t type;
        std::vector<uint8_t> payload;
    };

    // The payload is the four bytes of Ip(dotted) as they lie in memory, so reading them back as a
    // uint32_t gives the same value the record test compares against.
    static Attribute Address(uint16_t type, const char* dotted)
    {
        uint32_t value = Ip(dotted);
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        return {type, bytes};
    }
    // With terminated false the payload ends without a NUL, so the parser must bound the label by
    // the attribute's length.
    static Attribute Label(const std::string& text, bool terminated = true)
    {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        if (terminated)
            bytes.push_back(0);
        return {IFA_LABEL, bytes};
    }

    // Each attribute's rta_len counts its header and payload but not the padding, as the kernel
    // does. A terminated "eth0" label has 5 payload bytes, so rta_len is 9 and Pad brings the next
    // attribute to offset 12. The default flags 0x80 are the value the record test expects back.
    Datagram& NewAddress(const std::vector<Attribute>& attributes, uint8_t prefix = 24, uint8_t flags = 0x80)
    {
        size_t start = BeginMessage(RTM_NEWADDR);
        ifaddrmsg header{};
        header.ifa_family = AF_INET;
        header.ifa_prefixlen = prefix;
        header.ifa_flags = flags;
        Append(&header, sizeof header);
        for (const Attribute& attribute : attributes) {
            rtattr rta{};
            rta.rta_len = static_cast<uint16_t>(RTA_LENGTH(attribute.payload.size()));
            rta.rta_type = attribute.type;
            Append(&rta, sizeof rta);
            Append(attribute.payload.data(), attribute.payload.size());
            Pad();
        }
        return EndMessage(start);
    }
    // Done has a 4-byte body and Error a body of sizeof(nlmsgerr); both bodies are all zeros.
    Datagram& Done() { return EndMessage(BeginMessage(NLMSG_DONE, 4)); }
    Datagram& Error() { return EndMessage(BeginMessage(NLMSG_ERROR, sizeof(nlmsgerr))); }
    Datagram& Other(uint16_t type) { return EndMessage(BeginMessage(type, 8)); }
    // A message whose length field says `length`, whatever follows.
    Datagram& Raw(uint16_t type, uint32_t length, size_t body = 8)
    {
        // Raw skips EndMessage, so the stated length can disagree with the bytes and no padding is
        // added. Raw(NLMSG_DONE, 8) writes 24 bytes but claims 8, which is below the 16-byte
        // header.
        size_t start = BeginMessage(type, body);
        std::memcpy(bytes_.data() + start, &length, 4);
        return *this;
    }

    // Later messages answer the request with this sequence number and port id.
    Datagram& From(uint32_t sequence, uint32_t port)
    {
        // This applies only to messages begun afterwards. Both values start at 0, which is what
        // the walks without a DumpId are given.
        sequence_ = sequence;
        port_ = port;
        return *this;
    }

    const void* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    // The pointer stays valid only until the next append, because an append may reallocate the
    // vector.
    nlmsghdr* first() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }

private:
    // Returns an offset rather than a pointer because later appends may move the storage. The
    // length is left at 0 for EndMessage or Raw to fill in.
    size_t BeginMessage(uint16_t type, size_t zero_body = 0)
    {
        size_t start = bytes_.size();
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_seq = sequence_;
        header.nlmsg_pid = port_;
        Append(&header, sizeof header);
        bytes_.resize(bytes_.size() + zero_body);
        return start;
    }
    // The length runs from the start of the message to the current end, before padding. For Done
    // that is 16 + 4 = 20, which is already aligned, so nothing is added.
    Datagram& EndMessage(size_t start)
    {
        uint32_t length = static_cast<uint32_t>(bytes_.size() - start);
        std::memcpy(bytes_.data() + start, &length, 4);
        Pad();
        return *this;
    }
    void Append(const void* data, size_t size)
    {
        auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    // NLMSG_ALIGN rounds up to a multiple of 4, and resize fills the gap with zeros.
    void Pad() { bytes_.resize(NLMSG_ALIGN(bytes_.size())); }

    std::vector<uint8_t> bytes_; // vector storage is suitably aligned for nlmsghdr
    uint32_t sequence_ = 0;
    uint32_t port_ = 0;
};

// Owns the list that a walk builds.
struct List {
    // head is declared before builder, so builder is handed the address of an already initialised
    // pointer. The destructor frees whatever the walk appended, even after a failed walk.
    AddressInfo* head = nullptr;
    AddressListBuilder builder{&head};
    ~List() { FreeAddressInfoList(&head); }
    std::vector<std::string> Labels() const
    {
        std::vector<std::string> labels;
        for (const AddressInfo* record = head; record; record = record->next)
            labels.push_back(record->label);
        return labels;
    }
};

Datagram::Attribute Local(const char* ip) { return Datagram::Address(IFA_LOCAL, ip); }
Datagram::Attribute Peer(const char* ip) { return Datagram::Address(IFA_ADDRESS, ip); }
Datagram::Attribute Broadcast(const char* ip) { return Datagram::Address(IFA_BROADCAST, ip); }

// The builder keeps appending across calls, so records from several datagrams end up in message
// order on one list. Each call returns kDumpMore until a datagram holds NLMSG_DONE.
TEST(AddressDumpWalk, CollectsRecordsAcrossDatagramsUntilDone)
{
    List list;
    Datagram first, second, last;
    first.NewAddress({Peer("192.168.1.10"), Local("192.168.1.10"), Datagram::Label("eth0")})
        .NewAddress({Local("10.0.0.5"), Datagram::Label("eth1")}, 8, 0);
    second.NewAddress({Local("192.168.1.20"), Datagram::Label("eth0:1")});
    last.Done();

    EXPECT_EQ(vantrel::WalkDatagram(first.data(), first.size(), list.builder), vantrel::kDumpMore);
    EXPECT_EQ(vantrel::WalkDatagram(second.data(), second.size(), list.builder), vantrel::kDumpMore);
    EXPECT_EQ(vantrel::WalkDatagram(last.data(), last.size(), list.builder), vantrel::kDumpDone);
    EXPECT_EQ(list.Labels(), (std::vector<std::string>{"eth0", "eth1", "eth0:1"}));
    ASSERT_NE(list.head, nullptr);
    // The second message was built with prefix 8 and flags 0, which shows both fields come from
    // its ifaddrmsg and not from the builder's defaults.
    EXPECT_EQ(list.head->next->flags, 0);
    EXPECT_EQ(list.head->next->prefixlen, 8);
}

// Even with the done message first, the walk goes on to the address after it and still reports
// done.
TEST(AddressDumpWalk, DoneInTheMiddleStillWalksTheRest)
{
    List list;
    Datagram datagram;
    datagram.Done().NewAddress({Local("10.0.0.5"), Datagram::Label("eth1")});
    EXPECT_EQ(vantrel::WalkDatagram(datagram.data(), datagram.size(), list.builder), vantrel::kDumpDone);
    EXPECT_EQ(list.Labels(), std::vector<std::string>{"eth1"});
}

// The error stops the walk, so eth2 is never added. eth1 stays on the list, where List's
// destructor frees it.
TEST(AddressDumpWalk, ErrorReplyFailsAndKeepsEarlierRecordsForTheCaller)
{
    List list;
    Datagram datagram;
    datagram.NewAddress({Local("10.0.0.5"), Datagram::Label("eth1")})
        .Error()
        .NewAddress({Local("10.0.0.6"), Datagram::Label("eth2")});
    EXPECT_LT(vantrel::WalkDatagram(datagram.data(), datagram.size(), list.builder), 0);
    EXPECT_EQ(list.Labels(), std::vector<std::string>{"eth1"}); // freed by the list's owner
}

// A link message and a no-op are passed over without ending the dump.
TEST(AddressDumpWalk, SkipsOtherMessageTypes)
{
    List list;
    Datagram datagram;
    datagram.Other(RTM_NEWLINK).NewAddress({Local("10.0.0.5"), Datagram::Label("eth1")}).Other(NLMSG_NOOP);
    EXPECT_EQ(vantrel::WalkDatagram(datagram.data(), datagram.size(), list.builder), vantrel::kDumpMore);
    EXPECT_EQ(list.Labels(), std::vector<std::string>{"eth1"});
}

TEST(AddressDumpWalk, BrokenFramingFailsTheDump)
{
    struct Case {
        const char* name;
        uint32_t length;
    };
    // 8 is below the 16-byte header, and 4096 is past the end of the 24-byte datagram. Either way
    // no record may be made.
    for (Case c : {Case{"length below a header", 8}, Case{"length beyond the datagram", 4096}}) {
        List list;
        Datagram datagram;
        datagram.Raw(NLMSG_DONE, c.length);
        EXPECT_LT(vantrel::WalkDatagram(datagram.data(), datagram.size(), list.builder), 0)
            << c.name;
        EXPECT_EQ(list.head, nullptr) << c.name;
    }
    List list;
    Datagram datagram;
    datagram.Done();
    // Only 10 bytes of the 20-byte done message are handed over.
    EXPECT_LT(vantrel::WalkDatagram(datagram.data(), 10, list.builder), 0)
        << "fewer bytes than a header";
}

// Messages with sequence 2, including that request's Error, and messages with port 77, including
// their Done, are all ignored. So the first walk neither fails nor finishes, and only eth1 is
// kept.
TEST(AddressDumpWalk, OnlyRepliesToThisRequestCount)
{
    const vantrel::DumpId id{1, 4242};
    List list;
    Datagram datagram;
    datagram.From(1, 4242)
        .NewAddress({Local("10.0.0.5"), Datagram::Label("eth1")})
        .From(2, 4242) // another request of this socket
        .NewAddress({Local("10.0.0.6"), Datagram::Label("eth2")})
        .Error()
        .From(1, 77) // another socket's
        .NewAddress({Local("10.0.0.7"), Datagram::Label("eth3")})
        .Done();
    EXPECT_EQ(vantrel::WalkDatagram(datagram.data(), datagram.size(), list.builder, id), vantrel::kDumpMore);
    EXPECT_EQ(list.Labels(), std::vector<std::string>{"eth1"});
    Datagram done;
    done.From(1, 4242).Done();
    EXPECT_EQ(vantrel::WalkDatagram(done.data(), done.size(), list.builder, id), vantrel::kDumpDone);
}

// The length of 20 covers the 16-byte header and 4 bytes, leaving 20 - 16 - 8 = -4 for a 24-byte
// header plus ifaddrmsg. ProcessAddressInfo and then the walk each report this once, which gives
// two identical lines. The walk then goes on to eth1.
TEST(AddressDumpWalk, ShortAddressMessageIsReportedAndSkipped)
{
    Datagram datagram;
    datagram.Raw(RTM_NEWADDR, 20, 4).NewAddress({Local("10.0.0.5"), Datagram::Label("eth1")});
    testing::internal::CaptureStderr();
    // The value 0x1 is never dereferenced; it only shows the out pointer was left as it was.
    AddressInfo* record = reinterpret_cast<AddressInfo*>(0x1);
    EXPECT_EQ(ProcessAddressInfo(datagram.first(), &record), -1);
    EXPECT_EQ(record, reinterpret_cast<AddressInfo*>(0x1));
    List list;
    EXPECT_EQ(vantrel::WalkDatagram(datagram.data(), datagram.size(), list.builder), vantrel::kDumpMore);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "<3>ProcessAddressInfo: the netlink message length (-4) is incorrect\n"
                      "<3>ProcessAddressInfo: the netlink message length (-4) is incorrect\n");
    EXPECT_EQ(list.Labels(), std::vector<std::string>{"eth1"});
}

// When record is false, no record is expected at all. A nullptr address or broadcast means the
// field is expected to be 0.
struct RecordCase {
    const char* name;
    std::vector<Datagram::Attribute> attributes;
    bool record;
    const char* address;
    uint8_t prefix;
    const char* broadcast;
    const char* label;
};

// Makes gtest print the case's name instead of its bytes.
void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class AddressRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(AddressRecord, FieldsComeFromTheAttributes)
{
    const RecordCase& c = GetParam();
    Datagram datagram;
    datagram.NewAddress(c.attributes, 24, 0x80);
    AddressInfo* record = nullptr;
    // The result is 0 even when no record is made, as in the case with no label.
    ASSERT_EQ(ProcessAddressInfo(datagram.first(), &record), 0);
    if (!c.record) {
        EXPECT_EQ(record, nullptr);
        return;
    }
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->label, c.label);
    EXPECT_EQ(record->family, AF_INET);
    EXPECT_EQ(record->flags, 0x80);
    EXPECT_EQ(record->address, c.address ? Ip(c.address) : 0u);
    EXPECT_EQ(record->prefixlen, c.prefix);
    EXPECT_EQ(record->broadcast, c.broadcast ? Ip(c.broadcast) : 0u);
    EXPECT_EQ(record->next, nullptr);
    FreeAddressInfoList(&record);
    EXPECT_EQ(record, nullptr);
}

// The expected prefix is 0, not the message's 24, where local and peer differ and where no
// attribute holds a full four-byte address. The one-byte broadcast payload is ignored.
INSTANTIATE_TEST_SUITE_P(
    Messages, AddressRecord,
    testing::Values(
        RecordCase{"local and address equal",
                   {Peer("192.168.1.10"), Local("192.168.1.10"), Broadcast("192.168.1.255"), Datagram::Label("eth0")},
                   true, "192.168.1.10", 24, "192.168.1.255", "eth0"},
        RecordCase{"point-to-point peer",
                   {Peer("10.1.1.2"), Local("10.1.1.1"), Datagram::Label("ppp0")},
                   true, "10.1.1.1", 0, nullptr, "ppp0"},
        RecordCase{"address alone", {Peer("10.1.1.2"), Datagram::Label("eth0")}, true, "10.1.1.2", 24, nullptr, "eth0"},
        RecordCase{"local alone", {Local("10.1.1.3"), Datagram::Label("eth0")}, true, "10.1.1.3", 24, nullptr, "eth0"},
        RecordCase{"first attribute of a type wins",
                   {Local("10.1.1.3"), Local("10.9.9.9"), Datagram::Label("eth0"), Datagram::Label("eth9")},
                   true, "10.1.1.3", 24, nullptr, "eth0"},
        RecordCase{"alias label", {Local("10.1.1.3"), Datagram::Label("eth0:1")}, true, "10.1.1.3", 24, nullptr,
                   "eth0:1"},
        RecordCase{"label without its terminator", {Local("10.1.1.3"), Datagram::Label("eth0", false)}, true,
                   "10.1.1.3", 24, nullptr, "eth0"},
        RecordCase{"payload too short for an address",
                   {{IFA_LOCAL, {10, 1}}, {IFA_BROADCAST, {1}}, Datagram::Label("eth0")},
                   true, nullptr, 0, nullptr, "eth0"},
        RecordCase{"no label", {Local("10.1.1.3"), Broadcast("10.1.1.255")}, false, nullptr, 0, nullptr, nullptr}),
    [](const testing::TestParamInfo<RecordCase>& param) {
        // gtest parameter names allow only letters, digits and underscores, so "point-to-point
        // peer" becomes point_to_point_peer.
        std::string name = param.param.name;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// For an address deletion the function returns 0 and leaves the caller's pointer as it was.
TEST(AddressRecord, OtherMessageTypesLeaveTheOutPointer)
{
    Datagram datagram;
    datagram.Other(RTM_DELADDR);
    datagram.first()->nlmsg_len = 24;
    AddressInfo sentinel{};
    AddressInfo* record = &sentinel;
    EXPECT_EQ(ProcessAddressInfo(datagram.first(), &record), 0);
    EXPECT_EQ(record, &sentinel);
}

// The table has max + 1 = 5 entries. Attributes are found at 0 (type 1) and 8 (a duplicate type
// 1). The one at 16 has length 6, type 9 is above 4, and RTA_ALIGN(6) = 8 moves on to 24. The one
// at 24 is type 2 with an empty payload. At 28, a length of 200 is more than the 16 bytes left, so
// the walk stops and type 4 at 36 is never reached. The function still returns 0.
TEST(RouteAttributes, FirstOfEachTypeUpToTheHighestAndStopAtABrokenOne)
{
    alignas(rtattr) uint8_t buffer[64] = {};
    auto put = [&](size_t offset, uint16_t length, uint16_t type) {
        std::memcpy(buffer + offset, &length, 2);
        std::memcpy(buffer + offset + 2, &type, 2);
    };
    put(0, 8, 1);   // type 1
    put(8, 8, 1);   // a second type 1: ignored
    put(16, 6, 9);  // above the highest type: ignored, padded to 8
    put(24, 4, 2);  // empty payload: kept
    put(28, 200, 3); // longer than what remains: the walk stops
    put(36, 8, 4);
    rtattr* table[5];
    // Filling with 0xAB shows that every entry is written, including the nullptr ones.
    std::memset(table, 0xAB, sizeof table);
    // The 44 bytes end exactly after the type 4 attribute, at 36 + 8.
    EXPECT_EQ(ParseRtAttributes(table, 4, reinterpret_cast<rtattr*>(buffer), 44), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(table[1]), buffer);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(table[2]), buffer + 24);
    EXPECT_EQ(table[0], nullptr);
    EXPECT_EQ(table[3], nullptr);
    EXPECT_EQ(table[4], nullptr);
}

TEST(AddressDumpWalk, ArbitraryDatagramsAreWalkedSafely)
{
    // Plausible headers with lengths, types and attributes at random.
    std::mt19937 random(7);
    // The fixed seed 7 makes every run walk the same datagrams.
    int records = 0;
    testing::internal::CaptureStderr(); // the short messages' reports
    for (int round = 0; round < 5000; ++round) {
        // Using a vector of uint32_t gives the 4-byte alignment a received datagram has.
        std::vector<uint32_t> words(1 + random() % 64); // 4-byte aligned, as received
        for (uint32_t& word : words)
            word = static_cast<uint32_t>(random());
        auto* bytes = reinterpret_cast<uint8_t*>(words.data());
        // Trimming up to 3 bytes lets the datagram end partway through a word.
        size_t size = words.size() * 4 - random() % 4;
        // Headers are written at aligned offsets 4 to 32 bytes apart, and only where a whole
        // 16-byte header fits.
        for (size_t at = 0; at + 16 <= size; at += 4 * (1 + random() % 8)) {
            // The length ranges from 0 to 7 bytes past what remains, so it can fall below a header
            // or run off the end.
            uint32_t length = static_cast<uint32_t>(random() % (size - at + 8));
            // RTM_NEWADDR fills 3 of the 6 slots, so half the messages are address messages.
            uint16_t types[] = {NLMSG_DONE, NLMSG_ERROR, RTM_NEWADDR, RTM_NEWADDR, RTM_NEWADDR, RTM_DELADDR};
            uint16_t type = types[random() % std::size(types)];
            // The message is 16 header bytes, 8 ifaddrmsg bytes and an 8-byte label attribute. The
            // label's 4 payload bytes stay random, so it may have no NUL.
            if (random() % 2 && at + 32 <= size) {
                // An address message whose first attribute is a label.
                length = 32;
                type = RTM_NEWADDR;
                const uint16_t label[2] = {8, IFA_LABEL};
                std::memcpy(bytes + at + 24, label, 4);
            }
            std::memcpy(bytes + at, &length, 4);
            std::memcpy(bytes + at + 4, &type, 2);
            // Zeroing the sequence and port makes every message count as a reply to the walk's
            // request.
            std::memset(bytes + at + 8, 0, 8); // answers the walk's request
        }
        List list;
        vantrel::WalkDatagram(bytes, size, list.builder);
        // Every record the walk builds has to carry a label.
        for (const AddressInfo* record = list.head; record; record = record->next, ++records)
            EXPECT_NE(record->label, nullptr);
    }
    testing::internal::GetCapturedStderr();
    // Without this check, random input that never forms a valid address message would pass while
    // testing nothing.
    EXPECT_GT(records, 0) << "no message made a record: the test walks nothing";
}

// FreeAddressInfoList accepts both an empty list and a null pointer to the head.
TEST(AddressList, FreeingAnEmptyListIsHarmless)
{
    AddressInfo* head = nullptr;
    FreeAddressInfoList(&head);
    FreeAddressInfoList(nullptr);
    EXPECT_EQ(head, nullptr);
}

} // namespace

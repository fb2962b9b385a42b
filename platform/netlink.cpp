// Netlink address flags: a route netlink dump of the IPv4 addresses, turned
// into a list of records, to tell static addresses from dynamic ones.
#include "netlink_dump.h"

#include "kel/byte_order.h"
#include "kel/unique_fd.h"
#include "interface_request.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace vantrel {

namespace {

// The first 16 bytes of every message are the netlink header; an address message adds the 8-byte
// ifaddrmsg, and its attributes follow.
constexpr int kHeaderSize = sizeof(nlmsghdr);              // 16
constexpr int kAddressMessageSize = kHeaderSize + sizeof(ifaddrmsg); // 24
// The attribute table holds types 0 to 8; attributes with a higher type are ignored.
constexpr int kHighestAttribute = 8;
// A datagram longer than this buffer comes back with MSG_TRUNC, which fails the whole dump.
constexpr size_t kReceiveBufferSize = 8192;
// WalkDatagram keeps only replies that carry this sequence number and the socket's own port.
constexpr uint32_t kSequence = 1;
// Each wait for a reply gets its own full second; a wait that ends in EINTR or a ready socket
// starts the receive over.
constexpr int kReplyTimeoutMs = 1000;
static_assert(kHeaderSize == 16 && kAddressMessageSize == 24);

// The dump request: struct nlmsghdr and struct rtgenmsg, 17 bytes.
constexpr size_t kRequestSize = 17;

// Fields are written in host byte order at their fixed header offsets, followed by the single
// family byte of rtgenmsg. NLM_F_ROOT with NLM_F_MATCH asks for the whole table, and port 0
// addresses the kernel.
void BuildDumpRequest(uint8_t (&request)[kRequestSize], uint16_t type)
{
    const uint32_t length = kRequestSize;
    const uint16_t flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
    const uint32_t sequence = kSequence;
    const uint32_t port = 0;
    std::memcpy(request + 0, &length, 4);
    std::memcpy(request + 4, &type, 2);
    std::memcpy(request + 6, &flags, 2);
    std::memcpy(request + 8, &sequence, 4);
    std::memcpy(request + 12, &port, 4);
    request[16] = AF_INET;
}

// The first four payload bytes of an attribute, when it has them.
const void* Payload32(const rtattr* attribute)
{
    // An attribute shorter than 4 bytes gives null, so Load32 never reads past its payload.
    if (attribute == nullptr || RTA_PAYLOAD(attribute) < 4)
        return nullptr;
    return RTA_DATA(attribute);
}

// The error that an NLMSG_ERROR message carries: -errno (-EBADMSG when
// the message is too short to hold one, or says 0).
int ErrorOf(const nlmsghdr* message)
{
    // A message too short for nlmsgerr fails with -EBADMSG. A 0 or positive code is also turned
    // into -EBADMSG, so an error message never ends a dump as success.
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
        return -EBADMSG;
    int error = 0;
    std::memcpy(&error, NLMSG_DATA(const_cast<nlmsghdr*>(message)), sizeof error); // nlmsgerr.error
    return error < 0 ? error : -EBADMSG;
}

} // namespace

// Returns 1 and sets *info to a new calloc'd record that the caller frees with
// FreeAddressInfoList; 0 when the message adds no record; a negative errno otherwise. `length` is
// the byte count of the attributes after the 24-byte header; a shorter message gives -EBADMSG.
int ParseAddressMessage(const nlmsghdr* message, AddressInfo** info)
{
    int length = static_cast<int>(message->nlmsg_len) - kAddressMessageSize;
    if (length < 0) {
        std::fprintf(stderr, "<%d>ProcessAddressInfo: the netlink message length (%d) is incorrect\n", 3,
                     length);
        return -EBADMSG;
    }
    if (message->nlmsg_type != RTM_NEWADDR)
        return 0;

    auto* header = static_cast<ifaddrmsg*>(NLMSG_DATA(const_cast<nlmsghdr*>(message)));
    rtattr* table[kHighestAttribute + 1];
    // When a type occurs more than once, the table keeps its first attribute.
    ParseRtAttributes(table, kHighestAttribute, IFA_RTA(header), length);

    // The kernel labels every IPv4 address; an address without a label can
    // never match a lookup, so it adds no record.
    const rtattr* label = table[IFA_LABEL];
    if (label == nullptr)
        return 0;

    // Each of the two addresses stands in for the other when missing; with neither present, the
    // record's address stays 0.
    const void* local = Payload32(table[IFA_LOCAL]);
    const void* peer = Payload32(table[IFA_ADDRESS]);
    if (local == nullptr)
        local = peer;
    if (peer == nullptr)
        peer = local;

    // calloc leaves `next`, `prefixlen`, `broadcast` and `address` at 0 until they are set.
    auto* record = static_cast<AddressInfo*>(std::calloc(1, sizeof(AddressInfo)));
    if (record == nullptr)
        return -ENOMEM;
    const char* text = static_cast<const char*>(RTA_DATA(label));
    // The label's length is bounded by the attribute payload, so a label without a terminating NUL
    // is still copied and terminated within its attribute.
    size_t text_length = ::strnlen(text, RTA_PAYLOAD(label));
    record->label = static_cast<char*>(std::malloc(text_length + 1));
    if (record->label == nullptr) {
        std::free(record);
        return -ENOMEM;
    }
    std::memcpy(record->label, text, text_length);
    record->label[text_length] = '\0';

    record->family = header->ifa_family;
    if (local != nullptr) {
        // When the local and peer addresses differ, `prefixlen` stays 0.
        record->address = kel::Load32(local);
        // A point-to-point address names its peer in IFA_ADDRESS.
        if (std::memcmp(local, peer, 4) == 0)
            record->prefixlen = header->ifa_prefixlen;
    }
    if (const void* broadcast = Payload32(table[IFA_BROADCAST]))
        record->broadcast = kel::Load32(broadcast);
    record->flags = header->ifa_flags;
    *info = record;
    return 1;
}

// Walks to the tail of any list already in *head, so appends keep the order of the dump and
// records already there stay. `link_` always points at the null pointer that ends the list.
AddressListBuilder::AddressListBuilder(AddressInfo** head) : link_(head)
{
    while (*link_ != nullptr)
        link_ = &(*link_)->next;
}

void AddressListBuilder::Append(AddressInfo* record)
{
    *link_ = record;
    // `record` must be non-null; its `next` is 0 from calloc, which keeps the list terminated.
    link_ = &record->next;
}

// Walks every message of one received datagram. It returns kDumpMore, kDumpDone once NLMSG_DONE
// was seen, or a negative errno. Messages with another sequence number or port are stepped over. A
// message whose length is below the header size or runs past the datagram stops the walk with
// -EBADMSG. An address message that fails to parse with anything other than -ENOMEM is dropped,
// and the walk goes on.
int WalkDatagram(const void* data, size_t size, AddressListBuilder& list, DumpId id)
{
    int result = kDumpMore;
    auto* bytes = static_cast<const uint8_t*>(data);
    size_t left = size;
    while (left > 0) {
        if (left < sizeof(nlmsghdr))
            return -EBADMSG;
        auto* message = reinterpret_cast<const nlmsghdr*>(bytes);
        if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > left)
            return -EBADMSG;
        if (message->nlmsg_seq == id.sequence && message->nlmsg_pid == id.port) {
            switch (message->nlmsg_type) {
            case NLMSG_DONE:
                result = kDumpDone;
                break;
            case NLMSG_ERROR:
                return ErrorOf(message);
            case RTM_NEWADDR: {
                AddressInfo* record = nullptr;
                int parsed = ParseAddressMessage(message, &record);
                if (parsed > 0)
                    list.Append(record);
                else if (parsed == -ENOMEM)
                    return parsed;
                break;
            }
            default:
                break;
            }
        }
        // Messages start on 4-byte boundaries; a step that reaches the end of the data ends the
        // walk.
        size_t step = NLMSG_ALIGN(message->nlmsg_len);
        if (step >= left)
            break;
        left -= step;
        bytes += step;
    }
    return result;
}

} // namespace vantrel

using namespace vantrel;

// Clears table[0..max], then stores the first attribute of each type up to `max`. Always returns
// 0, and with a negative `max` it touches nothing.
extern "C" int ParseRtAttributes(rtattr* table[], int max, rtattr* rta, int len)
{
    if (max < 0)
        return 0;
    std::memset(table, 0, sizeof(rtattr*) * (static_cast<size_t>(max) + 1));
    while (RTA_OK(rta, len)) {
        if (rta->rta_type <= max && table[rta->rta_type] == nullptr)
            table[rta->rta_type] = rta;
        rta = RTA_NEXT(rta, len);
    }
    return 0;
}

// Maps both a new record and a skipped message to 0, and errors to -1; a skipped message leaves
// *info as it was.
extern "C" int ProcessAddressInfo(nlmsghdr* message, AddressInfo** info)
{
    return ParseAddressMessage(message, info) >= 0 ? 0 : -1;
}

// Binding with port 0 lets the kernel pick the port, and getsockname reads it back for matching
// replies. A socket that could not be opened shows up as the bind failure. Records already
// appended stay in *head even when -1 is returned, so the caller must free the list either way.
extern "C" int ProcessNetlinkMessages(int type, AddressInfo** head)
{
    kel::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("Failed to bind to the netlink socket");
        return -1;
    }
    socklen_t local_size = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
        std::perror("Failed to set up the netlink socket");
        return -1;
    }

    uint8_t request[kRequestSize];
    BuildDumpRequest(request, static_cast<uint16_t>(type));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    iovec request_vector{request, sizeof request};
    msghdr request_message{};
    request_message.msg_name = &kernel;
    request_message.msg_namelen = sizeof kernel;
    request_message.msg_iov = &request_vector;
    request_message.msg_iovlen = 1;
    ssize_t sent;
    do
        sent = ::sendmsg(sock.get(), &request_message, 0);
    while (sent < 0 && errno == EINTR);
    // A request sent only in part counts as a failure.
    if (sent != static_cast<ssize_t>(sizeof request)) {
        std::perror("Failed to send the netlink request");
        return -1;
    }

    const DumpId id{kSequence, local.nl_pid};
    AddressListBuilder list(head);
    alignas(nlmsghdr) uint8_t buffer[kReceiveBufferSize];
    for (;;) {
        iovec vector{buffer, sizeof buffer};
        msghdr reply{};
        sockaddr_nl from{};
        reply.msg_name = &from;
        reply.msg_namelen = sizeof from;
        reply.msg_iov = &vector;
        reply.msg_iovlen = 1;
        // The kernel queues each part of a dump before the call that asks
        // for it returns, so a wait is rare; but a reply that does not come
        // must not hang the caller's thread.
        ssize_t received = ::recvmsg(sock.get(), &reply, MSG_DONTWAIT);
        // Nothing queued yet: wait up to kReplyTimeoutMs. A timeout sets ETIMEDOUT so that perror
        // reports it, while a poll error keeps its own errno.
        if (received < 0 && errno == EAGAIN) {
            pollfd waiting{sock.get(), POLLIN, 0};
            int ready = ::poll(&waiting, 1, kReplyTimeoutMs);
            if (ready > 0 || (ready < 0 && errno == EINTR))
                continue;
            errno = ready == 0 ? ETIMEDOUT : errno;
        }
        if (received < 0 && errno == EINTR)
            continue;
        // A failing socket would fail forever, a timeout means no answer, and
        // a cut datagram lost addresses: either way the dump cannot complete.
        if (received < 0 || (reply.msg_flags & MSG_TRUNC)) {
            std::perror("Failed to receive the netlink reply");
            return -1;
        }
        // Datagrams whose sender port is not 0 are skipped without being walked.
        if (from.nl_pid != 0)
            continue; // only the kernel answers a dump
        int walked = WalkDatagram(buffer, static_cast<size_t>(received), list, id);
        // Done gives 0, and an error gives -1; kDumpMore keeps receiving.
        if (walked != kDumpMore)
            return walked == kDumpDone ? 0 : -1;
    }
}

// Frees each record's label and the record itself, then sets *head to null, so a second call on
// the same head does nothing. A null `head` is accepted.
extern "C" void FreeAddressInfoList(AddressInfo** head)
{
    if (head == nullptr)
        return;
    for (AddressInfo* record = *head; record != nullptr;) {
        AddressInfo* next = record->next;
        std::free(record->label);
        std::free(record);
        record = next;
    }
    *head = nullptr;
}

// Returns 0 with the flags of the first record whose address and label both equal the arguments.
// When no record matches it returns 0 with flags 0, which ReadAddress reads as dynamic. An invalid
// name or a failed dump gives -1.
extern "C" int nlh_GetAddressFlags(const char* ifname, uint32_t address, uint8_t* flags)
{
    *flags = 0;
    if (!IsValidInterfaceName(ifname))
        return -1;
    AddressInfo* list = nullptr;
    if (ProcessNetlinkMessages(RTM_GETADDR, &list) != 0) {
        FreeAddressInfoList(&list);
        return -1;
    }
    for (const AddressInfo* record = list; record != nullptr; record = record->next) {
        if (record->address == address && std::strcmp(record->label, ifname) == 0) {
            *flags = record->flags;
            break;
        }
    }
    FreeAddressInfoList(&list);
    return 0;
}

// The steps of an IPv4 address dump, apart from the socket that feeds them,
// so that they can be driven with hand-built messages.
#pragma once

#include "vantrel.h"

#include <cstddef>
#include <cstdint>

namespace vantrel {

// One address message: 1 when *info holds a new record, 0 when the message
// adds none (not an address message, or one without a label), -EBADMSG
// when it is shorter than its fixed part (reported), -ENOMEM.
int ParseAddressMessage(const nlmsghdr* message, AddressInfo** info);

// Appends records in arrival order without walking the list each time.
class AddressListBuilder {
public:
    explicit AddressListBuilder(AddressInfo** head);
    void Append(AddressInfo* record);

private:
    AddressInfo** link_; // the null link that the next record goes into
};

// What WalkDatagram found besides failures.
inline constexpr int kDumpDone = 0; // the dump's end
inline constexpr int kDumpMore = 1; // more datagrams follow

// Which request a reply answers: the request's sequence number and the port
// id of the socket that sent it.
struct DumpId {
    uint32_t sequence = 0;
    uint32_t port = 0;
};

// Walks the messages of one received datagram; messages that answer another
// request are skipped. kDumpMore, kDumpDone, or -errno: the kernel's error
// reply, -EBADMSG for broken framing (the rest cannot be read), -ENOMEM (an
// incomplete list would give wrong flags). `data` is 4-byte aligned, as the
// kernel aligns netlink messages.
int WalkDatagram(const void* data, size_t size, AddressListBuilder& list, DumpId id = {});

} // namespace vantrel

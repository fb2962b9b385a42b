// The steps of an IPv4 address dump, apart from the socket that feeds them,
// so that they can be driven with hand-built messages.
#pragma once

#include "vantrel.h"

#include <cstddef>
#include <cstdint>

namespace vantrel {

enum class AddressParse {
    kRecord,   // *info holds a new record
    kNoRecord, // not an address message, or one without a label
    kTooShort, // shorter than its fixed part (reported)
    kNoMemory,
};

AddressParse ParseAddressMessage(const nlmsghdr* message, AddressInfo** info);

// Appends records in arrival order without walking the list each time.
class AddressListBuilder {
public:
    explicit AddressListBuilder(AddressInfo** head);
    void Append(AddressInfo* record);

private:
    AddressInfo** link_; // the null link that the next record goes into
};

enum class DatagramResult { kMore, kDone, kError };

// Which request a reply answers: the request's sequence number and the port
// id of the socket that sent it.
struct DumpId {
    uint32_t sequence = 0;
    uint32_t port = 0;
};

// Walks the messages of one received datagram; messages that answer another
// request are skipped. A datagram whose framing is broken fails the dump:
// the rest of it cannot be read. `data` is 4-byte aligned, as the kernel
// aligns netlink messages.
DatagramResult WalkDatagram(const void* data, size_t size, AddressListBuilder& list, DumpId id = {});

} // namespace vantrel

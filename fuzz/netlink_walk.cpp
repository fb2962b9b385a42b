// One received netlink datagram of an address dump, walked into records.
#include "netlink_dump.h"
#include "require.h"

#include <cstring>
#include <memory>

namespace {

// The dump's own request, as the library's socket would send it.
constexpr vantrel::DumpId kDump{1, 4242};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The kernel aligns its messages: the walk gets an aligned copy, exactly
    // as long as the datagram, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[size]);
    std::memcpy(datagram.get(), data, size);

    AddressInfo* head = nullptr;
    vantrel::AddressListBuilder list(&head);
    vantrel::WalkDatagram(datagram.get(), size, list, kDump);
    for (const AddressInfo* record = head; record != nullptr; record = record->next)
        fuzz::Require(record->label != nullptr && std::strlen(record->label) < size,
                      "every record has its label, from the datagram");
    FreeAddressInfoList(&head);
    return 0;
}

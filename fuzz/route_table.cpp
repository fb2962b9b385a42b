// The route table reader over the input as /proc/net/route.
#include "kel/unique_handle.h"
#include "require.h"
#include "route_table.h"

#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vantrel::DefaultGatewayOf(text, "eth0");

    if (size == 0)
        return 0; // no stream over nothing
    std::vector<char> table(data, data + size);
    kel::UniqueHandle<FILE, ::fclose> routes(::fmemopen(table.data(), table.size(), "r"));
    fuzz::Require(routes != nullptr, "a stream over the input");
    for (const char* ifname : {"eth0", "eth1"}) {
        std::rewind(routes.get());
        vantrel::FindDefaultGateway(routes.get(), ifname);
    }
    return 0;
}

// The route table reader over the input as /proc/net/route, whole and in
// chunks of the sizes that reads may deliver.
#include "require.h"
#include "route_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vantrel::DefaultGatewayOf(text, "eth0");
    for (const char* ifname : {"eth0", "eth1"}) {
        auto whole = vantrel::FindDefaultGateway(text, ifname);
        // The answer must not depend on how the table is cut into chunks.
        vantrel::DefaultRouteScan scan(ifname);
        for (size_t at = 0; at < size && scan.Feed(text.substr(at, 7)); at += 7) {
        }
        fuzz::Require(scan.Finish() == whole, "the same gateway whatever the chunks");
    }
    return 0;
}

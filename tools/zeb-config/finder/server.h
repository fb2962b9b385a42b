// zeb-config ui: the finder page, served on 127.0.0.1 until SIGINT or SIGTERM.
#pragma once

#include "zeb_client.h"

#include <cstdint>
#include <string>

namespace finder {

struct PageOptions {
    uint16_t port = 0;     // 0: a free one
    std::string interface; // "": every usable interface
    zebclient::Options options;
};

// The exit status.
int ServePage(const PageOptions& options);

} // namespace finder

// Stands in for journald inside a sandbox.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sandbox {

// A datagram socket at /run/systemd/journal/socket (on a tmpfs
// /run/systemd) that keeps every record sent to it.
class Journal {
public:
    using Record = std::map<std::string, std::string>; // field name to value

    Journal();
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The records that arrived since the last call, oldest first.
    std::vector<Record> Take();

private:
    int socket_ = -1;
};

} // namespace sandbox

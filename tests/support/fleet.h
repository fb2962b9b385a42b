// Many devices on one segment: each a zeb-responder in network and PID
// namespaces of its own, its eth0 linked to one bridge (br0) on the tool's
// host. For the client's fleet tests and the fleet script.
#pragma once

#include "sandbox.h"

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class Fleet {
public:
    // `count` devices (at most 65000), MAC addresses 02:10:00:00:HH:LL and
    // addresses in 10.77.0.0/16; the tool's host gets br0 with 10.77.0.1.
    Fleet(const sandbox::PeerHost& tool, int count, const std::string& responder_command);

    static std::string MacOf(int device);
    size_t size() const { return daemons_.size(); }

private:
    std::vector<std::unique_ptr<sandbox::Daemon>> daemons_;
};

} // namespace testing_support

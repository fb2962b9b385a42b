// A simulated device for the demo and the benchmark: zeb-responder on a
// sandbox with demo identity files and two interfaces, whose far ends are on
// one bridge (br0) of the tool's host.
#pragma once

#include "sandbox.h"

#include <memory>
#include <string>

struct SimulatedDeviceOptions {
    int interfaces = 2;    // eth0, and eth1 with a leased address
    std::string log_level; // the daemon's ZEB_LOG_LEVEL; empty: unset
};

class SimulatedDevice {
public:
    explicit SimulatedDevice(const sandbox::PeerHost& tool, const SimulatedDeviceOptions& options = {});
    sandbox::Daemon& daemon() { return *daemon_; }

private:
    std::unique_ptr<sandbox::Daemon> daemon_;
};

// Runs the configuration client on the tool's host.
std::pair<int, std::string> RunClient(const sandbox::PeerHost& tool, const std::string& arguments);

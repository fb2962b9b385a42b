// A simulated device for the demo and the benchmark: zeb-responder on a
// sandbox with demo identity files and two interfaces, whose far ends are on
// one bridge (br0) of the tool's host.
#pragma once

#include "sandbox.h"

#include <memory>

class SimulatedDevice {
public:
    explicit SimulatedDevice(const sandbox::PeerHost& tool);
    sandbox::Daemon& daemon() { return *daemon_; }

private:
    std::unique_ptr<sandbox::Daemon> daemon_;
};

// Runs the configuration client on the tool's host.
std::pair<int, std::string> RunClient(const sandbox::PeerHost& tool, const std::string& arguments);

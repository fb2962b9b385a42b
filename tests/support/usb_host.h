// The USB host's transfers, carried by the FunctionFS stand-in: the host
// client's transport in the tests, the demo and the benchmark.
#pragma once

#include "functionfs.h"
#include "kelusb_client.h"

namespace testing_support {

class StandInTransport : public kelusb::Transport {
public:
    explicit StandInTransport(sandbox::FunctionFs& ffs) : ffs_(ffs) {}
    bool Send(std::span<const uint8_t> request) override
    {
        ffs_.SendToDevice(request);
        return true;
    }
    std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout) override
    {
        return ffs_.ReceiveFromDevice(timeout);
    }

private:
    sandbox::FunctionFs& ffs_;
};

} // namespace testing_support

// After a restart was asked for: until the device has gone and answers
// again. The network and the USB commands wait alike; only how they look
// for the device differs.
#pragma once

#include "cli.h"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace zebclient {

struct RestartWait {
    std::chrono::steady_clock::time_point start; // when the restart was asked for
    std::chrono::steady_clock::duration limit = std::chrono::minutes(5);
    std::chrono::steady_clock::duration pause{}; // between two looks, beyond the look's own time
    std::stop_token stop{};                       // asked to stop waiting
};

// Looks with `answers` (true: the device answered) until it has not answered
// once and then answers: done, "WHO: answers again after S s". Otherwise, at
// the limit, a failure that says whether the device never went or never
// came back, or that it was no longer waited for.
Outcome WaitForReturn(const std::string& who, const std::function<bool()>& answers, const RestartWait& wait);

} // namespace zebclient

// After a restart was asked for: until the device has gone and answers
// again. The network and the USB commands wait alike; only how they look
// for the device differs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zebclient {

struct RestartWait {
    std::chrono::steady_clock::time_point start; // when the restart was asked for
    std::chrono::steady_clock::duration limit = std::chrono::minutes(5);
    std::chrono::steady_clock::duration pause{}; // between two looks, beyond the look's own time
};

// Looks with `answers` (true: the device answered) until it has not answered
// once and then answers: 0, with "WHO: answers again after S s". Otherwise,
// at the limit, the failure's exit status, saying whether the device never
// went or never came back.
int WaitForReturn(const std::string& who, const std::function<bool()>& answers, const RestartWait& wait);

} // namespace zebclient

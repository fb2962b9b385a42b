#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace sandbox {

// Polls `condition` until it holds or `timeout` passes; whether it held.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace sandbox

// The reload register of the hardware timer behind the PWM output, reached
// through /dev/mem.
#pragma once

#include "kel/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pwm {

// The timer's register block and the reload register in it.
inline constexpr uint64_t kTimerBlockAddress = 0x4804A000;
inline constexpr size_t kTimerBlockSize = 4096;
inline constexpr size_t kReloadRegisterAt = 0x40;

class TimerRegister {
public:
    // The step of Open() that failed.
    enum class Step { kOpen, kMap };

    // Opens /dev/mem for synchronous writes and maps the block shared: 0, or
    // -errno with the failed step in `failed`.
    int Open(Step* failed);

    uint32_t Read() const;
    void Write(uint32_t value) const;

    // Closes /dev/mem and unmaps the block.
    void Close();

private:
    struct Unmap {
        void operator()(void* block) const;
    };

    kel::UniqueFd memory_;
    std::unique_ptr<void, Unmap> block_;
};

} // namespace pwm

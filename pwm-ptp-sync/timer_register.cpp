/*
 * Maps the hardware timer's register page from /dev/mem and reads or writes one 32-bit reload
 * register in it. Open() must succeed before Read() or Write(), which go through the mapped
 * pointer without checks; Close() drops both the descriptor and the mapping.
 */
#include "timer_register.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>

namespace pwm {

namespace {

constexpr const char* kPhysicalMemory = "/dev/mem";

} // namespace

void TimerRegister::Unmap::operator()(void* block) const
{
    // errno is kept so that an unmap during cleanup does not replace the error a caller is about
    // to report.
    int saved = errno;
    ::munmap(block, kTimerBlockSize);
    errno = saved;
}

int TimerRegister::Open(Step* failed)
{
    kel::UniqueFd memory(::open(kPhysicalMemory, O_RDWR | O_SYNC | O_CLOEXEC));
    if (!memory) {
        *failed = Step::kOpen;
        // The return value is read before the local descriptor is closed, so it still holds
        // open()'s errno.
        return -errno;
    }
    void* block = ::mmap(nullptr, kTimerBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(),
                         static_cast<off_t>(kTimerBlockAddress));
    // On failure the local descriptor closes on return, and the members keep what they held
    // before.
    if (block == MAP_FAILED) {
        *failed = Step::kMap;
        return -errno;
    }
    memory_ = std::move(memory);
    block_.reset(block);
    return 0;
}

// The register is device memory: one volatile 32-bit access each time.
uint32_t TimerRegister::Read() const
{
    return *reinterpret_cast<volatile const uint32_t*>(static_cast<const uint8_t*>(block_.get()) + kReloadRegisterAt);
}

void TimerRegister::Write(uint32_t value) const
{
    *reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(block_.get()) + kReloadRegisterAt) = value;
}

void TimerRegister::Close()
{
    memory_.reset();
    block_.reset();
}

} // namespace pwm

// pwm-ptp-sync on a simulated board inside a sandbox: the PWM class in
// sysfs, the PTP clock at /dev/ptp0 and the timer's register block in
// /dev/mem, all at their real paths, and the real program under test.
#pragma once

#include "phys_mem.h"
#include "ptp_clock.h"
#include "pwm_sysfs.h"
#include "sandbox.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pwm_test {

using namespace std::chrono_literals;

// Long enough for a loaded machine or qemu; reached only when a test fails.
constexpr auto kPatience = 10s;

// The reload register of the timer behind the PWM output.
constexpr uint64_t kReloadRegister = 0x4804A040;
// What the PWM driver leaves there for a one-second period: 24000000
// counts of 24 MHz up to the overflow.
constexpr uint32_t kNominalReload = 0xFE91CA00;

// Whether PTP_EXTTS_REQUEST reaches a device from here: qemu-user answers
// the ioctls it does not know (the PTP ones among them) with ENOSYS itself.
bool ExttsRequestsReachDevices();

#define PWM_TEST_REQUIRE_EXTTS()                                                                                     \
    do {                                                                                                             \
        if (!pwm_test::ExttsRequestsReachDevices())                                                                  \
            GTEST_SKIP() << "qemu-user answers PTP_EXTTS_REQUEST itself (ENOSYS): the tool cannot arm timestamps "   \
                            "here";                                                                                  \
    } while (false)

// Which devices the board has; by default all of them, working.
struct Parts {
    bool clock = true;
    std::optional<sandbox::PhysMem::Kind> mem = sandbox::PhysMem::Kind::kMemory;
};

// The devices of the board the tool uses; the timer's reload register
// holds its nominal value.
struct Board {
    explicit Board(const Parts& parts = {});

    sandbox::PwmSysfs pwm;
    std::optional<sandbox::PtpClock> clock;
    std::optional<sandbox::PhysMem> mem;
};

struct ToolOptions {
    std::vector<std::string> arguments{};
    bool close_stdin = false; // as a service manager may start it
};

// The program, as the only child of an init in a PID namespace of its own;
// standard output and error go to files.
class Tool {
public:
    explicit Tool(const ToolOptions& options = {});

    void Signal(int signal) { daemon_.Signal(signal); }
    pid_t Pid() const { return daemon_.ProgramPid(); }
    // The exit status, or -1 while it still runs after `timeout`; 128 + N
    // when killed by signal N.
    int Wait(std::chrono::milliseconds timeout = kPatience);
    std::string Errors() const;
    std::string Output() const;
    // Until `text` was written to standard error `times` times.
    bool WaitForErrors(const std::string& text, size_t times = 1) const;

private:
    sandbox::Daemon daemon_;
};

size_t Count(const std::string& text, const std::string& what);

// Checks the end as the tool must always end: timestamps switched off on
// channel 3, then the PWM output switched off, and the clock closed.
void ExpectShutdownInOrder(const Board& board);

} // namespace pwm_test

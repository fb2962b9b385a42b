#include "run.h"

#include "correction.h"
#include "exports.h"
#include "extts.h"
#include "kel/runtime/stop_wait.h"
#include "kel/unique_fd.h"
#include "options.h"
#include "report.h"
#include "timer_register.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

static_assert(sizeof(std::atomic<uint8_t>) == 1 && std::atomic<uint8_t>::is_always_lock_free);

std::atomic<uint8_t> mExitRequested{0};

extern "C" void OnExitSignal(int) { mExitRequested.store(1); }

namespace pwm {

namespace {

using kel::runtime::StopWait;

bool ExitRequested() { return mExitRequested.load() != 0; }

constexpr const char* kClockDevice = "/dev/ptp0";
constexpr auto kOpenRetry = std::chrono::seconds(1);

// What the shutdown takes down.
struct Session {
    kel::UniqueFd clock;
    TimerRegister timer;
};

// One 32-byte event: 0, kel::runtime::kStopped, or -errno (-EIO for a record
// cut short). The read follows a wait that a stop request ends, so it does
// not block.
int ReadEvent(const StopWait& stop, int clock, ExttsEvent& event)
{
    for (;;) {
        if (int waited = stop.WaitReadable(clock); waited != kel::runtime::kReady)
            return waited;
        ssize_t n = ::read(clock, event.data(), event.size());
        if (n == static_cast<ssize_t>(event.size()))
            return 0;
        if (n >= 0)
            return -EIO;
        if (errno != EINTR)
            return -errno;
        if (stop.StopRequested())
            return kel::runtime::kStopped; // a stop, not a failed read
    }
}

// Opens the clock, retrying every second; false when stopped first.
bool OpenClock(const StopWait& stop, Session& session)
{
    for (;;) {
        if (stop.StopRequested())
            return false;
        session.clock.reset(::open(kClockDevice, O_RDWR | O_CLOEXEC));
        if (session.clock)
            return true;
        Report(std::string("opening ") + kClockDevice + ": " + std::strerror(errno) + "\n");
        stop.Sleep(kOpenRetry);
    }
}

// Every other event corrects the next period; the one after it puts the
// nominal period back. Returns the tool's result so far.
int FollowTimestamps(const StopWait& stop, const Session& session, int32_t period)
{
    uint32_t nominal = session.timer.Read();
    if (stop.StopRequested())
        return 0;
    ExttsEvent event{};
    for (bool correcting = true;; correcting = !correcting) {
        int read = ReadEvent(stop, session.clock.get(), event);
        if (read == kel::runtime::kStopped)
            return 0;
        if (read < 0) {
            ReportError("read", -read);
            return 0;
        }
        session.timer.Write(correcting ? CorrectedReload(period, EventNanoseconds(event)) : nominal);
        if (stop.StopRequested())
            return 0;
    }
}

// Steps from the clock to the end of the timestamp loop.
int Follow(const StopWait& stop, Session& session, int32_t period)
{
    if (!OpenClock(stop, session))
        return -1;
    if (int error = RequestExtts(session.clock.get(), kTimestampChannel, true); error < 0) {
        ReportError("Set up PTP_EXTTS_REQUEST", -error);
        return -1;
    }
    TimerRegister::Step failed{};
    if (session.timer.Open(&failed) < 0) {
        Report(failed == TimerRegister::Step::kOpen ? "Failed to open mem\n" : "Failed to map memory\n");
        return -1;
    }
    return FollowTimestamps(stop, session, period);
}

// Always in this order: timestamps off, devices closed, PWM output off.
int Shutdown(Session& session, int result)
{
    // Without a clock device the request can only fail, as the kernel
    // would answer it for no descriptor.
    int error = session.clock ? RequestExtts(session.clock.get(), kTimestampChannel, false) : -EBADF;
    if (error < 0) {
        ReportError("Disable PTP_EXTTS_REQUEST", -error);
        result = -1;
    }
    session.clock.reset();
    session.timer.Close();
    SetPwmDeviceEnable(0);
    return result;
}

} // namespace

int RunPwmPtpSync(int argc, char** argv)
{
    mExitRequested.store(0);
    StopWait stop(OnExitSignal, ExitRequested);
    Options options = ParseOptions(argc, argv);
    for (unsigned i = 0; i < options.invalid_options; ++i)
        ReportInvalidArgument();
    if (!PeriodIsUsable(options.period)) {
        Report("Refusing the period " + std::string(options.period_text) + " ns: it must be 1 to " +
               std::to_string(kLargestPeriod) + " ns\n");
        return -1;
    }
    auto period = static_cast<int32_t>(options.period);

    // Results ignored: the export fails harmlessly when the channel is
    // already exported, and the rest does not depend on the output.
    ExportPwmDevice();
    SetPwmDevicePeriod(period);
    SetPwmDeviceDutyCycle(period / 2);
    SetPwmDeviceEnable(1);

    Session session;
    int result = Follow(stop, session, period);
    return Shutdown(session, result);
}

} // namespace pwm

/*
 * Polls a caller's probe until a device that has been seen silent answers again, then reports the
 * seconds since the restart was asked for; otherwise it fails when the time limit runs out or a
 * stop is asked for.
 */
#include "restart_wait.h"

#include <cstdio>
#include <thread>

namespace zebclient {

Outcome WaitForReturn(const std::string& who, const std::function<bool()>& answers, const RestartWait& wait)
{
    using Clock = std::chrono::steady_clock;
    // A device still answering has not begun its restart yet: only an answer
    // after a silence is the new boot's.
    bool gone = false;
    while (Clock::now() - wait.start < wait.limit) {
        if (wait.stop.stop_requested())
            return Failure(who + ": no longer waited for");
        // A silence at any look, even the first, arms the wait. An answer before any silence only
        // keeps the loop waiting.
        if (!answers())
            gone = true;
        else if (gone) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f",
                          std::chrono::duration<double>(Clock::now() - wait.start).count());
            return Done(who + ": answers again after " + seconds + " s");
        }
        std::this_thread::sleep_for(wait.pause);
    }
    // Whole minutes, rounded down: a 200 ms limit reads as "within 0 minutes", and a one-minute
    // limit gets the singular word.
    const long minutes = std::chrono::duration_cast<std::chrono::minutes>(wait.limit).count();
    const std::string within = " within " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    return Failure(who + (gone ? ": did not answer again" + within : ": kept answering; it did not restart" + within));
}

} // namespace zebclient

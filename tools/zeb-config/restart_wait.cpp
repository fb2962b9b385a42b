#include "restart_wait.h"

#include "cli.h"

#include <cstdio>
#include <thread>

namespace zebclient {

int WaitForReturn(const std::string& who, const std::function<bool()>& answers, const RestartWait& wait)
{
    using Clock = std::chrono::steady_clock;
    // A device still answering has not begun its restart yet: only an answer
    // after a silence is the new boot's.
    bool gone = false;
    while (Clock::now() - wait.start < wait.limit) {
        if (!answers())
            gone = true;
        else if (gone) {
            std::printf("%s: answers again after %.1f s\n", who.c_str(),
                        std::chrono::duration<double>(Clock::now() - wait.start).count());
            return 0;
        }
        std::this_thread::sleep_for(wait.pause);
    }
    const long minutes = std::chrono::duration_cast<std::chrono::minutes>(wait.limit).count();
    const std::string within = " within " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    return Fail(who + (gone ? ": did not answer again" + within : ": kept answering; it did not restart" + within));
}

} // namespace zebclient

#include "kel/runtime/restart.h"

#include <cerrno>
#include <sys/reboot.h>
#include <unistd.h>

namespace kel::runtime {

int SyncAndRestart(Logger log)
{
    ::sync();
    ::reboot(RB_AUTOBOOT);
    log(2, "Restart failed. Error %d", errno);
    return 1;
}

} // namespace kel::runtime

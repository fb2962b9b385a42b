/*
 * Flushes the file systems and reboots; reaching the log line means reboot returned.
 */
#include "kel/runtime/restart.h"

#include "kel/runtime/log.h"

#include <cerrno>
#include <sys/reboot.h>
#include <unistd.h>

namespace kel::runtime {

int SyncAndRestart()
{
    ::sync();
    ::reboot(RB_AUTOBOOT);
    _msg(2, "Restart failed. Error %d", errno);
    return 1;
}

} // namespace kel::runtime

// The last step of a daemon after a restart request: flush the file
// systems, then restart the machine.
#pragma once

namespace kel::runtime {

// sync(), then reboot(RB_AUTOBOOT). Returns only when the restart call
// failed: that is logged at level 2 with its errno, and the result is the
// exit status the daemon should end with (1), so that the service manager
// sees the failure and starts the daemon again.
int SyncAndRestart();

} // namespace kel::runtime

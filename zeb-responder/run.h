// The whole daemon: start, supervise, stop.
#pragma once

namespace zeb {

// Supervises the interface threads until SIGINT, SIGTERM or a REBOOT
// request; the exit status: 0 after a stop, 1 when a restart failed.
int RunResponder();

} // namespace zeb

// The whole daemon: start, serve, stop.
#pragma once

namespace kelusb {

// Waits for the FunctionFS instance, sets the function up, detaches and
// serves both endpoints until a reboot command, SIGINT or SIGTERM; the exit
// status: 1 after a failed start, else 0 (or 1 when a restart failed).
int RunKelUsb();

} // namespace kelusb

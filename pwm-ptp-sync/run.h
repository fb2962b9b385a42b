// The whole tool: set-up, the timestamp loop, and the shutdown.
#pragma once

namespace pwm {

// Runs until SIGINT or SIGTERM; the exit status: 0 after a stop on request
// or a failed event read, -1 when the set-up or the final disable request
// fails, when the tool is stopped before the clock device could be opened,
// or when the period is one the correction cannot take.
int RunPwmPtpSync(int argc, char** argv);

} // namespace pwm

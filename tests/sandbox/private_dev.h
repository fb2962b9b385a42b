// A /dev of the sandbox's own. The host's /dev is a devtmpfs: even inside a
// private mount namespace a file created there appears on the host. After
// PrivateDev() /dev is a tmpfs holding only the usual character devices, a
// devpts of its own, /dev/shm and the fd links, so device stand-ins
// (/dev/ffs-kel, /dev/ptp0, /dev/mem) can be created freely.
#pragma once

namespace sandbox {

// Replaces /dev with the private one; a second call in the same sandbox does
// nothing. Ends the process when called outside a sandbox. Failures are
// reported as test failures.
void PrivateDev();

} // namespace sandbox

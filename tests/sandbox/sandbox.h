// The rig for GoogleTest tests: the core (namespaces, files, the peer host,
// the journal stand-in, daemons) and a failed step as a failure of the
// running test. Programs without GoogleTest include the core's headers
// instead and link sandbox_core.
//
//   TEST(Network, Example) {
//       sandbox::Expect([] {
//           sandbox::PeerHost peer;
//           sandbox::AddLink("eth0", peer, "host0");
//           sandbox::AddAddress("eth0", "192.168.77.10/24");
//           EXPECT_EQ(...);
//       });
//   }
//
// A failure inside the body (an EXPECT, or a step of the rig) is printed by
// the sandbox and makes it exit 1, which fails the calling test.
#pragma once

#include "daemon_process.h"
#include "failure.h"
#include "files.h"
#include "journal_standin.h"
#include "namespaces.h"
#include "peer_host.h"
#include "wait_for.h"

#include <functional>

namespace sandbox {

// Runs `body` in a sandbox and fails the calling test unless it ended cleanly.
void Expect(const std::function<void()>& body);

} // namespace sandbox

#pragma once

namespace kelusb {

// The whole daemon; its exit status.
int RunKelUsb();

} // namespace kelusb

// kelusb's exported interface: the request handler and the logger.
#pragma once

#include "kel/runtime/log.h" // _msg, the logger

#include <cstdint>

#define KELUSB_EXPORT __attribute__((visibility("default")))

extern "C" {
// Turns the request in `message` (a 512-byte buffer) into its response in
// place; the response's length, at least 1. The reboot command sets *reboot.
KELUSB_EXPORT int ProcessKelUsbMessage(uint8_t* message, uint8_t* reboot);
}

// The two endpoint records the daemon serves, and the loop that serves one.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace kelusb {

struct UsbEndpoint {
    const char* name;     // in log messages
    const char* outPath;  // read: host to device
    const char* inPath;   // written: device to host
    unsigned bufferSize;
    // > 0: a response of that length lies at the start of the buffer; 0:
    // nothing to send; < 0: failure, errno set.
    int (*readHandler)(int fd, uint8_t* buffer, unsigned size);
    const char* outLabel; // null: outPath
    int (*writeHandler)(int fd, uint8_t* buffer, int length);
    const char* inLabel;  // null: inPath
    int outFd;            // -1 once closed; both the same for one shared file
    int inFd;
    pthread_t thread;     // the bulk record's
    uint8_t* buffer;      // bufferSize bytes from OpenEndpoint to the clean-up
};

extern UsbEndpoint gControlEndpoint;
extern UsbEndpoint gBulkEndpoint;

// Set by the reboot command on the bulk thread; read by both loops and,
// after the join, by the main thread. Accessed through IsRebootRequested.
extern uint8_t gRebootRequested;
inline bool IsRebootRequested() { return std::atomic_ref<uint8_t>(gRebootRequested).load() != 0; }

// Set by SIGINT and SIGTERM.
extern std::atomic<uint8_t> gStopRequested;

// Whether both loops are to end: a reboot or a stop was requested.
inline bool Stopping() { return IsRebootRequested() || gStopRequested.load() != 0; }

// Allocates the record's buffer and opens its files: 0, or -errno after
// reporting the failure at level 2.
int OpenEndpoint(UsbEndpoint& record);

// Serves the record until a reboot or a stop is requested, or its files fail.
extern "C" void* EndpointThreadMain(void* record);

} // namespace kelusb

// zeb-responder's exported interface: the records that the request handling
// and the thread lookup take, and the symbols the program exports (with the logger _msg).
#pragma once

#include "kel/runtime/log.h" // _msg, the logger

#include <atomic>
#include <cstdint>
#include <ifaddrs.h>
#include <pthread.h>

// What the daemon knows of one interface.
struct ZebEndpoint {
    int32_t socket;  // 0 until opened, then the socket, -1 after a failure or clean-up
    char name[16];   // NUL-padded
    uint8_t mac[6];
};

// One record per interface thread, owned by the supervisor.
struct InterfaceThread {
    pthread_t thread;
    std::atomic<uint8_t> running; // cleared by the supervisor to end the thread
    uint8_t seen;                 // found in the current scan
    ZebEndpoint endpoint;
    InterfaceThread* prev;
    InterfaceThread* next;
};

#define ZEB_EXPORT __attribute__((visibility("default")))

extern "C" {
// Set by a valid REBOOT request; ends the daemon with a restart.
ZEB_EXPORT extern std::atomic<uint8_t> gPerformReset;

// Turns the request in `buffer` (at least 350 bytes) into its response in
// place; the response's length, or 0 when nothing is to be sent.
ZEB_EXPORT unsigned ProcessZebMessage(ZebEndpoint* endpoint, uint8_t* buffer, uint16_t length);

// The first record from `first` on whose interface is `entry`'s.
ZEB_EXPORT InterfaceThread* GetInterfaceThread(InterfaceThread* first, struct ifaddrs* entry);
}

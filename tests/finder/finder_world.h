// The finder page's world in a sandbox: simulated devices, each a
// zeb-responder in network and PID namespaces of its own with identity
// files of its own, their links on one bridge (br0) of the sandbox, and
// `zeb-config ui` serving the page on the sandbox's own loopback, where the
// tests and the browser reach it.
#pragma once

#include "sandbox.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace finder_test {

struct DeviceIdentity {
    std::string mac;
    std::string product;
    std::string version;  // "3.2.1"
    std::string address;  // "10.77.0.2/16"
    bool refuses_settings = false; // its network folder is read-only: it fails every change
};

// The three devices of the page's tests, and a fourth whose address sorts
// after theirs only as a number.
extern const DeviceIdentity kPump, kValve, kGate, kMixer;

class World {
public:
    World(); // the bridge, with 10.77.0.1/16
    ~World();

    // Starts a device; it answers within seconds.
    void Add(const DeviceIdentity& device);
    // Ends it, as a pulled cable would: its namespace goes.
    void Remove(const DeviceIdentity& device);
    // The device's daemon (for a restart's end).
    sandbox::Daemon& DaemonOf(const DeviceIdentity& device) { return *devices_.at(device.mac); }
    // Until `zeb-config discover` on br0 lists it.
    bool Answers(const DeviceIdentity& device);

    // Starts zeb-config ui on br0; the address it printed, with its token.
    std::string StartPage();
    uint16_t port() const { return port_; }
    // Stops it as Ctrl-C does: its wait status, once it has ended.
    std::optional<int> StopPage(std::chrono::seconds within = std::chrono::seconds(10));

private:
    std::map<std::string, std::unique_ptr<sandbox::Daemon>> devices_;
    std::unique_ptr<sandbox::Daemon> page_;
    uint16_t port_ = 0;
    int links_ = 0;
};

} // namespace finder_test

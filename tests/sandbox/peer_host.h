// The network around a sandbox: a second host in a network namespace of
// its own, veth links to it, addresses and routes.
//
//   sandbox::PeerHost peer;
//   sandbox::AddLink("eth0", peer, "host0");
//   sandbox::AddAddress("eth0", "192.168.77.10/24");
//   peer.Must("ip addr add 192.168.77.1/24 dev host0");
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

namespace sandbox {

// A second host: its own network namespace, the far end of the links.
class PeerHost {
public:
    PeerHost();
    ~PeerHost();
    PeerHost(const PeerHost&) = delete;
    PeerHost& operator=(const PeerHost&) = delete;

    pid_t pid() const { return pid_; }
    // Runs a shell command in the peer's network namespace.
    int Shell(const std::string& command) const;
    void Must(const std::string& command) const;
    // Runs a shell command there; its exit status and its output (both streams).
    std::pair<int, std::string> Output(const std::string& command) const;
    // Runs `body` in a child that has entered the peer's network namespace;
    // returns the child's exit status (the body's result).
    int Run(const std::function<int()>& body) const;

private:
    pid_t pid_ = -1;
};

struct LinkOptions {
    std::string mac;  // empty: the kernel picks one
    bool up = true;   // both ends up (and so running)
};

// A veth pair: `name` in the sandbox, `peer_name` in `peer`.
void AddLink(const std::string& name, const PeerHost& peer, const std::string& peer_name,
             const LinkOptions& options = {});
// A link with no far end reachable: the other end waits in a namespace of its own.
void AddLink(const std::string& name, const LinkOptions& options = {});

// An IPv4 address. With a lifetime it is dynamic, as a DHCP client leaves it;
// without one it is static (IFA_F_PERMANENT).
void AddAddress(const std::string& device, const std::string& cidr,
                std::optional<unsigned> lifetime_seconds = std::nullopt);

// A route, in ip's words: "default via 192.168.1.1 dev eth0".
void AddRoute(const std::string& route);

} // namespace sandbox

/*
 * Sets up the demo device inside a sandbox. It writes the two identity files, mounts a tmpfs /boot
 * holding a recovery image and an image named after the running kernel with /boot/zImage linked to
 * the latter, adds links with their addresses and routes, and puts those addresses back in one
 * batch. AddInterface and RestoreAddresses read the same Interface fields, so a restore reproduces
 * what AddAddressAndRoute set up. Every step goes through the sandbox file and command helpers, so
 * a refused step is reported through Fail().
 */
#include "demo_device.h"

#include "failure.h"
#include "files.h"
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

namespace sandbox {

namespace {

// An empty cidr skips the address and an empty gateway skips the default route, so an interface
// can have either, both or neither.
void AddAddressAndRoute(const Interface& interface)
{
    if (!interface.cidr.empty())
        AddAddress(interface.name, interface.cidr, interface.lease);
    if (!interface.gateway.empty())
        AddRoute("default via " + interface.gateway + " dev " + interface.name);
}

} // namespace

void WriteIdentity(std::string_view board_info, std::string_view image_info)
{
    WriteFile("/bootloader/boardinfo.txt", board_info);
    WriteFile("/etc/vela-info", image_info);
}

std::string ReleaseImage()
{
    utsname system{};
    ::uname(&system);
    // The kernel release is appended as it stands; a release of "6.1.0" gives "zImage-6.1.0".
    return std::string("zImage-") + system.release;
}

std::string BootLinkText()
{
    char text[256] = {};
    // The buffer starts zeroed and readlink gets one byte less than its size, so the text always
    // ends in a NUL. A missing file or a plain file makes readlink return -1, which gives "".
    return ::readlink("/boot/zImage", text, sizeof text - 1) > 0 ? text : "";
}

void MakeBootImages()
{
    MountTmpfs("/boot");
    WriteFile("/boot/zImage-recovery", "recovery\n");
    WriteFile("/boot/" + ReleaseImage(), "kernel\n");
    // The link target is the bare file name, so it resolves inside /boot. That holds wherever the
    // tmpfs is seen from.
    if (::symlink(ReleaseImage().c_str(), "/boot/zImage") != 0)
        Fail() << "boot link: " << std::strerror(errno);
}

void AddInterface(const Interface& interface, const PeerHost* peer)
{
    LinkOptions options{.mac = interface.mac, .up = interface.up};
    // The far end goes to the peer only when both a peer and a peer_name are given; otherwise the
    // link is added alone.
    if (peer != nullptr && !interface.peer_name.empty())
        AddLink(interface.name, *peer, interface.peer_name, options);
    else
        AddLink(interface.name, options);
    AddAddressAndRoute(interface);
    if (peer != nullptr && !interface.peer_cidr.empty())
        peer->Must("ip addr add " + interface.peer_cidr + " dev " + interface.peer_name);
}

void RestoreAddresses(std::span<const Interface> interfaces)
{
    // All flushes come before any address is added, so flushing one interface cannot remove what
    // the batch has just added for another.
    std::string commands;
    // Flushing the addresses also drops every route through the link.
    for (const Interface& interface : interfaces)
        commands += "addr flush dev " + interface.name + "\n";
    for (const Interface& interface : interfaces) {
        if (!interface.cidr.empty())
            commands += internal::AddressCommand(interface.name, interface.cidr, interface.lease) + "\n";
        if (!interface.gateway.empty())
            commands += "route add default via " + interface.gateway + " dev " + interface.name + "\n";
    }
    WriteFile("/run/sandbox-ip.batch", commands);
    // Exec runs ip without a shell; on a nonzero status the whole batch text is reported, so the
    // failing line can be found.
    if (int code = Exec({"ip", "-batch", "/run/sandbox-ip.batch"}); code != 0)
        Fail() << "ip -batch (" << code << "):\n" << commands;
}

} // namespace sandbox

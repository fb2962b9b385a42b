/*
 * Writes the demo device's identity files, builds a /boot holding a recovery image, a release
 * kernel and a zImage link to it, and turns an Interface description into a link, an address, a
 * default route and an address on the far end. AddInterface works on a peer only when it is given
 * one.
 */
#include "device.h"

#include "boot_link.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace testing_support {

void WriteIdentity(std::string_view board_info, std::string_view image_info)
{
    sandbox::WriteFile("/bootloader/boardinfo.txt", board_info);
    sandbox::WriteFile("/etc/vela-info", image_info);
}

void MakeBootImages()
{
    // A fresh tmpfs, so /boot starts empty before the images are written.
    sandbox::MountTmpfs("/boot");
    sandbox::WriteFile("/boot/zImage-recovery", "recovery\n");
    sandbox::WriteFile("/boot/" + ReleaseImage(), "kernel\n");
    // The link target is the bare image name, so zImage resolves inside /boot. A failure is
    // recorded but the setup goes on.
    EXPECT_EQ(::symlink(ReleaseImage().c_str(), "/boot/zImage"), 0);
}

void AddInterface(const Interface& interface, const sandbox::PeerHost* peer)
{
    sandbox::LinkOptions options{.mac = interface.mac, .up = interface.up};
    // A far end is made only when there is both a peer and a name for its end; otherwise the link
    // stays local.
    if (peer != nullptr && !interface.peer_name.empty())
        sandbox::AddLink(interface.name, *peer, interface.peer_name, options);
    else
        sandbox::AddLink(interface.name, options);
    if (!interface.cidr.empty())
        sandbox::AddAddress(interface.name, interface.cidr, interface.lease);
    if (!interface.gateway.empty())
        sandbox::AddRoute("default via " + interface.gateway + " dev " + interface.name);
    if (peer != nullptr && !interface.peer_cidr.empty())
        peer->Must("ip addr add " + interface.peer_cidr + " dev " + interface.peer_name);
}

} // namespace testing_support

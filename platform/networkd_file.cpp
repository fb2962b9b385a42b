/*
 * Builds the path and the text of the systemd-networkd file for one interface: either a DHCP
 * section, or a static address whose netmask is turned into a prefix length.
 */
#include "networkd_file.h"

#include "kel/ipv4.h"
#include "vela.h"

namespace vantrel {

std::string NetworkdFilePath(std::string_view ifname)
{
    return "/etc/systemd/network/10-" + std::string(ifname) + ".network";
}

int PrefixLength(uint32_t netmask)
{
    return kel::LeadingOnes(Util_32HostTo32Be(netmask));
}

std::string NetworkdFileText(std::string_view ifname, bool dhcp, uint32_t address, uint32_t netmask,
                             uint32_t gateway)
{
    std::string text = "[Match]\nName=" + std::string(ifname) + "\n\n[Network]\n";
    if (dhcp)
        return text + "DHCP=v4\n\n[DHCP]\nUseDomains=true\n";
    return text + "DHCP=none\nAddress=" + kel::DottedQuad(address) + "/" + std::to_string(PrefixLength(netmask)) +
           "\nGateway=" + kel::DottedQuad(gateway) + "\n";
}

} // namespace vantrel

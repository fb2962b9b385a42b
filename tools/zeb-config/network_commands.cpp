/*
 * Carries out the network commands over the channels in an Asking. OpenChannels has to fill
 * asking.channels first, because every other function here sends on them. SetStatic, SetDhcp,
 * SelectImage and Reboot each encode a ZEB payload and pass it to Run. Run sends it with Command
 * and turns the answer, or the lack of one, into an Outcome whose text names the device by its MAC
 * address. WaitForReturn instead polls with Discover until the device is in the answers again.
 */
#include "network_commands.h"

#include "restart_wait.h"

#include "zeb/message.h"

#include <algorithm>

namespace zebclient {

// With an empty name this uses every interface that UsableInterfaces gives, otherwise only the one
// named. It returns "" on success and otherwise the first error, and it stops at the first channel
// that fails to open. asking.where is set even when no interface is found, so later messages can
// name where they asked.
std::string OpenChannels(const std::string& interface, Asking& asking)
{
    std::vector<std::string> names;
    if (!interface.empty())
        names.push_back(interface);
    else
        names = UsableInterfaces();
    asking.where = interface.empty() ? "any interface" : interface;
    if (names.empty())
        return "no interface is up with an IPv4 address; name one with -i";
    asking.channels.clear();
    for (const std::string& name : names) {
        std::string error;
        auto channel = Channel::Open(name, error);
        if (!channel)
            return error;
        asking.channels.push_back(std::move(*channel));
    }
    return {};
}

namespace {

// Runs a command and turns the device's answer, or its silence, into words.
Outcome Run(Asking& asking, uint8_t function, const Mac& mac, std::span<const uint8_t> payload,
            const std::string& done_message)
{
    // The checks run in a fixed order: a send error first, then silence, then the device's status,
    // then the boot-mode echo. A failed send is reported as it stands, without the timeout text.
    Answer answer = Command(asking.channels, asking.options, function, mac, payload);
    std::string who = FormatMac(mac);
    if (!answer.send_error.empty())
        return Failure(answer.send_error);
    if (!answer.answered) {
        // With the default options of 1000 ms and 1 retry this reads "... within 1000 ms (2
        // attempts)", because the attempts are retries + 1.
        std::string message = "no answer from " + who + " on " + asking.where + " within " +
                              std::to_string(asking.options.timeout.count()) + " ms (" +
                              std::to_string(asking.options.retries + 1) + " attempts)";
        // When other devices answered but the one addressed did not, the MAC is the likely
        // mistake. For example, other_devices = 2 adds "2 other devices answered".
        if (answer.other_devices > 0)
            message += "; " + std::to_string(answer.other_devices) + " other device" +
                       (answer.other_devices == 1 ? "" : "s") + " answered: is the MAC address right?";
        else if (answer.broadcast)
            message += "; answers came by broadcast, and a device reports no errors that way";
        return Failure(message);
    }
    if (answer.status != zeb::kSuccess)
        return Failure(who + ": " + StatusText(answer.status));
    // A success status alone is not trusted for a mode change. The first byte the device answers
    // with must equal the byte requested, which is 1 for normal and 0 for recovery as SelectImage
    // encodes it. An empty answer becomes 0xff, which never matches, and any value other than 0 is
    // described as the normal image.
    if (function == zeb::kToggleMode) {
        uint8_t wanted = payload[0];
        uint8_t now = answer.payload.empty() ? 0xff : answer.payload[0];
        if (now != wanted)
            return Failure(who + ": the device could not switch its boot image; it boots the " +
                           (now == 0 ? "recovery" : "normal") + " image");
    }
    return Done(who + ": " + done_message);
}

} // namespace

Outcome SetStatic(Asking& asking, const Mac& mac, const StaticSettings& settings)
{
    // dhcp = 0 with the parsed address, netmask and gateway is how a static configuration is sent.
    auto payload = zeb::EncodeNetworkSettings(
        {.dhcp = 0, .address = settings.address, .netmask = settings.netmask, .gateway = settings.gateway});
    return Run(asking, zeb::kNetworkSettings, mac, payload, "static " + Describe(settings) + " applied");
}

Outcome SetDhcp(Asking& asking, const Mac& mac)
{
    // Only dhcp = 1 is set, so the address fields keep their defaults.
    auto payload = zeb::EncodeNetworkSettings({.dhcp = 1});
    return Run(asking, zeb::kNetworkSettings, mac, payload,
               "DHCP selected; it applies when systemd-networkd next reads its configuration");
}

Outcome SelectImage(Asking& asking, const Mac& mac, bool normal)
{
    const uint8_t payload[1] = {static_cast<uint8_t>(normal ? 1 : 0)};
    return Run(asking, zeb::kToggleMode, mac, payload,
               std::string("boots the ") + (normal ? "normal" : "recovery") + " image next");
}

Outcome Reboot(Asking& asking, const Mac& mac)
{
    return Run(asking, zeb::kReboot, mac, {}, "restarting");
}

Outcome WaitForReturn(Asking& asking, const Mac& mac, std::stop_token stop, const std::function<void(bool)>& look)
{
    // Each probe is a single 500 ms Discover with no retries, so a device that is still down costs
    // about half a second per look.
    Options quick = asking.options;
    quick.timeout = std::chrono::milliseconds(500);
    quick.retries = 0;
    auto answers = [&] {
        std::string error;
        // Discover's error is not checked, so a failed send counts the same as the device not
        // answering.
        auto devices = Discover(asking.channels, quick, error);
        bool answered = std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.mac == mac; });
        // look, when it is given, hears every probe's result, answered or not, so a caller can
        // show progress.
        if (look)
            look(answered);
        return answered;
    };
    return zebclient::WaitForReturn(FormatMac(mac), answers, {.start = Clock::now(), .stop = stop});
}

} // namespace zebclient

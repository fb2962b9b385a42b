// zeb-config: finds devices on a link and configures them over ZEB.
#include "zeb_client.h"
#include "kel/ipv4.h"
#include "zeb/wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

namespace {

using namespace zebclient;

constexpr const char* kUsage =
    "usage: zeb-config -i INTERFACE [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  discover                               list the devices on the link\n"
    "  set-static MAC ADDRESS/PREFIX [GATEWAY] give a device a static IPv4 address\n"
    "  set-dhcp MAC                           let a device take its address by DHCP\n"
    "  mode MAC normal|recovery               select the image the device boots next\n"
    "  reboot MAC                             restart a device\n"
    "\n"
    "Options:\n"
    "  -i, --interface NAME   the interface the devices are on (required)\n"
    "  -t, --timeout MS       how long to wait for answers (default 1000)\n"
    "  -r, --retries N        how often to ask again after silence (default 1)\n"
    "      --json             discover: print JSON instead of a table\n"
    "      --broadcast-reply  ask for answers by broadcast: they reach this host even from\n"
    "                         another subnet, but a device then reports no errors\n";

int Usage(const char* problem)
{
    if (problem)
        std::fprintf(stderr, "zeb-config: %s\n", problem);
    std::fputs(kUsage, stderr);
    return 2;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "zeb-config: %s\n", message.c_str());
    return 1;
}

bool ParseNumber(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

bool ParseAddress(const std::string& text, uint32_t& address)
{
    in_addr value{};
    if (::inet_pton(AF_INET, text.c_str(), &value) != 1)
        return false;
    address = value.s_addr;
    return true;
}

struct Context {
    std::string interface;
    Options options;
    Channel* channel;
};

// Runs a command and turns the device's answer, or its silence, into words.
int Run(Context& context, uint8_t function, const Mac& mac, std::span<const uint8_t> payload,
        const std::string& done_message)
{
    Answer answer = Command(*context.channel, context.options, function, mac, payload);
    std::string who = FormatMac(mac);
    if (!answer.answered) {
        std::string message = "no answer from " + who + " on " + context.interface + " within " +
                              std::to_string(context.options.timeout.count()) + " ms (" +
                              std::to_string(context.options.retries + 1) + " attempts)";
        if (answer.others > 0)
            message += "; " + std::to_string(answer.others) + " other device(s) answered: is the MAC address right?";
        else if (context.options.broadcast_reply)
            message += "; with --broadcast-reply a device reports no errors";
        return Fail(message);
    }
    if (answer.status != zeb::kSuccess)
        return Fail(who + ": " + StatusText(answer.status));
    if (function == zeb::kToggleMode) {
        uint8_t wanted = payload[0];
        uint8_t now = answer.payload.empty() ? 0xff : answer.payload[0];
        if (now != wanted)
            return Fail(who + ": the device could not switch its boot image; it boots the " +
                        (now == 0 ? "recovery" : "normal") + " image");
    }
    std::printf("%s: %s\n", who.c_str(), done_message.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Context context;
    bool json = false;
    enum { kJson = 1000, kBroadcastReply };
    const option options[] = {
        {"interface", required_argument, nullptr, 'i'}, {"timeout", required_argument, nullptr, 't'},
        {"retries", required_argument, nullptr, 'r'},   {"json", no_argument, nullptr, kJson},
        {"broadcast-reply", no_argument, nullptr, kBroadcastReply}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    long number = 0;
    for (int option; (option = ::getopt_long(argc, argv, "i:t:r:h", options, nullptr)) != -1;) {
        switch (option) {
        case 'i':
            context.interface = optarg;
            break;
        case 't':
            if (!ParseNumber(optarg, 1, 600000, number))
                return Usage("--timeout takes milliseconds from 1 to 600000");
            context.options.timeout = std::chrono::milliseconds(number);
            break;
        case 'r':
            if (!ParseNumber(optarg, 0, 100, number))
                return Usage("--retries takes a number from 0 to 100");
            context.options.retries = static_cast<int>(number);
            break;
        case kJson:
            json = true;
            break;
        case kBroadcastReply:
            context.options.broadcast_reply = true;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        default:
            return Usage(nullptr);
        }
    }
    std::vector<std::string> args(argv + optind, argv + argc);
    if (context.interface.empty())
        return Usage("name the interface the devices are on with -i");
    if (args.empty())
        return Usage("name a command");

    std::string error;
    auto channel = Channel::Open(context.interface, error);
    if (!channel)
        return Fail(error);
    context.channel = &*channel;

    const std::string& command = args[0];
    if (command == "discover") {
        if (args.size() != 1)
            return Usage("discover takes no arguments");
        auto devices = Discover(*channel, context.options);
        if (json) {
            std::fputs(FormatJson(devices).c_str(), stdout);
            return 0;
        }
        if (devices.empty())
            return Fail("no device answered on " + context.interface + " within " +
                        std::to_string(context.options.timeout.count()) + " ms");
        std::fputs(FormatTable(devices).c_str(), stdout);
        return 0;
    }

    if (args.size() < 2)
        return Usage((command + " needs the device's MAC address").c_str());
    auto mac = ParseMac(args[1]);
    if (!mac)
        return Usage(("not a MAC address: " + args[1] + " (write it as 02:00:00:00:00:01)").c_str());

    if (command == "set-static") {
        if (args.size() < 3 || args.size() > 4)
            return Usage("set-static takes MAC ADDRESS/PREFIX [GATEWAY]");
        auto slash = args[2].find('/');
        uint32_t address = 0, gateway = 0;
        if (slash == std::string::npos || !ParseAddress(args[2].substr(0, slash), address) ||
            !ParseNumber(args[2].c_str() + slash + 1, 0, 32, number))
            return Usage(("not an address with a prefix: " + args[2] + " (write it as 192.168.1.10/24)").c_str());
        if (args.size() == 4 && !ParseAddress(args[3], gateway))
            return Usage(("not an IPv4 address: " + args[3]).c_str());
        uint32_t netmask = kel::NetmaskOfPrefix(static_cast<int>(number));
        uint8_t payload[zeb::kNetworkSettingsPayload] = {0};
        std::memcpy(payload + 1, &address, 4);
        std::memcpy(payload + 5, &netmask, 4);
        std::memcpy(payload + 9, &gateway, 4);
        return Run(context, zeb::kNetworkSettings, *mac, payload,
                   "static " + args[2] + (gateway ? ", gateway " + args[3] : ", no gateway") + " applied");
    }
    if (command == "set-dhcp") {
        if (args.size() != 2)
            return Usage("set-dhcp takes MAC");
        uint8_t payload[zeb::kNetworkSettingsPayload] = {1};
        return Run(context, zeb::kNetworkSettings, *mac, payload,
                   "DHCP selected; it applies when systemd-networkd next reads its configuration");
    }
    if (command == "mode") {
        if (args.size() != 3 || (args[2] != "normal" && args[2] != "recovery"))
            return Usage("mode takes MAC and normal or recovery");
        uint8_t payload[1] = {static_cast<uint8_t>(args[2] == "normal" ? 1 : 0)};
        return Run(context, zeb::kToggleMode, *mac, payload, "boots the " + args[2] + " image next");
    }
    if (command == "reboot") {
        if (args.size() != 2)
            return Usage("reboot takes MAC");
        return Run(context, zeb::kReboot, *mac, {}, "restarting");
    }
    return Usage(("unknown command: " + command).c_str());
}

// zeb-config: finds devices on the network and configures them over ZEB.
#include "cli.h"
#include "restart_wait.h"
#include "usb_commands.h"
#include "zeb_client.h"

#include "kel/ipv4.h"
#include "kel/ipv4_settings.h"
#include "zeb/message.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zebclient;

constexpr const char* kUsage =
    "usage: zeb-config [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  discover                               list the devices that answer\n"
    "  watch                                  keep listing devices as they appear and vanish\n"
    "  set-static MAC ADDRESS/PREFIX [GATEWAY] give a device a static IPv4 address\n"
    "  set-dhcp MAC                           let a device take its address by DHCP\n"
    "  mode MAC normal|recovery               select the image the device boots next\n"
    "  reboot MAC [--wait]                    restart a device (and wait until it answers again)\n"
    "\n"
    "Boards attached by USB (DEV: a serial number or a bus and port path such as 1-1;\n"
    "with one board attached it may be left out):\n"
    "  usb list                               list the boards\n"
    "  usb show [--device DEV]                one board: versions, interfaces, device information\n"
    "  usb set-static [--device DEV] INTERFACE ADDRESS/PREFIX [GATEWAY]\n"
    "  usb set-dhcp [--device DEV] INTERFACE\n"
    "  usb mode [--device DEV] recovery       boot the recovery image next\n"
    "  usb reboot [--device DEV] [--wait]     restart the board (and wait until it is back)\n"
    "\n"
    "Options:\n"
    "  -i, --interface NAME   ask on this interface only (default: every interface that is up\n"
    "                         and has IPv4)\n"
    "  -t, --timeout MS       how long to wait for answers (default 1000)\n"
    "  -r, --retries N        how often to ask again (default 1)\n"
    "      --json             discover, usb list, usb show: print JSON instead of text\n"
    "      --device DEV       usb: the board to use\n"
    "      --mac MAC          discover, watch: only this device\n"
    "      --product TEXT     discover, watch: only devices whose product name contains TEXT\n"
    "      --broadcast-reply  ask for answers by broadcast: they reach this host even from another\n"
    "                         subnet, but a device then reports no errors\n"
    "      --wait             reboot, usb reboot: wait until the device answers again (up to 5 minutes)\n"
    "      --version          print the version\n"
    "  -h, --help             print this help\n";

constexpr const char* kCommands[] = {"discover", "watch", "set-static", "set-dhcp", "mode", "reboot", "usb"};

std::atomic<bool> g_stop{false};
extern "C" void OnStop(int) { g_stop = true; }

struct Context {
    std::string interface; // empty: every usable interface
    Options options;
    Filter filter;
    bool json = false;
    bool wait = false;
    std::string device; // usb: the board
    std::vector<Channel> channels;
};

// The channels a command asks on; "" or why there are none.
std::string OpenChannels(Context& context)
{
    std::vector<std::string> names;
    if (!context.interface.empty())
        names.push_back(context.interface);
    else
        names = UsableInterfaces();
    if (names.empty())
        return "no interface is up with an IPv4 address; name one with -i";
    for (const std::string& name : names) {
        std::string error;
        auto channel = Channel::Open(name, error);
        if (!channel)
            return error;
        context.channels.push_back(std::move(*channel));
    }
    return {};
}

std::string Where(const Context& context)
{
    return context.interface.empty() ? "any interface" : context.interface;
}

int RunDiscover(Context& context)
{
    std::string error;
    auto devices = Discover(context.channels, context.options, error);
    if (!error.empty())
        return Fail(error);
    std::erase_if(devices, [&](const Device& device) { return !context.filter.Matches(device); });
    if (context.json) {
        std::fputs(FormatJson(devices).c_str(), stdout);
        return 0;
    }
    if (devices.empty())
        return Fail("no device answered on " + Where(context) + " within " +
                    std::to_string(context.options.timeout.count()) + " ms");
    std::fputs(FormatTable(devices).c_str(), stdout);
    return 0;
}

// Asks again and again; prints "+ ..." for each device that appears and
// "- MAC" for one that has not answered three times running.
int RunWatch(Context& context)
{
    struct sigaction stop {};
    stop.sa_handler = OnStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    std::map<Mac, int> missed; // devices present, and how often each did not answer
    while (!g_stop) {
        std::string error;
        auto devices = Discover(context.channels, context.options, error);
        if (!error.empty())
            return Fail(error);
        std::erase_if(devices, [&](const Device& device) { return !context.filter.Matches(device); });
        for (auto& [mac, count] : missed)
            ++count;
        for (const Device& device : devices) {
            if (!missed.count(device.mac))
                std::printf("+ %s\n", FormatLine(device).c_str());
            missed[device.mac] = 0;
        }
        for (auto it = missed.begin(); it != missed.end();) {
            if (it->second >= 3) {
                std::printf("- %s\n", FormatMac(it->first).c_str());
                it = missed.erase(it);
            } else {
                ++it;
            }
        }
        std::fflush(stdout);
    }
    return 0;
}

// Runs a command and turns the device's answer, or its silence, into words.
int Run(Context& context, uint8_t function, const Mac& mac, std::span<const uint8_t> payload,
        const std::string& done_message)
{
    Answer answer = Command(context.channels, context.options, function, mac, payload);
    std::string who = FormatMac(mac);
    if (!answer.send_error.empty())
        return Fail(answer.send_error);
    if (!answer.answered) {
        std::string message = "no answer from " + who + " on " + Where(context) + " within " +
                              std::to_string(context.options.timeout.count()) + " ms (" +
                              std::to_string(context.options.retries + 1) + " attempts)";
        if (answer.other_devices > 0)
            message += "; " + std::to_string(answer.other_devices) + " other device" +
                       (answer.other_devices == 1 ? "" : "s") + " answered: is the MAC address right?";
        else if (answer.broadcast)
            message += "; answers came by broadcast, and a device reports no errors that way";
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
    std::fflush(stdout);
    return 0;
}

// After a restart: until the device has been silent and answers again.
int WaitForReturn(Context& context, const Mac& mac)
{
    Options quick = context.options;
    quick.timeout = std::chrono::milliseconds(500);
    quick.retries = 0;
    auto answers = [&] {
        std::string error;
        auto devices = Discover(context.channels, quick, error);
        return std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.mac == mac; });
    };
    return zebclient::WaitForReturn(FormatMac(mac), answers, {Clock::now()});
}

int RunCommand(Context& context, const std::vector<std::string>& args)
{
    const std::string& command = args[0];
    if (args.size() < 2)
        return Usage(command + " needs the device's MAC address");
    auto mac = ParseMac(args[1]);
    if (!mac)
        return Usage("not a MAC address: " + args[1] + " (write it as 02:00:00:00:00:01)");

    if (command == "set-static") {
        if (args.size() < 3 || args.size() > 4)
            return Usage("set-static takes MAC ADDRESS/PREFIX [GATEWAY]");
        StaticSettings settings;
        if (int status = ReadStaticSettings(args[2], args.size() == 4 ? args[3] : "", settings))
            return status;
        auto payload = zeb::EncodeNetworkSettings({.dhcp = 0, .address = settings.address,
                                                   .netmask = settings.netmask, .gateway = settings.gateway});
        return Run(context, zeb::kNetworkSettings, *mac, payload, "static " + Describe(settings) + " applied");
    }
    if (command == "set-dhcp") {
        if (args.size() != 2)
            return Usage("set-dhcp takes MAC");
        auto payload = zeb::EncodeNetworkSettings({.dhcp = 1});
        return Run(context, zeb::kNetworkSettings, *mac, payload,
                   "DHCP selected; it applies when systemd-networkd next reads its configuration");
    }
    if (command == "mode") {
        if (args.size() != 3 || (args[2] != "normal" && args[2] != "recovery"))
            return Usage("mode takes MAC and normal or recovery");
        uint8_t payload[1] = {static_cast<uint8_t>(args[2] == "normal" ? 1 : 0)};
        return Run(context, zeb::kToggleMode, *mac, payload, "boots the " + args[2] + " image next");
    }
    // reboot
    if (args.size() != 2)
        return Usage("reboot takes MAC");
    int result = Run(context, zeb::kReboot, *mac, {}, "restarting");
    return result == 0 && context.wait ? WaitForReturn(context, *mac) : result;
}

enum OptionCode { kJson = 1000, kBroadcastReply, kMac, kProduct, kWait, kVersion, kDevice };

const option kOptions[] = {
    {"interface", required_argument, nullptr, 'i'}, {"timeout", required_argument, nullptr, 't'},
    {"retries", required_argument, nullptr, 'r'},   {"json", no_argument, nullptr, kJson},
    {"broadcast-reply", no_argument, nullptr, kBroadcastReply},
    {"mac", required_argument, nullptr, kMac},      {"product", required_argument, nullptr, kProduct},
    {"wait", no_argument, nullptr, kWait},          {"version", no_argument, nullptr, kVersion},
    {"device", required_argument, nullptr, kDevice},
    {"help", no_argument, nullptr, 'h'},            {nullptr, 0, nullptr, 0},
};

// Applies one option; an exit status when the program ends here.
std::optional<int> Apply(Context& context, int code, const char* value)
{
    long number = 0;
    switch (code) {
    case 'i':
        context.interface = value;
        break;
    case 't':
        if (!ParseNumber(value, 1, 600000, number))
            return Usage("--timeout takes milliseconds from 1 to 600000");
        context.options.timeout = std::chrono::milliseconds(number);
        break;
    case 'r':
        if (!ParseNumber(value, 0, 100, number))
            return Usage("--retries takes a number from 0 to 100");
        context.options.retries = static_cast<int>(number);
        break;
    case kJson:
        context.json = true;
        break;
    case kBroadcastReply:
        context.options.broadcast_reply = true;
        break;
    case kMac:
        context.filter.mac = ParseMac(value);
        if (!context.filter.mac)
            return Usage(std::string("not a MAC address: ") + value + " (write it as 02:00:00:00:00:01)");
        break;
    case kProduct:
        context.filter.product = value;
        break;
    case kWait:
        context.wait = true;
        break;
    case kDevice:
        context.device = value;
        break;
    case kVersion:
        std::printf("zeb-config %s\n", KEL_VERSION);
        return 0;
    case 'h':
        std::fputs(kUsage, stdout);
        return 0;
    }
    return std::nullopt;
}

// The option an argument names, by its long or short form; 0 for none.
const option* Find(const std::string& argument)
{
    for (const option* o = kOptions; o->name != nullptr; ++o)
        if (argument == std::string("--") + o->name || (o->val < 256 && argument == std::string("-") + char(o->val)))
            return o;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    Context context;
    std::vector<std::string> args;
    // Options may stand before and after the command. A word that begins
    // with '-' but names no option is an argument (a MAC address such as
    // -1:... is then refused as one, not taken for options).
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        bool has_value = false;
        if (argument.rfind("--", 0) == 0 && argument.find('=') != std::string::npos) {
            value = argument.substr(argument.find('=') + 1);
            argument = argument.substr(0, argument.find('='));
            has_value = true;
        }
        const option* named = argument.size() > 1 && argument[0] == '-' ? Find(argument) : nullptr;
        if (named == nullptr) {
            if (argument.rfind("--", 0) == 0 && argument.size() > 2)
                return Usage("unknown option " + argument);
            args.push_back(argv[i]);
            continue;
        }
        if (named->has_arg == required_argument && !has_value) {
            if (i + 1 >= argc)
                return Usage("option " + argument + " needs a value");
            value = argv[++i];
        }
        if (auto status = Apply(context, named->val, value.c_str()))
            return *status;
    }
    if (args.empty())
        return Usage("name a command");
    const std::string& command = args[0];
    if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands))
        return Usage((command[0] == '-' ? "unknown option " : "unknown command: ") + command);
    if ((command == "discover" || command == "watch") && args.size() != 1)
        return Usage(command + " takes no arguments");
    if (command == "usb")
        return RunUsb({context.device, context.json, context.wait, context.options.timeout}, args);

    if (std::string error = OpenChannels(context); !error.empty())
        return Fail(error);
    if (command == "discover")
        return RunDiscover(context);
    if (command == "watch")
        return RunWatch(context);
    return RunCommand(context, args);
}

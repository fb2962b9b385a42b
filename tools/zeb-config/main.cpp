// zeb-config: finds devices on the network and configures them over ZEB.
#include "cli.h"
#include "device_watch.h"
#include "network_commands.h"
#include "usb_commands.h"
#include "zeb_client.h"
#if KEL_UI
#include "finder/server.h"
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <getopt.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zebclient;

// Printed by -h or --help. The ranges it names are the ones Apply checks: 1 to 600000 ms for the
// timeout, 0 to 100 retries, and ports 1 to 65535.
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
    "  ui [--port N]                          the finder page: the devices in a browser, on 127.0.0.1\n"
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
    "      --port N           ui: the port on 127.0.0.1 (default: a free one)\n"
    "      --version          print the version\n"
    "  -h, --help             print this help\n";

// Only these words are accepted as the first argument. main refuses anything else before any
// socket is opened.
constexpr const char* kCommands[] = {"discover", "watch", "set-static", "set-dhcp", "mode", "reboot", "usb", "ui"};

// Set only by OnStop, which RunWatch installs. It is atomic so the watch loop sees the change; the
// loop reads it once per round, so Ctrl-C ends watch after the current Discover returns.
std::atomic<bool> g_stop{false};
extern "C" void OnStop(int) { g_stop = true; }

// Filled by Apply from the options before the command runs. Options may come before or after the
// command word, and the last one given of each kind wins.
struct Context {
    std::string interface; // empty: every usable interface
    Asking asking;
    Filter filter;
    bool json = false;
    bool wait = false;
    std::string device; // usb: the board
    uint16_t port = 0;  // ui: 0 for a free one
};

// The filter is applied here, after discovery, so devices outside it are still asked and then
// dropped.
int RunDiscover(Context& context)
{
    std::string error;
    auto devices = Discover(context.asking.channels, context.asking.options, error);
    if (!error.empty())
        return Fail(error);
    std::erase_if(devices, [&](const Device& device) { return !context.filter.Matches(device); });
    // With --json, no matching device is not an error: an empty list is printed and the exit
    // status is 0. Text mode fails instead.
    if (context.json) {
        std::fputs(FormatJson(devices).c_str(), stdout);
        return 0;
    }
    if (devices.empty())
        return Fail("no device answered on " + context.asking.where + " within " +
                    std::to_string(context.asking.options.timeout.count()) + " ms");
    std::fputs(FormatTable(devices).c_str(), stdout);
    return 0;
}

// Asks again and again; prints "+ ..." for each device that appears and
// "- MAC" for one that has gone.
int RunWatch(Context& context)
{
    // The handler only sets g_stop, so a signal ends the loop between rounds instead of killing
    // the process in the middle of printing a line.
    struct sigaction stop {};
    stop.sa_handler = OnStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    DeviceWatch watch;
    while (!g_stop) {
        std::string error;
        auto devices = Discover(context.asking.channels, context.asking.options, error);
        // Any send error ends watch with a failure status, even after earlier rounds succeeded.
        if (!error.empty())
            return Fail(error);
        std::erase_if(devices, [&](const Device& device) { return !context.filter.Matches(device); });
        // Only the filtered devices go to the watch, so a device that stops matching the filter is
        // reported as gone.
        auto changes = watch.Update(devices);
        for (const Device& device : changes.appeared)
            std::printf("+ %s\n", FormatLine(device).c_str());
        for (const Mac& mac : changes.vanished)
            std::printf("- %s\n", FormatMac(mac).c_str());
        // Flushed every round so that a reader on a pipe sees each change at once rather than when
        // the buffer fills.
        std::fflush(stdout);
    }
    return 0;
}

// main calls this before OpenChannels, so no channels are opened here. The page is given only the
// interface name and the asking options.
int RunPage(const Context& context)
{
#if KEL_UI
    return finder::ServePage({context.port, context.interface, context.asking.options});
#else
    (void)context;
    return Fail("this zeb-config was built without the finder page (KEL_UI=OFF)");
#endif
}

// main sends only set-static, set-dhcp, mode and reboot here, so args[0] is one of those four. The
// MAC is checked before each command checks its own number of arguments.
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
        // A missing gateway is passed as "". A nonzero status in the refusal ends the command
        // before anything is sent.
        if (auto refused = ReadStaticSettings(args[2], args.size() == 4 ? args[3] : "", settings); refused.status)
            return Report(refused);
        return Report(SetStatic(context.asking, *mac, settings));
    }
    if (command == "set-dhcp") {
        if (args.size() != 2)
            return Usage("set-dhcp takes MAC");
        return Report(SetDhcp(context.asking, *mac));
    }
    if (command == "mode") {
        // "normal" selects the normal image and "recovery" the recovery one; any other word is
        // refused before sending.
        if (args.size() != 3 || (args[2] != "normal" && args[2] != "recovery"))
            return Usage("mode takes MAC and normal or recovery");
        return Report(SelectImage(context.asking, *mac, args[2] == "normal"));
    }
    // reboot
    if (args.size() != 2)
        return Usage("reboot takes MAC");
    // Waiting happens only when --wait was given and the reboot itself reported 0. A failed or
    // unanswered reboot returns its own status without waiting.
    int result = Report(Reboot(context.asking, *mac));
    return result == 0 && context.wait ? Report(WaitForReturn(context.asking, *mac)) : result;
}

// These start at 1000 so they never equal a short option's character. Find relies on val < 256 to
// tell which options also have a one-letter form.
enum OptionCode { kJson = 1000, kBroadcastReply, kMac, kProduct, kWait, kVersion, kDevice, kPort };

// Uses getopt's option struct, but main parses the arguments itself. The null entry at the end is
// what ends Find's loop.
const option kOptions[] = {
    {"interface", required_argument, nullptr, 'i'}, {"timeout", required_argument, nullptr, 't'},
    {"retries", required_argument, nullptr, 'r'},   {"json", no_argument, nullptr, kJson},
    {"broadcast-reply", no_argument, nullptr, kBroadcastReply},
    {"mac", required_argument, nullptr, kMac},      {"product", required_argument, nullptr, kProduct},
    {"wait", no_argument, nullptr, kWait},          {"version", no_argument, nullptr, kVersion},
    {"device", required_argument, nullptr, kDevice}, {"port", required_argument, nullptr, kPort},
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
        // ParseNumber bounds are inclusive, so --timeout 600000 is accepted and 600001 is refused.
        if (!ParseNumber(value, 1, 600000, number))
            return Usage("--timeout takes milliseconds from 1 to 600000");
        context.asking.options.timeout = std::chrono::milliseconds(number);
        break;
    case 'r':
        if (!ParseNumber(value, 0, 100, number))
            return Usage("--retries takes a number from 0 to 100");
        context.asking.options.retries = static_cast<int>(number);
        break;
    case kJson:
        context.json = true;
        break;
    case kBroadcastReply:
        context.asking.options.broadcast_reply = true;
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
    case kPort:
        if (!ParseNumber(value, 1, 65535, number))
            return Usage("--port takes a number from 1 to 65535");
        context.port = static_cast<uint16_t>(number);
        break;
    // --version and --help end the program at once with status 0. Any command and any later
    // options are then neither checked nor run.
    case kVersion:
        std::printf("zeb-config %s\n", KEL_VERSION);
        return 0;
    case 'h':
        std::fputs(kUsage, stdout);
        return 0;
    }
    // nullopt means parsing goes on with the next argument.
    return std::nullopt;
}

// The option an argument names, by its long or short form; 0 for none.
const option* Find(const std::string& argument)
{
    // Only the exact forms "--name" and "-c" match. Joined short flags such as "-ij" find nothing,
    // so main treats them as an argument.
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
        // Only long options take "=". For example, "--timeout=500" splits into "--timeout" and
        // "500", while "-t=500" is not split and finds no option.
        if (argument.rfind("--", 0) == 0 && argument.find('=') != std::string::npos) {
            value = argument.substr(argument.find('=') + 1);
            argument = argument.substr(0, argument.find('='));
            has_value = true;
        }
        // A lone "-" is shorter than two characters, so it is kept as an argument.
        const option* named = argument.size() > 1 && argument[0] == '-' ? Find(argument) : nullptr;
        if (named == nullptr) {
            // An unknown "--word" is refused at once. An unknown "-x" falls through as an argument
            // and is refused later only if it stands where the command goes. A bare "--" also
            // counts as an argument.
            if (argument.rfind("--", 0) == 0 && argument.size() > 2)
                return Usage("unknown option " + argument);
            args.push_back(argv[i]);
            continue;
        }
        // The next word is taken as the value even if it starts with '-', so "--product -x"
        // filters on "-x". An option that takes no value ignores a value given with "=".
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
    if ((command == "discover" || command == "watch" || command == "ui") && args.size() != 1)
        return Usage(command + " takes no arguments");
    if (command == "ui")
        return RunPage(context);
    // usb builds its own settings from the context and opens no network channel. Only the timeout
    // is passed on from the asking options.
    if (command == "usb")
        return RunUsb({context.device, context.json, context.wait, context.asking.options.timeout}, args);

    // Opened only for the commands that talk on the network. A single interface that cannot be
    // opened ends the program.
    if (std::string error = OpenChannels(context.interface, context.asking); !error.empty())
        return Fail(error);
    if (command == "discover")
        return RunDiscover(context);
    if (command == "watch")
        return RunWatch(context);
    // Only set-static, set-dhcp, mode and reboot are left at this point.
    return RunCommand(context, args);
}

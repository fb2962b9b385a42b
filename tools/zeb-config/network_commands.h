// The commands for one device on the network, as the command line and the
// finder page both give them: each ends in an Outcome, so both say the same.
#pragma once

#include "cli.h"
#include "zeb_client.h"

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace zebclient {

// Where and how a command asks.
struct Asking {
    std::vector<Channel> channels{};
    Options options;
    std::string where{}; // "any interface" or the one named, for messages
};

// Channels on `interface`, or on every usable interface when it is "":
// "" and `asking` ready, or why there are none.
std::string OpenChannels(const std::string& interface, Asking& asking);

Outcome SetStatic(Asking& asking, const Mac& mac, const StaticSettings& settings);
Outcome SetDhcp(Asking& asking, const Mac& mac);
Outcome SelectImage(Asking& asking, const Mac& mac, bool normal);
// Asks for the restart; WaitForReturn then sees it through.
Outcome Reboot(Asking& asking, const Mac& mac);
// Until the device has been silent and answers again, or `stop` is asked
// for; `look` hears the result of every look (true: it answered).
Outcome WaitForReturn(Asking& asking, const Mac& mac, std::stop_token stop = {},
                      const std::function<void(bool)>& look = {});

} // namespace zebclient

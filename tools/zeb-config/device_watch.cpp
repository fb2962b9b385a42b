/*
 * Update ages every remembered device by one round, resets the ones that answered, and drops those
 * that reach kMissedRounds. It reports what appeared, changed and vanished in that round. For
 * example, a device heard in round 1 and then silent is reported vanished in round 4.
 */
#include "device_watch.h"

namespace zebclient {

DeviceWatch::Changes DeviceWatch::Update(const std::vector<Device>& answered)
{
    Changes changes;
    for (auto& [mac, seen] : seen_)
        ++seen.missed;
    for (const Device& device : answered) {
        auto [it, added] = seen_.try_emplace(device.mac, Seen{device, 0});
        if (added) {
            changes.appeared.push_back(device);
            continue;
        }
        // A MAC listed twice in one round compares its second entry with the first, so it can show
        // up as changed.
        if (!(it->second.device == device))
            changes.changed.push_back(device);
        it->second = {device, 0};
    }
    for (auto it = seen_.begin(); it != seen_.end();) {
        if (it->second.missed >= kMissedRounds) {
            changes.vanished.push_back(it->first);
            it = seen_.erase(it);
        } else {
            ++it;
        }
    }
    return changes;
}

std::vector<Device> DeviceWatch::Present() const
{
    std::vector<Device> devices;
    for (const auto& [mac, seen] : seen_)
        devices.push_back(seen.device);
    return devices;
}

} // namespace zebclient

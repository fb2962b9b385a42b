// The watch's memory: which devices are present, and which have gone quiet
// for long enough to count as gone. The command line's watch and the
// finder page follow the same rule.
#pragma once

#include "zeb_client.h"

#include <map>
#include <vector>

namespace zebclient {

class DeviceWatch {
public:
    // A device that missed this many rounds running has gone: one lost
    // answer must not make it blink.
    static constexpr int kMissedRounds = 3;

    struct Changes {
        std::vector<Device> appeared;
        std::vector<Device> changed; // present before, now described otherwise
        std::vector<Mac> vanished;
    };

    // One round's answers (already filtered).
    Changes Update(const std::vector<Device>& answered);
    // The devices present, in MAC order, as they last answered.
    std::vector<Device> Present() const;

private:
    struct Seen {
        Device device;
        int missed = 0;
    };
    std::map<Mac, Seen> seen_;
};

} // namespace zebclient

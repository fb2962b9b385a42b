// Many devices on one segment: discover lists every one that answers.
#include "fleet.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace std::chrono_literals;

// A few hundred devices here; scripts/fleet runs a thousand.
constexpr int kDevices = 200;

std::set<std::string> ListedMacs(const std::string& json)
{
    std::set<std::string> macs;
    for (size_t at = json.find("\"mac\": \""); at != std::string::npos; at = json.find("\"mac\": \"", at + 1))
        macs.insert(json.substr(at + 8, 17));
    return macs;
}

TEST(ZebConfigFleet, DiscoverListsEveryDeviceOnTheSegment)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || KEL_CROSSCOMPILING
    GTEST_SKIP() << "hundreds of daemons: the native build runs this one";
#endif
    sandbox::Expect([] {
        sandbox::PeerHost tool;
        testing_support::Fleet fleet(tool, kDevices, ZEB_RESPONDER_COMMAND);
        auto discover = [&] {
            return ListedMacs(tool.Output(std::string(ZEB_CONFIG_COMMAND) + " -i br0 -t 2000 discover --json").second);
        };
        // Every daemon serves its link within one scan.
        ASSERT_TRUE(sandbox::WaitFor([&] { return discover().size() == kDevices; }, 60s))
            << discover().size() << " of " << kDevices << " answered";
        for (int run = 0; run < 3; ++run) {
            auto macs = discover();
            EXPECT_EQ(macs.size(), size_t{kDevices}) << "run " << run;
            EXPECT_TRUE(macs.count(testing_support::Fleet::MacOf(0)) && macs.count(testing_support::Fleet::MacOf(kDevices - 1)));
        }
    });
}

} // namespace

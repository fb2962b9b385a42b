// The example program of README.md, run as a user tries it: it prints the
// edges the test drives on a pin.
#include "gpio_test_support.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace gpio_test;
using sandbox::GpioSysfs;

std::string Watch(const std::string& arguments)
{
    // Both standard output and standard error go to /tmp/watch.out, which the checks read back.
    return std::string(GPIO_WATCH_COMMAND) + " " + arguments + " >/tmp/watch.out 2>&1";
}

TEST(GpioWatch, PrintsEachEdgeWithTheValueAfterIt)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.direction = "out", .edge = "none", .level = 0});
        // Runs on its own thread because the command blocks until it has printed two edges (the
        // trailing 2), while this thread drives them.
        std::future<int> watch = std::async(std::launch::async, [] { return sandbox::Shell(Watch("17 both 2")); });
        for (int level : {1, 0}) {
            // Before each level change, waits until the command is blocked on the pin, so no edge
            // comes before its wait. On failure, the output so far is shown.
            ASSERT_TRUE(gpio.WaitForEdgeWaiter(17, kPatience)) << sandbox::ReadFile("/tmp/watch.out").value_or("");
            gpio.Drive(17, level);
        }
        ASSERT_EQ(watch.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(watch.get(), 0);
        EXPECT_EQ(sandbox::ReadFile("/tmp/watch.out"), "gpio17: 0, waiting for both edges\ngpio17: 1\ngpio17: 0\n");
        // The pin starts as an output with no edge; after the run it is an input selecting both
        // edges.
        EXPECT_EQ(gpio.State(17).direction, "in");
        EXPECT_EQ(gpio.State(17).edge, "both");
    });
}

TEST(GpioWatch, SaysWhatFailedAndHowToCallIt)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        // With no pin exported, the direction file cannot be opened, and the command exits with 1.
        EXPECT_EQ(sandbox::Shell(Watch("17")), 1);
        EXPECT_EQ(sandbox::ReadFile("/tmp/watch.out"), "Failed to open GPIO direction file for pin 17 for writing.\n");
        // Each malformed argument list, including an empty one and a count of 0, gives exit code 2
        // and the usage line.
        for (const char* arguments : {"", "x", "17 up", "17 both 0", "-1"}) {
            EXPECT_EQ(sandbox::Shell(Watch(arguments)), 2) << arguments;
            EXPECT_EQ(sandbox::ReadFile("/tmp/watch.out"), "usage: gpio-watch PIN [rising|falling|both] [COUNT]\n");
        }
    });
}

} // namespace

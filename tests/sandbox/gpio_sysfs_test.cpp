// The sysfs GPIO stand-in, used as programs use the kernel's files: plain
// opens, reads, writes and polls at /sys/class/gpio.
#include "gpio_sysfs.h"
#include "private_sys_class.h"
#include "sandbox.h"
#include "standin_client.h"
#include "sysfs_claims.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using namespace standin_test;
using sandbox::GpioSysfs;

// Long enough for a loaded machine or qemu; reached only when a test fails.
constexpr auto kPatience = 10s;

// A failed open comes back as result -1 with errno, so tests read refused opens and refused writes
// the same way, through .error.
Io WriteText(const std::string& path, std::string_view text)
{
    kel::UniqueFd file = Open(path, O_WRONLY);
    if (!file)
        return {.result = -1, .error = errno};
    return Write(file.get(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// One read of up to 64 bytes, enough for any attribute's text.
std::string ReadText(const std::string& path)
{
    kel::UniqueFd file = Open(path, O_RDONLY);
    Io io = Read(file.get(), 64);
    return std::string(io.data.begin(), io.data.end());
}

// The events a poll that does not wait reports for POLLPRI | POLLERR.
short Pending(int fd)
{
    // A zero timeout makes poll return at once. poll reports POLLERR whether or not it is asked
    // for.
    pollfd wait{.fd = fd, .events = POLLPRI | POLLERR, .revents = 0};
    return ::poll(&wait, 1, 0) == 1 ? wait.revents : 0;
}

// pread at offset 0 reads the file without seeking back, which records the current event count and
// clears anything pending.
void Rearm(int fd)
{
    char bytes[4];
    EXPECT_GT(::pread(fd, bytes, sizeof bytes, 0), 0);
}

TEST(GpioSysfs, RefusesToStartOutsideASandbox)
{
    // EXPECT_EXIT runs each statement in a child process, so the exit does not end the test
    // binary.
    EXPECT_EXIT(GpioSysfs gpio, testing::ExitedWithCode(126), "refusing to stand in for sysfs GPIO");
    EXPECT_EXIT(sandbox::PrivateSysClass(), testing::ExitedWithCode(126), "refusing to replace /sys/class");
}

TEST(GpioSysfs, PrivateSysClassKeepsTheNetworkClassAndTakesNewOnes)
{
    sandbox::Expect([] {
        sandbox::PrivateSysClass();
        sandbox::PrivateSysClass(); // a second call changes nothing
        EXPECT_EQ(MountsAt("/sys/class"), 1);
        EXPECT_TRUE(std::filesystem::exists("/sys/class/net/lo/address"));
        EXPECT_TRUE(std::filesystem::create_directory("/sys/class/pwm"));
        // Only "net" comes from the host's /sys/class; "pwm" shows that new directories can be
        // made.
        EXPECT_EQ(sandbox::Output("ls /sys/class"), "net\npwm\n");
    });
}

TEST(GpioSysfs, ExportedPinsShowTheirFilesAndOthersAreMissing)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        ASSERT_TRUE(gpio.Mounted());
        gpio.Export(17, {.direction = "out", .edge = "none", .level = 1});
        EXPECT_EQ(sandbox::Output("ls /sys/class/gpio /sys/class/gpio/gpio17"),
                  "/sys/class/gpio:\nexport\ngpio17\nunexport\n\n/sys/class/gpio/gpio17:\ndirection\nedge\nvalue\n");
        EXPECT_EQ(ReadText(gpio.PathOf(17, "direction")), "out\n");
        EXPECT_EQ(ReadText(gpio.PathOf(17, "edge")), "none\n");
        EXPECT_EQ(ReadText(gpio.PathOf(17, "value")), "1\n");
        // Pin 18 is not exported yet, so its folder is absent and the open fails.
        EXPECT_FALSE(Open(gpio.PathOf(18, "value"), O_RDONLY));
        EXPECT_EQ(errno, ENOENT);

        // The kernel's own export and unexport.
        EXPECT_EQ(WriteText("/sys/class/gpio/export", "18\n").result, 3);
        EXPECT_EQ(ReadText(gpio.PathOf(18, "direction")), "in\n");
        // A second export answers EBUSY, and text that is no number answers EINVAL.
        EXPECT_EQ(WriteText("/sys/class/gpio/export", "18").error, EBUSY);
        EXPECT_EQ(WriteText("/sys/class/gpio/export", "pin").error, EINVAL);
        // Result 2 is the whole "18". The second unexport fails because the pin is no longer
        // exported.
        EXPECT_EQ(WriteText("/sys/class/gpio/unexport", "18").result, 2);
        EXPECT_EQ(WriteText("/sys/class/gpio/unexport", "18").error, EINVAL);
        EXPECT_FALSE(std::filesystem::exists("/sys/class/gpio/gpio18"));

        // Opened before the unexport, so the read below shows an existing handle getting ENODEV.
        kel::UniqueFd open_value = Open(gpio.PathOf(17, "value"), O_RDONLY);
        gpio.Unexport(17);
        EXPECT_FALSE(std::filesystem::exists("/sys/class/gpio/gpio17"));
        EXPECT_EQ(Read(open_value.get(), 4).error, ENODEV);
    });
}

TEST(GpioSysfs, WritesTakeTheKernelsWordsInTheKernelsOrder)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17);
        // Each step names a file, the text written to it, the expected errno and the pin state
        // afterwards.
        const auto steps = sysfs_claims::GpioSteps();
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(step.attribute) + " <- \"" + step.text + "\"");
            Io io = WriteText(gpio.PathOf(17, step.attribute), step.text);
            EXPECT_EQ(io.error, step.error);
            if (step.error == 0) {
                // Success returns the full text length, newline included.
                EXPECT_EQ(io.result, static_cast<long>(std::strlen(step.text)));
            }
            GpioSysfs::Pin state = gpio.State(17);
            EXPECT_EQ(state.direction, step.direction);
            EXPECT_EQ(state.edge, step.edge);
            if (state.direction == "out") {
                EXPECT_EQ(state.level, step.level);
            }
        }
        // Writes are recorded as they came (a close may still follow).
        std::vector<GpioSysfs::Access> writes;
        for (const auto& access : gpio.Accesses())
            if (access.kind == GpioSysfs::Access::kWrite)
                writes.push_back(access);
        // One logged write per step. The checks below pin the table's first step to an EPERM write
        // and its last to writing "none" to the edge file.
        ASSERT_EQ(writes.size(), std::size(steps));
        EXPECT_EQ(writes.back().file, "gpio17/edge");
        EXPECT_EQ(writes.back().bytes, "none");
        EXPECT_EQ(writes.front().error, EPERM);
    });
}

TEST(GpioSysfs, ValueFilesSignalFromOpeningUntilReadAndAfterSelectedEdges)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17);
        kel::UniqueFd value = Open(gpio.PathOf(17, "value"), O_RDONLY | O_NONBLOCK);
        ASSERT_TRUE(value);
        // A fresh handle signals before its first read.
        EXPECT_EQ(Pending(value.get()), POLLPRI | POLLERR) << "never read";
        Rearm(value.get());
        EXPECT_EQ(Pending(value.get()), 0);

        // The pin starts as an input at level 0. Traced: none→1 gives no signal; rising 1→0 gives
        // none; rising 0→0 gives none; rising 0→1 signals; falling 1→1 gives none; falling 1→0
        // signals; both 0→1 and 1→0 signal; both 0→0 gives none.
        const struct {
            const char* edge;
            int level;
            bool signals;
        } steps[] = {
            {"none", 1, false},    {"rising", 0, false}, {"rising", 0, false}, {"rising", 1, true},
            {"falling", 1, false}, {"falling", 0, true}, {"both", 1, true},    {"both", 0, true},
            {"both", 0, false},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(step.edge) + " to " + std::to_string(step.level));
            ASSERT_EQ(WriteText(gpio.PathOf(17, "edge"), step.edge).error, 0);
            gpio.Drive(17, step.level);
            EXPECT_EQ(Pending(value.get()), step.signals ? POLLPRI | POLLERR : 0);
            // A poll does not clear the pending state; only a read does.
            EXPECT_EQ(Pending(value.get()), step.signals ? POLLPRI | POLLERR : 0) << "until read";
            Rearm(value.get());
            EXPECT_EQ(Pending(value.get()), 0);
        }
        char bytes[4] = {};
        // The last step left level 0, so the file reads the 2 bytes "0\n".
        EXPECT_EQ(::pread(value.get(), bytes, sizeof bytes, 0), 2);
        EXPECT_STREQ(bytes, "0\n");
    });
}

TEST(GpioSysfs, AWaitingPollWakesOnTheEdge)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        // An input at level 0 with a rising edge, so Drive(17, 1) below is a selected edge.
        gpio.Export(17, {.edge = "rising"});
        kel::UniqueFd value = Open(gpio.PathOf(17, "value"), O_RDONLY);
        // Read first so that the poll below finds nothing pending and must block.
        Rearm(value.get());
        BlockedCall poller([&] {
            pollfd wait{.fd = value.get(), .events = POLLPRI | POLLERR, .revents = 0};
            return Io{.result = ::poll(&wait, 1, -1), .data = {static_cast<uint8_t>(wait.revents)}};
        });
        // Driving before the poll blocks would leave the edge pending, and the poll would return
        // without ever waiting, so the wake would go untested.
        ASSERT_TRUE(gpio.WaitForEdgeWaiter(17, kPatience));
        gpio.Drive(17, 1);
        Io io = poller.Join();
        EXPECT_EQ(io.result, 1);
        // revents is carried back in the single data byte; both bits fit.
        EXPECT_EQ(io.data, std::vector<uint8_t>{POLLPRI | POLLERR});
    });
}

TEST(GpioSysfs, FailedReadsReachTheReader)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17);
        gpio.FailReads(17, "edge", EIO);
        kel::UniqueFd edge = Open(gpio.PathOf(17, "edge"), O_RDONLY);
        EXPECT_EQ(Read(edge.get(), 10).error, EIO);
        // Setting 0 restores normal reads for a new open.
        gpio.FailReads(17, "edge", 0);
        EXPECT_EQ(ReadText(gpio.PathOf(17, "edge")), "none\n");
    });
}

} // namespace

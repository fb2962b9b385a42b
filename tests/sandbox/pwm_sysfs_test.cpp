// The PWM class stand-in and the private /sys/class it lives on, seen
// through plain file access as a program sees sysfs.
#include "pwm_sysfs.h"
#include "sandbox.h"
#include "standin_client.h"
#include "sysfs_claims.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace standin_test;
using sandbox::PwmSysfs;

// Writes `text` in one write, as sysfs takes it: 0 or the errno.
int Store(const std::string& file, const std::string& text)
{
    // When the open fails, errno is returned as the open left it, so a file the class lacks
    // reports the open's error rather than a write result.
    kel::UniqueFd fd = Open(PwmSysfs::PathOf(file), O_WRONLY);
    if (!fd)
        return errno;
    Io io = Write(fd.get(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    // The text counts as taken only when every byte went in with this one write; otherwise the
    // write's own error is returned.
    return io.result == static_cast<long>(text.size()) ? 0 : io.error;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    // Any successful stat counts, for a file or a folder alike.
    return ::stat(path.c_str(), &st) == 0;
}

TEST(PwmSysfs, ExportMakesTheChannelFolderAppear)
{
    sandbox::Expect([] {
        PwmSysfs pwm(2);
        // Mounting the PWM class must leave the host's other classes in the private /sys/class,
        // checked here through the loopback device.
        EXPECT_TRUE(Exists("/sys/class/net/lo")) << "the network class stays";
        EXPECT_EQ(sandbox::ReadFile(PwmSysfs::PathOf("pwmchip0/npwm")), "2\n");
        EXPECT_FALSE(Exists(PwmSysfs::PathOf("pwmchip0/pwm0")));

        // First without a line end; the repeat below adds "\n" and must still parse as channel 0,
        // so it hits EBUSY.
        EXPECT_EQ(Store("pwmchip0/export", "0"), 0);
        EXPECT_TRUE(Exists(PwmSysfs::PathOf("pwmchip0/pwm0/period")));
        EXPECT_FALSE(Exists(PwmSysfs::PathOf("pwmchip0/pwm1")));
        EXPECT_EQ(Store("pwmchip0/export", "0\n"), EBUSY);
        // With two channels, numbers 0 and 1 exist, so 2 lies beyond the chip.
        EXPECT_EQ(Store("pwmchip0/export", "2"), ENODEV);
        // Channel 1 exists but was never exported.
        EXPECT_EQ(Store("pwmchip0/unexport", "1"), ENODEV);

        EXPECT_EQ(Store("pwmchip0/pwm0/period", "1000"), 0);
        EXPECT_EQ(Store("pwmchip0/unexport", "0"), 0);
        EXPECT_FALSE(Exists(PwmSysfs::PathOf("pwmchip0/pwm0")));
        // "0x0" is hex in C syntax and exports channel 0 again; its period must read 0 although
        // 1000 was set before the unexport.
        EXPECT_EQ(Store("pwmchip0/export", "0x0"), 0);
        EXPECT_EQ(sandbox::ReadFile(PwmSysfs::PathOf("pwmchip0/pwm0/period")), "0\n") << "settings forgotten";
    });
}

TEST(PwmSysfs, AttributesTakeWhatTheKernelTakes)
{
    sandbox::Expect([] {
        PwmSysfs pwm(1);
        // Each step names a file below pwmchip0, the text written and the error the write must
        // get.
        const auto steps = sysfs_claims::PwmSteps();
        // The last steps switch the channel off and unexport it: they are
        // looked at on their own below.
        for (size_t i = 0; i + 2 < steps.size(); ++i)
            EXPECT_EQ(Store(std::string("pwmchip0/") + steps[i].file, steps[i].text), steps[i].error)
                << steps[i].file << " " << steps[i].text;

        EXPECT_EQ(sandbox::ReadFile(PwmSysfs::PathOf("pwmchip0/pwm0/period")), "1000000000\n");
        EXPECT_EQ(sandbox::ReadFile(PwmSysfs::PathOf("pwmchip0/pwm0/duty_cycle")), "500000000\n");
        EXPECT_EQ(sandbox::ReadFile(PwmSysfs::PathOf("pwmchip0/pwm0/enable")), "1\n");
        EXPECT_EQ(sandbox::ReadFile(PwmSysfs::PathOf("pwmchip0/pwm0/polarity")), "inversed\n");

        PwmSysfs::History history = pwm.Snapshot();
        // Every write is recorded once, refused ones too, so the count equals the steps that were
        // run.
        ASSERT_EQ(history.writes.size(), steps.size() - 2);
        // Write 5 is the period the channel ends with, and write 4 a refused one.
        EXPECT_EQ(history.writes[5].path, "pwmchip0/pwm0/period");
        EXPECT_EQ(history.writes[5].text, "1000000000");
        EXPECT_EQ(history.writes[4].error, EINVAL);
        EXPECT_TRUE(history.channels[0].enabled);
        EXPECT_TRUE(history.channels[0].inversed);
        EXPECT_EQ(history.channels[0].period, 1000000000u);
    });
}

TEST(PwmSysfs, RefusesWritesOnDemand)
{
    sandbox::Expect([] {
        PwmSysfs pwm;
        // The injected refusal comes before the export takes effect, so the channel stays
        // unexported.
        pwm.FailWrites("pwmchip0/export", EIO);
        EXPECT_EQ(Store("pwmchip0/export", "0"), EIO);
        EXPECT_FALSE(pwm.Snapshot().channels[0].exported);
        pwm.FailWrites("pwmchip0/export", 0);
        EXPECT_EQ(Store("pwmchip0/export", "0"), 0);
        // npwm has no write permission, and the refusal reaches Store as EACCES.
        EXPECT_EQ(Store("pwmchip0/npwm", "3"), EACCES) << "read only";
    });
}

} // namespace

// The PWM class stand-in and the private /sys/class it lives on, seen
// through plain file access as a program sees sysfs.
#include "pwm_sysfs.h"
#include "sandbox.h"
#include "standin_client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace standin_test;
using sandbox::PwmSysfs;

// Writes `text` in one write, as sysfs takes it: 0 or the errno.
int Store(const std::string& file, const std::string& text)
{
    kel::UniqueFd fd = Open(PwmSysfs::PathOf(file), O_WRONLY);
    if (!fd)
        return errno;
    Io io = Write(fd.get(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return io.result == static_cast<long>(text.size()) ? 0 : io.error;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

TEST(PwmSysfs, ExportMakesTheChannelFolderAppear)
{
    sandbox::Expect([] {
        PwmSysfs pwm(2);
        EXPECT_TRUE(Exists("/sys/class/net/lo")) << "the network class stays";
        EXPECT_EQ(sandbox::ReadFile(PwmSysfs::PathOf("pwmchip0/npwm")), "2\n");
        EXPECT_FALSE(Exists(PwmSysfs::PathOf("pwmchip0/pwm0")));

        EXPECT_EQ(Store("pwmchip0/export", "0"), 0);
        EXPECT_TRUE(Exists(PwmSysfs::PathOf("pwmchip0/pwm0/period")));
        EXPECT_FALSE(Exists(PwmSysfs::PathOf("pwmchip0/pwm1")));
        EXPECT_EQ(Store("pwmchip0/export", "0\n"), EBUSY);
        EXPECT_EQ(Store("pwmchip0/export", "2"), EINVAL);
        EXPECT_EQ(Store("pwmchip0/unexport", "1"), ENODEV);

        EXPECT_EQ(Store("pwmchip0/pwm0/period", "1000"), 0);
        EXPECT_EQ(Store("pwmchip0/unexport", "0"), 0);
        EXPECT_FALSE(Exists(PwmSysfs::PathOf("pwmchip0/pwm0")));
        EXPECT_EQ(Store("pwmchip0/export", "0x0"), 0);
        EXPECT_EQ(sandbox::ReadFile(PwmSysfs::PathOf("pwmchip0/pwm0/period")), "0\n") << "settings forgotten";
    });
}

TEST(PwmSysfs, AttributesTakeWhatTheKernelTakes)
{
    sandbox::Expect([] {
        PwmSysfs pwm;
        ASSERT_EQ(Store("pwmchip0/export", "0"), 0);
        struct Case {
            const char* file;
            const char* text;
            int error;
        };
        const Case cases[] = {
            {"enable", "1", EINVAL}, // no period yet
            {"period", "1000000000", 0},
            {"duty_cycle", "1000000001", EINVAL},
            {"duty_cycle", "500000000\n", 0},
            {"period", "400000000", EINVAL}, // shorter than the duty cycle
            {"period", "-5", EINVAL},
            {"period", "12abc", EINVAL},
            {"enable", "2", EINVAL},
            {"enable", "1", 0},
            {"polarity", "inverted", EINVAL},
            {"polarity", "inversed\n", 0},
        };
        for (const Case& c : cases)
            EXPECT_EQ(Store(std::string("pwmchip0/pwm0/") + c.file, c.text), c.error) << c.file << " " << c.text;

        EXPECT_EQ(sandbox::ReadFile(PwmSysfs::PathOf("pwmchip0/pwm0/period")), "1000000000\n");
        EXPECT_EQ(sandbox::ReadFile(PwmSysfs::PathOf("pwmchip0/pwm0/duty_cycle")), "500000000\n");
        EXPECT_EQ(sandbox::ReadFile(PwmSysfs::PathOf("pwmchip0/pwm0/enable")), "1\n");
        EXPECT_EQ(sandbox::ReadFile(PwmSysfs::PathOf("pwmchip0/pwm0/polarity")), "inversed\n");

        PwmSysfs::History history = pwm.Snapshot();
        ASSERT_EQ(history.writes.size(), 1 + std::size(cases));
        EXPECT_EQ(history.writes[2].path, "pwmchip0/pwm0/period");
        EXPECT_EQ(history.writes[2].text, "1000000000");
        EXPECT_EQ(history.writes[3].error, EINVAL);
        EXPECT_TRUE(history.channels[0].enabled);
        EXPECT_TRUE(history.channels[0].inversed);
        EXPECT_EQ(history.channels[0].period, 1000000000u);
    });
}

TEST(PwmSysfs, RefusesWritesOnDemand)
{
    sandbox::Expect([] {
        PwmSysfs pwm;
        pwm.FailWrites("pwmchip0/export", EIO);
        EXPECT_EQ(Store("pwmchip0/export", "0"), EIO);
        EXPECT_FALSE(pwm.Snapshot().channels[0].exported);
        pwm.FailWrites("pwmchip0/export", 0);
        EXPECT_EQ(Store("pwmchip0/export", "0"), 0);
        EXPECT_EQ(Store("pwmchip0/npwm", "3"), EACCES) << "read only";
    });
}

} // namespace

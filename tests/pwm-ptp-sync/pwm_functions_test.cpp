// The tool's exported PWM functions against the PWM class at its real path.
#include "exports.h"
#include "pwm_sysfs.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <unistd.h>

namespace {

using sandbox::PwmSysfs;

// One call of an exported function, the value it must return, and the single sysfs write it must
// leave; file and text are compared with the last entry of the write history.
struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    const char* file; // nullptr: nothing written
    const char* text;
};

TEST(PwmFunctions, WriteTheirAttributeAndSayWhetherItTookEffect)
{
    sandbox::Expect([] {
        PwmSysfs pwm;
        // In order: each case builds on the channel the ones before set up.
        const Case cases[] = {
            {"export", [] { return ExportPwmDevice(); }, 0, "pwmchip0/export", "0"},
            {"export again", [] { return ExportPwmDevice(); }, -1, "pwmchip0/export", "0"},
            {"period", [] { return SetPwmDevicePeriod(1000000000); }, 0, "pwmchip0/pwm0/period", "1000000000"},
            {"duty cycle", [] { return SetPwmDeviceDutyCycle(500000000); }, 0, "pwmchip0/pwm0/duty_cycle", "500000000"},
            {"duty cycle beyond the period", [] { return SetPwmDeviceDutyCycle(2000000000); }, -1,
             "pwmchip0/pwm0/duty_cycle", "2000000000"},
            // Written whole, not cut to ten characters, so the kernel refuses it.
            {"negative period", [] { return SetPwmDevicePeriod(INT_MIN); }, -1, "pwmchip0/pwm0/period", "-2147483648"},
            {"enable", [] { return SetPwmDeviceEnable(1); }, 0, "pwmchip0/pwm0/enable", "1"},
            {"enable non-zero", [] { return SetPwmDeviceEnable(7); }, 0, "pwmchip0/pwm0/enable", "1"},
            {"disable", [] { return SetPwmDeviceEnable(0); }, 0, "pwmchip0/pwm0/enable", "0"},
            {"polarity normal", [] { return SetPwmDevicePolarity(0); }, 0, "pwmchip0/pwm0/polarity", "normal"},
            {"polarity inversed", [] { return SetPwmDevicePolarity(1); }, 0, "pwmchip0/pwm0/polarity", "inversed"},
            {"polarity beyond the table", [] { return SetPwmDevicePolarity(2); }, -1, nullptr, nullptr},
            {"negative polarity", [] { return SetPwmDevicePolarity(-1); }, -1, nullptr, nullptr},
        };
        // The write count is taken before each call, so the check sees only what that call added.
        // A case with no file must add nothing, and every other case exactly one write.
        for (const Case& c : cases) {
            size_t before = pwm.Snapshot().writes.size();
            EXPECT_EQ(c.call(), c.result) << c.what;
            PwmSysfs::History history = pwm.Snapshot();
            if (c.file == nullptr) {
                EXPECT_EQ(history.writes.size(), before) << c.what << ": nothing written";
                continue;
            }
            ASSERT_EQ(history.writes.size(), before + 1) << c.what << ": one write";
            EXPECT_EQ(history.writes.back().path, c.file) << c.what;
            EXPECT_EQ(history.writes.back().text, c.text) << c.what;
        }
        // The refused negative period and the oversized duty cycle must not change the channel, so
        // it keeps the last accepted period and duty cycle, and polarity ends inversed from the
        // last accepted case.
        PwmSysfs::Channel channel = pwm.Snapshot().channels[0];
        EXPECT_EQ(channel.period, 1000000000u);
        EXPECT_EQ(channel.duty_cycle, 500000000u);
        EXPECT_TRUE(channel.inversed);
    });
}

// Before PwmSysfs exists there is no chip at the real path, so every function fails and export
// leaves ENOENT in errno.
TEST(PwmFunctions, FailWithoutTheChipOrTheChannel)
{
    sandbox::Expect([] {
        EXPECT_EQ(ExportPwmDevice(), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(SetPwmDevicePeriod(1000), -1);
        EXPECT_EQ(SetPwmDeviceDutyCycle(500), -1);
        EXPECT_EQ(SetPwmDeviceEnable(1), -1);
        EXPECT_EQ(SetPwmDevicePolarity(0), -1);

        // With the chip present but channel 0 not exported, the channel's files are still missing.
        // FailWrites then makes the export write itself fail with EIO, which must reach the caller
        // through errno.
        PwmSysfs pwm;
        EXPECT_EQ(SetPwmDeviceEnable(1), -1) << "channel not exported";
        EXPECT_EQ(errno, ENOENT);
        pwm.FailWrites("pwmchip0/export", EIO);
        EXPECT_EQ(ExportPwmDevice(), -1);
        EXPECT_EQ(errno, EIO);
    });
}

TEST(PwmFunctions, DescriptorZeroIsAGoodOne)
{
    sandbox::Expect([] {
        PwmSysfs pwm;
        ::close(STDIN_FILENO); // as when a service manager starts the tool without stdin
        // Descriptor 0 is free now, so the next open returns 0. These calls succeed only if 0
        // counts as a valid descriptor and just a negative one as failure.
        EXPECT_EQ(ExportPwmDevice(), 0);
        EXPECT_EQ(SetPwmDevicePeriod(1000), 0);
        EXPECT_TRUE(pwm.Snapshot().channels[0].exported);
        EXPECT_EQ(pwm.Snapshot().channels[0].period, 1000u);
    });
}

} // namespace

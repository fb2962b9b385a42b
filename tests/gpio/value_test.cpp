// A pin's value through libkelgpio, in the pin's sysfs value file or in the
// file that mGpioPinValueFile names.
#include "gpio_test_support.h"
#include "kelgpio.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>

namespace {

using namespace gpio_test;
using sandbox::GpioSysfs;
using Access = GpioSysfs::Access;

TEST(KelGpio, ReadGivesThePinsLevel)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.level = 1});
        gpio.Export(18, {.level = 0});
        EXPECT_EQ(kel_gpio_read(17), 1);
        EXPECT_EQ(kel_gpio_read(18), 0);
        gpio.Drive(17, 0);
        EXPECT_EQ(kel_gpio_read(17), 0);
        ASSERT_TRUE(AllClosed(gpio));
        std::vector<Access> accesses = AccessesOf(gpio, "gpio18/value");
        // Open, one read and close. The read returned "0\n" for the level set at export.
        ASSERT_EQ(accesses.size(), 3u);
        EXPECT_EQ(accesses[0].flags & O_ACCMODE, O_RDONLY);
        EXPECT_EQ(accesses[1].bytes, "0\n");
    });
}

// A failed read gives -2, where a failed open gives -1 elsewhere, and prints one line on standard
// error.
TEST(KelGpio, AnUnreadableValueSaysSoAndGivesMinusTwo)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17);
        gpio.FailReads(17, "value", EIO);
        Said said = Call([] { return kel_gpio_read(17); });
        EXPECT_EQ(said.result, -2);
        EXPECT_EQ(said.text, "Failed to read value for pin 17.\n");
        EXPECT_TRUE(AllClosed(gpio));
    });
}

TEST(KelGpio, WriteTakesOneDigitAndRefusesOtherValuesUntouched)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.direction = "out"});
        gpio.Export(18, {.direction = "in"});
        const struct {
            int pin;
            int value;
            int result;
            const char* written; // nullptr: nothing written
            const char* line;
            int level_after;
        } cases[] = {
            {17, 1, 0, "1", "", 1},
            {17, 0, 0, "0", "", 0},
            {17, 7, 0, "7", "", 1}, // the kernel takes any but 0 as 1
            {17, 10, -2, nullptr, "Failed to write the value \"10\" to GPIO pin 17.\n", 1},
            {17, -1, -2, nullptr, "Failed to write the value \"-1\" to GPIO pin 17.\n", 1},
            {17, 100, -2, nullptr, "Failed to write the value \"100\" to GPIO pin 17.\n", 1},
            {17, INT_MIN, -2, nullptr, "Failed to write the value \"-2147483648\" to GPIO pin 17.\n", 1},
            // The kernel refuses to set an input.
            {18, 1, -2, "1", "Failed to write the value \"1\" to GPIO pin 18.\n", 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.pin) + " <- " + std::to_string(c.value));
            // Marks how many accesses came before this call, so only this call's accesses are left
            // after the erase below.
            size_t before = gpio.Accesses().size();
            Said said = Call([&] { return kel_gpio_write(c.pin, c.value); });
            EXPECT_EQ(said.result, c.result);
            EXPECT_EQ(said.text, c.line);
            ASSERT_TRUE(AllClosed(gpio));
            std::vector<Access> accesses = gpio.Accesses();
            accesses.erase(accesses.begin(), accesses.begin() + static_cast<long>(before));
            // Values outside 0 to 9 are refused before any write: for 10, the file is opened for
            // writing and closed, with no write, and -2 comes back. Pin 18 is an input, so its
            // write is attempted and fails, giving three accesses.
            ASSERT_EQ(accesses.size(), c.written ? 3u : 2u) << "open, the write if any, close";
            EXPECT_EQ(accesses[0].flags & O_ACCMODE, O_WRONLY);
            if (c.written) {
                EXPECT_EQ(accesses[1].kind, Access::kWrite);
                EXPECT_EQ(accesses[1].bytes, c.written);
            }
            // Refused values leave pin 17 at 1, the level the earlier value 7 set. The failed
            // write to input pin 18 leaves it at its initial 0.
            EXPECT_EQ(gpio.State(c.pin).level, c.level_after);
        }
    });
}

TEST(KelGpio, ValueCallsUseTheFileTheFormatNames)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.direction = "in", .edge = "rising", .level = 1});
        sandbox::WriteFile("/run/pins/17.level", "0\n");
        // read and write build their path from this format and the pin number, so pin 17's value
        // now lives in /run/pins/17.level.
        mGpioPinValueFile = "/run/pins/%d.level";

        EXPECT_EQ(kel_gpio_read(17), 0);
        EXPECT_EQ(kel_gpio_write(17, 1), 0);
        // Writing "1" replaces only the first byte of "0\n", so the newline stays.
        EXPECT_EQ(sandbox::ReadFile("/run/pins/17.level"), "1\n") << "one byte written over the first";
        EXPECT_EQ(kel_gpio_read(17), 1);
        // Direction and edge stay in sysfs.
        EXPECT_EQ(kel_gpio_getdirection(17), KEL_GPIO_DIRECTION_IN);
        EXPECT_EQ(kel_gpio_getedge(17), KEL_GPIO_EDGE_RISING);
        EXPECT_TRUE(AccessesOf(gpio, "gpio17/value").empty());

        // No /run/pins/18.level exists, so the open fails: -1 and the line for reading.
        Said said = Call([] { return kel_gpio_read(18); });
        EXPECT_EQ(said.result, -1);
        EXPECT_EQ(said.text, "Failed to open GPIO value file for pin 18 for reading.\n");
    });
}

// The read takes at most three bytes, and a file of three digits holds no
// terminator in them: only what was read is parsed.
TEST(KelGpio, ReadParsesOnlyTheBytesRead)
{
    sandbox::Expect([] {
        mGpioPinValueFile = "/run/pins/%d";
        const struct {
            int pin;
            const char* text;
            int result;
        } cases[] = {
            {1, "1\n", 1}, {2, "0\n", 0},  {3, "123", 123}, {4, "4567", 456},
            {5, "9x", 9},  {6, "", -2},    {7, "\n", -2},   {8, "on\n", -2},
        };
        // The read takes at most three bytes: "4567" gives 456, and "9x" gives the leading 9. An
        // empty file, a lone newline or "on" has no leading digit, so the call gives -2 and prints
        // the read line.
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string("\"") + c.text + "\"");
            sandbox::WriteFile("/run/pins/" + std::to_string(c.pin), c.text);
            Said said = Call([&] { return kel_gpio_read(c.pin); });
            EXPECT_EQ(said.result, c.result);
            EXPECT_EQ(said.text, c.result == -2 ? "Failed to read value for pin " + std::to_string(c.pin) + ".\n" : "");
        }
    });
}

TEST(KelGpio, AValueFormatThatIsNotOnePinPathFailsAsItsOpen)
{
    sandbox::Expect([] {
        sandbox::WriteFile("/run/pins/1", "1\n");
        const char* const formats[] = {
            "/run/pins/%s",     // would read an int as a string
            "/run/pins/%d/%d",  // one pin, two conversions
            "/run/pins/1",      // no pin at all
            "/run/pins/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/%d", // cut at 49 characters
            nullptr,
        };
        // Each format, null included, must fail at the open with -1 for both read and write.
        for (const char* format : formats) {
            SCOPED_TRACE(format ? format : "null");
            mGpioPinValueFile = format;
            Said read = Call([] { return kel_gpio_read(1); });
            EXPECT_EQ(read.result, -1);
            EXPECT_EQ(read.text, "Failed to open GPIO value file for pin 1 for reading.\n");
            Said write = Call([] { return kel_gpio_write(1, 0); });
            EXPECT_EQ(write.result, -1);
            EXPECT_EQ(write.text, "Failed to open GPIO value file for pin 1 for writing.\n");
        }
        // The file is still "1\n", so no write reached it under any of the formats.
        EXPECT_EQ(sandbox::ReadFile("/run/pins/1"), "1\n");
    });
}

TEST(KelGpio, ExportedVariablesHoldTheSysfsFormats)
{
    // Runs outside sandbox::Expect, reading the variables as they stand in this process.
    EXPECT_STREQ(mGpioPinValueFile, "/sys/class/gpio/gpio%d/value");
    EXPECT_STREQ(mGpioPinDirectory, "/sys/class/gpio/gpio%d/");
}

} // namespace

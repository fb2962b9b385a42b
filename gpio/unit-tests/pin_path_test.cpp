/*
 * Checks that a pin path is formed only from a format with a single %d, and only when it fits the
 * 50-byte buffer, and that OpenPinFile otherwise fails with EINVAL or ENAMETOOLONG before opening
 * anything.
 */
#include "pin_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>

namespace {

using kelgpio::FormatPinPath;
using kelgpio::IsPinFormat;

// Turns the NUL-terminated path into a string, so expectations compare text and not the whole
// 50-byte array.
std::optional<std::string> Path(const char* format, int pin)
{
    auto path = FormatPinPath(format, pin);
    if (!path)
        return std::nullopt;
    return std::string(path->data());
}

TEST(PinPath, FormatsThePinIntoTheFixedPaths)
{
    EXPECT_EQ(Path(kelgpio::kDirectionFormat, 17), "/sys/class/gpio/gpio17/direction");
    EXPECT_EQ(Path(kelgpio::kEdgeFormat, 0), "/sys/class/gpio/gpio0/edge");
    EXPECT_EQ(Path("/sys/class/gpio/gpio%d/value", -3), "/sys/class/gpio/gpio-3/value");
    // INT_MIN gives the longest pin text, 11 characters, and the path of 41 characters still fits
    // with its NUL.
    EXPECT_EQ(Path(kelgpio::kDirectionFormat, INT_MIN), "/sys/class/gpio/gpio-2147483648/direction");
}

TEST(PinPath, PathsOfFortyNineCharactersFitAndLongerOnesAreRefused)
{
    // 47 characters plus a two-digit pin make 49, which fills all 50 bytes with the NUL; a
    // three-digit pin would need 51.
    const std::string prefix(47, 'a');
    EXPECT_EQ(Path((prefix + "%d").c_str(), 12), prefix + "12");
    EXPECT_EQ(Path((prefix + "%d").c_str(), 123), std::nullopt);
}

TEST(PinPath, OnlyFormatsWithOneDecimalConversionAreTaken)
{
    const struct {
        const char* format;
        bool taken;
    } cases[] = {
        {"/x/gpio%d/value", true},
        {"/x/100%%/gpio%d", true},
        {"/x/value", false},
        {"/x/%d/%d", false},
        {"/x/%s", false},
        {"/x/%n%d", false},
        {"/x/%5d", false},
        {"/x/%ld", false},
        {"/x/gpio%d%", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPinFormat(c.format), c.taken) << c.format;
        EXPECT_EQ(FormatPinPath(c.format, 1).has_value(), c.taken) << c.format;
    }
    EXPECT_EQ(FormatPinPath(nullptr, 1), std::nullopt);
}

TEST(PinPath, OpeningAnUnformablePathFailsWithoutTouchingAFile)
{
    errno = 0;
    // %s fails IsPinFormat, giving EINVAL; 60 slashes plus a digit need more than 50 bytes, giving
    // ENAMETOOLONG.
    EXPECT_FALSE(kelgpio::OpenPinFile("/dev/null%s", 1, O_RDONLY));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(kelgpio::OpenPinFile((std::string(60, '/') + "%d").c_str(), 1, O_RDONLY));
    EXPECT_EQ(errno, ENAMETOOLONG);
}

} // namespace

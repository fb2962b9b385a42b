// Reading and writing a pin's value file, found through mGpioPinValueFile.
#include "kelgpio.h"

#include "pin_path.h"
#include "pin_text.h"
#include "report.h"

#include <array>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

using namespace kelgpio;

int kel_gpio_read(int pin)
{
    kel::UniqueFd file = OpenPinFile(mGpioPinValueFile, pin, O_RDONLY);
    if (!file) {
        Report(kValueOpenForReadingFailed, pin);
        return -1;
    }
    std::array<char, 3> bytes;
    ssize_t length = ::read(file.get(), bytes.data(), bytes.size());
    // Nothing read, or no digit, is no value: never report a level the
    // file did not give.
    std::optional<int> value =
        length > 0 ? ValueOf(std::string_view(bytes.data(), static_cast<size_t>(length))) : std::nullopt;
    if (!value) {
        Report("Failed to read value for pin %d.\n", pin);
        return -2;
    }
    return *value;
}

// Only a value of one digit is written. The kernel would take any other
// number as 1 and set the pin, so a value reported as failed is kept from
// the file.
int kel_gpio_write(int pin, int value)
{
    kel::UniqueFd file = OpenPinFile(mGpioPinValueFile, pin, O_WRONLY);
    if (!file) {
        Report("Failed to open GPIO value file for pin %d for writing.\n", pin);
        return -1;
    }
    std::array<char, 12> text;
    int length = static_cast<int>(std::to_chars(text.data(), text.data() + text.size(), value).ptr - text.data());
    if (length != 1 || ::write(file.get(), text.data(), 1) != 1) {
        Report("Failed to write the value \"%.*s\" to GPIO pin %d.\n", length, text.data(), pin);
        return -2;
    }
    return 0;
}

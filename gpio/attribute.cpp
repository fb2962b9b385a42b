/*
 * Reads and writes a GPIO pin's direction or edge sysfs file, with one table entry per attribute
 * giving its path format, how many bytes a read takes and the failure lines to report. Each call
 * opens the file through OpenPinFile, does a single read or write, reports the failure with the
 * pin number, and lets the descriptor close when it goes out of scope. ReadEdge turns the edge
 * file's bytes into a code through EdgeOf.
 */
#include "attribute.h"

#include "pin_path.h"
#include "pin_text.h"
#include "report.h"

#include <fcntl.h>
#include <unistd.h>

namespace kelgpio {

const Attribute kDirection{
    .path_format = kDirectionFormat,
    .read_size = 5,
    .open_for_reading_failed = "Failed to open GPIO direction file for pin %d for reading.\n",
    .read_failed = "Failed to read direction for pin %d.\n",
    .open_for_writing_failed = "Failed to open GPIO direction file for pin %d for writing.\n",
    .write_failed = "Failed to set direction for pin %d.\n",
};

const Attribute kEdge{
    .path_format = kEdgeFormat,
    .read_size = 10,
    .open_for_reading_failed = "Failed to open GPIO edge file for pin %d for reading.\n",
    .read_failed = "Failed to read edge for pin %d.\n",
    .open_for_writing_failed = "Failed to open GPIO edge file for pin %d for writing.\n",
    .write_failed = "Failed to set edge for pin %d.\n",
};

std::optional<AttributeText> ReadAttribute(const Attribute& attribute, int pin)
{
    kel::UniqueFd file = OpenPinFile(attribute.path_format, pin, O_RDONLY);
    if (!file) {
        Report(attribute.open_for_reading_failed, pin);
        return std::nullopt;
    }
    AttributeText text;
    // One read of at most read_size bytes goes straight into the buffer, so read_size must stay
    // within kLargestAttributeRead (10); a short read is kept as it is, and 0 bytes gives an empty
    // text rather than nothing.
    ssize_t length = ::read(file.get(), text.bytes.data(), attribute.read_size);
    if (length < 0) {
        Report(attribute.read_failed, pin);
        return std::nullopt;
    }
    text.size = static_cast<size_t>(length);
    return text;
}

// Sysfs takes a write whole or not at all; a write that took less than the
// text did not set the attribute.
int WriteAttribute(const Attribute& attribute, int pin, std::string_view text)
{
    kel::UniqueFd file = OpenPinFile(attribute.path_format, pin, O_WRONLY);
    if (!file) {
        // errno is captured before Report runs, so the code returned is the open's own.
        int error = errno;
        Report(attribute.open_for_writing_failed, pin);
        return -error;
    }
    ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written != static_cast<ssize_t>(text.size())) {
        // A short write sets no errno, so it is returned as -EIO; for example, 3 of 4 bytes
        // written gives -EIO.
        int error = written < 0 ? errno : EIO;
        Report(attribute.write_failed, pin);
        return -error;
    }
    return 0;
}

std::optional<int> ReadEdge(int pin)
{
    std::optional<AttributeText> text = ReadAttribute(kEdge, pin);
    if (!text)
        return std::nullopt;
    // A failed read has already been reported inside ReadAttribute; EdgeOf alone decides the code
    // from the bytes read.
    return EdgeOf(text->view());
}

} // namespace kelgpio

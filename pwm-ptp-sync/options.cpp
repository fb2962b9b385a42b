/*
 * Reads the command line: getopt picks out `-p` values, and ReadDecimal turns each one into a
 * number the way "%d" would.
 */
#include "options.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace pwm {

std::optional<int64_t> ReadDecimal(std::string_view text)
{
    size_t at = 0;
    // Skips the same blanks isspace takes in the C locale.
    while (at < text.size() && std::strchr(" \t\n\v\f\r", text[at]) != nullptr)
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    size_t digits = at;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // Without a digit, as for "abc" or a lone "-", there is no value.
    if (digits == at)
        return std::nullopt;
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data() + at, text.data() + digits, magnitude);
    constexpr uint64_t kLargest = std::numeric_limits<int64_t>::max();
    // Clamped: twenty nines give INT64_MAX, or INT64_MIN with a minus sign.
    if (error == std::errc::result_out_of_range || magnitude > kLargest)
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

Options ParseOptions(int argc, char** argv)
{
    Options options;
    opterr = 0;
    optind = 0; // glibc: start afresh, also after an earlier parse
    // Each unknown option, or a -p with no argument, comes back as '?' and is counted. A later
    // valid -p replaces an earlier one.
    for (int option; (option = ::getopt(argc, argv, "p:")) != -1;) {
        if (option != 'p') {
            ++options.invalid_options;
            continue;
        }
        if (std::optional<int64_t> period = ReadDecimal(optarg)) {
            options.period = *period;
            // This text points into argv, so it lives as long as argv does.
            options.period_text = optarg;
        }
    }
    return options;
}

} // namespace pwm

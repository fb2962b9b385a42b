// The command line: -p and its period, and what happens to anything else.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts the program name in front as argv[0] and ends argv with a null pointer. The pointers point
// into `words`, which is a by-value parameter, so they stay valid through the ParseOptions call.
pwm::Options Parse(std::vector<std::string> words)
{
    words.insert(words.begin(), "pwm-ptp-sync");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // argc counts the program name but not the null pointer.
    return pwm::ParseOptions(static_cast<int>(words.size()), argv.data());
}

struct Case {
    const char* what;
    std::vector<std::string> words;
    int64_t period;
    // Counts unknown options and a -p with no value after it.
    unsigned invalid_options;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.what; }

class ParseOptionsTest : public testing::TestWithParam<Case> {};

TEST_P(ParseOptionsTest, GivesThePeriodAndCountsUnknownOptions)
{
    const Case& c = GetParam();
    pwm::Options options = Parse(c.words);
    EXPECT_EQ(options.period, c.period);
    EXPECT_EQ(options.invalid_options, c.invalid_options);
}

// With no -p the period is 1000000000. The cases show the number read like strtoll in base 10:
// leading blanks and a sign are taken, trailing text is dropped, and an overflowing value stops at
// INT64_MAX. A value that is zero, negative or wider than 32 bits is kept as given.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseOptionsTest,
    testing::Values(Case{"none_one_second", {}, 1000000000, 0},
                    Case{"a_millisecond", {"-p", "1000000"}, 1000000, 0},
                    Case{"joined_to_the_option", {"-p250000"}, 250000, 0},
                    Case{"leading_blanks_and_sign", {"-p", "  +42"}, 42, 0},
                    Case{"trailing_text_ignored", {"-p", "12abc"}, 12, 0},
                    Case{"no_digits_keeps_the_default", {"-p", "abc"}, 1000000000, 0},
                    Case{"empty_keeps_the_default", {"-p", ""}, 1000000000, 0},
                    Case{"the_last_one_counts", {"-p", "5", "-p", "7"}, 7, 0},
                    Case{"zero_is_taken_as_given", {"-p", "0"}, 0, 0},
                    Case{"negative_is_taken_as_given", {"-p", "-1000"}, -1000, 0},
                    Case{"beyond_32_bits_kept_for_refusal", {"-p", "4294967296"}, 4294967296, 0},
                    Case{"beyond_64_bits_at_the_limit", {"-p", "99999999999999999999"}, INT64_MAX, 0},
                    Case{"unknown_option_goes_on", {"-x", "-p", "1000"}, 1000, 1},
                    Case{"each_unknown_option_counts", {"-x", "-y", "-z"}, 1000000000, 3},
                    Case{"p_without_value", {"-p"}, 1000000000, 1},
                    Case{"non_options_ignored", {"extra", "-p", "9"}, 9, 0}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.what); });

TEST(ParseOptions, KeepsThePeriodTextForMessages)
{
    // The text is kept as written, while the number stops at the 'x': "0x10" gives 0.
    EXPECT_EQ(Parse({"-p", "0x10"}).period_text, "0x10");
    EXPECT_EQ(Parse({"-p", "0x10"}).period, 0);
}

TEST(ParseOptions, StartsAfreshEachTime)
{
    // The second parse must not see the first one's period, so no state is carried between calls.
    EXPECT_EQ(Parse({"-p", "5"}).period, 5);
    EXPECT_EQ(Parse({"-p", "6"}).period, 6);
}

} // namespace

/*
 * Checks the code-to-text tables with their range limits, the prefix matching of read-back
 * direction and edge texts, and the digit parsing of value reads.
 */
#include "pin_text.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using kelgpio::DirectionOf;
using kelgpio::DirectionText;
using kelgpio::EdgeOf;
using kelgpio::EdgeText;
using kelgpio::ValueOf;

TEST(PinText, CodesNameTheirTexts)
{
    EXPECT_EQ(DirectionText(0), "in");
    EXPECT_EQ(DirectionText(1), "out");
    EXPECT_EQ(EdgeText(0), "none");
    EXPECT_EQ(EdgeText(1), "rising");
    EXPECT_EQ(EdgeText(2), "falling");
    EXPECT_EQ(EdgeText(3), "both");
}

TEST(PinText, CodesOutsideTheTableHaveNoText)
{
    // 2 to 5 are edge entries in the shared table, so DirectionText refuses them; EdgeText refuses
    // 4 and up, past the six entries.
    for (int code : {-1, 2, 3, 4, 5, INT_MIN, INT_MAX})
        EXPECT_EQ(DirectionText(code), std::nullopt) << code;
    for (int code : {-1, -2, 4, 5, 6, INT_MIN, INT_MAX})
        EXPECT_EQ(EdgeText(code), std::nullopt) << code;
}

TEST(PinText, DirectionIsInOnlyWhenTheTextBeginsIn)
{
    const struct {
        std::string_view read;
        int direction;
    } cases[] = {
        {"in\n", 0}, {"in", 0}, {"inx", 0}, {"out\n", 1}, {"i", 1}, {"", 1}, {"high\n", 1}, {"IN\n", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DirectionOf(c.read), c.direction) << "\"" << c.read << "\"";
}

TEST(PinText, EdgeComparesWholeWordsOnly)
{
    const struct {
        std::string_view read;
        int edge;
    } cases[] = {
        {"both\n", 3},  {"falling\n", 2}, {"rising\n", 1}, {"none\n", 0}, {"bot", 0},
        {"fall", 0},    {"risin", 0},     {"", 0},         {"bothx", 3},  {"Rising\n", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EdgeOf(c.read), c.edge) << "\"" << c.read << "\"";
}

TEST(PinText, ValueIsTheLeadingDigitsOfWhatWasRead)
{
    // Nine digits is the parse's cap; a tenth digit makes the read refused rather than cut to
    // nine.
    const struct {
        std::string_view read;
        std::optional<int> value;
    } cases[] = {
        {"1\n", 1},
        {"0\n", 0},
        {"123", 123}, // three digits fill the read: nothing past them counts
        {"1234", 1234},
        {"7x", 7},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"x1", std::nullopt},
        {"123456789", 123456789},
        {"9999999999", std::nullopt}, // more than an int holds
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValueOf(c.read), c.value) << "\"" << c.read << "\"";
}

TEST(PinText, ValueStopsAtTheEndOfTheBytesRead)
{
    // The fourth byte lies outside the view, so parsing must stop at 123.
    const char bytes[] = {'1', '2', '3', '4'};
    EXPECT_EQ(ValueOf(std::string_view(bytes, 3)), 123);
}

} // namespace

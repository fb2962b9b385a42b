// journalctl's export format as the container's Journal() reads it.
#include "journal_export.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using Records = std::vector<std::map<std::string, std::string>>;

// A binary field: name, line feed, little-endian 64-bit length, bytes, line feed.
std::string Binary(const std::string& name, const std::string& value)
{
    // Byte i of the length is bits 8i to 8i+7 of the size, so a six-byte value gets 06 and seven
    // zero bytes, the order TakeField reads back.
    std::string field = name + "\n";
    for (size_t i = 0; i < 8; ++i)
        field += static_cast<char>(static_cast<uint64_t>(value.size()) >> (8 * i) & 0xFF);
    return field + value + "\n";
}

// One row of the table: export text and the records ParseJournalExport must return for it.
struct Case {
    const char* name;
    std::string text;
    Records records;
};

// The case's name, not its bytes, in test names and messages.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class JournalExport : public testing::TestWithParam<Case> {};

// Maps compare by key and value, so field order inside a record does not matter, but record order
// does.
TEST_P(JournalExport, ParsesCompleteRecords)
{
    EXPECT_EQ(sandbox::ParseJournalExport(GetParam().text), GetParam().records);
}

// In BinaryValueCutShortIsLeftOut the first 12 bytes keep the name line and only four length
// bytes, so TakeField finds fewer than 8 and the second record is dropped. In
// BinaryLengthPastTheEndIsLeftOut the length exceeds the three bytes after it, so nothing is
// returned. The last argument names each test after Case::name, which gtest accepts only as
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, JournalExport,
    testing::Values(
        Case{"Empty", "", {}},
        Case{"OneRecord", "MESSAGE=hello\nPRIORITY=5\n\n", {{{"MESSAGE", "hello"}, {"PRIORITY", "5"}}}},
        Case{"TwoRecords",
             "MESSAGE=a\n\nMESSAGE=b\n_SYSTEMD_UNIT=x.service\n\n",
             {{{"MESSAGE", "a"}}, {{"MESSAGE", "b"}, {"_SYSTEMD_UNIT", "x.service"}}}},
        Case{"ValueHoldingAnEqualsSign", "MESSAGE=a=b\n\n", {{{"MESSAGE", "a=b"}}}},
        Case{"EmptyValue", "MESSAGE=\n\n", {{{"MESSAGE", ""}}}},
        Case{"BinaryValueWithLineFeeds",
             Binary("MESSAGE", "two\n\nlines") + "PRIORITY=3\n\n",
             {{{"MESSAGE", "two\n\nlines"}, {"PRIORITY", "3"}}}},
        Case{"BinaryValueWithNulBytes", Binary("DATA", std::string("a\0b", 3)) + "\n", {{{"DATA", std::string("a\0b", 3)}}}},
        Case{"RecordCutShortIsLeftOut", "MESSAGE=a\n\nMESSAGE=b\nPRIO", {{{"MESSAGE", "a"}}}},
        Case{"BinaryValueCutShortIsLeftOut", "MESSAGE=a\n\n" + Binary("MESSAGE", "abcdef").substr(0, 12), {{{"MESSAGE", "a"}}}},
        Case{"BinaryLengthPastTheEndIsLeftOut",
             std::string("MESSAGE\n\xff\xff\xff\xff\xff\xff\xff\x7f", 16) + "x\n\n",
             {}}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

} // namespace

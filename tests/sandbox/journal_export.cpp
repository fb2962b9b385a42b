/*
 * Splits journalctl export text into records. ParseJournalExport walks the text and treats each
 * blank line as the end of a record. Every other line goes to TakeField, which consumes one text
 * or binary field and moves the view past it. A field that cannot be completed stops the parse, so
 * a trailing partial record is dropped.
 */
#include "journal_export.h"

#include <cstdint>

namespace sandbox {

namespace {

// One field at the front of `text`, removed from it; false when the text ends
// before the field does.
bool TakeField(std::string_view& text, std::map<std::string, std::string>& record)
{
    // No line feed left means the field, text or binary, is cut short.
    size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return false;
    std::string_view line = text.substr(0, end);
    size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
        record[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
        text.remove_prefix(end + 1);
        return true;
    }
    std::string_view rest = text.substr(end + 1);
    if (rest.size() < 8)
        return false;
    uint64_t length = 0;
    // The bytes are read from last to first, so the first byte ends up lowest: 0A 00 00 00 00 00
    // 00 00 gives 10.
    for (size_t i = 8; i-- > 0;)
        length = length << 8 | static_cast<uint8_t>(rest[i]);
    // From here rest starts at the value; the check below uses >= so rest[length] stays in range,
    // e.g. length 10 over "two\n\nlines\n" needs 11 bytes.
    rest.remove_prefix(8);
    // The value and its closing line feed.
    if (length >= rest.size() || rest[length] != '\n')
        return false;
    record[std::string(line)] = std::string(rest.substr(0, length));
    rest.remove_prefix(length + 1);
    text = rest;
    return true;
}

} // namespace

std::vector<std::map<std::string, std::string>> ParseJournalExport(std::string_view text)
{
    std::vector<std::map<std::string, std::string>> records;
    std::map<std::string, std::string> record;
    while (!text.empty()) {
        if (text.front() == '\n') {
            text.remove_prefix(1);
            // A blank line with no fields gathered, such as one at the very start, adds no empty
            // record.
            if (!record.empty())
                records.push_back(std::move(record));
            // A moved-from map is valid but unspecified; clearing makes it empty again for the
            // next record.
            record.clear();
            continue;
        }
        if (!TakeField(text, record))
            break;
    }
    return records;
}

} // namespace sandbox

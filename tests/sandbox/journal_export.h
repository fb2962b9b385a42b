// journalctl's export format: records of "FIELD=value" lines, ended by an
// empty line. A value that holds a line feed (or other binary data) comes as
// "FIELD", a line feed, a little-endian 64-bit length, the bytes and a line
// feed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// The complete records in `text`, oldest first; a record cut short at the end
// is left out.
std::vector<std::map<std::string, std::string>> ParseJournalExport(std::string_view text);

} // namespace sandbox

// The finder page's files, compiled into the program: nothing is fetched
// from elsewhere at run time.
#pragma once

#include <string_view>

namespace finder {

struct PageFile {
    std::string_view path;
    std::string_view type;
    std::string_view body;
};

// The page's files; the first is "/".
extern const PageFile kPageFiles[3];

} // namespace finder

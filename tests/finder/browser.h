// Debian's chromium, driven headless through Playwright (page_driver.mjs):
// one command at a time, each answered before the next.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

namespace finder_test {

class Browser {
public:
    Browser();  // starts the driver; the browser starts with Open
    ~Browser(); // ends both
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // The driver's answer's value; a failed command is a test failure and
    // gives null.
    nlohmann::json Do(nlohmann::json command);

    // Opens `url`: the status and the address it ended at.
    nlohmann::json Open(const std::string& url) { return Do({{"op", "launch"}, {"url", url}}); }
    std::vector<std::string> Texts(const std::string& selector);
    void Click(const std::string& selector) { Do({{"op", "click"}, {"selector", selector}}); }
    void Fill(const std::string& selector, const std::string& value)
    {
        Do({{"op", "fill"}, {"selector", selector}, {"value", value}});
    }
    // Until an element that `selector` finds holds `text` (within `seconds`); its whole text.
    std::string WaitText(const std::string& selector, const std::string& text, int seconds = 15);
    bool WaitCount(const std::string& selector, int count, int seconds = 15);

private:
    pid_t driver_ = -1;
    int to_driver_ = -1;
    FILE* from_driver_ = nullptr;
};

} // namespace finder_test

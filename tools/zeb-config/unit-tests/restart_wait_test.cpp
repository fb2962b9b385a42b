// Waiting for a restarted device: only an answer after a silence counts.
#include "restart_wait.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

struct Case {
    const char* name;
    std::vector<bool> answers; // what each look finds; the last one repeats
    int status;
    const char* text; // its beginning, for a done wait (the seconds vary)
};

TEST(RestartWait, OnlyAnAnswerAfterASilenceEndsIt)
{
    const Case cases[] = {
        {"goes and comes back", {true, true, false, false, true}, 0, "dev: answers again after "},
        {"already gone at the first look", {false, true}, 0, "dev: answers again after "},
        {"never goes", {true}, 1, "dev: kept answering; it did not restart within 0 minutes"},
        {"never comes back", {true, false}, 1, "dev: did not answer again within 0 minutes"},
    };
    for (const Case& c : cases) {
        size_t looks = 0;
        auto answers = [&] { return c.answers[std::min(looks++, c.answers.size() - 1)]; };
        auto outcome = zebclient::WaitForReturn("dev", answers, {std::chrono::steady_clock::now(), 200ms, 1ms});
        EXPECT_EQ(outcome.status, c.status) << c.name;
        if (c.status == 0)
            EXPECT_EQ(outcome.text.substr(0, std::string(c.text).size()), c.text) << c.name;
        else
            EXPECT_EQ(outcome.text, c.text) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(looks, c.answers.size()) << c.name << ": it looked on after the answer";
        }
    }
}

} // namespace

// scripts/board under bad conditions: a clear message, a non-zero status,
// and no emulator left behind. These run before the suite boots the board.
#include "board_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {



// Returns a fresh, empty folder named after NAME under the test temporary folder; anything a
// previous run left there is removed first, so each refusal starts from an empty cache.
std::string Temporary(const std::string& name)
{
    std::string folder = testing::TempDir() + "board-" + name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Whether any emulator runs with an image of this cache.
bool EmulatorOf(const std::string& cache)
{
    // Process directories in /proc have all-digit names; every other entry is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string command;
        // A process can end between the listing and the open, so a file that will not open is
        // skipped rather than failing.
        std::FILE* file = std::fopen((entry.path() / "cmdline").c_str(), "r");
        if (file == nullptr)
            continue;
        // The arguments in cmdline are separated by NUL bytes; turning them into spaces lets one
        // substring search cover the whole command line.
        for (int c; (c = std::fgetc(file)) != EOF;)
            command += c == '\0' ? ' ' : static_cast<char>(c);
        std::fclose(file);
        // Both must match, so an emulator started with another cache does not count.
        if (command.find("qemu-system-arm") != std::string::npos && command.find(cache) != std::string::npos)
            return true;
    }
    return false;
}

// NAME becomes the test's name and its cache folder's name; MESSAGE is a substring the combined
// output must contain.
struct Refusal {
    const char* name;
    std::vector<std::string> words;
    board::Environment environment;
    const char* message;
};

// Makes the test report print only the case's name.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class BoardScript : public testing::TestWithParam<Refusal> {};

TEST_P(BoardScript, FailsWithAClearMessage)
{
    const Refusal& refusal = GetParam();
    board::Environment environment = refusal.environment;
    // Appended last on purpose: the check below reads the cache folder back through
    // environment.back().
    environment.emplace_back("KEL_BOARD_CACHE", Temporary(refusal.name));
    auto output = board::Run(refusal.words, environment, true);
    EXPECT_NE(output.status, 0) << output.text;
    EXPECT_NE(output.text.find(refusal.message), std::string::npos) << output.text;
    // Nothing half-made is kept for the next build.
    EXPECT_FALSE(std::filesystem::exists(environment.back().second + "/run/qemu.pid"));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, BoardScript,
    testing::Values(
        Refusal{"no-image", {"start"}, {}, "no board image: scripts/board build makes it"},
        Refusal{"no-emulator", {"start"}, {{"KEL_BOARD_QEMU", "/nonexistent/qemu-system-arm"}},
                "/nonexistent/qemu-system-arm is missing"},
        Refusal{"no-kernel",
                {"build", "--base"},
                {{"KEL_BOARD_KERNEL", "linux-image-0.0.0-0-none"}},
                "cannot download linux-image-0.0.0-0-none:armhf"},
        Refusal{"no-packages", {"build"}, {{"KEL_BOARD_DEBS", "/nonexistent"}}, "no armhf packages in /nonexistent"},
        Refusal{"no-command", {"frobnicate"}, {}, "board: unknown command: frobnicate"},
        Refusal{"nothing-to-exec", {"exec", "true"}, {}, "no board is running"}),
    [](const testing::TestParamInfo<Refusal>& param) {
        // Test names may not contain dashes, so "no-image" becomes "noimage".
        std::string name = param.param.name;
        std::erase(name, '-');
        return name;
    });

// A boot that takes too long ends with the console's last lines, and takes
// its emulator and tool host with it.
TEST(BoardBoot, TooSlowFailsWithTheConsoleAndLeavesNoEmulator)
{
    // With a board running, start would be refused for another reason, so the test cannot run.
    if (board::Run({"status"}).status == 0)
        GTEST_SKIP() << "a board is running";
    std::string cache = std::getenv("KEL_BOARD_CACHE") ? std::getenv("KEL_BOARD_CACHE") : "/var/cache/kel-board";
    if (!std::filesystem::exists(cache + "/board/board.img"))
        GTEST_SKIP() << "no board image";
    // A three-second limit makes the boot fail.
    auto output = board::Run({"start"}, {{"KEL_BOARD_BOOT_TIMEOUT", "3"}}, true);
    EXPECT_NE(output.status, 0);
    EXPECT_NE(output.text.find("the board did not boot within 3 s (the console's last lines are above)"),
              std::string::npos)
        << output.text;
    // The console's lines are expected in the output with this prefix.
    EXPECT_NE(output.text.find("  | "), std::string::npos) << output.text;
    EXPECT_NE(board::Run({"status"}).status, 0);
    // A leftover emulator would still have the image on its command line.
    EXPECT_FALSE(EmulatorOf(cache + "/board/board.img"));
}

} // namespace

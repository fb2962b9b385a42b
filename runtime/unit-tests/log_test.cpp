// The daemons' logger: priority prefix, line ends, and whole lines under load.
#include "kel/runtime/log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <fcntl.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(LogLine, LevelsAreClampedToTwoToSeven)
{
    // Levels below 2 rise to 2 and levels above 7 fall to 7; -1 as unsigned is the largest value
    // and falls to 7 rather than wrapping.
    struct Case {
        unsigned in, out;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {5, 5}, {7, 7}, {8, 7}, {static_cast<unsigned>(-1), 7}};
    for (auto c : cases)
        EXPECT_EQ(kel::runtime::ClampLevel(c.in), c.out) << c.in;
}

// Nothing is set up first: the logger needs no set-up.
TEST(LogLine, EveryMessageIsOneWholeLine)
{
    testing::internal::CaptureStderr();
    // Each message gets its clamped priority in angle brackets, and a newline only when the format
    // does not already end in one.
    _msg(0, "zero\n");
    _msg(1, "one");
    _msg(2, "two %d", 2);
    _msg(6, "%s: Cleaning up\n", "eth0");
    _msg(9, "nine\n");
    _msg(static_cast<unsigned>(-1), "minus one");
    _msg(4, "%s", "text ending in a newline\n"); // the format decides, not the text
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    _msg(3, ""); // an empty format counts as not ending in a newline
#pragma GCC diagnostic pop
    // Messages without their newline do not run into the next one, nor
    // lend it their priority.
    _msg(3, "%s: get fifo status", "KEL Bulk EP");
    _msg(4, "%s: %s: error = %d", "<kel out>", "out", 5);
    _msg(6, "%s: ends\n", "KEL Bulk EP");
    // The %s case keeps the text's newline and adds its own, hence the empty line; the empty
    // format gives a bare "<3>" line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<2>zero\n<2>one\n<2>two 2\n<6>eth0: Cleaning up\n<7>nine\n<7>minus one\n"
              "<4>text ending in a newline\n\n<3>\n"
              "<3>KEL Bulk EP: get fifo status\n<4><kel out>: out: error = 5\n<6>KEL Bulk EP: ends\n");
}

TEST(LogLine, LinesAboveTheLimitAreDropped)
{
    testing::internal::CaptureStderr();
    kel::runtime::SetLogLevelLimit(6);
    _msg(7, "trace");
    _msg(9, "clamped to 7, so dropped too");
    _msg(6, "progress");
    _msg(0, "clamped to 2, kept");
    // The limit is process-wide, so it is set back to 7, which the other tests' level-7 lines
    // need.
    kel::runtime::SetLogLevelLimit(7);
    _msg(7, "trace again");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "<6>progress\n<2>clamped to 2, kept\n<7>trace again\n");
}

TEST(LogLine, LevelsAreReadByNumberOrName)
{
    struct Case {
        const char* text;
        // nullopt marks text that is neither a full lower-case name nor a number from 0 to 7.
        std::optional<unsigned> level;
    } cases[] = {{"debug", 7u}, {"info", 6u}, {"warning", 4u}, {"emerg", 0u}, {"0", 0u}, {"7", 7u},
                 {"8", std::nullopt}, {"", std::nullopt}, {"INFO", std::nullopt}, {"66", std::nullopt},
                 {"warn", std::nullopt}};
    for (auto c : cases)
        EXPECT_EQ(kel::runtime::ParseLogLevel(c.text), c.level) << c.text;
}

TEST(LogLine, LongLinesAreWrittenWhole)
{
    std::string long_text(5000, 'x');
    testing::internal::CaptureStderr();
    _msg(3, "%s", long_text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "<3>" + long_text + "\n");
}

// Lines of several threads, read back through a pipe: every line whole.
TEST(LogLine, ThreadsNeverMixTheirLines)
{
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    ::fcntl(pipe_ends[0], F_SETPIPE_SZ, 1 << 20);
    // stderr is saved and pointed at the pipe; closing the original write end leaves stderr its
    // only holder, so restoring stderr gives the reader end of file.
    int saved = ::dup(STDERR_FILENO);
    ::dup2(pipe_ends[1], STDERR_FILENO);
    ::close(pipe_ends[1]);

    std::string collected;
    // It drains the pipe while the writers run: their roughly 1.7 MB (300 lines each of about 100,
    // 1000, 1900 and 2800 bytes) exceeds the 1 MiB pipe.
    std::thread reader([&] {
        char chunk[4096];
        for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
            collected.append(chunk, static_cast<size_t>(n));
    });
    constexpr int kThreads = 4, kLines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            // Thread t writes 100 + 900·t copies of the letter 'a' + t, so all its lines have one
            // shape.
            std::string body(static_cast<size_t>(100 + 900 * t), static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                _msg(7, "%d:%s", t, body.c_str());
        });
    for (auto& writer : writers)
        writer.join();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // It is joined only after stderr is restored; before that, its read would never see end of
    // file.
    reader.join();
    ::close(pipe_ends[0]);

    std::set<std::string> shapes;
    size_t lines = 0;
    for (size_t start = 0, end; (end = collected.find('\n', start)) != std::string::npos; start = end + 1, ++lines)
        shapes.insert(collected.substr(start, end - start));
    EXPECT_EQ(lines, size_t{kThreads * kLines});
    // Unmixed lines give exactly one distinct line per thread; a line spliced from two writers
    // adds a shape.
    EXPECT_EQ(shapes.size(), size_t{kThreads}) << "a line mixed with another";
}

} // namespace

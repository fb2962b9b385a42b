/*
 * Starts the real program through a shell inside the sandbox, with its standard output and error
 * sent to fixed files, and builds the simulated board it runs on. Board creates only the devices
 * Parts asks for and seeds the reload register. Tool wraps the sandbox daemon and turns its raw
 * wait status into a plain exit code. ExpectShutdownInOrder compares the clock's request history
 * with the sysfs write history by their time stamps, so a test calls it only after the tool has
 * ended.
 */
#include "tool_rig.h"

#include "standin_client.h"

#include <gtest/gtest.h>

#include <linux/ptp_clock.h>
#include <sys/wait.h>

namespace pwm_test {

namespace {

// Fixed paths, so each run overwrites the files of the run before; the daemon reads the error file
// as its log.
constexpr const char* kErrors = "/tmp/pwm-ptp-sync.err";
constexpr const char* kOutput = "/tmp/pwm-ptp-sync.out";

// Through a shell, for the redirections; it execs the program, so the
// program is the init's child and gets its signals.
std::vector<std::string> CommandLine(const ToolOptions& options)
{
    // exec replaces the shell with the program, so signals sent to the daemon's program reach the
    // tool itself and not a shell waiting on it.
    std::string command = "exec " PWM_PTP_SYNC_COMMAND;
    for (const std::string& argument : options.arguments)
        command += " '" + argument + "'";
    command += std::string(" >") + kOutput;
    // 0<&- closes standard input in the program itself, so the first file it opens gets descriptor
    // 0.
    if (options.close_stdin)
        command += " 0<&-";
    return {"/bin/sh", "-c", command};
}

} // namespace

bool ExttsRequestsReachDevices() { return standin_test::IoctlReachesKernel(PTP_EXTTS_REQUEST); }

Board::Board(const Parts& parts)
{
    if (parts.clock)
        clock.emplace();
    if (parts.mem)
        mem.emplace(*parts.mem);
    // Only working memory is seeded with the nominal value; an unmappable region or no /dev/mem at
    // all is left as it is.
    if (parts.mem == sandbox::PhysMem::Kind::kMemory)
        mem->Write32(kReloadRegister, kNominalReload);
}

Tool::Tool(const ToolOptions& options) : daemon_(CommandLine(options), kErrors) {}

int Tool::Wait(std::chrono::milliseconds timeout)
{
    std::optional<int> status = daemon_.Wait(timeout);
    if (!status)
        return -1;
    // A tool killed by SIGTERM gives 143 under the shell convention, so a kill never looks like
    // the tool's own exit statuses 0 or 255.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

std::string Tool::Errors() const { return daemon_.Log(); }

std::string Tool::Output() const { return sandbox::ReadFile(kOutput).value_or(""); }

bool Tool::WaitForErrors(const std::string& text, size_t times) const
{
    return sandbox::WaitFor([&] { return Count(Errors(), text) >= times; }, kPatience);
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    // Each search starts one character after the last match, so overlapping matches all count:
    // "aa" in "aaa" counts 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

void ExpectShutdownInOrder(const Board& board)
{
    ASSERT_TRUE(board.clock);
    sandbox::PtpClock::History clock = board.clock->Snapshot();
    sandbox::PwmSysfs::History pwm = board.pwm.Snapshot();
    ASSERT_FALSE(clock.requests.empty());
    const sandbox::PtpClock::Request& last = clock.requests.back();
    EXPECT_EQ(last.channel, 3u);
    EXPECT_EQ(last.flags, 0u) << "timestamps switched off last";
    EXPECT_TRUE(clock.enabled.empty());
    ASSERT_FALSE(pwm.writes.empty());
    const sandbox::PwmSysfs::Write& off = pwm.writes.back();
    EXPECT_EQ(off.path, "pwmchip0/pwm0/enable");
    EXPECT_EQ(off.text, "0");
    EXPECT_LT(last.at, off.at) << "timestamps off before the PWM output";
    EXPECT_FALSE(pwm.channels[0].enabled);
    // The close can come after the tool's exit has been seen, so it is waited for rather than read
    // once.
    EXPECT_TRUE(board.clock->WaitUntil([](const sandbox::PtpClock::History& h) { return h.closes == 1; }, kPatience))
        << "the clock closed";
}

} // namespace pwm_test

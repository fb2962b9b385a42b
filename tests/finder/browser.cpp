/*
 * Runs the page driver as a node child and talks to it over two pipes: one JSON command per line
 * goes out, and one JSON answer per line comes back. Do is the single exchange, and Texts,
 * WaitText and WaitCount each build a command, pass it through Do and reduce its value. Any
 * failure in Do becomes a test failure and a null value. The destructor closes the command pipe
 * first so the driver can end by itself, and kills it only after about ten seconds of waiting.
 */
#include "browser.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace finder_test {

Browser::Browser()
{
    // in carries commands to the driver's stdin, and out carries answers from its stdout; dup2 in
    // the child makes copies without O_CLOEXEC, so only the stdin and stdout copies survive
    // execlp.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes for the page driver";
        // Without pipes, every field keeps its empty value: Do fails each command, and the
        // destructor has nothing to close or wait for.
        return;
    }
    driver_ = ::fork();
    // 127 is the exit code when node cannot be started in the child.
    if (driver_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execlp("node", "node", PAGE_DRIVER, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent closes its copies of the child's ends, so each side sees end of file once the
    // other closes its end.
    to_driver_ = in[1];
    from_driver_ = ::fdopen(out[0], "r");
}

Browser::~Browser()
{
    if (to_driver_ >= 0)
        ::close(to_driver_); // the driver closes the browser at the end of its input
    if (from_driver_)
        std::fclose(from_driver_);
    if (driver_ > 0) {
        // Polls up to 100 times at 100 ms, about 10 s, for the driver to exit; if it is still
        // there, SIGKILL follows and is waited for only when kill succeeded.
        for (int i = 0; i < 100 && ::waitpid(driver_, nullptr, WNOHANG) == 0; ++i)
            ::usleep(100 * 1000);
        if (::kill(driver_, SIGKILL) == 0)
            ::waitpid(driver_, nullptr, 0);
    }
}

nlohmann::json Browser::Do(nlohmann::json command)
{
    // dump() puts no line break inside the JSON, so the added one marks the end of the command for
    // the driver.
    std::string line = command.dump() + "\n";
    if (to_driver_ < 0 || ::write(to_driver_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ADD_FAILURE() << "the page driver is not there for " << command.dump();
        return nullptr;
    }
    char* reply = nullptr;
    size_t size = 0;
    // Blocks until the driver writes a full line; getline allocates the buffer, which is freed
    // right after copying.
    ssize_t length = ::getline(&reply, &size, from_driver_);
    std::string text = length > 0 ? std::string(reply, static_cast<size_t>(length)) : std::string();
    std::free(reply);
    // Parsing with exceptions off gives a discarded value for bad or empty text instead of
    // throwing.
    auto answer = nlohmann::json::parse(text, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        ADD_FAILURE() << "the page driver gave no answer to " << command.dump();
        return nullptr;
    }
    // Only an object with ok equal to true counts as success; its value field is returned as is
    // and may itself be null.
    if (answer.value("ok", false) != true) {
        ADD_FAILURE() << command.dump() << ": " << answer.value("error", std::string("?"));
        return nullptr;
    }
    return answer["value"];
}

std::vector<std::string> Browser::Texts(const std::string& selector)
{
    auto value = Do({{"op", "texts"}, {"selector", selector}});
    // A value that is not an array, including the null of a failed command, gives an empty list.
    return value.is_array() ? value.get<std::vector<std::string>>() : std::vector<std::string>{};
}

std::string Browser::WaitText(const std::string& selector, const std::string& text, int seconds)
{
    // The driver takes milliseconds: the default 15 s becomes a timeout of 15000.
    auto value = Do({{"op", "waitText"}, {"selector", selector}, {"text", text}, {"timeout", seconds * 1000}});
    return value.is_string() ? value.get<std::string>() : std::string();
}

bool Browser::WaitCount(const std::string& selector, int count, int seconds)
{
    // Any non-null value counts as success, so only a failed command gives false.
    return !Do({{"op", "waitCount"}, {"selector", selector}, {"count", count}, {"timeout", seconds * 1000}}).is_null();
}

} // namespace finder_test

// What the board's facts programs share: one "what: result" line per fact,
// errors by name, and calls that may wait.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace facts {

inline void Fact(const std::string& what, const std::string& result)
{
    std::printf("%s: %s\n", what.c_str(), result.c_str());
    std::fflush(stdout);
}

inline std::string ErrorName(int error)
{
    const char* name = strerrorname_np(error);
    return name ? name : std::to_string(error);
}

inline void OnAlarm(int) {}

// A read or write that may wait: "N bytes", its error's name, or "waits"
// when a second was not enough (the call is then interrupted).
template <typename Call> std::string Within(Call call)
{
    struct sigaction action {};
    action.sa_handler = OnAlarm; // no SA_RESTART: the call ends with EINTR
    ::sigaction(SIGALRM, &action, nullptr);
    ::alarm(1);
    ssize_t result = call();
    int error = errno;
    ::alarm(0);
    if (result >= 0)
        return std::to_string(result) + " bytes";
    return error == EINTR ? "waits" : ErrorName(error);
}

} // namespace facts

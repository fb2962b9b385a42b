// How the rig reports a step that did not work (a mount refused, a command
// that failed, a stand-in asked for a file it does not have). The rig itself
// knows no test framework: a failure goes to one handler, which by default
// prints it and ends the process, as a fuzz target or a demo wants. The
// GoogleTest layer (sandbox.h) installs a handler that fails the running
// test instead and lets it go on.
//
//   if (::mount(...) != 0)
//       sandbox::Fail() << "tmpfs on " << path << ": " << std::strerror(errno);
#pragma once

#include <sstream>
#include <string>

namespace sandbox {

// Receives the text of each failure.
using FailureHandler = void (*)(const std::string& message);

// Replaces the handler (nullptr: the default one); returns the one it
// replaced. A handler that returns must see that the failure is counted
// (NoteFailure()).
FailureHandler SetFailureHandler(FailureHandler handler);

// Counts a failure. A sandbox whose body added one ends with status 1.
void NoteFailure();
unsigned FailureCount();

// Collects a message and hands it to the handler at the end of the
// statement.
class Failure {
public:
    Failure() = default;
    Failure(const Failure&) = delete;
    Failure& operator=(const Failure&) = delete;
    ~Failure();

    template <typename T>
    Failure& operator<<(const T& part)
    {
        text_ << part;
        return *this;
    }

private:
    std::ostringstream text_;
};

inline Failure Fail() { return {}; }

} // namespace sandbox

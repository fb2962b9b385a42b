/*
 * Writes the tool's messages in one write each and leaves errno as the caller had it.
 */
#include "report.h"

#include "kel/write_all.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace pwm {

void Report(std::string_view text)
{
    // Saving errno keeps a failing write from changing what the caller reports next.
    int saved = errno;
    kel::WriteAll(STDERR_FILENO, text); // nowhere to report a failure
    errno = saved;
}

void ReportError(const char* what, int error)
{
    Report(std::string(what) + ": " + std::strerror(error) + "\n");
}

void ReportInvalidArgument()
{
    int saved = errno;
    kel::WriteAll(STDOUT_FILENO, "Invalid argument.\n");
    errno = saved;
}

} // namespace pwm

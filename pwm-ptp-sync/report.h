// Everything the tool says on standard error, each message in one write.
#pragma once

#include <string_view>

namespace pwm {

void Report(std::string_view text);

// "`what`: <error text>\n", as perror() writes it.
void ReportError(const char* what, int error);

// "Invalid argument.\n" on standard output, for an option the tool does not know.
void ReportInvalidArgument();

} // namespace pwm

// What every daemon does first.
#pragma once

namespace kel::runtime {

// With the single argument "--version": prints "NAME VERSION" and returns
// true (the program then ends with 0); false for any other command line.
bool AnswerVersion(int argc, char** argv, const char* name, const char* version);

// Opens /dev/null on each of the standard descriptors that is closed, so
// that no socket or device file of the daemon gets one of their numbers: a
// log line would otherwise go into it, and 0 means "no socket yet" in the
// records that hold one.
void KeepStandardDescriptors();

} // namespace kel::runtime

#include "failure.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace sandbox {

namespace {

void PrintAndExit(const std::string& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "sandbox: %s\n", message.c_str());
    std::fflush(stderr);
    // Nothing after a failed step can be trusted to clean up: no exit handlers.
    std::_Exit(1);
}

std::atomic<FailureHandler> g_handler{PrintAndExit};
std::atomic<unsigned> g_failures{0};

} // namespace

FailureHandler SetFailureHandler(FailureHandler handler)
{
    return g_handler.exchange(handler != nullptr ? handler : PrintAndExit);
}

void NoteFailure() { g_failures.fetch_add(1); }

unsigned FailureCount() { return g_failures.load(); }

Failure::~Failure() { g_handler.load()(text_.str()); }

} // namespace sandbox

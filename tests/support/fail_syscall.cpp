// fail-syscall ERRNO NAME COMMAND...: runs COMMAND with every call of the
// system call NAME failing with ERRNO (a number), through a seccomp filter
// that the command cannot lift. For faults that the kernel gives only on a
// bad day (ENOMEM from a receive, say), on demand.
#include "seccomp_fault.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

struct Call {
    const char* name;
    long number;
};

constexpr Call kCalls[] = {
    {"recvfrom", __NR_recvfrom},
};

int Usage()
{
    std::fprintf(stderr, "usage: fail-syscall ERRNO NAME COMMAND...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return Usage();
    int error = std::atoi(argv[1]);
    const Call* call = nullptr;
    for (const Call& known : kCalls)
        if (std::strcmp(known.name, argv[2]) == 0)
            call = &known;
    if (error <= 0 || error > 4095 || call == nullptr)
        return Usage();

    if (!testing_support::FailSyscall(call->number, error)) {
        std::perror("fail-syscall: seccomp");
        return 3;
    }
    ::execvp(argv[3], argv + 3);
    std::perror("fail-syscall: exec");
    return 127;
}

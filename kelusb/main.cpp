#include "daemon.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // The daemon takes no arguments; this one only answers who it is.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kelusb %s\n", KEL_VERSION);
        return 0;
    }
    return kelusb::RunKelUsb();
}
